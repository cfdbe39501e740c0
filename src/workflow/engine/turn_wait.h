// The small operations around one agent turn: waiting for whichever comes first, the step's
// completion request or the end of the agent's turn; the provider retry wait and the test that
// tells a transient provider failure from a final one; the failure metadata a failed agent result
// gives a dispatch's result; where a turn's time limit goes in the run options; and the folding of
// several agent results into one.
//
// Every delay comes from the given Clock so that tests drive them with a FakeClock.
//
// Thread-safety: the pure functions may be called from any thread. The two waits run on the
// caller's task; WaitForStepRequestOrAgentDone starts one task of its own and joins it before it
// returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/stepevent/waiter.h"
#include "agent/providers/types.h"

namespace qv::workflow::engine {

using agent::providers::AgentResult;
using agent::providers::ExecOptions;
using stepevent::CompletionRequest;
using stepevent::StepCompletionWaiter;

// How long a completion request may trail the end of the agent's turn and still be taken.
inline constexpr std::chrono::milliseconds kCompletionGrace{100};

// The outcome of WaitForStepRequestOrAgentDone. Err is the waiter's own error or the context's.
struct StepWaitResult {
  CompletionRequest Request;  // empty (no step id, no events) when none came
  bool AgentFinished = false;
  AgentResult Agent;  // empty unless AgentFinished
  std::optional<Error> Err;
};

// Waits for the first of: the end of ctx (its error, agent not finished), the step's completion
// request while the agent still runs (the request, agent not finished, an empty agent result), or
// the agent's result from `agent_results`. After the agent's result the request is awaited for
// kCompletionGrace more; without one in time the answer is an empty request, agent finished and
// no error. A request the broker kept back as the grace ended is still taken: the broker is asked
// once more with an ended context after the wait task has been joined. The wait task is joined on
// every way out, so none outlives the call; the waiter must return once its context ends. An
// exception thrown by the waiter becomes the wait's error. `agent_results` closed without a value
// counts as a failed agent turn.
StepWaitResult WaitForStepRequestOrAgentDone(const Context& ctx, StepCompletionWaiter& waiter,
                                             const std::string& dispatch_id,
                                             const std::string& step_id,
                                             const Chan<AgentResult>& agent_results,
                                             Clock& clock = RealClock());

// True when `delay` elapsed, false when ctx ended first. A delay of zero or less elapses at once
// (unless ctx has already ended). The timer is stopped on every way out.
bool WaitForProviderRetry(const Context& ctx, Duration delay, Clock& clock = RealClock());

// The wait before each retry of a step after a transient provider failure: three times
// `ProviderRetryDelay` when that is positive, else 3 s, 5 s, 30 s, 60 s and 120 s.
std::vector<Duration> ProviderRetrySchedule(Duration provider_retry_delay);

// True for a "failed" result with a non-blank error that names none of the HTTP status codes 400
// to 404 and classifies as a network, server-error or capacity/rate-limit failure.
bool IsTransientProviderFailure(const AgentResult& result);

// True when one of `codes` equals one of the maximal runs of the digits 0-9 in `text` ("v1.403"
// holds 403, "4031" does not).
bool ContainsStatusCode(std::string_view text, const std::vector<std::string>& codes);

// What a failed agent result contributes to a failed dispatch's result.
struct FailureMetadata {
  std::string Category;
  std::string Scope;
  bool Retryable = false;

  bool operator==(const FailureMetadata&) const = default;
};

// Empty for a result that is not "failed" or has a blank error; "runtime_recovery", "EXECUTOR",
// retryable when the native session could not be resumed; else the classified category with the
// scope and flag that category carries.
FailureMetadata FailureMetadataForAgentResult(const AgentResult& result);

// Puts the turn's time limit into `options`: as SemanticInactivityTimeout for codex and zelto
// (answering false), as Timeout for every other provider (answering true when the timeout is
// positive: the caller then also puts a deadline of that length on the turn's context).
bool ApplyProviderTurnTimeout(std::string_view provider, ExecOptions& options, Duration timeout);

// `next` folded into `acc`: Status, SessionID and Error replaced when next's is not empty, Output
// appended after a line feed, FinalResponse kept, new GuidanceIDs appended in order, Usage summed
// per model.
AgentResult MergeAgentResult(AgentResult acc, const AgentResult& next);

}  // namespace qv::workflow::engine
