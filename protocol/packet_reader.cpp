#include "protocol/packet_reader.h"

namespace brimal::protocol {

void PacketReader::requestSent(const Request& request) {
    if (const auto* get = std::get_if<GetInputOptions>(&request);
        get && get->input < optionsAwaited_.size())
        ++optionsAwaited_[get->input];
}

void PacketReader::reset() {
    pending_.clear();
    optionsAwaited_ = {};
}

std::size_t PacketReader::frontLength() const {
    switch (static_cast<ReplyCode>(pending_.front())) {
    case ReplyCode::LinkCheck:
    case ReplyCode::UnknownCommand:
    case ReplyCode::InputOptionsSet:
        return 1;
    case ReplyCode::SerialNumber:
        return 3;
    case ReplyCode::ModuleType:
    case ReplyCode::InputStates:
        return 5;
    case ReplyCode::InputChange: {
        if (pending_.size() < 2)
            return 0;
        const std::uint8_t input = pending_[1];
        return input < optionsAwaited_.size() && optionsAwaited_[input] > 0 ? 5 : 3;
    }
    }
    return pending_.size();
}

std::vector<PacketReader::Read> PacketReader::feed(Bytes bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Read> reads;
    while (!pending_.empty()) {
        const std::size_t length = frontLength();
        if (length == 0 || pending_.size() < length)
            break;
        Frame packetBytes(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
        Packet packet = decode(packetBytes);
        if (const auto* options = std::get_if<InputOptions>(&packet);
            options && options->input < optionsAwaited_.size() &&
            optionsAwaited_[options->input] > 0)
            --optionsAwaited_[options->input];
        reads.push_back({std::move(packetBytes), std::move(packet)});
    }
    return reads;
}

} // namespace brimal::protocol
