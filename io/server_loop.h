#pragma once

// The event loop a server among the programs runs on; called before the
// application object is made.

namespace brimal::io {

// Where the platform has one, an event loop whose cost per event does not
// grow with thousands of descriptors and timers; elsewhere Qt's own stays.
void useServerEventLoop();

} // namespace brimal::io
