/*
 * Holds a three-state gate and the counts of held work behind one mutex. A drain tests the counts
 * and changes the state in one critical section, so no ingress can be admitted in between. State
 * and counts live in a block owned jointly by the gate and the release functions, which lets a
 * token be given back after the gate is destroyed.
 */
#include "host/workgate/gate.h"

#include <atomic>

namespace qv::host::workgate {

struct Gate::Shared {
  mutable std::mutex Mu;
  workgate::State State = State::kOpen;
  int Ingress = 0;
  std::map<std::string, int, std::less<>> Activity;

  void ReleaseIngress() {
    std::lock_guard lock(Mu);
    if (Ingress > 0) --Ingress;
  }

  void ReleaseActivity(const std::string& name) {
    std::lock_guard lock(Mu);
    auto it = Activity.find(name);
    if (it == Activity.end()) return;
    if (it->second > 1) {
      --it->second;
    } else {
      // The name must go with its last holder: TryBeginDrain takes only an empty map as idle, so
      // an entry left at 0 would block every later drain.
      Activity.erase(it);
    }
  }
};

namespace {

// Wraps fn so that only its first call runs. The guard is tested before fn takes the gate's lock,
// so two threads racing on one release function release exactly once.
Release Once(std::function<void()> fn) {
  // Copying a std::function copies what it captured. The flag is therefore shared through a
  // pointer, or each copy of a release function could release once.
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
    std::lock_guard lock(shared_->Mu);
    if (shared_->State != State::kOpen) return {Release(), false};
    ++shared_->Ingress;
  }
  return {Once([shared = shared_] { shared->ReleaseIngress(); }), true};
}

Release Gate::BeginActivity(std::string_view name) {
  {
    std::lock_guard lock(shared_->Mu);
    auto it = shared_->Activity.find(name);
    if (it == shared_->Activity.end()) {
      shared_->Activity.emplace(std::string(name), 1);
    } else {
      ++it->second;
    }
  }
  return Once([shared = shared_, key = std::string(name)] { shared->ReleaseActivity(key); });
}

bool Gate::TryBeginDrain() {
  std::lock_guard lock(shared_->Mu);
  if (shared_->State != State::kOpen || shared_->Ingress != 0 || !shared_->Activity.empty()) {
    return false;
  }
  shared_->State = State::kDraining;
  return true;
}

bool Gate::SetApplying() {
  std::lock_guard lock(shared_->Mu);
  if (shared_->State != State::kDraining) return false;
  shared_->State = State::kApplying;
  return true;
}

void Gate::Reopen() {
  std::lock_guard lock(shared_->Mu);
  shared_->State = State::kOpen;
}

Gate::Snapshot Gate::Current() const {
  std::lock_guard lock(shared_->Mu);
  Snapshot s;
  s.State = shared_->State;
  s.Ingress = shared_->Ingress;
  // The two maps have different comparator types, so the entries are copied over rather than the
  // map assigned.
  s.Activity.insert(shared_->Activity.begin(), shared_->Activity.end());
  return s;
}

}  // namespace qv::host::workgate
