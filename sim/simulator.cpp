#include "sim/simulator.h"

#include "io/socket_calls.h"
#include "sim/console.h"

#include <QRandomGenerator>
#include <QTimer>
#include <QTimerEvent>

#include <utility>

namespace brimal::sim {

namespace {
QByteArray toBytes(const protocol::Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}
} // namespace

Simulator::Simulator(Options options, QObject* parent, ModuleTimers* timers)
    : QObject(parent), options_(std::move(options)),
      model_({options_.type, options_.version, options_.minor, options_.serial}, options_.inputs),
      faults_(options_), ownTimers_(timers ? nullptr : std::make_unique<ModuleTimers>()),
      timers_(timers ? timers : ownTimers_.get()),
      bounceTimer_(timers_->add([this] { settleInputs(); })),
      chatterTimer_(timers_->add([this] { chatter(); })) {
    clock_.start();
    watch_.quiet = options_.quiet;
    server_.setAcceptHandler([this](int fd) { onAccepted(fd); });
}

Simulator::~Simulator() {
    // Tear the clients down while this object is still whole.
    timers_->remove(bounceTimer_);
    timers_->remove(chatterTimer_);
    watch_ = {};
    server_.close();
    for (const auto& c : connections_)
        if (c)
            c->discard();
    for (const auto& c : connections_)
        delete c.data();
}

// Fires once per start.
void Simulator::timerEvent(QTimerEvent* event) {
    const int id = event->timerId();
    if (id == rebootTimer_.timerId()) {
        rebootTimer_.stop();
        listenAgain();
    } else {
        QObject::timerEvent(event);
    }
}

void Simulator::listenAgain() {
    rebooting_ = false;
    QString error;
    if (!start(&error)) {
        trace(QStringLiteral("-"), QStringLiteral("cannot listen again: ") + error);
        if (onListenFailed_)
            onListenFailed_(error);
    }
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
    return clients_;
}

int Simulator::heldBackCount() const {
    int n = 0;
    for (const auto& c : connections_)
        n += c && c->isOpen() && c->counters().readingPaused;
    return n;
}

QList<Simulator::ClientCounters> Simulator::clientCounters() const {
    QList<ClientCounters> all;
    for (const auto& c : connections_)
        if (c && c->isOpen())
            all << c->counters();
    return all;
}

void Simulator::onAccepted(int fd) {
    // Compacted only once most entries are gone, so that an accept costs the
    // same however many clients this module has.
    if (connections_.size() >= 2 * clients_ + 16)
        connections_.removeAll(nullptr);
    if (rebooting_ || (options_.maxClients > 0 && clients_ >= options_.maxClients)) {
        if (watch_.tracing())
            trace(peerName(fd), QStringLiteral("refused: too many clients"));
        io::sockets::close(fd);
        return;
    }
    Connection::Module module{
        [this] { return !rebooting_; },
        [this](const protocol::Frame& f) { return model_.handle(protocol::parseRequest(f)); },
        [this] { reboot(); },
        [this] { onClientGone(); },
    };
    auto* c = new Connection(fd, accepted_++, faults_, watch_, std::move(module), this);
    connections_.append(c);
    ++clients_;
    trace(c->peer(), QStringLiteral("connected"));
    c->greet();
    if (replay_ && c->isOpen())
        replay_->start(c);
}

void Simulator::onClientGone() {
    --clients_;
}

void Simulator::reboot() {
    if (rebooting_)
        return;
    rebooting_ = true;
    trace(QStringLiteral("-"), QStringLiteral("rebooting for %1 ms").arg(options_.rebootMs));
    // Like a power cycle: nobody gets in from here on, and everyone is gone
    // at once, with whatever was still on its way to them. The port stays
    // ours meanwhile, so that the module comes back where it was.
    server_.pause();
    const auto all = connections_;
    for (const auto& c : all)
        if (c)
            c->drop();
    rebootTimer_.start(options_.rebootMs, this);
}

void Simulator::setInput(int n, bool closed) {
    model_.contactChanged(n, closed, clock_.elapsed());
    settleInputs(); // without a bounce time the change settles at once
}

void Simulator::toggleInput(int n) {
    setInput(n, model_.contact(n) == 0);
}

void Simulator::pulseInput(int n, int ms) {
    const bool before = model_.contact(n) != 0;
    setInput(n, !before);
    QTimer::singleShot(ms, this, [this, n, before] { setInput(n, before); });
}

// Sends what has settled by now to every client and waits for the next deadline.
void Simulator::settleInputs() {
    const qint64 now = clock_.elapsed();
    for (const protocol::InputChange& change : model_.advance(now)) {
        const QByteArray report = toBytes(protocol::encode(change));
        // Read only: no look at the list's sharing, which would cost a
        // memory fetch of its own per report.
        for (const auto& c : std::as_const(connections_))
            if (c)
                c->report(report);
    }
    if (const auto due = model_.nextDeadline())
        timers_->start(bounceTimer_, *due - clock_.elapsed());
    else
        timers_->stop(bounceTimer_);
}

void Simulator::chatter() {
    toggleInput(static_cast<int>(QRandomGenerator::global()->bounded(protocol::kInputCount)));
    const int ms = options_.chatterMs;
    timers_->start(chatterTimer_,
                   ms / 2 + static_cast<int>(QRandomGenerator::global()->bounded(ms + 1)));
}

QString Simulator::statusText() const {
    QStringList out;
    for (int i = 0; i < protocol::kInputCount; ++i) {
        const InputSetup& s = model_.setup(i);
        out << QStringLiteral("input %1: state %2, processing %3, bounce %4 x 20 ms")
                   .arg(i)
                   .arg(s.state)
                   .arg(s.processing ? "on" : "off")
                   .arg(s.duration);
    }
    out << QStringLiteral("clients: %1%2, failed accepts: %3, held back: %4")
               .arg(clientCount())
               .arg(rebooting_ ? " (rebooting)" : "")
               .arg(failedAccepts())
               .arg(heldBackCount());
    return out.join(u'\n');
}

QString Simulator::runCommand(const QString& line, bool* quit) {
    using Verb = ConsoleCommand::Verb;
    if (line.simplified().isEmpty())
        return {};
    const auto command = parseConsoleCommand(line);
    if (!command)
        return notUnderstoodText(line);
    switch (command->verb) {
    case Verb::Toggle:
    case Verb::Set:
    case Verb::Pulse:
        return changeInput(*command, QString::number(command->input));
    case Verb::Status:
        return statusText();
    case Verb::Help:
        return consoleHelpText();
    case Verb::Quit:
        if (quit)
            *quit = true;
        emit quitRequested();
        return {};
    }
    return {};
}

QString Simulator::changeInput(const ConsoleCommand& command, const QString& name) {
    using Verb = ConsoleCommand::Verb;
    const int n = command.input;
    switch (command.verb) {
    case Verb::Toggle:
        toggleInput(n);
        break;
    case Verb::Set:
        setInput(n, command.value == 1);
        break;
    case Verb::Pulse:
        pulseInput(n, command.value);
        break;
    default:
        return {};
    }
    QString said = QStringLiteral("input %1: %2").arg(name).arg(model_.contact(n));
    if (command.verb == Verb::Pulse)
        said += QStringLiteral(" for %1 ms").arg(command.value);
    return said;
}

bool Simulator::loadReplay(const QString& path, QString* error) {
    auto recording = readRecording(path, error);
    if (!recording)
        return false;
    playRecording(std::make_shared<const Recording>(std::move(*recording)));
    return true;
}

void Simulator::playRecording(std::shared_ptr<const Recording> recording) {
    replay_ =
        std::make_unique<Replay>(std::move(recording), options_.replaySpeed, options_.replayLoop);
}

bool Simulator::loadScript(const QString& path, QString* error) {
    return ScriptRun::start(
        path, 1,
        [this](const QString& command) {
            const QString said = runCommand(command);
            if (!said.isEmpty())
                trace(QStringLiteral("script"), said);
        },
        this, error);
}

} // namespace brimal::sim
