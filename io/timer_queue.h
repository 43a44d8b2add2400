#pragma once

#include <cstdint>
#include <vector>

namespace brimal::io {

// Deadlines of many timers, keyed by small integer ids (Qt hands out timer ids
// from a free list, so they stay dense). A binary heap ordered by deadline,
// then by when the timer was started, so that timers due together fire in the
// order they were started. Starting, restarting and cancelling a timer cost
// O(log n); the next deadline is O(1).
class TimerQueue {
public:
    using Nanoseconds = std::int64_t;

    // Starts timer `id` (or restarts it if it runs) with `deadline`.
    void start(int id, Nanoseconds deadline);
    // False when `id` does not run.
    bool cancel(int id);
    [[nodiscard]] bool running(int id) const;
    // The deadline of timer `id`, which must run.
    [[nodiscard]] Nanoseconds deadline(int id) const;

    [[nodiscard]] bool empty() const { return heap_.empty(); }
    [[nodiscard]] std::size_t size() const { return heap_.size(); }
    // The soonest timer and its deadline; the queue must not be empty.
    [[nodiscard]] int nextId() const { return heap_.front().id; }
    [[nodiscard]] Nanoseconds nextDeadline() const { return heap_.front().deadline; }

private:
    struct Entry {
        Nanoseconds deadline;
        std::uint64_t order; // when it was started, among timers due at once
        int id;
    };
    [[nodiscard]] static bool before(const Entry& a, const Entry& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    }
    void place(std::size_t at, const Entry& entry);
    void siftUp(std::size_t at);
    void siftDown(std::size_t at);
    void removeAt(std::size_t at);

    std::vector<Entry> heap_;
    std::vector<int> positionOf_; // by id: its place in heap_, or -1
    std::uint64_t started_ = 0;
};

} // namespace brimal::io
