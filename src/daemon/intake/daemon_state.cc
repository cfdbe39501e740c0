#include "daemon/intake/daemon_state.h"

#include <array>
#include <chrono>
#include <utility>

#include "daemon/intake/version.h"
#include "agent/providers/agent_backend.h"

namespace qv::daemon::intake {

bool isTerminalDispatchState(std::string_view state) {
  static constexpr std::array<std::string_view, 5> kTerminal = {"failed", "cleaned", "cancelled",
                                                                "completed", "timed_out"};
  for (std::string_view t : kTerminal) {
    if (state == t) return true;
  }
  return false;
}

daemonState::daemonState(config::Config cfg, std::shared_ptr<workgate::Gate> gate)
    : cfg_(std::move(cfg)), workGate_(std::move(gate)) {}

std::pair<workgate::Release, bool> daemonState::enterIngress() {
  if (!workGate_) return {[] {}, true};
  {
    std::lock_guard lk(mu_);
    if (recoveryPending_) return {workgate::Release(), false};
  }
  // The flag only ever goes from set to clear, so nothing it would refuse slips through here.
  return workGate_->TryEnterIngress();
}

std::pair<workgate::Release, bool> daemonState::enterSideWork() {
  if (!workGate_) return {[] {}, true};
  return workGate_->TryEnterIngress();
}

void daemonState::finishRecovery() {
  std::lock_guard lk(mu_);
  recoveryPending_ = false;
}

void daemonState::deferFill(std::function<void(const fillMark&)> fill) {
  if (!fill) return;
  std::lock_guard lk(fillMu_);
  fill_ = [this, fill = std::move(fill)] {
    fill([this](const DispatchAssignment& a, const RunState& state) { markNow(a, state); });
  };
  fillPending_.store(true, std::memory_order_release);
}

void daemonState::fillDeferred() const {
  if (!fillPending_.load(std::memory_order_acquire)) return;
  // A second caller waits here until the first has recorded every row.
  std::lock_guard lk(fillMu_);
  if (!fill_) return;
  std::exchange(fill_, nullptr)();
  fillPending_.store(false, std::memory_order_release);
}

Result<localapi::DispatchDetail> daemonState::GetDispatch(const Context&, const std::string& id) {
  fillDeferred();
  std::lock_guard lk(mu_);
  auto it = dispatches_.find(id);
  if (it == dispatches_.end()) {
    return localapi::DispatchDetail{id, std::string(task::dispatch::kRunStateAssigned), 0, ""};
  }
  return it->second.detail;
}

Result<localapi::Health> daemonState::Health(const Context&) {
  localapi::Health h;
  h.Status = "ok";
  h.InstanceID = cfg_.InstanceID;
  h.DaemonVersion = currentReleaseIdentity().Version;
  h.UpdateState = "disabled";
  if (updateSnapshot_) {
    const updateStatus s = updateSnapshot_();
    h.UpdateState = s.State;
    h.UpdateTarget = s.TargetVersion;
    h.UpdateError = s.LastError;
  }
  return h;
}

Result<std::vector<localapi::DispatchSummary>> daemonState::ListDispatches(const Context&) {
  fillDeferred();
  std::lock_guard lk(mu_);
  std::vector<localapi::DispatchSummary> out;
  out.reserve(dispatches_.size());
  for (const auto& [id, e] : dispatches_) {
    const localapi::DispatchDetail& d = e.detail;
    out.push_back(localapi::DispatchSummary{d.DispatchID, d.State, d.Attempt, d.RuntimeID});
  }
  return out;
}

Result<std::vector<localapi::RuntimeInfo>> daemonState::ListRuntimes(const Context& ctx) {
  const std::string provider = cfg_.Provider.empty() ? std::string("claude") : cfg_.Provider;
  const std::string id = cfg_.RuntimeID.empty() ? "rt_" + provider + "_default" : cfg_.RuntimeID;
  auto backend = agent::providers::NewAgentBackend(provider);
  if (!backend) {
    return std::vector<localapi::RuntimeInfo>{{id, provider, false, "", backend.error().Message()}};
  }
  const agent::providers::RuntimeDetection d = (*backend)->Detect(ctx);
  return std::vector<localapi::RuntimeInfo>{{id, provider, d.Available, d.Version, d.Error}};
}

void daemonState::mark(const DispatchAssignment& a, const RunState& state) {
  fillDeferred();
  markNow(a, state);
}

void daemonState::markNow(const DispatchAssignment& a, const RunState& state) {
  if (a.DispatchID.empty()) return;
  std::lock_guard lk(mu_);
  auto it = dispatches_.try_emplace(a.DispatchID).first;
  it->second.detail = localapi::DispatchDetail{a.DispatchID, state, a.Attempt, a.RuntimeID};
  it->second.known =
      knownAssignment{a.DispatchID, a.Attempt, a.TenantID, a.WorkitemID, a.Recovery.Mode};
  noteFinishedLocked(it, isTerminalDispatchState(state));
}

void daemonState::noteFinishedLocked(table::iterator it, bool finished) {
  if (it->second.finishedAt != 0) finishedOrder_.erase(std::exchange(it->second.finishedAt, 0));
  if (!finished) return;
  it->second.finishedAt = ++finishCount_;
  finishedOrder_.emplace(finishCount_, &it->first);
  while (finishedOrder_.size() > kKeptFinishedDispatches) {
    auto oldest = finishedOrder_.begin();
    dispatches_.erase(*oldest->second);
    finishedOrder_.erase(oldest);
  }
}

std::pair<knownAssignment, bool> daemonState::assignment(const std::string& id) const {
  fillDeferred();
  std::lock_guard lk(mu_);
  auto it = dispatches_.find(id);
  if (it == dispatches_.end()) return {knownAssignment{}, false};
  return {it->second.known, true};
}

Result<runningClaim> daemonState::claimRunning(const std::string& id) {
  if (id.empty()) return runningClaim{};
  std::lock_guard lk(mu_);
  if (!running_.insert(id).second) {
    return Fail(Error::Make<localapi::DispatchRunningError>(id));
  }
  return runningClaim(this, id);
}

void runningClaim::release() {
  if (state_ == nullptr) return;
  std::lock_guard lk(state_->mu_);
  state_->running_.erase(id_);
  state_ = nullptr;
}

void daemonState::setCancel(const std::string& id, std::function<void()> fn) {
  if (id.empty() || !fn) return;
  std::lock_guard lk(mu_);
  cancels_[id] = std::move(fn);
}

void daemonState::clearCancel(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  cancels_.erase(id);
  if (cancels_.empty()) idle_.notify_all();
}

bool daemonState::cancel(const std::string& id) { return callCancel(id, false); }

bool daemonState::requestCancel(const std::string& id) { return callCancel(id, true); }

bool daemonState::callCancel(const std::string& id, bool mark_cancelling) {
  if (id.empty()) return false;
  fillDeferred();
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    fn = it->second;
    // Checked and marked under the lock that found the function, so a final state recorded
    // just before is never overwritten.
    auto d = dispatches_.find(id);
    if (mark_cancelling && d != dispatches_.end() &&
        !isTerminalDispatchState(d->second.detail.State)) {
      d->second.detail.State = "cancelling";
    }
  }
  fn();
  return true;
}

bool daemonState::hasActiveWorkitem(int64_t tenant, int64_t workitem) const {
  const std::string t = std::to_string(tenant);
  const std::string w = std::to_string(workitem);
  fillDeferred();
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : dispatches_) {
    if (e.known.TenantID != t || e.known.WorkitemID != w) continue;
    if (!isTerminalDispatchState(e.detail.State)) return true;
  }
  return false;
}

void daemonState::cancelAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, fn] : cancels_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn();
}

bool daemonState::waitForDispatches(base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [&] { return cancels_.empty(); });
}

}  // namespace qv::daemon::intake
