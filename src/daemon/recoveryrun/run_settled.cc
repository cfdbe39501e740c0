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
std::optional<recoveryplan::SettledAttempt> settledAtRest(const config::Config& cfg,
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
    auto stored = publishRecoveredUploadResult(Context::Background(), nullptr, cfg, *assignment);
    if (!stored) return std::nullopt;
    state = *stored;
  }
  if (!intake::isTerminalDispatchState(state)) return std::nullopt;
  return recoveryplan::SettledAttempt{ref, std::move(state), assignment->RuntimeID};
}

bool sameAttempt(const LocalDispatchRef& a, const LocalDispatchRef& b) {
  return a.DispatchID == b.DispatchID && a.Attempt == b.Attempt;
}

}  // namespace

runSettledRecorder::runSettledRecorder(const config::Config& cfg)
    : cfg_(cfg), delivered_(!cfg.ServerWSURL.empty()) {}

void runSettledRecorder::settled(const LocalDispatchRef& ref, bool delivered) {
  // A start would deliver this outcome itself.
  if (cfg_.WorkspaceRoot.empty() || (delivered_ && !delivered)) return;
  // Whatever goes wrong here only leaves the workitem to the next start; the intake goes on.
  (void)intake::runTask("record settled workitem", [&] { look(ref); });
}

void runSettledRecorder::look(const LocalDispatchRef& ref) {
  // Made before anything is looked at: a workitem worked in from now on is not recorded from what
  // is seen below, the attempt told of now included.
  recoveryplan::SettledWriter writer(cfg_.WorkspaceRoot);
  const uint64_t forgets = recoveryplan::SettledForgetCount(ref);
  std::vector<knownAttempt> known;
  {
    std::lock_guard lock(mu_);
    workitem& w = workitems_[{ref.TenantID, ref.WorkitemID}];
    w.told = ++tells_;
    std::erase_if(w.attempts, [&](const knownAttempt& k) { return sameAttempt(k.ref, ref); });
    w.attempts.push_back({ref, forgets});
    known = w.attempts;
    trimLocked();
  }

  const std::optional<recoveryplan::WorkitemTree> tree =
      recoveryplan::ListWorkitemTree(cfg_.WorkspaceRoot, ref.TenantID, ref.WorkitemID);
  if (!tree || !tree->Plain || !tree->Staged.empty() || tree->Attempts.empty()) return;
  recoveryplan::SettledWorkitem entry{.Tenant = ref.TenantID,
                                      .Workitem = ref.WorkitemID,
                                      .Inode = tree->Inode,
                                      .Delivered = delivered_};
  for (const recoveryplan::AttemptDir& a : tree->Attempts) {
    // Every attempt's outcome must have been told settled since it was last worked in (the
    // writer watches the one told of now).
    auto k = std::ranges::find_if(known,
                                  [&](const knownAttempt& k) { return sameAttempt(k.ref, a.Ref); });
    if (k == known.end()) return;
    if (!sameAttempt(a.Ref, ref) && k->forgets != recoveryplan::SettledForgetCount(a.Ref)) return;
    std::optional<recoveryplan::SettledAttempt> s = settledAtRest(cfg_, a.Ref);
    if (!s) return;
    entry.Attempts.push_back(std::move(*s));
  }
  writer.Record(entry);
}

void runSettledRecorder::trimLocked() {
  if (workitems_.size() <= kKeptWorkitems) return;
  // A quarter at a time, so that the table is not sorted at every tell.
  std::vector<uint64_t> told;
  told.reserve(workitems_.size());
  for (const auto& [key, w] : workitems_) told.push_back(w.told);
  const auto cut = told.begin() + static_cast<ptrdiff_t>(kKeptWorkitems / 4);
  std::ranges::nth_element(told, cut);
  const uint64_t oldest_kept = *cut;
  std::erase_if(workitems_, [&](const auto& kv) { return kv.second.told < oldest_kept; });
}

}  // namespace qv::daemon::recoveryrun
