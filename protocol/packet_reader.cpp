#include "protocol/packet_reader.h"

namespace brimal::protocol {

void PacketReader::requestSent(const Request& request) {
    if (const auto* get = std::get_if<GetInputOptions>(&request);
        get && get->input < optionsAwaited_.size())
        ++optionsAwaited_[get->input];
}

void PacketReader::reset() {
    pending_.clear();
    head_ = 0;
    optionsAwaited_ = {};
}

std::size_t PacketReader::lengthAt(std::size_t at) const {
    const std::size_t left = pending_.size() - at;
    const CodeFacts* facts = factsOf(pending_[at]);
    if (!facts || facts->replyLength == 0)
        return left; // cannot be measured: the rest of what has arrived
    if (facts->reportLength == 0)
        return facts->replyLength;
    // A code the module also sends unasked (0x31): the answer only while a
    // request for that input waits for one.
    if (left < 2)
        return 0;
    const std::uint8_t input = pending_[at + 1];
    if (input >= optionsAwaited_.size() || optionsAwaited_[input] == 0)
        return facts->reportLength;
    // The answer's fourth byte is its processing flag, 0 or 1; a report on
    // the same input that comes first is followed by another packet's code
    // there instead.
    if (left < 4)
        return 0;
    return pending_[at + 3] <= 1 ? facts->replyLength : facts->reportLength;
}

void PacketReader::append(Bytes bytes) {
    // What was handed out is dropped once per read, not once per packet: a
    // flood's read is one move.
    if (head_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

bool PacketReader::next(Bytes& bytes, Packet& packet) {
    if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
        return false;
    }
    const std::size_t length = lengthAt(head_);
    if (length == 0 || pending_.size() - head_ < length)
        return false;
    bytes = Bytes(pending_.data() + head_, length);
    packet = decode(bytes);
    if (const auto* options = std::get_if<InputOptions>(&packet);
        options && options->input < optionsAwaited_.size() && optionsAwaited_[options->input] > 0)
        --optionsAwaited_[options->input];
    head_ += length;
    return true;
}

void PacketReader::feed(Bytes bytes, const std::function<void(Bytes, const Packet&)>& onPacket) {
    append(bytes);
    Bytes packetBytes;
    Packet packet;
    while (next(packetBytes, packet))
        onPacket(packetBytes, packet);
}

std::vector<PacketReader::Read> PacketReader::feed(Bytes bytes) {
    std::vector<Read> reads;
    feed(bytes, [&reads](Bytes b, const Packet& p) {
        reads.push_back({Frame(b.begin(), b.end()), p});
    });
    return reads;
}

} // namespace brimal::protocol
