// The progress broker: where the running agent and the workflow loop meet.
//
// One Broker serves the whole process. It issues and checks each dispatch's bearer token (the
// agent's callbacks to the local API carry it), records the step events the agent posts, and
// wakes the workflow loop's WaitForCompletionRequest when the agent asks for a step's gate.
//
// Per dispatch: unknown, then open once a token is issued, with an active step attempt from the
// first BeginStepAttempt on, and closed after EndDispatch (events refused, no token valid).
// IssueDispatchToken and BeginStepAttempt reopen a closed dispatch.
//
// A completion request is never lost: when a wait's context ends just as a request is handed to
// it, the wait returns the context's error and the request goes back in front of the step's
// recorded events, so the next wait for the step returns it at once. Nothing goes back when
// another wait of the same delivery returned the request, nor once the step attempt was replaced
// or the dispatch ended.
//
// Thread-safety: every operation may be called from any thread. One lock guards all tables and is
// held for table work only; no operation calls out while holding it, and a delivery never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/stepevent/step_event.h"
#include "workflow/stepevent/waiter.h"

namespace qv::workflow::progress {

using stepevent::ChecklistItem;
using stepevent::CompletionRequest;
using stepevent::StepAttemptTracker;
using stepevent::StepCompletionWaiter;
using stepevent::StepEvent;

// The length of an issued token: 32 random bytes in lower-case hex.
inline constexpr size_t kDispatchTokenLength = 64;

class Broker : public StepCompletionWaiter, public StepAttemptTracker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A fresh token for the dispatch (64 lower-case hex characters from the secure random source).
  // It replaces the dispatch's earlier token, which stops being valid, and reopens a closed
  // dispatch. Error: "dispatch ID is required".
  Result<std::string> IssueDispatchToken(const std::string& dispatch_id);

  // No error when the token is the dispatch's current one. Compared in constant time over equal
  // lengths; a token of another length is refused without comparing bytes. An empty dispatch id
  // or token, an unknown, ended or replaced token: "invalid dispatch token". ctx is not consulted.
  Status VerifyDispatchToken(const Context& ctx, const std::string& dispatch_id,
                             const std::string& token);

  // Makes (step, attempt) the dispatch's active step attempt, reopens a closed dispatch and drops
  // the events recorded for that step. Parked waits stay. Empty ids: nothing happens.
  void BeginStepAttempt(const std::string& dispatch_id, const std::string& step_id,
                        int64_t attempt) override;

  // Forgets the dispatch's active step attempt and token, closes it and drops all its recorded
  // events. Parked waits stay. An empty id: nothing happens.
  void EndDispatch(const std::string& dispatch_id) override;

  // Records one step event. A "completion_requested" event is delivered to every wait parked for
  // its step (whose recorded events are then dropped), or stays recorded for the next wait.
  // Errors, in order of the checks: "dispatch ID is required", "step ID is required", "event
  // type is required", "dispatch is no longer active", "step <s> is not active; current active
  // step is <a>", "stepAttempt is required for active attempt <n>", "step attempt <n> is stale;
  // current active attempt is <m>". A refused event changes nothing. ctx is not consulted.
  Status AppendStepEvent(const Context& ctx, const std::string& dispatch_id,
                         const StepEvent& event);

  // Returns the step's first recorded completion request at once (with the events up to and
  // including it; later events stay recorded), else parks until one is appended or ctx ends
  // (ctx's error). Errors: "dispatch ID is required", "step ID is required".
  Result<CompletionRequest> WaitForCompletionRequest(const Context& ctx,
                                                     const std::string& dispatch_id,
                                                     const std::string& step_id) override;

  // The number of waits parked for the step right now (tests and diagnostics).
  size_t ParkedWaits(const std::string& dispatch_id, const std::string& step_id) const;

 private:
  struct ActiveStepAttempt {
    std::string StepID;
    int64_t Attempt = 0;
  };
  // One completion request handed to the waits parked at that moment.
  struct Delivery {
    CompletionRequest Request;
    std::string DispatchID;
    std::string Key;
    uint64_t Generation = 0;
    size_t Outstanding = 0;  // waits that have not yet resolved
    bool Returned = false;   // some wait returned the request
  };
  struct Parked {
    base::Chan<CompletionRequest> Queue{1};
    std::shared_ptr<Broker::Delivery> Delivery;  // set when the request is handed over
  };

  static std::string StepKey(const std::string& dispatch_id, const std::string& step_id);
  void RemoveWaiter(const std::string& key, const std::shared_ptr<Parked>& parked);
  // Called under mu_ once a wait of the delivery has resolved.
  void ResolveLocked(Delivery& delivery, bool returned);

  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::vector<StepEvent>> events_;
  std::map<std::string, std::vector<std::shared_ptr<Parked>>> waiters_;
  std::map<std::string, ActiveStepAttempt> active_steps_;
  std::set<std::string> closed_;
  // Raised by every BeginStepAttempt and EndDispatch of a dispatch: a request handed out under an
  // older generation belongs to a replaced attempt and is not put back.
  std::map<std::string, uint64_t> generations_;
};

}  // namespace qv::workflow::progress
