#include "sim/module_timers.h"

#include <QTimerEvent>

#include <algorithm>
#include <chrono>

namespace brimal::sim {

namespace {
constexpr ModuleTimers::Nanoseconds kNsPerMs = 1'000'000;
} // namespace

ModuleTimers::Nanoseconds ModuleTimers::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ModuleTimers::Key ModuleTimers::add(std::function<void()> handler) {
    if (!free_.empty()) {
        const Key key = free_.back();
        free_.pop_back();
        handlers_[static_cast<std::size_t>(key)] = std::move(handler);
        return key;
    }
    handlers_.push_back(std::move(handler));
    return static_cast<Key>(handlers_.size() - 1);
}

void ModuleTimers::remove(Key key) {
    stop(key);
    handlers_[static_cast<std::size_t>(key)] = nullptr;
    free_.push_back(key);
}

void ModuleTimers::start(Key key, std::int64_t ms) {
    const Nanoseconds at = now() + std::max<std::int64_t>(0, ms) * kNsPerMs;
    queue_.start(key, (at + kNsPerMs - 1) / kNsPerMs * kNsPerMs);
    if (!firing_)
        arm();
}

void ModuleTimers::stop(Key key) {
    // The Qt timer stays: waking once for nothing costs less than moving it
    // at every stop.
    queue_.cancel(key);
}

void ModuleTimers::arm() {
    if (queue_.empty()) {
        timer_.stop();
        armedFor_ = -1;
        return;
    }
    const Nanoseconds next = queue_.nextDeadline();
    if (timer_.isActive() && armedFor_ <= next)
        return; // it wakes in time; what is not due then waits for the next
    const Nanoseconds wait = next - now();
    // Whole milliseconds, rounded up: never early.
    timer_.start(wait <= 0 ? 0 : static_cast<int>((wait + kNsPerMs - 1) / kNsPerMs),
                 Qt::PreciseTimer, this);
    armedFor_ = next;
}

void ModuleTimers::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId())
        return;
    timer_.stop();
    armedFor_ = -1;
    firing_ = true;
    const Nanoseconds t = now();
    // Only what was due when this began: a timer started now for now waits
    // for the next wake-up, so that none can hold the loop.
    std::size_t left = queue_.size();
    while (left-- > 0 && !queue_.empty() && queue_.nextDeadline() <= t) {
        const Key key = queue_.nextId();
        queue_.cancel(key);
        // A copy: the handler may remove its own timer, or add others.
        if (const auto handler = handlers_[static_cast<std::size_t>(key)])
            handler();
    }
    firing_ = false;
    arm();
}

} // namespace brimal::sim
