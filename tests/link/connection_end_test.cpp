// How a connection comes up and ends without freezing the event loop or
// losing a received byte: the peer's name looked up on the side, bytes still
// waiting when a send meets a reset or when the link deactivates, and a peer
// that vanishes without a word.
#include "link/name_resolver.h"
#include "link_fixture.h"
#include "support/packet_drop.h"
#include "support/plain_socket.h"

#include <QHostInfo>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <atomic>
#include <chrono>
#include <thread>

using namespace brimal;
using namespace brimal::test;
using namespace std::chrono_literals;

namespace {

// A peer-name lookup that answers only when the test says so.
struct HeldLookup {
    QList<QHostAddress> asked;
    QList<std::function<void(const QString&)>> waiting;

    explicit HeldLookup(link::AsyncClientSocket& socket) {
        socket.setPeerNameLookup(
            [this](const QHostAddress& peer, std::function<void(const QString&)> done) {
                asked << peer;
                waiting << std::move(done);
            });
    }
    void answer(const QString& name) {
        for (const auto& done : std::exchange(waiting, {}))
            done(name);
    }
};

// A peer on a thread of its own with a plain blocking socket, so that it can
// fill the connection while the event loop under test falls behind.
class ThreadPeer {
public:
    ThreadPeer() { listener_ = plain::listenOnLoopback(&port_); }
    ~ThreadPeer() {
        if (thread_.joinable())
            thread_.join();
        plain::close(listener_);
    }
    [[nodiscard]] quint16 port() const { return port_; }

    // Accepts one client and runs `script` with its descriptor on the thread.
    void run(std::function<void(int fd)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = plain::accept(listener_);
            script(fd);
        });
    }

    // Writes all of `bytes`, blocking while the client falls behind.
    static void writeAll(int fd, const QByteArray& bytes) {
        for (qsizetype at = 0; at < bytes.size();) {
            const qint64 n = plain::send(fd, bytes.constData() + at, bytes.size() - at);
            if (n <= 0)
                return;
            at += n;
        }
    }
    // Waits until the client's kernel has acknowledged every byte sent;
    // false when the system does not say (wine), and nothing was waited for.
    static bool waitAcknowledged(int fd) {
        for (int i = 0; i < 20000; ++i) {
            const qint64 unacknowledged = plain::unacknowledged(fd);
            if (unacknowledged < 0)
                return false;
            if (unacknowledged == 0)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Abortive close: the client sees a reset.
    static void reset(int fd) {
        plain::resetOnClose(fd);
        plain::close(fd);
    }

private:
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Every byte the log entries show, in order.
QByteArray loggedBytes(const QStringList& entries) {
    static const QRegularExpression dump("\\r\\nREC: ([0-9A-F ]*)\\r\\n");
    QByteArray bytes;
    for (const QString& entry : entries)
        bytes += QByteArray::fromHex(dump.match(entry).captured(1).toLatin1());
    return bytes;
}

// Keeps the link's reader behind a flooding peer.
void slowDownReader(RecordedLink& rec) {
    QObject::connect(&rec.link, &link::ModuleLink::logEntry, &rec.link,
                     [] { std::this_thread::sleep_for(1ms); });
}

} // namespace

class ConnectionEndTest : public QObject {
    Q_OBJECT
private slots:
    void peerNameIsLookedUpOnTheSide_data();
    void peerNameIsLookedUpOnTheSide();
    void resolverNamesLoopbackFromHostsFile();
    void resolverGoneWhileNameServerIsSilent();
    void sendMeetingResetLosesNoReceivedByte();
    void deactivationTakesWhatIsWaitingAndClosesInOrder();
    void vanishedPeerEndsTheConnection();
    void reconnectingFromTheDisconnectHandler();
};

void ConnectionEndTest::peerNameIsLookedUpOnTheSide_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("answered") << "answered";
    QTest::newRow("bound passes first") << "bound";
    QTest::newRow("connection lost first") << "lost";
}

void ConnectionEndTest::peerNameIsLookedUpOnTheSide() {
    QFETCH(QString, ending);
    LoopbackPeer peer;
    RecordedLink rec;
    HeldLookup lookup(rec.link.socket());
    rec.link.socket().setPeerNameBoundMs(ending == "bound" ? 100 : 60000);
    rec.link.sendCommand(endpointOf(peer), std::nullopt);
    QTRY_VERIFY(rec.link.isConnected());
    QCOMPARE(lookup.asked, QList<QHostAddress>{QHostAddress(peer.host())});

    // Usable at once: a command goes out while the name is still looked up.
    rec.link.sendCommand(endpointOf(peer), protocol::GetType{});
    QTRY_COMPARE(peer.received(), QByteArray("\x03", 1));
    QCOMPARE(rec.events, QStringList{"panel1:SEND [14:03:07.125]: 03"});

    if (ending == "answered") {
        lookup.answer("module-1.test");
        QCOMPARE(rec.panel0, QStringList{"Connect to module-1.test..."});
        rec.link.deactivate();
        QCOMPARE(rec.panel0.last(), "Disconnect from module-1.test...");
    } else if (ending == "bound") {
        QTRY_COMPARE(rec.panel0, QStringList{"Connect to ..."});
        lookup.answer("too-late.test"); // ignored
        rec.link.deactivate();
        QCOMPARE(rec.panel0, (QStringList{"Connect to ...", "Disconnect from ..."}));
    } else {
        peer.closeAll();
        // The name known so far is none.
        QTRY_COMPARE(rec.panel0, (QStringList{"Connect to ...", "Disconnect from ..."}));
        lookup.answer("too-late.test");
        QCOMPARE(rec.panel0.size(), 2);
    }
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ConnectionEndTest::resolverNamesLoopbackFromHostsFile() {
    link::NameResolver resolver;
    QStringList names;
    resolver.lookupName(QHostAddress::LocalHost, [&](const QString& name) { names << name; });
    QVERIFY(names.isEmpty()); // never inside the call
    QTRY_COMPARE(names.size(), 1);
    // The same name the system's own lookup gives.
    QCOMPARE(names.first(), QHostInfo::fromName("127.0.0.1").hostName());

    // And the other way round; a literal stands for itself.
    QList<QList<QHostAddress>> found;
    resolver.lookupAddresses("localhost",
                             [&](const QList<QHostAddress>& a, const QString&) { found << a; });
    resolver.lookupAddresses("127.0.0.9",
                             [&](const QList<QHostAddress>& a, const QString&) { found << a; });
    QVERIFY(found.isEmpty());
    QTRY_COMPARE(found.size(), 2);
    QVERIFY(found.contains(QList<QHostAddress>{QHostAddress("127.0.0.9")}));
    const auto& localhost =
        found.first().contains(QHostAddress("127.0.0.9")) ? found.last() : found.first();
    QCOMPARE(localhost.value(0), QHostAddress(QHostAddress::LocalHost)); // IPv4 first
}

void ConnectionEndTest::resolverGoneWhileNameServerIsSilent() {
    // A name server that takes queries and never answers.
    QUdpSocket silent;
    QVERIFY(silent.bind(QHostAddress("127.0.0.2"), 0));
    bool called = false;
    {
        link::NameResolver resolver;
        resolver.setNameServers(QStringLiteral("127.0.0.2:%1").arg(silent.localPort()));
        resolver.lookupName(QHostAddress("127.0.0.77"), [&](const QString&) { called = true; });
        resolver.lookupAddresses(
            "module-7.invalid", [&](const QList<QHostAddress>&, const QString&) { called = true; });
        QTRY_VERIFY(silent.hasPendingDatagrams()); // the queries went out
        QTest::qWait(100);
        QCOMPARE(resolver.pending(), 2);
    } // gone with the lookup still running: nothing waits for it, nothing is called
    QTest::qWait(50);
    QVERIFY(!called);
}

void ConnectionEndTest::sendMeetingResetLosesNoReceivedByte() {
    if (plain::underWine())
        QSKIP("wine has no SIO_TCP_INFO: the peer cannot wait until the client's kernel holds "
              "every byte, and its reset drops what it has not sent yet");
    const QByteArray flood = pattern(4 * 1024 * 1024);
    ThreadPeer peer;
    std::atomic<bool> resetDone = false;
    peer.run([&](int fd) {
        ThreadPeer::writeAll(fd, flood);
        ThreadPeer::waitAcknowledged(fd); // every byte is the client's now
        ThreadPeer::reset(fd);
        resetDone = true;
    });
    RecordedLink rec;
    slowDownReader(rec);
    const link::Endpoint endpoint{"127.0.0.1", peer.port()};
    bool sent = false;
    // One command, sent while the reader is still behind the reset.
    QObject::connect(&rec.link, &link::ModuleLink::logEntry, &rec.link, [&] {
        if (resetDone && !sent) {
            sent = true;
            rec.link.sendCommand(endpoint, protocol::LinkCheck{});
        }
    });
    rec.link.sendCommand(endpoint, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(!rec.panel0.isEmpty() && rec.panel0.last().startsWith("Disconnect"),
                             30000);
    QVERIFY(sent);
    const QByteArray logged = loggedBytes(rec.entries);
    QCOMPARE(logged.size(), flood.size());
    QVERIFY(logged == flood);
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ConnectionEndTest::deactivationTakesWhatIsWaitingAndClosesInOrder() {
    const QByteArray flood = pattern(2 * 1024 * 1024);
    ThreadPeer peer;
    std::atomic<bool> acknowledged = false;
    std::atomic<bool> peerKnows = true; // whether the peer could tell it was acknowledged
    std::atomic<int> peerSaw = 1;       // what the peer's read returned after the flood
    peer.run([&](int fd) {
        ThreadPeer::writeAll(fd, flood);
        peerKnows = ThreadPeer::waitAcknowledged(fd);
        acknowledged = true;
        char byte;
        peerSaw = int(plain::receive(fd, &byte, 1));
        plain::close(fd);
    });
    RecordedLink rec;
    slowDownReader(rec);
    const link::Endpoint endpoint{"127.0.0.1", peer.port()};
    bool deactivated = false;
    // Where the peer cannot tell (wine, whose send returns while the last
    // bytes still wait in its own kernel), the client's side does: every byte
    // is logged, in Qt's buffer or in the client's kernel.
    qsizetype logged = 0;
    const auto everyByteArrived = [&] {
        const auto* socket = rec.link.socket().findChild<QTcpSocket*>();
        const qint64 inKernel =
            socket ? plain::waitingToBeRead(plain::Socket(socket->socketDescriptor())) : -1;
        return inKernel >= 0 &&
               logged + rec.link.socket().waitingBytes() + inKernel == flood.size();
    };
    QObject::connect(&rec.link, &link::ModuleLink::logEntry, &rec.link, [&] {
        logged += loggedBytes({rec.entries.last()}).size();
        if (acknowledged && !deactivated && (peerKnows || everyByteArrived())) {
            deactivated = true;
            QTimer::singleShot(0, &rec.link, [&] { rec.link.deactivate(); });
        }
    });
    rec.link.sendCommand(endpoint, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(deactivated && !rec.link.isConnected(), 30000);
    // Everything that had arrived is logged, before the disconnect text.
    QCOMPARE(loggedBytes(rec.entries).size(), flood.size());
    QVERIFY(loggedBytes(rec.entries) == flood);
    QVERIFY(rec.events.last().startsWith("panel0:Disconnect from "));
    // ... and the peer saw an orderly close, not a reset.
    QTRY_VERIFY(peerSaw != 1);
    QCOMPARE(peerSaw.load(), 0);
}

void ConnectionEndTest::vanishedPeerEndsTheConnection() {
    LoopbackPeer peer;
    RecordedLink rec;
    rec.link.socket().setKeepAlive({1, 1, 1, 2000});
    rec.link.sendCommand(endpointOf(peer), std::nullopt);
    QTRY_VERIFY(connectTextShown(rec));

    // The peer vanishes: nothing from its port arrives any more, not even the
    // kernel's answers to keep-alive probes. The rule is this test's own, so
    // tests running beside it in the same namespace are untouched.
    if (!PacketDrop::available())
        QSKIP("nft cannot add rules here (scripts/test runs this as root in its own namespace)");
    PacketDrop drop;
    QVERIFY(drop.start(QStringLiteral("brimal_vanish_%1").arg(peer.port()),
                       QStringLiteral("tcp sport %1").arg(peer.port())));

    QTRY_COMPARE_WITH_TIMEOUT(rec.panel0.last(), "Disconnect from localhost...", 15000);
    QVERIFY(!rec.link.isConnected());
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ConnectionEndTest::reconnectingFromTheDisconnectHandler() {
    // A handler may start the next connection as soon as it hears of the end
    // of the last one: the old one is closed, the new one comes up.
    LoopbackPeer peer;
    link::AsyncClientSocket s;
    s.setFailures(link::AsyncClientSocket::Failures::Silenced);
    s.setHost(peer.host());
    s.setPort(peer.port());
    int ends = 0;
    QObject::connect(&s, &link::AsyncClientSocket::disconnected, &s, [&] {
        if (++ends == 1)
            s.setActive(true);
    });
    s.setActive(true);
    QTRY_VERIFY(s.active());
    s.setActive(false);
    QCOMPARE(s.state(), link::AsyncClientSocket::State::Connecting);
    QTRY_VERIFY(s.active());
    QCOMPARE(peer.accepted(), 2);
    QTRY_COMPARE(peer.openConnections(), 1);
    QCOMPARE(ends, 1);
}

QTEST_GUILESS_MAIN(ConnectionEndTest)
#include "connection_end_test.moc"
