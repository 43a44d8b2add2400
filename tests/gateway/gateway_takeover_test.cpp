// Three shards with takeover on one broker: a shard killed has its modules
// taken by the others within its will's time, and handed back when it comes
// again, each module watched by one shard throughout and never published
// offline.
#include "gateway/shard.h"
#include "tests/gateway/gateway_harness.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace brimal::test;
using brimal::gateway::shardOf;

namespace {
constexpr int kShards = 3;
constexpr int kModules = 30;
constexpr int kKeepAliveS = 5; // libmosquitto's least

GatewaySetup shardSetup(int k) {
    return {.keepAliveS = kKeepAliveS,
            .arguments = {QStringLiteral("--shard"), QStringLiteral("%1/%2").arg(k).arg(kShards)},
            .top = QJsonObject{{"fleet", QJsonObject{{"takeover", true}}}}};
}

// The simulator's clients of each module, from its status: module K at [K].
QMap<int, int> clientsPerModule(SimProcess& sim) {
    QMap<int, int> clients;
    static const QRegularExpression line(QStringLiteral("\\[(\\d+)\\][^\\n]*clients (\\d+),"));
    const QString status = sim.status();
    for (auto it = line.globalMatch(status); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        clients[m.captured(1).toInt()] = m.captured(2).toInt();
    }
    return clients;
}

bool eachWatchedOnce(SimProcess& sim) {
    const QMap<int, int> clients = clientsPerModule(sim);
    if (clients.size() != kModules)
        return false;
    return std::all_of(clients.cbegin(), clients.cend(), [](int n) { return n == 1; });
}

QJsonArray liveOf(const MqttProbe& probe, int k) {
    const auto info = probe.lastPayload(QStringLiteral("plant/gateway/gw1-%1/info").arg(k));
    return QJsonDocument::fromJson(info.value_or("")).object().value("live").toArray();
}

// Modules whose status was published offline since the probe's last clear.
QStringList offlines(const MqttProbe& probe) {
    QStringList found;
    for (const MqttMessage& m : probe.messages())
        if (!m.topic.startsWith(QStringLiteral("plant/gateway/")) &&
            m.topic.endsWith(QStringLiteral("/status")) && m.payload != "online")
            found << m.topic + u' ' + QString::fromUtf8(m.payload);
    return found;
}
} // namespace

class GatewayTakeoverTest : public QObject {
    Q_OBJECT
private slots:
    void aDeadShardsModulesAreTakenAndHandedBack();
};

void GatewayTakeoverTest::aDeadShardsModulesAreTakenAndHandedBack() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(QStringLiteral("plant/+/status")));
    QVERIFY(probe.subscribe(QStringLiteral("plant/gateway/+/info")));
    QList<ModuleAt> modules;
    QStringList ofShard[kShards + 1];
    for (int k = 1; k <= kModules; ++k) {
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
        ofShard[shardOf(modules.back().name, kShards)] << modules.back().name;
    }
    // The shard that dies: the one with the most modules.
    int victim = 1;
    for (int k = 2; k <= kShards; ++k)
        if (ofShard[k].size() > ofShard[victim].size())
            victim = k;
    GatewayProcess gateways[kShards + 1];
    for (int k = 1; k <= kShards; ++k)
        QVERIFY2(gateways[k].start(broker.port(), modules, shardSetup(k)),
                 qPrintable(gateways[k].errors()));

    // All live: the split of a fleet without takeover, each shard's info
    // naming all three.
    for (const ModuleAt& m : modules)
        QVERIFY2(probe.waitForPayload(QStringLiteral("plant/%1/status").arg(m.name), "online"),
                 qPrintable(m.name));
    for (int k = 1; k <= kShards; ++k) {
        QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
            return liveOf(probe, k) == QJsonArray{1, 2, 3};
        }));
        for (const QString& name : std::as_const(ofShard[k]))
            QVERIFY2(gateways[k].waitForError(name + ": online\n", 5000),
                     qPrintable(gateways[k].errors()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(eachWatchedOnce(sim), 5000);
    const QStringList before = offlines(probe);
    QVERIFY2(before.isEmpty(), qPrintable(before.join(u'\n')));

    // One killed: once its will arrives (1.5 keep-alives), the others take
    // its modules and publish them online again.
    probe.clear();
    QElapsedTimer taking;
    taking.start();
    gateways[victim].signal(SIGKILL);
    QVERIFY(gateways[victim].waitForExit(5000) != 0);
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     for (const QString& name : std::as_const(ofShard[victim]))
                         if (!probe.lastPayload(QStringLiteral("plant/%1/status").arg(name)))
                             return false;
                     return true;
                 },
                 10000),
             qPrintable(gateways[1].errors() + gateways[2].errors() + gateways[3].errors()));
    const qint64 takenMs = taking.elapsed();
    qInfo("modules of shard %d online again %lld ms after its SIGKILL", victim, takenMs);
    QVERIFY(takenMs < 10000);
    QTRY_VERIFY_WITH_TIMEOUT(eachWatchedOnce(sim), 3000);
    QJsonArray survivors;
    for (int k = 1; k <= kShards; ++k)
        if (k != victim)
            survivors.append(k);
    for (int k = 1; k <= kShards; ++k)
        if (k != victim)
            QVERIFY(probe.waitFor(
                [&](const QList<MqttMessage>&) { return liveOf(probe, k) == survivors; }));
    QStringList during = offlines(probe);
    QVERIFY2(during.isEmpty(), qPrintable(during.join(u'\n')));

    // Started again: its modules come back to it, the others let them go.
    probe.clear();
    GatewayProcess again;
    QVERIFY2(again.start(broker.port(), modules, shardSetup(victim)), qPrintable(again.errors()));
    for (const QString& name : std::as_const(ofShard[victim]))
        QVERIFY2(again.waitForError(name + ": online\n", 5000), qPrintable(again.errors()));
    for (int k = 1; k <= kShards; ++k)
        if (k != victim)
            QVERIFY2(gateways[k].waitForError(QStringLiteral("handed to them"), 5000),
                     qPrintable(gateways[k].errors()));
    QTRY_VERIFY_WITH_TIMEOUT(eachWatchedOnce(sim), 3000);
    for (int k = 1; k <= kShards; ++k)
        QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
            return liveOf(probe, k) == QJsonArray{1, 2, 3};
        }));
    during = offlines(probe);
    QVERIFY2(during.isEmpty(), qPrintable(during.join(u'\n')));

    // Its presence said offline by another while it is connected: it says
    // online again.
    const QString presence = QStringLiteral("plant/gateway/gw1-1/status");
    QVERIFY(probe.subscribe(presence));
    QVERIFY(probe.publish(presence, "offline", true));
    QVERIFY(probe.waitForPayload(presence, "online"));

    // The broker restarted empty: each shard lets its modules go, and takes
    // them again once it knows who is live; in the end each module has one
    // watcher again, and every shard names all three.
    QVERIFY(broker.restart());
    probe.clear();
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(QStringLiteral("plant/gateway/+/info")));
    QVERIFY(probe.subscribe(QStringLiteral("plant/+/status")));
    for (const ModuleAt& m : modules)
        QVERIFY2(
            probe.waitForPayload(QStringLiteral("plant/%1/status").arg(m.name), "online", 10000),
            qPrintable(m.name));
    for (int k = 1; k <= kShards; ++k)
        QVERIFY(probe.waitFor(
            [&](const QList<MqttMessage>&) {
                return liveOf(probe, k) == QJsonArray{1, 2, 3};
            },
            10000));
    QTRY_VERIFY_WITH_TIMEOUT(eachWatchedOnce(sim), 5000);

    // Frozen: its will comes when the broker has not heard from it for 1.5
    // keep-alives (mosquitto checks them every few seconds: about 10 s
    // here), and its modules are taken then; it keeps its connections
    // to them meanwhile. Woken, it finds its session gone, lets its modules
    // go, says it is online again and takes them back.
    const int frozen = victim % kShards + 1;
    QVERIFY(!ofShard[frozen].isEmpty());
    probe.clear();
    taking.restart();
    gateways[frozen].signal(SIGSTOP);
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     for (const QString& name : std::as_const(ofShard[frozen]))
                         if (!probe.lastPayload(QStringLiteral("plant/%1/status").arg(name)))
                             return false;
                     return true;
                 },
                 15000),
             "the frozen shard's modules were not taken within 15 s");
    const qint64 frozenMs = taking.elapsed();
    qInfo("modules of shard %d online again %lld ms after it froze", frozen, frozenMs);
    QVERIFY(frozenMs >= kKeepAliveS * 1000);
    gateways[frozen].signal(SIGCONT);
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) {
            return liveOf(probe, frozen) == QJsonArray{1, 2, 3};
        },
        10000));
    QTRY_VERIFY_WITH_TIMEOUT(eachWatchedOnce(sim), 5000);
    during = offlines(probe);
    QVERIFY2(during.isEmpty(), qPrintable(during.join(u'\n')));
}

QTEST_GUILESS_MAIN(GatewayTakeoverTest)
#include "gateway_takeover_test.moc"
