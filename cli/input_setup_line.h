#pragma once

#include "protocol/messages.h"

#include <QString>

namespace brimal::cli {

// What `get-input` asked for, as one line after the log's text:
// "input 2: processing on, bounce time 5 × 20 ms = 100 ms". Empty for a packet
// that is not an input's setup.
[[nodiscard]] QString inputSetupLine(const protocol::Packet& packet);

} // namespace brimal::cli
