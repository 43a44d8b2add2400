// brimal-gateway: watches many modules and publishes them to MQTT. See
// `brimal-gateway --help`.
#include "gateway/config.h"
#include "gateway/gateway.h"
#include "gateway/log.h"
#include "gateway/mqtt_client.h"
#include "gateway/service_notify.h"
#include "gateway/shard.h"
#include "gateway/signal_watch.h"
#include "io/epoll_dispatcher.h"
#include "io/process_limits.h"
#include "lang/language.h"
#include "protocol/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string.h> // explicit_bzero
#include <sys/prctl.h>

namespace {
constexpr int kUsage = 2;

constexpr char kHelp[] =
    "Usage: brimal-gateway --config FILE [--allow-commands] [--shard K/N]\n"
    "       brimal-gateway --check-config --config FILE [--shard K/N]\n"
    "Watches the Brimal I/O modules named in FILE over connections it keeps open and\n"
    "publishes them to an MQTT broker (QoS 1) under the configured PREFIX:\n"
    "\n"
    "  PREFIX/MODULE/status        online or offline (retained)\n"
    "  PREFIX/MODULE/info          {\"type\", \"name\", \"version\", \"serial\"} (retained)\n"
    "  PREFIX/MODULE/input/N       0 or 1, input N's state (N 0..3, retained)\n"
    "  PREFIX/MODULE/input/N/config {\"processing\", \"duration\"} as read (retained)\n"
    "  PREFIX/MODULE/event         each packet as brimal-cli -j prints it\n"
    "  PREFIX/MODULE/dropped       events that could not be sent, when any (retained)\n"
    "  PREFIX/gateway/ID/status    online, or offline (also its last will)\n"
    "  PREFIX/gateway/ID/modules   the names of the modules it serves (retained)\n"
    "\n"
    "With \"http\": {\"listen\": \"127.0.0.1:9860\"} it serves a live status page at\n"
    "http://127.0.0.1:9860/ and Prometheus metrics at http://127.0.0.1:9860/metrics\n"
    "(no authentication: keep it on loopback or firewall it).\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE       the configuration (JSON): broker, heartbeat_ms,\n"
    "                          reply_timeout_ms, http, modules; see brimal-gateway(1)\n"
    "  --check-config          check FILE (and the password it takes) as a start or\n"
    "                          SIGHUP would, connecting nowhere: exit status 0 when\n"
    "                          the gateway would take it, else 2 and the one line\n"
    "  --allow-commands        carry out PREFIX/MODULE/input/N/config/set\n"
    "                          ({\"processing\": true, \"duration\": 5}) and\n"
    "                          PREFIX/MODULE/reboot/set (PRESS or {\"reboot\": true});\n"
    "                          an \"id\" is echoed in the answer on .../result\n"
    "  --shard K/N             watch only the modules whose names fall to shard K\n"
    "                          of N (1 <= K <= N <= 1024; rendezvous hashing), as\n"
    "                          one of N gateways that read the same FILE; its\n"
    "                          client id and ID in its own topics are CLIENT_ID-K\n"
    "  --lang LANG             the language of its texts: ru (the default, the\n"
    "                          module's own) or en; or BRIMAL_LANG=LANG. The\n"
    "                          events' \"text\" follows; keys and fields stay\n"
    "  -h, --help              this text\n"
    "  -V, --version           the program's version\n"
    "\n"
    "The broker password comes from broker.password_file (not readable by others),\n"
    "from the environment variable BRIMAL_MQTT_PASSWORD, or from the file\n"
    "mqtt-password in $CREDENTIALS_DIRECTORY (systemd's LoadCredential=).\n"
    "\n"
    "SIGHUP reads FILE again and applies it (modules added, removed or moved; timings;\n"
    "a changed broker section or password file: a new broker session, after every\n"
    "module is published offline on the old one; the metrics address); a bad file\n"
    "is one line on standard error, and the gateway goes on as before.\n"
    "\n"
    "Run by systemd (Type=notify), it says when it is ready, reloading and stopping,\n"
    "how the broker and the modules stand, and pings the watchdog; where JOURNAL_STREAM\n"
    "names its standard error, each line starts with its priority (<3> to <7>).\n"
    "\n"
    "Exit status:\n"
    "  0    stopped by SIGTERM or SIGINT, after publishing everything offline\n"
    "  1    could not start (the metrics address cannot be listened on)\n"
    "  2    usage error or a bad configuration (one line names the file and field)\n";

int usageError(const QString& message) {
    brimal::gateway::logLine(brimal::gateway::Priority::Error, message);
    return kUsage;
}
// Descriptors are looked at no more often than this while they keep the
// gateway busy; the latency it adds is at most this.
constexpr qint64 kTurnIntervalNs = 5'000'000;

double secondsSinceEpoch() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

// What the configuration `config` of the file `path` still needs beyond
// loadConfig and readPassword before the gateway takes it: the shard's
// place and a usable CA file. Empty when it passes, else the one line.
QString checkConfig(brimal::gateway::Config& config,
                    const std::optional<brimal::gateway::Shard>& shard, const QString& path) {
    QString error;
    if (!brimal::gateway::placeForShard(config, shard, path, &error))
        return error;
    brimal::gateway::MqttClient::Settings settings;
    settings.host = config.broker.host;
    settings.caFile = config.broker.caFile;
    brimal::gateway::MqttClient tls(settings);
    if (!tls.prepare(&error))
        return QCoreApplication::translate("Gateway", "%1: broker.ca_file: %2").arg(path, error);
    return {};
}
} // namespace

int main(int argc, char* argv[]) {
    // Thousands of module connections and their timers: an event loop whose
    // cost per event does not grow with them.
    auto* loop = new brimal::io::EpollDispatcher;
    // What the modules send while the gateway is busy is taken together: a
    // wake-up, a read and a publish for several reports.
    loop->setTurnInterval(kTurnIntervalNs);
    QCoreApplication::setEventDispatcher(loop);
    // Every report is stamped with the local time. Without TZ, the C library
    // looks at /etc/localtime again at each conversion (a stat() each, three a
    // report); naming it reads it once. A new time zone of the host then takes
    // a restart, as it does for most services.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    brimal::gateway::useJournalPriorities(brimal::gateway::stderrIsJournal());
    QString languageError;
    if (!brimal::lang::useRequestedLanguage(QCoreApplication::arguments(), &languageError))
        return usageError(languageError);
    QCommandLineParser parser;
    const QCommandLineOption configOption({QStringLiteral("c"), QStringLiteral("config")}, {},
                                          QStringLiteral("FILE"));
    const QCommandLineOption commandsOption(QStringLiteral("allow-commands"), {});
    const QCommandLineOption checkOption(QStringLiteral("check-config"), {});
    const QCommandLineOption shardOption(QStringLiteral("shard"), {}, QStringLiteral("K/N"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")}, {});
    // Taken below, before anything is printed (lang/language.h).
    const QCommandLineOption language(QString::fromLatin1(brimal::lang::kLanguageOption), {},
                                      QStringLiteral("LANG"));
    parser.addOptions(
        {configOption, commandsOption, checkOption, shardOption, help, version, language});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::puts("brimal-gateway " BRIMAL_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QCoreApplication::translate("Gateway", "unexpected argument '%1'")
                              .arg(parser.positionalArguments().first()));
    if (!parser.isSet(configOption))
        return usageError(QCoreApplication::translate("Gateway", "--config FILE is required"));
    std::optional<brimal::gateway::Shard> shard;
    if (parser.isSet(shardOption)) {
        QString error;
        shard = brimal::gateway::parseShard(parser.value(shardOption), &error);
        if (!shard)
            return usageError(error);
    }

    const QString path = parser.value(configOption);
    brimal::gateway::ConfigResult loaded = brimal::gateway::loadConfig(path);
    if (!loaded.config)
        return usageError(loaded.error);
    brimal::gateway::PasswordResult password = brimal::gateway::readPassword(*loaded.config, path);
    if (!password.error.isEmpty())
        return usageError(password.error);
    const QString checked = checkConfig(*loaded.config, shard, path);
    if (!checked.isEmpty())
        return usageError(checked);
    if (parser.isSet(checkOption)) {
        if (password.password)
            ::explicit_bzero(password.password->data(),
                             static_cast<std::size_t>(password.password->size()));
        return 0;
    }
    // While it holds a password the process leaves no core dump, and only a
    // process with CAP_SYS_PTRACE may read its memory or its /proc files.
    if (password.password)
        ::prctl(PR_SET_DUMPABLE, 0);

    // One descriptor per module, and a few more.
    brimal::io::raiseOpenFileLimit();
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) makes the journal's write fail (EFBIG),
    // which it handles, rather than end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    brimal::gateway::SignalWatch interrupts;
    if (QString error; !interrupts.open(&error)) {
        std::fprintf(stderr, "brimal-gateway: signalfd: %s\n", error.toUtf8().constData());
        return 1;
    }

    brimal::gateway::Gateway gateway(*loaded.config, password.password,
                                     parser.isSet(commandsOption), shard);
    QString error;
    if (!gateway.listenForMetrics(&error)) {
        brimal::gateway::logLine(
            brimal::gateway::Priority::Error,
            QStringLiteral("%1: %2: %3")
                .arg(path, brimal::gateway::metricsListenKey(*loaded.config), error));
        return 1;
    }
    if (!gateway.start(&error))
        return usageError(
            QCoreApplication::translate("Gateway", "%1: broker.ca_file: %2").arg(path, error));
    // Ready once the configuration is taken and the endpoint listens, whether
    // or not the broker answers yet: STATUS= tells how that goes.
    brimal::gateway::ServiceNotifier notifier(
        [&gateway] { return brimal::gateway::serviceStatus(gateway.metrics()); });
    notifier.ready();
    QObject::connect(&gateway, &brimal::gateway::Gateway::finished, &app, &QCoreApplication::quit);
    const auto onSignal = [&](int number) {
        if (number == SIGHUP) {
            notifier.reloading();
            // A bad file changes nothing: the gateway goes on as it was.
            brimal::gateway::ConfigResult reloaded = brimal::gateway::loadConfig(path);
            brimal::gateway::PasswordResult password;
            // A password file is read again: its password may have changed.
            if (reloaded.config && !reloaded.config->broker.passwordFile.isEmpty())
                password = brimal::gateway::readPassword(*reloaded.config, path);
            QString error = reloaded.config ? password.error : reloaded.error;
            if (error.isEmpty())
                error = checkConfig(*reloaded.config, shard, path);
            if (!error.isEmpty()) {
                if (password.password)
                    ::explicit_bzero(password.password->data(),
                                     static_cast<std::size_t>(password.password->size()));
                brimal::gateway::logLine(
                    brimal::gateway::Priority::Error,
                    QCoreApplication::translate("Gateway", "reload: %1; going on as before")
                        .arg(error));
                gateway.recordReload(false, 0);
                notifier.ready();
                return;
            }
            if (password.password)
                ::prctl(PR_SET_DUMPABLE, 0);
            gateway.reload(*reloaded.config, std::move(password.password));
            gateway.recordReload(true, secondsSinceEpoch());
            notifier.ready();
            return;
        }
        static bool asked = false;
        if (asked)
            app.quit(); // a second signal does not wait for the broker
        asked = true;
        notifier.stopping();
        gateway.stop();
    };
    QObject::connect(&interrupts, &brimal::gateway::SignalWatch::received, &gateway, onSignal);
    return QCoreApplication::exec();
}
