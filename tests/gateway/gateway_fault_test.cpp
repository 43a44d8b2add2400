// brimal-gateway through faults of the modules, the broker and itself: each
// ends with the right states published.
#include "tests/gateway/gateway_harness.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <csignal>

using namespace brimal::test;

namespace {

const QString kAll = kPrefix + QStringLiteral("/#");
const QString kGatewayStatus = kPrefix + QStringLiteral("/gateway/gw1/status");

// The status payloads published for a module, in order.
QList<QByteArray> statusHistory(const MqttProbe& probe, const QString& module) {
    QList<QByteArray> history;
    for (const MqttMessage& m : probe.messages(topicOf(module, "status")))
        history << m.payload;
    return history;
}

// True once `history` holds offline and, after it, online.
bool cameBack(const QList<QByteArray>& history) {
    const qsizetype offline = history.indexOf("offline");
    return offline >= 0 && history.indexOf("online", offline) > offline;
}

} // namespace

class GatewayFaultTest : public QObject {
    Q_OBJECT
private slots:
    void moduleRebootsOnCommand();
    void moduleResetsConnections();
    void moduleFallsSilent();
    void moduleFloods();
    void brokerRestarts();
    void brokerIsDownAtStart();
    void brokerFreezes();
    void gatewayKilledLeavesItsLastWill();
    void sessionsTheBrokerEndsAtOnceBackOff();
    void reloadStormThenStop();
};

void GatewayFaultTest::moduleRebootsOnCommand() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "3:1", "--reboot-ms", "300"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.allowCommands = true}));
    EXPECT_MODULE(probe, "m1", {"online", "0001"});

    probe.clear();
    QVERIFY(probe.publish(topicOf("m1", "reboot/set"), "PRESS"));
    QVERIFY2(probe.waitForPayload(topicOf("m1", "reboot/result"), R"({"ok":true})"),
             qPrintable(probe.lastPayload(topicOf("m1", "reboot/result")).value_or("none") +
                        gateway.errors()));
    QVERIFY2(
        probe.waitFor(
            [&](const QList<MqttMessage>&) { return cameBack(statusHistory(probe, "m1")); }, 10000),
        qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0001"});
}

void GatewayFaultTest::moduleResetsConnections() {
    TestBroker broker;
    START(broker);
    // Each connection is reset at its 10th command: 7 questions, then 3 heartbeats.
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "2:1", "--reset-after", "10"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}));
    EXPECT_MODULE(probe, "m1", {"online", "0010"});
    probe.clear();
    QVERIFY2(
        probe.waitFor(
            [&](const QList<MqttMessage>&) { return cameBack(statusHistory(probe, "m1")); }, 10000),
        qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0010"});
    QVERIFY2(gateway.errors().contains("m1: offline ("), qPrintable(gateway.errors()));
}

void GatewayFaultTest::moduleFallsSilent() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    const GatewaySetup setup{.allowCommands = true};
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}, {"m2", sim.port(2)}}, setup));
    sim.command("set 1:0 1");
    EXPECT_MODULE(probe, "m1", {"online", "1000"});
    EXPECT_MODULE(probe, "m2", {"online", "0000"});

    // Stopped, the modules keep their connections open and say nothing: a
    // missed heartbeat reply must take them offline.
    QElapsedTimer silent;
    silent.start();
    sim.signal(SIGSTOP);
    // A command that meets the silence fails, and says so.
    QVERIFY(probe.publish(topicOf("m2", "input/0/config/set"),
                          R"({"processing": true, "duration": 1})"));
    QVERIFY(probe.waitForPayload(topicOf("m1", "status"), "offline", 10000));
    QVERIFY(probe.waitForPayload(topicOf("m2", "status"), "offline", 10000));
    const int bound = setup.heartbeatMs + setup.replyTimeoutMs + (kSanitized ? 2000 : 1000);
    QVERIFY2(silent.elapsed() <= bound, qPrintable(QString::number(silent.elapsed())));
    QCOMPARE(probe.lastPayload(kGatewayStatus), "online");
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return probe.lastPayload(topicOf("m2", "input/0/config/result")).has_value();
    }));
    const QJsonObject failed =
        QJsonDocument::fromJson(*probe.lastPayload(topicOf("m2", "input/0/config/result")))
            .object();
    QCOMPARE(failed.value("ok"), false);
    QVERIFY(!failed.value("error").toString().isEmpty());

    sim.signal(SIGCONT);
    EXPECT_MODULE(probe, "m1", {"online", "1000"}, 10000);
    EXPECT_MODULE(probe, "m2", {"online", "0000"}, 10000);
}

void GatewayFaultTest::moduleFloods() {
    // The simulator reports input seq % 4 as (seq / 4) % 2 for seq 0..N-1,
    // so with N a multiple of 8 every input ends at 1: where the answer to
    // the gateway's question for the input states falls in the flood, the
    // last word on each input is 1.
    constexpr int kFlood = 200000;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1,
              {"--flood", QString::number(kFlood), "--input", "0:1", "--input", "1:1", "--input",
               "2:1", "--input", "3:1"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    // The replies to the gateway's questions queue behind the flood; a slow
    // (sanitised) build may take longer than 300 ms to read up to them.
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}},
                          {.heartbeatMs = 3500, .replyTimeoutMs = 3000}));

    qint64 peakKb = 0;
    const auto watchMemory = [&] {
        peakKb = std::max(peakKb, gateway.residentKb());
        return false;
    };
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     watchMemory();
                     return waitForModule(probe, "m1", {"online", "1111"}, 0) &&
                            probe.lastPayload(topicOf("m1", "dropped")).value_or("0").toLongLong() >
                                0;
                 },
                 20000),
             qPrintable(moduleSummary(probe, "m1") + u'\n' + gateway.errors()));
    const qint64 boundKb = (kSanitized ? 400 : 100) * 1024;
    QVERIFY2(peakKb > 0 && peakKb < boundKb, qPrintable(QString::number(peakKb)));

    // The gateway keeps up afterwards: a change on the module arrives.
    sim.command("set 1 0");
    EXPECT_MODULE(probe, "m1", {"online", "1011"}, 10000);
    QVERIFY(gateway.running());

    // The count of dropped events is retained like the rest.
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kAll));
    EXPECT_MODULE(late, "m1", {"online", "1011"});
    QVERIFY(late.waitFor([&](const QList<MqttMessage>&) {
        return late.lastPayload(topicOf("m1", "dropped")) ==
               probe.lastPayload(topicOf("m1", "dropped"));
    }));
}

void GatewayFaultTest::brokerRestarts() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}, {"m2", sim.port(2)}},
                          {.allowCommands = true}));
    sim.command("set 1:2 1");
    EXPECT_MODULE(probe, "m1", {"online", "0010"});
    EXPECT_MODULE(probe, "m2", {"online", "0000"});

    // A restarted broker has forgotten everything; the gateway tells it
    // again, with what changed while it was away.
    broker.stop();
    sim.command("set 2:0 1");
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    START(broker);
    MqttProbe fresh;
    CONNECT(fresh, broker.host(), broker.port());
    QVERIFY(fresh.subscribe(kAll));
    EXPECT_MODULE(fresh, "m1", {"online", "0010"}, 10000);
    EXPECT_MODULE(fresh, "m2", {"online", "1000"});
    QVERIFY(fresh.waitForPayload(kGatewayStatus, "online"));
    QVERIFY(fresh.waitFor([&](const QList<MqttMessage>&) {
        return fresh.lastPayload(topicOf("m2", "info")).has_value();
    }));

    // A broker killed without a word: the same.
    broker.kill();
    QVERIFY(broker.restart());
    MqttProbe third;
    CONNECT(third, broker.host(), broker.port());
    QVERIFY(third.subscribe(kAll));
    EXPECT_MODULE(third, "m1", {"online", "0010"}, 10000);
    EXPECT_MODULE(third, "m2", {"online", "1000"});
    QVERIFY(third.waitForPayload(kGatewayStatus, "online"));
    // Its commands are listened to again.
    QVERIFY(third.publish(topicOf("m1", "reboot/set"), "PRESS"));
    QVERIFY(third.waitForPayload(topicOf("m1", "reboot/result"), R"({"ok":true})"));

    // Stopped without a broker, it still ends at once and well.
    broker.stop();
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(5000), 0);
}

void GatewayFaultTest::brokerIsDownAtStart() {
    TestBroker broker;
    START(broker); // for its port
    broker.stop();
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "0:1"});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}));
    QVERIFY2(gateway.waitForError("cannot reach the broker", 5000), qPrintable(gateway.errors()));
    // The modules are watched all the same; their values wait for the broker.
    QVERIFY2(gateway.waitForError("m1: online", 5000), qPrintable(gateway.errors()));
    START(broker);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    EXPECT_MODULE(probe, "m1", {"online", "1000"}, 10000);
    QVERIFY(probe.waitForPayload(kGatewayStatus, "online"));
    const QJsonObject info{{"type", 3}, {"name", "Brimal-1"}, {"version", "1.2"}, {"serial", 4660}};
    QCOMPARE(
        QJsonDocument::fromJson(probe.lastPayload(topicOf("m1", "info")).value_or("")).object(),
        info);
    QVERIFY(gateway.errors().indexOf("m1: online") <
            gateway.errors().indexOf("connected to the broker"));
    // Nothing was lost, so no count stands.
    QVERIFY(!probe.lastPayload(topicOf("m1", "dropped")).has_value() ||
            probe.lastPayload(topicOf("m1", "dropped"))->isEmpty());
}

void GatewayFaultTest::brokerFreezes() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    // The shortest keep-alive libmosquitto takes.
    constexpr int kKeepAliveS = 5;
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.keepAliveS = kKeepAliveS}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});

    // Frozen, the broker keeps the connection open and answers nothing: no
    // close, no reset, only the missing answer to the keep-alive's ping.
    QElapsedTimer frozen;
    frozen.start();
    broker.signal(SIGSTOP);
    sim.command("set 1:1 1");
    const int bound = kKeepAliveS * 1000 * 3 / 2 + (kSanitized ? 3000 : 2000);
    QVERIFY2(gateway.waitForError("lost the broker: the broker stopped answering", bound),
             qPrintable(gateway.errors()));
    QVERIFY2(frozen.elapsed() <= bound, qPrintable(QString::number(frozen.elapsed())));

    // Back again: a new session says the gateway is online, with the change
    // made while the broker was frozen.
    probe.clear();
    broker.signal(SIGCONT);
    QVERIFY2(probe.waitForPayload(kGatewayStatus, "online", 10000), qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0100"});
    QVERIFY(gateway.running());
}

void GatewayFaultTest::gatewayKilledLeavesItsLastWill() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    QVERIFY(probe.waitForPayload(kGatewayStatus, "online"));

    gateway.signal(SIGKILL);
    QVERIFY(probe.waitForPayload(kGatewayStatus, "offline"));
    // The module's values stay as they were: only the last will speaks.
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kAll));
    QVERIFY(late.waitForPayload(kGatewayStatus, "offline"));
    EXPECT_MODULE(late, "m1", {"online", "0000"});
}

// Two gateways given one client id: the broker ends each one's session as the
// other connects. They must back off, not publish everything again in a
// tight loop (about two thousand sessions in 3 s, before).
void GatewayFaultTest::sessionsTheBrokerEndsAtOnceBackOff() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    GatewayProcess first;
    QVERIFY(first.start(broker.port(), {{"m1", sim.port(1)}}));
    GatewayProcess second;
    QVERIFY(second.start(broker.port(), {{"m1", sim.port(1)}}));
    QVERIFY(waitUntil([&] { return first.errors().contains("lost the broker"); }, 5000));
    QTest::qWait(3000);
    for (GatewayProcess* gateway : {&first, &second}) {
        const qsizetype sessions = gateway->errors().count("connected to the broker");
        QVERIFY2(sessions >= 1 && sessions <= 10, qPrintable(gateway->errors()));
        QVERIFY(gateway->running());
    }
    // Before long the likely cause is named, where "the connection was lost"
    // alone says nothing.
    const QString hint = QStringLiteral("is another gateway using client id gw1?");
    QVERIFY2(
        waitUntil([&] { return first.errors().contains(hint) || second.errors().contains(hint); },
                  20000),
        qPrintable(first.errors() + second.errors()));
}

// Reloads asked for faster than they can be made come to one more at most;
// the gateway goes on serving, and SIGTERM still ends it in good order.
void GatewayFaultTest::reloadStormThenStop() {
    TestBroker broker;
    START(broker);
    constexpr int kModules = 20;
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules << ModuleAt{QStringLiteral("m%1").arg(k), sim.port(k)};
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules));
    for (const ModuleAt& m : modules)
        EXPECT_MODULE(probe, m.name, {"online", "0000"});

    constexpr int kSignals = 20000;
    for (int i = 0; i < kSignals; ++i)
        gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("configuration reloaded", 10000), qPrintable(gateway.errors()));
    sim.command("set 1:0 1");
    EXPECT_MODULE(probe, "m1", {"online", "1000"});
    QVERIFY(gateway.errors().count("configuration reloaded") < kSignals);

    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(10000), 0);
    for (const ModuleAt& m : modules)
        QCOMPARE(probe.lastPayload(topicOf(m.name, "status")), QByteArray("offline"));
    QCOMPARE(probe.lastPayload(kGatewayStatus), QByteArray("offline"));
}

QTEST_GUILESS_MAIN(GatewayFaultTest)
#include "gateway_fault_test.moc"
