#include "daemon/recoveryrun/run_settled.h"

#include <algorithm>
#include <optional>

#include "daemon/intake/daemon_state.h"
#include "daemon/intake/task_runner.h"
#include "daemon/recoveryrun/recovered_results.h"
#include "record/recoveryplan/attempt_trees.h"
#include "record/recoveryplan/leftovers.h"
#include "record/recoveryplan/recovery.h"
#include "task/capsule/layout.h"

namespace qv::daemon::recoveryrun {

namespace recoveryplan = record::recoveryplan;
using task::dispatch::LocalDispatchRef;

namespace {

// The attempt as a start records it once it has carried its decision through, read from its tree:
// the state the dispatch table shows and its runtime id; nullopt when a start would not record it.
std::optional<recoveryplan::SettledAttempt> SettledAtRest(const config::Config& cfg,
                                                          const LocalDispatchRef& ref) {
  const std::optional<recoveryplan::Decision> d =
      recoveryplan::DecideAtRest(cfg.WorkspaceRoot, ref);
  if (!d) return std::nullopt;
  auto layout = task::capsule::NewLayout(cfg.WorkspaceRoot, ref.TenantID, ref.WorkitemID,
                                         ref.DispatchID, ref.Attempt);
  if (!layout || recoveryplan::HasAttemptLeftovers(*layout)) return std::nullopt;
  auto assignment = recoveryplan::LoadAssignment(cfg.WorkspaceRoot, ref);
  if (!assignment) return std::nullopt;
  std::string state = d->State;
  // A start shows a completed attempt in the state of its stored result, which must read.
  if (d->Action == recoveryplan::kActionPublishResult) {
    auto stored = PublishRecoveredUploadResult(Context::Background(), nullptr, cfg, *assignment);
    if (!stored) return std::nullopt;
    state = *stored;
  }
  if (!intake::IsTerminalDispatchState(state)) return std::nullopt;
  return recoveryplan::SettledAttempt{ref, std::move(state), assignment->RuntimeID};
}

bool SameAttempt(const LocalDispatchRef& a, const LocalDispatchRef& b) {
  return a.DispatchID == b.DispatchID && a.Attempt == b.Attempt;
}

}  // namespace

RunSettledRecorder::RunSettledRecorder(const config::Config& cfg)
    : cfg_(cfg), delivered_(!cfg.ServerWSURL.empty()) {
  recoveryplan::WatchSettledForgets(this);
}

RunSettledRecorder::~RunSettledRecorder() { recoveryplan::UnwatchSettledForgets(this); }

void RunSettledRecorder::Settled(const LocalDispatchRef& ref, bool delivered) {
  // A start would deliver this outcome itself.
  if (cfg_.WorkspaceRoot.empty() || (delivered_ && !delivered)) return;
  // Whatever goes wrong here only leaves the workitem to the next start; the intake goes on.
  (void)intake::RunTask("record settled workitem", [&] { Look(ref); });
}

void RunSettledRecorder::Forgot(std::string_view workspaces_root, const LocalDispatchRef& ref,
                                bool whole) {
  if (workspaces_root != cfg_.WorkspaceRoot) return;
  std::lock_guard lock(mu_);
  auto it = workitems_.find({ref.TenantID, ref.WorkitemID});
  if (it == workitems_.end()) return;
  for (KnownAttempt& k : it->second.Attempts) {
    if (whole || SameAttempt(k.Ref, ref)) k.WorkedInAgain = true;
  }
}

void RunSettledRecorder::Ended(const LocalDispatchRef& ref) {
  if (cfg_.WorkspaceRoot.empty()) return;
  std::lock_guard lock(mu_);
  Workitem& w = workitems_[{ref.TenantID, ref.WorkitemID}];
  w.Told = ++tells_;
  std::erase_if(w.Attempts, [&](const KnownAttempt& k) { return SameAttempt(k.Ref, ref); });
  w.Attempts.push_back({.Ref = ref});
  TrimLocked();
}

void RunSettledRecorder::Look(const LocalDispatchRef& ref) {
  // Known as told settled before the writer is made: a forget from now on either marks it worked
  // in again (seen below) or makes the writer drop the workitem.
  {
    std::lock_guard lock(mu_);
    Workitem& w = workitems_[{ref.TenantID, ref.WorkitemID}];
    w.Told = ++tells_;
    auto k = std::ranges::find_if(w.Attempts,
                                  [&](const KnownAttempt& k) { return SameAttempt(k.Ref, ref); });
    // The run told of ended, and the attempt was published again since (a later run of the same
    // id): this tell speaks of a tree that is being worked in, and that run tells its own.
    if (k != w.Attempts.end() && !k->Told && k->WorkedInAgain) return;
    if (k != w.Attempts.end()) w.Attempts.erase(k);
    w.Attempts.push_back({.Ref = ref, .Told = true});
    TrimLocked();
  }
  // Made before anything is looked at: a workitem worked in from now on is not recorded from what
  // is seen below, the attempt told of now included.
  recoveryplan::SettledWriter writer(cfg_.WorkspaceRoot);

  const std::optional<recoveryplan::WorkitemTree> tree =
      recoveryplan::ListWorkitemTree(cfg_.WorkspaceRoot, ref.TenantID, ref.WorkitemID);
  if (!tree || !tree->Plain || !tree->Staged.empty() || tree->Attempts.empty()) return;
  {
    // Every attempt's outcome must have been told settled since it was last worked in: a forget
    // made before the writer is seen here, and the writer watches for any later one.
    std::lock_guard lock(mu_);
    auto w = workitems_.find({ref.TenantID, ref.WorkitemID});
    if (w == workitems_.end()) return;  // let go meanwhile
    for (const recoveryplan::AttemptDir& a : tree->Attempts) {
      auto k = std::ranges::find_if(
          w->second.Attempts, [&](const KnownAttempt& k) { return SameAttempt(k.Ref, a.Ref); });
      if (k == w->second.Attempts.end() || k->WorkedInAgain || !k->Told) return;
    }
  }
  recoveryplan::SettledWorkitem entry{.Tenant = ref.TenantID,
                                      .Workitem = ref.WorkitemID,
                                      .Inode = tree->Inode,
                                      .Delivered = delivered_};
  for (const recoveryplan::AttemptDir& a : tree->Attempts) {
    std::optional<recoveryplan::SettledAttempt> s = SettledAtRest(cfg_, a.Ref);
    if (!s) return;
    entry.Attempts.push_back(std::move(*s));
  }
  writer.Record(entry);
}

void RunSettledRecorder::TrimLocked() {
  if (workitems_.size() <= kKeptWorkitems) return;
  // A quarter at a time, so that the table is not sorted at every tell.
  std::vector<uint64_t> told;
  told.reserve(workitems_.size());
  for (const auto& [key, w] : workitems_) told.push_back(w.Told);
  const auto cut = told.begin() + static_cast<ptrdiff_t>(kKeptWorkitems / 4);
  std::ranges::nth_element(told, cut);
  const uint64_t oldest_kept = *cut;
  std::erase_if(workitems_, [&](const auto& kv) { return kv.second.Told < oldest_kept; });
}

}  // namespace qv::daemon::recoveryrun
