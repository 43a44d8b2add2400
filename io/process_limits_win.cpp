#include "io/process_limits.h"

namespace brimal::io {

// Windows has no soft limit on sockets to raise: a process may open as many
// as memory allows.
bool raiseOpenFileLimit() {
    return true;
}

} // namespace brimal::io
