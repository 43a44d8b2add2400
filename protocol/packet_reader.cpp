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
    lent_ = {};
    optionsAwaited_ = {};
}

std::size_t PacketReader::lengthOf(Bytes view) const {
    const std::size_t left = view.size();
    const CodeFacts* facts = factsOf(view[0]);
    if (!facts || facts->replyLength == 0)
        return left; // cannot be measured: the rest of what has arrived
    if (facts->reportLength == 0)
        return facts->replyLength;
    // A code the module also sends unasked (0x31): the answer only while a
    // request for that input waits for one.
    if (left < 2)
        return 0;
    const std::uint8_t input = view[1];
    if (input >= optionsAwaited_.size() || optionsAwaited_[input] == 0)
        return facts->reportLength;
    // The answer's fourth byte is its processing flag, 0 or 1; a report on
    // the same input that comes first is followed by another packet's code
    // there instead.
    if (left < 4)
        return 0;
    return view[3] <= 1 ? facts->replyLength : facts->reportLength;
}

void PacketReader::compact() {
    // What was handed out is dropped once per read, not once per packet: a
    // flood's read is one move.
    if (head_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void PacketReader::append(Bytes bytes) {
    compact();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void PacketReader::lend(Bytes bytes) {
    compact();
    if (!lent_.empty()) // not read out yet: it is kept after all
        pending_.insert(pending_.end(), lent_.begin(), lent_.end());
    lent_ = bytes;
}

bool PacketReader::take(Bytes view, Bytes& bytes, Packet& packet) {
    if (view.empty())
        return false;
    const std::size_t length = lengthOf(view);
    if (length == 0 || view.size() < length)
        return false;
    bytes = view.first(length);
    packet = decode(bytes);
    if (const auto* options = std::get_if<InputOptions>(&packet);
        options && options->input < optionsAwaited_.size() && optionsAwaited_[options->input] > 0)
        --optionsAwaited_[options->input];
    return true;
}

bool PacketReader::next(Bytes& bytes, Packet& packet) {
    if (head_ < pending_.size()) {
        const auto held = [this] { return Bytes(pending_).subspan(head_); };
        // A packet cut across reads is completed from the lent bytes, a byte
        // at a time: it is never longer than five.
        std::size_t added = 0;
        while (!take(held(), bytes, packet)) {
            if (lent_.empty())
                return false; // the lent bytes are all in, and it is not whole yet
            pending_.push_back(lent_.front());
            lent_ = lent_.subspan(1);
            ++added;
        }
        head_ += bytes.size();
        // Bytes looked at to measure it that are not its own go back: they
        // are read with the rest of the lent bytes (an unknown code among
        // them takes all of those, as it would have in one read).
        const std::size_t extra = std::min(added, pending_.size() - head_);
        if (extra > 0) {
            lent_ = Bytes(lent_.data() - extra, lent_.size() + extra);
            pending_.resize(pending_.size() - extra);
            bytes = Bytes(pending_).subspan(head_ - bytes.size(), bytes.size());
        }
        return true;
    }
    pending_.clear();
    head_ = 0;
    if (take(lent_, bytes, packet)) {
        lent_ = lent_.subspan(bytes.size());
        return true;
    }
    // What is left of the lent bytes is the start of a packet: kept.
    pending_.assign(lent_.begin(), lent_.end());
    lent_ = {};
    return false;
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
