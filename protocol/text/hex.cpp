#include "protocol/text/hex.h"

namespace brimal::protocol {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

void appendHexDump(std::string& out, Bytes packet) {
    const std::size_t start = out.size();
    out.resize(start + packet.size() * 3, ' ');
    char* o = out.data() + start;
    for (std::uint8_t b : packet) {
        o[0] = kHexDigits[b >> 4];
        o[1] = kHexDigits[b & 0x0F];
        o += 3;
    }
}

std::string hexDump(Bytes packet) {
    std::string out;
    appendHexDump(out, packet);
    return out;
}

std::string hexText(Bytes bytes) {
    std::string out = hexDump(bytes);
    if (!out.empty())
        out.pop_back();
    return out;
}

} // namespace brimal::protocol
