/*
 * Passes completion requests from AppendStepEvent to waits through two tables with the same keys:
 * one for recorded events, one for parked waits. A wait searches the events and parks under a
 * single lock, and an append records and looks for waits under that lock too, so neither can slip
 * past the other. Waits served together share one Delivery; ResolveLocked counts them down, and
 * the last one decides whether the request is recorded again.
 */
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

std::string Broker::StepKey(const std::string& dispatch_id, const std::string& step_id) {
  // The NUL keeps one dispatch's keys from being a prefix of another's ("1" and "12").
  std::string key = dispatch_id;
  key.push_back('\0');
  key += step_id;
  return key;
}

Result<std::string> Broker::IssueDispatchToken(const std::string& dispatch_id) {
  if (dispatch_id.empty()) return Fail(Error::New("dispatch ID is required"));
  // One random byte makes two hex digits, so 64 characters need 32 bytes. The token is drawn
  // before the lock is taken, which keeps the random source out of the critical section.
  std::string token = base::hash::RandomHex(kDispatchTokenLength / 2);
  std::lock_guard lk(mu_);
  tokens_[dispatch_id] = token;
  closed_.erase(dispatch_id);
  return token;
}

Status Broker::VerifyDispatchToken(const Context&, const std::string& dispatch_id,
                                   const std::string& token) {
  bool valid = false;
  if (!dispatch_id.empty() && !token.empty()) {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(dispatch_id);
    // An unknown dispatch fails the first test, so the iterator is not dereferenced. Each kind of
    // refusal ends in the same message.
    valid = it != tokens_.end() && base::hash::ConstantTimeEqual(it->second, token);
  }
  if (!valid) return Fail(Error::New("invalid dispatch token"));
  return Ok();
}

void Broker::BeginStepAttempt(const std::string& dispatch_id, const std::string& step_id,
                              int64_t attempt) {
  if (dispatch_id.empty() || step_id.empty()) return;
  std::lock_guard lk(mu_);
  active_steps_[dispatch_id] = ActiveStepAttempt{step_id, attempt};
  closed_.erase(dispatch_id);
  // A completion request left over from an earlier attempt would otherwise satisfy the new
  // attempt's first wait at once. Events of the dispatch's other steps stay.
  events_.erase(StepKey(dispatch_id, step_id));
  // Makes requests already handed to a wait outdated, so ResolveLocked will not record them again
  // under the new attempt.
  ++generations_[dispatch_id];
}

void Broker::EndDispatch(const std::string& dispatch_id) {
  if (dispatch_id.empty()) return;
  std::lock_guard lk(mu_);
  active_steps_.erase(dispatch_id);
  tokens_.erase(dispatch_id);
  closed_.insert(dispatch_id);
  ++generations_[dispatch_id];
  const std::string prefix = dispatch_id + '\0';
  // The map is sorted, so the keys with this prefix lie next to each other and the loop can stop
  // at the first that differs. Ending "1" does not reach the keys of "12", whose second character
  // is not NUL.
  for (auto it = events_.lower_bound(prefix);
       it != events_.end() && it->first.starts_with(prefix);) {
    it = events_.erase(it);
  }
}

Status Broker::AppendStepEvent(const Context&, const std::string& dispatch_id,
                               const StepEvent& event) {
  if (dispatch_id.empty()) return Fail(Error::New("dispatch ID is required"));
  if (event.StepID.empty()) return Fail(Error::New("step ID is required"));
  if (event.Type.empty()) return Fail(Error::New("event type is required"));

  std::lock_guard lk(mu_);
  if (closed_.contains(dispatch_id)) return Fail(Error::New("dispatch is no longer active"));
  // Without an active attempt, events for any step and attempt number are accepted.
  if (auto it = active_steps_.find(dispatch_id);
      it != active_steps_.end() && !it->second.StepID.empty()) {
    const ActiveStepAttempt& active = it->second;
    if (event.StepID != active.StepID) {
      return Fail(
          Errorf("step {} is not active; current active step is {}", event.StepID, active.StepID));
    }
    // Zero stands for "not given" and passes while the active attempt is at most 1. During attempt
    // 2, an event with 0 is refused as incomplete and one with 1 or 3 as not current.
    if (event.StepAttempt == 0) {
      if (active.Attempt > 1) {
        return Fail(Errorf("stepAttempt is required for active attempt {}", active.Attempt));
      }
    } else if (event.StepAttempt != active.Attempt) {
      return Fail(Errorf("step attempt {} is stale; current active attempt is {}",
                         event.StepAttempt, active.Attempt));
    }
  }

  const std::string key = StepKey(dispatch_id, event.StepID);
  // The reference stays valid until the entry is erased at the end, after the request below has
  // copied the events.
  std::vector<StepEvent>& recorded = events_[key];
  recorded.push_back(event);
  if (event.Type != stepevent::kStepEventCompletionRequested) return Ok();

  auto parked = waiters_.find(key);
  if (parked == waiters_.end() || parked->second.empty()) return Ok();

  auto delivery = std::make_shared<Delivery>();
  delivery->Request = CompletionRequest{event.StepID, event.EvidenceRefs, recorded};
  delivery->DispatchID = dispatch_id;
  delivery->Key = key;
  // Noted at handover, so that a later BeginStepAttempt or EndDispatch can be recognised by a
  // different number.
  delivery->Generation = generations_[dispatch_id];
  delivery->Outstanding = parked->second.size();
  for (const std::shared_ptr<Parked>& wait : parked->second) {
    // RemoveWaiter reads this under the same lock to tell a wait that was served from one that is
    // still parked.
    wait->Delivery = delivery;
    // Each queue is fresh and holds one request, so this never waits.
    wait->Queue.TrySend(delivery->Request);
    wait->Queue.Close();
  }
  waiters_.erase(parked);
  events_.erase(key);
  return Ok();
}

Result<CompletionRequest> Broker::WaitForCompletionRequest(const Context& ctx,
                                                           const std::string& dispatch_id,
                                                           const std::string& step_id) {
  if (dispatch_id.empty()) return Fail(Error::New("dispatch ID is required"));
  if (step_id.empty()) return Fail(Error::New("step ID is required"));
  const std::string key = StepKey(dispatch_id, step_id);
  auto parked = std::make_shared<Parked>();
  {
    std::lock_guard lk(mu_);
    auto it = events_.find(key);
    if (it != events_.end()) {
      size_t at = FirstCompletionRequest(it->second);
      if (at != std::string::npos) {
        std::vector<StepEvent>& recorded = it->second;
        CompletionRequest request{
            step_id, recorded[at].EvidenceRefs,
            std::vector<StepEvent>(recorded.begin(), recorded.begin() + at + 1)};
        // Takes the request and what precedes it. From a, done, b, done the first request is at
        // index 1, so two events go and b, done stay for the next wait.
        recorded.erase(recorded.begin(), recorded.begin() + at + 1);
        if (recorded.empty()) events_.erase(it);
        return request;
      }
    }
    // Must happen under the lock that covered the search above; an append in between would find no
    // wait, and this one would sleep although its request is recorded.
    waiters_[key].push_back(parked);
  }

  // Blocks without holding mu_, which AppendStepEvent needs in order to deliver.
  std::optional<CompletionRequest> got = parked->Queue.Recv(ctx);
  if (got) {
    std::lock_guard lk(mu_);
    ResolveLocked(*parked->Delivery, true);
    return std::move(*got);
  }
  // Runs before the error is returned, so the caller's next wait already finds a request that was
  // put back.
  RemoveWaiter(key, parked);
  return Fail(ctx.Err().value_or(Error::Of(base::kErrCanceled)));
}

void Broker::RemoveWaiter(const std::string& key, const std::shared_ptr<Parked>& parked) {
  std::lock_guard lk(mu_);
  if (parked->Delivery) {
    // The request was handed over just as the wait gave up; deliveries happen under mu_, so it is
    // in the queue by now.
    ResolveLocked(*parked->Delivery, false);
    return;
  }
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  std::erase(it->second, parked);
  if (it->second.empty()) waiters_.erase(it);
}

void Broker::ResolveLocked(Delivery& delivery, bool returned) {
  // Set before the countdown, so that whichever wait resolves last knows that some wait returned
  // the request.
  if (returned) delivery.Returned = true;
  // With two waits, one cancelled and one served, the count goes from 2 to 1 and then to 0;
  // Returned is true by then and nothing is put back. If both were cancelled, the second goes on
  // to record the request again.
  if (--delivery.Outstanding > 0 || delivery.Returned) return;
  // No wait of this delivery returned the request: keep it for the next wait of the same step
  // attempt, ahead of whatever the agent posted since.
  if (closed_.contains(delivery.DispatchID) ||
      generations_[delivery.DispatchID] != delivery.Generation) {
    return;
  }
  std::vector<StepEvent>& recorded = events_[delivery.Key];
  recorded.insert(recorded.begin(), delivery.Request.Events.begin(), delivery.Request.Events.end());
}

size_t Broker::ParkedWaits(const std::string& dispatch_id, const std::string& step_id) const {
  std::lock_guard lk(mu_);
  auto it = waiters_.find(StepKey(dispatch_id, step_id));
  return it == waiters_.end() ? 0 : it->second.size();
}

}  // namespace qv::workflow::progress
