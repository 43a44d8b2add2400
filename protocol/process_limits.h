#pragma once

// Process settings every program of the project shares. It lives here, in the
// bottom layer, because the simulator stands on this library alone and the
// programs above it link it too.

namespace brimal::protocol {

// Raises the soft limit on open descriptors to the hard limit, so that a
// server with many listeners or clients gets every descriptor it may have.
// False when the limits cannot be read or set; the old limit then stays.
bool raiseOpenFileLimit();

} // namespace brimal::protocol
