// Three shards with takeover on one broker: a shard killed has its modules
// taken by the others within its will's time, and handed back when it comes
// again, each module watched by one shard throughout and never published
// offline.
#include "gateway/shard.h"
#include "tests/gateway/gateway_harness.h"

#include <QElapsedTimer>
#include <QFile>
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

// The numbers of the events of `module` the probe has received, in order
// (a persistent session may deliver one twice), and how many were held back.
struct Numbers {
    QList<qint64> seqs;
    int historical = 0;
    QList<qint64> live; // not held back
};
Numbers numbersOf(const MqttProbe& probe, const QString& module) {
    Numbers n;
    for (const MqttMessage& m : probe.messages(topicOf(module, "event"))) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        n.seqs << o.value("seq").toInteger();
        if (o.value("historical").toBool())
            ++n.historical;
        else
            n.live << n.seqs.back();
    }
    return n;
}

// Each number from 1 to `last`, and no other; `once`: none twice either.
bool counts(const Numbers& n, qint64 last, bool once) {
    QList<qint64> sorted = n.seqs;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (once && sorted.size() != n.seqs.size())
        return false;
    if (sorted.size() != last)
        return false;
    for (qsizetype i = 0; i < sorted.size(); ++i)
        if (sorted[i] != i + 1)
            return false;
    return true;
}

QString describe(const Numbers& n) {
    QStringList parts;
    for (const qint64 seq : n.seqs)
        parts << QString::number(seq);
    return QStringLiteral("%1 held back; ").arg(n.historical) + parts.join(u' ');
}

// Flips input 0 of module `k` `times` times (a simulator without a bounce time).
void toggle(SimProcess& sim, int k, int times, int& level) {
    for (int i = 0; i < times; ++i) {
        level ^= 1;
        sim.command(QStringLiteral("set %1:0 %2").arg(k).arg(level));
    }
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
    void aMovedModuleKeepsItsEventsNumbersAndCommands();
    void eventsHeldAtTheBrokersLossAreKept();
    void handedOverEventsTheBrokerNeverTookGoAgain();
    void aShardKilledWhileTheBrokerIsAwayIsTakenAsGone();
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
    // Started together: none took another's modules while that one came.
    static const QRegularExpression took(QStringLiteral("[1-9][0-9]* taken from other shards"));
    for (int k = 1; k <= kShards; ++k)
        QVERIFY2(!gateways[k].errors().contains(took), qPrintable(gateways[k].errors()));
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

namespace {
constexpr int kFew = 6;
// Slow enough that a burst of changes still waits when a module moves.
constexpr int kSlowRate = 50;
constexpr int kBurst = 150;

GatewaySetup slowShard(int k) {
    GatewaySetup setup = shardSetup(k);
    setup.maxRate = kSlowRate;
    setup.allowCommands = true;
    return setup;
}

QList<ModuleAt> fewModules(const SimProcess& sim) {
    QList<ModuleAt> modules;
    for (int k = 1; k <= kFew; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    return modules;
}
// The first module (from 1) that the full split gives the last shard; 0
// when none.
int lastShardsModule(const QList<ModuleAt>& modules) {
    for (int k = 1; k <= modules.size(); ++k)
        if (shardOf(modules[k - 1].name, kShards) == kShards)
            return k;
    return 0;
}
} // namespace

// A shard that comes back takes its module from the shard that had it once
// that one has let it go; the events still waiting there are published from
// there, the numbering goes on at the taker without a number given twice or
// skipped, and a command id that the first shard carried out is answered
// from its result, not carried out again.
void GatewayTakeoverTest::aMovedModuleKeepsItsEventsNumbersAndCommands() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kFew, {"--input", "0:0:1:0", "--reboot-ms", "300"});
    const QList<ModuleAt> modules = fewModules(sim);
    const int moving = lastShardsModule(modules);
    QVERIFY(moving > 0);
    const QString name = modules[moving - 1].name;
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(QStringLiteral("plant/+/event")));
    QVERIFY(probe.subscribe(QStringLiteral("plant/+/status")));
    QVERIFY(probe.subscribe(QStringLiteral("plant/+/reboot/result")));
    GatewayProcess gateways[kShards + 1];
    for (int k = 1; k < kShards; ++k)
        QVERIFY2(gateways[k].start(broker.port(), modules, slowShard(k)),
                 qPrintable(gateways[k].errors()));
    for (const ModuleAt& m : modules)
        QVERIFY2(probe.waitForPayload(QStringLiteral("plant/%1/status").arg(m.name), "online"),
                 qPrintable(m.name + gateways[1].errors() + gateways[2].errors()));
    const QString result = topicOf(name, "reboot/result");
    const QString set = topicOf(name, "reboot/set");
    const auto reboots = [&] {
        int n = 0;
        for (const MqttMessage& m : probe.messages(topicOf(name, "status")))
            n += m.payload == "offline";
        return n;
    };
    const auto rebootedAndBack = [&](int times) {
        return probe.waitFor(
            [&](const QList<MqttMessage>&) {
                return reboots() >= times &&
                       probe.lastPayload(topicOf(name, "status")) == QByteArray("online");
            },
            10000);
    };
    probe.clear();
    QVERIFY(probe.publish(set, R"({"reboot": true, "id": "r-1"})"));
    QVERIFY(probe.waitForPayload(result, R"({"id":"r-1","ok":true})"));
    QVERIFY(rebootedAndBack(1));
    int level = 0;

    // A burst that waits for the pace at the shard that has the module...
    probe.clear();
    toggle(sim, moving, kBurst, level);
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return numbersOf(probe, name).seqs.size() >= 5; }));
    // ...when its own shard comes: it waits for that one to let it go.
    QVERIFY2(gateways[kShards].start(broker.port(), modules, slowShard(kShards)),
             qPrintable(gateways[kShards].errors()));
    QVERIFY2(gateways[kShards].waitForError(name + ": online\n", 10000),
             qPrintable(gateways[kShards].errors()));
    QVERIFY2(gateways[kShards].errors().contains("wait for the shard that has them"),
             qPrintable(gateways[kShards].errors()));
    QTRY_VERIFY_WITH_TIMEOUT(clientsPerModule(sim).value(moving) == 1, 3000);
    toggle(sim, moving, 3, level);
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return counts(numbersOf(probe, name), kBurst + 3, false);
                 },
                 20000),
             qPrintable(describe(numbersOf(probe, name))));
    const Numbers numbers = numbersOf(probe, name);
    QVERIFY2(counts(numbers, kBurst + 3, true), qPrintable(describe(numbers)));
    // Some waited when it moved: held back, published by the shard it left.
    QVERIFY2(numbers.historical > 0, qPrintable(describe(numbers)));
    // The taker's own come as they happen, whatever still drains behind them.
    QCOMPARE(numbers.live.mid(numbers.live.size() - 3),
             (QList<qint64>{kBurst + 1, kBurst + 2, kBurst + 3}));

    // The same id again, at the shard that has the module now: answered
    // from the first result; another id is carried out.
    probe.clear();
    QVERIFY(probe.publish(set, R"({"reboot": true, "id": "r-1"})"));
    QVERIFY(probe.waitForPayload(result, R"({"id":"r-1","ok":true})"));
    QVERIFY(probe.publish(set, R"({"reboot": true, "id": "r-2"})"));
    QVERIFY(probe.waitForPayload(result, R"({"id":"r-2","ok":true})"));
    QVERIFY(rebootedAndBack(1));
    QCOMPARE(reboots(), 1);

    // The taker killed: the shard that takes the module next numbers on past
    // what the killed one had reserved, and gives no number again.
    const qint64 given = kBurst + 3;
    probe.clear();
    gateways[kShards].signal(SIGKILL);
    QVERIFY(gateways[kShards].waitForExit(5000) != 0);
    QVERIFY(probe.waitForPayload(topicOf(name, "status"), "online", 10000));
    QTRY_VERIFY_WITH_TIMEOUT(clientsPerModule(sim).value(moving) == 1, 5000);
    toggle(sim, moving, 2, level); // at least one change, whatever the reboot left
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return !numbersOf(probe, name).seqs.isEmpty(); }));
    for (const qint64 seq : numbersOf(probe, name).seqs)
        QVERIFY2(seq > given && seq <= given + 64 + 2,
                 qPrintable(describe(numbersOf(probe, name))));
}

// A shard that loses the broker lets its modules go but keeps what waited of
// them, and publishes it once the broker is back; the module's numbering
// goes on from where it was, without a jump.
// The events a shard still held for a module it handed over go from there;
// those sent to a broker that froze and died before it acknowledged them go
// again to the broker that comes next, none lost.
void GatewayTakeoverTest::handedOverEventsTheBrokerNeverTookGoAgain() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kFew, {"--input", "0:0:1:0"});
    const QList<ModuleAt> modules = fewModules(sim);
    const int moving = lastShardsModule(modules);
    QVERIFY(moving > 0);
    const QString name = modules[moving - 1].name;
    // At QoS 0 the watcher sends the broker nothing, so what the broker
    // wrote to it before it died still arrives.
    MqttProbe watcher;
    CONNECT(watcher, broker.host(), broker.port());
    QVERIFY(watcher.subscribe(QStringLiteral("plant/+/event"), 0));
    QVERIFY(watcher.subscribe(QStringLiteral("plant/+/status"), 0));
    GatewayProcess gateways[kShards + 1];
    for (int k = 1; k < kShards; ++k)
        QVERIFY2(gateways[k].start(broker.port(), modules, slowShard(k)),
                 qPrintable(gateways[k].errors()));
    for (const ModuleAt& m : modules)
        QVERIFY2(watcher.waitForPayload(QStringLiteral("plant/%1/status").arg(m.name), "online"),
                 qPrintable(m.name));
    watcher.clear();
    int level = 0;
    toggle(sim, moving, kBurst, level);
    QVERIFY(watcher.waitFor(
        [&](const QList<MqttMessage>&) { return numbersOf(watcher, name).seqs.size() >= 5; }));
    // Handed over with most of the burst still waiting at the shard it left.
    QVERIFY2(gateways[kShards].start(broker.port(), modules, slowShard(kShards)),
             qPrintable(gateways[kShards].errors()));
    QVERIFY2(gateways[kShards].waitForError(name + ": online\n", 10000),
             qPrintable(gateways[kShards].errors()));
    const qsizetype before = numbersOf(watcher, name).seqs.size();
    QVERIFY(watcher.waitFor(
        [&](const QList<MqttMessage>&) { return numbersOf(watcher, name).seqs.size() > before; }));
    QVERIFY2(numbersOf(watcher, name).seqs.size() < kBurst - 20,
             qPrintable(describe(numbersOf(watcher, name))));
    broker.signal(SIGSTOP);
    QTest::qWait(300); // the shard sends what the pace lets go, unacknowledged
    broker.kill();
    START(broker);
    CONNECT(watcher, broker.host(), broker.port());
    QVERIFY(watcher.subscribe(QStringLiteral("plant/+/event"), 0));
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return counts(numbersOf(watcher, name), kBurst, false);
                 },
                 20000),
             qPrintable(describe(numbersOf(watcher, name))));
}

void GatewayTakeoverTest::eventsHeldAtTheBrokersLossAreKept() {
    TestBroker broker({.persistence = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, kFew, {"--input", "0:0:1:0"});
    const QList<ModuleAt> modules = fewModules(sim);
    MqttProbe watcher;
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY(watcher.subscribe(QStringLiteral("plant/+/event")));
    QVERIFY(watcher.subscribe(QStringLiteral("plant/+/status")));
    GatewayProcess gateways[kShards + 1];
    for (int k = 1; k <= kShards; ++k)
        QVERIFY2(gateways[k].start(broker.port(), modules, slowShard(k)),
                 qPrintable(gateways[k].errors()));
    for (const ModuleAt& m : modules)
        QVERIFY2(watcher.waitForPayload(QStringLiteral("plant/%1/status").arg(m.name), "online"),
                 qPrintable(m.name));
    watcher.clear();
    int level = 0;
    toggle(sim, 1, kBurst, level);
    QVERIFY(watcher.waitFor(
        [&](const QList<MqttMessage>&) { return numbersOf(watcher, "m1").seqs.size() >= 5; }));
    broker.stop();
    for (int k = 1; k <= kShards; ++k)
        QVERIFY2(gateways[k].waitForError("lost the broker", 5000),
                 qPrintable(gateways[k].errors()));
    START(broker);
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return counts(numbersOf(watcher, "m1"), kBurst, false);
                 },
                 20000),
             qPrintable(describe(numbersOf(watcher, "m1"))));
    QVERIFY2(numbersOf(watcher, "m1").historical > 0,
             qPrintable(describe(numbersOf(watcher, "m1"))));
    // Watched again: the next change is the next number.
    QVERIFY(watcher.waitForPayload(topicOf("m1", "status"), "online", 10000));
    QTRY_VERIFY_WITH_TIMEOUT(clientsPerModule(sim).value(1) == 1, 5000);
    toggle(sim, 1, 1, level);
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return counts(numbersOf(watcher, "m1"), kBurst + 1, false);
                 },
                 10000),
             qPrintable(describe(numbersOf(watcher, "m1"))));

    // Takeover is set at the start: a reload that changes it says so.
    QFile file(gateways[1].configPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    config.insert("fleet", QJsonObject{{"takeover", false}});
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(config).toJson());
    file.close();
    gateways[1].signal(SIGHUP);
    QVERIFY2(gateways[1].waitForError("fleet.takeover applies at the next start", 5000),
             qPrintable(gateways[1].errors()));
}

// A shard killed while the broker is away sends no will, and a broker that
// had saved its retained messages to disk says the shard is online when it
// starts again: the others, not hearing it say so within two keep-alives of their
// new sessions, take it as gone and take its modules. Started again, it
// takes them back.
void GatewayTakeoverTest::aShardKilledWhileTheBrokerIsAwayIsTakenAsGone() {
    TestBroker broker({.persistence = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, kFew);
    const QList<ModuleAt> modules = fewModules(sim);
    const auto watchedOnce = [&] {
        const QMap<int, int> clients = clientsPerModule(sim);
        return clients.size() == kFew &&
               std::all_of(clients.cbegin(), clients.cend(), [](int n) { return n == 1; });
    };
    QStringList ofVictim;
    for (const ModuleAt& m : modules)
        if (shardOf(m.name, kShards) == kShards)
            ofVictim << m.name;
    QVERIFY(!ofVictim.isEmpty());
    GatewayProcess gateways[kShards + 1];
    for (int k = 1; k <= kShards; ++k)
        QVERIFY2(gateways[k].start(broker.port(), modules, shardSetup(k)),
                 qPrintable(gateways[k].errors()));
    for (const QString& name : std::as_const(ofVictim))
        QVERIFY2(gateways[kShards].waitForError(name + ": online\n", 5000),
                 qPrintable(gateways[kShards].errors()));
    QTRY_VERIFY_WITH_TIMEOUT(watchedOnce(), 5000);

    // Saved to disk with every shard online, then gone without a word (a
    // broker stopped in good order sends the wills of its clients first).
    const qsizetype saves = broker.log().count(QStringLiteral("Saving in-memory database"));
    broker.signal(SIGUSR1);
    QTRY_VERIFY(broker.log().count(QStringLiteral("Saving in-memory database")) > saves);
    broker.kill();
    for (int k = 1; k <= kShards; ++k)
        QVERIFY2(gateways[k].waitForError("lost the broker", 5000),
                 qPrintable(gateways[k].errors()));
    gateways[kShards].signal(SIGKILL);
    QVERIFY(gateways[kShards].waitForExit(5000) != 0);
    START(broker);
    QElapsedTimer taking;
    taking.start();
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    const QString presence = QStringLiteral("plant/gateway/gw1-%1/status").arg(kShards);
    QVERIFY(probe.subscribe(presence));
    QVERIFY(probe.subscribe(QStringLiteral("plant/+/status")));
    QVERIFY(probe.subscribe(QStringLiteral("plant/gateway/+/info")));
    // Its stale word came back from the disk.
    QVERIFY2(probe.waitForPayload(presence, "online"),
             probe.lastPayload(presence).value_or("nothing").constData());

    // Bound: the survivors' return to the broker (their retry has grown to a
    // few seconds), two keep-alives, one period of the check.
    QVERIFY2(probe.waitForPayload(presence, "offline", 25000),
             qPrintable(gateways[1].errors() + gateways[2].errors()));
    QTRY_VERIFY_WITH_TIMEOUT(watchedOnce(), 10000);
    qInfo("modules of the shard killed while the broker was away watched again %lld ms after "
          "the broker's return",
          taking.elapsed());
    for (int k = 1; k < kShards; ++k) {
        QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
            return liveOf(probe, k) == QJsonArray{1, 2};
        }));
        const QString log = gateways[k].errors();
        QVERIFY2(
            log.count(QStringLiteral("is taken as gone")) ==
                log.count(QStringLiteral("shard %1/%2 has not said").arg(kShards).arg(kShards)),
            qPrintable(log)); // only the dead one
    }
    QStringList during = offlines(probe);
    QVERIFY2(during.isEmpty(), qPrintable(during.join(u'\n')));

    // Back: it says online over the word the others left, and its modules
    // return to it.
    probe.clear();
    GatewayProcess again;
    QVERIFY2(again.start(broker.port(), modules, shardSetup(kShards)), qPrintable(again.errors()));
    for (const QString& name : std::as_const(ofVictim))
        QVERIFY2(again.waitForError(name + ": online\n", 5000), qPrintable(again.errors()));
    QVERIFY(probe.waitForPayload(presence, "online"));
    QTRY_VERIFY_WITH_TIMEOUT(watchedOnce(), 5000);
    for (int k = 1; k <= kShards; ++k)
        QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
            return liveOf(probe, k) == QJsonArray{1, 2, 3};
        }));
    during = offlines(probe);
    QVERIFY2(during.isEmpty(), qPrintable(during.join(u'\n')));
}

QTEST_GUILESS_MAIN(GatewayTakeoverTest)
#include "gateway_takeover_test.moc"
