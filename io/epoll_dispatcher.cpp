#include "io/epoll_dispatcher.h"
#include "io/no_vptr_check.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brimal::io {

namespace {

using Nanoseconds = TimerQueue::Nanoseconds;
constexpr Nanoseconds kNsPerMs = 1'000'000;
constexpr int kEventsPerWait = 512;

Nanoseconds now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanoseconds>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What each kind of notifier hears, as Qt's poll()-based dispatcher has it.
constexpr std::uint32_t kHeardBy[3] = {
    EPOLLIN | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Read
    EPOLLOUT | EPOLLHUP | EPOLLERR, // QSocketNotifier::Write
    EPOLLPRI | EPOLLHUP | EPOLLERR, // QSocketNotifier::Exception
};
constexpr std::uint32_t kAsked[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

// The wait's own tag for the wake-up descriptor: no socket has this number.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

} // namespace

EpollDispatcher::EpollDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      quietEpoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ < 0 || quietEpoll_ < 0 || wakeFd_ < 0)
        qFatal("brimal: cannot make the event loop's descriptors: %s", std::strerror(errno));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
    ::epoll_ctl(quietEpoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
}

EpollDispatcher::~EpollDispatcher() {
    ::close(wakeFd_);
    ::close(quietEpoll_);
    ::close(epoll_);
}

BRIMAL_NO_VPTR_CHECK void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const int type = static_cast<int>(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (static_cast<std::size_t>(fd) >= watches_.size())
        watches_.resize(static_cast<std::size_t>(fd) + 1);
    Watch& watch = watches_[static_cast<std::size_t>(fd)];
    if (watch.notifiers[type] && watch.notifiers[type] != notifier) {
        qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d and type %d", fd,
                 type);
        // Most likely the descriptor was closed under the old one and its
        // number reused: the set no longer holds it, whatever our record says.
        watch.events = 0;
    }
    watch.notifiers[type] = notifier;
    updateWatch(fd, watch);
}

BRIMAL_NO_VPTR_CHECK void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const int type = static_cast<int>(notifier->type());
    pending_.erase(std::remove(pending_.begin(), pending_.end(), notifier), pending_.end());
    if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size() || type < 0 || type > 2)
        return;
    Watch& watch = watches_[static_cast<std::size_t>(fd)];
    if (watch.notifiers[type] != notifier)
        return;
    watch.notifiers[type] = nullptr;
    updateWatch(fd, watch);
}

// Brings the epoll set in line with the notifiers that are on for `fd`.
void EpollDispatcher::updateWatch(int fd, Watch& watch) {
    std::uint32_t wanted = 0;
    for (int type = 0; type < 3; ++type)
        if (watch.notifiers[type])
            wanted |= kAsked[type];
    const auto always = std::find(alwaysReady_.begin(), alwaysReady_.end(), fd);
    if (always != alwaysReady_.end()) {
        if (wanted == 0)
            alwaysReady_.erase(always);
        return;
    }
    if (wanted == watch.events)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = static_cast<std::uint64_t>(fd);
    if (wanted == 0) {
        // The descriptor may be closed already, which took it out of the set.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &event);
        watch.events = 0;
        return;
    }
    int op = watch.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int result = ::epoll_ctl(epoll_, op, fd, &event);
    // The set may disagree with our record when a descriptor was closed and
    // its number reused while its notifiers stayed on.
    if (result != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        result = ::epoll_ctl(epoll_, op = EPOLL_CTL_ADD, fd, &event);
    else if (result != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        result = ::epoll_ctl(epoll_, op = EPOLL_CTL_MOD, fd, &event);
    if (result == 0) {
        watch.events = wanted;
    } else if (errno == EPERM) {
        // A regular file (a console read from a file, say): poll() calls it
        // ready at every turn, and so do we.
        alwaysReady_.push_back(fd);
        watch.events = 0;
    } else {
        qWarning("QSocketNotifier: cannot watch descriptor %d: %s", fd, std::strerror(errno));
    }
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject* object) {
    if (timerId <= 0 || interval < 0 || !object)
        return;
    if (static_cast<std::size_t>(timerId) >= timers_.size())
        timers_.resize(static_cast<std::size_t>(timerId) + 1);
    Timer& timer = timers_[static_cast<std::size_t>(timerId)];
    if (timer.object)
        unregisterTimer(timerId);
    timer = Timer{};
    timer.object = object;
    timer.intervalMs = interval;
    timer.type = timerType;
    // Like Qt's: coarse timers of 20 s or more, and very coarse timers, count
    // whole seconds (rounded to the nearest); others are kept to the nanosecond.
    const bool wholeSeconds =
        timerType == Qt::VeryCoarseTimer || (timerType == Qt::CoarseTimer && interval >= 20000);
    timer.periodNs = wholeSeconds ? (interval + 500) / 1000 * 1000 * kNsPerMs : interval * kNsPerMs;
    timer.onGrain = timerType == Qt::CoarseTimer && !wholeSeconds && coarseGrainNs_ > 0;
    timerQueue_.start(timerId, kept(timer, now() + timer.periodNs));
}

Nanoseconds EpollDispatcher::kept(const Timer& timer, Nanoseconds deadline) const {
    if (!timer.onGrain)
        return deadline;
    return (deadline + coarseGrainNs_ - 1) / coarseGrainNs_ * coarseGrainNs_;
}

bool EpollDispatcher::unregisterTimer(int timerId) {
    if (timerId <= 0 || static_cast<std::size_t>(timerId) >= timers_.size())
        return false;
    Timer& timer = timers_[static_cast<std::size_t>(timerId)];
    if (!timer.object)
        return false;
    timer.object = nullptr;
    timerQueue_.cancel(timerId);
    return true;
}

// These two look at every timer: Qt asks them only of an object that dies
// (or moves to another thread) with timers of QObject::startTimer still
// running, while starting and stopping timers, which every timeout does,
// then costs no lookup by object.
bool EpollDispatcher::unregisterTimers(QObject* object) {
    bool any = false;
    for (std::size_t id = 1; id < timers_.size(); ++id) {
        if (timers_[id].object != object)
            continue;
        timers_[id].object = nullptr;
        timerQueue_.cancel(static_cast<int>(id));
        any = true;
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (std::size_t id = 1; id < timers_.size(); ++id) {
        const Timer& timer = timers_[id];
        if (timer.object == object)
            list.append(
                TimerInfo(static_cast<int>(id), static_cast<int>(timer.intervalMs), timer.type));
    }
    return list;
}

int EpollDispatcher::remainingTime(int timerId) {
    if (!timerQueue_.running(timerId))
        return -1;
    const Nanoseconds left = timerQueue_.deadline(timerId) - now();
    return left <= 0 ? 0 : static_cast<int>(left / kNsPerMs);
}

void EpollDispatcher::wakeUp() {
    // From the loop's own thread the loop is not waiting: it is running the
    // code that posted, and it looks at posted events before it waits again.
    if (QThread::currentThread() == thread()) {
        postedMeanwhile_ = true;
        return;
    }
    // One write until the loop has heard it; the descriptor stays readable.
    if (!wakeUpSent_.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

void EpollDispatcher::interrupt() {
    interrupted_.store(true);
    wakeUp();
}

void EpollDispatcher::drainWakeUps() {
    wakeUpSent_.store(false);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    interrupted_.store(false);
    emit awake();
    postedMeanwhile_ = false;
    QCoreApplication::sendPostedEvents();

    const bool withTimers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    bool withNotifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    if (interrupted_.load())
        return false;

    // Within the interval after a busy turn the descriptors wait.
    Nanoseconds restNs = 0;
    if (withNotifiers && turnIntervalNs_ > 0 && busyTurnAt_ >= 0) {
        restNs = busyTurnAt_ + turnIntervalNs_ - now();
        if (restNs > 0)
            withNotifiers = false;
        else
            restNs = 0;
    }
    qint64 timeoutNs = 0;
    if (flags.testFlag(QEventLoop::WaitForMoreEvents)) {
        timeoutNs = -1;
        if (withTimers && !timerQueue_.empty())
            timeoutNs = std::max<Nanoseconds>(0, timerQueue_.nextDeadline() - now());
        if (restNs > 0 && (timeoutNs < 0 || timeoutNs > restNs))
            timeoutNs = restNs;
        // Posted while the posted events were being sent: they may still be waiting.
        if (postedMeanwhile_ || (withNotifiers && !alwaysReady_.empty()))
            timeoutNs = 0;
        if (timeoutNs != 0)
            emit aboutToBlock();
    }
    if (interrupted_.load())
        return false;

    const Nanoseconds began = turnIntervalNs_ > 0 && withNotifiers ? now() : 0;
    int handled = wait(timeoutNs, withNotifiers);
    if (withNotifiers && !pending_.empty() && turnIntervalNs_ > 0)
        busyTurnAt_ = began;
    if (withNotifiers)
        handled += activateNotifiers();
    if (withTimers)
        handled += activateTimers();
    return handled > 0;
}

int EpollDispatcher::wait(qint64 timeoutNs, bool withNotifiers) {
    epoll_event events[kEventsPerWait];
    const int set = withNotifiers ? epoll_ : quietEpoll_;
    int count = 0;
    do {
        if (timeoutNs < 0) {
            count = ::epoll_wait(set, events, kEventsPerWait, -1);
        } else {
            const timespec limit{static_cast<time_t>(timeoutNs / 1'000'000'000),
                                 static_cast<long>(timeoutNs % 1'000'000'000)};
            count = ::epoll_pwait2(set, events, kEventsPerWait, &limit, nullptr);
            if (count < 0 && errno == ENOSYS) // kernels before 5.11: whole milliseconds, rounded up
                count = ::epoll_wait(set, events, kEventsPerWait,
                                     static_cast<int>((timeoutNs + kNsPerMs - 1) / kNsPerMs));
        }
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        return 0;

    int seen = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            drainWakeUps();
            continue;
        }
        const auto fd = static_cast<std::size_t>(events[i].data.u64);
        if (fd >= watches_.size())
            continue;
        const Watch& watch = watches_[fd];
        for (int type = 0; type < 3; ++type)
            if (watch.notifiers[type] && (events[i].events & kHeardBy[type]))
                pending_.push_back(watch.notifiers[type]);
        ++seen;
    }
    if (withNotifiers) {
        for (const int fd : alwaysReady_) {
            const Watch& watch = watches_[static_cast<std::size_t>(fd)];
            for (int type = 0; type < 2; ++type)
                if (watch.notifiers[type])
                    pending_.push_back(watch.notifiers[type]);
        }
    }
    return seen;
}

BRIMAL_NO_VPTR_CHECK int EpollDispatcher::activateNotifiers() {
    int activated = 0;
    // One at a time from the front: a handler that runs a nested loop takes
    // the rest from the same list, and one that turns a notifier off takes it
    // out of the list.
    while (!pending_.empty()) {
        QSocketNotifier* notifier = pending_.front();
        pending_.pop_front();
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

BRIMAL_NO_VPTR_CHECK int EpollDispatcher::activateTimers() {
    if (timerQueue_.empty())
        return 0;
    const Nanoseconds current = now();
    const std::uint64_t turn = ++turn_;
    // Each timer fires at most once per turn; a bound on the whole turn keeps a
    // handler that starts a fresh zero-interval timer every time from holding it.
    std::size_t budget = timerQueue_.size();
    int activated = 0;
    while (budget-- > 0 && !timerQueue_.empty() && timerQueue_.nextDeadline() <= current) {
        const int id = timerQueue_.nextId();
        Timer& timer = timers_[static_cast<std::size_t>(id)];
        if (timer.firedInTurn == turn)
            break;
        timer.firedInTurn = turn;
        // The next deadline keeps the timer's phase unless it fell behind.
        Nanoseconds next = timerQueue_.deadline(id) + timer.periodNs;
        if (next < current)
            next = current + timer.periodNs;
        timerQueue_.start(id, kept(timer, next));
        if (timer.intervalMs > 0)
            ++activated;
        if (timer.firing)
            continue;
        timer.firing = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        // The handler may have stopped this timer, or stopped it and had its
        // id handed to a new one; `firing` belongs to whichever holds it now.
        timers_[static_cast<std::size_t>(id)].firing = false;
    }
    return activated;
}

} // namespace brimal::io
