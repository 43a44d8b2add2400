#include "io/process_limits.h"
#include "io/server_loop.h"
#include "lang/console_text.h"
#include "lang/language.h"
#include "protocol/version.h"
#include "sim/console_input.h"
#include "sim/options.h"
#include "sim/simulator_group.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

using namespace brimal::sim;

namespace {
constexpr int kTimerGrainMs = 1;
} // namespace

int main(int argc, char* argv[]) {
    // Many modules, or many clients, each take a descriptor.
    brimal::lang::useUtf8Console();
    brimal::io::raiseOpenFileLimit();
    // Thousands of module connections and their timers: an event loop whose
    // cost per event does not grow with them. The module counts whole
    // milliseconds: what falls due within one is served in one wake-up.
    brimal::io::useServerEventLoop(kTimerGrainMs);
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    QString languageError;
    if (!brimal::lang::useRequestedLanguage(QCoreApplication::arguments(), &languageError)) {
        err << "brimal-sim: " << languageError << "\n";
        return 2;
    }

    const ParseResult parsed = parseOptions(QCoreApplication::arguments());
    if (parsed.help) {
        out << usageText();
        return 0;
    }
    if (parsed.version) {
        out << "brimal-sim " BRIMAL_VERSION "\n";
        return 0;
    }
    if (!parsed.options) {
        err << "brimal-sim: " << parsed.error << "\n";
        return 2;
    }
    const Options& options = *parsed.options;

    SimulatorGroup sims(options);
    sims.setTrafficSink([&out](const QString& line) { out << line << Qt::endl; });
    QObject::connect(&sims, &SimulatorGroup::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Deaf after a reboot: say so even when quiet, and end.
    QObject::connect(
        &sims, &SimulatorGroup::listenFailed, &app, [&err, &sims](int k, const QString& why) {
            err << "brimal-sim: cannot listen again on " << sims.module(k).address().toString()
                << ':' << sims.module(k).port() << ": " << why << Qt::endl;
            QCoreApplication::exit(1);
        });
    QString error;
    if (!options.script.isEmpty() && !sims.loadScript(options.script, &error)) {
        err << "brimal-sim: " << error << "\n";
        return 2;
    }
    if (!sims.loadReplays(options.replay, &error)) {
        err << "brimal-sim: " << error << "\n";
        return 2;
    }
    quint16 failedPort = 0;
    QHostAddress failedAddress;
    if (!sims.start(&error, &failedPort, &failedAddress)) {
        err << "brimal-sim: cannot listen on " << failedAddress.toString() << ':' << failedPort
            << ": " << error << "\n";
        return 1;
    }
    // Where each module listens, for whoever started us, even when quiet.
    const QList<Endpoint> addresses = listenAddresses(options);
    const bool kernelPorts = std::any_of(addresses.begin(), addresses.end(),
                                         [](const Endpoint& e) { return e.port == 0; });
    if (sims.size() > 1 || kernelPorts) {
        for (int k = 1; k <= sims.size(); ++k)
            out << "module " << k << ": " << sims.module(k).address().toString() << ':'
                << sims.module(k).port() << '\n';
        out.flush();
    }

    // Console commands, one per line; end of input leaves the simulator running.
    QByteArray pending;
    QObject console; // goes before what its handler uses
    readStandardInput(&console, [&](const QByteArray& bytes) {
        pending.append(bytes);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(eol));
            pending.remove(0, eol + 1);
            const QString said = sims.runCommand(line);
            if (!said.isEmpty())
                out << said << Qt::endl;
        }
    });
    return QCoreApplication::exec();
}
