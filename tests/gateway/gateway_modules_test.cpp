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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

using namespace brimal::test;

namespace {

// A process's connections to `ports` on loopback, by socket inode, and how
// many of its descriptors refer to each: its sockets are looked at through
// copies of its descriptors (the process is our child), so that only its own
// count, however busy the network namespace. Empty with `ok` false when the
// system does not let us.
QHash<quint64, int> connectionsTo(qint64 pid, const QSet<quint16>& ports, bool* ok) {
    QHash<quint64, int> count;
    *ok = false;
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return count;
    *ok = true;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& name : fds.entryList(QDir::NoDotAndDotDot | QDir::System)) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, name.toInt(), 0));
        if (copy < 0) {
            *ok = *ok && errno == EBADF; // closed meanwhile
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        struct stat info {};
        // Only a connection has a peer (not one still being made).
        if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ports.contains(ntohs(peer.sin_port)) &&
            ::fstat(copy, &info) == 0)
            ++count[static_cast<quint64>(info.st_ino)];
        ::close(copy);
    }
    ::close(process);
    return count;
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

    bool ok = false;
    QHash<quint64, int> connections = connectionsTo(gateway.pid(), ports, &ok);
    QVERIFY2(ok, "cannot look at the gateway's descriptors");
    QTRY_COMPARE((connections = connectionsTo(gateway.pid(), ports, &ok)).size(), kModules);
    for (auto it = connections.cbegin(); it != connections.cend(); ++it)
        QVERIFY2(it.value() == 1,
                 qPrintable(
                     QStringLiteral("socket %1 has %2 descriptors").arg(it.key()).arg(it.value())));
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
