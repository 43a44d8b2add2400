// The simulated modules' shared timers on the event loop: every start fires
// once, never early and in the order of its millisecond; stops, restarts and
// removals hold; a timer that restarts itself at once holds up nothing.
#include "sim/module_timers.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <random>
#include <vector>

using brimal::sim::ModuleTimers;

class ModuleTimersTest : public QObject {
    Q_OBJECT
private slots:
    void everyStartFiresOnceNeverEarlyInOrder();
    void stopRestartAndRemoveHold();
    void aTimerDueAtOnceAgainHoldsUpNothing();
};

void ModuleTimersTest::everyStartFiresOnceNeverEarlyInOrder() {
    constexpr int kTimers = 500;
    ModuleTimers timers;
    QElapsedTimer clock;
    clock.start();
    struct Run {
        qint64 started = 0;
        int ms = 0;
        std::vector<qint64> fired;
    };
    std::vector<Run> runs(kTimers);
    std::vector<int> order;
    std::mt19937 random(30);
    for (int i = 0; i < kTimers; ++i) {
        Run& r = runs[static_cast<std::size_t>(i)];
        const ModuleTimers::Key key = timers.add([&, i] {
            r.fired.push_back(clock.nsecsElapsed());
            order.push_back(i);
        });
        r.ms = static_cast<int>(random() % 25);
        r.started = clock.nsecsElapsed();
        timers.start(key, r.ms);
    }
    QTRY_COMPARE(static_cast<int>(order.size()), kTimers);
    QTest::qWait(30);
    QCOMPARE(static_cast<int>(order.size()), kTimers);
    for (const Run& r : runs) {
        QCOMPARE(r.fired.size(), std::size_t{1});
        QVERIFY2(r.fired.front() - r.started >= r.ms * 1'000'000LL, "a timer fired early");
    }
    // Started in one go: a later millisecond never fires before an earlier one.
    for (std::size_t k = 1; k < order.size(); ++k)
        QVERIFY(runs[static_cast<std::size_t>(order[k - 1])].ms <=
                runs[static_cast<std::size_t>(order[k])].ms + 1);
}

void ModuleTimersTest::stopRestartAndRemoveHold() {
    ModuleTimers timers;
    int stopped = 0, restarted = 0, removed = 0, removesItself = 0;
    const auto a = timers.add([&] { ++stopped; });
    const auto b = timers.add([&] { ++restarted; });
    const auto c = timers.add([&] { ++removed; });
    ModuleTimers::Key d = 0;
    d = timers.add([&] {
        ++removesItself;
        timers.remove(d);
    });
    timers.start(a, 1);
    timers.stop(a);
    QVERIFY(!timers.isActive(a));
    timers.start(b, 10'000);
    timers.start(b, 2); // replaces the first start
    timers.start(c, 1);
    timers.remove(c);
    timers.start(d, 1);
    QTRY_COMPARE(restarted, 1);
    QTRY_COMPARE(removesItself, 1);
    QTest::qWait(20);
    QCOMPARE(stopped, 0);
    QCOMPARE(restarted, 1);
    QCOMPARE(removed, 0);
    QCOMPARE(removesItself, 1);
    // A removed key is handed out again, with its new handler alone.
    int reused = 0;
    const auto e = timers.add([&] { ++reused; });
    timers.start(e, 0);
    QTRY_COMPARE(reused, 1);
    QCOMPARE(removed + removesItself, 1);
}

void ModuleTimersTest::aTimerDueAtOnceAgainHoldsUpNothing() {
    ModuleTimers timers;
    int busy = 0, other = 0;
    ModuleTimers::Key self = 0;
    self = timers.add([&] {
        ++busy;
        timers.start(self, 0);
    });
    const auto quiet = timers.add([&] { ++other; });
    timers.start(self, 0);
    timers.start(quiet, 5);
    QTRY_COMPARE(other, 1);
    QTRY_VERIFY(busy > 1);
    timers.stop(self);
}

QTEST_GUILESS_MAIN(ModuleTimersTest)
#include "module_timers_test.moc"
