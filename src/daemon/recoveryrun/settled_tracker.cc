/*
 * Counts down the attempts each watched workitem still waits for and hands its entry to the writer
 * once the count reaches zero with no failure. Watch must come before Done for an attempt, because
 * a Done that finds no entry is dropped. All calls share the map under one mutex.
 */
#include "daemon/recoveryrun/settled_tracker.h"

#include <optional>

#include "daemon/intake/daemon_state.h"

namespace qv::daemon::recoveryrun {

SettledTracker::SettledTracker(std::string workspaces_root, bool delivered)
    : delivered_(delivered), writer_(std::move(workspaces_root)) {}

void SettledTracker::Watch(record::recoveryplan::SettledWorkitem entry, size_t recorded) {
  if (entry.Attempts.size() <= recorded) return;
  entry.Delivered = delivered_;
  std::lock_guard lock(mu_);
  auto key = std::make_pair(entry.Tenant, entry.Workitem);
  // Counted before entry is moved into the map: 5 attempts with 2 recorded leave 3 for Done to
  // report.
  const size_t left = entry.Attempts.size() - recorded;
  pending_[std::move(key)] = Pending{std::move(entry), recorded, left, false};
}

void SettledTracker::Done(const record::recoveryplan::LocalDispatchRef& ref, bool ok,
                          const std::string& state) {
  // Carries the finished entry out of the locked block, so writer_.Record runs without holding up
  // other workers.
  std::optional<record::recoveryplan::SettledWorkitem> ready;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find({ref.TenantID, ref.WorkitemID});
    if (it == pending_.end()) return;
    Pending& p = it->second;
    bool known = false;
    for (size_t i = p.Recorded; i < p.Entry.Attempts.size(); ++i) {
      record::recoveryplan::SettledAttempt& a = p.Entry.Attempts[i];
      if (a.Ref.DispatchID != ref.DispatchID || a.Ref.Attempt != ref.Attempt) continue;
      known = true;
      a.State = state;
    }
    if (!known) return;
    // A state the table keeps as live would be shown as finished after the next start.
    if (!ok || !intake::IsTerminalDispatchState(state)) p.Failed = true;
    // A failed attempt counts down too, so the entry is erased after its last attempt even when
    // nothing is recorded.
    if (--p.Left > 0) return;
    if (!p.Failed) ready = std::move(p.Entry);
    pending_.erase(it);
  }
  if (ready) writer_.Record(*ready);
}

}  // namespace qv::daemon::recoveryrun
