#include "workflow/pause/pause.h"

#include <utility>

namespace qv::workflow::pause {

CancelFunc Controller::takeFiringLocked() {
  if (!requested_ || !activeTools_.empty() || !turnCancel_) return nullptr;
  return std::exchange(turnCancel_, nullptr);
}

void Controller::Request() {
  CancelFunc fire;
  {
    std::lock_guard lk(mu_);
    requested_ = true;
    fire = takeFiringLocked();
  }
  if (fire) fire();
}

void Controller::BindTurn(CancelFunc cancel) {
  CancelFunc fire;
  {
    std::lock_guard lk(mu_);
    turnCancel_ = std::move(cancel);
    fire = takeFiringLocked();
  }
  if (fire) fire();
}

void Controller::ClearTurn() {
  std::lock_guard lk(mu_);
  turnCancel_ = nullptr;
}

void Controller::Observe(std::string_view type, std::string_view callID) {
  if (callID.empty()) return;
  CancelFunc fire;
  {
    std::lock_guard lk(mu_);
    if (type == "tool_use") {
      activeTools_.emplace(callID);
    } else if (type == "tool_result") {
      if (auto it = activeTools_.find(callID); it != activeTools_.end()) activeTools_.erase(it);
    }
    fire = takeFiringLocked();
  }
  if (fire) fire();
}

bool Controller::Requested() {
  std::lock_guard lk(mu_);
  return requested_;
}

std::shared_ptr<Controller> Broker::Register(const std::string& dispatchID) {
  auto controller = std::make_shared<Controller>();
  bool was_pending = false;
  {
    std::lock_guard lk(mu_);
    controllers_[dispatchID] = controller;
    was_pending = pending_.erase(dispatchID) > 0;
  }
  if (was_pending) controller->Request();
  return controller;
}

void Broker::Unregister(const std::string& dispatchID) {
  std::lock_guard lk(mu_);
  controllers_.erase(dispatchID);
  pending_.erase(dispatchID);
}

bool Broker::Request(const std::string& dispatchID) {
  std::shared_ptr<Controller> controller;
  {
    std::lock_guard lk(mu_);
    auto it = controllers_.find(dispatchID);
    if (it == controllers_.end()) {
      pending_.insert(dispatchID);
      return false;
    }
    controller = it->second;
  }
  controller->Request();
  return true;
}

}  // namespace qv::workflow::pause
