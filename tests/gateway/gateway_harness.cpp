#include "tests/gateway/gateway_harness.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace brimal::test {

namespace {
void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process.processId()), SIGCONT); // a stopped one cannot die
    process.kill();
    process.waitForFinished(5000);
}
} // namespace

SimProcess::~SimProcess() {
    endProcess(process_);
}

bool SimProcess::start(int modules, const QStringList& extra) {
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                     [this] { out_ += process_.readAllStandardOutput(); });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(
        QStringLiteral(BRIMAL_SIM_EXE),
        QStringList{"--listen", "127.0.0.1:0", "--modules", QString::number(modules), "--quiet"} +
            extra);
    static const QRegularExpression line(QStringLiteral("^module (\\d+): 127\\.0\\.0\\.1:(\\d+)$"),
                                         QRegularExpression::MultilineOption);
    const bool listed = waitUntil(
        [&] {
            QList<quint16> found(modules, 0);
            for (auto it = line.globalMatch(QString::fromUtf8(out_)); it.hasNext();) {
                const auto m = it.next();
                const int k = m.captured(1).toInt();
                if (k >= 1 && k <= modules)
                    found[k - 1] = m.captured(2).toUShort();
            }
            if (found.contains(0))
                return process_.state() == QProcess::NotRunning;
            ports_ = found;
            return true;
        },
        10000);
    if (!listed || ports_.isEmpty()) {
        error_ = QStringLiteral("brimal-sim did not say where it listens: %1")
                     .arg(QString::fromUtf8(out_));
        return false;
    }
    return true;
}

void SimProcess::command(const QString& line) {
    process_.write(line.toUtf8() + '\n');
}

QString SimProcess::status() {
    out_.clear();
    command(QStringLiteral("status"));
    // The last line of the answer names the clients ("clients: 1, ..." for
    // one module, "..., failed accepts N" for each of several).
    const bool answered = waitUntil(
        [&] {
            const qsizetype at = out_.lastIndexOf("failed accepts");
            return at >= 0 && out_.indexOf('\n', at) > 0;
        },
        5000);
    return answered ? QString::fromUtf8(out_) : QString();
}

void SimProcess::signal(int number) {
    ::kill(static_cast<pid_t>(process_.processId()), number);
}

GatewayProcess::~GatewayProcess() {
    endProcess(process_);
}

bool GatewayProcess::start(quint16 brokerPort, const QList<ModuleAt>& modules,
                           const GatewaySetup& setup) {
    QJsonObject broker{{"host", setup.host},
                       {"port", brokerPort},
                       {"client_id", setup.clientId},
                       {"prefix", kPrefix}};
    if (!setup.username.isEmpty())
        broker.insert("username", setup.username);
    if (!setup.passwordFile.isEmpty())
        broker.insert("password_file", setup.passwordFile);
    if (!setup.caFile.isEmpty())
        broker.insert("ca_file", setup.caFile);
    if (setup.keepAliveS > 0)
        broker.insert("keepalive_s", setup.keepAliveS);
    if (setup.broker.contains("hosts")) {
        broker.remove("host");
        broker.remove("port");
    }
    for (auto it = setup.broker.begin(); it != setup.broker.end(); ++it)
        broker.insert(it.key(), it.value());
    if (setup.maxRate >= 0)
        broker.insert("max_rate", setup.maxRate);
    QJsonArray list;
    for (const ModuleAt& m : modules) {
        QJsonObject entry{{"name", m.name}, {"host", "127.0.0.1"}, {"port", m.port}};
        if (!m.inputs.isEmpty())
            entry.insert("inputs", m.inputs);
        list.append(entry);
    }
    QJsonObject config{{"broker", broker},
                       {"heartbeat_ms", setup.heartbeatMs},
                       {"reply_timeout_ms", setup.replyTimeoutMs},
                       {"modules", list}};
    if (!setup.metricsListen.isEmpty()) {
        QJsonObject http = setup.http;
        http.insert("listen", setup.metricsListen);
        config.insert("metrics", http);
    }
    if (!setup.discoveryPrefix.isEmpty()) {
        QJsonObject ha{{"discovery_prefix", setup.discoveryPrefix}};
        if (setup.perComponent)
            ha.insert("per_component", true);
        config.insert("homeassistant", ha);
    }
    if (!setup.output.isEmpty())
        config.insert("output", setup.output);
    for (auto it = setup.top.begin(); it != setup.top.end(); ++it)
        config.insert(it.key(), it.value());
    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0)
        return false;
    file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("BRIMAL_MQTT_PASSWORD"));
    if (kSanitized) {
        // Freed memory waits in AddressSanitizer's quarantine (256 MB by
        // default): the RSS of a gateway that publishes fast would measure
        // the quarantine rather than the gateway.
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           (asan.isEmpty() ? QString() : asan + u':') +
                               QStringLiteral("quarantine_size_mb=64"));
    }
    for (const QString& pair : setup.environment)
        environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    process_.setProcessEnvironment(environment);
    QObject::connect(&process_, &QProcess::readyReadStandardError, &process_,
                     [this] { err_ += process_.readAllStandardError(); });
    QStringList arguments{QStringLiteral("--config"), configPath()};
    if (setup.allowCommands)
        arguments << QStringLiteral("--allow-commands");
    arguments << setup.arguments;
    if (setup.wrapper.isEmpty()) {
        process_.start(QStringLiteral(BRIMAL_GATEWAY_EXE), arguments);
    } else {
        arguments.prepend(QStringLiteral(BRIMAL_GATEWAY_EXE));
        process_.start(setup.wrapper.first(), setup.wrapper.mid(1) + arguments);
    }
    return process_.waitForStarted(5000);
}

QString GatewayProcess::errors() {
    err_ += process_.readAllStandardError();
    return QString::fromUtf8(err_);
}

bool GatewayProcess::waitForError(const QString& text, int timeoutMs) {
    return waitUntil([&] { return errors().contains(text); }, timeoutMs);
}

quint16 servedPort(GatewayProcess& gateway, const QString& said, int timeoutMs) {
    if (!gateway.waitForError(said, timeoutMs))
        return 0;
    const QString errors = gateway.errors();
    const qsizetype at = errors.lastIndexOf(said) + said.size();
    return static_cast<quint16>(errors.mid(at, errors.indexOf(u'/', at) - at).toUInt());
}

int GatewayProcess::waitForExit(int timeoutMs) {
    if (!waitUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs))
        return -1;
    err_ += process_.readAllStandardError();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void GatewayProcess::signal(int number) {
    ::kill(static_cast<pid_t>(process_.processId()), number);
}

qint64 GatewayProcess::residentKb() const {
    QFile file(QStringLiteral("/proc/%1/status").arg(process_.processId()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    static const QRegularExpression rss(QStringLiteral("^VmRSS:\\s+(\\d+) kB"),
                                        QRegularExpression::MultilineOption);
    const auto m = rss.match(QString::fromUtf8(file.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

bool waitForModule(const MqttProbe& probe, const QString& module, const ModuleState& want,
                   int timeoutMs) {
    return probe.waitFor(
        [&](const QList<MqttMessage>&) {
            if (probe.lastPayload(topicOf(module, "status")) != want.status)
                return false;
            for (int n = 0; n < 4; ++n)
                if (probe.lastPayload(topicOf(module, QStringLiteral("input/%1").arg(n))) !=
                    want.inputs.mid(n, 1))
                    return false;
            return true;
        },
        timeoutMs);
}

QString moduleSummary(const MqttProbe& probe, const QString& module) {
    QString inputs;
    for (int n = 0; n < 4; ++n)
        inputs += QString::fromUtf8(
            probe.lastPayload(topicOf(module, QStringLiteral("input/%1").arg(n))).value_or("-"));
    return QStringLiteral("%1: %2 %3")
        .arg(module,
             QString::fromUtf8(probe.lastPayload(topicOf(module, "status")).value_or("(none)")),
             inputs);
}

} // namespace brimal::test
