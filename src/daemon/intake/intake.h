// The two local ways to give the daemon work: the queue directory and the local API's start
// route. Both admit through the dispatch table's EnterIngress, hold the ingress token until the
// dispatch has ended, and run the dispatch with ExecuteAssignment. Neither reports anything to a
// server: the outcome is the table's state, the log, the queue file's suffix and the attempt's
// directory tree.
//
// Thread-safety: RunAssignmentLoop runs on one task of its own; StartLocalDispatch and
// StartLocalDispatchAsync may run on many request tasks at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/intake/task_runner.h"
#include "daemon/localapi/interfaces.h"

namespace qv::daemon::intake {

// The caller holds the queue directory (one daemon per queue, see host/service/runtime_lock.h),
// so that every claim found there is one this daemon's predecessor left. First puts claims
// stranded by a stopped daemon back to work, then runs ClaimAndExecute at once
// and every AssignmentPollInterval (1 s when not positive) until ctx ends, logging a pass's error
// as "assignment loop: <error>". Ticks that fall due during a long pass are not made up.
void RunAssignmentLoop(const Context& ctx, const DispatchDeps& deps);

// One pass: when ingress admits and the queue directory is held (DaemonState::AssignmentQueueHeld),
// claims the first waiting file of the queue directory, runs it and renames it ".done" (any
// result) or ".failed" (an execution error, whose error is returned), then tells deps.Settled of
// the attempt once the rename succeeded. A dispatch that ctx's end cut short (the daemon stopping)
// keeps its ".claimed" name, as after a crash, and so does one left for start-up recovery
// (LeftForRecovery). So does one whose queue is no longer held when its run ends: "assignment
// queue <dir> is no longer held by this daemon: claim <path> left as it is" is returned (or logged
// beside an execution error). Refused ingress or a queue not held: nothing is touched. A bad file
// goes to ".failed" in the claim.
Status ClaimAndExecute(const Context& ctx, const DispatchDeps& deps);

// The starter behind POST /dispatches/local.
class LocalStarter final : public qv::daemon::localapi::LocalDispatchStarter {
 public:
  explicit LocalStarter(DispatchDeps deps) : deps_(std::move(deps)) {}

  // Refused ingress: kErrWorkspaceRootNotHeld when the root is not held, kErrDraining otherwise;
  // nothing stored. Otherwise decodes the body ("decode assignment: <cause>"), requires a safe
  // dispatch id ("dispatchId is required", `unsafe dispatchId "..."`), stores the body
  // (WriteAssignment) and runs the dispatch to its end under ctx, returning the execution's error.
  // A run whose outcome its ledger holds is told to the deps' Settled. A dispatch that ends
  // "failed" in its result is still a success here, and so is one left for start-up recovery
  // (LeftForRecovery): its outcome is not known yet. One the daemon's stop cut short
  // (CutShortByStop), running or waiting for its slot, has not ended:
  // DispatchLeftForNextStartError.
  Status StartLocalDispatch(const Context& ctx, std::string_view body) override;
  // The same without a thread while the dispatch waits for its slot: the checks and the stored
  // body happen on the calling thread, the engine runs on a task of this starter's own once the
  // slot is there, and done gets the outcome.
  void StartLocalDispatchAsync(const Context& ctx, std::string_view body,
                               qv::daemon::localapi::StartDone done) override;

  // Stores body plus a newline as <workspace root>/.local-api-assignments/<id>-attempt-<n>.json,
  // created 0600 (it may carry tokens; an existing file keeps its mode); the directory is made
  // 0755. An unsafe id is refused before anything is written. Returns the path. Errors:
  // "create local assignment dir: <cause>", "write local assignment: <cause>".
  Result<std::string> WriteAssignment(std::string_view body, const DispatchAssignment& a) const;

 private:
  DispatchDeps deps_;
  // The running local starts' engines; waits for them when the starter goes.
  TaskGroup tasks_;
};

}  // namespace qv::daemon::intake
