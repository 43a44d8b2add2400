// The reader that splits a module's stream into packets, on any stream cut
// into reads anywhere, copied or read in place. The first byte chooses the cuts, the second which
// inputs have a `31 N` request waiting; the rest is the stream.
#include "protocol/packet_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Which property failed, for the report; then the crash libFuzzer keeps.
[[noreturn]] static void fail(int check) {
    std::fprintf(stderr, "property %d does not hold\n", check);
    std::abort();
}

using namespace brimal::protocol;

namespace {

bool known(std::uint8_t code) {
    switch (static_cast<ReplyCode>(code)) {
    case ReplyCode::LinkCheck:
    case ReplyCode::UnknownCommand:
    case ReplyCode::InputOptionsSet:
    case ReplyCode::SerialNumber:
    case ReplyCode::ModuleType:
    case ReplyCode::InputStates:
    case ReplyCode::InputChange:
        return true;
    }
    return false;
}

bool lengthFits(const Frame& bytes) {
    switch (static_cast<ReplyCode>(bytes.front())) {
    case ReplyCode::LinkCheck:
    case ReplyCode::UnknownCommand:
    case ReplyCode::InputOptionsSet:
        return bytes.size() == 1;
    case ReplyCode::SerialNumber:
        return bytes.size() == 3;
    case ReplyCode::ModuleType:
    case ReplyCode::InputStates:
        return bytes.size() == 5;
    case ReplyCode::InputChange:
        return bytes.size() == 3 || bytes.size() == 5;
    }
    return !bytes.empty(); // an unknown code takes the rest of its read
}

struct Reading {
    std::vector<Frame> packets;
    bool partial = false;
};

// The stream fed in reads of the sizes `nextSize` gives, copied or (`lent`)
// read in place from a buffer overwritten once read out; every packet is
// checked as it comes.
template <typename NextSize>
Reading readAll(Bytes stream, std::uint8_t awaited, NextSize nextSize, bool lent = false) {
    PacketReader reader;
    for (std::uint8_t input = 0; input < 4; ++input)
        if (awaited & (1U << input))
            reader.requestSent(GetInputOptions{input});
    Reading reading;
    Frame taken;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size = std::min(nextSize(), stream.size() - at);
        const auto check = [&](Bytes bytes, const Packet& packet) {
            const Frame frame(bytes.begin(), bytes.end());
            // Every packet is whole, decodes as given and has a description
            // (empty only for an unknown code, or a type the log does not name).
            const auto* type = std::get_if<ModuleTypeReply>(&packet);
            const bool nameless = type && type->hasFields && moduleTypeName(type->type).empty();
            if (frame.empty() || !lengthFits(frame) ||
                describe(decode(bytes)) != describe(packet) ||
                describe(packet).empty() != (!known(frame.front()) || nameless))
                fail(1);
            (void)fields(packet);
            taken.insert(taken.end(), frame.begin(), frame.end());
            reading.packets.push_back(frame);
        };
        if (lent) {
            Frame scratch(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + size));
            reader.lend(scratch);
            Bytes bytes;
            Packet packet;
            while (reader.next(bytes, packet))
                check(bytes, packet);
            std::fill(scratch.begin(), scratch.end(), 0xAA);
        } else {
            reader.feed(stream.subspan(at, size), check);
        }
        at += size;
        // The packets so far and what waits add up to the bytes taken.
        if (taken.size() > at || !std::equal(taken.begin(), taken.end(), stream.begin()) ||
            reader.hasPartialPacket() != (taken.size() < at))
            fail(2);
    }
    reading.partial = reader.hasPartialPacket();
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const Bytes stream(data + 2, size - 2);
    const std::uint8_t awaited = data[1];
    std::uint32_t state = data[0] * 2654435761U + 1;
    const Reading whole = readAll(stream, awaited, [&] { return stream.size(); });
    const Reading bytewise = readAll(stream, awaited, [] { return std::size_t{1}; });
    const std::uint32_t seed = state;
    const auto cuts = [&] {
        state = state * 1103515245U + 12345U;
        return std::size_t{(state >> 16) % 9 + 1};
    };
    const Reading cut = readAll(stream, awaited, cuts);
    // Read in place, the same cuts give the very same packets.
    state = seed;
    const Reading lent = readAll(stream, awaited, cuts, true);
    if (lent.packets != cut.packets || lent.partial != cut.partial)
        fail(7);
    // The same packets however the stream is cut, up to the first unknown
    // code: that one cannot be measured and takes the rest of its read, so
    // only where it begins is the same.
    for (const Reading* other : {&bytewise, &cut}) {
        for (std::size_t i = 0;; ++i) {
            const bool here = i < whole.packets.size();
            if (here != (i < other->packets.size()))
                fail(3);
            if (!here) {
                if (whole.partial != other->partial)
                    fail(4);
                break;
            }
            const Frame& a = whole.packets[i];
            const Frame& b = other->packets[i];
            if (a.front() != b.front())
                fail(5);
            if (!known(a.front()))
                break;
            if (a != b)
                fail(6);
        }
    }
    return 0;
}
