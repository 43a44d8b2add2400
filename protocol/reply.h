#pragma once

#include "protocol/frames.h"
#include "protocol/texts.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brimal::protocol {

// The most bytes one read notification takes from the connection.
inline constexpr std::size_t kReceiveBufferSize = 10025;

// The Russian description of a packet, chosen by its first byte. Bytes past the
// end of `packet` read as 0, as in the zero-filled receive buffer; at most the
// first five bytes are looked at. Empty for an empty packet and unknown codes.
[[nodiscard]] std::string describePacket(Bytes packet);
void appendDescription(std::string& out, Bytes packet);

// One log entry: "dd.mm.yyyy hh:mm:ss.zzz\r\nREC: <dump>\r\n<description>\r\n".
[[nodiscard]] std::string logEntry(Bytes packet, const LocalTime& received,
                                   std::string_view separator = kDefaultTimeSeparator);

} // namespace brimal::protocol
