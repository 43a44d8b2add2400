// Names in Home Assistant's discovery topics: two module names never meet in
// one id, and the ids hold only what the topics allow.
#include "gateway/discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using brimal::gateway::Discovery;
using brimal::gateway::discoveryEscape;
using brimal::gateway::gatewayNodeId;
using brimal::gateway::InputLabels;
using brimal::gateway::moduleNodeId;
using brimal::gateway::Topics;

namespace {
// The plus sign means an empty id does not match, so a caller that allows an empty name has to
// test for it separately.
const QRegularExpression kIdText(QStringLiteral("^[a-zA-Z0-9_-]+$"));

// Every string of up to `length` characters from `alphabet`.
QStringList allStrings(const QString& alphabet, int length) {
    // Both lists start with the empty string, so it is part of the result and is the seed for
    // length one. Ten characters and a length of 3 give 1 + 10 + 100 + 1000 = 1111 strings.
    QStringList all{QString()};
    QStringList last{QString()};
    for (int k = 0; k < length; ++k) {
        QStringList next;
        // Only the strings of the previous round are extended, so each length is built once and
        // nothing is repeated as long as the alphabet has no repeated character. The alphabet is
        // walked by QChar, so each of its characters must fit in one UTF-16 unit.
        for (const QString& s : std::as_const(last))
            for (const QChar c : alphabet)
                next << s + c;
        all << next;
        last = next;
    }
    return all;
}
} // namespace

// Qt Test runs the private slots as tests, in the order they are declared. A slot whose name ends
// in _data is not a test itself: it fills the table for the slot of the same name, which then runs
// once per row.
class DiscoveryTest : public QObject {
    Q_OBJECT
private slots:
    void escapes_data();
    void escapes();
    void distinctNamesStayDistinct();
    void entitiesOfAModule();
    void aShardKeepsTheModulesIds();
    void nodeIds_data();
    void nodeIds();
    void oneConfigPerDevice_data();
    void oneConfigPerDevice();
    void labelsReachTheBinarySensors();
};

void DiscoveryTest::escapes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << "door-1"
                           << "door-1";
    QTest::newRow("segments") << "hall-1/door-1"
                              << "hall-1_sdoor-1";
    QTest::newRow("underscore") << "hall-1_door-1"
                                << "hall-1_udoor-1";
    // The underscore is itself escaped, to "_u", and the "s" after it stays. That keeps this name
    // apart from "hall-1/door-1", whose slash becomes "_s".
    QTest::newRow("escape look-alike") << "hall-1_sdoor-1"
                                       << "hall-1_usdoor-1";
    QTest::newRow("case kept") << "Gate_2"
                               << "Gate_u2";
    // Other characters become "_x" and two upper-case hex digits per UTF-8 byte. The dot is 2E,
    // and because the width is fixed, the "1" after it cannot be read as part of the code.
    QTest::newRow("dot, as client ids have") << "gw.1"
                                             << "gw_x2E1";
    QTest::newRow("two UTF-8 bytes") << "zäh"
                                     << "z_xC3_xA4h";
    // In a QString this character is a surrogate pair. It has to be encoded as one code point of
    // four bytes, not as two halves.
    QTest::newRow("beyond the first plane") << "a\U0001F600"
                                            << "a_xF0_x9F_x98_x80";
}

void DiscoveryTest::escapes() {
    QFETCH(QString, name);
    QFETCH(QString, id);
    QCOMPARE(discoveryEscape(name), id);
}

// Short strings of the characters the escapes are made of cover every way
// two escapes could run into each other.
void DiscoveryTest::distinctNamesStayDistinct() {
    // The alphabet holds the escaped characters, the letters that follow an underscore in an
    // escape, a hex digit, and É, which takes two bytes in UTF-8. Three places are enough to put a
    // raw look-alike such as "_s" next to another escape.
    const QStringList names = allStrings(QStringLiteral("a_/sux-2.É"), 3);
    QHash<QString, QString> byId;
    for (const QString& name : names) {
        const QString id = discoveryEscape(name);
        // The empty name is let through here because its id may be empty too; it still takes part
        // in the search for duplicates.
        QVERIFY2(name.isEmpty() || kIdText.match(id).hasMatch(), qPrintable(id));
        // An id not seen before falls back to the current name, so the comparison below fails only
        // when a different name already holds the id.
        const QString other = byId.value(id, name);
        QVERIFY2(other == name, qPrintable(name + " and " + other + ": " + id));
        byId.insert(id, name);
    }
    // A client id and a module name: "a/b" of "c" is not "a" of "b/c".
    const QStringList parts = allStrings(QStringLiteral("a_/-"), 2);
    // The 21 parts give 441 pairs, with an empty client id or module name among them. Even those
    // must yield a valid id that no other pair has.
    QHash<QString, std::pair<QString, QString>> byNode;
    for (const QString& client : parts)
        for (const QString& module : parts) {
            // The two names are joined by a double underscore, which escaping does not produce
            // because an escaped underscore is followed by a letter. So "a/b" with "c" ends in
            // "a_sb__c", while "a" with "b/c" ends in "a__b_sc".
            const QString node = moduleNodeId(client, module);
            QVERIFY2(kIdText.match(node).hasMatch(), qPrintable(node));
            const auto other = byNode.constFind(node);
            // Each pair comes up once, so any hit is a real collision. The pair already stored is
            // needed for the message, which is why this looks up an iterator and not a default
            // value.
            if (other != byNode.cend())
                QFAIL(qPrintable(client + "|" + module + " and " + other->first + "|" +
                                 other->second + ": " + node));
            byNode.insert(node, {client, module});
        }
}

void DiscoveryTest::entitiesOfAModule() {
    const Topics topics(QStringLiteral("plant"), QStringLiteral("gw1"));
    const QString module = topics.module(QStringLiteral("hall-1/door-1"));
    for (const bool commands : {false, true}) {
        // With perComponent each entity has a config topic of its own, so both the offered and the
        // withdrawn entities can be counted as messages.
        const Discovery discovery(QStringLiteral("ha"), topics, commands, {.perComponent = true});
        const auto configs =
            discovery.moduleConfigs(QStringLiteral("hall-1/door-1"), module, {}, {}, true);
        // Four inputs and the dropped count; with commands a switch and a
        // number per input and the reboot button; without, those emptied.
        QCOMPARE(configs.size(), 4 + 1 + 9);
        QStringList published;
        QStringList emptied;
        // An empty payload on a discovery topic makes Home Assistant drop the entity, so such a
        // message counts as a removal and not as a config.
        for (const auto& m : configs)
            (m.payload.isEmpty() ? emptied : published) << m.topic;
        // With commands all 14 are offered: 4 inputs, the dropped count, 4 switches, 4 numbers and
        // the button. Without them 5 are offered and the other 9 are sent empty.
        QCOMPARE(published.size(), commands ? 14 : 5);
        QVERIFY(published.contains("ha/binary_sensor/brimal-gw1__hall-1_sdoor-1/input-3/config"));
        QCOMPARE(published.contains("ha/number/brimal-gw1__hall-1_sdoor-1/bounce-0/config"),
                 commands);
        // Clearing a module empties all it may ever have had.
        QStringList all = discovery.moduleConfigTopics(QStringLiteral("hall-1/door-1"));
        QStringList seen = published + emptied;
        // Sorting takes the order out of the comparison, but a missing, extra or doubled topic
        // still fails it.
        all.sort();
        seen.sort();
        QCOMPARE(seen, all);
    }
}

// Shard 2 of a fleet is a gateway device of its own; a module it watches is
// the device it would be under any shard, reached through shard 2's.
void DiscoveryTest::aShardKeepsTheModulesIds() {
    const Topics alone(QStringLiteral("plant"), QStringLiteral("gw1"));
    // The third argument names the gateway device of the shard, while the client id stays "gw1".
    // Module ids must follow the client id, and the gateway's own topics and ids the shard's name.
    const Topics shard(QStringLiteral("plant"), QStringLiteral("gw1"), QStringLiteral("gw1-2"));
    const QString name = QStringLiteral("door-1");
    const auto configOf = [&](const Topics& topics) {
        const Discovery discovery(QStringLiteral("ha"), topics, false, {.perComponent = true});
        // The last argument picks one entity by its index; 0 is the first input, as the unique_id
        // below shows.
        return discovery.moduleConfig(name, topics.module(name), {}, {}, false, 0);
    };
    const Discovery::Message before = configOf(alone);
    const Discovery::Message after = configOf(shard);
    // The topic and the unique_id are what Home Assistant knows the entity by. If either changed
    // with the shard, moving a module between shards would leave a second entity behind.
    QCOMPARE(after.topic, before.topic);
    const QJsonObject body = QJsonDocument::fromJson(after.payload).object();
    const QJsonObject old = QJsonDocument::fromJson(before.payload).object();
    QCOMPARE(body.value("unique_id"), old.value("unique_id"));
    // The literal makes sure the equality above is not just two absent values.
    QCOMPARE(body.value("unique_id").toString(), "brimal-gw1__door-1__input-0");
    QCOMPARE(body.value("device").toObject().value("identifiers"),
             old.value("device").toObject().value("identifiers"));
    // The link to the gateway and the availability topic are the parts that must differ, since the
    // module is now reached through the shard and goes offline with it.
    QCOMPARE(body.value("device").toObject().value("via_device").toString(), "brimal-gw1-2");
    QCOMPARE(body.value("availability").toArray().first().toObject().value("topic").toString(),
             "plant/gateway/gw1-2/status");

    const Discovery discovery(QStringLiteral("ha"), shard, false, {.perComponent = true});
    QStringList topics;
    for (const Discovery::Message& m : discovery.gatewayConfigs()) {
        topics << m.topic;
        const QJsonObject config = QJsonDocument::fromJson(m.payload).object();
        QVERIFY2(config.value("unique_id").toString().startsWith("brimal-gw1-2__"),
                 m.payload.constData());
    }
    // The order counts here too: the topic list has to match the messages one for one.
    QCOMPARE(topics, discovery.gatewayConfigTopics());
    QVERIFY(topics.contains("ha/binary_sensor/brimal-gw1-2/status/config"));
    QCOMPARE(shard.gatewayStatus(), "plant/gateway/gw1-2/status");
    QCOMPARE(shard.module(name), alone.module(name));
}

void DiscoveryTest::nodeIds_data() {
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("module");
    QTest::newRow("the default client id") << "brimal-gateway"
                                           << "brimal-gateway"
                                           << "brimal-gateway__door-1";
    // An id that already starts with "brimal" gets no second prefix, whether or not a hyphen
    // follows, but it is still escaped.
    QTest::newRow("one of our own") << "brimal_2"
                                    << "brimal_u2"
                                    << "brimal_u2__door-1";
    QTest::newRow("any other") << "gw1"
                               << "brimal-gw1"
                               << "brimal-gw1__door-1";
    // Only the start of the id counts, and the next row shows that the match is case-sensitive.
    QTest::newRow("brimal further on") << "plant-brimal"
                                       << "brimal-plant-brimal"
                                       << "brimal-plant-brimal__door-1";
    QTest::newRow("the case matters") << "Brimal"
                                      << "brimal-Brimal"
                                      << "brimal-Brimal__door-1";
}

void DiscoveryTest::nodeIds() {
    QFETCH(QString, clientId);
    QFETCH(QString, gateway);
    QFETCH(QString, module);
    QCOMPARE(gatewayNodeId(clientId), gateway);
    QCOMPARE(moduleNodeId(clientId, QStringLiteral("door-1")), module);
    // The gateway's device is named after its client id alone.
    const Topics topics(QStringLiteral("plant"), clientId);
    const QJsonObject config =
        QJsonDocument::fromJson(
            Discovery(QStringLiteral("ha"), topics, false).gatewayConfigs().first().payload)
            .object();
    // The name shown to people is the raw client id, without prefix or escapes: "brimal_2" stays
    // as it is although its node id is "brimal_u2".
    QCOMPARE(config.value("dev").toObject().value("name").toString(), clientId);
}

void DiscoveryTest::oneConfigPerDevice_data() {
    QTest::addColumn<bool>("commands");
    QTest::addColumn<bool>("clearOthers");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("removed"); // the platform alone
    const QStringList inputs{"dropped", "input-0", "input-1", "input-2", "input-3"};
    const QStringList commands{"bounce-0",     "bounce-1",     "bounce-2",
                               "bounce-3",     "processing-0", "processing-1",
                               "processing-2", "processing-3", "reboot"};
    // Clearing is asked for here as well, but with commands every component is offered, so there
    // is nothing to remove.
    QTest::newRow("commands") << true << true << false << QStringList(inputs + commands)
                              << QStringList();
    // The first config without commands still lists the nine command components, as removals;
    // later ones leave them out.
    QTest::newRow("no commands, first") << false << true << false << inputs << commands;
    QTest::newRow("no commands, later") << false << false << false << inputs << QStringList();
    QTest::newRow("a JSON state") << true << false << true << QStringList(inputs + commands)
                                  << QStringList();
}

void DiscoveryTest::oneConfigPerDevice() {
    QFETCH(bool, commands);
    QFETCH(bool, clearOthers);
    QFETCH(bool, json);
    QFETCH(QStringList, offered);
    QFETCH(QStringList, removed);
    const Topics topics(QStringLiteral("plant"), QStringLiteral("gw1"));
    const QString name = QStringLiteral("hall-1/door-1");
    const Discovery discovery(QStringLiteral("ha"), topics, commands, {.jsonState = json});
    // The count stays 1 whether or not others are cleared, because removals travel inside the same
    // message.
    QCOMPARE(discovery.moduleConfigCount(clearOthers), 1);
    const QJsonObject info{{"type", 1}, {"name", "Brimal-1"}, {"version", "1.2"}, {"serial", 7}};
    const auto configs = discovery.moduleConfigs(name, topics.module(name), info, {}, clearOthers);
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs[0].topic, "ha/device/brimal-gw1__hall-1_sdoor-1/config");
    QCOMPARE(discovery.moduleConfigTopics(name), QStringList{configs[0].topic});
    const QJsonObject config = QJsonDocument::fromJson(configs[0].payload).object();
    // The serial number goes in as a JSON number and must come out as a string.
    QCOMPARE(config.value("dev").toObject().value("serial_number"), "7");
    QCOMPARE(config.value("dev").toObject().value("via_device"), "brimal-gw1");
    QCOMPARE(config.value("o").toObject().value("name"), "brimal-gateway");
    QCOMPARE(config.value("availability").toArray().size(), 2);
    // Without a JSON state the key is absent, which toString() turns into an empty string.
    QCOMPARE(config.value("state_topic").toString(), json ? "plant/hall-1/door-1/state" : "");
    const QJsonObject cmps = config.value("cmps").toObject();
    QStringList seenOffered;
    QStringList seenRemoved;
    for (auto it = cmps.begin(); it != cmps.end(); ++it) {
        const QJsonObject c = it->toObject();
        QVERIFY2(c.contains("p"), qPrintable(it.key()));
        // In a device config, a component that holds nothing but its platform "p" tells Home
        // Assistant to remove it. The other checks apply to offered components only.
        if (c.size() == 1) {
            seenRemoved << it.key();
            continue;
        }
        seenOffered << it.key();
        // The id has the same form as with a topic per component, so the choice between the two
        // layouts does not change an entity's identity.
        QCOMPARE(c.value("unique_id").toString(), "brimal-gw1__hall-1_sdoor-1__" + it.key());
        // With a JSON state the shared topic serves; else each names its own.
        QCOMPARE(c.contains("state_topic"), !json && it.key() != "reboot");
    }
    seenOffered.sort();
    seenRemoved.sort();
    offered.sort();
    removed.sort();
    QCOMPARE(seenOffered, offered);
    QCOMPARE(seenRemoved, removed);
    if (json) {
        // With one shared state each component picks its value by index, so the number in the key
        // and the one in the template must agree. An option that is null gives None; a duration of
        // 5 shows as 100.
        QCOMPARE(cmps.value("input-2").toObject().value("value_template"),
                 "{{ value_json.inputs[2] }}");
        QCOMPARE(cmps.value("bounce-1").toObject().value("value_template"),
                 "{{ None if value_json.options[1] is none else value_json.options[1].duration "
                 "* 20 }}");
    }
    // Without commands bounce-0 is either missing or only a removal, and both read as Undefined. A
    // default QJsonValue would be Null and would not compare equal.
    QCOMPARE(cmps.value("bounce-0").toObject().value("device_class"),
             commands ? QJsonValue("duration") : QJsonValue(QJsonValue::Undefined));

    // The gateway's own device: its three entities in one config.
    const auto own = discovery.gatewayConfigs();
    QCOMPARE(own.size(), 1);
    QCOMPARE(own[0].topic, "ha/device/brimal-gw1/config");
    QCOMPARE(discovery.gatewayConfigTopics(), QStringList{own[0].topic});
    // QJsonObject returns its keys sorted, so this list has to be in alphabetical order.
    QCOMPARE(QJsonDocument::fromJson(own[0].payload).object().value("cmps").toObject().keys(),
             (QStringList{"modules", "online", "status"}));
}

void DiscoveryTest::labelsReachTheBinarySensors() {
    const Topics topics(QStringLiteral("plant"), QStringLiteral("gw1"));
    // Entry 1 stays empty and entry 3 gets a class but no name. This shows that the name and the
    // class fall back independently: a missing name becomes "Input" and the index, a missing class
    // is left out.
    InputLabels labels{};
    labels[0] = {"Front door", "door"};
    labels[2] = {"Hall motion", "motion"};
    labels[3] = {{}, "window"};
    const QString name = QStringLiteral("m1");
    // Both layouts are reduced to one map from component key to config, so the same checks below
    // serve for either.
    for (const bool perComponent : {false, true}) {
        const Discovery discovery(QStringLiteral("ha"), topics, false,
                                  {.perComponent = perComponent});
        QHash<QString, QJsonObject> inputs;
        for (const auto& m :
             discovery.moduleConfigs(name, topics.module(name), {}, labels, false)) {
            const QJsonObject config = QJsonDocument::fromJson(m.payload).object();
            if (perComponent) {
                // Counted from 0, section 3 of "ha/binary_sensor/brimal-gw1__m1/input-0/config" is
                // "input-0", the same key the single device config uses in "cmps".
                inputs.insert(m.topic.section(u'/', 3, 3), config);
                continue;
            }
            const QJsonObject cmps = config.value("cmps").toObject();
            for (auto it = cmps.begin(); it != cmps.end(); ++it)
                inputs.insert(it.key(), it->toObject());
        }
        QCOMPARE(inputs.value("input-0").value("name"), "Front door");
        QCOMPARE(inputs.value("input-0").value("device_class"), "door");
        QCOMPARE(inputs.value("input-1").value("name"), "Input 1");
        QVERIFY(!inputs.value("input-1").contains("device_class"));
        QCOMPARE(inputs.value("input-2").value("name"), "Hall motion");
        QCOMPARE(inputs.value("input-2").value("device_class"), "motion");
        QCOMPARE(inputs.value("input-3").value("name"), "Input 3");
        QCOMPARE(inputs.value("input-3").value("device_class"), "window");
    }
}

// The tests need no display, so this main creates a QCoreApplication. The moc include below must
// stay because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(DiscoveryTest)
#include "discovery_test.moc"
