#include "protocol/module.h"

namespace brimal::protocol {

namespace {
constexpr std::uint8_t code(Command c) { return static_cast<std::uint8_t>(c); }
// Input states travel inverted: a closed input (1) goes out as 0xFE.
constexpr std::uint8_t inverted(std::uint8_t state) { return static_cast<std::uint8_t>(255 - state); }
constexpr std::uint8_t high(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
constexpr std::uint8_t low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
} // namespace

std::size_t frameLength(std::uint8_t first) {
    switch (first) {
    case code(Command::SetInputOptions):
        return 4;
    case code(Command::GetInputOptions):
        return 2;
    default:
        return 1;
    }
}

std::vector<Frame> CommandParser::feed(Bytes bytes) {
    std::vector<Frame> frames;
    feed(bytes, [&frames](const Frame& f) { frames.push_back(f); });
    return frames;
}

namespace replies {
Frame linkCheck() { return {code(Command::LinkCheck)}; }

Frame moduleType(std::uint8_t type, std::uint16_t version, std::uint8_t minor) {
    return {code(Command::ModuleType), type, high(version), low(version), minor};
}

Frame serialNumber(std::uint16_t serial) {
    return {code(Command::SerialNumber), high(serial), low(serial)};
}

Frame unknownCommand() { return {kUnknownCommandReply}; }

Frame inputOptionsSet() { return {code(Command::SetInputOptions)}; }

Frame inputChange(std::uint8_t input, std::uint8_t state) {
    return {code(Command::GetInputOptions), input, inverted(state)};
}

Frame inputOptions(std::uint8_t input, std::uint8_t state, std::uint8_t processing,
                   std::uint8_t duration) {
    return {code(Command::GetInputOptions), input, inverted(state), processing, duration};
}

Frame inputStates(const std::array<std::uint8_t, 4>& s) {
    return {code(Command::GetInputStates), inverted(s[0]), inverted(s[1]), inverted(s[2]),
            inverted(s[3])};
}
} // namespace replies

} // namespace brimal::protocol
