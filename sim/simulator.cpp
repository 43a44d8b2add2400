#include "sim/simulator.h"

#include "protocol/frames.h"
#include "protocol/hex.h"
#include "protocol/module.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <sys/socket.h>

namespace brimal::sim {

using protocol::Bytes;
using protocol::Command;
using protocol::Frame;
namespace replies = protocol::replies;

namespace {
constexpr int kCoalesceHoldMs = 1000;
constexpr int kDripIntervalMs = 1;
constexpr qint64 kFloodChunk = 64 * 1024;

QByteArray toBytes(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

Bytes asBytes(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()), static_cast<std::size_t>(a.size())};
}

QString hex(const QByteArray& a) { return QString::fromStdString(protocol::hexText(asBytes(a))); }
} // namespace

// One client: its parser and its outgoing path (held replies, one-byte drip,
// a close or reset that waits for what is still to be written). Owned by its
// socket.
class Connection : public QObject {
public:
    enum class End { None, Close, Reset };

    Connection(Simulator* sim, QTcpSocket* socket, int number)
        : QObject(socket), sim_(sim), socket_(socket), number_(number) {
        peer_ = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        holdTimer_.setSingleShot(true);
        connect(&holdTimer_, &QTimer::timeout, this, [this] { output(std::exchange(held_, {})); });
        dripTimer_.setInterval(kDripIntervalMs);
        connect(&dripTimer_, &QTimer::timeout, this, &Connection::dripOne);
    }

    QTcpSocket* socket() const { return socket_; }
    const QString& peer() const { return peer_; }
    protocol::CommandParser parser;
    int commands = 0;
    qint64 floodLeft = 0;
    quint64 floodSeq = 0;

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
        if (bytes.isEmpty() || socket_->state() != QAbstractSocket::ConnectedState)
            return;
        sim_->trace(peer_, QStringLiteral("out ") + hex(bytes));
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
        if (sim_->tap_)
            sim_->tap_(number_, bytes);
        socket_->write(bytes);
    }

    void end(End how) {
        output(std::exchange(held_, {}));
        if (!drip_.isEmpty()) {
            pendingEnd_ = how; // once the last byte has dripped out
            return;
        }
        if (how == End::Close) {
            sim_->trace(peer_, QStringLiteral("closing"));
            socket_->disconnectFromHost();
        } else if (how == End::Reset) {
            sim_->trace(peer_, QStringLiteral("resetting"));
            socket_->flush();
            const linger hard{1, 0};
            ::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                         sizeof hard);
            socket_->abort();
        }
    }

    // Keeps the socket's buffer topped up with input-change reports.
    void pumpFlood() {
        while (floodLeft > 0 && socket_->bytesToWrite() < kFloodChunk) {
            QByteArray chunk;
            const qint64 n = std::min<qint64>(floodLeft, kFloodChunk / 3);
            chunk.reserve(n * 3);
            for (qint64 i = 0; i < n; ++i, ++floodSeq)
                chunk += toBytes(replies::inputChange(static_cast<std::uint8_t>(floodSeq % 4),
                                                      static_cast<std::uint8_t>((floodSeq / 4) % 2)));
            floodLeft -= n;
            write(chunk);
        }
    }

private:
    void dripOne() {
        if (drip_.isEmpty() || socket_->state() != QAbstractSocket::ConnectedState) {
            dripTimer_.stop();
            drip_.clear();
            if (pendingEnd_ != End::None)
                end(std::exchange(pendingEnd_, End::None));
            return;
        }
        write(drip_.left(1));
        socket_->flush();
        drip_.remove(0, 1);
    }

    Simulator* sim_;
    QTcpSocket* socket_;
    int number_;
    QString peer_;
    QByteArray held_;
    QTimer holdTimer_;
    QByteArray drip_;
    QTimer dripTimer_;
    End pendingEnd_ = End::None;
};

Simulator::Simulator(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    for (int n = 0; n < 4; ++n) {
        Input& in = inputs_[n];
        in.setup = options_.inputs[n];
        in.contact = in.setup.state;
        in.bounce.setSingleShot(true);
        connect(&in.bounce, &QTimer::timeout, this, [this, n] { settle(n); });
    }
    connect(&server_, &QTcpServer::newConnection, this, &Simulator::onNewConnection);
    if (options_.chatterMs > 0) {
        chatterTimer_.setSingleShot(true);
        connect(&chatterTimer_, &QTimer::timeout, this, &Simulator::chatter);
    }
}

Simulator::~Simulator() {
    // Tear the clients down while this object is still whole: a socket that
    // closes in its destructor would otherwise call back into a half-destroyed
    // simulator.
    sink_ = nullptr;
    tap_ = nullptr;
    for (const auto& c : connections_) {
        if (!c)
            continue;
        QTcpSocket* socket = c->socket();
        socket->disconnect();
        socket->abort();
        delete socket; // and its Connection with it
    }
    server_.close();
}

bool Simulator::start(QString* error) {
    if (!server_.listen(options_.address, options_.port)) {
        if (error)
            *error = server_.errorString();
        return false;
    }
    options_.port = server_.serverPort(); // a reboot comes back on the same port
    trace(QStringLiteral("-"), QStringLiteral("listening on %1:%2").arg(options_.address.toString()).arg(port()));
    if (options_.chatterMs > 0)
        chatter();
    return true;
}

int Simulator::clientCount() const {
    int n = 0;
    for (const auto& c : connections_)
        n += c && c->socket()->state() == QAbstractSocket::ConnectedState;
    return n;
}

void Simulator::trace(const QString& peer, const QString& what) {
    if (!sink_ || options_.quiet)
        return;
    sink_(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) + u' ' + peer + u' ' + what);
}

void Simulator::onNewConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connections_.removeAll(nullptr);
        if (rebooting_ || (options_.maxClients > 0 && clientCount() >= options_.maxClients)) {
            trace(socket->peerAddress().toString(), QStringLiteral("refused: too many clients"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* c = new Connection(this, socket, accepted_++);
        connections_.append(c);
        trace(c->peer(), QStringLiteral("connected"));
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, c] {
            trace(c->peer(), QStringLiteral("disconnected"));
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, c, [this, c] {
            const QByteArray in = c->socket()->readAll();
            c->parser.feed(asBytes(in), [this, c](const Frame& f) {
                if (c->socket()->state() == QAbstractSocket::ConnectedState && !rebooting_)
                    handleFrame(c, toBytes(f));
            });
        });
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (options_.garbage > 0) {
            QByteArray junk(options_.garbage, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(junk.data()), junk.size() / 4);
            for (qsizetype i = junk.size() / 4 * 4; i < junk.size(); ++i)
                junk[i] = char(QRandomGenerator::global()->bounded(256));
            trace(c->peer(), QStringLiteral("out %1 random bytes").arg(junk.size()));
            c->write(junk);
        }
        if (options_.flood > 0) {
            trace(c->peer(), QStringLiteral("out %1 input-change reports (flood)").arg(options_.flood));
            c->floodLeft = options_.flood;
            connect(socket, &QTcpSocket::bytesWritten, c, [c] { c->pumpFlood(); });
            c->pumpFlood();
        }
    }
}

void Simulator::handleFrame(Connection* c, const QByteArray& frame) {
    trace(c->peer(), QStringLiteral("in ") + hex(frame));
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
    const Connection::End end = options_.resetAfter > 0 && c->commands == options_.resetAfter ? Connection::End::Reset
                                : options_.closeAfter > 0 && c->commands == options_.closeAfter
                                    ? Connection::End::Close
                                    : Connection::End::None;
    const QPointer<Connection> target(c);
    auto act = [this, target, answer, end, reboots] {
        if (!target)
            return;
        target->reply(answer);
        if (end != Connection::End::None)
            target->end(end);
        if (reboots)
            reboot();
    };
    if (options_.replyDelayMs > 0)
        QTimer::singleShot(options_.replyDelayMs, c, act);
    else
        act();
}

void Simulator::reboot() {
    if (rebooting_)
        return;
    rebooting_ = true;
    trace(QStringLiteral("-"), QStringLiteral("rebooting for %1 ms").arg(options_.rebootMs));
    for (const auto& c : connections_)
        if (c)
            c->socket()->disconnectFromHost();
    server_.close();
    QTimer::singleShot(options_.rebootMs, this, [this] {
        rebooting_ = false;
        QString error;
        if (!start(&error))
            trace(QStringLiteral("-"), QStringLiteral("cannot listen again: ") + error);
    });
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

void Simulator::toggleInput(int n) { setInput(n, inputs_[n].contact == 0); }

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
    const QByteArray report = toBytes(replies::inputChange(static_cast<std::uint8_t>(n), in.setup.state));
    for (const auto& c : connections_)
        if (c)
            c->report(report);
}

void Simulator::chatter() {
    toggleInput(static_cast<int>(QRandomGenerator::global()->bounded(4)));
    const int ms = options_.chatterMs;
    chatterTimer_.start(ms / 2 + static_cast<int>(QRandomGenerator::global()->bounded(ms + 1)));
}

QString Simulator::runCommand(const QString& line, bool* quit) {
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString& verb = words[0];
    const auto inputArg = [&](int i) -> std::optional<int> {
        bool ok = false;
        const int n = words.value(i).toInt(&ok);
        return ok && n >= 0 && n <= 3 ? std::optional<int>(n) : std::nullopt;
    };
    const auto state = [this](int n) { return QStringLiteral("input %1: %2").arg(n).arg(inputs_[n].contact); };
    if (verb == u"toggle" && words.size() == 2 && inputArg(1)) {
        toggleInput(*inputArg(1));
        return state(*inputArg(1));
    }
    if (verb == u"set" && words.size() == 3 && inputArg(1) && (words[2] == u"0" || words[2] == u"1")) {
        setInput(*inputArg(1), words[2] == u"1");
        return state(*inputArg(1));
    }
    if (verb == u"pulse" && words.size() == 3 && inputArg(1)) {
        bool ok = false;
        const int ms = words[2].toInt(&ok);
        if (ok && ms >= 0) {
            pulseInput(*inputArg(1), ms);
            return state(*inputArg(1)) + QStringLiteral(" for %1 ms").arg(ms);
        }
    }
    if (verb == u"status" && words.size() == 1) {
        QStringList out;
        for (int n = 0; n < 4; ++n) {
            const InputSetup& s = inputs_[n].setup;
            out << QStringLiteral("input %1: state %2, processing %3, bounce %4 x 20 ms")
                       .arg(n).arg(s.state).arg(s.processing ? "on" : "off").arg(s.duration);
        }
        out << QStringLiteral("clients: %1%2").arg(clientCount()).arg(rebooting_ ? " (rebooting)" : "");
        return out.join(u'\n');
    }
    if (verb == u"help" && words.size() == 1)
        return QStringLiteral("toggle N | set N 0|1 | pulse N MS | status | help | quit   (N is 0..3)");
    if (verb == u"quit" && words.size() == 1) {
        if (quit)
            *quit = true;
        emit quitRequested();
        return {};
    }
    return QStringLiteral("not understood: '%1' (try help)").arg(line.simplified());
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
        bool ok = false;
        const qint64 wait = line.section(u' ', 0, 0).toLongLong(&ok);
        const QString command = line.section(u' ', 1);
        if (!ok || wait < 0 || command.isEmpty()) {
            *error = QStringLiteral("%1:%2: expected \"MS COMMAND\", got '%3'").arg(path).arg(lineNo).arg(line);
            return false;
        }
        at += wait;
        steps.append({at, command});
    }
    for (const auto& [when, command] : steps)
        QTimer::singleShot(std::chrono::milliseconds(when), this, [this, command] {
            const QString said = runCommand(command);
            if (!said.isEmpty())
                trace(QStringLiteral("script"), said);
        });
    return true;
}

} // namespace brimal::sim
