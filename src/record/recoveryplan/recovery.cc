#include "record/recoveryplan/recovery.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/fs_stream.h"
#include "base/fs_lock.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"
#include "record/recoveryplan/attempt_trees.h"
#include "record/recoveryplan/ledger_tail.h"
#include "record/recoveryplan/leftovers.h"
#include "record/recoveryplan/settled.h"
#include "record/upload/manager.h"

namespace qv::record::recoveryplan {

namespace fs = base::fs;
namespace json = base::json;
namespace dispatch = task::dispatch;

namespace {

constexpr std::string_view kStagingSuffix = ".staging";
constexpr std::string_view kAssignmentFile = "assignment.json";
constexpr std::string_view kRuntimeResultFile = "runtime-result.json";
// Stored documents read here are small; anything larger is not one of ours.
constexpr uint64_t kMaxDocumentBytes = uint64_t{64} << 20;

Result<task::capsule::Layout> LayoutOf(std::string_view root, const LocalDispatchRef& ref) {
  return task::capsule::NewLayout(root, ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt);
}

bool UploadStateSaysUploaded(const task::capsule::Layout& layout) {
  auto data = fs::ReadFile(fs::Join(layout.StateDir, upload::kStateFile), kMaxDocumentBytes);
  if (!data) return false;
  auto snap = upload::DecodeSnapshot(*data);
  return snap && snap->State == upload::kStateUploaded;
}

// What the ledger's last upload event says, given the events from the last one backwards:
// "upload.completed" is done, "upload.started" and "upload.failed" are not, nullopt when there is
// none.
std::optional<bool> LastUploadEventDone(std::string_view type) {
  if (type == "upload.completed") return true;
  if (type == "upload.started" || type == "upload.failed") return false;
  return std::nullopt;
}

// Done when the upload state says so, or when the ledger's last upload event is
// "upload.completed": a result with nothing to upload never gets an upload state, and one whose
// upload recovery has finished already must not be finished (and recorded) again at every start.
bool UploadRecordedDone(const task::capsule::Layout& layout,
                        const std::vector<events::RuntimeEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (auto done = LastUploadEventDone(it->Type)) {
      if (*done) return true;
      break;
    }
  }
  return UploadStateSaysUploaded(layout);
}

bool IsClosingEvent(std::string_view type) {
  return type == "dispatch.completed" || type == "dispatch.failed" || type == "dispatch.cancelled";
}

bool IsClosedState(std::string_view state) {
  return state == dispatch::kRunStateCompleted || state == dispatch::kRunStateFailed ||
         state == dispatch::kRunStateCancelled;
}

// The decision for a settled attempt, and whether its snapshot must be written to catch up with
// its ledger.
struct SettledDecision {
  recoveryplan::Decision Decision;
  bool Stale = false;
};

// Decides a settled attempt from its snapshot and the end of its ledger alone, exactly as the
// whole ledger would decide it: events are appended with rising sequence numbers, so a snapshot
// at or past the last event's sequence has seen every event, and a ledger ending in a closing
// event leaves the attempt in that event's state. The session of a settled attempt is not looked
// up: nothing resumes its agent. nullopt when the attempt is not settled, or when anything read
// raises a doubt (a file that cannot be read, a line that does not decode), so that the caller
// reads the ledger whole and decides, or reports, as before.
std::optional<SettledDecision> ReadSettled(const task::capsule::Layout& layout,
                                           const LocalDispatchRef& ref) {
  auto snap = ledger::internal::ReadSnapshot(fs::Join(layout.StateDir, ledger::kSnapshotFile));
  if (!snap) return std::nullopt;
  auto tail = internal::LedgerTail::Open(fs::Join(layout.StateDir, ledger::kEventsFile));
  if (!tail) return std::nullopt;
  auto last = tail->Previous();
  if (!last) return std::nullopt;

  SettledDecision out;
  out.Decision.Ref = ref;
  if (!snap->RunState.empty() && (!*last || (*last)->Seq <= snap->LastSeq)) {
    if (!IsClosedState(snap->RunState)) return std::nullopt;
    out.Decision.State = snap->RunState;
    out.Decision.LastSeq = snap->LastSeq;
  } else if (*last && IsClosingEvent((*last)->Type)) {
    out.Decision.State = RunState(*RunStateOfEvent((*last)->Type));
    out.Decision.LastSeq =
        snap->RunState.empty() ? std::max(snap->LastSeq, (*last)->Seq) : (*last)->Seq;
    out.Stale = true;
  } else {
    return std::nullopt;
  }

  bool upload_done = false;
  if (out.Decision.State == dispatch::kRunStateCompleted) {
    upload_done = UploadStateSaysUploaded(layout);
    // Otherwise the last upload event tells; the upload is the last thing an attempt does before
    // it closes, so it lies a few lines from the end.
    for (std::optional<events::RuntimeEvent> e = std::move(*last); !upload_done && e;) {
      if (auto done = LastUploadEventDone(e->Type)) {
        upload_done = *done;
        break;
      }
      auto previous = tail->Previous();
      if (!previous) return std::nullopt;
      e = std::move(*previous);
    }
  }
  out.Decision.Action = internal::ActionFor(out.Decision.State, upload_done);
  return out;
}

// Brings the snapshot up to the decision's sequence and state.
Status WriteRebuiltSnapshot(const task::capsule::Layout& layout, const Decision& d) {
  // Open also cuts off a torn final line left by an interrupted append.
  QV_ASSIGN_OR_RETURN(ledger::Ledger l, ledger::Open(layout.StateDir));
  if (Status st = l.WriteSnapshot(d.LastSeq, d.State); !st) {
    return Fail(st.error().Wrap("write rebuilt snapshot"));
  }
  return Ok();
}

// What recovery reads of an "agent.session_pinned" payload.
struct PinnedSession {
  std::string Provider;
  std::string SessionID;
};

constexpr json::Fields kPinnedSessionFields{
    json::Member{"provider", &PinnedSession::Provider},
    json::Member{"sessionId", &PinnedSession::SessionID},
};

// Provider and session of the last "agent.session_pinned" event naming a session.
std::pair<std::string, std::string> LatestPinnedSession(
    const std::vector<events::RuntimeEvent>& events) {
  std::pair<std::string, std::string> out;
  for (const auto& e : events) {
    if (e.Type != "agent.session_pinned" || e.Payload.empty()) continue;
    auto v = json::Parse(e.Payload.Text);
    if (!v || !v->is_object()) continue;
    PinnedSession pinned;
    if (!kPinnedSessionFields.Decode(*v, pinned) || pinned.SessionID.empty()) continue;
    out = {std::move(pinned.Provider), std::move(pinned.SessionID)};
  }
  return out;
}

// The one member recovery reads of the runtime result.
struct ResultState {
  std::string State;
};

constexpr json::Fields kResultStateFields{json::Member{"state", &ResultState::State}};

Result<std::string> ReadResultState(const task::capsule::Layout& layout) {
  auto data = fs::ReadFile(fs::Join(layout.ResultDir, kRuntimeResultFile), kMaxDocumentBytes);
  if (!data) return Fail(data.error().Wrap("read runtime result"));
  auto v = json::Parse(*data);
  ResultState r;
  Status st = v ? kResultStateFields.Decode(*v, r) : Status(Fail(v.error()));
  if (!st) return Fail(st.error().Wrap("decode runtime result"));
  if (r.State.empty()) return Fail(Error::New("runtime result state is required"));
  return r.State;
}

}  // namespace

namespace internal {

RunState DeriveRunState(const std::vector<std::string>& event_types) {
  std::string_view state = dispatch::kRunStateAssigned;
  for (const auto& t : event_types) {
    if (auto s = RunStateOfEvent(t)) state = *s;
  }
  return RunState(state);
}

Action ActionFor(std::string_view state, bool upload_done) {
  if (state == "failed" || state == "blocked" || state == "timed_out")
    return Action(kActionReconcile);
  if (state == "paused") return Action(kActionNone);
  if (state == "running" || state == "collecting" || state == "recovering") {
    return Action(kActionResumeAgent);
  }
  if (state == "assigned" || state == "preparing" || state == "package_ready" ||
      state == "workspace_ready") {
    return Action(kActionRestartPrepare);
  }
  if (state == "uploading") return Action(kActionResumeUpload);
  if (state == "completed") return Action(upload_done ? kActionPublishResult : kActionResumeUpload);
  if (state == "cancelled") return Action(kActionSkipCancelled);
  return Action(kActionNone);
}

Status FinalizeRecoveredUpload(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout, LayoutOf(workspaces_root, ref));
  QV_ASSIGN_OR_RETURN(std::string state, ReadResultState(layout));
  QV_ASSIGN_OR_RETURN(ledger::Ledger l, ledger::Open(layout.StateDir));
  ledger::EventIdentity id;
  id.TenantID = ref.TenantID;
  id.WorkitemID = ref.WorkitemID;
  id.DispatchID = ref.DispatchID;
  id.Attempt = ref.Attempt;
  json::Value payload{{"state", state}};
  QV_RETURN_IF_ERROR(l.AppendNext(id, "upload.completed", "runtime", payload));
  QV_ASSIGN_OR_RETURN(ledger::Rebuilt rebuilt, ledger::Rebuild(layout.StateDir));
  bool closed = std::any_of(rebuilt.Events.begin(), rebuilt.Events.end(), [](const auto& e) {
    return e.Type == "dispatch.completed" || e.Type == "dispatch.failed" ||
           e.Type == "dispatch.cancelled";
  });
  int64_t seq = rebuilt.Snapshot.LastSeq;
  if (!closed) {
    std::string_view type = state == "cancelled"   ? "dispatch.cancelled"
                            : state == "completed" ? "dispatch.completed"
                                                   : "dispatch.failed";
    QV_ASSIGN_OR_RETURN(auto ev, l.AppendNext(id, type, "runtime", payload));
    seq = ev.Seq;
  }
  return l.WriteSnapshot(seq, state);
}

}  // namespace internal

std::optional<std::string_view> RunStateOfEvent(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kStates = {
      {"dispatch.assigned", dispatch::kRunStateAssigned},
      {"dispatch.prepare_started", dispatch::kRunStatePreparing},
      {"package.download_started", dispatch::kRunStatePreparing},
      {"package.verified", dispatch::kRunStatePreparing},
      {"workspace.created", dispatch::kRunStatePreparing},
      {"bootstrap.generated", dispatch::kRunStatePreparing},
      {"agent.started", dispatch::kRunStateRunning},
      {"step.blocked", dispatch::kRunStateBlocked},
      {"artifact.discovered", dispatch::kRunStateCollecting},
      {"artifact.hashed", dispatch::kRunStateCollecting},
      {"upload.started", dispatch::kRunStateUploading},
      {"upload.failed", dispatch::kRunStateUploading},
      {"dispatch.completed", dispatch::kRunStateCompleted},
      {"dispatch.failed", dispatch::kRunStateFailed},
      {"dispatch.cancelled", dispatch::kRunStateCancelled},
  };
  if (auto it = kStates.find(type); it != kStates.end()) return it->second;
  return std::nullopt;
}

Result<std::string> AssignmentPath(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout, LayoutOf(workspaces_root, ref));
  return fs::Join(layout.StateDir, kAssignmentFile);
}

namespace {

// One try of PublishAttempt. Every try starts over from what it finds, so that a try cut short by
// a passing shortage is simply made again: the hold is taken (and the record told) anew, a staging
// tree a failed try left is removed, and a tree it already put in place is only given its
// assignment again. `parent_unsynced` carries over from a try that put the tree in place but could
// not flush its parent: the try that finds the tree there then flushes it.
Status PublishAttemptOnce(std::string_view workspaces_root, const DispatchAssignment& a,
                          std::string_view stored_copy, bool& parent_unsynced) {
  QV_ASSIGN_OR_RETURN(
      task::capsule::Layout layout,
      task::capsule::NewLayout(workspaces_root, a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt));
  // The text is streamed from the record or copied from the stored one, never held whole: an
  // assignment can be large.
  auto write_assignment = [&](const std::string& path) -> Status {
    if (!stored_copy.empty()) return fs::CopyFileAtomic(stored_copy, path, fs::kSecretMode);
    return fs::WriteFileAtomicStream(path, fs::kSecretMode, [&](const fs::AppendPiece& write) {
      (void)dispatch::WriteAssignmentText(a, write);
      return Ok();
    });
  };
  // Whatever the record said of this attempt stops holding before anything in its tree changes,
  // and nothing records the workitem until the tree is in place.
  QV_ASSIGN_OR_RETURN(
      const SettledHold hold,
      HoldUnsettled(workspaces_root, {a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt}),
      "publish attempt");
  const std::string parent = fs::Dir(layout.Root);
  auto replace_in_place = [&]() -> Status {
    QV_RETURN_IF_ERROR(fs::MakeDirs(layout.StateDir, fs::kDirMode), "publish attempt");
    // The tree is about to be worked in again: the next start looks at it for crash leftovers.
    QV_RETURN_IF_ERROR(ForgetLeftoversChecked(layout), "publish attempt");
    QV_RETURN_IF_ERROR(write_assignment(fs::Join(layout.StateDir, kAssignmentFile)),
                       "publish attempt");
    if (parent_unsynced) {
      QV_RETURN_IF_ERROR(fs::SyncDir(parent), "publish attempt");
      parent_unsynced = false;
    }
    return Ok();
  };
  if (fs::Exists(layout.Root)) return replace_in_place();

  const std::string staging =
      fs::Join(parent, "." + fs::Base(layout.Root) + std::string(kStagingSuffix));
  const std::string staged_state = fs::Join(staging, fs::Base(layout.StateDir));
  QV_RETURN_IF_ERROR(fs::MakeDirs(parent, fs::kDirMode), "publish attempt");
  QV_RETURN_IF_ERROR(fs::RemoveAll(staging), "publish attempt");
  QV_RETURN_IF_ERROR(fs::MakeDirs(staged_state, fs::kDirMode), "publish attempt");
  // The atomic writer flushes the file and the state directory; the staging directory's entry
  // for the state directory needs its own flush before the tree becomes visible.
  QV_RETURN_IF_ERROR(write_assignment(fs::Join(staged_state, kAssignmentFile)), "publish attempt");
  QV_RETURN_IF_ERROR(fs::SyncDir(staging), "publish attempt");
  base::CrashPoint("attempt.staged");
  if (Status st = fs::Rename(staging, layout.Root); !st) {
    // Someone made the tree meanwhile: it is the one to use.
    if (!fs::Exists(layout.Root)) return Fail(st.error().Wrap("publish attempt"));
    (void)fs::RemoveAll(staging);
    return replace_in_place();
  }
  parent_unsynced = true;
  QV_RETURN_IF_ERROR(fs::SyncDir(parent), "publish attempt");
  parent_unsynced = false;
  base::CrashPoint("attempt.published");
  return Ok();
}

}  // namespace

Status PublishAttempt(const Context& ctx, std::string_view workspaces_root,
                      const DispatchAssignment& a, std::string_view stored_copy) {
  bool parent_unsynced = false;
  return fs::RetryTransient(
      ctx, [&] { return PublishAttemptOnce(workspaces_root, a, stored_copy, parent_unsynced); });
}

bool IsAttemptStagingName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kStagingSuffix)) return false;
  return AttemptOfElement(name.substr(1, name.size() - 1 - kStagingSuffix.size())).has_value();
}

Result<DispatchAssignment> LoadAssignment(std::string_view workspaces_root,
                                          const LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(std::string path, AssignmentPath(workspaces_root, ref));
  auto data = fs::ReadFile(path, kMaxDocumentBytes);
  if (!data) return Fail(data.error().Wrap("read assignment envelope"));
  auto a = dispatch::DecodeAssignment(*data);
  if (!a) return Fail(a.error().Wrap("decode assignment envelope"));
  if (a->DispatchID != ref.DispatchID || a->TenantID != ref.TenantID ||
      a->WorkitemID != ref.WorkitemID || a->Attempt != ref.Attempt) {
    return Fail(Error::New("assignment envelope identity mismatch"));
  }
  return *a;
}

bool IsLocalRecovery(const DispatchAssignment& a) {
  if (base::text::EqualFold(a.Recovery.Mode, dispatch::kModeLocalRecovery)) return true;
  return dispatch::IsInteractionMode(a.Recovery.Mode) && !a.Recovery.SourceDispatchID.empty() &&
         a.Recovery.SourceDispatchID == a.DispatchID;
}

namespace internal {

Result<Decision> DecideFromWholeLedger(std::string_view workspaces_root,
                                       const LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout, LayoutOf(workspaces_root, ref));
  Decision d;
  d.Ref = ref;
  auto rebuilt = ledger::Rebuild(layout.StateDir);
  if (!rebuilt) {
    d.State = dispatch::kRunStateFailed;
    d.Action = kActionRepairCorrupt;
    d.Error = rebuilt.error().Message();
    return d;
  }
  // A snapshot is trusted up to its own sequence: events after it (the process died between an
  // append and the snapshot that follows it) carry its state on. Without a state, everything is
  // derived from the events.
  const ledger::Snapshot& snap = rebuilt->Snapshot;
  std::string_view state = snap.RunState.empty() ? dispatch::kRunStateAssigned : snap.RunState;
  int64_t last = snap.LastSeq;
  bool stale = snap.RunState.empty();
  for (const auto& e : rebuilt->Events) {
    if (!snap.RunState.empty() && e.Seq <= snap.LastSeq) continue;
    if (auto s = RunStateOfEvent(e.Type)) state = *s;
    if (e.Seq > last) {
      last = e.Seq;
      stale = true;
    }
  }
  d.State = RunState(state);
  d.LastSeq = last;
  if (stale) QV_RETURN_IF_ERROR(WriteRebuiltSnapshot(layout, d));
  std::tie(d.Provider, d.SessionID) = LatestPinnedSession(rebuilt->Events);
  d.Action = internal::ActionFor(
      d.State, d.State == "completed" && UploadRecordedDone(layout, rebuilt->Events));
  return d;
}

}  // namespace internal

Result<Decision> RecoverDispatch(const Context& ctx, const LocalDispatchRef& ref,
                                 const Options& options) {
  if (options.WorkspacesRoot.empty()) return Fail(Error::New("workspaces root is required"));
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout, LayoutOf(options.WorkspacesRoot, ref));
  Decision d;
  if (auto settled = ReadSettled(layout, ref)) {
    d = std::move(settled->Decision);
    if (settled->Stale) QV_RETURN_IF_ERROR(WriteRebuiltSnapshot(layout, d));
  } else {
    QV_ASSIGN_OR_RETURN(d, internal::DecideFromWholeLedger(options.WorkspacesRoot, ref));
  }
  if (d.Action == kActionResumeUpload && options.Uploader != nullptr) {
    if (Status st = options.Uploader->ResumeUpload(ctx, ref); !st) {
      return Fail(st.error().Wrap("resume upload"));
    }
  }
  return d;
}

bool AtRest(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  return DecideAtRest(workspaces_root, ref).has_value();
}

std::optional<Decision> DecideAtRest(std::string_view workspaces_root,
                                     const LocalDispatchRef& ref) {
  auto layout = LayoutOf(workspaces_root, ref);
  if (!layout) return std::nullopt;
  auto settled = ReadSettled(*layout, ref);
  if (!settled || settled->Stale) return std::nullopt;
  const Action& action = settled->Decision.Action;
  if (action != kActionPublishResult && action != kActionSkipCancelled &&
      action != kActionReconcile) {
    return std::nullopt;
  }
  return std::move(settled->Decision);
}

Result<std::vector<Decision>> ScanDispatches(const Options& options) {
  if (options.WorkspacesRoot.empty()) return Fail(Error::New("workspaces root is required"));
  return ScanWorkitems(options, ListAttemptTrees(options.WorkspacesRoot, nullptr, false).Unsettled);
}

std::vector<Decision> ScanWorkitems(const Options& options,
                                    const std::vector<WorkitemTree>& workitems) {
  std::vector<Decision> out;
  for (const WorkitemTree& w : workitems) {
    for (const AttemptDir& a : w.Attempts) {
      auto d = RecoverDispatch(Context::Background(), a.Ref, options);
      if (d) out.push_back(std::move(*d));
    }
  }
  return out;
}

Status ApplyDecision(const Context& ctx, const Options& options, const Decision& decision) {
  const Action& action = decision.Action;
  if (action == kActionReconcile) {
    if (options.Reconciler == nullptr) return Ok();
    return options.Reconciler->ReconcileRecoveredDispatch(ctx, decision);
  }
  if (action == kActionResumeAgent || action == kActionRestartPrepare) {
    if (options.Executor == nullptr) {
      return Fail(Error::New(fmt::format("recovery executor is required for action {}", action)));
    }
    QV_ASSIGN_OR_RETURN(DispatchAssignment a, LoadAssignment(options.WorkspacesRoot, decision.Ref));
    if (action == kActionResumeAgent) {
      // An interaction resumed in its own tree stays an interaction: the engine would otherwise run
      // the workflow and teach formal step work in a side conversation. IsLocalRecovery recognises
      // it by the source dispatch being the dispatch itself.
      if (!dispatch::IsInteractionMode(a.Recovery.Mode)) {
        a.Recovery.Mode = dispatch::kModeLocalRecovery;
      }
      a.Recovery.SourceDispatchID = a.DispatchID;
      a.Recovery.Provider = decision.Provider;
      a.Recovery.SessionID = decision.SessionID;
    }
    return options.Executor->ExecuteRecoveredDispatch(ctx, a, decision);
  }
  if (action == kActionResumeUpload) {
    if (options.Uploader == nullptr) {
      return Fail(Error::New(fmt::format("recovery uploader is required for action {}", action)));
    }
    QV_RETURN_IF_ERROR(options.Uploader->ResumeUpload(ctx, decision.Ref));
    return internal::FinalizeRecoveredUpload(options.WorkspacesRoot, decision.Ref);
  }
  return Ok();
}

}  // namespace qv::record::recoveryplan
