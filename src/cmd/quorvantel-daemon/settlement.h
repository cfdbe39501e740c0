// Start-up settlement of this build: what a start does with interrupted dispatches and a pending
// self-update before new work is let in.
//
// This build resumes no interrupted dispatch and applies no update: the recovery opens ingress at
// once (attempt trees stay on disk untouched), no update coordinator is built, a start never
// commits or rolls back an update transaction.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/quorvantel-daemon/daemon_state.h"

namespace qv::cmd::daemon {

// Start-up recovery: lets new work in.
void prepareRecoveryOnce(daemonState& state);

// Whether a failed start rolled back to the previous executable (it would then not return) and
// why the rollback failed.
struct startupRollback {
  bool Attempted = false;
  Status Err;
};
startupRollback attemptStartupRollback();

}  // namespace qv::cmd::daemon
