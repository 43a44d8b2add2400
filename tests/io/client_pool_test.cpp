// The pool of client connections against real peers on loopback: refusals,
// resets, half-closes, bursts, back-pressure, a connect that times out,
// deadlines, and a process out of descriptors.
#include "io/client_pool.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

using brimal::io::Address;
using brimal::io::ClientPool;

namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return bytes;
}

Address loopback(quint16 port) {
    Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof *in;
    return a;
}

// A plain listening socket on 127.0.0.1: the peer, driven by the test itself
// (the kernel finishes the handshake, so the test may accept after the
// pool's connect).
struct Listener {
    int fd = -1;
    quint16 port = 0;
    explicit Listener(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Address a = loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 ||
            ::listen(fd, backlog) != 0)
            return;
        socklen_t length = a.length;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
    }
    ~Listener() { ::close(fd); }
    [[nodiscard]] int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Everything the pool tells, in order.
struct Recorder : ClientPool::Events {
    struct Ended {
        ClientPool::Id id;
        std::uint32_t tag;
        ClientPool::End end;
    };
    std::vector<ClientPool::Id> connections;
    std::vector<std::uint8_t> bytes;
    int reads = 0;
    std::vector<Ended> ends;
    int drains = 0;
    std::vector<int> dueKeys;
    int turns = 0;
    std::function<void(ClientPool::Id)> onReceived;

    void connected(ClientPool::Id id, std::uint32_t) override { connections.push_back(id); }
    void received(ClientPool::Id id, std::uint32_t, std::span<const std::uint8_t> chunk) override {
        ++reads;
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        if (onReceived)
            onReceived(id);
    }
    void ended(ClientPool::Id id, std::uint32_t tag, const ClientPool::End& end) override {
        ends.push_back({id, tag, end});
    }
    void drained(ClientPool::Id, std::uint32_t) override { ++drains; }
    void due(int key) override { dueKeys.push_back(key); }
    void turnDone() override { ++turns; }
};

constexpr int kWaitMs = 5000;

void setBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

std::vector<std::uint8_t> readAll(int fd, std::size_t size) {
    std::vector<std::uint8_t> got(size);
    std::size_t at = 0;
    while (at < size) {
        const ssize_t n = ::recv(fd, got.data() + at, size - at, 0);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    got.resize(at);
    return got;
}

} // namespace

class ClientPoolTest : public QObject {
    Q_OBJECT
private slots:
    void refusedIsTold();
    void peerEndsAreTold_data();
    void peerEndsAreTold();
    void burstArrivesWholeInBudgetedReads();
    void backPressureKeepsBytesUntilTheKernelTakesThem();
    void closeWhenWrittenWaitsForTheKernel();
    void pausedReadingLeavesBytesInTheKernel();
    void connectDeadlineEndsAnUnansweredAttempt();
    void deadlinesFireInOrderAndOnlyOnce();
    void descriptorsRunningOutRefuseNewConnections();
};

void ClientPoolTest::refusedIsTold() {
    Listener closed;
    const quint16 port = closed.port;
    ::close(closed.fd);
    closed.fd = -1;
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(port), 7, 0, &error);
    if (id == ClientPool::kNoConnection) {
        QCOMPARE(error, ECONNREFUSED); // the kernel may say so at once
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(r.ends.size(), std::size_t{1}, kWaitMs);
    QCOMPARE(r.ends[0].tag, 7u);
    QCOMPARE(r.ends[0].end.kind, ClientPool::End::Kind::CannotConnect);
    QCOMPARE(r.ends[0].end.error, ECONNREFUSED);
    QVERIFY(r.connections.empty());
    QCOMPARE(pool.size(), std::size_t{0});
}

void ClientPoolTest::peerEndsAreTold_data() {
    QTest::addColumn<bool>("reset");
    QTest::addColumn<ClientPool::End::Kind>("kind");
    QTest::newRow("half-close after data") << false << ClientPool::End::Kind::Closed;
    QTest::newRow("reset after data") << true << ClientPool::End::Kind::Reset;
}

void ClientPoolTest::peerEndsAreTold() {
    QFETCH(bool, reset);
    QFETCH(ClientPool::End::Kind, kind);
    Listener peer;
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(peer.port), 3, 0, &error);
    QVERIFY(id != ClientPool::kNoConnection);
    const int fd = peer.accept();
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), std::size_t{1}, kWaitMs);
    const std::vector<std::uint8_t> sent = pattern(25);
    if (reset) {
        // The bytes first, read before the reset comes.
        QCOMPARE(::send(fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
        QTRY_COMPARE_WITH_TIMEOUT(r.bytes.size(), sent.size(), kWaitMs);
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    } else {
        QCOMPARE(::send(fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
        ::shutdown(fd, SHUT_WR);
    }
    QTRY_COMPARE_WITH_TIMEOUT(r.ends.size(), std::size_t{1}, kWaitMs);
    QCOMPARE(r.bytes, sent); // nothing read before the end is lost
    QCOMPARE(r.ends[0].id, id);
    QCOMPARE(r.ends[0].tag, 3u);
    QCOMPARE(r.ends[0].end.kind, kind);
    QVERIFY(!pool.isConnected(id));
    QCOMPARE(pool.size(), std::size_t{0});
    if (!reset) {
        // The half-closed peer sees this side close in turn.
        char byte = 0;
        QCOMPARE(::recv(fd, &byte, 1, 0), ssize_t(0));
        ::close(fd);
    }
}

void ClientPoolTest::burstArrivesWholeInBudgetedReads() {
    Listener peer;
    Recorder r;
    ClientPool::Settings settings;
    settings.readBudget = 4096;
    ClientPool pool(r, settings);
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(peer.port), 1, 0, &error);
    QVERIFY(id != ClientPool::kNoConnection);
    const int fd = peer.accept();
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), std::size_t{1}, kWaitMs);
    const std::vector<std::uint8_t> burst = pattern(10025);
    QCOMPARE(::send(fd, burst.data(), burst.size(), 0), ssize_t(burst.size()));
    QTRY_COMPARE_WITH_TIMEOUT(r.bytes.size(), burst.size(), kWaitMs);
    QCOMPARE(r.bytes, burst);
    QVERIFY(r.reads >= 3); // at most 4096 bytes a turn
    QVERIFY(r.turns >= 3);
    QVERIFY(r.ends.empty());
    QVERIFY(pool.isConnected(id));
    ::close(fd);
    QTRY_COMPARE_WITH_TIMEOUT(r.ends.size(), std::size_t{1}, kWaitMs);
}

void ClientPoolTest::backPressureKeepsBytesUntilTheKernelTakesThem() {
    Listener peer;
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(peer.port), 1, 0, &error);
    const int fd = peer.accept();
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), std::size_t{1}, kWaitMs);
    // Far more than both kernels' buffers hold, in pieces: the peer reads nothing yet.
    const std::vector<std::uint8_t> bytes = pattern(16 * 1024 * 1024);
    for (std::size_t at = 0; at < bytes.size(); at += 100'000)
        pool.write(id,
                   std::span(bytes).subspan(at, std::min<std::size_t>(100'000, bytes.size() - at)));
    QVERIFY(pool.unsent(id) > 0);
    QCOMPARE(r.drains, 0);
    setBlocking(fd);
    QCOMPARE(readAll(fd, 64 * 1024),
             std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 64 * 1024));
    // The rest comes as the peer reads, in order, and the pool says when it is all out.
    std::vector<std::uint8_t> got(bytes.begin(), bytes.begin() + 64 * 1024);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::uint8_t chunk[65536];
            ssize_t n = 0;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                got.insert(got.end(), chunk, chunk + n);
            return got.size() == bytes.size();
        }(),
        kWaitMs * 2);
    QCOMPARE(got, bytes);
    QTRY_COMPARE_WITH_TIMEOUT(r.drains, 1, kWaitMs);
    QCOMPARE(pool.unsent(id), std::size_t{0});
    ::close(fd);
}

void ClientPoolTest::closeWhenWrittenWaitsForTheKernel() {
    Listener peer;
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(peer.port), 1, 0, &error);
    const int fd = peer.accept();
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), std::size_t{1}, kWaitMs);
    const std::vector<std::uint8_t> bytes = pattern(6 * 1024 * 1024);
    pool.write(id, bytes);
    QVERIFY(pool.unsent(id) > 0);
    pool.close(id, ClientPool::Close::WhenWritten);
    QCOMPARE(pool.size(), std::size_t{1}); // still handing its bytes to the kernel
    std::vector<std::uint8_t> got;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool eof = false;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::uint8_t chunk[65536];
            ssize_t n = 0;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                got.insert(got.end(), chunk, chunk + n);
            eof = eof || n == 0;
            return eof;
        }(),
        kWaitMs * 2);
    QCOMPARE(got, bytes);
    QCOMPARE(pool.size(), std::size_t{0});
    QVERIFY(r.ends.empty()); // this side's close is not told
    ::close(fd);
}

void ClientPoolTest::pausedReadingLeavesBytesInTheKernel() {
    Listener peer;
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(peer.port), 1, 0, &error);
    const int fd = peer.accept();
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), std::size_t{1}, kWaitMs);
    r.onReceived = [&](ClientPool::Id from) { pool.setReading(from, false); };
    const std::vector<std::uint8_t> sent = pattern(100);
    ::send(fd, sent.data(), 10, 0);
    QTRY_COMPARE_WITH_TIMEOUT(r.bytes.size(), std::size_t{10}, kWaitMs);
    ::send(fd, sent.data() + 10, 90, 0);
    ::shutdown(fd, SHUT_WR); // a hang-up while paused must not spin the loop
    const int turns = r.turns;
    QTest::qWait(20);
    QCOMPARE(r.bytes.size(), std::size_t{10});
    QVERIFY(r.turns - turns < 5);
    r.onReceived = {};
    pool.setReading(id, true);
    QTRY_COMPARE_WITH_TIMEOUT(r.ends.size(), std::size_t{1}, kWaitMs);
    QCOMPARE(r.bytes, sent);
    QCOMPARE(r.ends[0].end.kind, ClientPool::End::Kind::Closed);
    ::close(fd);
}

void ClientPoolTest::connectDeadlineEndsAnUnansweredAttempt() {
    // A listener whose backlog is full drops further SYNs: the connect hangs.
    Listener peer(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const Address a = loopback(peer.port);
        ::connect(c, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
        fillers.push_back(c);
    }
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const auto deadline = ClientPool::now() + 30'000'000;
    const ClientPool::Id id = pool.connect(loopback(peer.port), 9, deadline, &error);
    QVERIFY(id != ClientPool::kNoConnection);
    QTRY_COMPARE_WITH_TIMEOUT(r.ends.size(), std::size_t{1}, kWaitMs);
    QVERIFY(ClientPool::now() >= deadline);
    QCOMPARE(r.ends[0].tag, 9u);
    QCOMPARE(r.ends[0].end.kind, ClientPool::End::Kind::TimedOut);
    QVERIFY(r.connections.empty());
    for (int c : fillers)
        ::close(c);
}

void ClientPoolTest::deadlinesFireInOrderAndOnlyOnce() {
    Recorder r;
    ClientPool pool(r, {});
    const auto now = ClientPool::now();
    pool.setDeadline(4, now + 15'000'000);
    pool.setDeadline(2, now + 5'000'000);
    pool.setDeadline(7, now + 10'000'000);
    pool.setDeadline(5, now + 1'000'000);
    pool.cancelDeadline(5);
    pool.setDeadline(7, now + 20'000'000); // a new one replaces the old
    QTRY_COMPARE_WITH_TIMEOUT(r.dueKeys.size(), std::size_t{3}, kWaitMs);
    QCOMPARE(r.dueKeys, (std::vector<int>{2, 4, 7}));
    QVERIFY(ClientPool::now() >= now + 20'000'000);
    QTest::qWait(30);
    QCOMPARE(r.dueKeys.size(), std::size_t{3});
}

void ClientPoolTest::descriptorsRunningOutRefuseNewConnections() {
    Listener peer(64);
    Recorder r;
    ClientPool pool(r, {});
    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
    // The lowest free descriptor, plus a few: the limit is reached soon.
    const int next = ::dup(0);
    ::close(next);
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(next + 6);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    std::vector<ClientPool::Id> ids;
    int error = 0;
    for (int i = 0; i < 20; ++i) {
        const ClientPool::Id id = pool.connect(loopback(peer.port), 1, 0, &error);
        if (id == ClientPool::kNoConnection)
            break;
        ids.push_back(id);
    }
    QCOMPARE(error, EMFILE);
    QVERIFY(!ids.empty());
    QCOMPARE(pool.size(), ids.size());
    // A connection given up frees its descriptor for the next.
    pool.close(ids.back(), ClientPool::Close::Now);
    ids.pop_back();
    const ClientPool::Id again = pool.connect(loopback(peer.port), 2, 0, &error);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &before) == 0);
    QVERIFY(again != ClientPool::kNoConnection);
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), ids.size() + 1, kWaitMs);
    QVERIFY(r.ends.empty());
}

QTEST_GUILESS_MAIN(ClientPoolTest)
#include "client_pool_test.moc"
