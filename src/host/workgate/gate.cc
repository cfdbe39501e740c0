#include "host/workgate/gate.h"

#include <atomic>

namespace qv::host::workgate {

struct Gate::Shared {
  mutable std::mutex mu;
  State state = State::kOpen;
  int ingress = 0;
  std::map<std::string, int, std::less<>> activity;

  void ReleaseIngress() {
    std::lock_guard lock(mu);
    if (ingress > 0) --ingress;
  }

  void ReleaseActivity(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = activity.find(name);
    if (it == activity.end()) return;
    if (it->second > 1) {
      --it->second;
    } else {
      activity.erase(it);
    }
  }
};

namespace {

// Wraps fn so that only its first call runs. The guard is tested before fn takes the gate's lock,
// so two threads racing on one release function release exactly once.
Release Once(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::kOpen: return "open";
    case State::kDraining: return "draining";
    case State::kApplying: return "applying";
  }
  return "open";
}

Gate::Gate() : shared_(std::make_shared<Shared>()) {}

std::pair<Release, bool> Gate::TryEnterIngress() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->state != State::kOpen) return {Release(), false};
    ++shared_->ingress;
  }
  return {Once([shared = shared_] { shared->ReleaseIngress(); }), true};
}

Release Gate::BeginActivity(std::string_view name) {
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->activity.find(name);
    if (it == shared_->activity.end()) {
      shared_->activity.emplace(std::string(name), 1);
    } else {
      ++it->second;
    }
  }
  return Once([shared = shared_, key = std::string(name)] { shared->ReleaseActivity(key); });
}

bool Gate::TryBeginDrain() {
  std::lock_guard lock(shared_->mu);
  if (shared_->state != State::kOpen || shared_->ingress != 0 || !shared_->activity.empty()) {
    return false;
  }
  shared_->state = State::kDraining;
  return true;
}

bool Gate::SetApplying() {
  std::lock_guard lock(shared_->mu);
  if (shared_->state != State::kDraining) return false;
  shared_->state = State::kApplying;
  return true;
}

void Gate::Reopen() {
  std::lock_guard lock(shared_->mu);
  shared_->state = State::kOpen;
}

Gate::Snapshot Gate::Current() const {
  std::lock_guard lock(shared_->mu);
  Snapshot s;
  s.state = shared_->state;
  s.ingress = shared_->ingress;
  s.activity.insert(shared_->activity.begin(), shared_->activity.end());
  return s;
}

}  // namespace qv::host::workgate
