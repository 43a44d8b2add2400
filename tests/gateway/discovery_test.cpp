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
using brimal::gateway::moduleNodeId;
using brimal::gateway::Topics;

namespace {
const QRegularExpression kIdText(QStringLiteral("^[a-zA-Z0-9_-]+$"));

// Every string of up to `length` characters from `alphabet`.
QStringList allStrings(const QString& alphabet, int length) {
    QStringList all{QString()};
    QStringList last{QString()};
    for (int k = 0; k < length; ++k) {
        QStringList next;
        for (const QString& s : std::as_const(last))
            for (const QChar c : alphabet)
                next << s + c;
        all << next;
        last = next;
    }
    return all;
}
} // namespace

class DiscoveryTest : public QObject {
    Q_OBJECT
private slots:
    void escapes_data();
    void escapes();
    void distinctNamesStayDistinct();
    void entitiesOfAModule();
    void aShardKeepsTheModulesIds();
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
    QTest::newRow("escape look-alike") << "hall-1_sdoor-1"
                                       << "hall-1_usdoor-1";
    QTest::newRow("case kept") << "Gate_2"
                               << "Gate_u2";
    QTest::newRow("dot, as client ids have") << "gw.1"
                                             << "gw_x2E1";
    QTest::newRow("two UTF-8 bytes") << "zäh"
                                     << "z_xC3_xA4h";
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
    const QStringList names = allStrings(QStringLiteral("a_/sux-2.É"), 3);
    QHash<QString, QString> byId;
    for (const QString& name : names) {
        const QString id = discoveryEscape(name);
        QVERIFY2(name.isEmpty() || kIdText.match(id).hasMatch(), qPrintable(id));
        const QString other = byId.value(id, name);
        QVERIFY2(other == name, qPrintable(name + " and " + other + ": " + id));
        byId.insert(id, name);
    }
    // A client id and a module name: "a/b" of "c" is not "a" of "b/c".
    const QStringList parts = allStrings(QStringLiteral("a_/-"), 2);
    QHash<QString, std::pair<QString, QString>> byNode;
    for (const QString& client : parts)
        for (const QString& module : parts) {
            const QString node = moduleNodeId(client, module);
            QVERIFY2(kIdText.match(node).hasMatch(), qPrintable(node));
            const auto other = byNode.constFind(node);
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
        const Discovery discovery(QStringLiteral("ha"), topics, commands);
        const auto configs =
            discovery.moduleConfigs(QStringLiteral("hall-1/door-1"), module, {}, true);
        // Four inputs and the dropped count; with commands a switch and a
        // number per input and the reboot button; without, those emptied.
        QCOMPARE(configs.size(), 4 + 1 + 9);
        QStringList published;
        QStringList emptied;
        for (const auto& m : configs)
            (m.payload.isEmpty() ? emptied : published) << m.topic;
        QCOMPARE(published.size(), commands ? 14 : 5);
        QVERIFY(published.contains("ha/binary_sensor/brimal-gw1__hall-1_sdoor-1/input-3/config"));
        QCOMPARE(published.contains("ha/number/brimal-gw1__hall-1_sdoor-1/bounce-0/config"),
                 commands);
        // Clearing a module empties all it may ever have had.
        QStringList all = discovery.moduleConfigTopics(QStringLiteral("hall-1/door-1"));
        QStringList seen = published + emptied;
        all.sort();
        seen.sort();
        QCOMPARE(seen, all);
    }
}

// Shard 2 of a fleet is a gateway device of its own; a module it watches is
// the device it would be under any shard, reached through shard 2's.
void DiscoveryTest::aShardKeepsTheModulesIds() {
    const Topics alone(QStringLiteral("plant"), QStringLiteral("gw1"));
    const Topics shard(QStringLiteral("plant"), QStringLiteral("gw1"), QStringLiteral("gw1-2"));
    const QString name = QStringLiteral("door-1");
    const auto configOf = [&](const Topics& topics) {
        const Discovery discovery(QStringLiteral("ha"), topics, false);
        return discovery.moduleConfig(name, topics.module(name), {}, false, 0);
    };
    const Discovery::Message before = configOf(alone);
    const Discovery::Message after = configOf(shard);
    QCOMPARE(after.topic, before.topic);
    const QJsonObject body = QJsonDocument::fromJson(after.payload).object();
    const QJsonObject old = QJsonDocument::fromJson(before.payload).object();
    QCOMPARE(body.value("unique_id"), old.value("unique_id"));
    QCOMPARE(body.value("unique_id").toString(), "brimal-gw1__door-1__input-0");
    QCOMPARE(body.value("device").toObject().value("identifiers"),
             old.value("device").toObject().value("identifiers"));
    QCOMPARE(body.value("device").toObject().value("via_device").toString(), "brimal-gw1-2");
    QCOMPARE(body.value("availability").toArray().first().toObject().value("topic").toString(),
             "plant/gateway/gw1-2/status");

    const Discovery discovery(QStringLiteral("ha"), shard, false);
    QStringList topics;
    for (const Discovery::Message& m : discovery.gatewayConfigs()) {
        topics << m.topic;
        const QJsonObject config = QJsonDocument::fromJson(m.payload).object();
        QVERIFY2(config.value("unique_id").toString().startsWith("brimal-gw1-2__"),
                 m.payload.constData());
    }
    QCOMPARE(topics, discovery.gatewayConfigTopics());
    QVERIFY(topics.contains("ha/binary_sensor/brimal-gw1-2/status/config"));
    QCOMPARE(shard.gatewayStatus(), "plant/gateway/gw1-2/status");
    QCOMPARE(shard.module(name), alone.module(name));
}

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "discovery_test.moc"
