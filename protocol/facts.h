#pragma once

// The wire's facts, each named once: the module's port and inputs, and a row
// per code with the lengths of what travels under it. Every length rule of
// the protocol (a command frame's length, a packet's length in a stream, the
// length decode needs, the reply a request waits for, the longest reply the
// module sends) is read from this table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brimal::protocol {

using Bytes = std::span<const std::uint8_t>;
// One to four bytes, the first being the command code; written in one send.
using Frame = std::vector<std::uint8_t>;

// The module's four digital inputs, numbered 0..3 on the wire.
inline constexpr int kInputCount = 4;
// The TCP port the module listens on from the factory.
inline constexpr std::uint16_t kDefaultPort = 9761;

// What travels under one code. A length of 0 means "never": 0x02 has no
// reply, 0x0F is never a command, and only 0x31 is sent by the module unasked.
struct CodeFacts {
    std::uint8_t code = 0;
    std::uint8_t requestLength = 0; // a command frame with this code
    std::uint8_t replyLength = 0;   // the module's answer under this code
    std::uint8_t reportLength = 0;  // a packet the module sends unasked
    bool answered = false;          // the command waits for a reply under its own code
};

inline constexpr std::array<CodeFacts, 8> kCodeFacts{{
    // code  request reply  report answered
    {0x01, 1, 1, 0, true},  // link check
    {0x02, 1, 0, 0, false}, // reboot: the module answers by closing
    {0x03, 1, 5, 0, true},  // module type: type, version (2 bytes), minor
    {0x04, 1, 3, 0, true},  // serial number (2 bytes)
    {0x0F, 0, 1, 0, false}, // "unknown command", the answer to any code not here
    {0x30, 4, 1, 0, true},  // set input options: input, processing, duration
    {0x31, 2, 5, 3, true},  // input options: input, state, processing, duration;
                            // unasked: an input change, input and state
    {0x32, 1, 5, 0, true},  // input states, one byte each
}};

[[nodiscard]] constexpr const CodeFacts* factsOf(std::uint8_t code) {
    for (const CodeFacts& facts : kCodeFacts)
        if (facts.code == code)
            return &facts;
    return nullptr;
}

// The longest packet the module sends.
[[nodiscard]] constexpr std::size_t longestPacket() {
    std::size_t longest = 0;
    for (const CodeFacts& facts : kCodeFacts)
        longest = std::max<std::size_t>({longest, facts.replyLength, facts.reportLength});
    return longest;
}

// Length of the command frame that starts with `code`; an unknown code is a
// frame of its own.
[[nodiscard]] constexpr std::size_t frameLength(std::uint8_t code) {
    const CodeFacts* facts = factsOf(code);
    return facts && facts->requestLength > 0 ? facts->requestLength : 1;
}

// The code of the reply a command with `code` waits for; none when it has none.
[[nodiscard]] constexpr std::optional<std::uint8_t> expectedReplyCode(std::uint8_t code) {
    const CodeFacts* facts = factsOf(code);
    if (!facts || facts->requestLength == 0 || !facts->answered)
        return std::nullopt;
    return facts->code;
}

} // namespace brimal::protocol
