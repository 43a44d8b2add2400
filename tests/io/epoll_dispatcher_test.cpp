// The epoll event loop under the Qt classes the servers use: timers, sockets,
// notifiers, queued calls from other threads and nested loops.
#include "io/epoll_dispatcher.h"
#include "io/timer_queue.h"
#include "tests/support/loopback_peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <sys/socket.h>
#include <unistd.h>

using brimal::io::EpollDispatcher;
using brimal::io::TimerQueue;

namespace {

QByteArray pattern(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A connected pair of TCP sockets on loopback, both driven by the loop under test.
struct TcpPair {
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;

    bool open() {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000))
            return false;
        accepted = server.nextPendingConnection();
        return QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; },
                               5000);
    }
};

} // namespace

class EpollDispatcherTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void timerQueueAgreesWithASortedSet();
    void manyTimersFireOnceInDeadlineOrder();
    void restartedAndStoppedTimers();
    void busyZeroTimerStarvesNothing();
    void nestedLoopDoesNotReenterItsTimer();
    void queuedCallFromAnotherThreadWakesTheLoop();
    void connectRefuseAndReset();
    void halfCloseDeliversEverythingFirst();
    void burstsAndBackPressureKeepEveryByte();
    void notifierTurnedOffByAnotherHandlerIsNotCalled();
    void descriptorsEpollCannotWatch();
    void turnIntervalTakesWhatCameMeanwhileTogether();
    void coarseTimersOnAGrainShareWakeUps();
};

void EpollDispatcherTest::initTestCase() {
    QVERIFY(qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance()));
}

// Random starts, restarts and cancels against a reference that sorts the same
// (deadline, start order) keys; the soonest must always agree.
void EpollDispatcherTest::timerQueueAgreesWithASortedSet() {
    TimerQueue queue;
    std::set<std::tuple<qint64, std::uint64_t, int>> reference;
    std::vector<std::optional<std::pair<qint64, std::uint64_t>>> keyOf(500);
    std::mt19937 random(2026);
    std::uint64_t order = 0;
    for (int step = 0; step < 200'000; ++step) {
        const int id = static_cast<int>(random() % keyOf.size());
        const int what = static_cast<int>(random() % 10);
        auto& key = keyOf[static_cast<std::size_t>(id)];
        if (what < 6) { // start or restart; few distinct deadlines, so ties are common
            const qint64 deadline = static_cast<qint64>(random() % 50);
            if (key)
                reference.erase({key->first, key->second, id});
            queue.start(id, deadline);
            key = {deadline, order++};
            reference.insert({deadline, key->second, id});
        } else if (what < 9) {
            QCOMPARE(queue.cancel(id), key.has_value());
            if (key)
                reference.erase({key->first, key->second, id});
            key.reset();
        } else if (!reference.empty()) { // the soonest goes, as when it fires
            const int first = std::get<2>(*reference.begin());
            QVERIFY(queue.cancel(first));
            reference.erase(reference.begin());
            keyOf[static_cast<std::size_t>(first)].reset();
        }
        QCOMPARE(queue.size(), reference.size());
        QCOMPARE(queue.running(id), key.has_value());
        if (!reference.empty()) {
            QCOMPARE(queue.nextId(), std::get<2>(*reference.begin()));
            QCOMPARE(queue.nextDeadline(), std::get<0>(*reference.begin()));
        }
    }
}

// 20,000 single-shot timers started in a shuffled order of intervals: each fires
// once, never early, and in the order of its deadline. The loop's own start
// time of a timer lies between ours and the next one's, so timer A firing
// before B means started(A) + interval(A) < started(after B) + interval(B).
void EpollDispatcherTest::manyTimersFireOnceInDeadlineOrder() {
    constexpr int kTimers = 20'000;
    std::vector<int> intervals(kTimers);
    std::mt19937 random(7);
    for (int& interval : intervals)
        interval = static_cast<int>(random() % 40);
    std::vector<qint64> started(kTimers + 1, std::numeric_limits<qint64>::max() / 2);
    std::vector<qint64> firedAt(kTimers, -1);
    std::vector<int> firingOrder;
    firingOrder.reserve(kTimers);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < kTimers; ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(intervals[static_cast<std::size_t>(i)]);
        connect(timer.get(), &QTimer::timeout, this, [&, i] {
            if (firedAt[static_cast<std::size_t>(i)] < 0)
                firingOrder.push_back(i);
            else
                firingOrder.push_back(-1 - i); // a second firing
            firedAt[static_cast<std::size_t>(i)] = clock.nsecsElapsed();
        });
        started[static_cast<std::size_t>(i)] = clock.nsecsElapsed();
        timer->start();
        timers.push_back(std::move(timer));
    }
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(firingOrder.size()), kTimers, 20000);
    QTest::qWait(60);
    QCOMPARE(static_cast<int>(firingOrder.size()), kTimers);
    constexpr qint64 kMs = 1'000'000;
    for (std::size_t k = 0; k < firingOrder.size(); ++k) {
        const int i = firingOrder[k];
        QVERIFY2(i >= 0, "a single-shot timer fired twice");
        const auto at = static_cast<std::size_t>(i);
        QVERIFY2(firedAt[at] - started[at] >= intervals[at] * kMs, "a timer fired early");
        if (k + 1 < firingOrder.size()) {
            const auto next = static_cast<std::size_t>(firingOrder[k + 1]);
            QVERIFY2(started[at] + intervals[at] * kMs < started[next + 1] + intervals[next] * kMs,
                     qPrintable(QStringLiteral("timer %1 fired before %2 out of order")
                                    .arg(i)
                                    .arg(firingOrder[k + 1])));
        }
    }
}

void EpollDispatcherTest::restartedAndStoppedTimers() {
    // A restart moves the deadline: the timer fires once, at the new one.
    QTimer restarted;
    restarted.setSingleShot(true);
    int restartedFired = 0;
    connect(&restarted, &QTimer::timeout, this, [&] { ++restartedFired; });
    restarted.start(10'000);
    QVERIFY(restarted.remainingTime() > 9'000);
    restarted.start(5);
    QVERIFY(restarted.remainingTime() <= 5);

    // A stopped timer never fires; neither do those of a deleted object.
    QTimer stopped;
    int stoppedFired = 0;
    connect(&stopped, &QTimer::timeout, this, [&] { ++stoppedFired; });
    stopped.start(1);
    stopped.stop();
    QCOMPARE(stopped.remainingTime(), -1);
    struct Owner : QObject {
        int* fired;
        explicit Owner(int* counter) : fired(counter) {}
        void timerEvent(QTimerEvent*) override { ++*fired; }
    };
    int ownerFired = 0;
    auto owner = std::make_unique<Owner>(&ownerFired);
    for (int i = 0; i < 3; ++i)
        owner->startTimer(1 + i);
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(owner.get()).size(), 3);
    owner.reset();

    QTRY_COMPARE(restartedFired, 1);
    QTest::qWait(30);
    QCOMPARE(restartedFired, 1);
    QCOMPARE(stoppedFired, 0);
    QCOMPARE(ownerFired, 0);

    // A repeating timer goes on firing.
    QTimer repeating;
    int repeats = 0;
    connect(&repeating, &QTimer::timeout, this, [&] { ++repeats; });
    repeating.start(1);
    QTRY_VERIFY(repeats >= 5);
}

// A zero-interval timer keeps the loop busy without holding up sockets or
// other timers.
void EpollDispatcherTest::busyZeroTimerStarvesNothing() {
    QTimer busy;
    int spins = 0;
    connect(&busy, &QTimer::timeout, this, [&] { ++spins; });
    busy.start(0);
    QTimer other;
    other.setSingleShot(true);
    bool otherFired = false;
    connect(&other, &QTimer::timeout, this, [&] { otherFired = true; });
    other.start(5);
    TcpPair pair;
    QVERIFY(pair.open());
    QByteArray got;
    connect(&pair.client, &QTcpSocket::readyRead, this, [&] { got += pair.client.readAll(); });
    pair.accepted->write("ping");
    QTRY_COMPARE(got, QByteArray("ping"));
    QTRY_VERIFY(otherFired);
    QVERIFY(spins > 0);
}

// A handler that runs a loop of its own is not called again by its own timer
// from inside that loop; other timers go on.
void EpollDispatcherTest::nestedLoopDoesNotReenterItsTimer() {
    QTimer ticking;
    int depth = 0;
    int deepest = 0;
    int ticks = 0;
    int othersDuringNestedLoop = 0;
    QTimer other;
    connect(&other, &QTimer::timeout, this, [&] {
        if (depth > 0)
            ++othersDuringNestedLoop;
    });
    connect(&ticking, &QTimer::timeout, this, [&] {
        ++depth;
        deepest = std::max(deepest, depth);
        if (++ticks == 1) {
            QEventLoop nested;
            QTimer::singleShot(30, &nested, &QEventLoop::quit);
            nested.exec();
        }
        --depth;
    });
    ticking.start(1);
    other.start(1);
    QTRY_VERIFY(ticks >= 3);
    QCOMPARE(deepest, 1);
    QVERIFY(othersDuringNestedLoop > 0);
}

void EpollDispatcherTest::queuedCallFromAnotherThreadWakesTheLoop() {
    // Nothing else would wake the loop: no timers of the test run.
    QEventLoop loop;
    bool called = false;
    std::thread caller([&] {
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                called = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    connect(&failsafe, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&failsafe, &QTimer::timeout, this,
            [] { QAbstractEventDispatcher::instance()->interrupt(); });
    failsafe.start(10'000);
    loop.exec();
    caller.join();
    QVERIFY(called);

    // Calls queued from the loop's own thread, each by the one before, with
    // nothing else to wake the loop: none is left waiting.
    QEventLoop chain;
    int links = 0;
    std::function<void()> next = [&] {
        if (++links == 1000)
            chain.quit();
        else
            QMetaObject::invokeMethod(&chain, next, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(&chain, next, Qt::QueuedConnection);
    connect(&failsafe, &QTimer::timeout, &chain, &QEventLoop::quit);
    failsafe.start(10'000);
    chain.exec();
    QCOMPARE(links, 1000);
}

void EpollDispatcherTest::connectRefuseAndReset() {
    // Refused.
    QTcpSocket refused;
    QList<QAbstractSocket::SocketError> errors;
    connect(&refused, &QTcpSocket::errorOccurred, this,
            [&](QAbstractSocket::SocketError error) { errors << error; });
    refused.connectToHost(QHostAddress::LocalHost, brimal::test::refusingPort());
    QTRY_COMPARE(errors, QList{QAbstractSocket::ConnectionRefusedError});

    // Connected, then reset by the peer: the bytes sent before arrive, then the end.
    brimal::test::LoopbackPeer peer;
    QTcpSocket client;
    QByteArray got;
    bool ended = false;
    connect(&client, &QTcpSocket::readyRead, this, [&] { got += client.readAll(); });
    connect(&client, &QTcpSocket::disconnected, this, [&] { ended = true; });
    client.connectToHost(QHostAddress::LocalHost, peer.port());
    QTRY_COMPARE(peer.openConnections(), 1);
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    peer.write("before");
    QTRY_COMPARE(got, QByteArray("before"));
    peer.resetAll();
    QTRY_VERIFY(ended);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
}

// The peer stops sending (shutdown for writing) right after a burst: every
// byte is read before the connection is seen to end.
void EpollDispatcherTest::halfCloseDeliversEverythingFirst() {
    TcpPair pair;
    QVERIFY(pair.open());
    QByteArray got;
    bool ended = false;
    connect(&pair.client, &QTcpSocket::readyRead, this, [&] { got += pair.client.readAll(); });
    connect(&pair.client, &QTcpSocket::disconnected, this, [&] {
        got += pair.client.readAll();
        ended = true;
    });
    const QByteArray sent = pattern(10'025);
    pair.accepted->write(sent);
    QTRY_COMPARE(pair.accepted->bytesToWrite(), 0);
    ::shutdown(static_cast<int>(pair.accepted->socketDescriptor()), SHUT_WR);
    QTRY_VERIFY(ended);
    QCOMPARE(got, sent);
}

// A reader that stops reading holds the writer back through TCP's window;
// once it reads again, every byte arrives, in order.
void EpollDispatcherTest::burstsAndBackPressureKeepEveryByte() {
    TcpPair pair;
    QVERIFY(pair.open());
    constexpr qint64 kHeld = 64 * 1024;
    pair.client.setReadBufferSize(kHeld);
    const QByteArray sent = pattern(8 * 1024 * 1024 + 10'025);
    pair.accepted->write(sent);
    QTRY_COMPARE(pair.client.bytesAvailable(), kHeld);
    QTest::qWait(20);
    QCOMPARE(pair.client.bytesAvailable(), kHeld);
    QVERIFY(pair.accepted->bytesToWrite() > 0);

    QByteArray got;
    connect(&pair.client, &QTcpSocket::readyRead, this, [&] { got += pair.client.readAll(); });
    got += pair.client.readAll();
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), sent.size(), 20000);
    QVERIFY(got == sent);
    QCOMPARE(pair.accepted->bytesToWrite(), 0);
}

// Two descriptors ready in the same turn: the first handler deletes the
// other's notifier, which must then not be called (it no longer exists).
void EpollDispatcherTest::notifierTurnedOffByAnotherHandlerIsNotCalled() {
    int pairs[2][2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[0]) == 0);
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[1]) == 0);
    std::unique_ptr<QSocketNotifier> notifiers[2];
    int calls = 0;
    for (int i = 0; i < 2; ++i) {
        notifiers[i] = std::make_unique<QSocketNotifier>(pairs[i][0], QSocketNotifier::Read);
        connect(notifiers[i].get(), &QSocketNotifier::activated, this, [&, i] {
            ++calls;
            notifiers[1 - i].reset();
            notifiers[i]->setEnabled(false);
        });
    }
    QCOMPARE(::write(pairs[0][1], "x", 1), 1);
    QCOMPARE(::write(pairs[1][1], "y", 1), 1);
    QTRY_COMPARE(calls, 1);
    QTest::qWait(10);
    QCOMPARE(calls, 1);
    for (auto& notifier : notifiers)
        notifier.reset();
    for (auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// A regular file cannot go into an epoll set; poll() calls it always ready,
// and so does this loop (a console read from a file relies on it). A
// descriptor closed behind its notifier's back and reused by a new one works.
void EpollDispatcherTest::descriptorsEpollCannotWatch() {
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write("line\n");
    file.flush();
    {
        QSocketNotifier onFile(file.handle(), QSocketNotifier::Read);
        int calls = 0;
        connect(&onFile, &QSocketNotifier::activated, this, [&] { ++calls; });
        QTRY_VERIFY(calls >= 2);
        onFile.setEnabled(false);
        const int seen = calls;
        QTest::qWait(10);
        QCOMPARE(calls, seen);
    }

    int first[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, first) == 0);
    auto stale = std::make_unique<QSocketNotifier>(first[0], QSocketNotifier::Read);
    ::close(first[0]);
    ::close(first[1]);
    int second[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, second) == 0);
    QVERIFY(second[0] == first[0] || second[1] == first[0]);
    const int reused = first[0];
    const int other = second[0] == reused ? second[1] : second[0];
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Multiple socket notifiers"));
    QSocketNotifier fresh(reused, QSocketNotifier::Read);
    bool heard = false;
    connect(&fresh, &QSocketNotifier::activated, this, [&] {
        char byte = 0;
        QCOMPARE(::read(reused, &byte, 1), 1);
        heard = true;
    });
    QCOMPARE(::write(other, "z", 1), 1);
    QTRY_VERIFY(heard);
    stale.reset(); // no longer the descriptor's notifier: changes nothing
    heard = false;
    QCOMPARE(::write(other, "z", 1), 1);
    QTRY_VERIFY(heard);
    fresh.setEnabled(false);
    ::close(second[0]);
    ::close(second[1]);
}

// After a turn with a ready descriptor, the descriptors wait out the turn
// interval (timers do not): three writes in that rest are one activation.
void EpollDispatcherTest::turnIntervalTakesWhatCameMeanwhileTogether() {
    auto* loop = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
    constexpr qint64 kIntervalNs = 150'000'000;
    loop->setTurnInterval(kIntervalNs);
    int pair[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0);
    QSocketNotifier notifier(pair[0], QSocketNotifier::Read);
    std::vector<int> reads;
    std::vector<qint64> at;
    QElapsedTimer clock;
    clock.start();
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        char buffer[16];
        reads.push_back(static_cast<int>(::read(pair[0], buffer, sizeof buffer)));
        at.push_back(clock.nsecsElapsed());
    });
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start(10);
    QVERIFY(::write(pair[1], "a", 1) == 1);
    QTRY_COMPARE(reads.size(), std::size_t{1});
    const int ticksBefore = ticks;
    for (int i = 0; i < 3; ++i)
        QVERIFY(::write(pair[1], "b", 1) == 1);
    QTRY_COMPARE(reads.size(), std::size_t{2});
    loop->setTurnInterval(0);
    QCOMPARE(reads, (std::vector<int>{1, 3}));
    QVERIFY(at[1] - at[0] >= kIntervalNs - 1'000'000);
    QVERIFY(ticks - ticksBefore >= 5); // timers went on meanwhile
    ::close(pair[0]);
    ::close(pair[1]);
}

// With a grain, coarse timers due within one grain fire in one wake-up, at
// its end; none early, and precise timers keep their own deadlines.
void EpollDispatcherTest::coarseTimersOnAGrainShareWakeUps() {
    constexpr qint64 kGrainNs = 20'000'000;
    constexpr int kTimers = 40; // 1 to 40 ms: deadlines within at most three grains
    auto* loop = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
    loop->setCoarseTimerGrain(kGrainNs);
    int wakeUps = 0;
    const auto counting = connect(loop, &QAbstractEventDispatcher::awake, this, [&] { ++wakeUps; });
    QElapsedTimer clock;
    clock.start();
    struct Fired {
        qint64 started = 0;
        int interval = 0;
        qint64 at = -1;
        int wakeUp = -1;
    };
    std::vector<Fired> coarse(kTimers);
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < kTimers; ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        Fired& f = coarse[static_cast<std::size_t>(i)];
        f.interval = 1 + i;
        connect(timer.get(), &QTimer::timeout, this, [&] {
            f.at = clock.nsecsElapsed();
            f.wakeUp = wakeUps;
        });
        f.started = clock.nsecsElapsed();
        timer->start(f.interval);
        timers.push_back(std::move(timer));
    }
    QTimer precise;
    precise.setSingleShot(true);
    precise.setTimerType(Qt::PreciseTimer);
    qint64 preciseAt = -1;
    connect(&precise, &QTimer::timeout, this, [&] { preciseAt = clock.nsecsElapsed(); });
    const qint64 preciseStarted = clock.nsecsElapsed();
    precise.start(3);
    QTRY_VERIFY(
        std::all_of(coarse.begin(), coarse.end(), [](const Fired& f) { return f.at >= 0; }));
    QTRY_VERIFY(preciseAt >= 0);
    disconnect(counting);
    loop->setCoarseTimerGrain(0);

    std::set<int> wakeUpsSeen;
    for (const Fired& f : coarse) {
        QVERIFY2(f.at - f.started >= f.interval * 1'000'000LL, "a coarse timer fired early");
        wakeUpsSeen.insert(f.wakeUp);
    }
    QVERIFY2(wakeUpsSeen.size() <= 3,
             qPrintable(QStringLiteral("%1 wake-ups for three grains").arg(wakeUpsSeen.size())));
    QVERIFY(preciseAt - preciseStarted >= 3'000'000);
}

int main(int argc, char* argv[]) {
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    EpollDispatcherTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "epoll_dispatcher_test.moc"
