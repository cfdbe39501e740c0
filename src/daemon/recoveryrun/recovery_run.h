// Start-up recovery of the attempts an earlier process left on disk.
//
// At every start, before any new work is admitted, PrepareRecoveryOnce decides what to do with
// each attempt tree (nothing is run yet) and marks the dispatch table, so that the local API's
// first answers already show the recovered dispatches. RunRecoveryOnce then carries the decisions
// out on as many workers as the slot pool allows, in scan order: interrupted dispatches run again
// (after the server granted the recovery claim), interrupted uploads are finished, and the
// outcomes of finished attempts, completed, failed, timed out or cancelled alike, are published
// again through the result outbox (only the newest attempt's of each dispatch). Once the process
// stops, no new decision is taken.
//
// Ingress (new work from every intake) stays closed until the resumable dispatches that can run at
// once hold their slots or have failed, every decision is done, or the process is stopped. A
// decision that fails or faults ends that decision only: it is logged as "recover dispatch=<id>
// action=<action>: <cause>" (redacted) and, for a resumable dispatch, counts as ready, so that no
// failure keeps ingress closed. The work gate's "recovery" activity is held for the whole run, so
// that no update is applied while recovery works.
//
// Thread-safety: RunRecoveryOnce runs on a task of its own and owns every thread it starts; it
// returns when every decision has been handled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/recoveryrun/crash_leftovers.h"
#include "daemon/recoveryrun/recovery_claim.h"
#include "daemon/recoveryrun/settled_tracker.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/config/config.h"
#include "host/workgate/gate.h"
#include "record/recoveryplan/attempt_trees.h"
#include "record/recoveryplan/recovery.h"
#include "record/recoveryplan/settled.h"

namespace qv::daemon::recoveryrun {

namespace recoveryplan = record::recoveryplan;
using task::dispatch::RunState;

// Makes the settled record stop vouching for every attempt that a queue claim left on disk names
// and whose tree exists, so that the start about to read the record decides it and settles the
// claim (a queue file dropped again for a finished attempt, claimed by a daemon that was then
// killed, would otherwise stay claimed for good). Failures are logged. Runs before the record is
// read.
void ForgetClaimedAttempts(const config::Config& cfg);

// Scans cfg's workspace root and marks every attempt whose stored assignment loads: "recovering"
// for the actions that run or publish it, else the decision's own state. Returns every decision in
// scan order, unmarked ones included. A failed scan is logged ("recovery scan: <cause>"), opens
// ingress at once and gives no decision. `state` may be null (nothing is marked).
std::vector<recoveryplan::Decision> PrepareRecoveryOnce(intake::DaemonState* state,
                                                        const config::Config& cfg);

// What a start's recovery works with: the decisions, and what records the workitems they settle.
struct PreparedRecovery {
  std::vector<recoveryplan::Decision> Decisions;
  std::shared_ptr<SettledTracker> Settled;  // null: nothing is recorded
};

// Rewrites the settled record without its stale lines and the entries that vouched for nothing
// listed (`record` and `trees` as a start read them), when it holds any: every later start would
// read each of them again, while the rewrite runs once the start serves. Nothing is written when
// this process appended to the record since it was read. A failure is logged. May run while the
// daemon works.
void CompactSettledRecord(const config::Config& cfg, const recoveryplan::SettledRecord& record,
                          const recoveryplan::AttemptTrees& trees);

// PrepareRecoveryOnce over attempt trees listed already with `record` (both read once at start).
// The table first shows the attempts of the workitems the record vouches for, the most recently
// recorded kKeptFinishedDispatches of them, in their recorded states; then the decisions as
// above. Unless `defer_table`, the record is compacted (CompactSettledRecord). With `leftovers`
// (the sweep of this start), the workitems whose every attempt was found at rest and decided
// "publish_result", "skip_cancelled" or "reconcile" are watched by the tracker returned, which
// RunRecoveryOnce tells how each decision went. Nothing in the process may publish an attempt tree
// before this has returned. With `defer_table`, the record's attempts are handed to the table as a
// deferred fill (DaemonState::DeferFill) instead, so that they cost the start nothing before it
// serves; the table still shows them first, and `record` and `trees` must then stay until
// state->FillDeferred() has returned. The caller then compacts the record once the start serves.
PreparedRecovery PrepareRecovery(intake::DaemonState* state, const config::Config& cfg,
                                 const recoveryplan::SettledRecord& record,
                                 const recoveryplan::AttemptTrees& trees,
                                 const CrashLeftovers* leftovers, bool defer_table = false);

// Runs a recovered dispatch that already holds `reservation`; the default is ExecuteAssignment.
using RecoveredDispatchRun = std::function<Result<bridge::RuntimeResult>(
    const Context& ctx, const std::string& assignment_path, const DispatchAssignment& assignment,
    slots::ReservationPtr reservation)>;

// Runs an interrupted dispatch again for recovery: claim, slot, run, publish.
struct DaemonRecoveryExecutor final : recoveryplan::DispatchExecutor {
  config::Config Cfg;
  intake::DispatchDeps
      Deps;  // the slot pool, the dispatch table and the engine factory of the process
  std::shared_ptr<serversession::TaskResultSender> ResultSender;  // null without a WebSocket URL
  // Called with the dispatch id once it holds its slot; may be empty.
  std::function<void(const std::string&)> OnReserved;
  RecoveryClaimFunc Claim;   // empty: ClaimLocalRecovery
  RecoveredDispatchRun Run;  // empty: ExecuteAssignment with deps and the reservation

  // Errors: "claim local recovery: <cause>" (nothing else happens), the pool's (ctx ended),
  // AssignmentPath's (the slot is given back), and the run's error and the publishing error,
  // joined on two lines when both failed. A run left for recovery (LeftForRecovery) publishes
  // nothing and returns its error.
  Status ExecuteRecoveredDispatch(const Context& ctx, const DispatchAssignment& assignment,
                                  const recoveryplan::Decision& decision) override;
};

// Finishes an interrupted result upload; succeeds without uploading when the stored assignment
// has no artifact upload URL. Errors: LoadAssignment's, the managed uploader's.
struct DaemonRecoveryUploader final : recoveryplan::Uploader {
  config::Config Cfg;
  Status ResumeUpload(const Context& ctx, const recoveryplan::LocalDispatchRef& ref) override;
};

// What RunRecoveryOnce works with.
struct RecoveryDeps {
  config::Config Cfg;
  // Slots and State are required; Settled is told of each attempt run or finished again whose
  // decision was carried through.
  intake::DispatchDeps Dispatch;
  std::shared_ptr<host::workgate::Gate> Gate;  // holds the "recovery" activity; may be null
  std::shared_ptr<serversession::TaskResultSender> Sender;  // null without a WebSocket URL
  RecoveryClaimFunc Claim;                                  // empty: ClaimLocalRecovery
  RecoveredDispatchRun Run;                                 // empty: ExecuteAssignment
  std::shared_ptr<SettledTracker> Settled;  // told how each decision went; may be null
};

// Carries the decisions out (see the file comment) and returns when every one has been handled.
// ctx is the process's context: when it ends, ingress opens and the running decisions end early.
void RunRecoveryOnce(const Context& ctx, const RecoveryDeps& deps,
                     const std::vector<recoveryplan::Decision>& decisions);

// Waits for `target` signals on ready, for done to be closed, or for ctx to end, whichever is
// first (at once for a target of 0), then opens ingress. `state` may be null.
void OpenIngressAfterRecoveryReady(const Context& ctx, intake::DaemonState* state, size_t target,
                                   const Chan<int>& ready, const Chan<int>& done);

// Calls handle for every decision, in list order, on min(max(workers, 1), decisions) threads;
// returns when every call has returned. Once ctx has ended no further call is begun (those under
// way run to their end). handle must not throw.
void RunRecoveryWorkers(const Context& ctx, const std::vector<recoveryplan::Decision>& decisions,
                        int64_t workers,
                        const std::function<void(const recoveryplan::Decision&)>& handle);
// RunRecoveryWorkers with a context that never ends.
void RunRecoveryWorkers(const std::vector<recoveryplan::Decision>& decisions, int64_t workers,
                        const std::function<void(const recoveryplan::Decision&)>& handle);

}  // namespace qv::daemon::recoveryrun
