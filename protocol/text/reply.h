#pragma once

#include "protocol/text/frames.h"
#include "protocol/text/texts.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brimal::protocol {

// The most bytes one read notification takes from the connection.
inline constexpr std::size_t kReceiveBufferSize = 10025;

// One log entry, described by `describe(decode(packet))`: "dd.mm.yyyy hh:mm:ss.zzz\r\nREC:
// <dump>\r\n<description>\r\n".
[[nodiscard]] std::string logEntry(Bytes packet, const LocalTime& received,
                                   std::string_view separator = kDefaultTimeSeparator);

} // namespace brimal::protocol
