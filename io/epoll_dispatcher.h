#pragma once

#include "io/timer_queue.h"

#include <QAbstractEventDispatcher>

#include <atomic>
#include <deque>
#include <vector>

class QSocketNotifier;

namespace brimal::io {

// A Qt event dispatcher whose cost per event does not grow with the number of
// descriptors and timers, for the programs that hold thousands of them (the
// gateway and the simulator). Qt's own dispatchers hand every descriptor to
// poll() on every turn and keep timers in a sorted list; here descriptors live
// in one epoll set, changed only when a notifier is switched on or off, and
// timers in a heap. Everything above it (QTcpSocket, QTimer, queued calls)
// works unchanged.
//
// Behaviour matches Qt's Unix dispatcher where code may rely on it: a read
// notifier hears readable data, a hang-up or an error; a write notifier
// writable space, a hang-up or an error; an exception notifier urgent data.
// Timers never fire early; a repeating timer that fell behind fires once and
// goes on from now. Timers due together fire in the order they were started.
// Coarse timers are kept precisely (Qt may fire them up to 5 % early; here
// they are never early); very coarse timers count whole seconds, like Qt's.
//
// Install it before the application object exists:
//     QCoreApplication::setEventDispatcher(new EpollDispatcher);
class EpollDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject* parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    // After a turn that found descriptors ready, the next to look at them
    // waits until this long after it (0, as from the start: at once); timers,
    // posted events and wake-ups are served meanwhile. What the descriptors
    // bring in between is taken together: fewer wake-ups, reads and sends
    // for as much work, for at most this much more latency.
    void setTurnInterval(std::int64_t nanoseconds) { turnIntervalNs_ = nanoseconds; }
    // Coarse timers (Qt's default for QTimer and QBasicTimer) under 20 s fire
    // at the first whole multiple of this on the steady clock at or after
    // their deadline (0, as from the start: at the deadline itself): never
    // early, at most this much late, and those due within the same grain
    // share one wake-up. Precise timers stay to the nanosecond.
    void setCoarseTimerGrain(std::int64_t nanoseconds) { coarseGrainNs_ = nanoseconds; }
    // Called from a notifier's handler that left work waiting (a full read
    // budget): the next turn comes at once, as resting would only slow it.
    void skipRest() { busyTurnAt_ = -1; }

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    [[nodiscard]] QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Watch {
        QSocketNotifier* notifiers[3] = {}; // by QSocketNotifier::Type
        std::uint32_t events = 0;           // what the epoll set holds for it
    };
    struct Timer {
        QObject* object = nullptr; // null while the id is free
        qint64 intervalMs = 0;     // as asked for
        qint64 periodNs = 0;       // as kept: very coarse timers count whole seconds
        Qt::TimerType type = Qt::PreciseTimer;
        std::uint64_t firedInTurn = 0;
        bool firing = false;  // its event is being delivered: not again until it returns
        bool onGrain = false; // coarse: its deadlines are kept on the grain
    };

    void updateWatch(int fd, Watch& watch);
    // `deadline` as timer `timer` keeps it: a coarse one on the grain.
    [[nodiscard]] std::int64_t kept(const Timer& timer, std::int64_t deadline) const;
    // Waits at most `timeoutNs` (negative: without end) for descriptors or a
    // wake-up; collects the notifiers to activate. Returns the descriptors seen.
    int wait(qint64 timeoutNs, bool withNotifiers);
    int activateNotifiers();
    int activateTimers();
    void drainWakeUps();

    int epoll_ = -1;
    int quietEpoll_ = -1; // holds the wake-up alone, for turns that leave descriptors out
    int wakeFd_ = -1;
    std::atomic<bool> wakeUpSent_{false};
    std::atomic<bool> interrupted_{false};
    bool postedMeanwhile_ = false; // posted from the loop's own thread since it last looked

    std::vector<Watch> watches_; // by descriptor
    // Descriptors epoll cannot watch (regular files): always ready, as poll() has them.
    std::vector<int> alwaysReady_;
    std::deque<QSocketNotifier*> pending_;
    TimerQueue timerQueue_;
    std::vector<Timer> timers_; // by id: Qt hands them out densely from a free list
    std::uint64_t turn_ = 0;
    std::int64_t turnIntervalNs_ = 0;
    std::int64_t coarseGrainNs_ = 0;
    std::int64_t busyTurnAt_ = -1; // when the last turn with ready descriptors began
};

} // namespace brimal::io
