// Start-up settlement of this build: what a start does with interrupted dispatches before new work
// is let in (a pending self-update is settled in update_unix.h).
//
// This build resumes no interrupted dispatch: the recovery opens ingress at once (attempt trees
// stay on disk untouched).
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/quorvantel-daemon/daemon_state.h"

namespace qv::cmd::daemon {

// Start-up recovery: lets new work in.
void prepareRecoveryOnce(daemonState& state);

}  // namespace qv::cmd::daemon
