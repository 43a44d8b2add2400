// What fails beside the gateway: a state folder it cannot use, a disk that
// fills and empties, a folder taken away while the journal writes, a journal
// left larger than its bound. The gateway goes on watching and publishing,
// says so once, and loses none of the events it journals.
#include "tests/gateway/gateway_harness.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace brimal::test;

namespace {

// The numbers of the events of `module` the probe has received, each once
// (a persistent session may deliver one again after the broker's restart).
QList<qint64> seqsOf(const MqttProbe& probe, const QString& module) {
    QList<qint64> seqs;
    QSet<qint64> seen;
    for (const MqttMessage& m : probe.messages(topicOf(module, "event"))) {
        const qint64 seq = QJsonDocument::fromJson(m.payload).object().value("seq").toInteger();
        if (!seen.contains(seq))
            seqs << seq;
        seen.insert(seq);
    }
    return seqs;
}

bool countsFromOne(const QList<qint64>& seqs, qint64 last) {
    if (seqs.size() != last)
        return false;
    for (qsizetype i = 0; i < seqs.size(); ++i)
        if (seqs[i] != i + 1)
            return false;
    return true;
}

QString describe(const QList<qint64>& seqs) {
    if (seqs.isEmpty())
        return QStringLiteral("none");
    QString text = QString::number(seqs.constFirst());
    for (qsizetype i = 1; i < seqs.size(); ++i)
        if (seqs[i] != seqs[i - 1] + 1)
            text += u'-' + QString::number(seqs[i - 1]) + u' ' + QString::number(seqs[i]);
    return text + u'-' + QString::number(seqs.constLast());
}

// Flips input 0 of module 1 `times` times (a simulator without a bounce time).
void toggle(SimProcess& sim, int times, int& level) {
    for (int i = 0; i < times; ++i) {
        level ^= 1;
        sim.command(QStringLiteral("set 1:0 %1").arg(level));
    }
    QVERIFY(!sim.status().isEmpty()); // every change sent
}

int eventsOnDisk(const QString& dir) {
    int events = 0;
    for (const QString& name : QDir(dir).entryList({"*.log"}, QDir::Files)) {
        QFile file(dir + u'/' + name);
        if (file.open(QIODevice::ReadOnly))
            events += static_cast<int>(file.readAll().count(R"("hex":)"));
    }
    return events;
}

qint64 journalBytes(const QString& dir) {
    qint64 bytes = 0;
    for (const QFileInfo& f : QDir(dir).entryInfoList({"*.log"}, QDir::Files))
        bytes += f.size();
    return bytes;
}

// brimal_journal_writable as the gateway's metrics endpoint says it now; -1
// when it does not answer.
int journalWritable(GatewayProcess& gateway) {
    const quint16 at = servedPort(gateway, QStringLiteral("metrics at http://127.0.0.1:"), 0);
    if (at == 0)
        return -1;
    const QString port = QString::number(at);
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(QUrl("http://127.0.0.1:" + port + "/metrics"))));
    if (!waitUntil([&] { return reply->isFinished(); }, 5000))
        return -1;
    for (const QByteArray& line : reply->readAll().split('\n'))
        if (line.startsWith("brimal_journal_writable "))
            return line.mid(line.indexOf(' ') + 1).toInt();
    return -1;
}

int linesWith(const QString& text, const QString& what) {
    return static_cast<int>(text.count(what));
}

// Writes `path` until its disk is full.
void fill(const QString& path) {
    QFile filler(path);
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
}

// A wrapper that runs the gateway in a mount namespace of its own, with a
// tmpfs of `size` on `dir` (which the test then sees in /proc/PID/root).
QStringList onTmpfs(const QString& dir, const char* size) {
    QStringList wrapper{"unshare"};
    if (::geteuid() != 0)
        wrapper << "-r";
    return wrapper
           << "-m"
           << "--"
           << "sh"
           << "-c"
           << QStringLiteral(R"(mount -t tmpfs -o size=%1 brimal-test "$0" && exec "$@")").arg(size)
           << dir;
}

// False when the wrapper could not make the tmpfs (the gateway never came up).
bool startedOnTmpfs(GatewayProcess& gateway) {
    return waitUntil([&] { return gateway.errors().contains("m1: online") || !gateway.running(); },
                     5000) &&
           gateway.running();
}

// One module and a broker that keeps its sessions; a watcher with a
// persistent session on its events.
struct Plant {
    TestBroker broker{{.persistence = true}};
    SimProcess sim;
    MqttProbe watcher;
    QList<ModuleAt> modules;
    int level = 0;

    bool start() {
        if (!broker.start() || !sim.start(1, {"--input", "0:0:1:0"}))
            return false;
        modules = {{"m1", sim.port(1)}};
        return watch();
    }
    bool watch() {
        return watcher.connect(broker.host(), broker.port(), {.persistentId = "watcher"}) &&
               watcher.subscribe(kPrefix + "/+/event");
    }
};

} // namespace

class GatewayEnvironmentTest : public QObject {
    Q_OBJECT
private slots:
    void aStateFolderItCannotUse();
    void theDiskFillsAndEmpties();
    void theJournalHoldsTheRoomOfAFullDisk();
    void aFileSizeLimit();
    void theFolderIsRemovedWhileItWrites();
    void aJournalPastItsBoundAtTheStart();
    void aBrokerThatClosesEveryConnection();
};

// A state_dir that cannot be made is one line, not the end of the gateway:
// it watches and publishes, its events held in memory.
void GatewayEnvironmentTest::aStateFolderItCannotUse() {
    Plant plant;
    QVERIFY2(plant.start(), qPrintable(plant.broker.errorString() + plant.sim.errorString()));
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    GatewayProcess gateway;
    QVERIFY(gateway.start(plant.broker.port(), plant.modules,
                          {.top = {{"state_dir", dir.filePath("plain/state")}}}));
    QVERIFY2(gateway.waitForError("m1: online", 5000), qPrintable(gateway.errors()));
    QVERIFY2(gateway.errors().contains("cannot make the folder " + dir.filePath("plain/state")),
             qPrintable(gateway.errors()));
    toggle(plant.sim, 3, plant.level);
    QVERIFY2(plant.watcher.waitFor([&](const QList<MqttMessage>&) {
        return countsFromOne(seqsOf(plant.watcher, "m1"), 3);
    }),
             qPrintable(describe(seqsOf(plant.watcher, "m1")) + "\n" + gateway.errors()));
    QCOMPARE(linesWith(gateway.errors(), "the journal:"), 1);
    QVERIFY(gateway.running());
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(5000), 0);
}

// The disk fills while the broker is away (a tmpfs of the gateway's own
// mount namespace): one line, the events kept in memory; once there is room
// again the journal is written afresh, whole, so that a kill and a start on
// a copy of it publish every event.
void GatewayEnvironmentTest::theDiskFillsAndEmpties() {
    Plant plant;
    QVERIFY2(plant.start(), qPrintable(plant.broker.errorString() + plant.sim.errorString()));
    QTemporaryDir dir;
    const QString state = dir.filePath("state");
    QVERIFY(QDir().mkdir(state));
    const QStringList wrapper = onTmpfs(state, "512k");
    auto gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(plant.broker.port(), plant.modules,
                           {.keepAliveS = 5,
                            .metricsListen = QStringLiteral("127.0.0.1:0"),
                            .wrapper = wrapper,
                            .top = {{"state_dir", state}}}));
    if (!startedOnTmpfs(*gateway))
        QSKIP(qPrintable("no tmpfs in a mount namespace of its own here: " + gateway->errors()));
    // The gateway's own view of the folder.
    const QString inside = QStringLiteral("/proc/%1/root%2").arg(gateway->pid()).arg(state);
    toggle(plant.sim, 2, plant.level);
    QVERIFY(plant.watcher.waitFor(
        [&](const QList<MqttMessage>&) { return countsFromOne(seqsOf(plant.watcher, "m1"), 2); }));

    plant.broker.stop();
    QVERIFY2(gateway->waitForError("lost the broker", 5000), qPrintable(gateway->errors()));
    toggle(plant.sim, 100, plant.level);
    QVERIFY(waitUntil([&] { return eventsOnDisk(inside) >= 100; }, 5000));
    fill(inside + "/filler");
    toggle(plant.sim, 300, plant.level);
    QVERIFY2(gateway->waitForError("No space left on device", 5000), qPrintable(gateway->errors()));
    QCOMPARE(journalWritable(*gateway), 0);
    toggle(plant.sim, 100, plant.level);
    QVERIFY(QFile::remove(inside + "/filler"));
    QVERIFY2(gateway->waitForError("the journal is written again", 10000),
             qPrintable(gateway->errors()));
    QCOMPARE(journalWritable(*gateway), 1);
    toggle(plant.sim, 50, plant.level);
    QVERIFY(waitUntil([&] { return eventsOnDisk(inside) >= 550; }, 5000));
    QCOMPARE(linesWith(gateway->errors(), "the journal:"), 1);

    // Killed (its tmpfs goes with it): a start on a copy of the journal
    // publishes every event the broker missed.
    QTemporaryDir copy;
    gateway->signal(SIGSTOP);
    for (const QString& name : QDir(inside).entryList({"*.log"}, QDir::Files))
        QVERIFY(QFile::copy(inside + u'/' + name, copy.filePath(name)));
    gateway->signal(SIGKILL);
    QCOMPARE(gateway->waitForExit(5000), -1);
    gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(plant.broker.port(), plant.modules,
                           {.keepAliveS = 5, .top = {{"state_dir", copy.path()}}}));
    QVERIFY(plant.broker.start());
    QVERIFY(plant.watch());
    QVERIFY2(plant.watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return countsFromOne(seqsOf(plant.watcher, "m1"), 552);
                 },
                 15000),
             qPrintable(describe(seqsOf(plant.watcher, "m1")) + "\n" + gateway->errors()));
}

// A full disk where the journal's own segments hold much of the room.
// Once the broker is back and every event has gone, those segments hold
// nothing but the numbering: they make way for the fresh one, so that the
// journal is written again rather than refused until the next start.
void GatewayEnvironmentTest::theJournalHoldsTheRoomOfAFullDisk() {
    Plant plant;
    QVERIFY2(plant.start(), qPrintable(plant.broker.errorString() + plant.sim.errorString()));
    QTemporaryDir dir;
    const QString state = dir.filePath("state");
    QVERIFY(QDir().mkdir(state));
    GatewayProcess gateway;
    QVERIFY(gateway.start(plant.broker.port(), plant.modules,
                          {.keepAliveS = 5,
                           .metricsListen = QStringLiteral("127.0.0.1:0"),
                           .wrapper = onTmpfs(state, "512k"),
                           .top = {{"state_dir", state}}}));
    if (!startedOnTmpfs(gateway))
        QSKIP(qPrintable("no tmpfs in a mount namespace of its own here: " + gateway.errors()));
    const QString inside = QStringLiteral("/proc/%1/root%2").arg(gateway.pid()).arg(state);
    plant.broker.stop();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    toggle(plant.sim, 500, plant.level); // about 150 KB
    QVERIFY(waitUntil([&] { return eventsOnDisk(inside) >= 500; }, 5000));
    fill(inside + "/filler");
    toggle(plant.sim, 100, plant.level);
    QVERIFY2(gateway.waitForError("No space left on device", 5000), qPrintable(gateway.errors()));
    QVERIFY(plant.broker.start());
    QVERIFY(plant.watch());
    QVERIFY2(plant.watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return countsFromOne(seqsOf(plant.watcher, "m1"), 600);
                 },
                 15000),
             qPrintable(describe(seqsOf(plant.watcher, "m1")) + "\n" + gateway.errors()));
    // (At the back-off's next step.)
    QVERIFY2(gateway.waitForError("the journal is written again: 0 waiting events", 15000),
             qPrintable(gateway.errors()));
    QCOMPARE(journalWritable(gateway), 1);
    // And it goes on numbering from where it was.
    toggle(plant.sim, 1, plant.level);
    QVERIFY(plant.watcher.waitFor([&](const QList<MqttMessage>&) {
        return countsFromOne(seqsOf(plant.watcher, "m1"), 601);
    }));
}

// Under a file size limit (ulimit -f) the journal's write fails with EFBIG
// rather than ending the gateway with SIGXFSZ: one line, and every event is
// published once the broker is back.
void GatewayEnvironmentTest::aFileSizeLimit() {
    Plant plant;
    QVERIFY2(plant.start(), qPrintable(plant.broker.errorString() + plant.sim.errorString()));
    QTemporaryDir state;
    GatewayProcess gateway;
    QVERIFY(gateway.start(plant.broker.port(), plant.modules,
                          {.keepAliveS = 5,
                           .wrapper = {"prlimit", "--fsize=60000", "--"},
                           .top = {{"state_dir", state.path()}}}));
    QVERIFY2(gateway.waitForError("m1: online", 5000), qPrintable(gateway.errors()));
    plant.broker.stop();
    QVERIFY2(gateway.waitForError("lost the broker", 5000), qPrintable(gateway.errors()));
    toggle(plant.sim, 400, plant.level); // about 130 KB
    QVERIFY2(gateway.waitForError("File too large", 5000), qPrintable(gateway.errors()));
    QVERIFY(plant.broker.start());
    QVERIFY(plant.watch());
    QVERIFY2(plant.watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return countsFromOne(seqsOf(plant.watcher, "m1"), 400);
                 },
                 15000),
             qPrintable(describe(seqsOf(plant.watcher, "m1")) + "\n" + gateway.errors()));
    QVERIFY(gateway.running());
    QCOMPARE(linesWith(gateway.errors(), "the journal:"), 1);
}

// The state folder removed while the gateway runs: noticed at the next
// batch (not written into files no one will read), made again with every
// waiting event, so that the next start publishes them.
void GatewayEnvironmentTest::theFolderIsRemovedWhileItWrites() {
    Plant plant;
    QVERIFY2(plant.start(), qPrintable(plant.broker.errorString() + plant.sim.errorString()));
    QTemporaryDir dir;
    const QString state = dir.filePath("state");
    const GatewaySetup setup{.keepAliveS = 5, .top = {{"state_dir", state}}};
    auto gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(plant.broker.port(), plant.modules, setup));
    QVERIFY2(gateway->waitForError("m1: online", 5000), qPrintable(gateway->errors()));
    plant.broker.stop();
    QVERIFY2(gateway->waitForError("lost the broker", 5000), qPrintable(gateway->errors()));
    toggle(plant.sim, 5, plant.level);
    QVERIFY(waitUntil([&] { return eventsOnDisk(state) >= 5; }, 5000));
    QVERIFY(QDir(state).removeRecursively());
    toggle(plant.sim, 5, plant.level);
    QVERIFY2(gateway->waitForError("removed or replaced", 5000), qPrintable(gateway->errors()));
    QVERIFY2(gateway->waitForError("the journal is written again: 10 waiting events", 10000),
             qPrintable(gateway->errors()));
    QCOMPARE(eventsOnDisk(state), 10);
    gateway->signal(SIGKILL);
    QCOMPARE(gateway->waitForExit(5000), -1);

    gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(plant.broker.port(), plant.modules, setup));
    QVERIFY(plant.broker.start());
    QVERIFY(plant.watch());
    QVERIFY2(plant.watcher.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return countsFromOne(seqsOf(plant.watcher, "m1"), 10);
                 },
                 15000),
             qPrintable(describe(seqsOf(plant.watcher, "m1")) + "\n" + gateway->errors()));
}

// A journal larger than journal_mb (lowered since the run that wrote it) is
// brought within the bound at the start, its oldest events counted as
// dropped, rather than read whole into memory.
void GatewayEnvironmentTest::aJournalPastItsBoundAtTheStart() {
    Plant plant;
    QVERIFY2(plant.start(), qPrintable(plant.broker.errorString() + plant.sim.errorString()));
    QTemporaryDir state;
    GatewaySetup setup{// No link check timing out behind the burst's reports.
                       .heartbeatMs = 10000,
                       .replyTimeoutMs = 9000,
                       .keepAliveS = 5,
                       .top = {{"state_dir", state.path()}, {"journal_mb", 4}}};
    auto gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(plant.broker.port(), plant.modules, setup));
    QVERIFY2(gateway->waitForError("m1: online", 5000), qPrintable(gateway->errors()));
    plant.broker.stop();
    QVERIFY2(gateway->waitForError("lost the broker", 5000), qPrintable(gateway->errors()));
    constexpr int kChanges = 6000; // about 1.5 MB
    for (int i = 0; i < kChanges; i += 500)
        toggle(plant.sim, 500, plant.level);
    QVERIFY(waitUntil([&] { return eventsOnDisk(state.path()) >= kChanges; }, 10000));
    QVERIFY(journalBytes(state.path()) > 1024 * 1024);
    gateway->signal(SIGKILL);
    QCOMPARE(gateway->waitForExit(5000), -1);

    setup.top.insert("journal_mb", 1);
    gateway = std::make_unique<GatewayProcess>();
    QVERIFY(gateway->start(plant.broker.port(), plant.modules, setup));
    QVERIFY2(gateway->waitForError("larger than journal_mb", 5000), qPrintable(gateway->errors()));
    QVERIFY2(journalBytes(state.path()) <= 1024 * 1024,
             qPrintable(QString::number(journalBytes(state.path()))));
    QVERIFY(plant.broker.start());
    MqttProbe probe;
    CONNECT(probe, plant.broker.host(), plant.broker.port());
    QVERIFY(probe.subscribe(topicOf("m1", "dropped")));
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     const qint64 dropped =
                         probe.lastPayload(topicOf("m1", "dropped")).value_or("0").toLongLong();
                     return dropped > kChanges / 5 && dropped < kChanges;
                 },
                 10000),
             qPrintable(probe.lastPayload(topicOf("m1", "dropped")).value_or("none") + "\n" +
                        gateway->errors()));
}

// A broker address where something takes every connection and closes it
// at once: one plain line per attempt, the back-off between them.
void GatewayEnvironmentTest::aBrokerThatClosesEveryConnection() {
    QTcpServer closer;
    QVERIFY(closer.listen(QHostAddress::LocalHost));
    int taken = 0;
    QObject::connect(&closer, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = closer.nextPendingConnection()) {
            ++taken;
            socket->abort();
            socket->deleteLater();
        }
    });
    GatewayProcess gateway;
    QVERIFY(gateway.start(closer.serverPort(), {}));
    QVERIFY2(waitUntil([&] { return taken >= 3; }, 10000), qPrintable(gateway.errors()));
    const QString errors = gateway.errors();
    QVERIFY2(
        errors.contains(
            QStringLiteral("cannot reach the broker at 127.0.0.1:%1: ").arg(closer.serverPort())),
        qPrintable(errors));
    QVERIFY2(!errors.contains(".;"), qPrintable(errors));
    QVERIFY(gateway.running());
}

QTEST_GUILESS_MAIN(GatewayEnvironmentTest)
#include "gateway_environment_test.moc"
