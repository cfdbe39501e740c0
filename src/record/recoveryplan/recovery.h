// Start-up recovery decisions.
//
// When the daemon starts, attempts that an earlier process left unfinished are still on disk as
// per-attempt trees. ScanDispatches finds every attempt under the workspace root, derives from its
// ledger the run state in which it stopped, and decides one action for it; ApplyDecision carries
// the action out through the daemon's implementations of DispatchExecutor and Uploader.
//
// The daemon scans once with the root alone (deciding then writes nothing but the snapshots of
// attempts that had none), marks the dispatches, and lets recovery workers apply the decisions.
//
// Thread-safety: ApplyDecision may run for different attempts on several threads at once; it
// touches only its own attempt's files. No engine may run an attempt while its upload is being
// finished here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "task/dispatch/modes.h"
#include "record/recoveryplan/attempt_trees.h"

namespace qv::record::recoveryplan {

using task::dispatch::DispatchAssignment;
using task::dispatch::LocalDispatchRef;
using task::dispatch::RunState;

// One of the actions below.
using Action = std::string;
inline constexpr std::string_view kActionNone = "none";
inline constexpr std::string_view kActionReconcile = "reconcile";
inline constexpr std::string_view kActionResumeAgent = "resume_agent";
inline constexpr std::string_view kActionRestartPrepare = "restart_prepare";
inline constexpr std::string_view kActionResumeUpload = "resume_upload";
inline constexpr std::string_view kActionPublishResult = "publish_result";
inline constexpr std::string_view kActionSkipCancelled = "skip_cancelled";
inline constexpr std::string_view kActionRepairCorrupt = "repair_corrupt";

// The outcome for one attempt; in memory only.
struct Decision {
  LocalDispatchRef Ref;
  RunState State;
  int64_t LastSeq = 0;
  recoveryplan::Action Action;
  std::string Error;     // only for repair_corrupt: why the ledger cannot be read
  std::string Provider;  // the agent session to resume, possibly empty
  std::string SessionID;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Runs a stored assignment again (implemented by the daemon).
class DispatchExecutor {
 public:
  virtual ~DispatchExecutor() = default;
  virtual Status ExecuteRecoveredDispatch(const Context& ctx, const DispatchAssignment& assignment,
                                          const Decision& decision) = 0;
};

// Repeats an attempt's result upload (implemented by the daemon).
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Status ResumeUpload(const Context& ctx, const LocalDispatchRef& ref) = 0;
};

// Settles a failed or blocked attempt with the server. Nothing implements it yet, so
// "reconcile" decisions are only reported.
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual Status ReconcileRecoveredDispatch(const Context& ctx, const Decision& decision) = 0;
};

struct Options {
  std::string WorkspacesRoot;
  recoveryplan::Uploader* Uploader = nullptr;
  DispatchExecutor* Executor = nullptr;
  recoveryplan::Reconciler* Reconciler = nullptr;
};

// Every attempt tree t/<tenant>/workitems/<workitem>/dispatches/<dispatch>/attempt-<n> under the
// root (directory names compared byte by byte, level by level, so attempt-10 comes before
// attempt-2; names beginning with a dot included), decided in that order. An attempt whose path
// gives no identity (attempt-0, attempt-x) or whose decision fails is skipped. Fails only with
// "workspaces root is required". A root without a "t" directory gives no decision.
Result<std::vector<Decision>> ScanDispatches(const Options& options);

// The decisions for the attempts of these workitems, in their order, as ScanDispatches takes them
// (an attempt whose decision fails is skipped). options.WorkspacesRoot must not be empty.
std::vector<Decision> ScanWorkitems(const Options& options,
                                    const std::vector<WorkitemTree>& workitems);

// The decision for one attempt. An unreadable ledger is not an error but the decision
// "repair_corrupt" (state "failed") carrying the reason; a ledger whose only fault is a torn final
// line (an interrupted append) is readable. When the snapshot names no run state, the state is
// derived from the events and the snapshot written; when it lags behind the ledger (events after
// its sequence, from a process that died before writing it), those events carry its state on and
// the snapshot is written too. For "resume_upload" an Uploader in the
// options is called at once ("resume upload: <cause>" fails the decision).
//
// A settled attempt is decided without reading its ledger whole: one whose ledger's last event
// (read from the end of the file) is "dispatch.completed", "dispatch.failed" or
// "dispatch.cancelled", or whose snapshot names one of their states at or past that event's
// sequence. For a completed one the ledger is read backwards only to its last upload event, when
// the upload state does not already record the upload as done. The decision is the one the whole
// ledger gives (its sequence numbers rise from line to line, as Ledger writes them), but for two
// things: its Provider and SessionID stay empty, as nothing resumes a settled attempt's agent, and
// a damaged line before the last ones goes unnoticed. Anything doubtful at the end (a snapshot or
// a last line that cannot be read) leaves the attempt to the whole reading.
Result<Decision> RecoverDispatch(const Context& ctx, const LocalDispatchRef& ref,
                                 const Options& options);

// True when the attempt is settled (as RecoverDispatch reads it from the end), its snapshot is
// at its ledger's end, and its decision ("publish_result", "skip_cancelled" or "reconcile") writes
// nothing into its tree: recovery leaves the tree as it is. False for anything else, an attempt
// whose files cannot be read included.
bool AtRest(std::string_view workspaces_root, const LocalDispatchRef& ref);
// The decision of an attempt that AtRest, as RecoverDispatch takes it; nullopt when it is not at
// rest. Reads only, like AtRest.
std::optional<Decision> DecideAtRest(std::string_view workspaces_root, const LocalDispatchRef& ref);

// Carries one decision out. "resume_agent" runs the stored assignment as a local recovery of
// itself (an interaction keeps its own mode, see IsLocalRecovery); "restart_prepare" runs it
// unchanged; "resume_upload" repeats the upload and then closes the attempt's ledger; "reconcile"
// goes to the Reconciler when there is one. Other actions do nothing. The implementations' errors
// are returned unchanged; "recovery executor is required for action <action>" / "recovery uploader
// is required for action <action>" when one is missing.
Status ApplyDecision(const Context& ctx, const Options& options, const Decision& decision);

// True when the assignment is a local recovery: its recovery mode is "LOCAL_RECOVERY" (ignoring
// case), or it is an interaction mode whose source dispatch is the assignment itself (a server
// never names a dispatch as its own source, so only start-up recovery makes such an assignment).
bool IsLocalRecovery(const DispatchAssignment& assignment);

// The stored assignment of an attempt ("assignment.json" in its state directory), checked against
// the attempt's identity ("assignment envelope identity mismatch").
Result<DispatchAssignment> LoadAssignment(std::string_view workspaces_root,
                                          const LocalDispatchRef& ref);
// The path of that file; NewLayout's errors unchanged.
Result<std::string> AssignmentPath(std::string_view workspaces_root, const LocalDispatchRef& ref);

// Makes the attempt's tree appear with its stored assignment already inside: the state directory
// and "assignment.json" are written under a staging name beside the attempt
// (".attempt-<n>.staging", a leftover of an earlier try removed first), flushed, and renamed into
// place, so that a scan never finds the tree without its assignment. When the tree exists already,
// only the assignment in it is replaced (atomically), and the record that the tree was found at
// rest is dropped (ForgetLeftoversChecked). Either way the settled record first stops vouching
// for the attempt, and no writer of it records the workitem until this returns (HoldUnsettled). The
// file's text is json::Indent(EncodeAssignment), streamed from the record; with `stored_copy`, the
// path of a file that already holds exactly that text for this assignment, it is copied from there
// instead. A passing shortage of space or descriptors is waited out (base::fs::RetryTransient,
// which gives up when ctx or the daemon's stop ends): the whole publication is made again, the hold
// released between two tries. Errors: NewLayout's, "publish attempt: <cause>" (the last try's).
Status PublishAttempt(const Context& ctx, std::string_view workspaces_root,
                      const DispatchAssignment& assignment, std::string_view stored_copy = {});

// True when `name` (one path element) is the staging name PublishAttempt gives an attempt tree
// before it is in place (".attempt-<n>.staging"). Such a tree left by a process that died is never
// seen by a scan; whoever owns the workspace root may remove it whole.
bool IsAttemptStagingName(std::string_view name);

// The run state an event of this type puts an attempt in, when it is one that changes it (the
// table DeriveRunState follows).
std::optional<std::string_view> RunStateOfEvent(std::string_view type);

namespace internal {
// The run state the events leave an attempt in ("assigned" without a matching event).
RunState DeriveRunState(const std::vector<std::string>& event_types);
// The action for a run state; upload_done tells whether the result upload is recorded as done.
Action ActionFor(std::string_view state, bool upload_done);
// The decision RecoverDispatch takes for an attempt that is not settled: from the whole ledger,
// the snapshot written when it lags or names no state; no Uploader is called.
Result<Decision> DecideFromWholeLedger(std::string_view workspaces_root,
                                       const LocalDispatchRef& ref);
// Appends "upload.completed" (and the closing dispatch event when the ledger has none) after a
// repeated upload and writes the snapshot with the result's state.
Status FinalizeRecoveredUpload(std::string_view workspaces_root, const LocalDispatchRef& ref);
}  // namespace internal

}  // namespace qv::record::recoveryplan
