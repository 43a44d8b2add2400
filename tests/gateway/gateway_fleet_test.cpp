// Gateways of a fleet on one broker, each with the same configuration and a
// shard of its own: every module watched by exactly one of them, each under
// a client id of its own, the modules' Home Assistant ids the same whoever
// watches them, and no gateway emptying what another publishes.
#include "gateway/discovery.h"
#include "gateway/shard.h"
#include "tests/gateway/gateway_harness.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

using namespace brimal::test;
using brimal::gateway::shardOf;

namespace {
const QString kDiscovery = QStringLiteral("ha");

QJsonObject jsonOf(const std::optional<QByteArray>& bytes) {
    return QJsonDocument::fromJson(bytes.value_or("")).object();
}

QJsonArray listOf(const std::optional<QByteArray>& bytes) {
    return QJsonDocument::fromJson(bytes.value_or("")).array();
}

// The config of a module's first input, and what Home Assistant takes from it.
QString inputConfigTopic(const QString& module) {
    return kDiscovery + QStringLiteral("/binary_sensor/brimal-gw1__%1/input-0/config").arg(module);
}

// Adds a module to the gateway's configuration file.
bool addModule(const GatewayProcess& gateway, const ModuleAt& module) {
    QFile file(gateway.configPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray list = config.value("modules").toArray();
    list.append(QJsonObject{{"name", module.name}, {"host", "127.0.0.1"}, {"port", module.port}});
    config.insert("modules", list);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(config).toJson()) > 0;
}

// Shards 1/2 and 2/2 of one configuration, in gateways[1] and gateways[2].
bool startShards(GatewayProcess (&gateways)[3], quint16 brokerPort,
                 const QList<ModuleAt>& modules) {
    for (const int s : {1, 2})
        if (!gateways[s].start(
                brokerPort, modules,
                {.discoveryPrefix = kDiscovery,
                 .perComponent = true,
                 .arguments = {QStringLiteral("--shard"), QStringLiteral("%1/2").arg(s)}}))
            return false;
    return true;
}

// The topics of `module` that only its gateway's mistake would empty: all
// but the dropped count and the command entities, which the gateway that
// watches it empties at its start.
bool guarded(const QString& topic, const QString& module) {
    const QString base = kPrefix + u'/' + module + u'/';
    if (topic.startsWith(base))
        return !topic.endsWith(QStringLiteral("/dropped"));
    return topic.contains(QStringLiteral("/brimal-gw1__%1/").arg(module)) &&
           (topic.contains(QStringLiteral("/input-")) ||
            topic.contains(QStringLiteral("/dropped/")));
}
} // namespace

class GatewayFleetTest : public QObject {
    Q_OBJECT
private slots:
    void twoShardsShareOneBroker();
    void aShardEmptiesOnlyModulesInNoShard();
};

void GatewayFleetTest::twoShardsShareOneBroker() {
    constexpr int kModules = 8;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules + 1); // the last one added by a reload
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(QStringLiteral("plant/#")));
    QVERIFY(probe.subscribe(kDiscovery + QStringLiteral("/#")));
    QList<ModuleAt> modules;
    QStringList ofShard[3];
    for (int k = 1; k <= kModules; ++k) {
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
        ofShard[shardOf(modules.back().name, 2)] << modules.back().name;
    }
    QVERIFY(!ofShard[1].isEmpty() && !ofShard[2].isEmpty());
    GatewayProcess gateways[3];
    QVERIFY(startShards(gateways, broker.port(), modules));
    for (const ModuleAt& m : modules)
        EXPECT_MODULE(probe, m.name, {"online", "0000"});

    for (const int s : {1, 2}) {
        const QString own = QStringLiteral("plant/gateway/gw1-%1/").arg(s);
        QVERIFY(probe.waitForPayload(own + "status", "online"));
        // Its info counts its own shard's modules, all of them online...
        QVERIFY2(probe.waitFor([&](const QList<MqttMessage>&) {
            const QJsonObject info = jsonOf(probe.lastPayload(own + "info"));
            return info.value("online").toInt() == ofShard[s].size();
        }),
                 probe.lastPayload(own + "info").value_or("(none)").constData());
        const QJsonObject info = jsonOf(probe.lastPayload(own + "info"));
        QCOMPARE(info.value("modules").toInt(), int(ofShard[s].size()));
        QCOMPARE(info.value("shard").toInt(), s);
        QCOMPARE(info.value("of").toInt(), 2);
        // ...and its list names them alone.
        QCOMPARE(listOf(probe.lastPayload(own + "modules")),
                 QJsonArray::fromStringList(ofShard[s]));
        // Each module is online in the log of one gateway only: the one whose
        // watch publishes it.
        for (const QString& name : std::as_const(ofShard[s]))
            QVERIFY2(gateways[s].waitForError(name + ": online\n", 5000),
                     qPrintable(gateways[s].errors()));
        for (const QString& name : std::as_const(ofShard[3 - s]))
            QVERIFY2(!gateways[s].errors().contains(name + ": "), qPrintable(gateways[s].errors()));
    }
    // Each module has one client: a single gateway connected to it.
    const QString status = sim.status();
    for (int k = 1; k <= kModules; ++k)
        QVERIFY2(
            status.contains(QRegularExpression(QStringLiteral("\\[%1\\][^\\n]*clients 1,").arg(k))),
            qPrintable(status));
    // Nothing of a gateway without a shard.
    for (const MqttMessage& m : probe.messages())
        QVERIFY2(!m.topic.startsWith("plant/gateway/gw1/"), qPrintable(m.topic));

    // The modules' Home Assistant ids carry no shard; each points at its
    // shard's gateway device, which is one of its own.
    for (const int s : {1, 2}) {
        const QJsonObject gateway = jsonOf(probe.lastPayload(
            kDiscovery + QStringLiteral("/binary_sensor/brimal-gw1-%1/status/config").arg(s)));
        QCOMPARE(gateway.value("unique_id").toString(),
                 QStringLiteral("brimal-gw1-%1__status").arg(s));
        for (const QString& name : std::as_const(ofShard[s])) {
            const QJsonObject config = jsonOf(probe.lastPayload(inputConfigTopic(name)));
            QCOMPARE(config.value("unique_id").toString(),
                     QStringLiteral("brimal-gw1__%1__input-0").arg(name));
            const QJsonObject device = config.value("device").toObject();
            QCOMPARE(device.value("identifiers"), QJsonArray{"brimal-gw1__" + name});
            QCOMPARE(device.value("via_device").toString(), QStringLiteral("brimal-gw1-%1").arg(s));
        }
    }
    // Every config is a module's, with no shard in it, or a shard's device.
    for (const MqttMessage& m : probe.messages()) {
        if (!m.topic.startsWith(kDiscovery + u'/') || m.payload.isEmpty())
            continue;
        const QString node = m.topic.section(u'/', 2, 2);
        const QString id = jsonOf(m.payload).value("unique_id").toString();
        QVERIFY2(id.startsWith(node + "__"), qPrintable(m.topic + ": " + id));
        QVERIFY2(node.startsWith("brimal-gw1__m") || node == "brimal-gw1-1" ||
                     node == "brimal-gw1-2",
                 qPrintable(m.topic));
    }

    // A reload reads the file again under the same shard: the module added
    // goes to its shard's gateway alone.
    const QString added = QStringLiteral("m%1").arg(kModules + 1);
    const int owner = shardOf(added, 2);
    for (const int s : {1, 2}) {
        QVERIFY(addModule(gateways[s], {added, sim.port(kModules + 1)}));
        gateways[s].signal(SIGHUP);
        QVERIFY2(gateways[s].waitForError(
                     QStringLiteral("configuration reloaded: %1 modules, %2 of them in shard %3/2")
                         .arg(kModules + 1)
                         .arg(ofShard[s].size() + (s == owner ? 1 : 0))
                         .arg(s),
                     5000),
                 qPrintable(gateways[s].errors()));
    }
    EXPECT_MODULE(probe, added, {"online", "0000"});
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return jsonOf(probe.lastPayload(QStringLiteral("plant/gateway/gw1-%1/info").arg(owner)))
                   .value("modules")
                   .toInt() == ofShard[owner].size() + 1;
    }));
    QVERIFY(sim.status().contains(
        QRegularExpression(QStringLiteral("\\[%1\\][^\\n]*clients 1,").arg(kModules + 1))));
    QVERIFY(!gateways[3 - owner].errors().contains(added + ": "));

    // A change is published by the gateway that watches the module.
    sim.command(QStringLiteral("set %1:1 1").arg(ofShard[2].first().mid(1)));
    QVERIFY(probe.waitForPayload(topicOf(ofShard[2].first(), "input/1"), "1"));

    // Shard 1 stops: its modules go offline with it, shard 2's stay online.
    gateways[1].signal(SIGTERM);
    QVERIFY(probe.waitForPayload("plant/gateway/gw1-1/status", "offline"));
    QCOMPARE(gateways[1].waitForExit(10000), 0);
    for (const ModuleAt& m : modules)
        QCOMPARE(probe.lastPayload(topicOf(m.name, "status")),
                 QByteArray(ofShard[1].contains(m.name) ? "offline" : "online"));
    QCOMPARE(probe.lastPayload("plant/gateway/gw1-2/status"), QByteArray("online"));
}

// A fleet that was one shard becomes two: the first one's earlier list names
// modules that are now the second's, and one that is in no shard any more.
void GatewayFleetTest::aShardEmptiesOnlyModulesInNoShard() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 5);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(QStringLiteral("plant/#")));
    QVERIFY(probe.subscribe(kDiscovery + QStringLiteral("/#")));
    QList<ModuleAt> modules;
    QStringList second;
    for (int k = 1; k <= 4; ++k) {
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
        if (shardOf(modules.back().name, 2) == 2)
            second << modules.back().name;
    }
    QVERIFY(!second.isEmpty() && second.size() < 4);
    // Last in the sorted list, so that its topics are the last ones emptied.
    const QString retired = QStringLiteral("retired");
    {
        GatewayProcess alone;
        QVERIFY(alone.start(broker.port(), modules + QList<ModuleAt>{{retired, sim.port(5)}},
                            {.discoveryPrefix = kDiscovery,
                             .perComponent = true,
                             .arguments = {"--shard", "1/1"}}));
        EXPECT_MODULE(probe, retired, {"online", "0000"});
        for (const ModuleAt& m : std::as_const(modules))
            EXPECT_MODULE(probe, m.name, {"online", "0000"});
        QVERIFY(probe.lastPayload(inputConfigTopic(second.first())).has_value());
        alone.signal(SIGTERM);
        QCOMPARE(alone.waitForExit(10000), 0);
    }

    probe.clear();
    GatewayProcess gateways[3];
    QVERIFY(startShards(gateways, broker.port(), modules));
    for (const ModuleAt& m : std::as_const(modules))
        EXPECT_MODULE(probe, m.name, {"online", "0000"});
    // The module in no shard is emptied, configs last...
    const QString lastConfig =
        brimal::gateway::Discovery(kDiscovery, brimal::gateway::Topics(kPrefix, "gw1"), false,
                                   {.perComponent = true})
            .moduleConfigTopics(retired)
            .last();
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return probe.lastPayload(lastConfig) == QByteArray(); }));
    QVERIFY(probe.lastPayload(topicOf(retired, "status")) == QByteArray());
    // Said on its standard error, which may reach us after the broker's news.
    QVERIFY2(gateways[1].waitForError(retired + ": no longer configured", 10000),
             qPrintable(gateways[1].errors()));
    // ...and nothing of the modules that moved to the second shard.
    for (const MqttMessage& m : probe.messages())
        for (const QString& name : std::as_const(second))
            QVERIFY2(!(m.payload.isEmpty() && guarded(m.topic, name)), qPrintable(m.topic));
    QVERIFY2(!gateways[1].errors().contains(second.first() + ": no longer configured"),
             qPrintable(gateways[1].errors()));

    MqttProbe late;
    CONNECT(late, broker.host(), broker.port());
    QVERIFY(late.subscribe(QStringLiteral("plant/#")));
    QVERIFY(late.subscribe(kDiscovery + QStringLiteral("/#")));
    for (const ModuleAt& m : std::as_const(modules)) {
        EXPECT_MODULE(late, m.name, {"online", "0000"});
        QVERIFY(late.waitFor([&](const QList<MqttMessage>&) {
            return late.lastPayload(inputConfigTopic(m.name)).has_value();
        }));
    }
    QVERIFY(!late.lastPayload(topicOf(retired, "status")).has_value());
}

QTEST_GUILESS_MAIN(GatewayFleetTest)
#include "gateway_fleet_test.moc"
