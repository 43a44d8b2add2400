#include "sim/simulator.h"

#include "protocol/frames.h"
#include "protocol/hex.h"
#include "protocol/module.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <unistd.h>

namespace brimal::sim {

using protocol::Bytes;
using protocol::Command;
using protocol::Frame;
namespace replies = protocol::replies;

namespace {
constexpr int kCoalesceHoldMs = 1000;
constexpr int kDripIntervalMs = 1;
// The flood keeps less than twice this queued, well under the output bound,
// so that a flooded client's commands are still read and answered.
constexpr qint64 kFloodChunk = 16 * 1024;
constexpr qint64 kMaxReplyBytes = 5; // the longest reply to one command
constexpr qint64 kTraceWindowMs = 1000;

QByteArray toBytes(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

Bytes asBytes(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()),
            static_cast<std::size_t>(a.size())};
}

QString hex(const QByteArray& a) {
    return QString::fromStdString(protocol::hexText(asBytes(a)));
}
} // namespace

// One client: its parser, the commands read but not yet taken in, delayed
// replies, and its outgoing path (held replies, one-byte drip, a close or
// reset that waits for what is still to be written). Owned by the simulator.
class Connection : public QObject {
public:
    enum class End { None, Close, Reset };

    Connection(Simulator* sim, int fd, int number)
        : QObject(sim), sim_(sim), number_(number),
          stream_(fd,
                  {[this](const QByteArray& b) { onReceived(b); }, [this] { onPeerFinished(); },
                   [this] { onWritten(); }, [this] { onClosed(); }},
                  this) {
        holdTimer_.setSingleShot(true);
        connect(&holdTimer_, &QTimer::timeout, this, [this] {
            output(std::exchange(held_, {}));
            takeCommands();
        });
        dripTimer_.setInterval(kDripIntervalMs);
        connect(&dripTimer_, &QTimer::timeout, this, &Connection::dripOne);
        pendingTimer_.setSingleShot(true);
        connect(&pendingTimer_, &QTimer::timeout, this, &Connection::replyDue);
        leftOutTimer_.setSingleShot(true);
        connect(&leftOutTimer_, &QTimer::timeout, this, &Connection::reportLeftOut);
    }

    [[nodiscard]] const QString& peer() const { return stream_.peer(); }
    [[nodiscard]] bool isOpen() const { return stream_.isOpen(); }
    [[nodiscard]] int number() const { return number_; }
    protocol::CommandParser parser;
    int commands = 0;
    qint64 floodLeft = 0;
    quint64 floodSeq = 0;

    [[nodiscard]] Simulator::ClientCounters counters() const {
        Simulator::ClientCounters k = counters_;
        k.connection = number_;
        k.unsent = stream_.unsent();
        k.pendingReplies = static_cast<int>(pending_.size());
        k.readingPaused = paused_;
        k.commands = commands;
        return k;
    }

    // A traffic line of its own; these are limited to kTraceLinesPerSecond.
    // Ask first, so that lines left out cost nothing to format.
    [[nodiscard]] bool mayTrace() {
        if (!sim_->tracing())
            return false;
        const qint64 now = sim_->clock_.elapsed();
        if (now - traceWindow_ >= kTraceWindowMs) {
            reportLeftOut();
            traceWindow_ = now;
            traceLines_ = 0;
        }
        if (traceLines_ < Simulator::kTraceLinesPerSecond) {
            ++traceLines_;
            return true;
        }
        if (leftOut_++ == 0)
            leftOutTimer_.start(static_cast<int>(traceWindow_ + kTraceWindowMs - now));
        return false;
    }
    void trace(const QString& what) { sim_->trace(peer(), what); }

    // What handleFrame decided, now or after the reply delay.
    void answer(const QByteArray& bytes, End end, bool reboots) {
        if (sim_->options_.replyDelayMs <= 0) {
            act(bytes, end, reboots);
            return;
        }
        pending_.append(
            {sim_->clock_.elapsed() + sim_->options_.replyDelayMs, bytes, end, reboots});
        counters_.peakPendingReplies =
            std::max(counters_.peakPendingReplies, static_cast<int>(pending_.size()));
        if (!pendingTimer_.isActive())
            pendingTimer_.start(sim_->options_.replyDelayMs);
    }

    void reply(const QByteArray& bytes) {
        if (!sim_->options_.coalesce) {
            output(bytes);
            return;
        }
        held_ += bytes;
        if (!holdTimer_.isActive())
            holdTimer_.start(kCoalesceHoldMs);
    }

    void report(const QByteArray& bytes) {
        holdTimer_.stop();
        output(std::exchange(held_, {}) + bytes);
    }

    void output(const QByteArray& bytes) {
        if (bytes.isEmpty() || !stream_.isOpen())
            return;
        if (mayTrace())
            trace(QStringLiteral("out ") + hex(bytes));
        if (sim_->options_.split) {
            drip_ += bytes;
            if (!dripTimer_.isActive())
                dripTimer_.start();
        } else {
            write(bytes);
        }
    }

    // Every byte to the client goes out here.
    void write(const QByteArray& bytes) {
        if (!stream_.isOpen())
            return;
        if (sim_->tap_)
            sim_->tap_(number_, bytes);
        stream_.write(bytes);
        counters_.peakUnsent = std::max(counters_.peakUnsent, stream_.unsent());
    }

    void end(End how) {
        ending_ = true; // the module takes no more commands from this client
        inbox_.clear();
        output(std::exchange(held_, {}));
        if (!drip_.isEmpty()) {
            pendingEnd_ = how; // once the last byte has dripped out
            return;
        }
        if (how == End::Close) {
            trace(QStringLiteral("closing"));
            stream_.closeWhenWritten();
        } else if (how == End::Reset) {
            trace(QStringLiteral("resetting"));
            stream_.flush();
            reportUnsent();
            stream_.abort(true);
        }
    }

    // A reboot: gone at once, with whatever was still to be written.
    void drop() {
        if (!stream_.isOpen())
            return;
        quiesce();
        trace(QStringLiteral("dropped (reboot)"));
        stream_.flush(); // replies of the same batch as the reboot command
        reportUnsent();
        stream_.abort(true);
    }

    // Gone without a word, as when the simulator itself goes.
    void discard() {
        quiesce();
        stream_.abort(false);
    }

    // Keeps the socket's queue topped up with input-change reports.
    void pumpFlood() {
        while (floodLeft > 0 && stream_.isOpen() && stream_.unsent() < kFloodChunk) {
            QByteArray chunk;
            const qint64 n = std::min<qint64>(floodLeft, kFloodChunk / 3);
            chunk.reserve(n * 3);
            for (qint64 i = 0; i < n; ++i, ++floodSeq)
                chunk +=
                    toBytes(replies::inputChange(static_cast<std::uint8_t>(floodSeq % 4),
                                                 static_cast<std::uint8_t>((floodSeq / 4) % 2)));
            floodLeft -= n;
            write(chunk);
        }
    }

private:
    struct Pending {
        qint64 due;
        QByteArray bytes;
        End end;
        bool reboots;
    };

    void act(const QByteArray& bytes, End end, bool reboots) {
        reply(bytes);
        if (end != End::None)
            this->end(end);
        if (reboots)
            sim_->reboot();
    }

    void onReceived(const QByteArray& bytes) {
        inbox_ += bytes;
        takeCommands();
    }

    // Feeds the parser as much of the inbox as the bounds allow: each byte
    // may complete a command, and each command may add one pending reply or
    // kMaxReplyBytes of output.
    void takeCommands() {
        const QPointer<Connection> alive(this);
        while (alive && !inbox_.isEmpty() && !ending_ && stream_.isOpen()) {
            qint64 room = (Simulator::kOutputBound - stream_.unsent() - drip_.size() -
                           held_.size() - pending_.size() * kMaxReplyBytes) /
                          kMaxReplyBytes;
            if (sim_->options_.replyDelayMs > 0)
                room = std::min<qint64>(room, Simulator::kMaxPendingReplies - pending_.size());
            if (room <= 0)
                break;
            const QByteArray slice =
                room >= inbox_.size() ? std::exchange(inbox_, {}) : inbox_.left(room);
            if (!inbox_.isEmpty())
                inbox_.remove(0, slice.size());
            stream_.hold(true);
            parser.feed(asBytes(slice), [this, alive](const Frame& f) {
                if (alive && stream_.isOpen() && !ending_ && !sim_->rebooting_)
                    sim_->handleFrame(this, toBytes(f));
            });
            if (alive)
                stream_.hold(false);
        }
        if (!alive)
            return;
        updateReading();
        finishIfDone();
    }

    void updateReading() {
        const bool full = !inbox_.isEmpty() && !ending_;
        if (full != paused_) {
            paused_ = full;
            ++(full ? counters_.readPauses : counters_.readResumes);
        }
        stream_.setReading(inbox_.isEmpty() && !ending_ && !peerFinished_);
    }

    void onWritten() {
        takeCommands();
        if (isOpen())
            pumpFlood();
    }

    void onPeerFinished() {
        peerFinished_ = true;
        floodLeft = 0;
        finishIfDone();
    }

    // A client that has half-closed gets every reply, then the end of stream.
    void finishIfDone() {
        if (peerFinished_ && !ending_ && inbox_.isEmpty() && pending_.isEmpty() &&
            held_.isEmpty() && drip_.isEmpty() && stream_.isOpen())
            stream_.closeWhenWritten();
    }

    void replyDue() {
        const QPointer<Connection> alive(this);
        const qint64 now = sim_->clock_.elapsed();
        while (alive && !pending_.isEmpty() && pending_.front().due <= now && stream_.isOpen()) {
            const Pending p = pending_.takeFirst();
            act(p.bytes, p.end, p.reboots);
        }
        if (!alive)
            return;
        if (!pending_.isEmpty())
            pendingTimer_.start(static_cast<int>(std::max<qint64>(0, pending_.front().due - now)));
        takeCommands();
    }

    void dripOne() {
        if (drip_.isEmpty() || !stream_.isOpen()) {
            dripTimer_.stop();
            drip_.clear();
            if (pendingEnd_ != End::None)
                end(std::exchange(pendingEnd_, End::None));
            else
                takeCommands();
            return;
        }
        write(drip_.left(1));
        drip_.remove(0, 1);
    }

    void quiesce() {
        floodLeft = 0;
        inbox_.clear();
        pending_.clear();
        held_.clear();
        drip_.clear();
        holdTimer_.stop();
        dripTimer_.stop();
        pendingTimer_.stop();
        ending_ = true;
    }

    void reportUnsent() {
        if (sim_->resetTap_)
            sim_->resetTap_(number_, stream_.unsent() + stream_.kernelUnsent());
    }

    void reportLeftOut() {
        leftOutTimer_.stop();
        if (leftOut_ > 0 && sim_->tracing())
            trace(QStringLiteral("(%1 lines left out)").arg(leftOut_));
        leftOut_ = 0;
    }

    void onClosed() {
        quiesce();
        reportLeftOut();
        trace(QStringLiteral("disconnected"));
        deleteLater();
    }

    Simulator* sim_;
    int number_;
    Stream stream_;
    QByteArray inbox_;
    QList<Pending> pending_;
    QTimer pendingTimer_;
    QByteArray held_;
    QTimer holdTimer_;
    QByteArray drip_;
    QTimer dripTimer_;
    End pendingEnd_ = End::None;
    bool ending_ = false;
    bool peerFinished_ = false;
    bool paused_ = false;
    Simulator::ClientCounters counters_;
    qint64 traceWindow_ = -kTraceWindowMs;
    int traceLines_ = 0;
    qint64 leftOut_ = 0;
    QTimer leftOutTimer_;
};

// The steps of one script, each at its own time from the load; one timer.
class ScriptRun : public QObject {
public:
    ScriptRun(Simulator* sim, QList<std::pair<qint64, QString>> steps)
        : QObject(sim), sim_(sim), steps_(std::move(steps)) {
        clock_.start();
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &ScriptRun::next);
        timer_.start(0);
    }

private:
    void next() {
        const QPointer<ScriptRun> alive(this);
        while (alive && at_ < steps_.size() && steps_[at_].first <= clock_.elapsed()) {
            const QString said = sim_->runCommand(steps_[at_++].second);
            if (!said.isEmpty())
                sim_->trace(QStringLiteral("script"), said);
        }
        if (!alive)
            return;
        if (at_ == steps_.size()) {
            deleteLater();
            return;
        }
        // Each wait is at most kMaxWaitMs, so what is left fits a timer.
        timer_.start(
            static_cast<int>(std::min<qint64>(steps_[at_].first - clock_.elapsed(), kMaxWaitMs)));
    }

    Simulator* sim_;
    QList<std::pair<qint64, QString>> steps_;
    qsizetype at_ = 0;
    QElapsedTimer clock_;
    QTimer timer_;
};

Simulator::Simulator(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    clock_.start();
    for (int n = 0; n < 4; ++n) {
        Input& in = inputs_[n];
        in.setup = options_.inputs[n];
        in.contact = in.setup.state;
        in.bounce.setSingleShot(true);
        connect(&in.bounce, &QTimer::timeout, this, [this, n] { settle(n); });
    }
    server_.setAcceptHandler([this](int fd) { onAccepted(fd); });
    if (options_.chatterMs > 0) {
        chatterTimer_.setSingleShot(true);
        connect(&chatterTimer_, &QTimer::timeout, this, &Simulator::chatter);
    }
    rebootTimer_.setSingleShot(true);
    connect(&rebootTimer_, &QTimer::timeout, this, [this] {
        rebooting_ = false;
        QString error;
        if (!start(&error)) {
            trace(QStringLiteral("-"), QStringLiteral("cannot listen again: ") + error);
            emit listenFailed(error);
        }
    });
}

Simulator::~Simulator() {
    // Tear the clients down while this object is still whole.
    sink_ = nullptr;
    tap_ = nullptr;
    resetTap_ = nullptr;
    server_.close();
    for (const auto& c : connections_)
        if (c)
            c->discard();
    for (const auto& c : connections_)
        delete c.data();
}

bool Simulator::start(QString* error) {
    if (!server_.listen(options_.address, options_.port, error))
        return false;
    options_.port = server_.port(); // a reboot comes back on the same port
    trace(QStringLiteral("-"),
          QStringLiteral("listening on %1:%2").arg(options_.address.toString()).arg(port()));
    if (options_.chatterMs > 0)
        chatter();
    return true;
}

int Simulator::clientCount() const {
    int n = 0;
    for (const auto& c : connections_)
        n += c && c->isOpen();
    return n;
}

QList<Simulator::ClientCounters> Simulator::clientCounters() const {
    QList<ClientCounters> all;
    for (const auto& c : connections_)
        if (c && c->isOpen())
            all << c->counters();
    return all;
}

void Simulator::trace(const QString& peer, const QString& what) {
    if (!tracing())
        return;
    sink_(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) + u' ' + peer +
          u' ' + what);
}

void Simulator::onAccepted(int fd) {
    connections_.removeAll(nullptr);
    if (rebooting_ || (options_.maxClients > 0 && clientCount() >= options_.maxClients)) {
        if (tracing())
            trace(peerName(fd), QStringLiteral("refused: too many clients"));
        ::close(fd);
        return;
    }
    auto* c = new Connection(this, fd, accepted_++);
    connections_.append(c);
    trace(c->peer(), QStringLiteral("connected"));
    if (options_.garbage > 0) {
        QByteArray junk(options_.garbage, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(junk.data()),
                                              junk.size() / 4);
        for (qsizetype i = junk.size() / 4 * 4; i < junk.size(); ++i)
            junk[i] = char(QRandomGenerator::global()->bounded(256));
        trace(c->peer(), QStringLiteral("out %1 random bytes").arg(junk.size()));
        c->write(junk);
    }
    if (options_.flood > 0 && c->isOpen()) {
        trace(c->peer(), QStringLiteral("out %1 input-change reports (flood)").arg(options_.flood));
        c->floodLeft = options_.flood;
        c->pumpFlood();
    }
}

void Simulator::handleFrame(Connection* c, const QByteArray& frame) {
    if (c->mayTrace())
        c->trace(QStringLiteral("in ") + hex(frame));
    ++c->commands;
    const auto code = static_cast<std::uint8_t>(frame[0]);
    const auto field = [&](int i) { return static_cast<std::uint8_t>(frame[i]); };
    QByteArray answer;
    bool reboots = false;
    switch (code) {
    case static_cast<std::uint8_t>(Command::LinkCheck):
        answer = toBytes(replies::linkCheck());
        break;
    case static_cast<std::uint8_t>(Command::Reboot):
        reboots = true;
        break;
    case static_cast<std::uint8_t>(Command::ModuleType):
        answer = toBytes(replies::moduleType(options_.type, options_.version, options_.minor));
        break;
    case static_cast<std::uint8_t>(Command::SerialNumber):
        answer = toBytes(replies::serialNumber(options_.serial));
        break;
    case static_cast<std::uint8_t>(Command::SetInputOptions):
        if (field(1) > 3) {
            answer = toBytes(replies::unknownCommand());
        } else {
            InputSetup& s = inputs_[field(1)].setup;
            s.processing = field(2);
            s.duration = field(3);
            answer = toBytes(replies::inputOptionsSet());
        }
        break;
    case static_cast<std::uint8_t>(Command::GetInputOptions):
        if (field(1) > 3) {
            answer = toBytes(replies::unknownCommand());
        } else {
            const InputSetup& s = inputs_[field(1)].setup;
            answer = toBytes(replies::inputOptions(field(1), s.state, s.processing, s.duration));
        }
        break;
    case static_cast<std::uint8_t>(Command::GetInputStates):
        answer = toBytes(replies::inputStates({inputs_[0].setup.state, inputs_[1].setup.state,
                                               inputs_[2].setup.state, inputs_[3].setup.state}));
        break;
    default:
        answer = toBytes(replies::unknownCommand());
        break;
    }
    if (options_.silent.contains(code))
        answer.clear();
    const Connection::End end =
        options_.resetAfter > 0 && c->commands == options_.resetAfter   ? Connection::End::Reset
        : options_.closeAfter > 0 && c->commands == options_.closeAfter ? Connection::End::Close
                                                                        : Connection::End::None;
    c->answer(answer, end, reboots);
}

void Simulator::reboot() {
    if (rebooting_)
        return;
    rebooting_ = true;
    trace(QStringLiteral("-"), QStringLiteral("rebooting for %1 ms").arg(options_.rebootMs));
    // Like a power cycle: nobody gets in from here on, and everyone is gone
    // at once, with whatever was still on its way to them.
    server_.close();
    const auto all = connections_;
    for (const auto& c : all)
        if (c)
            c->drop();
    rebootTimer_.start(options_.rebootMs);
}

void Simulator::setInput(int n, bool closed) {
    Input& in = inputs_[n];
    in.contact = closed ? 1 : 0;
    if (in.setup.duration == 0) {
        in.bounce.stop();
        settle(n);
    } else {
        in.bounce.start(in.setup.duration * 20);
    }
}

void Simulator::toggleInput(int n) {
    setInput(n, inputs_[n].contact == 0);
}

void Simulator::pulseInput(int n, int ms) {
    const bool before = inputs_[n].contact != 0;
    setInput(n, !before);
    QTimer::singleShot(ms, this, [this, n, before] { setInput(n, before); });
}

void Simulator::settle(int n) {
    Input& in = inputs_[n];
    if (in.contact == in.setup.state)
        return;
    in.setup.state = in.contact;
    if (!in.setup.processing)
        return;
    const QByteArray report =
        toBytes(replies::inputChange(static_cast<std::uint8_t>(n), in.setup.state));
    for (const auto& c : connections_)
        if (c)
            c->report(report);
}

void Simulator::chatter() {
    toggleInput(static_cast<int>(QRandomGenerator::global()->bounded(4)));
    const int ms = options_.chatterMs;
    chatterTimer_.start(ms / 2 + static_cast<int>(QRandomGenerator::global()->bounded(ms + 1)));
}

namespace {

// A console or script command, checked but not yet run.
struct ConsoleCommand {
    enum class Verb { Toggle, Set, Pulse, Status, Help, Quit } verb;
    int input = 0;
    int value = 0; // the state for set, the time for pulse
};

std::optional<ConsoleCommand> parseCommand(const QString& line) {
    using Verb = ConsoleCommand::Verb;
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    const QString& verb = words[0];
    const auto inputArg = [&](int i) -> std::optional<int> {
        bool ok = false;
        const int n = words.value(i).toInt(&ok);
        return ok && n >= 0 && n <= 3 ? std::optional<int>(n) : std::nullopt;
    };
    if (verb == u"toggle" && words.size() == 2 && inputArg(1))
        return ConsoleCommand{Verb::Toggle, *inputArg(1)};
    if (verb == u"set" && words.size() == 3 && inputArg(1) &&
        (words[2] == u"0" || words[2] == u"1"))
        return ConsoleCommand{Verb::Set, *inputArg(1), words[2] == u"1"};
    if (verb == u"pulse" && words.size() == 3 && inputArg(1)) {
        bool ok = false;
        const int ms = words[2].toInt(&ok);
        if (ok && ms >= 0)
            return ConsoleCommand{Verb::Pulse, *inputArg(1), ms};
    }
    if (words.size() == 1 && verb == u"status")
        return ConsoleCommand{Verb::Status};
    if (words.size() == 1 && verb == u"help")
        return ConsoleCommand{Verb::Help};
    if (words.size() == 1 && verb == u"quit")
        return ConsoleCommand{Verb::Quit};
    return std::nullopt;
}

} // namespace

QString Simulator::runCommand(const QString& line, bool* quit) {
    using Verb = ConsoleCommand::Verb;
    if (line.simplified().isEmpty())
        return {};
    const auto command = parseCommand(line);
    if (!command)
        return QStringLiteral("not understood: '%1' (try help)").arg(line.simplified());
    const int n = command->input;
    const auto state = [this, n] {
        return QStringLiteral("input %1: %2").arg(n).arg(inputs_[n].contact);
    };
    switch (command->verb) {
    case Verb::Toggle:
        toggleInput(n);
        return state();
    case Verb::Set:
        setInput(n, command->value == 1);
        return state();
    case Verb::Pulse:
        pulseInput(n, command->value);
        return state() + QStringLiteral(" for %1 ms").arg(command->value);
    case Verb::Status: {
        QStringList out;
        for (int i = 0; i < 4; ++i) {
            const InputSetup& s = inputs_[i].setup;
            out << QStringLiteral("input %1: state %2, processing %3, bounce %4 x 20 ms")
                       .arg(i)
                       .arg(s.state)
                       .arg(s.processing ? "on" : "off")
                       .arg(s.duration);
        }
        out << QStringLiteral("clients: %1%2, failed accepts: %3")
                   .arg(clientCount())
                   .arg(rebooting_ ? " (rebooting)" : "")
                   .arg(failedAccepts());
        return out.join(u'\n');
    }
    case Verb::Help:
        return QStringLiteral(
            "toggle N | set N 0|1 | pulse N MS | status | help | quit   (N is 0..3)");
    case Verb::Quit:
        if (quit)
            *quit = true;
        emit quitRequested();
        return {};
    }
    return {};
}

bool Simulator::loadScript(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read script %1: %2").arg(path, file.errorString());
        return false;
    }
    qint64 at = 0;
    int lineNo = 0;
    QList<std::pair<qint64, QString>> steps;
    while (!file.atEnd()) {
        ++lineNo;
        const QString line = QString::fromUtf8(file.readLine()).section(u'#', 0, 0).simplified();
        if (line.isEmpty())
            continue;
        const QString where = QStringLiteral("%1:%2: ").arg(path).arg(lineNo);
        const QString waitText = line.section(u' ', 0, 0);
        const QString command = line.section(u' ', 1);
        bool ok = false;
        const qint64 wait = waitText.toLongLong(&ok, 10);
        if (!ok || wait < 0 || command.isEmpty()) {
            *error = where + QStringLiteral("expected \"MS COMMAND\", got '%1'").arg(line);
            return false;
        }
        if (wait > kMaxWaitMs) {
            *error =
                where +
                QStringLiteral("a wait is at most %1 ms, not %2").arg(kMaxWaitMs).arg(waitText);
            return false;
        }
        if (!parseCommand(command)) {
            *error =
                where + QStringLiteral("not a command: '%1' (toggle N | set N 0|1 | pulse N MS | "
                                       "status | help | quit)")
                            .arg(command);
            return false;
        }
        at += wait; // each wait is bounded, so no file that fits in memory overflows this
        steps.append({at, command});
    }
    if (!steps.isEmpty())
        new ScriptRun(this, std::move(steps));
    return true;
}

} // namespace brimal::sim
