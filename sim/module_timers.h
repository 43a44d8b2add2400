#pragma once

// The timers of many simulated modules (their changes and bounce times) as
// data: deadlines in one heap behind one Qt timer, so that a module's change
// costs a heap entry rather than a Qt timer started and stopped of its own,
// and changes due within the same millisecond share one wake-up.

#include "io/timer_queue.h"

#include <QBasicTimer>
#include <QObject>

#include <cstdint>
#include <functional>
#include <vector>

namespace brimal::sim {

class ModuleTimers : public QObject {
public:
    using Nanoseconds = io::TimerQueue::Nanoseconds;
    using Key = int;

    explicit ModuleTimers(QObject* parent = nullptr) : QObject(parent) {}

    // A timer that calls `handler` each time it is due; it stays until
    // removed (and never runs after that).
    [[nodiscard]] Key add(std::function<void()> handler);
    void remove(Key key);
    // Due in `ms` milliseconds (at the first whole millisecond of the
    // steady clock from then: never early); a new start replaces the old.
    void start(Key key, std::int64_t ms);
    void stop(Key key);
    [[nodiscard]] bool isActive(Key key) const { return queue_.running(key); }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    [[nodiscard]] static Nanoseconds now();
    void arm();

    io::TimerQueue queue_;
    std::vector<std::function<void()>> handlers_;
    std::vector<Key> free_;
    QBasicTimer timer_;
    Nanoseconds armedFor_ = -1; // the deadline the Qt timer waits for
    bool firing_ = false;
};

} // namespace brimal::sim
