// What a plant relies on when it leaves the gateway running: commands only on
// purpose, a reload that touches only what changed, counters that mean what
// they say, no ghosts of removed modules, names with structure.
#include "gateway/commands.h"
#include "tests/gateway/gateway_harness.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <csignal>

using namespace brimal::test;
using brimal::gateway::CommandPayload;

namespace {
const QString kAll = QStringLiteral("plant/#");

QJsonObject jsonOf(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// Rewrites the gateway's module list in its configuration file.
bool rewriteModules(const GatewayProcess& gateway, const QList<ModuleAt>& modules) {
    QFile file(gateway.configPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray list;
    for (const ModuleAt& m : modules)
        list.append(QJsonObject{{"name", m.name}, {"host", "127.0.0.1"}, {"port", m.port}});
    config.insert("modules", list);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(config).toJson()) > 0;
}

// Changes the broker section of the gateway's configuration.
bool rewriteBroker(const GatewayProcess& gateway, quint16 port, const QString& prefix) {
    QFile file(gateway.configPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonObject broker = config.value("broker").toObject();
    broker.insert("port", port);
    broker.insert("prefix", prefix);
    config.insert("broker", broker);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(config).toJson()) > 0;
}

// Every message the probe holds on the topics of `module`.
QStringList topicsOf(const MqttProbe& probe, const QString& module) {
    QStringList topics;
    for (const MqttMessage& m : probe.messages())
        if (m.topic.startsWith(kPrefix + u'/' + module + u'/'))
            topics << m.topic + u'=' + QString::fromUtf8(m.payload);
    return topics;
}
} // namespace

class GatewayPlantTest : public QObject {
    Q_OBJECT
private slots:
    void commandPayloads_data();
    void commandPayloads();
    void rebootOnlyOnPurpose();
    void reloadTouchesOnlyWhatChanged();
    void removedModulesLeaveNoGhosts();
    void ghostsPastTheCommandLimit();
    void namesFromTheBrokerThatAreNoModuleNames();
    void brokerChangeIsANewSession();
    void resultsStayWithTheBrokerTheyWereAskedOn_data();
    void resultsStayWithTheBrokerTheyWereAskedOn();
    void resultsAfterAFailoverGoToTheNewBroker();
    void cleanStartDropsNothing();
    void namesWithStructure();
};

void GatewayPlantTest::commandPayloads_data() {
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("id"); // as JSON, empty for none
    using V = CommandPayload::Verdict;
    QTest::newRow("empty reboot") << true << QByteArray() << int(V::Ignore) << "";
    QTest::newRow("PRESS") << true << QByteArray("PRESS") << int(V::Accept) << "";
    QTest::newRow("press") << true << QByteArray("press") << int(V::Refuse) << "";
    QTest::newRow("hello") << true << QByteArray("hello") << int(V::Refuse) << "";
    QTest::newRow("json") << true << QByteArray(R"({"reboot": true})") << int(V::Accept) << "";
    QTest::newRow("json with id") << true << QByteArray(R"({"reboot": true, "id": "r7"})")
                                  << int(V::Accept) << R"("r7")";
    QTest::newRow("numeric id") << true << QByteArray(R"({"reboot": true, "id": 12})")
                                << int(V::Accept) << "12";
    QTest::newRow("false") << true << QByteArray(R"({"reboot": false, "id": 3})") << int(V::Refuse)
                           << "3";
    QTest::newRow("object id") << true << QByteArray(R"({"reboot": true, "id": {}})")
                               << int(V::Refuse) << "";
    QTest::newRow("more keys") << true << QByteArray(R"({"reboot": true, "now": 1})")
                               << int(V::Refuse) << "";
    QTest::newRow("huge") << true << QByteArray(5000, ' ') << int(V::Refuse) << "";
    QTest::newRow("empty config") << false << QByteArray() << int(V::Ignore) << "";
    QTest::newRow("config") << false << QByteArray(R"({"processing": true, "duration": 5})")
                            << int(V::Accept) << "";
    QTest::newRow("config with id")
        << false << QByteArray(R"({"processing": false, "duration": 0, "id": "c"})")
        << int(V::Accept) << R"("c")";
    QTest::newRow("config PRESS") << false << QByteArray("PRESS") << int(V::Refuse) << "";
    // Home Assistant's switch and number each send one of the two.
    QTest::newRow("processing alone")
        << false << QByteArray(R"({"processing": false})") << int(V::Accept) << "";
    QTest::newRow("duration alone")
        << false << QByteArray(R"({"duration": 7, "id": 2})") << int(V::Accept) << "2";
    QTest::newRow("neither") << false << QByteArray(R"({"id": 4})") << int(V::Refuse) << "4";
    QTest::newRow("processing as text")
        << false << QByteArray(R"({"processing": "on"})") << int(V::Refuse) << "";
    QTest::newRow("duration 256") << false << QByteArray(R"({"processing": true, "duration": 256})")
                                  << int(V::Refuse) << "";
}

void GatewayPlantTest::commandPayloads() {
    QFETCH(bool, reboot);
    QFETCH(QByteArray, payload);
    QFETCH(int, verdict);
    QFETCH(QString, id);
    const CommandPayload parsed = reboot ? brimal::gateway::parseRebootPayload(payload)
                                         : brimal::gateway::parseInputConfigPayload(payload);
    QCOMPARE(int(parsed.verdict), verdict);
    QCOMPARE(parsed.verdict == CommandPayload::Verdict::Refuse, !parsed.error.isEmpty());
    const QJsonObject result = brimal::gateway::resultBody(parsed.error, parsed.id);
    QCOMPARE(result.contains("id"), !id.isEmpty());
    if (!id.isEmpty())
        QCOMPARE(QJsonDocument(QJsonArray{result.value("id")}).toJson(QJsonDocument::Compact),
                 "[" + id.toUtf8() + "]");
}

void GatewayPlantTest::rebootOnlyOnPurpose() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1, {"--reboot-ms", "300"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    // A retained command left on the broker is answered, with its id, not run.
    QVERIFY(probe.publish(topicOf("m1", "reboot/set"), R"({"reboot": true, "id": 5})", true));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.allowCommands = true}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    QVERIFY(probe.waitForPayload(
        topicOf("m1", "reboot/result"),
        R"({"error":"retained commands are not carried out","id":5,"ok":false})"));

    // Clearing the retained command is no command; "hello" is refused; each
    // result comes in the order asked.
    probe.clear();
    QVERIFY(probe.publish(topicOf("m1", "reboot/set"), "", true));
    QVERIFY(probe.publish(topicOf("m1", "reboot/set"), "hello"));
    QVERIFY(probe.waitFor([](const QList<MqttMessage>& got) {
        return std::any_of(got.begin(), got.end(),
                           [](const MqttMessage& m) { return m.topic.endsWith("reboot/result"); });
    }));
    const auto results = probe.messages(topicOf("m1", "reboot/result"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(jsonOf(results[0].payload).value("ok"), false);
    QVERIFY(!gateway.errors().contains("reboot asked for"));

    QVERIFY(probe.publish(topicOf("m1", "reboot/set"), R"({"reboot": true, "id": "r1"})"));
    QVERIFY(probe.waitForPayload(topicOf("m1", "reboot/result"), R"({"id":"r1","ok":true})"));
    QVERIFY(probe.waitForPayload(topicOf("m1", "status"), "offline"));
    QVERIFY(probe.waitForPayload(topicOf("m1", "status"), "online", 10000));
    // The input's options as the module has them, retained.
    QCOMPARE(jsonOf(probe.lastPayload(topicOf("m1", "input/2/config")).value_or("")),
             (QJsonObject{{"processing", true}, {"duration", 5}}));
}

void GatewayPlantTest::reloadTouchesOnlyWhatChanged() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 6);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(
        broker.port(),
        {{"a", sim.port(1)}, {"b", sim.port(2)}, {"c", sim.port(3)}, {"e", sim.port(4)}},
        {.heartbeatMs = 1000, .replyTimeoutMs = 500}));
    for (const char* m : {"a", "b", "c", "e"})
        EXPECT_MODULE(probe, m, {"online", "0000"});

    // A broken file changes nothing.
    QFile file(gateway.configPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray good = file.readAll();
    file.close();
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"broker\":");
    file.close();
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("reload: ", 5000), qPrintable(gateway.errors()));
    QVERIFY(gateway.running());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(good);
    file.close();

    probe.clear();
    QVERIFY(rewriteModules(
        gateway, {{"a", sim.port(1)}, {"b", sim.port(2)}, {"c", sim.port(5)}, {"d", sim.port(6)}}));
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("configuration reloaded", 5000), qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "d", {"online", "0000"});
    QVERIFY(probe.waitForPayload(topicOf("c", "status"), "online"));
    QVERIFY(waitUntil(
        [&] { return sim.status().contains(QRegularExpression("\\[5\\][^\\n]*clients 1,")); },
        5000));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return probe.lastPayload(topicOf("e", "status")) == QByteArray();
    }));
    QVERIFY(gateway.running());
    // The modules that did not change said nothing at all.
    QCOMPARE(topicsOf(probe, "a"), QStringList{});
    QCOMPARE(topicsOf(probe, "b"), QStringList{});

    // A subscriber that comes now finds nothing of the removed module.
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kAll));
    QVERIFY(late.waitForPayload(topicOf("d", "status"), "online"));
    QCOMPARE(topicsOf(late, "e"), QStringList{});
    // The gateway's own info counts what it serves and how many are online.
    QVERIFY(late.waitFor([&](const QList<MqttMessage>&) {
        const QJsonObject info = jsonOf(late.lastPayload("plant/gateway/gw1/info").value_or(""));
        return info.value("modules") == 4 && info.value("online") == 4;
    }));
    const QJsonObject info = jsonOf(late.lastPayload("plant/gateway/gw1/info").value_or(""));
    QCOMPARE(info.value("allow_commands"), false);
    QVERIFY(QDateTime::fromString(info.value("started").toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(!info.value("version").toString().isEmpty());
    QCOMPARE(jsonOf(late.lastPayload("plant/gateway/gw1/modules")
                        .value_or("[]")
                        .prepend("{\"l\":")
                        .append("}"))
                 .value("l")
                 .toArray(),
             (QJsonArray{"a", "b", "c", "d"}));
}

void GatewayPlantTest::removedModulesLeaveNoGhosts() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    {
        GatewayProcess first;
        QVERIFY(first.start(broker.port(), {{"a", sim.port(1)}, {"x", sim.port(2)}}));
        EXPECT_MODULE(probe, "x", {"online", "0000"});
        first.signal(SIGTERM);
        QCOMPARE(first.waitForExit(10000), 0);
    }
    // Taken out of the configuration while the gateway was stopped.
    GatewayProcess second;
    QVERIFY(second.start(broker.port(), {{"a", sim.port(1)}}));
    EXPECT_MODULE(probe, "a", {"online", "0000"});
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return probe.lastPayload(topicOf("x", "input/0/config")) == QByteArray();
    }));
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kAll));
    QVERIFY(late.waitForPayload(topicOf("a", "status"), "online"));
    QCOMPARE(topicsOf(late, "x"), QStringList{});
}

// A fleet's shard lists thousands of names, far more than a command may
// hold: the list is read whole, and every removed module is emptied.
void GatewayPlantTest::ghostsPastTheCommandLimit() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    // Modules that are not there (nothing listens on these ports) are
    // published offline all the same, and listed.
    constexpr int kGhosts = 600;
    QList<ModuleAt> modules{{"a", sim.port(1)}};
    for (int k = 1; k <= kGhosts; ++k)
        modules << ModuleAt{QStringLiteral("ghost-%1").arg(k, 3, 10, QChar(u'0')),
                            static_cast<quint16>(k)};
    {
        GatewayProcess first;
        QVERIFY(first.start(broker.port(), modules));
        QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
            return probe.lastPayload(topicOf("ghost-600", "status")) == "offline" &&
                   probe.lastPayload(topicOf("a", "status")) == "online";
        }));
        const auto list = probe.lastPayload("plant/gateway/gw1/modules");
        QVERIFY(list && list->size() > brimal::gateway::kMaxCommandBytes);
        first.signal(SIGTERM);
        QCOMPARE(first.waitForExit(10000), 0);
    }
    GatewayProcess second;
    QVERIFY(second.start(broker.port(), {{"a", sim.port(1)}}));
    QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
        for (int k = 1; k <= kGhosts; ++k)
            if (probe.lastPayload(topicOf(QStringLiteral("ghost-%1").arg(k, 3, 10, QChar(u'0')),
                                          "status")) != QByteArray())
                return false;
        return true;
    }),
             qPrintable(second.errors().right(2000)));
    QVERIFY(second.errors().contains("ghost-001: no longer configured"));
    EXPECT_MODULE(probe, "a", {"online", "0000"});
}

// What another client left in the retained list is no module name of ours:
// never made into a topic, each said once, and nothing of anyone's emptied.
void GatewayPlantTest::namesFromTheBrokerThatAreNoModuleNames() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe("#"));
    QVERIFY(probe.publish("plant/gateway/gw2/status", "online", true));
    QVERIFY(probe.publish(topicOf("gone", "status"), "offline", true));
    const QStringList bad{
        QStringLiteral("a/status") + QChar(0) + QStringLiteral("x"), // cut short at the NUL
        QStringLiteral("gateway/gw2"),                               // another gateway's
        QStringLiteral("+"),
        QStringLiteral("a/#"),
        QStringLiteral("/a"),
        QStringLiteral(""),
        QStringLiteral("a//b"),
        QStringLiteral("a b"),
        QStringLiteral("line\nbreak"),
        QString(2000, u'x'),
    };
    QJsonArray list{"gone"};
    for (const QString& name : bad)
        list.append(name);
    list.append(42);
    QVERIFY(probe.publish("plant/gateway/gw1/modules",
                          QJsonDocument(list).toJson(QJsonDocument::Compact), true));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"a", sim.port(1)}}));
    EXPECT_MODULE(probe, "a", {"online", "0000"});
    QVERIFY(probe.waitForPayload(topicOf("gone", "status"), QByteArray()));
    QVERIFY(waitUntil([&] { return gateway.errors().count("no module name") >= 10; }, 5000));
    const QString errors = gateway.errors();
    QVERIFY2(errors.contains(R"("a/status\u0000x")"), qPrintable(errors));
    QVERIFY2(errors.contains(R"("line\u000abreak")"), qPrintable(errors));
    QVERIFY2(!errors.contains(QString(1100, u'x')), "a long name is not written out whole");
    QVERIFY(gateway.running());
    // Nothing but the ghost was emptied (and a's count of dropped events,
    // as at every start).
    QTest::qWait(200);
    for (const MqttMessage& m : probe.messages())
        if (m.payload.isEmpty())
            QVERIFY2(m.topic.startsWith("plant/gone/") || m.topic == "plant/a/dropped",
                     qPrintable(m.topic));
    QCOMPARE(probe.lastPayload("plant/gateway/gw2/status"), QByteArray("online"));
}

void GatewayPlantTest::brokerChangeIsANewSession() {
    TestBroker first;
    START(first);
    TestBroker second;
    START(second);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe before;
    CONNECT(before, first.host(), first.port());
    QVERIFY(before.subscribe(kAll));
    MqttProbe after;
    CONNECT(after, second.host(), second.port());
    QVERIFY(after.subscribe("hall/#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(first.port(), {{"a", sim.port(1)}, {"b", sim.port(2)}},
                          {.heartbeatMs = 1000, .replyTimeoutMs = 500}));
    EXPECT_MODULE(before, "a", {"online", "0000"});
    EXPECT_MODULE(before, "b", {"online", "0000"});
    sim.command("set 1:2 1");
    QVERIFY(before.waitForPayload(topicOf("a", "input/2"), "1"));

    QVERIFY(rewriteBroker(gateway, second.port(), "hall"));
    gateway.signal(SIGHUP);
    // The old session's last word: everything offline under the old prefix...
    QVERIFY(before.waitForPayload("plant/gateway/gw1/status", "offline"));
    QCOMPARE(before.lastPayload(topicOf("a", "status")), QByteArray("offline"));
    QCOMPARE(before.lastPayload(topicOf("b", "status")), QByteArray("offline"));
    // ...then all of it afresh on the new broker, under the new prefix.
    QVERIFY(after.waitForPayload("hall/gateway/gw1/status", "online"));
    QVERIFY(after.waitForPayload("hall/a/status", "online"));
    QVERIFY(after.waitForPayload("hall/b/status", "online"));
    QCOMPARE(after.lastPayload("hall/a/input/2"), QByteArray("1"));
    QVERIFY(after.lastPayload("hall/a/info").has_value());
    QVERIFY(after.waitFor([&](const QList<MqttMessage>&) {
        const QJsonObject info = jsonOf(after.lastPayload("hall/gateway/gw1/info").value_or(""));
        return info.value("online") == 2;
    }));
    // The modules' connections were not touched.
    QCOMPARE(gateway.errors().count("a: online"), 1);
    QVERIFY2(!gateway.errors().contains("a: offline"), qPrintable(gateway.errors()));
    // And the new session is the one that serves: changes arrive there only.
    before.clear();
    sim.command("set 2:0 1");
    QVERIFY(after.waitForPayload("hall/b/input/0", "1"));
    QCOMPARE(before.messages().size(), 0);
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(10000), 0);
    QCOMPARE(after.lastPayload("hall/a/status"), QByteArray("offline"));
}

void GatewayPlantTest::resultsStayWithTheBrokerTheyWereAskedOn_data() {
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<int>("replyTimeoutMs");
    QTest::addColumn<bool>("answered");
    QTest::newRow("answered in time") << 100 << 500 << true;
    // The old session waits no longer than 2.5 s for the module's answers.
    QTest::newRow("answers too slow") << 2800 << 3000 << false;
}

// Commands asked on the old broker get their results there, where the asker
// listens: those answered in time as answered, the rest refused with the
// reason; nothing of them reaches the new broker, then or later.
void GatewayPlantTest::resultsStayWithTheBrokerTheyWereAskedOn() {
    QFETCH(int, replyDelayMs);
    QFETCH(int, replyTimeoutMs);
    QFETCH(bool, answered);
    TestBroker first;
    START(first);
    TestBroker second;
    START(second);
    SimProcess sim;
    START_SIM(sim, 1, {"--reply-delay", QString::number(replyDelayMs)});
    MqttProbe before;
    CONNECT(before, first.host(), first.port());
    QVERIFY(before.subscribe(kAll));
    MqttProbe after;
    CONNECT(after, second.host(), second.port());
    QVERIFY(after.subscribe("#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(first.port(), {{"a", sim.port(1)}},
                          {.heartbeatMs = replyTimeoutMs + 1000,
                           .replyTimeoutMs = replyTimeoutMs,
                           .allowCommands = true}));
    EXPECT_MODULE(before, "a", {"online", "0000"}, replyDelayMs * 4 + 5000);

    // Still under way when the gateway moves.
    constexpr int kCommands = 10;
    const QString asked = topicOf("a", "input/0/config/set");
    for (int id = 1; id <= kCommands; ++id)
        QVERIFY(before.publish(asked, QByteArray(R"({"processing": true, "duration": 5, "id": )") +
                                          QByteArray::number(id) + "}"));
    QVERIFY(rewriteBroker(gateway, second.port(), "hall"));
    gateway.signal(SIGHUP);
    const QString resultTopic = topicOf("a", "input/0/config/result");
    QVERIFY2(before.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return before.messages(resultTopic).size() >= kCommands;
                 },
                 replyTimeoutMs + 10000),
             qPrintable(
                 QStringLiteral("%1 of %2 results; %3 on the new broker\n")
                     .arg(before.messages(resultTopic).size())
                     .arg(kCommands)
                     .arg(after.messages(QStringLiteral("plant/a/input/0/config/result")).size()) +
                 gateway.errors()));
    QVERIFY(before.waitForPayload("plant/gateway/gw1/status", "offline"));
    QVERIFY(after.waitForPayload("hall/a/status", "online"));
    QSet<int> ids;
    for (const MqttMessage& m : before.messages(resultTopic)) {
        const QJsonObject result = jsonOf(m.payload);
        ids.insert(result.value("id").toInt());
        QVERIFY2(result.value("ok").toBool() == answered, m.payload.constData());
        if (!answered)
            QVERIFY2(result.value("error").toString().contains("moved to another broker"),
                     m.payload.constData());
    }
    QCOMPARE(ids.size(), kCommands);
    // The module's late answers go nowhere: they were asked elsewhere. A
    // command asked now is answered after them.
    QVERIFY(after.publish("hall/a/input/0/config/set",
                          R"({"processing": true, "duration": 5, "id": 99})"));
    QVERIFY(after.waitFor(
        [&](const QList<MqttMessage>&) {
            return after.lastPayload("hall/a/input/0/config/result").has_value();
        },
        replyTimeoutMs + 5000));
    QCOMPARE(jsonOf(*after.lastPayload("hall/a/input/0/config/result")).value("id"), 99);
    for (const MqttMessage& m : after.messages())
        QVERIFY2(!m.topic.endsWith("/result") || m.topic.startsWith("hall/"), qPrintable(m.topic));
    QCOMPARE(after.messages("hall/a/input/0/config/result").size(), 1);
    QCOMPARE(before.messages(resultTopic).size(), kCommands);
}

// The old broker is gone before the gateway moves: the results of what was
// asked there go to the new broker, on the topics they were asked on.
void GatewayPlantTest::resultsAfterAFailoverGoToTheNewBroker() {
    TestBroker first;
    START(first);
    TestBroker second;
    START(second);
    SimProcess sim;
    START_SIM(sim, 1, {"--reply-delay", "1000"});
    MqttProbe before;
    CONNECT(before, first.host(), first.port());
    QVERIFY(before.subscribe(kAll));
    MqttProbe after;
    CONNECT(after, second.host(), second.port());
    QVERIFY(after.subscribe("#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(first.port(), {{"a", sim.port(1)}},
                          {.heartbeatMs = 2500, .replyTimeoutMs = 2000, .allowCommands = true}));
    EXPECT_MODULE(before, "a", {"online", "0000"}, 10000);
    constexpr int kCommands = 5;
    for (int id = 1; id <= kCommands; ++id)
        QVERIFY(before.publish(topicOf("a", "input/0/config/set"),
                               QByteArray(R"({"processing": true, "duration": 5, "id": )") +
                                   QByteArray::number(id) + "}"));
    // Refused at once: once its result is back, the gateway has them all.
    QVERIFY(before.publish(topicOf("a", "input/9/config/set"), "{}"));
    QVERIFY(before.waitFor([&](const QList<MqttMessage>&) {
        return before.lastPayload(topicOf("a", "input/9/config/result")).has_value();
    }));
    QVERIFY(before.messages(topicOf("a", "input/0/config/result")).isEmpty());
    first.kill();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    QVERIFY(rewriteBroker(gateway, second.port(), "hall"));
    gateway.signal(SIGHUP);
    const QString resultTopic = topicOf("a", "input/0/config/result");
    QVERIFY2(after.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return after.messages(resultTopic).size() >= kCommands;
                 },
                 10000),
             qPrintable(gateway.errors()));
    for (const MqttMessage& m : after.messages(resultTopic))
        QVERIFY2(jsonOf(m.payload).value("ok").toBool(), m.payload.constData());
    QVERIFY(after.waitForPayload("hall/a/status", "online"));
}

void GatewayPlantTest::cleanStartDropsNothing() {
    constexpr int kModules = 200;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules, {.heartbeatMs = 5000, .replyTimeoutMs = 2000}));
    // Input changes from the first moments on, module by module as it comes up.
    const auto onlineCount = [&] {
        int n = 0;
        for (int k = 1; k <= kModules; ++k)
            n += probe.lastPayload(topicOf(QStringLiteral("m%1").arg(k), "status")) == "online";
        return n;
    };
    QSet<int> changed;
    QVERIFY2(waitUntil(
                 [&] {
                     for (int k = 1; k <= kModules; ++k)
                         if (!changed.contains(k) &&
                             probe.lastPayload(topicOf(QStringLiteral("m%1").arg(k), "status")) ==
                                 "online") {
                             sim.command(QStringLiteral("set %1:1 1").arg(k));
                             changed.insert(k);
                         }
                     // The probe hears on a thread of its own: a module seen
                     // online after the loop above is changed next time.
                     return changed.size() == kModules;
                 },
                 30000),
             qPrintable(QString::number(onlineCount())));
    for (int k = 1; k <= kModules; ++k) {
        const QString m = QStringLiteral("m%1").arg(k);
        // Generous: a sanitised build on a busy machine is slow to take 200 changes.
        QVERIFY2(probe.waitForPayload(topicOf(m, "input/1"), "1", 20000),
                 qPrintable(m + u'\n' + topicsOf(probe, m).join(u'\n') + u'\n' +
                            sim.status().section(u'\n', k - 1, k + 1) + u'\n' +
                            gateway.errors().right(3000)));
        const auto dropped = probe.lastPayload(topicOf(m, "dropped"));
        QVERIFY2(!dropped || dropped->isEmpty() || *dropped == "0",
                 qPrintable(m + ": " + dropped.value_or("")));
    }
    // Every change arrived as an event too.
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) {
            int reports = 0;
            for (int k = 1; k <= kModules; ++k)
                for (const MqttMessage& e :
                     probe.messages(topicOf(QStringLiteral("m%1").arg(k), "event")))
                    reports += jsonOf(e.payload).value("hex") == "31 01 FE";
            return reports == kModules;
        },
        10000));
}

void GatewayPlantTest::namesWithStructure() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2, {"--input", "0:1"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(),
                          {{"hall-1/door-1", sim.port(1)}, {"hall-1/dock/gate-2", sim.port(2)}},
                          {.allowCommands = true}));
    EXPECT_MODULE(probe, "hall-1/door-1", {"online", "1000"});
    EXPECT_MODULE(probe, "hall-1/dock/gate-2", {"online", "1000"});
    QVERIFY(probe.publish(topicOf("hall-1/dock/gate-2", "input/3/config/set"),
                          R"({"processing": true, "duration": 9, "id": 1})"));
    QVERIFY(probe.waitForPayload(topicOf("hall-1/dock/gate-2", "input/3/config/result"),
                                 R"({"id":1,"ok":true})"));
    QVERIFY(probe.waitForPayload(topicOf("hall-1/dock/gate-2", "input/3/config"),
                                 R"({"duration":9,"processing":true})"));
    sim.command("set 1:2 1");
    QVERIFY(probe.waitForPayload(topicOf("hall-1/door-1", "input/2"), "1"));
}

QTEST_GUILESS_MAIN(GatewayPlantTest)
#include "gateway_plant_test.moc"
