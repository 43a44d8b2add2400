/*
 * Reads the descriptor limits and writes them back only when they differ.
 */
#include "io/process_limits.h"

#include <sys/resource.h>

namespace brimal::io {

bool raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    // Going up to the hard limit needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace brimal::io
