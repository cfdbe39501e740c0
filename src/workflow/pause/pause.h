// Pausing a running dispatch without cutting the agent off inside a tool call.
//
// The coordinating server asks for a pause; the Broker hands the request to the dispatch's
// Controller, or remembers it until the dispatch registers. The Controller cancels the running
// agent turn once a pause is requested, no tool call of the turn is open and a turn is bound;
// the engine then saves a checkpoint and ends the dispatch "paused".
//
// Thread-safety: every operation may be called from any thread. Neither lock is held while a
// controller is called from the broker or while a turn's cancel function runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"

namespace qv::workflow::pause {

// What the engine's turn loops need of a pause controller. The engine holds it possibly empty
// (no pause in that mode); callers test for that before calling.
class PauseController {
 public:
  virtual ~PauseController() = default;
  // Binds the cancel function of the agent turn that starts now (replacing an earlier one); a
  // turn that starts after a pause was requested, with no tool call open, is cancelled at once.
  virtual void BindTurn(CancelFunc cancel) = 0;
  // Unbinds the turn's cancel function; the open tool calls stay as they are.
  virtual void ClearTurn() = 0;
  // Follows the agent's tool calls: "tool_use" opens the call id, "tool_result" closes it; other
  // types and an empty call id change nothing. Closing the last open call may fire the pause.
  virtual void Observe(std::string_view type, std::string_view call_id) = 0;
  // True once a pause was requested; stays true for the controller's life.
  virtual bool Requested() = 0;
};

// One dispatch's pause state. A turn's cancel function fires at most once: it is unbound under
// the lock before it is called, outside the lock.
class Controller : public PauseController {
 public:
  // Marks the pause as requested and fires when the moment has come.
  void Request();

  void BindTurn(CancelFunc cancel) override;
  void ClearTurn() override;
  void Observe(std::string_view type, std::string_view call_id) override;
  bool Requested() override;

 private:
  // Called with mu_ held: unbinds and returns the cancel function when it must fire now.
  CancelFunc TakeFiringLocked();

  std::mutex mu_;
  bool requested_ = false;
  std::set<std::string, std::less<>> active_tools_;
  CancelFunc turn_cancel_;
};

// Dispatch ids to their controllers, and pause requests that came before the registration.
class Broker {
 public:
  // A new controller for the dispatch, replacing any earlier one. A pause requested before
  // (and not unregistered since) is applied to it at once.
  std::shared_ptr<Controller> Register(const std::string& dispatch_id);
  // Forgets the dispatch's controller and its remembered request; whoever holds the controller
  // may go on using it.
  void Unregister(const std::string& dispatch_id);
  // Hands the request to the registered controller (true), or remembers it for a later
  // registration (false).
  bool Request(const std::string& dispatch_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Controller>> controllers_;
  std::set<std::string> pending_;
};

}  // namespace qv::workflow::pause
