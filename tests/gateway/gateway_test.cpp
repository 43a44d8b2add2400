// brimal-gateway as its users see it: the real program between real
// simulated modules and a real broker.
#include "support/packet_drop.h"
#include "tests/gateway/gateway_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <csignal>

using namespace brimal::test;

namespace {

const QString kAll = kPrefix + QStringLiteral("/#");

QString gatewayStatus(const QString& clientId) {
    return kPrefix + QStringLiteral("/gateway/") + clientId + QStringLiteral("/status");
}

QJsonObject jsonOf(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// A file of mode `mode` holding `text`.
bool writeFile(const QString& path, const QByteArray& text, QFile::Permissions mode) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text) == text.size() && file.setPermissions(mode);
}

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

} // namespace

class GatewayTest : public QObject {
    Q_OBJECT
private slots:
    void publishesStatesInfoAndEvents();
    void eventTextInTheLanguageAskedFor();
    void commandsAreCarriedOutOnlyWhenAllowed();
    void passwordBroker();
    void tlsBroker();
    void tlsAfterASlowConnect();
    void twoGatewaysShareABrokerAndStopCleanly();
};

void GatewayTest::publishesStatesInfoAndEvents() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2, {"--input", "1:1"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}, {"m2", sim.port(2)}}));

    EXPECT_MODULE(probe, "m1", {"online", "0100"});
    EXPECT_MODULE(probe, "m2", {"online", "0100"});
    QVERIFY(probe.waitForPayload(gatewayStatus("gw1"), "online"));
    const QJsonObject info{{"type", 3}, {"name", "Brimal-1"}, {"version", "1.2"}, {"serial", 4660}};
    QCOMPARE(jsonOf(probe.lastPayload(topicOf("m1", "info")).value_or("")), info);
    QCOMPARE(jsonOf(probe.lastPayload(topicOf("m2", "info")).value_or("")), info);

    // brimal-cli --json watches module 2 next to the gateway: both must
    // describe the input change the same way.
    QProcess cli;
    cli.start(QStringLiteral(BRIMAL_CLI_EXE),
              {"--json", QStringLiteral("127.0.0.1:%1").arg(sim.port(2)), "watch", "--count", "1"});
    static const QRegularExpression twoClients(QStringLiteral("\\[2\\][^\\n]*clients 2,"));
    QVERIFY(waitUntil([&] { return sim.status().contains(twoClients); }, 5000));
    probe.clear();
    sim.command("set 2:3 1");
    QVERIFY(probe.waitForPayload(topicOf("m2", "input/3"), "1"));
    QVERIFY(probe.waitFor([](const QList<MqttMessage>& got) {
        return std::any_of(got.begin(), got.end(),
                           [](const MqttMessage& m) { return m.topic == topicOf("m2", "event"); });
    }));
    // It may have ended already while the probe waited: waitForFinished() is
    // false for a process that has finished.
    QVERIFY(cli.state() == QProcess::NotRunning || cli.waitForFinished(5000));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    const QList<MqttMessage> events = probe.messages(topicOf("m2", "event"));
    QCOMPARE(events.size(), 1); // the heartbeats' replies are not events
    QVERIFY(!events[0].retained);
    QJsonObject published = jsonOf(events[0].payload);
    // Its first line says it connected; the packet follows.
    QJsonObject printed = jsonOf(cli.readAllStandardOutput().trimmed().split('\n').constLast());
    QVERIFY(published.contains("time"));
    QVERIFY(printed.contains("time"));
    published.remove("time");
    printed.remove("time");
    // The gateway numbers each module's events; the CLI prints the packet alone.
    QCOMPARE(published.take("seq").toInteger(), 1);
    QVERIFY(!published.contains("historical"));
    QCOMPARE(published, printed);
    QCOMPARE(published.value("hex").toString(), "31 03 FE");
    QCOMPARE(published.value("port").toInt(), int(sim.port(2)));
    QVERIFY(probe.messages(topicOf("m1", "event")).isEmpty());
    QCOMPARE(moduleSummary(probe, "m1"), "m1: (none) ----"); // nothing new for module 1

    // A subscriber that comes late gets every retained value, and nothing else.
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kAll));
    // (A dropped count of zero stands nowhere.)
    QSet<QString> retained{gatewayStatus("gw1"), "plant/gateway/gw1/modules",
                           "plant/gateway/gw1/info"};
    for (const char* module : {"m1", "m2"}) {
        retained << topicOf(module, "status") << topicOf(module, "info");
        for (int n = 0; n < 4; ++n)
            retained << topicOf(module, QStringLiteral("input/%1").arg(n))
                     << topicOf(module, QStringLiteral("input/%1/config").arg(n));
    }
    QVERIFY(
        late.waitFor([&](const QList<MqttMessage>& got) { return got.size() >= retained.size(); }));
    QSet<QString> got;
    for (const MqttMessage& m : late.messages()) {
        QVERIFY2(m.retained, qPrintable(m.topic));
        got.insert(m.topic);
    }
    QCOMPARE(got, retained);
    EXPECT_MODULE(late, "m1", {"online", "0100"});
    EXPECT_MODULE(late, "m2", {"online", "0101"});
    QCOMPARE(jsonOf(late.lastPayload(topicOf("m2", "info")).value_or("")), info);
    QCOMPARE(late.lastPayload(gatewayStatus("gw1")), "online");
}

// BRIMAL_LANG=en: an event's "text" is English; the topics, keys, fields and
// the info stay as they are.
void GatewayTest::eventTextInTheLanguageAskedFor() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1, {});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    GatewaySetup setup;
    setup.environment = {QStringLiteral("BRIMAL_LANG=en")};
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, setup));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    const QJsonObject info{{"type", 3}, {"name", "Brimal-1"}, {"version", "1.2"}, {"serial", 4660}};
    QCOMPARE(jsonOf(probe.lastPayload(topicOf("m1", "info")).value_or("")), info);

    sim.command("set 1:3 1");
    QVERIFY(probe.waitFor([](const QList<MqttMessage>& got) {
        return std::any_of(got.begin(), got.end(),
                           [](const MqttMessage& m) { return m.topic == topicOf("m1", "event"); });
    }));
    const QJsonObject event = jsonOf(probe.messages(topicOf("m1", "event")).constFirst().payload);
    QCOMPARE(event.value("text").toString(), "Input 3 changed state: 1");
    QCOMPARE(event.value("fields").toObject(), (QJsonObject{{"input", 3}, {"state", 1}}));
}

void GatewayTest::commandsAreCarriedOutOnlyWhenAllowed() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    const QString untouched = sim.status();
    QVERIFY(untouched.contains("input 1: state 0, processing on, bounce 5 x 20 ms"));
    const QString setInput1 = topicOf("m1", "input/1/config/set");
    const QString input1Result = topicOf("m1", "input/1/config/result");

    {
        GatewayProcess plain;
        QVERIFY(plain.start(broker.port(), {{"m1", sim.port(1)}}));
        EXPECT_MODULE(probe, "m1", {"online", "0000"});
        QVERIFY(probe.publish(setInput1, R"({"processing": false, "duration": 7})"));
        QVERIFY(probe.publish(topicOf("m1", "reboot/set"), "PRESS"));
        // Nothing to wait for: give a wrongly subscribed gateway the time to act.
        QTest::qWait(500);
        QVERIFY(!probe.lastPayload(input1Result));
        QVERIFY(!probe.lastPayload(topicOf("m1", "reboot/result")));
        QCOMPARE(probe.lastPayload(topicOf("m1", "status")), "online");
        QCOMPARE(sim.status().section("clients", 0, 0), untouched.section("clients", 0, 0));
        plain.signal(SIGTERM);
        QCOMPARE(plain.waitForExit(5000), 0);
    }

    // A retained command found on the broker at start is refused, not run.
    const QString setInput2 = topicOf("m1", "input/2/config/set");
    QVERIFY(probe.publish(setInput2, R"({"processing": false, "duration": 9})", true));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.allowCommands = true}));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return probe.lastPayload(topicOf("m1", "input/2/config/result")).has_value();
    }));
    const QJsonObject refused = jsonOf(*probe.lastPayload(topicOf("m1", "input/2/config/result")));
    QCOMPARE(refused.value("ok"), false);
    QVERIFY2(refused.value("error").toString().contains("retained"),
             qPrintable(refused.value("error").toString()));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});

    // Each command gets one result on its own topic.
    const auto resultOf = [&](const QString& topic, const QByteArray& payload) -> QJsonObject {
        const QString resultTopic = topic.chopped(3) + "result";
        const qsizetype before = probe.messages(resultTopic).size();
        if (!probe.publish(topic, payload))
            return {};
        if (!probe.waitFor([&](const QList<MqttMessage>&) {
                return probe.messages(resultTopic).size() > before;
            }))
            return {};
        return jsonOf(probe.messages(resultTopic).constLast().payload);
    };
    const QJsonObject accepted{{"ok", true}};
    QCOMPARE(resultOf(setInput1, R"({"processing": false, "duration": 7})"), accepted);
    QVERIFY2(sim.status().contains("input 1: state 0, processing off, bounce 7 x 20 ms"),
             qPrintable(sim.status()));
    // One option alone: the other stays as the module last said.
    QCOMPARE(resultOf(setInput1, R"({"duration": 9})"), accepted);
    const QString changed = sim.status();
    QVERIFY2(changed.contains("input 1: state 0, processing off, bounce 9 x 20 ms"),
             qPrintable(changed));

    const struct {
        QString topic;
        QByteArray payload;
    } refusedCommands[] = {
        {setInput1, "not json"},
        {setInput1, "[]"},
        {setInput1, R"({"processing": "yes", "duration": 5})"},
        {setInput1, R"({"id": 1})"},
        {setInput1, R"({"processing": true, "duration": 256})"},
        {setInput1, R"({"processing": true, "duration": -1})"},
        {setInput1, R"({"processing": true, "duration": 2.5})"},
        {setInput1, R"({"processing": true, "duration": 5, "debounce": 1})"},
        {topicOf("m1", "input/4/config/set"), R"({"processing": true, "duration": 5})"},
        {topicOf("m1", "input/01/config/set"), R"({"processing": true, "duration": 5})"},
        {topicOf("m1", "input/x/config/set"), R"({"processing": true, "duration": 5})"},
    };
    for (const auto& command : refusedCommands) {
        const QJsonObject result = resultOf(command.topic, command.payload);
        const QString what = command.topic + u' ' + QString::fromUtf8(command.payload);
        QVERIFY2(result.value("ok") == false, qPrintable(what));
        QVERIFY2(!result.value("error").toString().isEmpty(), qPrintable(what));
    }
    // None of them reached the module.
    QCOMPARE(sim.status().section("clients", 0, 0), changed.section("clients", 0, 0));
    QCOMPARE(probe.lastPayload(topicOf("m1", "status")), "online");
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(5000), 0);
}

void GatewayTest::passwordBroker() {
    TestBroker broker({.username = "gw", .password = "s3cret"});
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port(), {.username = "gw", .password = "s3cret"});
    QVERIFY(probe.subscribe(kAll));
    QTemporaryDir dir;
    const QList<ModuleAt> modules{{"m1", sim.port(1)}};

    const QString good = dir.filePath("good");
    QVERIFY(writeFile(good, "s3cret\n", kOwnerOnly));
    GatewayProcess fromFile;
    QVERIFY(fromFile.start(broker.port(), modules,
                           {.clientId = "file", .username = "gw", .passwordFile = good}));
    QVERIFY2(probe.waitForPayload(gatewayStatus("file"), "online"), qPrintable(fromFile.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});

    GatewayProcess fromEnvironment;
    QVERIFY(fromEnvironment.start(
        broker.port(), modules,
        {.clientId = "env", .username = "gw", .environment = {"BRIMAL_MQTT_PASSWORD=s3cret"}}));
    QVERIFY2(probe.waitForPayload(gatewayStatus("env"), "online"),
             qPrintable(fromEnvironment.errors()));
    // Unsetting the variable is not enough: the environment block the
    // process started with, as /proc shows it, no longer holds the value.
    // (The process is not dumpable now: only a reader with CAP_SYS_PTRACE
    // over it, as root in the tests' namespace, may look.)
    QFile environ(QStringLiteral("/proc/%1/environ").arg(fromEnvironment.pid()));
    QVERIFY2(environ.open(QIODevice::ReadOnly),
             "reading it needs CAP_SYS_PTRACE: run the test as scripts/test does (in_netns)");
    const QByteArray block = environ.readAll();
    QVERIFY(block.contains("BRIMAL_MQTT_PASSWORD="));
    QVERIFY(!block.contains("s3cret"));

    // A wrong password: said on standard error, never the password itself,
    // and tried again.
    const QString wrong = dir.filePath("wrong");
    QVERIFY(writeFile(wrong, "guess\n", kOwnerOnly));
    GatewayProcess refused;
    QVERIFY(refused.start(broker.port(), modules,
                          {.clientId = "refused", .username = "gw", .passwordFile = wrong}));
    QVERIFY2(refused.waitForError("not authorised", 5000), qPrintable(refused.errors()));
    QVERIFY2(refused.errors().contains("refused"), qPrintable(refused.errors()));
    QVERIFY(
        waitUntil([&] { return refused.errors().count("cannot reach the broker") >= 2; }, 5000));
    QVERIFY(refused.running());
    QVERIFY(!refused.errors().contains("guess"));
    QVERIFY(!probe.lastPayload(gatewayStatus("refused")));

    // A password file that others may read stops the start.
    const QString open = dir.filePath("open");
    QVERIFY(writeFile(open, "s3cret\n", kOwnerOnly | QFile::ReadOther));
    GatewayProcess careless;
    QVERIFY(careless.start(broker.port(), modules,
                           {.clientId = "careless", .username = "gw", .passwordFile = open}));
    QCOMPARE(careless.waitForExit(5000), 2);
    QVERIFY2(careless.errors().contains("password_file"), qPrintable(careless.errors()));
    QVERIFY(!careless.errors().contains("s3cret"));

    fromFile.signal(SIGTERM);
    QCOMPARE(fromFile.waitForExit(5000), 0);
    QVERIFY(probe.waitForPayload(gatewayStatus("file"), "offline"));
}

void GatewayTest::tlsBroker() {
    TestBroker broker({.tls = true});
    START(broker);
    TestBroker stranger({.tls = true}); // its CA did not sign `broker`'s certificate
    START(stranger);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port(), {.caFile = broker.caFile()});
    QVERIFY(probe.subscribe(kAll));
    const QList<ModuleAt> modules{{"m1", sim.port(1)}};

    GatewayProcess byAddress;
    QVERIFY(byAddress.start(broker.port(), modules,
                            {.clientId = "address", .caFile = broker.caFile()}));
    QVERIFY2(probe.waitForPayload(gatewayStatus("address"), "online", 10000),
             qPrintable(byAddress.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});

    GatewayProcess byName;
    QVERIFY(byName.start(broker.port(), modules,
                         {.clientId = "name", .host = "localhost", .caFile = broker.caFile()}));
    QVERIFY2(probe.waitForPayload(gatewayStatus("name"), "online", 10000),
             qPrintable(byName.errors()));

    GatewayProcess untrusting;
    QVERIFY(untrusting.start(broker.port(), modules,
                             {.clientId = "untrusting", .caFile = stranger.caFile()}));
    QVERIFY2(untrusting.waitForError("TLS", 5000), qPrintable(untrusting.errors()));
    QVERIFY(
        waitUntil([&] { return untrusting.errors().count("cannot reach the broker") >= 2; }, 5000));
    QVERIFY(untrusting.running());
    QVERIFY(!probe.lastPayload(gatewayStatus("untrusting")));

    byAddress.signal(SIGTERM);
    QCOMPARE(byAddress.waitForExit(5000), 0);
    QVERIFY(probe.waitForPayload(gatewayStatus("address"), "offline"));
}

// Off loopback a TCP connect takes a round trip, so the TLS handshake starts
// on a socket that is still connecting. Here the broker's port drops every
// SYN for 1.5 s, which keeps the gateway's connect pending until the kernel
// sends its SYN again (about 3 s in); the handshake must then go through at
// once, not only after the attempt's 10 s timeout.
void GatewayTest::tlsAfterASlowConnect() {
    TestBroker broker({.tls = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port(), {.caFile = broker.caFile()});
    QVERIFY(probe.subscribe(kAll));

    if (!PacketDrop::available())
        QSKIP("nft cannot add rules here (scripts/test runs this as root in its own namespace)");
    PacketDrop drop;
    QVERIFY(drop.start(
        QStringLiteral("brimal_slow_connect_%1").arg(broker.port()),
        QStringLiteral("tcp dport %1 tcp flags & (syn | ack) == syn").arg(broker.port())));

    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.caFile = broker.caFile()}));
    QTest::qWait(1500);
    QVERIFY(!probe.lastPayload(gatewayStatus("gw1")));
    QVERIFY(drop.remove());
    QVERIFY2(probe.waitForPayload(gatewayStatus("gw1"), "online", 6000),
             qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
}

void GatewayTest::twoGatewaysShareABrokerAndStopCleanly() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 3);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess a;
    QVERIFY(a.start(broker.port(), {{"a1", sim.port(1)}, {"a2", sim.port(2)}},
                    {.clientId = "gwA", .allowCommands = true}));
    GatewayProcess b;
    QVERIFY(
        b.start(broker.port(), {{"b1", sim.port(3)}}, {.clientId = "gwB", .allowCommands = true}));
    for (const QString module : {"a1", "a2", "b1"})
        EXPECT_MODULE(probe, module, {"online", "0000"});
    QVERIFY(probe.waitForPayload(gatewayStatus("gwA"), "online"));
    QVERIFY(probe.waitForPayload(gatewayStatus("gwB"), "online"));

    // B hears A's command too; had it answered, its answer would come before
    // the one to its own command that follows.
    const QByteArray command = R"({"processing": true, "duration": 3})";
    QVERIFY(probe.publish(topicOf("a1", "input/0/config/set"), command));
    QVERIFY(probe.waitForPayload(topicOf("a1", "input/0/config/result"), R"({"ok":true})"));
    QVERIFY(probe.publish(topicOf("b1", "input/0/config/set"), command));
    QVERIFY(probe.waitForPayload(topicOf("b1", "input/0/config/result"), R"({"ok":true})"));
    QCOMPARE(probe.messages(topicOf("a1", "input/0/config/result")).size(), 1);
    QCOMPARE(probe.messages(topicOf("b1", "input/0/config/result")).size(), 1);

    // SIGTERM: A's modules and A itself go offline, A last, and it ends at once
    // with 0; B goes on.
    probe.clear();
    QElapsedTimer stopping;
    stopping.start();
    a.signal(SIGTERM);
    QCOMPARE(a.waitForExit(5000), 0);
    QVERIFY2(stopping.elapsed() < 3000, qPrintable(QString::number(stopping.elapsed())));
    QVERIFY(probe.waitForPayload(gatewayStatus("gwA"), "offline"));
    const QList<MqttMessage> said = probe.messages();
    QStringList order;
    for (const MqttMessage& m : said)
        if (m.payload == "offline")
            order << m.topic;
    QCOMPARE(order.size(), 3);
    QCOMPARE(order.constLast(), gatewayStatus("gwA"));
    QVERIFY(order.contains(topicOf("a1", "status")));
    QVERIFY(order.contains(topicOf("a2", "status")));
    QVERIFY2(a.errors().count("\n") < 20, qPrintable(a.errors()));

    sim.command("set 3:1 1");
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kAll));
    EXPECT_MODULE(late, "b1", {"online", "0100"});
    EXPECT_MODULE(late, "a1", {"offline", "0000"});
    EXPECT_MODULE(late, "a2", {"offline", "0000"});
    QCOMPARE(late.lastPayload(gatewayStatus("gwB")), "online");
    QCOMPARE(late.lastPayload(gatewayStatus("gwA")), "offline");
}

QTEST_GUILESS_MAIN(GatewayTest)
#include "gateway_test.moc"
