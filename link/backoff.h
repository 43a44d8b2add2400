#pragma once

namespace brimal::link {

// The wait before the next attempt to reach a peer: 0.5 s, doubling up to
// 30 s, each drawn between 75 % and 125 % of its step (and never past 30 s)
// so that many clients of one peer do not come back in step.
class Backoff {
public:
    static constexpr int kFirstMs = 500;
    static constexpr int kLastMs = 30000;

    // The wait before the next attempt; the step after it is twice as long.
    [[nodiscard]] int next();
    // Back to the first step, once a connection has proved itself.
    void reset() { stepMs_ = kFirstMs; }
    [[nodiscard]] int stepMs() const { return stepMs_; }

private:
    int stepMs_ = kFirstMs;
};

} // namespace brimal::link
