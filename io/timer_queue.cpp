#include "io/timer_queue.h"

#include <cassert>

namespace brimal::io {

void TimerQueue::start(int id, Nanoseconds deadline) {
    assert(id >= 0);
    if (static_cast<std::size_t>(id) >= positionOf_.size())
        positionOf_.resize(static_cast<std::size_t>(id) + 1, -1);
    const Entry entry{deadline, started_++, id};
    const int at = positionOf_[static_cast<std::size_t>(id)];
    if (at < 0) {
        heap_.push_back(entry);
        positionOf_[static_cast<std::size_t>(id)] = static_cast<int>(heap_.size() - 1);
        siftUp(heap_.size() - 1);
        return;
    }
    // A restart: the entry moves whichever way its new deadline takes it.
    place(static_cast<std::size_t>(at), entry);
    siftUp(static_cast<std::size_t>(at));
    siftDown(static_cast<std::size_t>(positionOf_[static_cast<std::size_t>(id)]));
}

bool TimerQueue::cancel(int id) {
    if (!running(id))
        return false;
    removeAt(static_cast<std::size_t>(positionOf_[static_cast<std::size_t>(id)]));
    positionOf_[static_cast<std::size_t>(id)] = -1;
    return true;
}

bool TimerQueue::running(int id) const {
    return id >= 0 && static_cast<std::size_t>(id) < positionOf_.size() &&
           positionOf_[static_cast<std::size_t>(id)] >= 0;
}

TimerQueue::Nanoseconds TimerQueue::deadline(int id) const {
    assert(running(id));
    return heap_[static_cast<std::size_t>(positionOf_[static_cast<std::size_t>(id)])].deadline;
}

void TimerQueue::place(std::size_t at, const Entry& entry) {
    heap_[at] = entry;
    positionOf_[static_cast<std::size_t>(entry.id)] = static_cast<int>(at);
}

void TimerQueue::siftUp(std::size_t at) {
    const Entry moving = heap_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!before(moving, heap_[parent]))
            break;
        place(at, heap_[parent]);
        at = parent;
    }
    place(at, moving);
}

void TimerQueue::siftDown(std::size_t at) {
    const Entry moving = heap_[at];
    const std::size_t count = heap_.size();
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= count)
            break;
        if (child + 1 < count && before(heap_[child + 1], heap_[child]))
            ++child;
        if (!before(heap_[child], moving))
            break;
        place(at, heap_[child]);
        at = child;
    }
    place(at, moving);
}

void TimerQueue::removeAt(std::size_t at) {
    const std::size_t last = heap_.size() - 1;
    if (at != last) {
        // The last entry fills the gap and moves whichever way it must.
        const int moved = heap_[last].id;
        place(at, heap_[last]);
        heap_.pop_back();
        siftUp(at);
        siftDown(static_cast<std::size_t>(positionOf_[static_cast<std::size_t>(moved)]));
        return;
    }
    heap_.pop_back();
}

} // namespace brimal::io
