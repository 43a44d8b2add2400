#pragma once

// Process settings the servers among the programs share (the gateway, the
// simulator and the benchmarks that stand in for them).

namespace brimal::io {

// Raises the soft limit on open descriptors to the hard limit, so that a
// server with many listeners or clients gets every descriptor it may have.
// False when the limits cannot be read or set; the old limit then stays.
bool raiseOpenFileLimit();

} // namespace brimal::io
