#include "protocol/frames.h"

namespace brimal::protocol {

namespace {
std::uint8_t low8(int value) { return static_cast<std::uint8_t>(value & 0xFF); }
} // namespace

Frame serviceFrame(std::uint8_t code) { return Frame{code}; }

std::optional<Frame> inputFrame(int choice, int input, bool processing, int duration) {
    switch (choice) {
    case static_cast<int>(InputChoice::SetOptions):
        return Frame{static_cast<std::uint8_t>(Command::SetInputOptions), low8(input),
                     static_cast<std::uint8_t>(processing ? 1 : 0), low8(duration)};
    case static_cast<int>(InputChoice::GetOptions):
        return Frame{static_cast<std::uint8_t>(Command::GetInputOptions), low8(input)};
    case static_cast<int>(InputChoice::GetStates):
        return Frame{static_cast<std::uint8_t>(Command::GetInputStates)};
    default:
        return std::nullopt;
    }
}

std::string frameHexText(const std::optional<Frame>& frame) {
    return frame ? hexText(Bytes(*frame)) : std::string{};
}

} // namespace brimal::protocol
