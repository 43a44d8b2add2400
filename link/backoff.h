#pragma once

#include "protocol/conversation.h"

namespace brimal::link {

// Qt's random generator as the conversations' random source.
[[nodiscard]] protocol::RandomSource& qtRandom();

// The conversation's back-off (protocol::Backoff) drawn from Qt's random
// generator, for connections that are not conversations with a module (the
// broker's).
class Backoff {
public:
    static constexpr int kFirstMs = protocol::Backoff::kFirstMs;
    static constexpr int kLastMs = protocol::Backoff::kLastMs;

    // The wait before the next attempt; the step after it is twice as long.
    [[nodiscard]] int next();
    // Back to the first step, once a connection has proved itself.
    void reset() { steps_.reset(); }
    [[nodiscard]] int stepMs() const { return steps_.stepMs(); }

private:
    protocol::Backoff steps_;
};

} // namespace brimal::link
