// The workflow engine's view of the progress broker.
//
// The engine waits for a step's completion request through StepCompletionWaiter. A waiter that
// also tracks step attempts (the process's progress broker does) implements StepAttemptTracker;
// the engine tests for it on its completion waiter and calls it only when present:
//
//   if (auto* tracker = dynamic_cast<StepAttemptTracker*>(waiter)) tracker->BeginStepAttempt(...);
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "workflow/stepevent/step_event.h"

namespace qv::workflow::stepevent {

class StepCompletionWaiter {
 public:
  virtual ~StepCompletionWaiter() = default;
  // Blocks until the agent asks for the completion of the step, or the context ends (its error).
  virtual Result<CompletionRequest> WaitForCompletionRequest(const Context& ctx,
                                                             const std::string& dispatch_id,
                                                             const std::string& step_id) = 0;
};

class StepAttemptTracker {
 public:
  virtual ~StepAttemptTracker() = default;
  // Called before each agent turn of a step.
  virtual void BeginStepAttempt(const std::string& dispatch_id, const std::string& step_id,
                                int64_t attempt) = 0;
  // Called on every way out of the dispatch's workflow.
  virtual void EndDispatch(const std::string& dispatch_id) = 0;
};

}  // namespace qv::workflow::stepevent
