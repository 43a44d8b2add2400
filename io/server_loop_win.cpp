#include "io/server_loop.h"

namespace brimal::io {

// Qt's own dispatcher: it waits on Windows' socket events, which is what
// this platform offers.
void useServerEventLoop(int) {}

} // namespace brimal::io
