#pragma once

#include "protocol/messages.h"
#include "protocol/text/hex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimal::protocol {

// Hex text of a frame; empty when no frame was built.
[[nodiscard]] std::string frameHexText(const std::optional<Frame>& frame);

} // namespace brimal::protocol
