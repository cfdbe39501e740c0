/*
 * Cancels an agent turn at the first moment its pause conditions all hold. Request, BindTurn and
 * Observe each change one condition under the lock, let TakeFiringLocked test all of them, and
 * call what it returns after unlocking. ClearTurn only takes a condition away, so it has nothing
 * to test.
 */
#include "workflow/pause/pause.h"

#include <utility>

namespace qv::workflow::pause {

CancelFunc Controller::TakeFiringLocked() {
  if (!requested_ || !active_tools_.empty() || !turn_cancel_) return nullptr;
  // Emptying the slot while the lock is held gives one of two racing callers the function and the
  // other null.
  return std::exchange(turn_cancel_, nullptr);
}

void Controller::Request() {
  CancelFunc fire;
  {
    std::lock_guard lk(mu_);
    requested_ = true;
    fire = TakeFiringLocked();
  }
  if (fire) fire();
}

void Controller::BindTurn(CancelFunc cancel) {
  CancelFunc fire;
  {
    std::lock_guard lk(mu_);
    turn_cancel_ = std::move(cancel);
    fire = TakeFiringLocked();
  }
  if (fire) fire();
}

void Controller::ClearTurn() {
  std::lock_guard lk(mu_);
  turn_cancel_ = nullptr;
}

void Controller::Observe(std::string_view type, std::string_view call_id) {
  if (call_id.empty()) return;
  CancelFunc fire;
  {
    std::lock_guard lk(mu_);
    if (type == "tool_use") {
      // A set, not a counter: a repeated "tool_use" with the same id is closed by one result.
      active_tools_.emplace(call_id);
    } else if (type == "tool_result") {
      if (auto it = active_tools_.find(call_id); it != active_tools_.end()) active_tools_.erase(it);
    }
    fire = TakeFiringLocked();
  }
  if (fire) fire();
}

bool Controller::Requested() {
  std::lock_guard lk(mu_);
  return requested_;
}

std::shared_ptr<Controller> Broker::Register(const std::string& dispatch_id) {
  auto controller = std::make_shared<Controller>();
  bool was_pending = false;
  {
    std::lock_guard lk(mu_);
    controllers_[dispatch_id] = controller;
    // Done under the same lock as the insertion above, so a concurrent Request either finds the
    // controller or has left its id here to be consumed.
    was_pending = pending_.erase(dispatch_id) > 0;
  }
  if (was_pending) controller->Request();
  return controller;
}

void Broker::Unregister(const std::string& dispatch_id) {
  std::lock_guard lk(mu_);
  controllers_.erase(dispatch_id);
  pending_.erase(dispatch_id);
}

bool Broker::Request(const std::string& dispatch_id) {
  std::shared_ptr<Controller> controller;
  {
    std::lock_guard lk(mu_);
    auto it = controllers_.find(dispatch_id);
    if (it == controllers_.end()) {
      pending_.insert(dispatch_id);
      return false;
    }
    // The shared pointer keeps the controller alive if Unregister runs between the unlock and the
    // call below.
    controller = it->second;
  }
  controller->Request();
  return true;
}

}  // namespace qv::workflow::pause
