#pragma once

#include <QtGlobal>

namespace brimal::gateway {

// A token bucket: at most `rate` messages a second on average, and never more
// than `burst` at once after a quiet spell, so that a broker's queue for a
// slow subscriber is fed at a pace it can drain. Time comes in as a value (a
// monotonic clock's nanoseconds), never read here. Rate 0: unpaced, every
// message may go at once.
class Pacer {
public:
    Pacer() = default;
    // A burst of a tenth of a second's worth, one message at least.
    explicit Pacer(double rate, qint64 nowNs) { setRate(rate, nowNs); }
    Pacer(double rate, double burst, qint64 nowNs);

    // A new rate from `nowNs` on; a full bucket of the new burst.
    void setRate(double rate, qint64 nowNs);
    [[nodiscard]] double rate() const { return rate_; }
    [[nodiscard]] double burst() const { return burst_; }
    [[nodiscard]] bool paced() const { return rate_ > 0; }

    // Whether a message may go at `nowNs`.
    [[nodiscard]] bool mayGo(qint64 nowNs);
    // A message went: one token spent.
    void spend(qint64 nowNs);
    // How long from `nowNs` until the next message may go; 0 when one may now.
    [[nodiscard]] qint64 waitNs(qint64 nowNs);

private:
    void refill(qint64 nowNs);

    double rate_ = 0;
    double burst_ = 0;
    double tokens_ = 0;
    qint64 at_ = 0; // of the last refill
};

} // namespace brimal::gateway
