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
// The gateways get this prefix as their discovery prefix, and the tests build the topics they
// expect from it. Some expected topics and the topic pattern spell the word out, so a new value
// has to go in there too.
const QString kHa = QStringLiteral("homeassistant");

// Bytes that are no JSON object give an empty object. A lookup in it is undefined and equals
// neither true nor false, so a wait can ask for a field before the message has come and simply go
// on waiting.
QJsonObject jsonOf(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// True for both forms, one config per entity and one per device. The status topic under the same
// prefix does not end in "/config" and stays out.
bool isConfig(const QString& topic) {
    return topic.startsWith(kHa + u'/') && topic.endsWith(QStringLiteral("/config"));
}

// The last payload of every config topic the probe saw; empty ones too.
QMap<QString, QByteArray> configsOf(const MqttProbe& probe) {
    // An insert replaces the earlier payload of the same topic. An emptied config keeps its entry
    // with an empty value, so a test can tell it from one that never came.
    QMap<QString, QByteArray> configs;
    for (const MqttMessage& m : probe.messages())
        if (isConfig(m.topic))
            configs.insert(m.topic, m.payload);
    return configs;
}

// Counts topics whose newest payload is not empty, not messages. The slashes around the node
// matter: "brimal-gw1" finds the gateway's own configs but not those of "brimal-gw1__a". Without a
// node all configs count.
int publishedCount(const MqttProbe& probe, const QString& node = {}) {
    int n = 0;
    const QMap<QString, QByteArray> configs = configsOf(probe);
    for (auto it = configs.begin(); it != configs.end(); ++it)
        n += !it->isEmpty() && (node.isEmpty() || it.key().contains(u'/' + node + u'/'));
    return n;
}

// Rewrites the gateway's configuration file and has it reloaded.
bool reconfigure(GatewayProcess& gateway, const std::function<void(QJsonObject&)>& change) {
    // Returns false rather than using QVERIFY, which would only leave this helper; the calling
    // test has to check the result. The whole object is read, changed and written back, so keys
    // that the change does not touch stay as they were.
    QFile file(gateway.configPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    change(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(config).toJson()) <= 0)
        return false;
    // The file is closed before the signal, which flushes it; otherwise the gateway could read a
    // file that is still partly in the buffer.
    file.close();
    // The log still holds the lines of earlier reloads, so their number is taken before the signal
    // and the wait asks for one more. Taken after it, a quick reload could be counted already and
    // the wait would fail.
    const qsizetype before = gateway.errors().count(QStringLiteral("configuration reloaded"));
    gateway.signal(SIGHUP);
    return waitUntil(
        [&] { return gateway.errors().count(QStringLiteral("configuration reloaded")) > before; },
        5000);
}

// Writes name, host and port only. Input labels that a ModuleAt carries are not written, so a
// labelled module loses them when its list goes through here.
QJsonArray modulesList(const QList<ModuleAt>& modules) {
    QJsonArray list;
    for (const ModuleAt& m : modules)
        list.append(QJsonObject{{"name", m.name}, {"host", "127.0.0.1"}, {"port", m.port}});
    return list;
}

// A module's configs are complete once its device names the serial number.
bool deviceKnown(const MqttProbe& probe, const QString& node, int entities) {
    // Looks at the "device" object of the per-entity form; device configs call theirs "dev" and do
    // not count here. Emptied configs parse to an empty object and do not count either. The number
    // must match exactly, so one entity too many keeps the wait going as well.
    int known = 0;
    const QMap<QString, QByteArray> configs = configsOf(probe);
    for (auto it = configs.begin(); it != configs.end(); ++it)
        if (it.key().contains(u'/' + node + u'/') &&
            jsonOf(*it).value("device").toObject().contains("serial_number"))
            ++known;
    return known == entities;
}
} // namespace

// Qt Test runs each private slot as a test of its own. Each one starts its own broker, simulator
// and gateway, so no state passes between them. The broker is declared first in each and so is
// destroyed last, after the processes and probes that use it.
class GatewayHaTest : public QObject {
    Q_OBJECT
private slots:
    void configsNameOnlyWhatTheGatewayServes();
    void homeAssistantRestartBringsEverythingAgain();
    void whatGoesIsCleared();
    void nothingWhenOff();
    void oneConfigPerDeviceOncePerStart();
    void jsonStateMatchesTheModules();
    void birthsCoalesce();
    void quickReloadsKeepTheLastWord();
    void anEarlierRunsConfigsAreEmptied();
};

void GatewayHaTest::configsNameOnlyWhatTheGatewayServes() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 3);
    // The probe subscribes before a gateway starts, so it sees messages that are not retained too,
    // and the clears, which leave nothing at the broker for a later subscriber.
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
    // The slash of the name becomes "_s" here and the underscore of the other module becomes "_u",
    // so "hall-1/door-1" and "hall-1_door-1" keep separate nodes. The double underscore parts the
    // client id from the module's name.
    const QString door = "brimal-gw1__hall-1_sdoor-1";
    for (const QString m : {"hall-1/door-1", "hall-1_door-1", "m3"})
        EXPECT_MODULE(probe, m, {"online", "0000"});
    // With commands a module has 14 entities, without them 5. Each gateway adds 3 of its own, so
    // 28 + 5 + 6 = 39 configs must have content. The total is needed besides the modules, since
    // deviceKnown says nothing of the gateways' own configs.
    QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
        return deviceKnown(probe, door, 14) &&
               deviceKnown(probe, "brimal-gw1__hall-1_udoor-1", 14) &&
               deviceKnown(probe, "brimal-gw2__m3", 5) &&
               publishedCount(probe) == 2 * 14 + 5 + 2 * 3;
    }),
             qPrintable(QStringList(configsOf(probe).keys()).join(u'\n')));

    // Exactly one node and one object level are allowed, in letters, digits, underscore and
    // hyphen. A slash left in a module's name would add a level and fail here, and so would a
    // config in the device form.
    const QRegularExpression topicForm(
        "^homeassistant/(binary_sensor|sensor|switch|number|button)/[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+/"
        "config$");
    // Both sets span the two gateways, so an id used by one may not come again in the other.
    // Command topics may repeat: the number and the switch of an input share one, and the set
    // keeps it once.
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
        // Both availability topics are checked like the state topic. A config without a state
        // topic puts an empty string in the list, which the check below lets pass.
        for (const QJsonValue& a : config.value("availability").toArray())
            states << a.toObject().value("topic").toString();
        for (const QString& state : std::as_const(states))
            QVERIFY2(state.isEmpty() || !probe.messages(state).isEmpty(),
                     qPrintable(topic + " names " + state));
        if (config.contains("command_topic"))
            commandTopics.insert(config.value("command_topic").toString());
        // The slash right after the client id picks out the gateway's own device. It hangs under
        // no other device, so the rules for modules below are not asked of it.
        if (topic.contains("/brimal-gw1/") || topic.contains("/brimal-gw2/"))
            continue; // the gateways themselves
        QCOMPARE(config.value("availability_mode"), "all");
        QCOMPARE(config.value("availability").toArray().size(), 2);
        QCOMPARE(config.value("device").toObject().value("via_device"),
                 topic.contains("gw2") ? "brimal-gw2" : "brimal-gw1");
    }
    QCOMPARE(commandTopics.size(), 2 * 5); // config/set of each input, and reboot/set
    for (const QString& command : std::as_const(commandTopics)) {
        // Dropping "set" and adding "result" turns ".../config/set" into ".../config/result",
        // where the gateway answers. The payload "?" is no valid command, so a refusal proves that
        // the gateway listens on the topic without changing the module.
        const QString result = command.chopped(3) + "result";
        QVERIFY(probe.publish(command, "?"));
        QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
            // Only a real "ok": false ends the wait. With no answer yet the field is undefined,
            // which is not equal to false.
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
    // The template divides what Home Assistant sends by 20: a value of 60 gives {"duration":3},
    // the payload published by hand below.
    QCOMPARE(number.value("command_template"),
             "{\"duration\":{{ (value / 20) | round(0) | int }}}");
    const QString options = topicOf("hall-1/door-1", "input/1/config");
    // The starting options are awaited first, so that each later payload differs from a known one
    // in a single field: duration goes from 5 to 3, then processing from true to false while
    // duration stays 3.
    QVERIFY(probe.waitForPayload(options, R"({"duration":5,"processing":true})"));
    QVERIFY(probe.publish(number.value("command_topic").toString(), R"({"duration":3})"));
    QVERIFY(probe.waitForPayload(options, R"({"duration":3,"processing":true})"));
    // Topic and payload are both taken from the switch's own config, so this also shows that what
    // the config promises is what the gateway accepts.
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
        // The software version is replaced by a fixed word, so that the expected file need not
        // change with each release. The rest of the origin was checked above for its name only, so
        // a further field in it would not show up here.
        config.insert("origin", QJsonObject{{"name", "brimal-gateway"}, {"sw_version", "VERSION"}});
        module.insert(it.key(), config);
    }
    // The directory is joined to the file name as adjacent string literals, so the build has to
    // define BRIMAL_TEST_DATA as a quoted string.
    QFile expectedFile(QStringLiteral(BRIMAL_TEST_DATA "/discovery_module.json"));
    QVERIFY(expectedFile.open(QIODevice::ReadOnly));
    const QJsonObject expected = jsonOf(expectedFile.readAll());
    // JSON objects compare by content, so the order of keys and the layout of the expected file do
    // not matter.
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
    // Two modules with 5 entities each and the gateway's 3 make 13. The number is kept, because
    // the restart has to bring just as many again.
    const int expected = publishedCount(probe);
    QCOMPARE(expected, 2 * 5 + 3);

    // The probe's subscription stays open and the broker does not repeat retained messages on it,
    // so whatever is counted from here on was sent anew by the gateway.
    probe.clear();
    QVERIFY(probe.publish(kHa + "/status", "offline"));
    QVERIFY(probe.publish(kHa + "/status", "online"));
    // A value of b is awaited besides the configs, since the order check below needs values to
    // compare with. It comes again although the input has not changed.
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return publishedCount(probe) == expected &&
               probe.lastPayload(topicOf("b", "input/3")) == "0";
    }));
    // Each module's configs before its values, so that Home Assistant knows
    // the entities when their values come.
    const QList<MqttMessage> got = probe.messages();
    for (const QString m : {"a", "b"}) {
        // The last config and the first value of the module are looked for, so one value between
        // two configs is enough to fail. With configs at 2 to 6 the first value must be at 7 or
        // later. An index still at -1 fails the check too.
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
    // The probe was cleared before the restart, so this can only be a status sent again since
    // then.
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
        // The same client subscribes anew at each call, and the broker then sends the retained
        // messages again. Clearing first leaves only those to count. An emptied config is no
        // longer retained and does not come. Failure gives -1, because 0 is a result the test
        // expects once.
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
    // The probe has not been cleared since the start, so this counts topics whose newest payload
    // is empty. That makes 14 and not 5, as the entities for commands, which this gateway does not
    // take, are emptied as well.
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        const QMap<QString, QByteArray> configs = configsOf(probe);
        int emptied = 0;
        for (auto it = configs.begin(); it != configs.end(); ++it)
            emptied += it.key().contains("/brimal-gw1__b/") && it->isEmpty();
        return emptied == 14 && publishedCount(probe, "brimal-gw1__b") == 0;
    }));
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    // Five configs of module a and three of the gateway are left at the broker.
    QCOMPARE(retainedConfigs(late), 5 + 3);

    // Discovery turned off: everything it published is emptied.
    QVERIFY(reconfigure(gateway, [](QJsonObject& c) { c.remove("homeassistant"); }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) { return publishedCount(probe) == 0; }));
    QCOMPARE(retainedConfigs(late), 0);
    // The gateway's info has to follow the reload too. A missing info does not pass, since an
    // undefined field is not equal to false.
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return jsonOf(probe.lastPayload("plant/gateway/gw1/info").value_or(""))
                   .value("discovery") == false;
    }));

    // And on again, with both modules.
    QVERIFY(reconfigure(gateway, [&](QJsonObject& c) {
        // The whole section was removed above, so the prefix and the form are both written again.
        // Without per_component the gateway would send device configs, which deviceKnown does not
        // count.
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
    // The old process must be gone before the next one starts: both use the same client id, and a
    // broker drops the older of two connections with one id.
    QCOMPARE(gateway.waitForExit(10000), 0);
    GatewayProcess next;
    QVERIFY(next.start(broker.port(), {{"a", sim.port(1)}},
                       {.discoveryPrefix = kHa, .perComponent = true}));
    // The probe still holds b's five configs from before the stop, so the count falls to 0 only
    // when an empty payload has come for each of them.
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
    // With discovery off a birth of Home Assistant must not bring configs either. It is sent
    // before the input changes, so that an answer to it would be seen by the loop below.
    QVERIFY(probe.publish(kHa + "/status", "online"));
    // The gateway sends in order: had it published configs, they would have
    // come before this input's change.
    sim.command("set 1:2 1");
    QVERIFY(probe.waitForPayload(topicOf("m1", "input/2"), "1"));
    QVERIFY(probe.messages().size() > 0);
    // The probe receives its own birth back, the one message allowed under the prefix. Empty
    // configs count as a fault here too, since only the topic is looked at.
    for (const MqttMessage& m : probe.messages())
        QVERIFY2(m.topic == kHa + "/status" || !m.topic.startsWith(kHa + u'/'),
                 qPrintable(m.topic));
    QCOMPARE(jsonOf(probe.lastPayload("plant/gateway/gw1/info").value_or("")).value("discovery"),
             false);
}

namespace {
// How many messages came on each topic that starts with `start`.
QMap<QString, int> countsOf(const MqttProbe& probe, const QString& start) {
    // Unlike configsOf this counts repeats, and emptied messages with them, so a config sent twice
    // or sent and cleared shows up.
    QMap<QString, int> counts;
    for (const MqttMessage& m : probe.messages())
        if (m.topic.startsWith(start))
            ++counts[m.topic];
    return counts;
}

// The entities of the newest device config, keyed by names such as "input-0". Before the config
// has come, or once it is emptied, the result is an empty object, so waits can use it.
QJsonObject componentsOf(const MqttProbe& probe, const QString& node) {
    return jsonOf(probe.lastPayload(kHa + "/device/" + node + "/config").value_or(""))
        .value("cmps")
        .toObject();
}
} // namespace

// Home Assistant 2024.11 and later: one config per device, sent once at the
// start, with the names and classes of the inputs; moving to configs per
// entity and back empties the other form's.
void GatewayHaTest::oneConfigPerDeviceOncePerStart() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    // The keys are input numbers written as strings. Inputs 0 and 2 get labels and input 1 gets
    // none, so that the default name "Input 1" can be checked beside them.
    const QJsonObject labels{
        {"0", QJsonObject{{"name", "Front door"}, {"device_class", "door"}}},
        {"2", QJsonObject{{"name", "Hall motion"}, {"device_class", "motion"}}}};
    const QList<ModuleAt> modules{{"m1", sim.port(1), labels}, {"m2", sim.port(2)}};
    GatewayProcess gateway;
    QVERIFY(
        gateway.start(broker.port(), modules,
                      {.clientId = "brimal-gw", .allowCommands = true, .discoveryPrefix = kHa}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    EXPECT_MODULE(probe, "m2", {"online", "0000"});
    const QStringList devices{kHa + "/device/brimal-gw__m1/config",
                              kHa + "/device/brimal-gw__m2/config",
                              kHa + "/device/brimal-gw/config"};
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return std::all_of(devices.begin(), devices.end(),
                           [&](const QString& t) { return probe.lastPayload(t).has_value(); });
    }));
    // Sent in order: had a config gone again, it would be here before this.
    sim.command("set 1:3 1");
    QVERIFY(probe.waitForPayload(topicOf("m1", "input/3"), "1"));
    const QMap<QString, int> counts = countsOf(probe, kHa + u'/');
    // The keys of a QMap come sorted, so the expected list is sorted as well; a copy is used
    // because the order of devices is relied on by index below. The exact match also shows that no
    // config per entity came, not even an empty one.
    QStringList sorted = devices;
    sorted.sort();
    QCOMPARE(counts.keys(), sorted);
    for (auto it = counts.begin(); it != counts.end(); ++it)
        QVERIFY2(*it == 1, qPrintable(it.key() + " " + QString::number(*it)));

    const QJsonObject device = jsonOf(*probe.lastPayload(devices[0])).value("dev").toObject();
    QCOMPARE(device.value("name"), "m1");
    QCOMPARE(device.value("serial_number").toString().isEmpty(), false);
    QCOMPARE(device.value("via_device"), "brimal-gw");
    const QJsonObject m1 = componentsOf(probe, "brimal-gw__m1");
    QCOMPARE(m1.value("input-0").toObject().value("name"), "Front door");
    QCOMPARE(m1.value("input-0").toObject().value("device_class"), "door");
    QCOMPARE(m1.value("input-2").toObject().value("name"), "Hall motion");
    QCOMPARE(m1.value("input-2").toObject().value("device_class"), "motion");
    QCOMPARE(m1.value("input-1").toObject().value("name"), "Input 1");
    QCOMPARE(m1.value("input-0").toObject().value("unique_id"), "brimal-gw__m1__input-0");
    QCOMPARE(m1.value("bounce-3").toObject().value("device_class"), "duration");
    QCOMPARE(m1.value("input-3").toObject().value("state_topic"), topicOf("m1", "input/3"));
    QCOMPARE(jsonOf(*probe.lastPayload(devices[2])).value("dev").toObject().value("name"),
             "brimal-gw");

    // A new name is a change: that module's config goes again.
    QVERIFY(reconfigure(gateway, [&](QJsonObject& c) {
        // Values read from a JSON array or object are copies, so the changed module goes back into
        // the list and the list back into the configuration. Index 1 is m2.
        QJsonArray list = c.value("modules").toArray();
        QJsonObject second = list[1].toObject();
        second.insert("inputs", QJsonObject{{"1", QJsonObject{{"name", "Gate"}}}});
        list[1] = second;
        c.insert("modules", list);
    }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return componentsOf(probe, "brimal-gw__m2").value("input-1").toObject().value("name") ==
               "Gate";
    }));

    // Per entity: the device configs emptied, before the entities' come.
    probe.clear();
    QVERIFY(reconfigure(gateway, [](QJsonObject& c) {
        c.insert("homeassistant", QJsonObject{{"discovery_prefix", kHa}, {"per_component", true}});
    }));
    // Commands are allowed here, so two modules with 14 entities and the gateway's 3 make 31
    // configs.
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return publishedCount(probe) == 2 * 14 + 3; }));
    for (const QString& topic : devices)
        QCOMPARE(probe.lastPayload(topic), QByteArray());
    const QList<MqttMessage> got = probe.messages();
    // From the first entity's config on, no device topic may appear. That there is such a config
    // is certain from the count above; otherwise the loop would have nothing to check.
    const auto firstEntity = std::find_if(got.begin(), got.end(), [](const MqttMessage& m) {
        return isConfig(m.topic) && !m.topic.contains("/device/");
    });
    for (auto it = firstEntity; it != got.end(); ++it)
        QVERIFY2(!it->topic.contains("/device/"), qPrintable(it->topic));
    // The class given to input 0 has to survive the change of form.
    QCOMPARE(jsonOf(probe.lastPayload("homeassistant/binary_sensor/brimal-gw__m1/input-0/config")
                        .value_or(""))
                 .value("device_class"),
             "door");

    // And back: every entity's config emptied, the devices' again.
    QVERIFY(reconfigure(gateway, [](QJsonObject& c) {
        c.insert("homeassistant", QJsonObject{{"discovery_prefix", kHa}});
    }));
    // The entities' emptied configs still have entries but do not count, which leaves 3. The
    // second condition makes sure that these 3 are the device configs and not leftovers of the
    // other form.
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return publishedCount(probe) == 3 &&
               std::all_of(devices.begin(), devices.end(), [&](const QString& t) {
                   return !probe.lastPayload(t).value_or("").isEmpty();
               });
    }));
}

// Output "json": a module's values in one retained object, status apart,
// and Home Assistant's templates reading it; three messages a module at start.
void GatewayHaTest::jsonStateMatchesTheModules() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    // The command names module, input and value: inputs 1 and 3 of module 2 go to 1, hence the 0,
    // 1, 0, 1 awaited below. It is given before the gateway starts, so the values are there to be
    // read at the start.
    sim.command("set 2:1 1");
    sim.command("set 2:3 1");
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}, {"m2", sim.port(2)}},
                          {.discoveryPrefix = kHa, .output = "json"}));
    const auto stateOf = [&](const QString& m) {
        return jsonOf(probe.lastPayload(topicOf(m, "state")).value_or(""));
    };
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return stateOf("m2").value("inputs") == QJsonArray{0, 1, 0, 1} &&
               stateOf("m1").value("inputs") == QJsonArray{0, 0, 0, 0} &&
               probe.lastPayload(topicOf("m2", "status")) == "online" &&
               probe.lastPayload(kHa + "/device/brimal-gw1__m2/config").has_value();
    }));
    const QJsonObject state = stateOf("m2");
    QCOMPARE(state.value("options").toArray().size(), 4);
    QCOMPARE(state.value("options").toArray()[1].toObject().value("duration"), 5);
    QCOMPARE(state.value("info").toObject().value("name"), "Brimal-1");
    QCOMPARE(state.value("dropped"), 0);
    // Nothing retained but status, state and its device config for a module.
    for (const QString m : {"m1", "m2"}) {
        // The event topic may have come or not, so it is taken out before the exact comparison;
        // removing a missing key does nothing. The topics left must be just state and status, in
        // sorted order.
        QMap<QString, int> counts = countsOf(probe, topicOf(m, ""));
        counts.remove(topicOf(m, "event"));
        QVERIFY2(counts.keys() == (QStringList{topicOf(m, "state"), topicOf(m, "status")}),
                 qPrintable(counts.keys().join(u' ')));
    }
    // m1, whose inputs did not change meanwhile: three messages at start.
    QCOMPARE(countsOf(probe, topicOf("m1", "")).value(topicOf("m1", "state")) +
                 countsOf(probe, topicOf("m1", "")).value(topicOf("m1", "status")) +
                 countsOf(probe, kHa + "/device/brimal-gw1__m1/")
                     .value(kHa + "/device/brimal-gw1__m1/config"),
             3);
    const QJsonObject config = jsonOf(*probe.lastPayload(kHa + "/device/brimal-gw1__m2/config"));
    QCOMPARE(config.value("state_topic"), topicOf("m2", "state"));
    // For m2 with inputs 0, 1, 0, 1 the template picks index 3 and gives 1. The index has to be
    // the input's own number.
    QCOMPARE(config.value("cmps").toObject().value("input-3").toObject().value("value_template"),
             "{{ value_json.inputs[3] }}");

    sim.command("set 1:0 1");
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return stateOf("m1").value("inputs") == QJsonArray{1, 0, 0, 0};
    }));
    // Another pace by reload: said in the info, the broker session kept.
    QVERIFY(reconfigure(gateway, [](QJsonObject& c) {
        // Only the rate is changed in a copy of the broker section, which is then put back whole.
        // Writing a new section instead would drop the broker's other settings and with them the
        // connection that the test wants kept.
        QJsonObject broker = c.value("broker").toObject();
        broker.insert("max_rate", 500);
        c.insert("broker", broker);
    }));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return jsonOf(probe.lastPayload("plant/gateway/gw1/info").value_or("")).value("max_rate") ==
               500;
    }));
    // Checked only after the new rate has been seen in the info, when the reload has taken effect.
    QVERIFY(!gateway.errors().contains("the broker settings changed"));
    // Back to a topic each: the state emptied, the topics there.
    QVERIFY(reconfigure(gateway, [](QJsonObject& c) { c.remove("output"); }));
    // An empty payload on a retained topic removes it at the broker, so no old state stays beside
    // the separate topics.
    QVERIFY(probe.waitForPayload(topicOf("m1", "state"), ""));
    EXPECT_MODULE(probe, "m1", {"online", "1000"});
    EXPECT_MODULE(probe, "m2", {"online", "0101"});
}

// A storm of Home Assistant's births: one pass over the modules, lengthened
// but not started again, at half the pace and behind changed values.
void GatewayHaTest::birthsCoalesce() {
    constexpr int kModules = 20;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    QList<ModuleAt> modules;
    // Names and simulator ports both count from 1, so m20 belongs to simulated module 20, the last
    // in the list.
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules, {.discoveryPrefix = kHa, .maxRate = 400}));
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return countsOf(probe, kHa + "/device/").size() == kModules + 1 &&
               probe.lastPayload(topicOf("m20", "status")) == "online";
    }));
    probe.clear();
    for (int i = 0; i < 30; ++i)
        QVERIFY(probe.publish(kHa + "/status", "online"));
    // The input changes after the births have been sent, while the modules' configs are to go out
    // again. It belongs to the last module of the list, so a value that had to wait its turn would
    // come late.
    sim.command("set 20:2 1");
    QVERIFY(gateway.waitForError("Home Assistant's rediscovery is complete", 20000));
    QVERIFY(probe.waitForPayload(topicOf("m20", "input/2"), "1"));
    // Thirty births give one line in the log, since those that arrive during the pass only extend
    // it.
    QCOMPARE(gateway.errors().count("Home Assistant has started"), 1);
    const QMap<QString, int> counts = countsOf(probe, kHa + "/device/");
    QCOMPARE(counts.size(), kModules + 1);
    // Each device config comes at least once, and a second time at most where the pass was
    // lengthened. A pass for each birth would bring up to 30.
    for (auto it = counts.begin(); it != counts.end(); ++it)
        QVERIFY2(*it >= 1 && *it <= 2, qPrintable(it.key() + " " + QString::number(*it)));
    // The change went ahead of the configs still to be sent again.
    const QList<MqttMessage> got = probe.messages();
    qsizetype change = -1;
    qsizetype lastConfig = -1;
    for (qsizetype i = 0; i < got.size(); ++i) {
        // The first "1" is taken, because the pass may send the same value again later. The
        // configs are matched with the double underscore, so the gateway's own device config does
        // not count as the last one.
        if (got[i].topic == topicOf("m20", "input/2") && got[i].payload == "1" && change < 0)
            change = i;
        if (got[i].topic.startsWith(kHa + "/device/brimal-gw1__"))
            lastConfig = i;
    }
    QVERIFY2(change >= 0 && change < lastConfig,
             qPrintable(QStringLiteral("%1 %2").arg(change).arg(lastConfig)));
}

// Discovery off, on, off and on in quick reloads: what was decided last holds,
// the gateway's own device too.
void GatewayHaTest::quickReloadsKeepTheLastWord() {
    constexpr int kModules = 20;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules,
                          {.discoveryPrefix = kHa, .perComponent = true, .maxRate = 500}));
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return publishedCount(probe) == kModules * 5 + 3; }));
    // Each round waits until the reload is logged, not until its configs have gone out, so the
    // next decision can meet messages still on their way. The last round turns discovery on.
    for (const bool on : {false, true, false, true})
        QVERIFY(reconfigure(gateway, [&](QJsonObject& c) {
            if (on)
                c.insert("homeassistant",
                         QJsonObject{{"discovery_prefix", kHa}, {"per_component", true}});
            else
                c.remove("homeassistant");
        }));
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     // Twenty modules with 5 configs and the gateway's 3 make 103. Only the newest
                     // payload of a topic counts, so a config emptied and not sent again keeps the
                     // number below that.
                     return publishedCount(probe) == kModules * 5 + 3 &&
                            gateway.errors().count("configuration reloaded") == 4;
                 },
                 20000),
             qPrintable(QString::number(publishedCount(probe))));
    // Nothing emptied after the last word: a late subscriber finds it all.
    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(kHa + "/#"));
    QVERIFY(late.subscribe("plant/gateway/gw1/status"));
    // The status is subscribed to last, so its arrival means that the retained configs have been
    // delivered before it and can be counted.
    QVERIFY(late.waitFor([&](const QList<MqttMessage>&) {
        return late.lastPayload("plant/gateway/gw1/status").has_value();
    }));
    QCOMPARE(publishedCount(late), kModules * 5 + 3);
}

// A gateway of 0.1.0 with the default kind of client id left configs
// per entity under "brimal-brimal-…": the next start empties them (its
// retained info says it had discovery on and no form), then sends its own.
void GatewayHaTest::anEarlierRunsConfigsAreEmptied() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    // The last entry is the earlier gateway's own device; the order check below picks it by its
    // index, so the order of this list matters.
    const QStringList earlier{kHa + "/binary_sensor/brimal-brimal-gw__m1/input-0/config",
                              kHa + "/button/brimal-brimal-gw__m1/reboot/config",
                              kHa + "/binary_sensor/brimal-brimal-gw/status/config"};
    // These are published as retained before the gateway starts, so it finds them at the broker as
    // leftovers. The probe subscribes afterwards and receives them with content, which makes the
    // later empty payloads a real change.
    for (const QString& topic : earlier)
        QVERIFY(probe.publish(topic, R"({"name":"old"})", true));
    QVERIFY(probe.publish("plant/gateway/brimal-gw/info", R"({"version":"0.0.9","discovery":true})",
                          true));
    QVERIFY(probe.subscribe(kHa + "/#"));
    QVERIFY(probe.subscribe("plant/#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}},
                          {.clientId = "brimal-gw", .discoveryPrefix = kHa}));
    QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
        return std::all_of(earlier.begin(), earlier.end(),
                           [&](const QString& t) { return probe.lastPayload(t) == ""; }) &&
               !probe.lastPayload(kHa + "/device/brimal-gw__m1/config").value_or("").isEmpty() &&
               !probe.lastPayload(kHa + "/device/brimal-gw/config").value_or("").isEmpty();
    }),
             qPrintable(gateway.errors()));
    QVERIFY(gateway.waitForError("configs of the earlier run are emptied", 5000));
    // The gateway's own device goes after the clears of its old one.
    const QList<MqttMessage> got = probe.messages();
    // The last clear of the old device is compared with the last config of the new one. Both start
    // at -1, so a message that never came fails the check.
    qsizetype lastClear = -1;
    qsizetype lastOwn = -1;
    for (qsizetype i = 0; i < got.size(); ++i) {
        if (got[i].topic == earlier[2] && got[i].payload.isEmpty())
            lastClear = i;
        if (got[i].topic == kHa + "/device/brimal-gw/config")
            lastOwn = i;
    }
    QVERIFY(lastClear >= 0 && lastOwn > lastClear);

    // A restart of this version leaves its own configs alone.
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(10000), 0);
    // Cleared between the two runs, so that the clears of the first start are not taken for those
    // of the second.
    probe.clear();
    GatewayProcess again;
    QVERIFY(again.start(broker.port(), {{"m1", sim.port(1)}},
                        {.clientId = "brimal-gw", .discoveryPrefix = kHa}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return !probe.lastPayload(kHa + "/device/brimal-gw__m1/config").value_or("").isEmpty();
    }));
    // An empty payload that arrives live on a config topic is a clear sent by the new run. Empty
    // payloads on other topics are no concern here.
    for (const MqttMessage& m : probe.messages())
        QVERIFY2(!(m.retained == false && m.payload.isEmpty() && isConfig(m.topic)),
                 qPrintable(m.topic));
    QVERIFY(!again.errors().contains("configs of the earlier run are emptied"));
}

// Runs the tests with a QCoreApplication and no display; the application also gives the directory
// for the written-out configs. The moc file is included because a class with Q_OBJECT is defined
// in this source file.
QTEST_GUILESS_MAIN(GatewayHaTest)
#include "gateway_ha_test.moc"
