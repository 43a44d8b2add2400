#pragma once

// The module's language as values: what goes to the module (requests) and
// what comes back (packets), each code named once. `encode` gives the bytes,
// `decode` the typed packet of a read, `describe` the text the log shows.

#include "protocol/facts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimal::protocol {

// Command codes, the first byte of a frame to the module.
enum class Command : std::uint8_t {
    LinkCheck = 0x01,
    Reboot = 0x02,
    ModuleType = 0x03,
    SerialNumber = 0x04,
    SetInputOptions = 0x30,
    GetInputOptions = 0x31,
    GetInputStates = 0x32,
};

// Reply codes, the first byte of a packet from the module. 0x31 serves both
// the input-change report (three bytes) and the answer to 0x31 (five bytes).
enum class ReplyCode : std::uint8_t {
    LinkCheck = 0x01,
    ModuleType = 0x03,
    SerialNumber = 0x04,
    UnknownCommand = 0x0F,
    InputOptionsSet = 0x30,
    InputChange = 0x31,
    InputStates = 0x32,
};

[[nodiscard]] constexpr std::uint8_t code(Command c) {
    return static_cast<std::uint8_t>(c);
}
[[nodiscard]] constexpr std::uint8_t code(ReplyCode c) {
    return static_cast<std::uint8_t>(c);
}

// Requests.
struct LinkCheck {};
struct Reboot {};
struct GetType {};
struct GetSerial {};
struct SetInputOptions {
    std::uint8_t input = 0;
    std::uint8_t processing = 0; // 1 on, 0 off
    std::uint8_t duration = 0;   // bounce suppression in 20 ms units
};
struct GetInputOptions {
    std::uint8_t input = 0;
};
struct GetInputStates {};
using Request = std::variant<LinkCheck, Reboot, GetType, GetSerial, SetInputOptions,
                             GetInputOptions, GetInputStates>;

// The request of a one-byte service command (link check, reboot, type, serial).
[[nodiscard]] std::optional<Request> serviceRequest(Command command);

// Packets from the module. Input states are held as the log shows them: 255
// minus the byte on the wire, so a closed input reads 1.
struct Empty {}; // a read of no bytes
struct LinkCheckReply {};
struct ModuleTypeReply {
    bool hasFields = true; // false: the code came alone
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    std::uint8_t minor = 0;
};
struct SerialReply {
    std::optional<std::uint16_t> serial; // none when the packet was cut short
};
struct UnknownCommandReply {};
struct InputOptionsSet {};
struct InputChange {
    std::uint8_t input = 0;
    std::uint8_t state = 0;
};
struct InputOptions {
    std::uint8_t input = 0;
    std::uint8_t state = 0;
    std::uint8_t processing = 0;
    std::uint8_t duration = 0;
};
struct InputStates {
    std::array<std::uint8_t, kInputCount> states{};
};
struct Unrecognised {
    std::uint8_t code = 0;
};
using Packet =
    std::variant<Empty, LinkCheckReply, ModuleTypeReply, SerialReply, UnknownCommandReply,
                 InputOptionsSet, InputChange, InputOptions, InputStates, Unrecognised>;

[[nodiscard]] Frame encode(const Request& request);
// The same into a buffer of the longest request's size, without allocating;
// returns how many bytes it took.
using RequestBytes = std::array<std::uint8_t, 4>;
std::size_t encodeInto(const Request& request, RequestBytes& out);
[[nodiscard]] Frame encode(const Packet& packet);

// The packet of one read. Bytes past the end read as 0, as in the terminal's
// zero-filled receive buffer, except where the log tells a short packet apart
// (a type or serial reply cut short); at most the first five bytes are looked
// at. A 0x31 read of five or more bytes is the answer to 0x31, shorter ones
// an input-change report.
[[nodiscard]] Packet decode(Bytes bytes);

// The description the log shows, in the log's language (protocol/text/log_texts.h);
// empty for no bytes and unknown codes.
[[nodiscard]] std::string describe(const Packet& packet);
void appendDescription(std::string& out, const Packet& packet);

// Name of a module type in the seed's words (the `name` field); empty for an
// unknown type.
[[nodiscard]] std::string_view moduleTypeName(unsigned type);

// A packet's fields as values, under the keys that programs print them with:
// type, name, version ("1.2"), serial, input, state, processing, duration,
// states.
struct Field {
    std::string_view key;
    std::variant<unsigned, std::string, std::array<unsigned, kInputCount>> value;
};
[[nodiscard]] std::vector<Field> fields(const Packet& packet);

// The command code a request goes out under.
[[nodiscard]] Command commandOf(const Request& request);
// The reply code that answers `request`; none for a reboot, which the module
// answers by closing the connection.
[[nodiscard]] std::optional<ReplyCode> expectedReply(const Request& request);

} // namespace brimal::protocol
