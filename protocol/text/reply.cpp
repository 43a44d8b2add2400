#include "protocol/text/reply.h"

#include "protocol/messages.h"
#include "protocol/text/log_texts.h"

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
    appendPattern(out, logTexts().received, [&](std::string& o, int n) {
        if (n == 1)
            appendHexDump(o, packet);
    });
    out.append(kCrLf);
    appendDescription(out, decode(packet));
    out.append(kCrLf);
    return out;
}

} // namespace brimal::protocol
