#include "protocol/text/reply.h"

#include "protocol/messages.h"

namespace brimal::protocol {

namespace {
constexpr std::string_view kCrLf = "\r\n";
} // namespace

std::string logEntry(Bytes packet, const LocalTime& received, std::string_view separator) {
    std::string out;
    out.reserve(48 + packet.size() * 3 + 64);
    appendLogDate(out, received);
    appendShortTime(out, received, separator);
    out.append(kCrLf);
    out.append("REC: ");
    appendHexDump(out, packet);
    out.append(kCrLf);
    appendDescription(out, decode(packet));
    out.append(kCrLf);
    return out;
}

} // namespace brimal::protocol
