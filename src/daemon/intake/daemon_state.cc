/*
 * Holds the process's dispatch rows, cancel functions and running ids under one mutex, and decides
 * whether new work may enter. A recorded state goes from Mark through MarkNow to
 * NoteFinishedLocked, which also trims old finished rows; the queries read the same map. Public
 * operations that read or record rows run FillDeferred before taking the table's mutex, because
 * the fill itself records through MarkNow and needs that mutex. Cancel functions are copied out
 * under the lock and called once it is released.
 */
#include "daemon/intake/daemon_state.h"

#include <array>
#include <chrono>
#include <utility>

#include "daemon/intake/version.h"
#include "agent/providers/agent_backend.h"

namespace qv::daemon::intake {

bool IsTerminalDispatchState(std::string_view state) {
  // The match is exact and any other text counts as live. A new final state has to be added here
  // (and the array size raised), or its rows are never trimmed and its workitem stays active.
  static constexpr std::array<std::string_view, 5> kTerminal = {"failed", "cleaned", "cancelled",
                                                                "completed", "timed_out"};
  for (std::string_view t : kTerminal) {
    if (state == t) return true;
  }
  return false;
}

DaemonState::DaemonState(config::Config cfg, std::shared_ptr<workgate::Gate> gate)
    : cfg_(std::move(cfg)), work_gate_(std::move(gate)) {}

bool DaemonState::WorkspaceRootHeld() const {
  return !held_.WorkspaceRoot || held_.WorkspaceRoot();
}

bool DaemonState::AssignmentQueueHeld() const {
  return !held_.AssignmentQueue || held_.AssignmentQueue();
}

std::pair<workgate::Release, bool> DaemonState::EnterIngress() {
  // Every new dispatch makes its tree under the root: none is taken in while the directory at the
  // root's path is not the one held, lest it be made again and used beside another daemon.
  if (!WorkspaceRootHeld()) return {workgate::Release(), false};
  // With no gate the recovery flag is not consulted, so work is admitted even before
  // FinishRecovery. The release is a lambda that does nothing, not an empty function, so callers
  // can call it as usual.
  if (!work_gate_) return {[] {}, true};
  {
    std::lock_guard lk(mu_);
    if (recovery_pending_) return {workgate::Release(), false};
  }
  // The flag only ever goes from set to clear, so nothing it would refuse slips through here.
  return work_gate_->TryEnterIngress();
}

std::pair<workgate::Release, bool> DaemonState::EnterSideWork() {
  if (!work_gate_) return {[] {}, true};
  return work_gate_->TryEnterIngress();
}

void DaemonState::FinishRecovery() {
  std::lock_guard lk(mu_);
  recovery_pending_ = false;
}

void DaemonState::DeferFill(std::function<void(const FillMark&)> fill) {
  if (!fill) return;
  std::lock_guard lk(fill_mu_);
  // The fill gets MarkNow and not Mark: Mark would enter FillDeferred, still find the flag set and
  // lock fill_mu_ again on the same thread.
  fill_ = [this, fill = std::move(fill)] {
    fill([this](const DispatchAssignment& a, const RunState& state) { MarkNow(a, state); });
  };
  fill_pending_.store(true, std::memory_order_release);
}

void DaemonState::FillDeferred() const {
  if (!fill_pending_.load(std::memory_order_acquire)) return;
  // A second caller waits here until the first has recorded every row.
  std::lock_guard lk(fill_mu_);
  // A caller that waited for the lock finds the function already taken and leaves, so the fill
  // runs once.
  if (!fill_) return;
  std::exchange(fill_, nullptr)();
  // Cleared only after the fill has returned: a caller that reads false above skips the lock and
  // relies on the rows being in the table.
  fill_pending_.store(false, std::memory_order_release);
}

Result<localapi::DispatchDetail> DaemonState::GetDispatch(const Context&, const std::string& id) {
  FillDeferred();
  std::lock_guard lk(mu_);
  auto it = dispatches_.find(id);
  if (it == dispatches_.end()) {
    // An unknown id is no error. A finished dispatch that has been trimmed gets this same answer:
    // assigned, attempt 0, no runtime.
    return localapi::DispatchDetail{id, std::string(task::dispatch::kRunStateAssigned), 0, ""};
  }
  return it->second.Detail;
}

Result<localapi::Health> DaemonState::Health(const Context&) {
  localapi::Health h;
  h.Status = "ok";
  h.InstanceID = cfg_.InstanceID;
  h.DaemonVersion = CurrentReleaseIdentity().Version;
  h.UpdateState = "disabled";
  if (update_snapshot_) {
    const UpdateStatus s = update_snapshot_();
    h.UpdateState = s.State;
    h.UpdateTarget = s.TargetVersion;
    h.UpdateError = s.LastError;
  }
  return h;
}

Result<std::vector<localapi::DispatchSummary>> DaemonState::ListDispatches(const Context&) {
  FillDeferred();
  std::lock_guard lk(mu_);
  std::vector<localapi::DispatchSummary> out;
  out.reserve(dispatches_.size());
  // Rows come out in text order of their ids, so "10" precedes "9".
  for (const auto& [id, e] : dispatches_) {
    const localapi::DispatchDetail& d = e.Detail;
    out.push_back(localapi::DispatchSummary{d.DispatchID, d.State, d.Attempt, d.RuntimeID});
  }
  return out;
}

Result<std::vector<localapi::RuntimeInfo>> DaemonState::ListRuntimes(const Context& ctx) {
  const std::string provider = cfg_.Provider.empty() ? std::string("claude") : cfg_.Provider;
  const std::string id = cfg_.RuntimeID.empty() ? "rt_" + provider + "_default" : cfg_.RuntimeID;
  auto backend = agent::providers::NewAgentBackend(provider);
  if (!backend) {
    // A backend that cannot be made is still listed, as unavailable with its error text, so
    // callers get one entry either way.
    return std::vector<localapi::RuntimeInfo>{{id, provider, false, "", backend.error().Message()}};
  }
  const agent::providers::RuntimeDetection d = (*backend)->Detect(ctx);
  return std::vector<localapi::RuntimeInfo>{{id, provider, d.Available, d.Version, d.Error}};
}

void DaemonState::Mark(const DispatchAssignment& a, const RunState& state) {
  FillDeferred();
  MarkNow(a, state);
}

void DaemonState::MarkNow(const DispatchAssignment& a, const RunState& state) {
  if (a.DispatchID.empty()) return;
  std::lock_guard lk(mu_);
  // An existing entry is kept, not replaced whole: NoteFinishedLocked needs its old FinishedAt to
  // take it out of the finishing order.
  auto it = dispatches_.try_emplace(a.DispatchID).first;
  it->second.Detail = localapi::DispatchDetail{a.DispatchID, state, a.Attempt, a.RuntimeID};
  it->second.Known =
      KnownAssignment{a.DispatchID, a.Attempt, a.TenantID, a.WorkitemID, a.Recovery.Mode};
  NoteFinishedLocked(it, IsTerminalDispatchState(state));
}

void DaemonState::NoteFinishedLocked(Table::iterator it, bool finished) {
  if (it->second.FinishedAt != 0) finished_order_.erase(std::exchange(it->second.FinishedAt, 0));
  if (!finished) return;
  it->second.FinishedAt = ++finish_count_;
  // The order points at the map's own key. A std::map does not move its nodes, so the pointer
  // holds until the row is erased.
  finished_order_.emplace(finish_count_, &it->first);
  while (finished_order_.size() > kKeptFinishedDispatches) {
    auto oldest = finished_order_.begin();
    // The row goes first because its key is reached through the order entry; the second erase
    // works by iterator and does not read the pointer, which dangles by then.
    dispatches_.erase(*oldest->second);
    finished_order_.erase(oldest);
  }
}

std::pair<KnownAssignment, bool> DaemonState::Assignment(const std::string& id) const {
  FillDeferred();
  std::lock_guard lk(mu_);
  auto it = dispatches_.find(id);
  if (it == dispatches_.end()) return {KnownAssignment{}, false};
  return {it->second.Known, true};
}

Result<RunningClaim> DaemonState::ClaimRunning(const std::string& id) {
  if (id.empty()) return RunningClaim{};
  std::lock_guard lk(mu_);
  if (!running_.insert(id).second) {
    return Fail(Error::Make<localapi::DispatchRunningError>(id));
  }
  return RunningClaim(this, id);
}

// Empty and moved-from claims have no table and do nothing. The lock guard keeps its own reference
// to the mutex, so it still unlocks after state_ is cleared.
void RunningClaim::Release() {
  if (state_ == nullptr) return;
  std::lock_guard lk(state_->mu_);
  state_->running_.erase(id_);
  state_ = nullptr;
}

void DaemonState::SetCancel(const std::string& id, std::function<void()> fn) {
  if (id.empty() || !fn) return;
  std::lock_guard lk(mu_);
  cancels_[id] = std::move(fn);
}

void DaemonState::ClearCancel(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  cancels_.erase(id);
  if (cancels_.empty()) idle_.notify_all();
}

bool DaemonState::Cancel(const std::string& id) { return CallCancel(id, false); }

bool DaemonState::RequestCancel(const std::string& id) { return CallCancel(id, true); }

bool DaemonState::CallCancel(const std::string& id, bool mark_cancelling) {
  if (id.empty()) return false;
  FillDeferred();
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    // A copy, since the function may call ClearCancel, which destroys the registered one while
    // this call is still running.
    fn = it->second;
    // Checked and marked under the lock that found the function, so a final state recorded
    // just before is never overwritten.
    auto d = dispatches_.find(id);
    if (mark_cancelling && d != dispatches_.end() &&
        !IsTerminalDispatchState(d->second.Detail.State)) {
      // Written directly, not through MarkNow: "cancelling" is not final, so the row's place in
      // the finishing order does not change.
      d->second.Detail.State = "cancelling";
    }
  }
  fn();
  return true;
}

bool DaemonState::HasActiveWorkitem(int64_t tenant, int64_t workitem) const {
  const std::string t = std::to_string(tenant);
  const std::string w = std::to_string(workitem);
  FillDeferred();
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : dispatches_) {
    if (e.Known.TenantID != t || e.Known.WorkitemID != w) continue;
    // A finished dispatch does not settle the answer, as another one of the same workitem may
    // still be live.
    if (!IsTerminalDispatchState(e.Detail.State)) return true;
  }
  return false;
}

void DaemonState::CancelAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    // Copied because a cancel function may clear its own entry, which would change the map during
    // the loop.
    for (const auto& [id, fn] : cancels_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn();
}

bool DaemonState::WaitForDispatches(base::Duration timeout) const {
  std::unique_lock lk(mu_);
  // The condition is tested before waiting, so with nothing registered even a zero timeout gives
  // true.
  return idle_.wait_for(lk, timeout, [&] { return cancels_.empty(); });
}

}  // namespace qv::daemon::intake
