// A subscriber as slow as Home Assistant's (Python's paho-mqtt) on a broker
// with mosquitto's own queue bounds: the paced gateway's whole state at a
// start of 1,000 modules, and every result of a burst of 1,000 commands,
// reach it.
#include "tests/gateway/gateway_harness.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace brimal::test;

namespace {
constexpr int kModules = 1000;

// The paho subscriber, asked what it has seen.
class PahoSubscriber {
public:
    ~PahoSubscriber() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    bool start(quint16 port) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(BRIMAL_PAHO_SUBSCRIBER), QStringLiteral("127.0.0.1"),
                        QString::number(port), kPrefix, QStringLiteral("homeassistant")});
        return waitUntil([&] { return process_.canReadLine(); }, 15000) &&
               process_.readLine().startsWith("subscribed");
    }
    QJsonObject report() {
        process_.write("report\n");
        if (!waitUntil([&] { return process_.canReadLine(); }, 10000))
            return {};
        return QJsonDocument::fromJson(process_.readLine()).object();
    }
    bool waitFor(const std::function<bool(const QJsonObject&)>& done, int timeoutMs,
                 QJsonObject* last) {
        return waitUntil(
            [&] {
                *last = report();
                return done(*last);
            },
            timeoutMs);
    }

private:
    QProcess process_;
};

QString text(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
} // namespace

class GatewaySlowSubscriberTest : public QObject {
    Q_OBJECT
private slots:
    void wholeStateAndEveryResult();
};

void GatewaySlowSubscriberTest::wholeStateAndEveryResult() {
    TestBroker broker({.defaults = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    PahoSubscriber paho;
    QVERIFY(paho.start(broker.port()));
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules,
                          {.heartbeatMs = 5000,
                           .replyTimeoutMs = 2000,
                           .allowCommands = true,
                           .discoveryPrefix = QStringLiteral("homeassistant")}));
    // Every module's status, its four inputs and its device config, and the gateway's.
    QJsonObject seen;
    QVERIFY2(paho.waitFor(
                 [](const QJsonObject& r) {
                     return r.value("online").toInt() == kModules &&
                            r.value("inputs").toInt() == 4 * kModules &&
                            r.value("configs").toInt() == kModules + 1;
                 },
                 kSanitized ? 120000 : 60000, &seen),
             qPrintable(text(seen)));
    // Each config once in this start.
    QCOMPARE(seen.value("most_per_config").toInt(), 1);

    // A burst of commands, one per module, as fast as the broker takes them.
    MqttProbe commander;
    CONNECT(commander, broker.host(), broker.port());
    for (int k = 1; k <= kModules; ++k)
        QVERIFY(commander.publish(topicOf(QStringLiteral("m%1").arg(k), "input/0/config/set"),
                                  R"({"processing":true,"duration":3})"));
    QVERIFY2(
        paho.waitFor([](const QJsonObject& r) { return r.value("results").toInt() >= kModules; },
                     kSanitized ? 120000 : 60000, &seen),
        qPrintable(text(seen)));
    QCOMPARE(seen.value("results").toInt(), kModules);
    // Nothing was dropped on the way: the broker says so too.
    QVERIFY2(!broker.log().contains("Outgoing messages are being dropped"),
             qPrintable(broker.log().right(2000)));
}

QTEST_GUILESS_MAIN(GatewaySlowSubscriberTest)
#include "gateway_slow_subscriber_test.moc"
