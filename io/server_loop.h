#pragma once

// The event loop a server among the programs runs on; called before the
// application object is made.

namespace brimal::io {

// Where the platform has one, an event loop whose cost per event does not
// grow with thousands of descriptors and timers; elsewhere Qt's own stays.
// With `coarseTimerGrainMs`, coarse timers due within the same whole
// multiple of it fire together, at its end (never early): thousands of
// timers in a few wake-ups (see EpollDispatcher::setCoarseTimerGrain).
void useServerEventLoop(int coarseTimerGrainMs = 0);

} // namespace brimal::io
