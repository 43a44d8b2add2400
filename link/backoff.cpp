#include "link/backoff.h"

#include <QRandomGenerator>

namespace brimal::link {

namespace {
class QtRandom final : public protocol::RandomSource {
public:
    std::uint32_t below(std::uint32_t bound) override {
        return bound == 0 ? 0 : QRandomGenerator::global()->bounded(bound);
    }
};
} // namespace

protocol::RandomSource& qtRandom() {
    static QtRandom random;
    return random;
}

int Backoff::next() {
    return steps_.next(qtRandom());
}

} // namespace brimal::link
