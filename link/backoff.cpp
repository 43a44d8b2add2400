#include "link/backoff.h"

#include <QRandomGenerator>

#include <algorithm>

namespace brimal::link {

int Backoff::next() {
    const int delay =
        stepMs_ * 3 / 4 + static_cast<int>(QRandomGenerator::global()->bounded(stepMs_ / 2 + 1));
    stepMs_ = std::min(stepMs_ * 2, kLastMs);
    return std::min(delay, kLastMs);
}

} // namespace brimal::link
