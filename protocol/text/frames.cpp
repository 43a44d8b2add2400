#include "protocol/text/frames.h"

namespace brimal::protocol {

std::string frameHexText(const std::optional<Frame>& frame) {
    return frame ? hexText(Bytes(*frame)) : std::string{};
}

} // namespace brimal::protocol
