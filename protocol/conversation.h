#pragma once

// The whole conversation with one module, without a socket or a clock: the
// owner hands in what happened (an attempt connected, bytes arrived, the
// connection closed, a request to send, the time passed) and takes out typed
// events (open a connection, write these bytes, a packet, a request's result,
// close, the end and its reason) and the time it must next call `tick`.
// Reply matching, the connect, reply and heartbeat timeouts, the rule that a
// module still sending is busy rather than gone, and the back-off between
// attempts live here and nowhere else.
//
// One object per module and nothing else: events wait in a small queue that
// is reused, packets are read from the stream only as `next` asks for them
// (a flood costs no queue), and the random source is shared by reference.

#include "protocol/messages.h"
#include "protocol/packet_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brimal::protocol {

// Time as the owner's monotonic clock gives it, in nanoseconds.
using Nanos = std::int64_t;
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
inline constexpr Nanos kNanosPerMs = 1'000'000;

// Where the back-off and the first link check draw their randomness; one
// source serves any number of conversations.
class RandomSource {
public:
    // A number in [0, bound); 0 when bound is 0.
    virtual std::uint32_t below(std::uint32_t bound) = 0;

protected:
    ~RandomSource() = default;
};

// A small deterministic source (splitmix64): tests and anyone without a
// better one.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed = 0) : state_(seed) {}
    std::uint32_t below(std::uint32_t bound) override;

private:
    std::uint64_t state_;
};

// The wait before the next attempt to reach a peer: 0.5 s, doubling up to
// 30 s, each drawn between 75 % and 125 % of its step (and never past 30 s)
// so that many clients of one peer do not come back in step.
class Backoff {
public:
    static constexpr int kFirstMs = 500;
    static constexpr int kLastMs = 30000;

    // `firstMs`: another first step (tests take a short one).
    explicit Backoff(int firstMs = kFirstMs) : firstMs_(firstMs), stepMs_(firstMs) {}
    // The wait before the next attempt; the step after it is twice as long.
    [[nodiscard]] int next(RandomSource& random);
    // Back to the first step, once a connection has proved itself.
    void reset() { stepMs_ = firstMs_; }
    [[nodiscard]] int stepMs() const { return stepMs_; }

private:
    int firstMs_;
    int stepMs_;
};

// Why a connection, or an attempt at one, ended.
enum class EndReason {
    Closed,          // the module closed or reset it, or the socket failed under it
    CannotConnect,   // the name was not found, or the connect failed
    ConnectTimedOut, // no connection within the connect timeout
    NoReply,         // a request had no reply within the reply timeout
    Stopped,         // the owner ended it
};

// Socket failures are POSIX error numbers (<cerrno>: ECONNREFUSED,
// ENETUNREACH, ETIMEDOUT, ECONNRESET...); a name that was not found is this.
inline constexpr int kNameNotFound = -1;

struct SessionEnd {
    EndReason reason = EndReason::Closed;
    // What the socket said of it, when it said anything.
    std::optional<int> error;
    std::string errorText; // the socket layer's own words, for an error without a text of ours
    std::optional<Request> unanswered; // NoReply: the request
    int timeoutMs = 0;                 // ConnectTimedOut and NoReply: the wait
    bool wasConnected = false;
    bool reset = false;           // Closed: by a reset rather than in good order
    std::optional<int> retryInMs; // when the next attempt is planned
};

// What became of one request.
struct RequestResult {
    enum class Outcome {
        Answered,        // its reply came
        Sent,            // it has gone out, and the module sends no reply to it
        Refused,         // the module answered 0F
        NotConnected,    // nothing was sent
        ConnectionEnded, // the connection ended first (`end` says how)
    };
    Outcome outcome = Outcome::Answered;
    Request request;
    std::optional<SessionEnd> end;
    std::uint64_t tag = 0; // the caller's, from `send`
    [[nodiscard]] bool ok() const {
        return outcome == Outcome::Answered || outcome == Outcome::Sent;
    }
};

// The texts every program says these in: "connection refused", "timed out
// after 2000 ms", "closed by the module", "no reply to 03 within 2000 ms";
// a request's result text is empty when it went well.
[[nodiscard]] std::string endText(const SessionEnd& end);
[[nodiscard]] std::string resultText(const RequestResult& result);
// A request's command code as two hex digits: "03".
[[nodiscard]] std::string codeText(const Request& request);

// Whether `packet` is the answer to `request` (0x31 N: the five-byte answer
// for input N, not an input-change report). The conversation matches replies
// with it; a recording of one is paired with it too.
[[nodiscard]] bool answers(const Request& request, const Packet& packet);

// The tag of the conversation's own link checks (the heartbeat).
inline constexpr std::uint64_t kLinkCheckTag = std::numeric_limits<std::uint64_t>::max();

// What the owner is told to do or to know.
namespace event {
// Start an attempt at a connection; `connected` or `closed` reports how it went.
struct Connect {};
// Write these bytes, in order with every other write.
struct Write {
    RequestBytes data{};
    std::uint8_t size = 0;
    [[nodiscard]] Bytes bytes() const { return Bytes(data.data(), size); }
};
// A packet from the module. `bytes` stays valid until the next `received`,
// `receivedInPlace` or `next`.
struct Packet {
    enum class Answer : std::uint8_t {
        None,      // sent unasked (an input-change report) or not matched
        Request,   // the answer to a request sent with `send`, or its 0F
        LinkCheck, // the answer to the conversation's own link check
    };
    Bytes bytes;
    protocol::Packet packet;
    Answer answer = Answer::None;
    std::uint64_t tag = 0; // the answered request's tag; kLinkCheckTag for a link check (or its 0F)
    Nanos roundTrip = -1;  // an answer: since its request was written; -1 otherwise
};
// What became of a request.
struct Result {
    RequestResult result;
};
// Close the connection in good order: what still arrives is dropped, and
// `closed` reports the close.
struct Close {};
// Give up the attempt at once, without waiting for or reporting anything
// more of it (the conversation has ended it already).
struct Abandon {};
// The connection or the attempt ended; `end.retryInMs` says when the next
// comes (a `Connect` at that deadline).
struct Ended {
    SessionEnd end;
};
} // namespace event
using Event = std::variant<event::Connect, event::Write, event::Packet, event::Result, event::Close,
                           event::Abandon, event::Ended>;

class Conversation {
public:
    struct Settings {
        int connectTimeoutMs = 0;             // 0: the attempt lasts as long as the socket's
        int replyTimeoutMs = 0;               // 0: requests wait for their replies without end
        int heartbeatMs = 0;                  // 0: no link checks
        bool reconnect = false;               // after an end, the next attempt after a back-off
        int stableMs = 0;                     // connected this long: the back-off starts again
        int firstRetryMs = Backoff::kFirstMs; // the back-off's first step
    };

    // A reply waits behind what the module sent before it. A module that is
    // flooding when a reply is due (more waits to be read, or at least
    // kBusyBytes came in since the reply was last due) is busy, not gone: the
    // reply is given another reply timeout, until kReplyBacklogBytes have been
    // read since the request (more than the sockets' buffers hold; what a
    // module sends at full speed on 100 Mbit/s in about a second and a half).
    // A module that only chatters sends far less than kBusyBytes.
    static constexpr std::uint64_t kBusyBytes = 64 * 1024;
    static constexpr std::uint64_t kReplyBacklogBytes = 16 * 1024 * 1024;

    enum class Phase : std::uint8_t {
        Idle,       // no connection; maybe a retry planned
        Connecting, // an attempt under way
        Connected,  // talking
        Ending,     // this side is closing; waiting for the close
    };

    // `random` must outlive the conversation.
    Conversation(Settings settings, RandomSource& random);

    // Inputs. Each may queue events; take them with `next` before the next input.

    // Connects unless connected or connecting (or a retry is planned); with
    // reconnecting on, keeps connecting until `stop`.
    void start(Nanos now);
    // Ends the connection in good order, or gives up the attempt, and stops
    // reconnecting; the end says Stopped.
    void stop(Nanos now);
    // From the next link check or request on.
    void setTiming(int heartbeatMs, int replyTimeoutMs);
    // The attempt connected.
    void connected(Nanos now);
    // Bytes read from the connection (dropped unless connected), copied.
    void received(Bytes bytes, Nanos now);
    // The same, read where they are: they must stay as they are until `next`
    // has returned false (one read buffer can serve many conversations, one
    // after the other); only a packet cut at their end is copied.
    void receivedInPlace(Bytes bytes, Nanos now);
    // How the connection or the attempt ended, as the socket layer tells it.
    struct Closing {
        bool reset = false;       // a reset rather than a close in good order
        std::optional<int> error; // the socket layer's failure, if it had one
        std::string_view errorText;
    };
    void closed(const Closing& how, Nanos now);
    // Sends `request`; a `Result` with `tag` tells what became of it (at once
    // when not connected, or when the module sends no reply to it). Replies
    // are matched in the order the requests went. The tag is the owner's and
    // comes back on the answer's `Packet` too: an owner that asks questions
    // of its own (what it asks at connect) tags them so, and tells their
    // answers from its users' by the tag alone.
    void send(const Request& request, std::uint64_t tag, Nanos now);
    // The owner wrote bytes of its own that ask `request`: nothing waits for
    // their answer, but the stream is read knowing it was asked.
    void sentUntracked(const Request& request);
    // The time passed; due at `deadline()`. `moreToRead`: the socket holds
    // bytes not handed in yet (the module is still sending).
    void tick(Nanos now, bool moreToRead = false);

    // Outputs.

    // The next event into `out`; false when there is none. Packets are read
    // from what `received` brought as they are asked for, so call it until it
    // returns false before handing in more bytes.
    // An answer's `Result` comes after the events queued while its `Packet`
    // was being handled (a handler's own writes go first).
    [[nodiscard]] bool next(Event& out);
    // Only the events already queued: no packet is read, and an answer's
    // result keeps waiting for `next`. For an owner that handles events from
    // inside the handling of a packet.
    [[nodiscard]] bool nextQueued(Event& out);
    // When `tick` must next be called; kNever for no time.
    [[nodiscard]] Nanos deadline() const;

    [[nodiscard]] Phase phase() const { return phase_; }
    [[nodiscard]] bool isConnected() const { return phase_ == Phase::Connected; }
    [[nodiscard]] bool isActive() const {
        return phase_ == Phase::Connecting || phase_ == Phase::Connected;
    }
    // Requests (and link checks) waiting for their answers.
    [[nodiscard]] std::size_t waiting() const { return pending_.size() - pendingHead_; }
    [[nodiscard]] const Settings& settings() const { return settings_; }
    [[nodiscard]] std::uint64_t bytesReceived() const { return bytesRead_; }

private:
    struct Pending {
        Request request;
        std::uint64_t tag = 0;
        Nanos deadline = kNever;
        Nanos sentAt = 0;
        std::uint64_t readBefore = 0;  // bytesRead_ when it was sent
        std::uint64_t readWhenDue = 0; // bytesRead_ when it was last due
        bool linkCheck = false;
    };

    template <class E> void push(E&& e) {
        queue_.emplace_back(std::in_place_type<std::decay_t<E>>, std::forward<E>(e));
    }
    void write(const Request& request);
    void connectNow(Nanos now);
    void endHere(SessionEnd end, Nanos now);
    void finish(SessionEnd end, Nanos now);
    void checkReply(Nanos now, bool moreToRead);
    void checkHeartbeat(Nanos now);

    Settings settings_;
    RandomSource* random_;
    Phase phase_ = Phase::Idle;
    bool stopped_ = true;
    PacketReader reader_;
    std::vector<Pending> pending_; // oldest first, from pendingHead_
    std::size_t pendingHead_ = 0;
    std::vector<Event> queue_; // from queueHead_
    std::size_t queueHead_ = 0;
    RequestResult answered_; // the last packet's result, while held
    bool holdingAnswer_ = false;
    std::optional<SessionEnd> ending_; // why this side is closing
    Nanos connectDeadline_ = kNever;
    Nanos heartbeatAt_ = kNever;
    Nanos retryAt_ = kNever;
    Nanos connectedAt_ = 0;
    Nanos now_ = 0; // of the latest input
    std::uint64_t bytesRead_ = 0;
    Backoff backoff_;
};

} // namespace brimal::protocol
