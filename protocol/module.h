#pragma once

// The module's side of the protocol: taking command frames out of a byte
// stream and building the reply packets. Used by the simulator and by tests
// that run a frame through a module and back.

#include "protocol/frames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brimal::protocol {

// Length of the frame that starts with `code`; an unknown code is a frame of its own.
[[nodiscard]] std::size_t frameLength(std::uint8_t code);

// Splits a stream of command bytes into frames. A frame cut across reads waits
// for its rest; several frames in one read come out one by one, in order.
class CommandParser {
public:
    [[nodiscard]] std::vector<Frame> feed(Bytes bytes);
    // Calls `onFrame(const Frame&)` for each complete frame, without collecting them.
    template <class F> void feed(Bytes bytes, F&& onFrame);

    [[nodiscard]] bool hasPartialFrame() const { return !pending_.empty(); }
    void reset() { pending_.clear(); }

private:
    Frame pending_;
};

template <class F> void CommandParser::feed(Bytes bytes, F&& onFrame) {
    for (std::uint8_t b : bytes) {
        pending_.push_back(b);
        if (pending_.size() == frameLength(pending_.front())) {
            onFrame(static_cast<const Frame&>(pending_));
            pending_.clear();
        }
    }
}

// The request a complete frame carries; none for an unknown code or a frame
// whose length does not fit its code.
[[nodiscard]] std::optional<Request> parseRequest(const Frame& frame);

// Reply packets, one per command, plus the input-change report.
namespace replies {
[[nodiscard]] Frame linkCheck();                                    // 01
[[nodiscard]] Frame moduleType(std::uint8_t type, std::uint16_t version,
                               std::uint8_t minor);                 // 03 type vh vl minor
[[nodiscard]] Frame serialNumber(std::uint16_t serial);             // 04 sh sl
[[nodiscard]] Frame unknownCommand();                               // 0F
[[nodiscard]] Frame inputOptionsSet();                              // 30
[[nodiscard]] Frame inputChange(std::uint8_t input, std::uint8_t state); // 31 n ~state
[[nodiscard]] Frame inputOptions(std::uint8_t input, std::uint8_t state, std::uint8_t processing,
                                 std::uint8_t duration);            // 31 n ~state p d
[[nodiscard]] Frame inputStates(const std::array<std::uint8_t, 4>& states); // 32 ~s0..~s3
} // namespace replies

} // namespace brimal::protocol
