// Home Assistant's MQTT discovery as Home Assistant sees it on a real broker:
// configs that name only topics the gateway serves, ids that never meet,
// everything again when Home Assistant starts, nothing left of what went.
#include "tests/gateway/gateway_harness.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

using namespace brimal::test;

namespace {
const QString kHa = QStringLiteral("homeassistant");

QJsonObject jsonOf(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

bool isConfig(const QString& topic) {
    return topic.startsWith(kHa + u'/') && topic.endsWith(QStringLiteral("/config"));
}

// The last payload of every config topic the probe saw; empty ones too.
QMap<QString, QByteArray> configsOf(const MqttProbe& probe) {
    QMap<QString, QByteArray> configs;
    for (const MqttMessage& m : probe.messages())
        if (isConfig(m.topic))
            configs.insert(m.topic, m.payload);
    return configs;
}

int publishedCount(const MqttProbe& probe, const QString& node = {}) {
    int n = 0;
    const QMap<QString, QByteArray> configs = configsOf(probe);
    for (auto it = configs.begin(); it != configs.end(); ++it)
        n += !it->isEmpty() && (node.isEmpty() || it.key().contains(u'/' + node + u'/'));
    return n;
}

// Rewrites the gateway's configuration file and has it reloaded.
bool reconfigure(GatewayProcess& gateway, const std::function<void(QJsonObject&)>& change) {
    QFile file(gateway.configPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    change(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(config).toJson()) <= 0)
        return false;
    file.close();
    const qsizetype before = gateway.errors().count(QStringLiteral("configuration reloaded"));
    gateway.signal(SIGHUP);
    return waitUntil(
        [&] { return gateway.errors().count(QStringLiteral("configuration reloaded")) > before; },
        5000);
}

QJsonArray modulesList(const QList<ModuleAt>& modules) {
    QJsonArray list;
    for (const ModuleAt& m : modules)
        list.append(QJsonObject{{"name", m.name}, {"host", "127.0.0.1"}, {"port", m.port}});
    return list;
}

// A module's configs are complete once its device names the serial number.
bool deviceKnown(const MqttProbe& probe, const QString& node, int entities) {
    int known = 0;
    const QMap<QString, QByteArray> configs = configsOf(probe);
    for (auto it = configs.begin(); it != configs.end(); ++it)
        if (it.key().contains(u'/' + node + u'/') &&
            jsonOf(*it).value("device").toObject().contains("serial_number"))
            ++known;
    return known == entities;
}
} // namespace

class GatewayHaTest : public QObject {
    Q_OBJECT
private slots:
    void configsNameOnlyWhatTheGatewayServes();
    void homeAssistantRestartBringsEverythingAgain();
    void whatGoesIsCleared();
    void nothingWhenOff();
};

void GatewayHaTest::configsNameOnlyWhatTheGatewayServes() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 3);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    // Two names that a careless mapping would make one, and a second gateway.
    GatewayProcess gw1;
    QVERIFY(gw1.start(broker.port(),
                      {{"hall-1/door-1", sim.port(1)}, {"hall-1_door-1", sim.port(2)}},
                      {.allowCommands = true, .discoveryPrefix = kHa, .perComponent = true}));
    GatewayProcess gw2;
    QVERIFY(gw2.start(broker.port(), {{"m3", sim.port(3)}},
                      {.clientId = "gw2", .discoveryPrefix = kHa, .perComponent = true}));
    const QString door = "brimal-gw1__hall-1_sdoor-1";
    for (const QString m : {"hall-1/door-1", "hall-1_door-1", "m3"})
        EXPECT_MODULE(probe, m, {"online", "0000"});
    QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
        return deviceKnown(probe, door, 14) &&
               deviceKnown(probe, "brimal-gw1__hall-1_udoor-1", 14) &&
               deviceKnown(probe, "brimal-gw2__m3", 5) &&
               publishedCount(probe) == 2 * 14 + 5 + 2 * 3;
    }),
             qPrintable(QStringList(configsOf(probe).keys()).join(u'\n')));

    const QRegularExpression topicForm(
        "^homeassistant/(binary_sensor|sensor|switch|number|button)/[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+/"
        "config$");
    QSet<QString> uniqueIds;
    QSet<QString> commandTopics;
    const QMap<QString, QByteArray> configs = configsOf(probe);
    for (auto it = configs.begin(); it != configs.end(); ++it) {
        const QString& topic = it.key();
        QVERIFY2(topicForm.match(topic).hasMatch(), qPrintable(topic));
        if (it->isEmpty()) {
            // The command entities of gw2, which does not take commands.
            QVERIFY2(topic.contains("/brimal-gw2__m3/"), qPrintable(topic));
            QVERIFY(QRegularExpression("/(switch|number|button)/").match(topic).hasMatch());
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(*it, &error);
        QVERIFY2(document.isObject(), qPrintable(topic + ": " + error.errorString()));
        const QJsonObject config = document.object();
        const QString id = config.value("unique_id").toString();
        QVERIFY2(!id.isEmpty() && !uniqueIds.contains(id), qPrintable(topic + ": " + id));
        uniqueIds.insert(id);
        QCOMPARE(config.value("origin").toObject().value("name"), "brimal-gateway");
        // Every topic it names is one a gateway publishes (the probe has
        // seen it, maybe emptied) or takes commands on (checked below).
        QStringList states{config.value("state_topic").toString()};
        for (const QJsonValue& a : config.value("availability").toArray())
            states << a.toObject().value("topic").toString();
        for (const QString& state : std::as_const(states))
            QVERIFY2(state.isEmpty() || !probe.messages(state).isEmpty(),
                     qPrintable(topic + " names " + state));
        if (config.contains("command_topic"))
            commandTopics.insert(config.value("command_topic").toString());
        if (topic.contains("/brimal-gw1/") || topic.contains("/brimal-gw2/"))
            continue; // the gateways themselves
        QCOMPARE(config.value("availability_mode"), "all");
        QCOMPARE(config.value("availability").toArray().size(), 2);
        QCOMPARE(config.value("device").toObject().value("via_device"),
                 topic.contains("gw2") ? "brimal-gw2" : "brimal-gw1");
    }
    QCOMPARE(commandTopics.size(), 2 * 5); // config/set of each input, and reboot/set
    for (const QString& command : std::as_const(commandTopics)) {
        const QString result = command.chopped(3) + "result";
        QVERIFY(probe.publish(command, "?"));
        QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
            return jsonOf(probe.lastPayload(result).value_or("")).value("ok") == false;
        }),
                 qPrintable(command));
    }

    // What Home Assistant sends for the number and the switch of input 1:
    // each sets one option and leaves the other as the module has it.
    const QJsonObject number =
        jsonOf(configs.value("homeassistant/number/" + door + "/bounce-1/config"));
    const QJsonObject toggle =
        jsonOf(configs.value("homeassistant/switch/" + door + "/processing-1/config"));
    QCOMPARE(number.value("command_template"),
             "{\"duration\":{{ (value / 20) | round(0) | int }}}");
    const QString options = topicOf("hall-1/door-1", "input/1/config");
    QVERIFY(probe.waitForPayload(options, R"({"duration":5,"processing":true})"));
    QVERIFY(probe.publish(number.value("command_topic").toString(), R"({"duration":3})"));
    QVERIFY(probe.waitForPayload(options, R"({"duration":3,"processing":true})"));
    QVERIFY(probe.publish(toggle.value("command_topic").toString(),
                          toggle.value("payload_off").toString().toUtf8()));
    QVERIFY(probe.waitForPayload(options, R"({"duration":3,"processing":false})"));

    // One module's configs as written from Home Assistant's documentation:
    // a change to them is a conscious one.
    QJsonObject module;
    for (auto it = configs.begin(); it != configs.end(); ++it) {
        if (!it.key().contains(u'/' + door + u'/'))
            continue;
        QJsonObject config = jsonOf(*it);
        config.insert("origin", QJsonObject{{"name", "brimal-gateway"}, {"sw_version", "VERSION"}});
        module.insert(it.key(), config);
    }
    QFile expectedFile(QStringLiteral(BRIMAL_TEST_DATA "/discovery_module.json"));
    QVERIFY(expectedFile.open(QIODevice::ReadOnly));
    const QJsonObject expected = jsonOf(expectedFile.readAll());
    if (module != expected) {
        // Written out whole, to compare with the file.
        QFile actual(QCoreApplication::applicationDirPath() + "/discovery_module.actual.json");
        if (actual.open(QIODevice::WriteOnly))
            actual.write(QJsonDocument(module).toJson());
        QFAIL(qPrintable("the configs differ from the expected ones; they are in " +
                         actual.fileName()));
    }
}

void GatewayHaTest::homeAssistantRestartBringsEverythingAgain() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    // Home Assistant's own retained word, from before the gateway started:
    // no reason to send everything twice.
    QVERIFY(probe.publish(kHa + "/status", "online", true));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"a", sim.port(1)}, {"b", sim.port(2)}},
                          {.discoveryPrefix = kHa, .perComponent = true}));
    EXPECT_MODULE(probe, "a", {"online", "0000"});
    EXPECT_MODULE(probe, "b", {"online", "0000"});
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return deviceKnown(probe, "brimal-gw1__a", 5) && deviceKnown(probe, "brimal-gw1__b", 5);
    }));
    QVERIFY(!gateway.errors().contains("Home Assistant has started"));
    const int expected = publishedCount(probe);
    QCOMPARE(expected, 2 * 5 + 3);

    probe.clear();
    QVERIFY(probe.publish(kHa + "/status", "offline"));
    QVERIFY(probe.publish(kHa + "/status", "online"));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return publishedCount(probe) == expected &&
               probe.lastPayload(topicOf("b", "input/3")) == "0";
    }));
    // Each module's configs before its values, so that Home Assistant knows
    // the entities when their values come.
    const QList<MqttMessage> got = probe.messages();
    for (const QString m : {"a", "b"}) {
        qsizetype lastConfig = -1;
        qsizetype firstValue = -1;
        for (qsizetype i = 0; i < got.size(); ++i) {
            if (got[i].topic.contains("/brimal-gw1__" + m + "/"))
                lastConfig = i;
            else if (got[i].topic.startsWith(topicOf(m, "")) && firstValue < 0)
                firstValue = i;
        }
        QVERIFY2(lastConfig >= 0 && firstValue > lastConfig, qPrintable(m));
    }
    QVERIFY(probe.lastPayload("plant/gateway/gw1/status") == "online");
}

void GatewayHaTest::whatGoesIsCleared() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    GatewayProcess gateway;
    const QList<ModuleAt> both{{"a", sim.port(1)}, {"b", sim.port(2)}};
    QVERIFY(gateway.start(broker.port(), both, {.discoveryPrefix = kHa, .perComponent = true}));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return deviceKnown(probe, "brimal-gw1__a", 5) && deviceKnown(probe, "brimal-gw1__b", 5);
    }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return jsonOf(probe.lastPayload("plant/gateway/gw1/info").value_or(""))
                   .value("discovery") == true;
    }));
    // What a subscriber that comes now finds retained.
    const auto retainedConfigs = [&](MqttProbe& late) {
        late.clear();
        if (!late.subscribe(kHa + "/#") || !late.subscribe("plant/gateway/gw1/status"))
            return -1;
        // The gateway's status comes after every retained config: the broker
        // sends a new subscription's retained messages in order.
        if (!late.waitFor([](const QList<MqttMessage>& got) {
                return std::any_of(got.begin(), got.end(), [](const MqttMessage& m) {
                    return m.topic == "plant/gateway/gw1/status";
                });
            }))
            return -1;
        return publishedCount(late);
    };

    // A module taken out: each of its configs emptied, the other's kept.
    QVERIFY(reconfigure(gateway, [&](QJsonObject& c) {
        c.insert("modules", modulesList({{"a", sim.port(1)}}));
    }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        const QMap<QString, QByteArray> configs = configsOf(probe);
        int emptied = 0;
        for (auto it = configs.begin(); it != configs.end(); ++it)
            emptied += it.key().contains("/brimal-gw1__b/") && it->isEmpty();
        return emptied == 14 && publishedCount(probe, "brimal-gw1__b") == 0;
    }));
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QCOMPARE(retainedConfigs(late), 5 + 3);

    // Discovery turned off: everything it published is emptied.
    QVERIFY(reconfigure(gateway, [](QJsonObject& c) { c.remove("homeassistant"); }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) { return publishedCount(probe) == 0; }));
    QCOMPARE(retainedConfigs(late), 0);
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return jsonOf(probe.lastPayload("plant/gateway/gw1/info").value_or(""))
                   .value("discovery") == false;
    }));

    // And on again, with both modules.
    QVERIFY(reconfigure(gateway, [&](QJsonObject& c) {
        c.insert("homeassistant", QJsonObject{{"discovery_prefix", kHa}, {"per_component", true}});
        c.insert("modules", modulesList(both));
    }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return deviceKnown(probe, "brimal-gw1__a", 5) && deviceKnown(probe, "brimal-gw1__b", 5);
    }));
    QCOMPARE(retainedConfigs(late), 2 * 5 + 3);

    // Taken out of the file while the gateway was stopped: emptied at the
    // next start, from the retained list of names.
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(10000), 0);
    GatewayProcess next;
    QVERIFY(next.start(broker.port(), {{"a", sim.port(1)}},
                       {.discoveryPrefix = kHa, .perComponent = true}));
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return publishedCount(probe, "brimal-gw1__b") == 0; }));
    QCOMPARE(retainedConfigs(late), 5 + 3);
}

void GatewayHaTest::nothingWhenOff() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.allowCommands = true}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    QVERIFY(probe.publish(kHa + "/status", "online"));
    // The gateway sends in order: had it published configs, they would have
    // come before this input's change.
    sim.command("set 1:2 1");
    QVERIFY(probe.waitForPayload(topicOf("m1", "input/2"), "1"));
    QVERIFY(probe.messages().size() > 0);
    for (const MqttMessage& m : probe.messages())
        QVERIFY2(m.topic == kHa + "/status" || !m.topic.startsWith(kHa + u'/'),
                 qPrintable(m.topic));
    QCOMPARE(jsonOf(probe.lastPayload("plant/gateway/gw1/info").value_or("")).value("discovery"),
             false);
}

QTEST_GUILESS_MAIN(GatewayHaTest)
#include "gateway_ha_test.moc"
