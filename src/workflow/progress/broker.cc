#include "workflow/progress/broker.h"

#include <algorithm>
#include <utility>

#include "base/hash.h"

namespace qv::workflow::progress {

namespace {

// The first "completion_requested" event of the list, or npos.
size_t FirstCompletionRequest(const std::vector<StepEvent>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Type == stepevent::kStepEventCompletionRequested) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string Broker::stepKey(const std::string& dispatchID, const std::string& stepID) {
  // The NUL keeps one dispatch's keys from being a prefix of another's ("1" and "12").
  std::string key = dispatchID;
  key.push_back('\0');
  key += stepID;
  return key;
}

Result<std::string> Broker::IssueDispatchToken(const std::string& dispatchID) {
  if (dispatchID.empty()) return Fail(Error::New("dispatch ID is required"));
  std::string token = base::hash::RandomHex(kDispatchTokenLength / 2);
  std::lock_guard lk(mu_);
  tokens_[dispatchID] = token;
  closed_.erase(dispatchID);
  return token;
}

Status Broker::VerifyDispatchToken(const Context&, const std::string& dispatchID,
                                   const std::string& token) {
  bool valid = false;
  if (!dispatchID.empty() && !token.empty()) {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(dispatchID);
    valid = it != tokens_.end() && base::hash::ConstantTimeEqual(it->second, token);
  }
  if (!valid) return Fail(Error::New("invalid dispatch token"));
  return Ok();
}

void Broker::BeginStepAttempt(const std::string& dispatchID, const std::string& stepID,
                              int64_t attempt) {
  if (dispatchID.empty() || stepID.empty()) return;
  std::lock_guard lk(mu_);
  activeSteps_[dispatchID] = ActiveStepAttempt{stepID, attempt};
  closed_.erase(dispatchID);
  events_.erase(stepKey(dispatchID, stepID));
  ++generations_[dispatchID];
}

void Broker::EndDispatch(const std::string& dispatchID) {
  if (dispatchID.empty()) return;
  std::lock_guard lk(mu_);
  activeSteps_.erase(dispatchID);
  tokens_.erase(dispatchID);
  closed_.insert(dispatchID);
  ++generations_[dispatchID];
  const std::string prefix = dispatchID + '\0';
  for (auto it = events_.lower_bound(prefix);
       it != events_.end() && it->first.starts_with(prefix);) {
    it = events_.erase(it);
  }
}

Status Broker::AppendStepEvent(const Context&, const std::string& dispatchID,
                               const StepEvent& event) {
  if (dispatchID.empty()) return Fail(Error::New("dispatch ID is required"));
  if (event.StepID.empty()) return Fail(Error::New("step ID is required"));
  if (event.Type.empty()) return Fail(Error::New("event type is required"));

  std::lock_guard lk(mu_);
  if (closed_.contains(dispatchID)) return Fail(Error::New("dispatch is no longer active"));
  if (auto it = activeSteps_.find(dispatchID);
      it != activeSteps_.end() && !it->second.stepID.empty()) {
    const ActiveStepAttempt& active = it->second;
    if (event.StepID != active.stepID) {
      return Fail(
          Errorf("step {} is not active; current active step is {}", event.StepID, active.stepID));
    }
    if (event.StepAttempt == 0) {
      if (active.attempt > 1) {
        return Fail(Errorf("stepAttempt is required for active attempt {}", active.attempt));
      }
    } else if (event.StepAttempt != active.attempt) {
      return Fail(Errorf("step attempt {} is stale; current active attempt is {}",
                         event.StepAttempt, active.attempt));
    }
  }

  const std::string key = stepKey(dispatchID, event.StepID);
  std::vector<StepEvent>& recorded = events_[key];
  recorded.push_back(event);
  if (event.Type != stepevent::kStepEventCompletionRequested) return Ok();

  auto parked = waiters_.find(key);
  if (parked == waiters_.end() || parked->second.empty()) return Ok();

  auto delivery = std::make_shared<Delivery>();
  delivery->request = CompletionRequest{event.StepID, event.EvidenceRefs, recorded};
  delivery->dispatchID = dispatchID;
  delivery->key = key;
  delivery->generation = generations_[dispatchID];
  delivery->outstanding = parked->second.size();
  for (const std::shared_ptr<Parked>& wait : parked->second) {
    wait->delivery = delivery;
    // Each queue is fresh and holds one request, so this never waits.
    wait->queue.TrySend(delivery->request);
    wait->queue.Close();
  }
  waiters_.erase(parked);
  events_.erase(key);
  return Ok();
}

Result<CompletionRequest> Broker::WaitForCompletionRequest(const Context& ctx,
                                                           const std::string& dispatchID,
                                                           const std::string& stepID) {
  if (dispatchID.empty()) return Fail(Error::New("dispatch ID is required"));
  if (stepID.empty()) return Fail(Error::New("step ID is required"));
  const std::string key = stepKey(dispatchID, stepID);
  auto parked = std::make_shared<Parked>();
  {
    std::lock_guard lk(mu_);
    auto it = events_.find(key);
    if (it != events_.end()) {
      size_t at = FirstCompletionRequest(it->second);
      if (at != std::string::npos) {
        std::vector<StepEvent>& recorded = it->second;
        CompletionRequest request{
            stepID, recorded[at].EvidenceRefs,
            std::vector<StepEvent>(recorded.begin(), recorded.begin() + at + 1)};
        recorded.erase(recorded.begin(), recorded.begin() + at + 1);
        if (recorded.empty()) events_.erase(it);
        return request;
      }
    }
    waiters_[key].push_back(parked);
  }

  std::optional<CompletionRequest> got = parked->queue.Recv(ctx);
  if (got) {
    std::lock_guard lk(mu_);
    resolveLocked(*parked->delivery, true);
    return std::move(*got);
  }
  removeWaiter(key, parked);
  return Fail(ctx.Err().value_or(Error::Of(base::kErrCanceled)));
}

void Broker::removeWaiter(const std::string& key, const std::shared_ptr<Parked>& parked) {
  std::lock_guard lk(mu_);
  if (parked->delivery) {
    // The request was handed over just as the wait gave up; deliveries happen under mu_, so it is
    // in the queue by now.
    resolveLocked(*parked->delivery, false);
    return;
  }
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  std::erase(it->second, parked);
  if (it->second.empty()) waiters_.erase(it);
}

void Broker::resolveLocked(Delivery& delivery, bool returned) {
  if (returned) delivery.returned = true;
  if (--delivery.outstanding > 0 || delivery.returned) return;
  // No wait of this delivery returned the request: keep it for the next wait of the same step
  // attempt, ahead of whatever the agent posted since.
  if (closed_.contains(delivery.dispatchID) ||
      generations_[delivery.dispatchID] != delivery.generation) {
    return;
  }
  std::vector<StepEvent>& recorded = events_[delivery.key];
  recorded.insert(recorded.begin(), delivery.request.Events.begin(), delivery.request.Events.end());
}

size_t Broker::ParkedWaits(const std::string& dispatchID, const std::string& stepID) const {
  std::lock_guard lk(mu_);
  auto it = waiters_.find(stepKey(dispatchID, stepID));
  return it == waiters_.end() ? 0 : it->second.size();
}

}  // namespace qv::workflow::progress
