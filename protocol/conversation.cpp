/*
 * Turns the owner's inputs into phase changes and a queue of events that `next` hands out.
 * Requests that expect a reply wait in `pending_`, and a packet is compared only with the oldest
 * of them, so replies must come in the order of the requests. An end chosen on this side goes
 * through `endHere`, one told by the socket layer through `closed`; both arrive in `finish`, which
 * settles the waiting requests and plans the retry. Nothing here locks, so the calls on one
 * conversation must not overlap.
 */
#include "protocol/conversation.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace brimal::protocol {

namespace {

using Phase = Conversation::Phase;

// Merges several lambdas into one visitor for std::visit. The using line is needed because call
// operators inherited from different bases would otherwise be ambiguous.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// What moves the conversation from one phase to another. Bytes, requests and
// link checks count only while connected; anything not in the table below is
// ignored where it comes.
enum class Input : std::uint8_t {
    Start,          // the owner wants a connection
    RetryDue,       // the back-off after an end is over
    Connected,      // the attempt connected
    Closed,         // the socket layer says the connection or attempt is over
    ConnectTimeout, // the attempt took longer than the connect timeout
    NoReply,        // the oldest request's reply is overdue, and the module is not busy
    Stop,           // the owner ends it
    Bytes,          // bytes arrived
    Send,           // a request goes out
    LinkCheckDue,   // the heartbeat's time came
};

// `allowed` uses the rows to accept or ignore an input, but only `connected` takes its new phase
// from `to`. `connectNow`, `endHere` and `finish` set the phase themselves, so a changed
// destination has to be changed there too.
struct Transition {
    Phase from;
    Input input;
    Phase to;
};

// Every phase change, in one place. An end (to Idle) fails every request still
// waiting, reports the end and, with reconnecting on, plans the next attempt.
constexpr std::array kTransitions{
    // clang-format off
    //          from               input                   to
    Transition{Phase::Idle,       Input::Start,          Phase::Connecting}, // unless a retry is planned
    Transition{Phase::Idle,       Input::RetryDue,       Phase::Connecting},
    Transition{Phase::Connecting, Input::Connected,      Phase::Connected},  // first link check at a random point
    Transition{Phase::Connecting, Input::Closed,         Phase::Idle},       // cannot connect
    Transition{Phase::Connecting, Input::ConnectTimeout, Phase::Idle},       // the attempt is abandoned
    Transition{Phase::Connecting, Input::Stop,           Phase::Idle},       // the attempt is abandoned
    Transition{Phase::Connected,  Input::Bytes,          Phase::Connected},
    Transition{Phase::Connected,  Input::Send,           Phase::Connected},
    Transition{Phase::Connected,  Input::LinkCheckDue,   Phase::Connected},
    Transition{Phase::Connected,  Input::Closed,         Phase::Idle},       // closed by the module
    Transition{Phase::Connected,  Input::NoReply,        Phase::Ending},     // closed in good order
    Transition{Phase::Connected,  Input::Stop,           Phase::Ending},     // closed in good order
    Transition{Phase::Ending,     Input::Closed,         Phase::Idle},       // the end this side chose
    // clang-format on
};

[[nodiscard]] constexpr bool allowed(Phase from, Input input) {
    return std::any_of(kTransitions.begin(), kTransitions.end(),
                       [&](const Transition& t) { return t.from == from && t.input == input; });
}

[[nodiscard]] constexpr Phase target(Phase from, Input input) {
    for (const Transition& t : kTransitions)
        if (t.from == from && t.input == input)
            return t.to;
    return from;
}

SessionEnd endOf(EndReason reason) {
    SessionEnd end;
    end.reason = reason;
    return end;
}

// The switch can mix both kinds of number because errno values are positive and kNameNotFound is
// -1. The socket layer's own text is used only for errors without a case here.
std::string socketErrorText(int error, const std::string& text) {
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case kNameNotFound:
        return "name not found";
    case ENETUNREACH:
    case EHOSTUNREACH:
        return "no route";
    case ETIMEDOUT:
        return "timed out";
    default:
        return text.empty() ? "socket error" : text;
    }
}

} // namespace

// Goes by the type of the reply alone, except for GetInputOptions, where the input number must
// match as well: options for input 2 do not answer a question about input 3. A refusal is not an
// answer here; `next` tests for it separately.
bool answers(const Request& request, const Packet& packet) {
    return std::visit(
        Overloaded{
            [&](LinkCheck) { return std::holds_alternative<LinkCheckReply>(packet); },
            [](Reboot) { return false; },
            [&](GetType) { return std::holds_alternative<ModuleTypeReply>(packet); },
            [&](GetSerial) { return std::holds_alternative<SerialReply>(packet); },
            [&](const SetInputOptions&) { return std::holds_alternative<InputOptionsSet>(packet); },
            [&](const GetInputOptions& r) {
                const auto* options = std::get_if<InputOptions>(&packet);
                return options && options->input == r.input;
            },
            [&](GetInputStates) { return std::holds_alternative<InputStates>(packet); },
        },
        request);
}

// Advances the state by a fixed step and mixes a copy of it, so equal seeds give equal sequences.
// A bound of 0 returns before the state moves and uses up no number.
std::uint32_t SeededRandom::below(std::uint32_t bound) {
    if (bound == 0)
        return 0;
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Scales the upper 32 bits to the bound by multiplying instead of taking a remainder. Both
    // factors are below 2^32, so the product fits in 64 bits; upper bits of 0x80000000 with bound
    // 10 give 5.
    return static_cast<std::uint32_t>((z >> 32) * bound >> 32);
}

// A step of 500 gives 375 plus 0 to 250, so 375 to 625 ms. At the last step of 30000 the draw runs
// from 22500 to 37500 and is cut to 30000. The steps go 500, 1000, 2000, 4000, 8000, 16000, 30000.
int Backoff::next(RandomSource& random) {
    const int delay = stepMs_ * 3 / 4 +
                      static_cast<int>(random.below(static_cast<std::uint32_t>(stepMs_ / 2 + 1)));
    stepMs_ = std::min(stepMs_ * 2, kLastMs);
    return std::min(delay, kLastMs);
}

std::string codeText(const Request& request) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::uint8_t c = code(commandOf(request));
    return {kDigits[c >> 4], kDigits[c & 0xF]};
}

std::string endText(const SessionEnd& end) {
    switch (end.reason) {
    case EndReason::CannotConnect:
        return end.error ? socketErrorText(*end.error, end.errorText) : "cannot connect";
    case EndReason::ConnectTimedOut:
        return "timed out after " + std::to_string(end.timeoutMs) + " ms";
    case EndReason::NoReply:
        return "no reply to " + (end.unanswered ? codeText(*end.unanswered) : "a request") +
               " within " + std::to_string(end.timeoutMs) + " ms";
    case EndReason::Stopped:
        return "stopping";
    case EndReason::Closed:
        break;
    }
    // Also reached for Closed, which leaves the switch by break. A socket error takes precedence
    // over the plain text.
    return end.error ? socketErrorText(*end.error, end.errorText) : "closed by the module";
}

std::string resultText(const RequestResult& result) {
    switch (result.outcome) {
    case RequestResult::Outcome::Answered:
    case RequestResult::Outcome::Sent:
        return {};
    case RequestResult::Outcome::Refused:
        return "the module did not take " + codeText(result.request) + " (0F)";
    case RequestResult::Outcome::NotConnected:
        return "not connected";
    case RequestResult::Outcome::ConnectionEnded:
        break;
    }
    return result.end ? endText(*result.end) : "the connection ended";
}

Conversation::Conversation(Settings settings, RandomSource& random)
    : settings_(settings), random_(&random), backoff_(settings.firstRetryMs) {}

// The event carries its own copy of the encoded bytes, so the request need not outlive the call.
void Conversation::write(const Request& request) {
    event::Write w;
    w.size = static_cast<std::uint8_t>(encodeInto(request, w.data));
    push(w);
}

// A planned retry is left to its time: starting again does not cut the back-off short. While this
// side is still closing, clearing `stopped_` is the only effect, and it lets `finish` plan a retry
// if reconnecting is on.
void Conversation::start(Nanos now) {
    now_ = now;
    stopped_ = false;
    if (allowed(phase_, Input::Start) && retryAt_ == kNever)
        connectNow(now);
}

// `stopped_` must be set before `endHere`, because `finish` may run inside it and would otherwise
// plan another attempt. When idle, this only cancels the retry and queues nothing; when already
// ending, the first reason stands.
void Conversation::stop(Nanos now) {
    now_ = now;
    stopped_ = true;
    retryAt_ = kNever;
    if (allowed(phase_, Input::Stop))
        endHere(endOf(EndReason::Stopped), now);
}

// Times already set stay as they are: waiting requests keep their deadlines, and `heartbeatAt_`
// takes the new interval when it next falls due.
void Conversation::setTiming(int heartbeatMs, int replyTimeoutMs) {
    settings_.heartbeatMs = heartbeatMs;
    settings_.replyTimeoutMs = replyTimeoutMs;
}

void Conversation::connectNow(Nanos now) {
    phase_ = Phase::Connecting;
    retryAt_ = kNever;
    ending_.reset();
    // Half a packet left from the last connection must not be joined to the first bytes of the new
    // one.
    reader_.reset();
    connectDeadline_ = settings_.connectTimeoutMs > 0
                           ? now + Nanos{settings_.connectTimeoutMs} * kNanosPerMs
                           : kNever;
    push(event::Connect{});
}

// Ignored unless an attempt is under way, so a late report after an abandoned attempt does not
// revive it. With a heartbeat of 5000 ms the draw is 0 to 4999, which puts the first link check 1
// to 5000 ms from now.
void Conversation::connected(Nanos now) {
    now_ = now;
    if (!allowed(phase_, Input::Connected))
        return;
    phase_ = target(phase_, Input::Connected);
    connectedAt_ = now;
    connectDeadline_ = kNever;
    // The first link check comes at a random point of the interval, so that
    // modules that came up together are not all checked in the same instant.
    heartbeatAt_ =
        settings_.heartbeatMs > 0
            ? now + Nanos{1 + random_->below(static_cast<std::uint32_t>(settings_.heartbeatMs))} *
                        kNanosPerMs
            : kNever;
}

void Conversation::received(Bytes bytes, Nanos now) {
    now_ = now;
    if (!allowed(phase_, Input::Bytes) || bytes.empty())
        return; // what comes in while this side ends the connection is dropped
    // The total runs on across connections; `checkReply` uses only differences between two
    // readings of it.
    bytesRead_ += bytes.size();
    reader_.append(bytes);
}

void Conversation::receivedInPlace(Bytes bytes, Nanos now) {
    now_ = now;
    if (!allowed(phase_, Input::Bytes) || bytes.empty())
        return;
    bytesRead_ += bytes.size();
    reader_.lend(bytes);
}

void Conversation::closed(const Closing& how, Nanos now) {
    now_ = now;
    if (!allowed(phase_, Input::Closed))
        return;
    SessionEnd end;
    // The reason this side chose wins over what the socket says of the close, so a stop or a
    // missing reply is not reported as closed by the module.
    if (phase_ == Phase::Ending && ending_) {
        end = std::move(*ending_);
    } else {
        end.error = how.error;
        end.errorText = how.errorText;
        end.reason = phase_ == Phase::Connecting ? EndReason::CannotConnect : EndReason::Closed;
        end.reset = end.reason == EndReason::Closed && how.reset;
    }
    finish(std::move(end), now);
}

void Conversation::send(const Request& request, std::uint64_t tag, Nanos now) {
    now_ = now;
    if (!allowed(phase_, Input::Send)) {
        push(event::Result{
            RequestResult{RequestResult::Outcome::NotConnected, request, std::nullopt, tag}});
        return;
    }
    // With no reply to wait for, the request never enters `pending_`, where it would block the
    // matching of those behind it. Its result is queued right after the write.
    if (!expectedReply(request)) {
        write(request);
        push(
            event::Result{RequestResult{RequestResult::Outcome::Sent, request, std::nullopt, tag}});
        return;
    }
    const Nanos deadline =
        settings_.replyTimeoutMs > 0 ? now + Nanos{settings_.replyTimeoutMs} * kNanosPerMs : kNever;
    pending_.push_back(Pending{request, tag, deadline, now, bytesRead_, bytesRead_, false});
    reader_.requestSent(request);
    write(request);
}

void Conversation::sentUntracked(const Request& request) {
    reader_.requestSent(request);
}

void Conversation::tick(Nanos now, bool moreToRead) {
    now_ = now;
    if (phase_ == Phase::Connecting) {
        if (now >= connectDeadline_) {
            SessionEnd end = endOf(EndReason::ConnectTimedOut);
            end.timeoutMs = settings_.connectTimeoutMs;
            endHere(std::move(end), now);
        }
        return;
    }
    if (phase_ == Phase::Idle) {
        if (now >= retryAt_ && !stopped_ && allowed(phase_, Input::RetryDue))
            connectNow(now);
        return;
    }
    // Replies come before the heartbeat: if this ends the connection, `heartbeatAt_` is already
    // kNever and no link check is written after the close. While ending, neither call does
    // anything, and only `closed` leads out of that phase.
    checkReply(now, moreToRead);
    checkHeartbeat(now);
}

// Only the oldest request is timed. Those behind it keep the deadline from their own sending,
// which counts once they reach the front.
void Conversation::checkReply(Nanos now, bool moreToRead) {
    if (pendingHead_ == pending_.size())
        return;
    Pending& head = pending_[pendingHead_];
    if (head.deadline > now || !allowed(phase_, Input::NoReply))
        return;
    // A reply behind a flood is not missing yet: the module is busy, and the
    // reply comes when its turn is read.
    const bool busy = moreToRead || bytesRead_ - head.readWhenDue >= kBusyBytes;
    // Say a request goes out at 1,000,000 bytes read and 1,070,000 are read when it is due: 70,000
    // is at least 65,536, so it gets another timeout. If only 10,000 more arrive by then and
    // nothing waits to be read, the connection ends. Past the backlog limit it ends even when
    // busy.
    if (busy && bytesRead_ - head.readBefore < kReplyBacklogBytes) {
        head.deadline = settings_.replyTimeoutMs > 0
                            ? now + Nanos{settings_.replyTimeoutMs} * kNanosPerMs
                            : kNever;
        head.readWhenDue = bytesRead_;
        return;
    }
    SessionEnd end = endOf(EndReason::NoReply);
    end.unanswered = head.request;
    end.timeoutMs = settings_.replyTimeoutMs;
    endHere(std::move(end), now);
}

void Conversation::checkHeartbeat(Nanos now) {
    if (heartbeatAt_ > now || !allowed(phase_, Input::LinkCheckDue))
        return;
    if (settings_.heartbeatMs <= 0) {
        heartbeatAt_ = kNever;
        return;
    }
    // Set before the test for a waiting check, so that the interval goes on even when this check
    // is skipped.
    heartbeatAt_ = now + Nanos{settings_.heartbeatMs} * kNanosPerMs;
    const bool checkWaiting =
        std::any_of(pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_), pending_.end(),
                    [](const Pending& p) { return p.linkCheck; });
    // At most one link check waits at a time. If it goes unanswered, its own deadline ends the
    // connection through `checkReply`, as for any request.
    if (checkWaiting)
        return;
    const Nanos deadline =
        settings_.replyTimeoutMs > 0 ? now + Nanos{settings_.replyTimeoutMs} * kNanosPerMs : kNever;
    pending_.push_back(
        Pending{LinkCheck{}, kLinkCheckTag, deadline, now, bytesRead_, bytesRead_, true});
    write(LinkCheck{});
}

void Conversation::endHere(SessionEnd end, Nanos now) {
    if (phase_ == Phase::Connected) {
        // What is waiting is read and dropped, then the connection closes in
        // good order and `closed` reports it.
        ending_ = std::move(end);
        phase_ = Phase::Ending;
        heartbeatAt_ = kNever;
        push(event::Close{});
        return;
    }
    if (phase_ == Phase::Connecting) {
        // Nobody will report the end of an abandoned attempt, so it is finished at once. A
        // `closed` that still comes while idle is ignored.
        push(event::Abandon{});
        finish(std::move(end), now);
    }
}

void Conversation::finish(SessionEnd end, Nanos now) {
    // Read before the phase is overwritten below.
    const bool wasConnected = phase_ == Phase::Connected || phase_ == Phase::Ending;
    end.wasConnected = wasConnected;
    phase_ = Phase::Idle;
    ending_.reset();
    connectDeadline_ = kNever;
    heartbeatAt_ = kNever;
    reader_.reset();
    // Must come before the next wait is drawn. With `stableMs` at 10000, a connection that held 12
    // s retries from the first step, while one that held 3 s goes on from the step already
    // reached.
    if (wasConnected && now - connectedAt_ >= Nanos{settings_.stableMs} * kNanosPerMs)
        backoff_.reset();
    if (settings_.reconnect && !stopped_) {
        end.retryInMs = backoff_.next(*random_);
        retryAt_ = now + Nanos{*end.retryInMs} * kNanosPerMs;
    }
    // The retry is planned first, so that each result's copy of the end carries `retryInMs`. Link
    // checks get no result, as no caller sent them, and Ended is queued after all of these.
    for (std::size_t i = pendingHead_; i < pending_.size(); ++i)
        if (!pending_[i].linkCheck)
            push(event::Result{RequestResult{RequestResult::Outcome::ConnectionEnded,
                                             pending_[i].request, end, pending_[i].tag}});
    pending_.clear();
    pendingHead_ = 0;
    push(event::Ended{std::move(end)});
}

bool Conversation::nextQueued(Event& out) {
    if (queueHead_ == queue_.size())
        return false;
    out = std::move(queue_[queueHead_]);
    // Emptied only when the last event is taken; clearing a vector keeps its room for the next
    // events.
    if (++queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
    }
    return true;
}

bool Conversation::next(Event& out) {
    // The answer's packet went out in the previous call. Queuing its result only now puts it
    // behind whatever the owner caused while handling that packet.
    if (holdingAnswer_) {
        holdingAnswer_ = false;
        push(event::Result{std::move(answered_)});
    }
    if (nextQueued(out))
        return true;
    if (phase_ != Phase::Connected)
        return false; // the rest of a read after the connection was given up
    Bytes bytes;
    Packet packet;
    if (!reader_.next(bytes, packet))
        return false;
    auto& p = out.emplace<event::Packet>();
    p.bytes = bytes;
    p.packet = packet;
    if (pendingHead_ == pending_.size())
        return true;
    Pending& head = pending_[pendingHead_];
    const bool refused = std::holds_alternative<UnknownCommandReply>(packet);
    // An unmatched packet is still handed out, marked as no answer, and the oldest request goes on
    // waiting. A refusal is taken as meant for the oldest request, whatever that is.
    if (!refused && !answers(head.request, packet))
        return true;
    // A refused link check is marked Request, so the owner has to tell it by kLinkCheckTag. No
    // result follows it.
    p.answer = head.linkCheck && !refused ? event::Packet::Answer::LinkCheck
                                          : event::Packet::Answer::Request;
    p.tag = head.tag;
    // `now_` is the time of the latest input, not of this call, so time the owner spends on
    // earlier packets is not counted.
    p.roundTrip = now_ - head.sentAt;
    if (!head.linkCheck) {
        answered_.outcome =
            refused ? RequestResult::Outcome::Refused : RequestResult::Outcome::Answered;
        answered_.request = head.request;
        answered_.end.reset();
        answered_.tag = head.tag;
        holdingAnswer_ = true;
    }
    // Taken from the front; the room is reused once the front has moved far.
    if (++pendingHead_ == pending_.size()) {
        // `head` refers into this vector and must not be used from here on.
        pending_.clear();
        pendingHead_ = 0;
    } else if (pendingHead_ >= 16 && pendingHead_ * 2 >= pending_.size()) {
        // Erasing only when at least half is used up keeps the moving cheap: with 40 entries
        // nothing moves until the front reaches 20.
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_));
        pendingHead_ = 0;
    }
    return true;
}

Nanos Conversation::deadline() const {
    switch (phase_) {
    case Phase::Idle:
        return stopped_ ? kNever : retryAt_;
    case Phase::Connecting:
        return connectDeadline_;
    case Phase::Connected:
        // The same two times that `tick` tests in this phase. A time added to one must be added to
        // the other, or the owner will not call when it is due.
        return std::min(pendingHead_ < pending_.size() ? pending_[pendingHead_].deadline : kNever,
                        heartbeatAt_);
    case Phase::Ending:
        break;
    }
    return kNever;
}

} // namespace brimal::protocol
