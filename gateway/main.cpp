// brimal-gateway: watches many modules and publishes them to MQTT. See
// `brimal-gateway --help`.
#include "gateway/config.h"
#include "gateway/gateway.h"
#include "link/process_limits.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

constexpr int kUsage = 2;

int usageError(const QString& message) {
    std::fprintf(stderr, "brimal-gateway: %s\n", message.toUtf8().constData());
    return kUsage;
}
} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brimal-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRIMAL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Watches the I/O modules named in a JSON configuration file and publishes their\n"
        "states, inputs and reports to an MQTT broker."));
    const QCommandLineOption configOption(
        {QStringLiteral("c"), QStringLiteral("config")},
        QStringLiteral("The configuration file (JSON): broker, heartbeat, modules."),
        QStringLiteral("FILE"));
    const QCommandLineOption commandsOption(
        QStringLiteral("allow-commands"),
        QStringLiteral("Carry out commands published to PREFIX/MODULE/input/N/config/set and\n"
                       "PREFIX/MODULE/reboot/set (off by default: nothing is subscribed)."));
    parser.addOption(configOption);
    parser.addOption(commandsOption);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::puts("brimal-gateway " BRIMAL_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    if (!parser.isSet(configOption))
        return usageError(QStringLiteral("--config FILE is required"));

    const QString path = parser.value(configOption);
    const brimal::gateway::ConfigResult loaded = brimal::gateway::loadConfig(path);
    if (!loaded.config)
        return usageError(loaded.error);
    const brimal::gateway::PasswordResult password =
        brimal::gateway::readPassword(*loaded.config, path);
    if (!password.error.isEmpty())
        return usageError(password.error);

    // One descriptor per module, and a few more.
    brimal::link::raiseOpenFileLimit();
    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("brimal-gateway: socketpair");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    brimal::gateway::Gateway gateway(*loaded.config, password.password,
                                     parser.isSet(commandsOption));
    QString error;
    if (!gateway.start(&error))
        return usageError(QStringLiteral("%1: broker.ca_file: %2").arg(path, error));
    QObject::connect(&gateway, &brimal::gateway::Gateway::finished, &app,
                     &QCoreApplication::quit);
    QSocketNotifier interrupts(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupts, &QSocketNotifier::activated, &gateway, [&gateway, &app] {
        char byte;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        static bool asked = false;
        if (asked)
            app.quit(); // a second signal does not wait for the broker
        asked = true;
        gateway.stop();
    });
    return QCoreApplication::exec();
}
