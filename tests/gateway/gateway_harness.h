#pragma once

// The pieces the gateway's end-to-end tests are made of: the real simulator
// and the real gateway as child processes, next to a real broker
// (TestBroker) and a subscriber (MqttProbe).
#include "support/mqtt_probe.h"
#include "support/test_broker.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace brimal::test {

// brimal-sim with --modules N on loopback ports of its own, quiet, its
// console on standard input.
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts it and waits for the line that names each module's port.
    [[nodiscard]] bool start(int modules, const QStringList& extra = {});
    // The port of module K (from 1).
    [[nodiscard]] quint16 port(int k) const { return ports_.value(k - 1); }
    void command(const QString& line);
    // What the console's "status" says now.
    [[nodiscard]] QString status();
    void signal(int number);
    [[nodiscard]] QString errorString() const { return error_; }

private:
    QProcess process_;
    QByteArray out_;
    QList<quint16> ports_;
    QString error_;
};

struct GatewaySetup {
    QString clientId = QStringLiteral("gw1");
    QString host = QStringLiteral("127.0.0.1");
    QString username = {};
    QString passwordFile = {};
    QString caFile = {};
    int heartbeatMs = 300;
    int replyTimeoutMs = 250; // less than the heartbeat, as the gateway asks
    int keepAliveS = 0;       // 0: the gateway's default
    bool allowCommands = false;
    QString discoveryPrefix = {}; // empty: Home Assistant's discovery off
    bool perComponent = false;    // Home Assistant's configs one per entity
    QString output = {};          // empty: the default (topics)
    int maxRate = -1;             // broker.max_rate; -1: the default
    // Extra environment variables, NAME=VALUE.
    QStringList environment = {};
    // metrics.listen; empty: no metrics section.
    QString metricsListen = {};
    // More fields of that section ("head_timeout_ms": 300).
    QJsonObject http = {};
    // A command the gateway runs under ("prlimit", "--nofile=64", "--").
    QStringList wrapper = {};
    // More options on the command line ("--shard", "1/2").
    QStringList arguments = {};
    // More keys of the broker section, and of the configuration's top.
    QJsonObject broker = {};
    QJsonObject top = {};
};

struct ModuleAt {
    QString name;
    quint16 port;
    QJsonObject inputs = {}; // the entry's "inputs", when not empty
};

// brimal-gateway with a configuration of its own, the prefix "plant".
class GatewayProcess {
public:
    GatewayProcess() = default;
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // Writes the configuration and starts the gateway (without waiting for
    // anything it does).
    [[nodiscard]] bool start(quint16 brokerPort, const QList<ModuleAt>& modules,
                             const GatewaySetup& setup = {});
    // The configuration file, written by start().
    [[nodiscard]] QString configPath() const { return dir_.filePath(QStringLiteral("gw.json")); }
    [[nodiscard]] QString dirPath() const { return dir_.path(); }

    [[nodiscard]] bool running() const { return process_.state() != QProcess::NotRunning; }
    [[nodiscard]] qint64 pid() const { return process_.processId(); }
    // Everything it has written on standard error so far.
    [[nodiscard]] QString errors();
    [[nodiscard]] bool waitForError(const QString& text, int timeoutMs);
    // Waits for it to end; its exit code, or -1 when it did not end (or crashed).
    [[nodiscard]] int waitForExit(int timeoutMs);
    void signal(int number);
    // Resident memory from /proc, in KiB; 0 when unknown.
    [[nodiscard]] qint64 residentKb() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray err_;
};

// The retained state of one module on the probe: status, then input 0..3.
struct ModuleState {
    QByteArray status;
    QByteArray inputs; // "0101": input 0 first
};

// True once the last messages on PREFIX/MODULE/{status,input/N} say `want`.
bool waitForModule(const MqttProbe& probe, const QString& module, const ModuleState& want,
                   int timeoutMs = 5000);
// What the probe last saw of a module, "status 0101", for failure messages.
QString moduleSummary(const MqttProbe& probe, const QString& module);

// A build under AddressSanitizer: slower, and its RSS is the allocator's.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The port of an endpoint the gateway said it serves, read after `said`
// ("metrics at http://127.0.0.1:") in the last line that says it; 0 when it
// has not said so within `timeoutMs`.
[[nodiscard]] quint16 servedPort(GatewayProcess& gateway, const QString& said,
                                 int timeoutMs = 5000);
// Its metrics endpoint's port at `host`.
[[nodiscard]] inline quint16 metricsPort(GatewayProcess& gateway,
                                         const QString& host = QStringLiteral("127.0.0.1")) {
    return servedPort(gateway, QStringLiteral("metrics at http://%1:").arg(host));
}

inline const QString kPrefix = QStringLiteral("plant");
inline QString topicOf(const QString& module, const QString& rest) {
    return kPrefix + u'/' + module + u'/' + rest;
}

} // namespace brimal::test

// Test steps that say why they failed.
#define START(broker) QVERIFY2((broker).start(), qPrintable((broker).errorString()))
#define CONNECT(probe, ...)                                                                        \
    QVERIFY2((probe).connect(__VA_ARGS__), qPrintable((probe).errorString()))
#define START_SIM(sim, ...) QVERIFY2((sim).start(__VA_ARGS__), qPrintable((sim).errorString()))
#define EXPECT_MODULE(probe, module, ...)                                                          \
    QVERIFY2(waitForModule((probe), (module), __VA_ARGS__),                                        \
             qPrintable(moduleSummary((probe), (module))))
