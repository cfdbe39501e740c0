/*
 * The main wait here races a step's completion request, fetched by a task of its own, against the
 * agent's result arriving on a channel, and gives a late request a short grace once the agent is
 * done. The task hands its outcome over through a one-slot channel and is cancelled and joined
 * before the queue is read for the last time, so no outcome is lost and nothing still uses the
 * caller's waiter after the return. The other functions hold no state: they time retries, judge a
 * failed result by its status and error text, place a turn's time limit and fold results together.
 */
#include "workflow/engine/turn_wait.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"
#include "agent/usage_sum.h"
#include "agent/taskfailure/classify.h"
#include "workflow/engine/session_continuity.h"

namespace qv::workflow::engine {

namespace {

namespace text = base::text;
namespace taskfailure = agent::taskfailure;

// One call of WaitForCompletionRequest.
struct WaitOutcome {
  // Err decides: when it is set, Request is empty.
  CompletionRequest Request;
  std::optional<Error> Err;
};

// Turns errors and exceptions alike into a value. On the wait task an escaping exception would end
// the process through std::terminate; the last ask in WaitForStepRequestOrAgentDone runs on the
// caller's thread and gets the same treatment.
WaitOutcome CallWaiter(StepCompletionWaiter& waiter, const Context& ctx,
                       const std::string& dispatch_id, const std::string& step_id) {
  try {
    Result<CompletionRequest> got = waiter.WaitForCompletionRequest(ctx, dispatch_id, step_id);
    if (!got) return {CompletionRequest{}, got.error()};
    return {std::move(*got), std::nullopt};
  } catch (const std::exception& e) {
    return {CompletionRequest{},
            Error::New(std::string("wait for completion request: ") + e.what())};
  } catch (...) {
    return {CompletionRequest{}, Error::New("wait for completion request: unknown exception")};
  }
}

StepWaitResult FromOutcome(WaitOutcome o, bool agent_finished, AgentResult agent) {
  StepWaitResult r;
  r.Request = std::move(o.Request);
  r.AgentFinished = agent_finished;
  r.Agent = std::move(agent);
  r.Err = std::move(o.Err);
  return r;
}

bool IsTransientCategory(std::string_view category) {
  return category == taskfailure::kProviderNetwork ||
         category == taskfailure::kProviderServerError ||
         category == taskfailure::kProviderCapacityOrRateLimit;
}

const std::vector<std::string>& ClientErrorCodes() {
  static const std::vector<std::string> kCodes{"400", "401", "402", "403", "404"};
  return kCodes;
}

}  // namespace

StepWaitResult WaitForStepRequestOrAgentDone(const Context& ctx, StepCompletionWaiter& waiter,
                                             const std::string& dispatch_id,
                                             const std::string& step_id,
                                             const Chan<AgentResult>& agent_results, Clock& clock) {
  auto [child, cancel] = Context::WithCancel(ctx);
  // One slot is enough because the task sends once. TrySend therefore finds room, and the outcome
  // stays queued after the task has ended.
  Chan<WaitOutcome> waits(1);
  // The waiter is captured by reference, so the task must be joined before this function returns.
  // The jthread's own stop request wouldn't wake the waiter, which watches the child context:
  // cancel has to come before join.
  std::jthread task([&waiter, child = child, dispatch_id, step_id, waits] {
    waits.TrySend(CallWaiter(waiter, child, dispatch_id, step_id));
  });
  // Ends the broker wait and joins its task; after this the task's outcome, if any, is queued.
  auto stop_task = [&cancel, &task] {
    cancel();
    if (task.joinable()) task.join();
  };

  for (;;) {
    // The answer is the position of the ready channel, 0 for agent_results and 1 for waits, or
    // negative when ctx has ended.
    const int ready = Select(ctx, agent_results, waits);
    if (ready < 0) {
      stop_task();
      StepWaitResult r;
      r.Err = ctx.Err().value_or(Error::Of(base::kErrCanceled));
      return r;
    }
    if (ready == 1) {
      std::optional<WaitOutcome> got = waits.TryRecv();
      if (!got) continue;
      stop_task();
      return FromOutcome(std::move(*got), false, AgentResult{});
    }
    std::optional<AgentResult> agent = agent_results.TryRecv();
    if (!agent) {
      // An empty receive from an open channel means there was nothing to take after all, so the
      // wait starts over. From a closed one no result can follow, and a failed result is made up
      // in its place.
      if (!agent_results.Closed()) continue;
      agent = AgentResult{std::string(agent::providers::kAgentFailed),
                          "",
                          "",
                          "agent turn ended without a result",
                          "",
                          {},
                          {}};
    }
    // Both channels may have been ready when Select named the agent. A queued outcome is then
    // taken at once, without spending the grace.
    if (std::optional<WaitOutcome> got = waits.TryRecv()) {
      stop_task();
      return FromOutcome(std::move(*got), true, std::move(*agent));
    }
    // The agent has finished: give a trailing completion request its grace.
    Chan<int> grace(1);
    // The callback holds its own copy of the channel, so it doesn't depend on this frame if it
    // fires while the timer is being stopped.
    std::unique_ptr<base::ClockTimer> timer =
        clock.AfterFunc(kCompletionGrace, [grace] { grace.TrySend(1); });
    const int which = Select(ctx, waits, grace);
    timer->Stop();
    stop_task();
    // Whatever the task returned comes first: a request handed to it as it was cancelled, or the
    // end of ctx.
    if (std::optional<WaitOutcome> got = waits.TryRecv(); got && (which != 1 || !got->Err)) {
      return FromOutcome(std::move(*got), true, std::move(*agent));
    }
    if (which < 0) {
      return FromOutcome(
          WaitOutcome{CompletionRequest{}, ctx.Err().value_or(Error::Of(base::kErrCanceled))}, true,
          std::move(*agent));
    }
    // The grace ended: take a request the broker kept back as the wait was cancelled.
    auto [ended, end_now] = Context::WithCancel(ctx);
    // Cancelled before the call, so the waiter can hand over a request it already holds but has no
    // time to wait for a new one. An error here just means there was none.
    end_now();
    WaitOutcome kept = CallWaiter(waiter, ended, dispatch_id, step_id);
    if (!kept.Err) return FromOutcome(std::move(kept), true, std::move(*agent));
    return FromOutcome(WaitOutcome{}, true, std::move(*agent));
  }
}

bool WaitForProviderRetry(const Context& ctx, Duration delay, Clock& clock) {
  if (ctx.Done()) return false;
  if (delay <= Duration::zero()) return true;
  Chan<int> fired(1);
  std::unique_ptr<base::ClockTimer> timer = clock.AfterFunc(delay, [fired] { fired.TrySend(1); });
  // Select gives 0 for the timer and a negative value for the end of ctx, so a cancelled wait
  // returns early with false.
  const int ready = Select(ctx, fired);
  timer->Stop();
  return ready == 0;
}

std::vector<Duration> ProviderRetrySchedule(Duration provider_retry_delay) {
  using std::chrono::seconds;
  if (provider_retry_delay > Duration::zero()) {
    return {provider_retry_delay, provider_retry_delay, provider_retry_delay};
  }
  // The length of the list is the number of retries: five here, 218 s of waiting in all, against
  // three for a configured delay.
  return {seconds(3), seconds(5), seconds(30), seconds(60), seconds(120)};
}

bool ContainsStatusCode(std::string_view text, const std::vector<std::string>& codes) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string_view run = text.substr(i, j - i);
    if (std::find(codes.begin(), codes.end(), run) != codes.end()) return true;
    // Continues after the whole run, so no tail of it is tried: "14030" is compared once and never
    // as "4030" or "030". In "v1.403" the runs are "1" and then "403".
    i = j;
  }
  return false;
}

bool IsTransientProviderFailure(const AgentResult& result) {
  if (result.Status != agent::providers::kAgentFailed) return false;
  const std::string_view err = text::TrimUnicodeSpace(result.Error);
  if (err.empty()) return false;
  // Checked ahead of the category, so "HTTP 403 rate limit" is final whatever its wording would be
  // classified as.
  if (ContainsStatusCode(text::ToLower(err), ClientErrorCodes())) return false;
  return IsTransientCategory(taskfailure::Classify(err));
}

FailureMetadata FailureMetadataForAgentResult(const AgentResult& result) {
  if (result.Status != agent::providers::kAgentFailed) return {};
  const std::string_view err = text::TrimUnicodeSpace(result.Error);
  if (err.empty()) return {};
  // Tested before the classifier, since a lost session calls for recovery whatever category its
  // text would get.
  if (IsResumeSessionUnavailable(result)) return {"runtime_recovery", "EXECUTOR", true};
  FailureMetadata m;
  m.Category = taskfailure::Classify(err);
  // Here the category alone sets the flag; the status codes aren't looked at separately. The
  // second group is also the executor's matter but isn't retryable, and the remaining categories
  // leave Scope empty.
  if (IsTransientCategory(m.Category)) {
    m.Scope = "EXECUTOR";
    m.Retryable = true;
  } else if (m.Category == taskfailure::kMissingConfig ||
             m.Category == taskfailure::kProviderQuotaLimit ||
             m.Category == taskfailure::kProviderAuthOrAccess ||
             m.Category == taskfailure::kRuntimeMissingExecutable ||
             m.Category == taskfailure::kRuntimeVersionUnsupported ||
             m.Category == taskfailure::kModelNotFoundOrUnavailable) {
    m.Scope = "EXECUTOR";
  }
  return m;
}

bool ApplyProviderTurnTimeout(std::string_view provider, ExecOptions& options, Duration timeout) {
  options.Timeout = timeout;
  // Both limits are written on either path, so a value left in options from an earlier turn can't
  // apply beside the new one.
  options.SemanticInactivityTimeout = Duration::zero();
  const std::string name = text::ToLower(text::TrimUnicodeSpace(provider));
  if (name == "codex" || name == "zelto") {
    options.Timeout = Duration::zero();
    options.SemanticInactivityTimeout = timeout;
    return false;
  }
  return timeout > Duration::zero();
}

AgentResult MergeAgentResult(AgentResult acc, const AgentResult& next) {
  if (!next.Status.empty()) acc.Status = next.Status;
  if (!next.SessionID.empty()) acc.SessionID = next.SessionID;
  if (!next.Error.empty()) acc.Error = next.Error;
  if (!next.Output.empty()) {
    if (!acc.Output.empty()) acc.Output += "\n";
    acc.Output += next.Output;
  }
  // The search covers ids just added, so repeats within next are dropped too. Repeats already in
  // acc stay: {1, 2, 2} with {2, 3} gives {1, 2, 2, 3}.
  for (int64_t id : next.GuidanceIDs) {
    if (std::find(acc.GuidanceIDs.begin(), acc.GuidanceIDs.end(), id) == acc.GuidanceIDs.end()) {
      acc.GuidanceIDs.push_back(id);
    }
  }
  for (const auto& [model, usage] : next.Usage) {
    // A model new to acc starts from a zeroed entry, so its sums equal next's figures.
    agent::providers::TokenUsage& sum = acc.Usage[model];
    sum.InputTokens = agent::SaturatingAdd(sum.InputTokens, usage.InputTokens);
    sum.OutputTokens = agent::SaturatingAdd(sum.OutputTokens, usage.OutputTokens);
    sum.CacheReadTokens = agent::SaturatingAdd(sum.CacheReadTokens, usage.CacheReadTokens);
    sum.CacheWriteTokens = agent::SaturatingAdd(sum.CacheWriteTokens, usage.CacheWriteTokens);
  }
  return acc;
}

}  // namespace qv::workflow::engine
