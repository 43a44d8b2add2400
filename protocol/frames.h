#pragma once

#include "protocol/hex.h"
#include "protocol/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimal::protocol {

// Reply code with which the module answers a command it does not know.
inline constexpr std::uint8_t kUnknownCommandReply = code(ReplyCode::UnknownCommand);

// Items of the input-command list, in list order.
enum class InputChoice : int { SetOptions = 0, GetOptions = 1, GetStates = 2 };

// The one-byte frame of a service command (codes 1 to 4).
[[nodiscard]] Frame serviceFrame(std::uint8_t code);

// The frame of an input command. `choice` is the list index (-1 when no item is
// selected); any index outside 0..2 yields no frame. Each field carries the low
// eight bits of the value given: a duration of 300 goes out as 0x2C.
[[nodiscard]] std::optional<Frame> inputFrame(int choice, int input, bool processing, int duration);

// Hex text of a frame; empty when no frame was built.
[[nodiscard]] std::string frameHexText(const std::optional<Frame>& frame);

} // namespace brimal::protocol
