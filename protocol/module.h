#pragma once

// The module's side of the protocol: taking command frames out of a byte
// stream and reading the request each one carries. Used by the simulator and
// by tests that run a frame through a module and back.

#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brimal::protocol {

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

} // namespace brimal::protocol
