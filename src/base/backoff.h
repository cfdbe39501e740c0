// Exponential back-off with jitter, for loops that retry a failing peer.
//
// The n-th consecutive failure waits base doubled n-1 times, at most max, spread by a random
// factor so that many daemons failing together do not come back in step.
//
// Thread-safety: pure functions; JitterSample uses a generator per thread.
#pragma once

#include "base/clock.h"

namespace qv::base {

// The wait after the failure-th consecutive failure (1 for the first): base * 2^(failure-1),
// capped at max, times a factor in [1 - spread, 1 + spread] chosen by r (r in [0, 1); 0.5 means
// no change), and never above max. A failure below 1 counts as 1; a non-positive base gives zero.
Duration JitteredBackoff(Duration base, Duration max, int failure, double r, double spread = 0.2);

// A uniform number in [0, 1) for JitteredBackoff.
double JitterSample();

}  // namespace qv::base
