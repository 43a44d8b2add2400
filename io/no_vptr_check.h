#pragma once

// For functions that make calls on Qt objects while descriptors may have run
// out (a server at its open-file limit). UndefinedBehaviorSanitizer's check of
// a member call's dynamic type, on a miss in its cache, probes memory through
// a pipe it cannot then make, reports a sound object as bad and ends the
// process. Such functions leave that one check out.
#if defined(__GNUC__)
#define BRIMAL_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define BRIMAL_NO_VPTR_CHECK
#endif
