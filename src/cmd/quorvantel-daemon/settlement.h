// Start-up settlement of this build: what a start does with a pending self-update before new work
// is let in (interrupted dispatches are recovered by recovery_run.h).
//
// This build applies no update: no update coordinator is built, a start never commits or rolls
// back an update transaction.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/quorvantel-daemon/daemon_state.h"

namespace qv::cmd::daemon {

// Whether a failed start rolled back to the previous executable (it would then not return) and
// why the rollback failed.
struct startupRollback {
  bool Attempted = false;
  Status Err;
};
startupRollback attemptStartupRollback();

}  // namespace qv::cmd::daemon
