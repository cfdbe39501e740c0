// Named points at which a test build of the daemon can be made to die, so that a test stops the
// real binary exactly inside a window between two durable writes, or to fail, so that a test meets
// a fault (a full disk, an exhausted heap) exactly where it wants one.
//
// A point is armed by the environment variable QV_TEST_CRASH_AT, read once at the first call: a
// comma-separated list of point names. Reaching an armed point writes "crash point <name>" on
// standard error and kills the process with SIGKILL, as a crash at that moment would. Only builds
// configured with QV_CRASH_POINTS (the default outside Release builds) compile the check in; in
// every other build, and without the variable, CrashPoint does nothing.
//
// Thread-safe.
#pragma once

#include <string_view>

namespace qv::base {

void CrashPoint(std::string_view point);

// True when `point` is named in the environment variable QV_TEST_FAIL_AT (read once at the first
// call, a comma-separated list of point names): the caller then fails the operation it guards as
// the real fault would. Always false in builds without QV_CRASH_POINTS.
bool FailPoint(std::string_view point);

}  // namespace qv::base
