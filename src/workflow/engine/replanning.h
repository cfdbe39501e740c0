// Workflow replanning: sending a dispatch's workflow back to an earlier step.
//
// A rework request comes from an agent reply's workflow-effect marker, from a comment interaction
// or from a "COMMENT_REWORK" dispatch. ApplyStepExecutionPlan turns it into a new execution plan
// of the progress document: steps before the target are reused (or stay skipped), the target and
// everything after it run again, and the plan revision goes up by one.
//
// Both operations are pure and write nothing. A caller that gets an applied plan takes the new
// progress as its own, emits the events in order (stopping at the first emit error, which it
// returns) and then writes the progress document.
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::engine {

// Plan statuses of a step.
inline constexpr std::string_view kPlanRun = "RUN";
inline constexpr std::string_view kPlanReused = "REUSED";
inline constexpr std::string_view kPlanSkipped = "SKIPPED";
inline constexpr std::string_view kPlanStale = "STALE";  // in events only

// A rework request. Its JSON form (the runtime result's "workflowPlan" metadata) leaves out every
// empty key.
struct WorkflowPlanRequest {
  int64_t TargetAgentID = 0;
  std::string TargetStepID;
  std::string TargetStepHint;
  std::string Reason;
  std::vector<int64_t> SourceGuidanceIDs;
  std::string PlanDispatchID;  // makes a repeated application a no-op

  bool operator==(const WorkflowPlanRequest&) const = default;
};
constexpr auto FieldsOf(const WorkflowPlanRequest*) {
  return base::json::Fields{
      base::json::Member{"targetAgentId", &WorkflowPlanRequest::TargetAgentID,
                         base::json::kOmitEmpty},
      base::json::Member{"targetStepId", &WorkflowPlanRequest::TargetStepID,
                         base::json::kOmitEmpty},
      base::json::Member{"targetStepHint", &WorkflowPlanRequest::TargetStepHint,
                         base::json::kOmitEmpty},
      base::json::Member{"reason", &WorkflowPlanRequest::Reason, base::json::kOmitEmpty},
      base::json::Member{"sourceGuidanceIds", &WorkflowPlanRequest::SourceGuidanceIDs,
                         base::json::kOmitEmpty},
      base::json::Member{"planDispatchId", &WorkflowPlanRequest::PlanDispatchID,
                         base::json::kOmitEmpty},
  };
}

void to_json(base::json::Value& j, const WorkflowPlanRequest& r);

// One event that records a plan change, for the event emitter.
struct StepPlanEvent {
  std::string Type;
  base::json::Value Payload;  // an object

  bool operator==(const StepPlanEvent&) const = default;
};

// The rework request of a reply holding exactly one valid "REWORK" marker (targets and reason
// trimmed); nullopt for any other reply.
std::optional<WorkflowPlanRequest> WorkflowPlanTarget(std::string_view reply);

struct StepExecutionPlan {
  sdlc::Progress Progress;
  std::vector<StepPlanEvent> Events;  // reuse and stale events in step order, the plan event last
  bool Applied = false;
};

// Applies the request to `progress`. Not applied (progress unchanged, no events) when the target
// id names no step, when the request's non-empty PlanDispatchID is the progress's, or, without a
// PlanDispatchID, when the effective target is already planned to run.
StepExecutionPlan ApplyStepExecutionPlan(sdlc::Progress progress,
                                         const WorkflowPlanRequest& request);

}  // namespace qv::workflow::engine
