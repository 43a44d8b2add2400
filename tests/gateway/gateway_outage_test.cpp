// What a plant keeps when its broker goes away: every event, numbered, the
// ones held back marked so; a standby broker that is whole within seconds.
#include "tests/gateway/gateway_harness.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace brimal::test;

namespace {

struct Seen {
    qint64 seq;
    bool historical;
};

// The events of `module` the probe has received, in order, each once: a
// persistent session may deliver one again after the broker's restart (at
// least once), which its number shows.
QList<Seen> eventsOf(const MqttProbe& probe, const QString& module) {
    QList<Seen> seen;
    QSet<qint64> numbers;
    for (const MqttMessage& m : probe.messages(topicOf(module, "event"))) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        const qint64 seq = o.value("seq").toInteger();
        if (!numbers.contains(seq))
            seen << Seen{seq, o.value("historical").toBool()};
        numbers.insert(seq);
    }
    return seen;
}

// "1 2 3h 4h": the numbers received, h for the held back ones.
QString describe(const QList<Seen>& seen) {
    QStringList parts;
    for (const Seen& s : seen)
        parts << QString::number(s.seq) + (s.historical ? "h" : "");
    return parts.join(u' ');
}

// True when `seen` counts from 1 to `last` without a gap or a repeat.
bool whole(const QList<Seen>& seen, qint64 last) {
    if (seen.size() != last)
        return false;
    for (qsizetype i = 0; i < seen.size(); ++i)
        if (seen[i].seq != i + 1)
            return false;
    return true;
}

// Flips input 0 of module `k` `times` times (a simulator without a bounce time).
void toggle(SimProcess& sim, int k, int times, int& level) {
    for (int i = 0; i < times; ++i) {
        level ^= 1;
        sim.command(QStringLiteral("set %1:0 %2").arg(k).arg(level));
    }
}

// The events the journal in `dir` holds on disk, by the payloads' mark.
int eventsOnDisk(const QString& dir) {
    int events = 0;
    for (const QString& name : QDir(dir).entryList({"*.log"}, QDir::Files)) {
        QFile file(dir + u'/' + name);
        if (file.open(QIODevice::ReadOnly))
            events += static_cast<int>(file.readAll().count(R"("hex":)"));
    }
    return events;
}

bool journalHolds(const QString& dir, const QByteArray& text) {
    for (const QString& name : QDir(dir).entryList({"*.log"}, QDir::Files)) {
        QFile file(dir + u'/' + name);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            return true;
    }
    return false;
}

qint64 journalBytes(const QString& dir) {
    qint64 bytes = 0;
    for (const QFileInfo& f : QDir(dir).entryInfoList({"*.log"}, QDir::Files))
        bytes += f.size();
    return bytes;
}

// The gateway's metrics, `name{labels}` to value; empty
// when its endpoint at `port` does not answer.
QHash<QByteArray, double> metricsAt(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray text;
    while (socket.waitForReadyRead(5000))
        text += socket.readAll();
    QHash<QByteArray, double> out;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype space = line.lastIndexOf(' ');
        if (line.startsWith("brimal_") && space > 0)
            out.insert(line.left(space), line.mid(space + 1).trimmed().toDouble());
    }
    return out;
}

// The events the gateway holds now, from its metrics endpoint at `port`; -1
// when it does not answer.
int eventsHeld(quint16 port) {
    return static_cast<int>(metricsAt(port).value("brimal_events_held", -1));
}

} // namespace

class GatewayOutageTest : public QObject {
    Q_OBJECT
private slots:
    void eventsWaitForTheBroker();
    void eventsSurviveTheGatewaysKill();
    void startedWithoutTheBroker_data();
    void startedWithoutTheBroker();
    void theJournalKeepsItsBound();
    void standbyBrokerGetsEverything();
    void eventsTheBrokerNeverAcknowledgedGoAgain();
    void refusedSubscriptionIsNoticed();
    void aRepeatedCommandIdIsCarriedOutOnce();
    void aModuleMovedByAReloadKeepsItsEvents();
};

void GatewayOutageTest::eventsWaitForTheBroker() {
    TestBroker broker({.persistence = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2, {"--input", "0:0:1:0"}); // no bounce time: every change is reported
    MqttProbe watcher;
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY(watcher.subscribe(kPrefix + "/+/event"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}, {"m2", sim.port(2)}},
                          {.keepAliveS = 5}));
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + "/+/status"));
    QVERIFY(probe.waitForPayload(topicOf("m1", "status"), "online"));
    QVERIFY(probe.waitForPayload(topicOf("m2", "status"), "online"));

    int level1 = 0;
    int level2 = 0;
    toggle(sim, 1, 3, level1);
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) { return whole(eventsOf(watcher, "m1"), 3); }),
             qPrintable(describe(eventsOf(watcher, "m1")) + gateway.errors()));

    broker.stop();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    toggle(sim, 1, 5, level1);
    toggle(sim, 2, 4, level2);
    QVERIFY(!sim.status().isEmpty()); // the simulator has sent every change
    START(broker);
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    toggle(sim, 1, 1, level1);
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return whole(eventsOf(watcher, "m1"), 9) && whole(eventsOf(watcher, "m2"), 4);
                 },
                 15000),
             qPrintable(describe(eventsOf(watcher, "m1")) + " / " +
                        describe(eventsOf(watcher, "m2")) + "\n" + gateway.errors()));
    const QList<Seen> m1 = eventsOf(watcher, "m1");
    for (int i = 0; i < 3; ++i)
        QVERIFY2(!m1[i].historical, qPrintable(describe(m1)));
    for (int i = 3; i < 8; ++i)
        QVERIFY2(m1[i].historical, qPrintable(describe(m1)));
    for (const Seen& s : eventsOf(watcher, "m2"))
        QVERIFY2(s.historical, qPrintable(describe(eventsOf(watcher, "m2"))));
    // Nothing was lost, so nothing is counted as dropped.
    QVERIFY(!gateway.errors().contains("dropped"));
}

// With a state folder the events that wait survive the gateway's SIGKILL,
// even in the middle of writing them: the next run publishes them, the
// numbering goes on without a gap.
void GatewayOutageTest::eventsSurviveTheGatewaysKill() {
    TestBroker broker({.persistence = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2, {"--input", "0:0:1:0"});
    MqttProbe watcher;
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY(watcher.subscribe(kPrefix + "/+/event"));
    QTemporaryDir state;
    const GatewaySetup setup{.keepAliveS = 5, .top = {{"state_dir", state.path()}}};
    const QList<ModuleAt> modules{{"m1", sim.port(1)}, {"m2", sim.port(2)}};
    auto gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(broker.port(), modules, setup));
    int level1 = 0;
    int level2 = 0;
    QVERIFY2(waitUntil(
                 [&] {
                     return gateway->errors().contains("m2: online") &&
                            gateway->errors().contains("m1: online");
                 },
                 5000),
             qPrintable(gateway->errors()));
    toggle(sim, 1, 3, level1);
    QVERIFY(watcher.waitFor(
        [&](const QList<MqttMessage>&) { return whole(eventsOf(watcher, "m1"), 3); }));

    broker.stop();
    QVERIFY2(gateway->waitForError("lost the broker", 5000), qPrintable(gateway->errors()));
    toggle(sim, 1, 5, level1);
    toggle(sim, 2, 4, level2);
    // Those are on the disk; then a burst, killed while it is written.
    QVERIFY(waitUntil([&] { return eventsOnDisk(state.path()) >= 12; }, 5000));
    toggle(sim, 1, 300, level1);
    gateway->signal(SIGKILL);
    QCOMPARE(gateway->waitForExit(5000), -1);

    gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(broker.port(), modules, setup));
    START(broker);
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return whole(eventsOf(watcher, "m2"), 4) &&
                            eventsOf(watcher, "m1").size() >= 8;
                 },
                 15000),
             qPrintable(describe(eventsOf(watcher, "m1")) + " / " +
                        describe(eventsOf(watcher, "m2")) + "\n" + gateway->errors()));
    // The burst arrives as far as it was written, without a gap; the next
    // change follows it.
    const auto settled = [&] {
        const qint64 before = eventsOf(watcher, "m1").size();
        QTest::qWait(300);
        return eventsOf(watcher, "m1").size() == before;
    };
    QVERIFY(waitUntil(settled, 10000));
    const qint64 last = eventsOf(watcher, "m1").size();
    QVERIFY2(whole(eventsOf(watcher, "m1"), last), qPrintable(describe(eventsOf(watcher, "m1"))));
    QVERIFY2(gateway->errors().contains("events to publish"), qPrintable(gateway->errors()));
    toggle(sim, 1, 1, level1);
    QVERIFY2(watcher.waitFor([&](const QList<MqttMessage>&) {
        return whole(eventsOf(watcher, "m1"), last + 1);
    }),
             qPrintable(describe(eventsOf(watcher, "m1"))));
    const QList<Seen> m1 = eventsOf(watcher, "m1");
    for (qsizetype i = 0; i < m1.size(); ++i)
        QVERIFY2(m1[i].historical == (i >= 3 && i < last), qPrintable(describe(m1)));
    for (const Seen& e : eventsOf(watcher, "m2"))
        QVERIFY(e.historical);
}

// A gateway started while its broker is away watches its modules all the
// same: what they say meanwhile is held (on the disk too, across a SIGKILL
// before the broker ever came) and published at the first session, the
// module's values with it.
void GatewayOutageTest::startedWithoutTheBroker_data() {
    QTest::addColumn<bool>("journal");
    QTest::addColumn<bool>("killed");
    QTest::newRow("in memory") << false << false;
    QTest::newRow("journal") << true << false;
    QTest::newRow("journal, killed before the broker came") << true << true;
}

void GatewayOutageTest::startedWithoutTheBroker() {
    QFETCH(bool, journal);
    QFETCH(bool, killed);
    TestBroker broker({.persistence = true});
    START(broker);
    MqttProbe watcher;
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY(watcher.subscribe(kPrefix + "/+/event"));
    broker.stop();
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "0:0:1:0"});
    QTemporaryDir state;
    GatewaySetup setup{.keepAliveS = 5, .metricsListen = QStringLiteral("127.0.0.1:0")};
    if (journal)
        setup.top = {{"state_dir", state.path()}};
    const QList<ModuleAt> modules{{"m1", sim.port(1)}};
    auto gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(broker.port(), modules, setup));
    QVERIFY2(gateway->waitForError("cannot reach the broker", 5000), qPrintable(gateway->errors()));
    QVERIFY2(gateway->waitForError("m1: online", 5000), qPrintable(gateway->errors()));
    constexpr int kBefore = 5;
    int level = 0;
    toggle(sim, 1, kBefore, level);
    const quint16 port = metricsPort(*gateway);
    QVERIFY2(port != 0, qPrintable(gateway->errors()));
    QVERIFY2(waitUntil([&] { return eventsHeld(port) == kBefore; }, 5000),
             qPrintable(QString::number(eventsHeld(port)) + "\n" + gateway->errors()));
    if (killed) {
        QVERIFY(waitUntil([&] { return eventsOnDisk(state.path()) == kBefore; }, 5000));
        gateway->signal(SIGKILL);
        QCOMPARE(gateway->waitForExit(5000), -1);
        gateway = std::make_unique<GatewayProcess>();
        QVERIFY(gateway->start(broker.port(), modules, setup));
        QVERIFY2(gateway->waitForError("5 events to publish", 5000), qPrintable(gateway->errors()));
    }

    START(broker);
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + "/#"));
    EXPECT_MODULE(probe, "m1", {"online", "1000"}, 10000);
    QVERIFY(probe.waitFor([&](const QList<MqttMessage>&) {
        return probe.lastPayload(topicOf("m1", "info")).has_value() &&
               probe.lastPayload(kPrefix + "/gateway/gw1/modules").has_value();
    }));
    QVERIFY2(watcher.waitFor([&](const QList<MqttMessage>&) {
        return whole(eventsOf(watcher, "m1"), kBefore);
    }),
             qPrintable(describe(eventsOf(watcher, "m1")) + "\n" + gateway->errors()));
    // The numbering goes on after them, live again.
    toggle(sim, 1, 1, level);
    QVERIFY2(watcher.waitFor([&](const QList<MqttMessage>&) {
        return whole(eventsOf(watcher, "m1"), kBefore + 1);
    }),
             qPrintable(describe(eventsOf(watcher, "m1"))));
    const QList<Seen> seen = eventsOf(watcher, "m1");
    for (qsizetype i = 0; i < seen.size(); ++i)
        QVERIFY2(seen[i].historical == (i < kBefore), qPrintable(describe(seen)));
    // Nothing was lost: no count of dropped events stands.
    QVERIFY(!probe.lastPayload(topicOf("m1", "dropped")).has_value() ||
            probe.lastPayload(topicOf("m1", "dropped"))->isEmpty());
}

// A journal at its bound lets its oldest events go, counted on dropped; the
// disk holds no more than the bound. (Which ones arrive is the first test's
// business: a restarted mosquitto keeps no more than about a thousand
// messages for a subscriber that has not come back yet.)
void GatewayOutageTest::theJournalKeepsItsBound() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "0:0:1:0"});
    QTemporaryDir state;
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}},
                          {// No link check timing out behind the burst's reports.
                           .heartbeatMs = 10000,
                           .replyTimeoutMs = 9000,
                           .keepAliveS = 5,
                           .top = {{"state_dir", state.path()}, {"journal_mb", 1}}}));
    QVERIFY2(gateway.waitForError("m1: online", 5000), qPrintable(gateway.errors()));
    broker.stop();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    constexpr int kChanges = 8000; // about 2 MB of events
    int level = 0;
    qint64 peak = 0;
    for (int i = 0; i < kChanges; i += 500) {
        toggle(sim, 1, 500, level);
        QVERIFY(!sim.status().isEmpty());
        peak = std::max(peak, journalBytes(state.path()));
    }
    // Every change has reached the journal before the broker comes back.
    QVERIFY(waitUntil(
        [&] {
            peak = std::max(peak, journalBytes(state.path()));
            return journalHolds(state.path(), R"("seq":)" + QByteArray::number(kChanges) + ',');
        },
        10000));
    QVERIFY2(peak <= 1024 * 1024, qPrintable(QString::number(peak)));
    START(broker);
    // The oldest were let go, and counted.
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(topicOf("m1", "dropped")));
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     const qint64 dropped =
                         probe.lastPayload(topicOf("m1", "dropped")).value_or("0").toLongLong();
                     return dropped > kChanges / 2 && dropped < kChanges;
                 },
                 10000),
             qPrintable(probe.lastPayload(topicOf("m1", "dropped")).value_or("none") + "\n" +
                        gateway.errors()));
}

void GatewayOutageTest::standbyBrokerGetsEverything() {
    TestBroker first;
    START(first);
    TestBroker standby;
    START(standby);
    constexpr int kModules = 3;
    SimProcess sim;
    START_SIM(sim, kModules, {"--input", "1:1"});
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules << ModuleAt{QStringLiteral("m%1").arg(k), sim.port(k)};
    const auto at = [](const TestBroker& b) {
        return QStringLiteral("127.0.0.1:%1").arg(b.port());
    };
    GatewayProcess gateway;
    QVERIFY(gateway.start(0, modules,
                          {.keepAliveS = 5,
                           .allowCommands = true,
                           .broker = {{"hosts", QJsonArray{at(first), at(standby)}}}}));
    MqttProbe onFirst;
    CONNECT(onFirst, first.host(), first.port());
    QVERIFY(onFirst.subscribe(kPrefix + "/#"));
    for (const ModuleAt& m : modules)
        EXPECT_MODULE(onFirst, m.name, {"online", "0100"}, 10000);
    MqttProbe onStandby;
    CONNECT(onStandby, standby.host(), standby.port());
    QVERIFY(onStandby.subscribe(kPrefix + "/#"));
    QVERIFY(onStandby.messages().isEmpty());

    // The first goes: the standby has every module's state within seconds,
    // and the gateway's info names the broker it is on.
    first.stop();
    // Every module online with `inputs` (or the inputs `changed` gives it).
    const auto whole = [&](const MqttProbe& probe, const QString& inputs,
                           const QHash<QString, QString>& changed = {}) {
        for (const ModuleAt& m : modules) {
            if (!waitForModule(probe, m.name, {"online", changed.value(m.name, inputs).toUtf8()},
                               15000))
                return false;
            if (!probe.waitFor([&](const QList<MqttMessage>&) {
                    return probe.lastPayload(topicOf(m.name, "info")).has_value() &&
                           probe.lastPayload(topicOf(m.name, "input/0/config")).has_value();
                }))
                return false;
        }
        return probe.waitFor([&](const QList<MqttMessage>&) {
            return probe.lastPayload(kPrefix + "/gateway/gw1/modules").has_value();
        });
    };
    QVERIFY2(whole(onStandby, "0100"), qPrintable(gateway.errors()));
    const auto infoBroker = [](const MqttProbe& probe) {
        return QJsonDocument::fromJson(
                   probe.lastPayload(kPrefix + "/gateway/gw1/info").value_or(""))
            .object()
            .value("broker")
            .toString();
    };
    QVERIFY(onStandby.waitFor(
        [&](const QList<MqttMessage>&) { return infoBroker(onStandby) == at(standby); }));
    // Commands are heard on the standby.
    QVERIFY(onStandby.publish(topicOf("m1", "reboot/set"), "PRESS"));
    QVERIFY(onStandby.waitForPayload(topicOf("m1", "reboot/result"), R"({"ok":true})"));

    // Back on the first, empty after its restart, only when the standby fails.
    START(first);
    sim.command("set 2:0 1");
    EXPECT_MODULE(onStandby, "m2", {"online", "1100"});
    standby.stop();
    // What the probe saw of the first broker before its restart is no proof.
    onFirst.clear();
    CONNECT(onFirst, first.host(), first.port());
    QVERIFY2(whole(onFirst, "0100", {{"m2", "1100"}}), qPrintable(gateway.errors()));
    QVERIFY(onFirst.waitFor(
        [&](const QList<MqttMessage>&) { return infoBroker(onFirst) == at(first); }));
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(5000), 0);
}

void GatewayOutageTest::refusedSubscriptionIsNoticed() {
    if (!TestBroker::canDenySubscriptions())
        QSKIP("mosquitto's dynamic security plugin is missing");
    TestBroker broker({.denySubscribe = {kPrefix + "/+/reboot/set"}});
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.allowCommands = true}));
    QVERIFY2(
        gateway.waitForError("refused the subscription to " + kPrefix + "/+/reboot/set", 10000),
        qPrintable(gateway.errors() + broker.log()));
    // Once a line, then a new session that asks again.
    QVERIFY2(gateway.waitForError("connected to the broker", 5000), qPrintable(gateway.errors()));
}

// A command sent again with its id (a retry, or a second gateway's copy) is
// answered from the first result: the module reboots once.
void GatewayOutageTest::aRepeatedCommandIdIsCarriedOutOnce() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1, {"--reboot-ms", "300"});
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + "/#"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}}, {.allowCommands = true}));
    EXPECT_MODULE(probe, "m1", {"online", "0000"});
    probe.clear();
    const QString set = topicOf("m1", "reboot/set");
    const QString result = topicOf("m1", "reboot/result");
    const QByteArray once = R"({"reboot": true, "id": "r-1"})";
    const auto offlines = [&] {
        int n = 0;
        for (const MqttMessage& m : probe.messages(topicOf("m1", "status")))
            n += m.payload == "offline";
        return n;
    };
    const auto rebooted = [&](int times) {
        return probe.waitFor(
            [&](const QList<MqttMessage>&) {
                return offlines() >= times &&
                       probe.lastPayload(topicOf("m1", "status")) == QByteArray("online");
            },
            10000);
    };
    QVERIFY(probe.publish(set, once));
    QVERIFY(probe.publish(set, once)); // while the first is under way
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return probe.messages(result).size() == 2; }));
    QVERIFY(rebooted(1));
    QVERIFY(probe.publish(set, once)); // after its result
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return probe.messages(result).size() == 3; }));
    for (const MqttMessage& m : probe.messages(result))
        QCOMPARE(m.payload, QByteArray(R"({"id":"r-1","ok":true})"));
    // Another id is another command.
    QVERIFY(probe.publish(set, R"({"reboot": true, "id": "r-2"})"));
    QVERIFY(probe.waitForPayload(result, R"({"id":"r-2","ok":true})"));
    QVERIFY(rebooted(2));
    QCOMPARE(offlines(), 2); // r-1 once, r-2 once
}

// A reload that gives a module another address keeps what waits of it, on
// the disk too, and its numbering goes on.
void GatewayOutageTest::aModuleMovedByAReloadKeepsItsEvents() {
    TestBroker broker({.persistence = true});
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "0:0:1:0"});
    MqttProbe watcher;
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY(watcher.subscribe(kPrefix + "/+/event"));
    QTemporaryDir state;
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}},
                          {.keepAliveS = 5, .top = {{"state_dir", state.path()}}}));
    QVERIFY2(gateway.waitForError("m1: online", 5000), qPrintable(gateway.errors()));
    broker.stop();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    int level = 0;
    toggle(sim, 1, 4, level);
    QVERIFY(waitUntil([&] { return eventsOnDisk(state.path()) >= 4; }, 5000));

    QFile file(gateway.configPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray list = config.value("modules").toArray();
    QJsonObject m1 = list[0].toObject();
    m1.insert("host", "localhost");
    list[0] = m1;
    config.insert("modules", list);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(config).toJson());
    file.close();
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("m1: now at localhost", 5000), qPrintable(gateway.errors()));
    QVERIFY2(waitUntil([&] { return gateway.errors().count("m1: online") == 2; }, 5000),
             qPrintable(gateway.errors()));

    START(broker);
    CONNECT(watcher, broker.host(), broker.port(), {.persistentId = "watcher"});
    QVERIFY2(
        watcher.waitFor(
            [&](const QList<MqttMessage>&) { return whole(eventsOf(watcher, "m1"), 4); }, 10000),
        qPrintable(describe(eventsOf(watcher, "m1")) + "\n" + gateway.errors()));
    toggle(sim, 1, 1, level);
    QVERIFY2(watcher.waitFor(
                 [&](const QList<MqttMessage>&) { return whole(eventsOf(watcher, "m1"), 5); }),
             qPrintable(describe(eventsOf(watcher, "m1"))));
}

QTEST_GUILESS_MAIN(GatewayOutageTest)
#include "gateway_outage_test.moc"

// Events written to a broker that dies before acknowledging them (frozen,
// then killed: what it had not read is gone) are published again on the
// next session, held back, in order and before the newer ones.
void GatewayOutageTest::eventsTheBrokerNeverAcknowledgedGoAgain() {
    TestBroker first;
    START(first);
    TestBroker standby;
    START(standby);
    SimProcess sim;
    START_SIM(sim, 1, {"--input", "0:0:1:0"});
    const auto at = [](const TestBroker& b) {
        return QStringLiteral("127.0.0.1:%1").arg(b.port());
    };
    MqttProbe onStandby;
    CONNECT(onStandby, standby.host(), standby.port());
    QVERIFY(onStandby.subscribe(kPrefix + "/+/event"));
    GatewayProcess gateway;
    QVERIFY(gateway.start(0, {{"m1", sim.port(1)}},
                          {.keepAliveS = 5,
                           .metricsListen = QStringLiteral("127.0.0.1:0"),
                           .broker = {{"hosts", QJsonArray{at(first), at(standby)}}}}));
    const quint16 port = metricsPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    MqttProbe onFirst;
    CONNECT(onFirst, first.host(), first.port());
    QVERIFY(onFirst.subscribe(kPrefix + "/+/event"));
    QVERIFY2(gateway.waitForError("m1: online", 5000), qPrintable(gateway.errors()));
    int level = 0;
    toggle(sim, 1, 2, level);
    QVERIFY(onFirst.waitFor(
        [&](const QList<MqttMessage>&) { return whole(eventsOf(onFirst, "m1"), 2); }));

    first.signal(SIGSTOP);
    toggle(sim, 1, 3, level);
    // Read and handed to the frozen broker: nothing waits in the gateway.
    QVERIFY2(waitUntil(
                 [&] {
                     const QHash<QByteArray, double> m = metricsAt(port);
                     return m.value(R"(brimal_module_reports_total{module="m1"})") == 5 &&
                            m.contains("brimal_events_held") && m.value("brimal_events_held") == 0;
                 },
                 5000),
             qPrintable(gateway.errors()));
    first.kill();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    toggle(sim, 1, 1, level);
    QVERIFY2(onStandby.waitFor([&](const QList<MqttMessage>&) {
        const QList<Seen> seen = eventsOf(onStandby, "m1");
        return !seen.isEmpty() && seen.last().seq == 6;
    }),
             qPrintable(describe(eventsOf(onStandby, "m1")) + "\n" + gateway.errors()));
    // The change after the loss may go held back or not, by when it came.
    QVERIFY2(describe(eventsOf(onStandby, "m1")).startsWith("3h 4h 5h 6"),
             qPrintable(describe(eventsOf(onStandby, "m1"))));
}
