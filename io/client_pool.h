#pragma once

#include "io/socket_stream.h"
#include "io/timer_queue.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class QSocketNotifier;

namespace brimal::io {

// Many client connections as data, for a program that keeps thousands open
// (the gateway): plain non-blocking descriptors in one epoll set of the
// pool's own, which the event loop watches through a single notifier; one
// read buffer for every connection (what a read brings is handed out and
// used before the next read); an output buffer for a connection only while
// the kernel refuses bytes; and deadlines for every key in one timer heap
// behind a single timer. No object, timer or notifier per connection.
//
// What happens is told to one Events object, always from the event loop,
// never from inside a call on the pool.
class ClientPool : public QObject {
public:
    using Id = std::uint32_t;
    static constexpr Id kNoConnection = ~Id{0};
    using Nanoseconds = TimerQueue::Nanoseconds;

    // How a connection, or an attempt at one, ended.
    struct End {
        enum class Kind {
            CannotConnect, // the connect failed (`error` says why)
            TimedOut,      // no connection within the connect's deadline
            Closed,        // the peer closed it in good order
            Reset,         // the peer reset it
            Failed,        // the socket failed under it (`error` says why)
        };
        Kind kind = Kind::Closed;
        int error = 0; // the system's error number, where there is one
    };

    class Events {
    public:
        virtual ~Events() = default;
        virtual void connected(Id id, std::uint32_t tag) = 0;
        // Bytes read; they live until this returns.
        virtual void received(Id id, std::uint32_t tag, std::span<const std::uint8_t> bytes) = 0;
        // The connection is gone and `id` free; everything read before the
        // end has been handed out.
        virtual void ended(Id id, std::uint32_t tag, const End& end) = 0;
        // What waited for the kernel has all gone to it.
        virtual void drained(Id, std::uint32_t) {}
        // The deadline of `key` has come.
        virtual void due(int key) = 0;
        // Everything ready in this turn of the event loop has been handed out.
        virtual void turnDone() {}
    };

    struct Settings {
        // At most this much is read from one connection per turn, so that a
        // flooding peer's turn stays short beside the others'.
        std::size_t readBudget = 8 * 1024;
        // Called on each new socket before it connects (keep-alive and the like).
        std::function<void(int fd)> prepare;
    };

    static constexpr std::size_t kReadBufferSize = kSharedReadBufferSize;

    ClientPool(Events& events, Settings settings, QObject* parent = nullptr);
    ~ClientPool() override;

    // Starts a connection to `to`; `deadline` (on now()'s clock, 0 for none)
    // bounds the attempt. kNoConnection with the system's error number in
    // `error` when no socket can be made (descriptors run out: EMFILE).
    [[nodiscard]] Id connect(const Address& to, std::uint32_t tag, Nanoseconds deadline,
                             int* error);
    // Hands `bytes` to the kernel, and keeps what it does not take until it
    // does. A connection the kernel has failed ends from the event loop.
    void write(Id id, std::span<const std::uint8_t> bytes);
    // Bytes written that the kernel has not taken yet.
    [[nodiscard]] std::size_t unsent(Id id) const;
    // Stops (or resumes) reading: what the peer sends waits in the kernel,
    // and TCP holds the peer back.
    void setReading(Id id, bool on);
    enum class Close { Now, WhenWritten, Reset };
    // Ends the connection from this side; `ended` is not called for it.
    // WhenWritten hands what still waits to the kernel first (the id stays
    // taken until then); Reset tells the peer with a reset.
    void close(Id id, Close how = Close::Now);
    [[nodiscard]] bool isConnected(Id id) const;
    // The descriptor of a connection (for its peer's name and the like).
    [[nodiscard]] int descriptor(Id id) const;
    // Whether the pool is handing out what a turn of the event loop found
    // (turnDone follows).
    [[nodiscard]] bool inTurn() const { return inTurn_; }
    // Connections open or connecting.
    [[nodiscard]] std::size_t size() const { return open_; }

    // A deadline for `key` (small integers, the caller's own), on now()'s
    // clock; a new one replaces the old.
    void setDeadline(int key, Nanoseconds deadline);
    void cancelDeadline(int key);
    [[nodiscard]] static Nanoseconds now();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct Connection {
        int fd = -1;
        std::uint32_t tag = 0;
        bool connecting = false;
        bool reading = true;
        bool closeWhenWritten = false;
        bool failed = false; // a write failed: the end is told from the loop
        bool inSet = false;
        std::uint32_t watching = 0; // the events the epoll set holds for it
        OutputQueue out;            // holds memory only while the kernel refuses
    };

    void onReady();
    void handle(Id id, std::uint32_t events);
    void finishConnect(Id id);
    void readSome(Id id);
    void flushOut(Id id);
    void updateWatch(Id id);
    // Closes the descriptor and frees `id`, then tells `end` (unless none).
    void finish(Id id, const End* end);
    void armTimer();
    void fireDue();

    Events& events_;
    Settings settings_;
    int epoll_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<Connection> connections_;
    std::vector<Id> free_;
    std::size_t open_ = 0;
    TimerQueue deadlines_;        // the callers' keys
    TimerQueue connectDeadlines_; // connection ids while connecting
    int timerId_ = 0;
    Nanoseconds timerAt_ = 0;
    bool inTurn_ = false;
    bool leftWaiting_ = false; // a read stopped at its budget in this turn
};

} // namespace brimal::io
