#include "protocol/module.h"

namespace brimal::protocol {

std::vector<Frame> CommandParser::feed(Bytes bytes) {
    std::vector<Frame> frames;
    feed(bytes, [&frames](const Frame& f) { frames.push_back(f); });
    return frames;
}

std::optional<Request> parseRequest(const Frame& frame) {
    if (frame.empty() || frame.size() != frameLength(frame.front()))
        return std::nullopt;
    switch (static_cast<Command>(frame.front())) {
    case Command::SetInputOptions:
        return SetInputOptions{frame[1], frame[2], frame[3]};
    case Command::GetInputOptions:
        return GetInputOptions{frame[1]};
    case Command::GetInputStates:
        return GetInputStates{};
    default:
        return serviceRequest(static_cast<Command>(frame.front()));
    }
}

} // namespace brimal::protocol
