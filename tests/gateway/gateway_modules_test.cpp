// The gateway's hold on its modules as the system sees it: the descriptors
// each connected module takes, and a start ramp that modules which never
// answer do not block.
#include "tests/gateway/gateway_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

using namespace brimal::test;

namespace {

// How many of a process's descriptors refer to each socket it holds, by inode.
QHash<QString, int> socketDescriptors(qint64 pid) {
    QHash<QString, int> count;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = fd.symLinkTarget().isEmpty()
                                   ? QFile::symLinkTarget(fd.absoluteFilePath())
                                   : fd.symLinkTarget();
        const QString link = QFileInfo(target).fileName(); // "socket:[12345]"
        if (link.startsWith(QStringLiteral("socket:[")))
            ++count[link.mid(8, link.size() - 9)];
    }
    return count;
}

// The socket inodes of a process's connections to `ports` on loopback.
// /proc/PID/net/tcp lists every socket of the network namespace, those of
// the other programs in it too (a client of a port since reused, say), so
// only the process's own are kept. A read of it is not one snapshot either:
// a table that changes meanwhile can leave some out.
QSet<QString> connectionInodes(qint64 pid, const QSet<quint16>& ports,
                               const QHash<QString, int>& own) {
    QSet<QString> inodes;
    QFile table(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!table.open(QIODevice::ReadOnly))
        return inodes;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> f = table.readLine().simplified().split(' ');
        if (f.size() < 10)
            continue;
        bool ok = false;
        const auto port = static_cast<quint16>(f[2].split(':').value(1).toUInt(&ok, 16));
        // 01: established
        if (ok && f[3] == "01" && ports.contains(port) && own.contains(QString::fromLatin1(f[9])))
            inodes.insert(QString::fromLatin1(f[9]));
    }
    return inodes;
}

// Bytes waiting to be read by the listening side of an established
// connection on local port `port` (from /proc/net/tcp).
int receiveQueue(quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    table.readLine();
    int most = 0;
    while (!table.atEnd()) {
        const QList<QByteArray> f = table.readLine().simplified().split(' ');
        bool ok = false;
        if (f.size() < 5 || f[3] != "01" || f[1].split(':').value(1).toUInt(&ok, 16) != port || !ok)
            continue;
        most = std::max(most, static_cast<int>(f[4].split(':').value(1).toUInt(nullptr, 16)));
    }
    return most;
}

// A listener on 127.0.0.1 whose backlog (none) is full with one connection
// never accepted: the SYNs of further connects go unanswered, as a
// powered-off module's do.
struct DeadEnd {
    int fd = -1;
    quint16 port = 0;
    std::vector<int> fillers;
    DeadEnd() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 0) != 0)
            return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    ~DeadEnd() {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
};

} // namespace

class GatewayModulesTest : public QObject {
    Q_OBJECT
private slots:
    void eachConnectedModuleTakesOneDescriptor();
    void modulesThatNeverAnswerDoNotHoldBackTheStart();
    void aRemovedModulesCommandStillGetsItsResult();
};

void GatewayModulesTest::eachConnectedModuleTakesOneDescriptor() {
    constexpr int kModules = 12;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/#")));
    QList<ModuleAt> modules;
    QSet<quint16> ports;
    for (int k = 1; k <= kModules; ++k) {
        modules << ModuleAt{QStringLiteral("m%1").arg(k), sim.port(k)};
        ports.insert(sim.port(k));
    }
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules));
    for (const ModuleAt& m : std::as_const(modules))
        QVERIFY2(probe.waitForPayload(topicOf(m.name, "status"), "online"),
                 qPrintable(gateway.errors()));

    QHash<QString, int> descriptors;
    QSet<QString> connections;
    const auto look = [&] {
        descriptors = socketDescriptors(gateway.pid());
        connections = connectionInodes(gateway.pid(), ports, descriptors);
        return connections.size();
    };
    QTRY_VERIFY2(
        look() == kModules,
        qPrintable(QStringLiteral("%1 connections\n").arg(connections.size()) + gateway.errors()));
    for (const QString& inode : std::as_const(connections))
        QVERIFY2(descriptors.value(inode) == 1,
                 qPrintable(QStringLiteral("socket %1 has %2 descriptors")
                                .arg(inode)
                                .arg(descriptors.value(inode))));
}

void GatewayModulesTest::modulesThatNeverAnswerDoNotHoldBackTheStart() {
    // More modules that never answer than the ramp starts at once, listed
    // first: the live one behind them is online long before their connects
    // could time out (10 s).
    constexpr int kDead = 300;
    rlimit files{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    if (files.rlim_cur < 2 * kDead + 100) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kDead + 100);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);
    }
    std::vector<std::unique_ptr<DeadEnd>> dead;
    for (int i = 0; i < kDead; ++i) {
        dead.push_back(std::make_unique<DeadEnd>());
        QVERIFY(dead.back()->port != 0);
    }
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/#")));
    QList<ModuleAt> modules;
    for (int i = 0; i < kDead; ++i)
        modules << ModuleAt{QStringLiteral("dead%1").arg(i),
                            dead[static_cast<std::size_t>(i)]->port};
    modules << ModuleAt{QStringLiteral("live"), sim.port(1)};
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules));
    QVERIFY2(probe.waitForPayload(topicOf("live", "status"), "online", 6000),
             qPrintable(gateway.errors().right(2000)));
    QVERIFY2(!gateway.errors().contains("timed out"), qPrintable(gateway.errors().right(2000)));
}

void GatewayModulesTest::aRemovedModulesCommandStillGetsItsResult() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 2);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/#")));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", sim.port(1)}, {"m2", sim.port(2)}},
                          {.heartbeatMs = 10000, .replyTimeoutMs = 8000, .allowCommands = true}));
    QVERIFY(probe.waitForPayload(topicOf("m2", "status"), "online"));
    // The module says nothing more: the command waits for its answer...
    sim.signal(SIGSTOP);
    QVERIFY(probe.publish(topicOf("m2", "input/0/config/set"),
                          R"({"processing": true, "duration": 1, "id": 7})"));
    // Its four bytes wait in the stopped module's socket.
    QVERIFY(waitUntil([&] { return receiveQueue(sim.port(2)) >= 4; }, 5000));
    // ...when a reload removes the module.
    QFile file(gateway.configPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray modules = config.value("modules").toArray();
    modules.removeAt(1);
    config.insert("modules", modules);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write(QJsonDocument(config).toJson()) > 0);
    file.close();
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("m2: removed", 5000), qPrintable(gateway.errors()));
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) {
                     return probe.lastPayload(topicOf("m2", "input/0/config/result")).has_value();
                 },
                 5000),
             qPrintable(gateway.errors()));
    const QJsonObject result =
        QJsonDocument::fromJson(*probe.lastPayload(topicOf("m2", "input/0/config/result")))
            .object();
    QCOMPARE(result.value("ok"), false);
    QCOMPARE(result.value("id").toInt(), 7);
    QVERIFY(!result.value("error").toString().isEmpty());
    sim.signal(SIGCONT);
}

QTEST_GUILESS_MAIN(GatewayModulesTest)
#include "gateway_modules_test.moc"
