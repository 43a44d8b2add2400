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

// Bytes that depend on their position, so that lost, repeated or swapped pieces show up in a
// comparison. The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0,
// but byte 256 is (1792 + 1) & 0xff = 1.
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
    // Owned by the listener and closed in its destructor. A test that closes it early must set it
    // to -1, or the destructor could close a number that has since been given to another
    // descriptor.
    int fd = -1;
    quint16 port = 0;
    explicit Listener(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With port 0 the kernel picks a free port at bind, and getsockname below tells which. If
        // bind or listen fails, port stays 0.
        Address a = loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 ||
            ::listen(fd, backlog) != 0)
            return;
        socklen_t length = a.length;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
    }
    ~Listener() { ::close(fd); }
    // Blocks until a connection is waiting, and the descriptor it returns is a blocking one.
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
    // Counts the calls, not the bytes, so a test can tell one large read from several budgeted
    // ones.
    int reads = 0;
    std::vector<Ended> ends;
    int drains = 0;
    std::vector<int> dueKeys;
    int turns = 0;
    // Lets a test call back into the pool from within received(), when the chunk is already in
    // bytes.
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

// The longest a test waits for something to happen; the waits end as soon as it does.
constexpr int kWaitMs = 5000;

void setBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// Takes what the kernel holds for the non-blocking `fd` into `got`; true at
// the end of the stream.
bool takeWaiting(int fd, std::vector<std::uint8_t>& got) {
    std::uint8_t chunk[65536];
    ssize_t n = 0;
    // The loop ends with 0 when the peer has closed, or with -1 when nothing waits for now. On a
    // blocking descriptor it would hang instead of returning -1.
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        got.insert(got.end(), chunk, chunk + n);
    return n == 0;
}

// A pool with one connection to a peer of its own, which the test plays
// through `fd`, the accepted end.
struct Connected {
    Listener peer;
    // Declared before the pool, which is given a reference to it: members are destroyed in
    // reverse, so the recorder outlives the pool that reports to it.
    Recorder r;
    ClientPool pool;
    ClientPool::Id id = ClientPool::kNoConnection;
    int fd = -1;

    explicit Connected(std::uint32_t tag = 1, const ClientPool::Settings& settings = {})
        : pool(r, settings) {
        int error = 0;
        // The deadline of 0 sets none. The attempt has to start before the accept below, which
        // blocks until there is a connection to take.
        id = pool.connect(loopback(peer.port), tag, 0, &error);
        fd = peer.accept();
    }
    ~Connected() { closePeer(); }
    // A copy would close the same descriptor a second time, and its pool would report to the
    // recorder of the original.
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;

    // The pool has told of the connection.
    [[nodiscard]] bool up() {
        // The peer's accept does not mean that the pool has noticed: it tells of the connection
        // only once the event loop runs, which qWaitFor sees to.
        return id != ClientPool::kNoConnection &&
               QTest::qWaitFor([&] { return r.connections.size() == 1; }, kWaitMs);
    }
    void closePeer() {
        if (fd >= 0)
            ::close(fd);
        // Makes a second call do nothing, so that a test may close the peer itself before the
        // destructor does.
        fd = -1;
    }
};

// Meant for a blocking descriptor, where it waits for all of `size`. At the end of the stream or
// on an error it returns the shorter part it got.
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

// Everything runs in one thread: the pool works only while the event loop turns, in a QTRY or
// qWait. Between those, a test can set up a state, such as a full kernel buffer, without the pool
// acting on it.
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
    // Opened and closed again only to learn a port on which nobody listens now.
    Listener closed;
    const quint16 port = closed.port;
    ::close(closed.fd);
    closed.fd = -1;
    Recorder r;
    ClientPool pool(r, {});
    int error = 0;
    const ClientPool::Id id = pool.connect(loopback(port), 7, 0, &error);
    // A non-blocking connect may fail within the call or later. In the first case there is no id
    // and no event, only the error; in the second it comes through ended().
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
    // The tag is the caller's own number, and must come back unchanged with the end.
    Connected c(3);
    QVERIFY(c.up());
    const std::vector<std::uint8_t> sent = pattern(25);
    QCOMPARE(::send(c.fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
    if (reset) {
        // The bytes first, read before the reset comes.
        QTRY_COMPARE_WITH_TIMEOUT(c.r.bytes.size(), sent.size(), kWaitMs);
        // Lingering for 0 seconds makes close() send a reset instead of an orderly end. A reset
        // can discard what the other side has not yet read, hence the wait for the bytes before
        // it.
        const linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        c.closePeer();
    } else {
        ::shutdown(c.fd, SHUT_WR);
    }
    QTRY_COMPARE_WITH_TIMEOUT(c.r.ends.size(), std::size_t{1}, kWaitMs);
    QCOMPARE(c.r.bytes, sent); // nothing read before the end is lost
    QCOMPARE(c.r.ends[0].id, c.id);
    QCOMPARE(c.r.ends[0].tag, 3u);
    QCOMPARE(c.r.ends[0].end.kind, kind);
    QVERIFY(!c.pool.isConnected(c.id));
    QCOMPARE(c.pool.size(), std::size_t{0});
    if (!reset) {
        // The half-closed peer sees this side close in turn.
        char byte = 0;
        QCOMPARE(::recv(c.fd, &byte, 1, 0), ssize_t(0));
    }
}

void ClientPoolTest::burstArrivesWholeInBudgetedReads() {
    ClientPool::Settings settings;
    // With 4096 bytes at most in one read, 10025 bytes take at least three: 4096 + 4096 + 1833.
    settings.readBudget = 4096;
    Connected c(1, settings);
    QVERIFY(c.up());
    const std::vector<std::uint8_t> burst = pattern(10025);
    QCOMPARE(::send(c.fd, burst.data(), burst.size(), 0), ssize_t(burst.size()));
    QTRY_COMPARE_WITH_TIMEOUT(c.r.bytes.size(), burst.size(), kWaitMs);
    QCOMPARE(c.r.bytes, burst);
    QVERIFY(c.r.reads >= 3); // at most 4096 bytes a turn
    QVERIFY(c.r.turns >= 3);
    QVERIFY(c.r.ends.empty());
    QVERIFY(c.pool.isConnected(c.id));
    c.closePeer();
    QTRY_COMPARE_WITH_TIMEOUT(c.r.ends.size(), std::size_t{1}, kWaitMs);
}

void ClientPoolTest::backPressureKeepsBytesUntilTheKernelTakesThem() {
    Connected c;
    QVERIFY(c.up());
    // Far more than both kernels' buffers hold, in pieces: the peer reads nothing yet.
    const std::vector<std::uint8_t> bytes = pattern(16 * 1024 * 1024);
    // 16 MiB in pieces of 100,000 is 168 writes, the last of 77,216 bytes, which is what the min
    // is for. No event loop runs in between, so what the kernel refuses piles up in the pool.
    for (std::size_t at = 0; at < bytes.size(); at += 100'000)
        c.pool.write(
            c.id, std::span(bytes).subspan(at, std::min<std::size_t>(100'000, bytes.size() - at)));
    QVERIFY(c.pool.unsent(c.id) > 0);
    QCOMPARE(c.r.drains, 0);
    setBlocking(c.fd);
    // These bytes are already in the kernel, so a blocking read gets them although the pool does
    // not run meanwhile.
    QCOMPARE(readAll(c.fd, 64 * 1024),
             std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 64 * 1024));
    // The rest comes as the peer reads, in order, and the pool says when it is all out.
    std::vector<std::uint8_t> got(bytes.begin(), bytes.begin() + 64 * 1024);
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    // The comma has each try first take what has arrived and then compare the size. Between tries
    // the event loop runs, and the pool can refill the space just freed.
    QTRY_VERIFY_WITH_TIMEOUT((takeWaiting(c.fd, got), got.size() == bytes.size()), kWaitMs * 2);
    QCOMPARE(got, bytes);
    // One call for the whole backlog, not one for each of the 168 writes.
    QTRY_COMPARE_WITH_TIMEOUT(c.r.drains, 1, kWaitMs);
    QCOMPARE(c.pool.unsent(c.id), std::size_t{0});
}

void ClientPoolTest::closeWhenWrittenWaitsForTheKernel() {
    Connected c;
    QVERIFY(c.up());
    const std::vector<std::uint8_t> bytes = pattern(6 * 1024 * 1024);
    c.pool.write(c.id, bytes);
    QVERIFY(c.pool.unsent(c.id) > 0);
    c.pool.close(c.id, ClientPool::Close::WhenWritten);
    // The connection still counts until its last byte is handed over, and only then leaves the
    // pool.
    QCOMPARE(c.pool.size(), std::size_t{1}); // still handing its bytes to the kernel
    std::vector<std::uint8_t> got;
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    bool eof = false;
    // takeWaiting comes first in the "or", so it runs on every try, and an end once seen is kept.
    QTRY_VERIFY_WITH_TIMEOUT((eof = takeWaiting(c.fd, got) || eof), kWaitMs * 2);
    QCOMPARE(got, bytes);
    QCOMPARE(c.pool.size(), std::size_t{0});
    QVERIFY(c.r.ends.empty()); // this side's close is not told
}

void ClientPoolTest::pausedReadingLeavesBytesInTheKernel() {
    Connected c;
    QVERIFY(c.up());
    // Pausing from within the callback means that no further read can slip in between the first
    // chunk and the pause.
    c.r.onReceived = [&](ClientPool::Id from) { c.pool.setReading(from, false); };
    const std::vector<std::uint8_t> sent = pattern(100);
    ::send(c.fd, sent.data(), 10, 0);
    QTRY_COMPARE_WITH_TIMEOUT(c.r.bytes.size(), std::size_t{10}, kWaitMs);
    ::send(c.fd, sent.data() + 10, 90, 0);
    ::shutdown(c.fd, SHUT_WR); // a hang-up while paused must not spin the loop
    const int turns = c.r.turns;
    QTest::qWait(20);
    QCOMPARE(c.r.bytes.size(), std::size_t{10});
    // A loop that kept waking for the hang-up would make far more turns than this in 20 ms.
    QVERIFY(c.r.turns - turns < 5);
    // The hook has to go before reading resumes, or the next chunk would pause the connection
    // again and the end would never be read.
    c.r.onReceived = {};
    c.pool.setReading(c.id, true);
    QTRY_COMPARE_WITH_TIMEOUT(c.r.ends.size(), std::size_t{1}, kWaitMs);
    // The 90 bytes that waited in the kernel come before the end, so none are lost to the hang-up.
    QCOMPARE(c.r.bytes, sent);
    QCOMPARE(c.r.ends[0].end.kind, ClientPool::End::Kind::Closed);
}

void ClientPoolTest::connectDeadlineEndsAnUnansweredAttempt() {
    // A listener whose backlog is full drops further SYNs: the connect hangs.
    Listener peer(0);
    // Connections that are never accepted and fill the listener's queue. They stay open until the
    // test is over, to keep the queue full.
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
    // A point in time on the pool's own clock in nanoseconds, not a duration: 30 ms from now.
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

// Deadlines go by key and need no connection. They are set out of order on purpose: 2 is due at 5
// ms, 4 at 15 ms and 7, once moved, at 20 ms, while 5 is cancelled.
void ClientPoolTest::deadlinesFireInOrderAndOnlyOnce() {
    Recorder r;
    ClientPool pool(r, {});
    const auto now = ClientPool::now();
    pool.setDeadline(4, now + 15'000'000);
    pool.setDeadline(2, now + 5'000'000);
    pool.setDeadline(7, now + 10'000'000);
    pool.setDeadline(5, now + 1'000'000);
    pool.cancelDeadline(5);
    // Were the old deadline of 10 ms kept, 7 would fire before 4, and then a second time.
    pool.setDeadline(7, now + 20'000'000); // a new one replaces the old
    QTRY_COMPARE_WITH_TIMEOUT(r.dueKeys.size(), std::size_t{3}, kWaitMs);
    QCOMPARE(r.dueKeys, (std::vector<int>{2, 4, 7}));
    QVERIFY(ClientPool::now() >= now + 20'000'000);
    // Runs the loop well past the last deadline, so that a second firing would show.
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
    // The limit is one above the highest number allowed, so at most six more descriptors fit, far
    // fewer than the 20 attempts below. Only the soft limit is lowered, which lets the test raise
    // it again.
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
    // The failed attempt must leave no entry behind in the pool.
    QCOMPARE(pool.size(), ids.size());
    // A connection given up frees its descriptor for the next.
    pool.close(ids.back(), ClientPool::Close::Now);
    ids.pop_back();
    const ClientPool::Id again = pool.connect(loopback(peer.port), 2, 0, &error);
    // Restored before the result is checked: a failed check returns at once and would leave the
    // low limit to whatever runs next.
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &before) == 0);
    QVERIFY(again != ClientPool::kNoConnection);
    // The connection given up is not among these: it was closed before the event loop ran, so the
    // pool never told of it. What remains is the ids still held and the new one.
    QTRY_COMPARE_WITH_TIMEOUT(r.connections.size(), ids.size() + 1, kWaitMs);
    QVERIFY(r.ends.empty());
}

// The pool's events need a running event loop, which this main provides through a
// QCoreApplication.
QTEST_GUILESS_MAIN(ClientPoolTest)
#include "client_pool_test.moc"
