#include "sim/simulator_group.h"

#include "sim/console.h"

#include <QHash>
#include <QStringList>

namespace brimal::sim {

SimulatorGroup::SimulatorGroup(const Options& options, QObject* parent) : QObject(parent) {
    watch_.quiet = options.quiet;
    modules_.reserve(static_cast<size_t>(options.modules));
    // Nothing here may cost a connection or a timer per module: there may be
    // ten thousand of them.
    for (int k = 1; k <= options.modules; ++k) {
        Options own = options;
        const Endpoint where = moduleEndpoint(options, k);
        own.address = where.address;
        own.port = where.port;
        own.otherAddresses.clear();
        modules_.push_back(std::make_unique<Simulator>(std::move(own), nullptr, &timers_));
        modules_.back()->setListenFailedHandler(
            [this, k](const QString& error) { emit listenFailed(k, error); });
    }
    // Only a lone module runs the console's and the script's commands itself.
    if (options.modules == 1)
        connect(modules_.front().get(), &Simulator::quitRequested, this,
                &SimulatorGroup::quitRequested);
}

SimulatorGroup::~SimulatorGroup() = default;

bool SimulatorGroup::start(QString* error, quint16* failedPort, QHostAddress* failedAddress) {
    for (const auto& m : modules_) {
        const quint16 wanted = m->port();
        if (!m->start(error)) {
            *failedPort = wanted;
            if (failedAddress)
                *failedAddress = m->address();
            return false;
        }
    }
    return true;
}

void SimulatorGroup::setTrafficSink(const std::function<void(const QString&)>& sink) {
    watch_.sink = sink;
    if (size() == 1 || !sink) {
        for (const auto& m : modules_)
            m->setTrafficSink(sink);
        return;
    }
    // Small enough to live inside each std::function, without an allocation.
    for (int k = 1; k <= size(); ++k)
        module(k).setTrafficSink(
            [this, k](const QString& line) { watch_.sink(QStringLiteral("[%1] ").arg(k) + line); });
}

QString SimulatorGroup::statusText() const {
    QStringList out;
    for (int k = 1; k <= size(); ++k) {
        const Simulator& m = module(k);
        QString inputs;
        for (int n = 0; n < protocol::kInputCount; ++n)
            inputs += QString::number(m.inputState(n));
        out << QStringLiteral(
                   "[%1] %2:%3: inputs %4, clients %5%6, failed accepts %7, held back %8")
                   .arg(k)
                   .arg(m.address().toString())
                   .arg(m.port())
                   .arg(inputs)
                   .arg(m.clientCount())
                   .arg(m.rebooting() ? " (rebooting)" : "")
                   .arg(m.failedAccepts())
                   .arg(m.heldBackCount());
    }
    return out.join(u'\n');
}

QString SimulatorGroup::runCommand(const QString& line, bool* quit) {
    if (size() == 1)
        return modules_.front()->runCommand(line, quit);
    using Verb = ConsoleCommand::Verb;
    if (line.simplified().isEmpty())
        return {};
    const auto command = parseConsoleCommand(line, size());
    if (!command)
        return notUnderstoodText(line);
    switch (command->verb) {
    case Verb::Toggle:
    case Verb::Set:
    case Verb::Pulse:
        return module(command->module)
            .changeInput(*command,
                         QStringLiteral("%1:%2").arg(command->module).arg(command->input));
    case Verb::Status:
        return statusText();
    case Verb::Help:
        return consoleHelpText(size());
    case Verb::Quit:
        if (quit)
            *quit = true;
        emit quitRequested();
        return {};
    }
    return {};
}

bool SimulatorGroup::loadReplays(const QStringList& paths, QString* error) {
    // Each file is read once, however many modules play it.
    QHash<QString, std::shared_ptr<const Recording>> read;
    for (int k = 1; k <= size() && !paths.isEmpty(); ++k) {
        const QString& path = paths.size() == 1 ? paths.front() : paths[k - 1];
        std::shared_ptr<const Recording>& recording = read[path];
        if (!recording) {
            auto parsed = readRecording(path, error);
            if (!parsed)
                return false;
            recording = std::make_shared<const Recording>(std::move(*parsed));
        }
        module(k).playRecording(recording);
    }
    return true;
}

bool SimulatorGroup::loadScript(const QString& path, QString* error) {
    if (size() == 1)
        return modules_.front()->loadScript(path, error);
    return ScriptRun::start(
        path, size(),
        [this](const QString& command) {
            const QString said = runCommand(command);
            if (!said.isEmpty())
                watch_.trace(QStringLiteral("script"), said);
        },
        this, error);
}

} // namespace brimal::sim
