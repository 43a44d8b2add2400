#include "sim/options.h"
#include "sim/simulator.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

using namespace brimal::sim;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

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

    Simulator sim(options);
    sim.setTrafficSink([&out](const QString& line) { out << line << Qt::endl; });
    QObject::connect(&sim, &Simulator::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Deaf after a reboot: say so even when quiet, and end.
    QObject::connect(&sim, &Simulator::listenFailed, &app, [&](const QString& why) {
        err << "brimal-sim: cannot listen again on " << options.address.toString() << ':'
            << sim.port() << ": " << why << Qt::endl;
        QCoreApplication::exit(1);
    });
    QString error;
    if (!options.script.isEmpty() && !sim.loadScript(options.script, &error)) {
        err << "brimal-sim: " << error << "\n";
        return 2;
    }
    if (!sim.start(&error)) {
        err << "brimal-sim: cannot listen on " << options.address.toString() << ':' << options.port
            << ": " << error << "\n";
        return 1;
    }

    // Console commands, one per line; end of input leaves the simulator running.
    QSocketNotifier console(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&console, &QSocketNotifier::activated, &app, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            console.setEnabled(false);
            return;
        }
        pending.append(buf, n);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(eol));
            pending.remove(0, eol + 1);
            const QString said = sim.runCommand(line);
            if (!said.isEmpty())
                out << said << Qt::endl;
        }
    });
    return QCoreApplication::exec();
}
