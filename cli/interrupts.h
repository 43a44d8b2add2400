#pragma once

namespace brimal::cli {

class Session;

// Brings the user's interrupt and the requests to end the program to
// `session.interrupt()` through the event loop, and makes a write to a reader
// that went away an error rather than the end of the process. False, having
// said why on standard error, when it cannot.
bool routeInterrupts(Session& session);

} // namespace brimal::cli
