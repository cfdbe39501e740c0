// The outcome an attempt that ran to its end left in its tree.
//
// A server may offer the same dispatch and attempt again after the outcome was reported (it lost
// the outcome, or the acknowledgement of it). Running the attempt again over its finished tree
// would prepare and deliver it a second time; instead the offer is answered with the outcome the
// attempt already has. Whatever reads offers (the WebSocket admission, the polling loop) asks here
// first.
//
// Thread-safety: reads the attempt's files only; may run beside a ledger that appends.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "workflow/engine/runtime_result.h"

namespace qv::daemon::serversession {

// How a finished attempt ended.
struct FinishedAttempt {
  // The attempt's "runtime-result.json"; empty (no state) when it left none.
  workflow::engine::RuntimeResult Result;
  // Set when the attempt left no runtime result: the error its closing event records (or that it
  // left no result at all). An outcome is then reported as a failure with this text.
  std::optional<Error> Err;
};

// The outcome of the attempt `a` names under workspace_root when its ledger is closed: the last
// event that changes its run state is "dispatch.completed", "dispatch.failed" or
// "dispatch.cancelled". nullopt when the attempt has no tree or no ledger yet, or has not ended
// (a paused attempt has not). Errors: NewLayout's, the ledger's read errors, "read runtime result:
// <cause>", the runtime result's decode error.
Result<std::optional<FinishedAttempt>> FindFinishedAttempt(
    std::string_view workspace_root, const task::dispatch::DispatchAssignment& a);

}  // namespace qv::daemon::serversession
