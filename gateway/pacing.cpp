#include "gateway/pacing.h"

#include <algorithm>
#include <cmath>

namespace brimal::gateway {

namespace {
constexpr double kNsPerSecond = 1e9;
} // namespace

Pacer::Pacer(double rate, double burst, qint64 nowNs) {
    setRate(rate, nowNs);
    if (paced())
        tokens_ = burst_ = std::max(1.0, burst);
}

void Pacer::setRate(double rate, qint64 nowNs) {
    rate_ = std::max(0.0, rate);
    burst_ = paced() ? std::max(1.0, rate_ / 10) : 0;
    tokens_ = burst_;
    at_ = nowNs;
}

void Pacer::refill(qint64 nowNs) {
    if (nowNs <= at_)
        return; // a clock that stood still, or a time handed in twice
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(nowNs - at_) * rate_ / kNsPerSecond);
    at_ = nowNs;
}

bool Pacer::mayGo(qint64 nowNs) {
    if (!paced())
        return true;
    refill(nowNs);
    return tokens_ >= 1;
}

void Pacer::spend(qint64 nowNs) {
    if (!paced())
        return;
    refill(nowNs);
    // One sent without asking is owed, up to a burst.
    tokens_ = std::max(tokens_ - 1, -burst_);
}

qint64 Pacer::waitNs(qint64 nowNs) {
    if (mayGo(nowNs))
        return 0;
    return static_cast<qint64>(std::ceil((1 - tokens_) * kNsPerSecond / rate_));
}

} // namespace brimal::gateway
