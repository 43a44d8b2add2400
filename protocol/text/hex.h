#pragma once

#include "protocol/facts.h"

#include <string>

namespace brimal::protocol {

// Each byte as two upper-case hex digits, joined by single blanks: "30 02 01 05".
[[nodiscard]] std::string hexText(Bytes bytes);

// Every byte as two upper-case hex digits followed by one blank: "04 12 34 ".
[[nodiscard]] std::string hexDump(Bytes packet);
void appendHexDump(std::string& out, Bytes packet);

} // namespace brimal::protocol
