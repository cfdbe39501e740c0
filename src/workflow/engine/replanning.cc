/*
 * Reads a rework request out of an agent reply and works out, on a copy of the progress document,
 * which steps are kept and which run again. The two halves meet only in WorkflowPlanRequest, so a
 * request built elsewhere takes the same path. Applying one first settles the step to restart
 * from, then rules out repeats, and only then changes steps, so each early return hands the
 * progress back untouched.
 */
#include "workflow/engine/replanning.h"

#include <utility>

#include "base/json_fields.h"
#include "base/unicode.h"
#include "agent/providers/workflow_effect.h"

namespace qv::workflow::engine {

namespace {

namespace json = base::json;
namespace text = base::text;

// Takes the attempt from Attempt, not SourceAttempt, so the payload is right even when it is built
// before SourceAttempt has been updated.
json::Value StepEventPayload(const sdlc::WorkflowStep& step, std::string_view plan_status) {
  return json::Value{{"stepId", step.ID},
                     {"stepKey", step.ID},
                     {"sourceAttempt", step.Attempt},
                     {"planStatus", plan_status}};
}

}  // namespace

void to_json(json::Value& j, const WorkflowPlanRequest& r) {
  j = json::FieldsFor<WorkflowPlanRequest>().ToValue(r);
}

std::optional<WorkflowPlanRequest> WorkflowPlanTarget(std::string_view reply) {
  std::optional<agent::providers::WorkflowEffect> effect =
      agent::providers::ParseWorkflowEffect(reply);
  if (!effect || effect->Effect != agent::providers::kEffectRework) return std::nullopt;
  // The guidance ids and the plan dispatch id are not part of the marker and stay empty here.
  WorkflowPlanRequest r;
  r.TargetAgentID = effect->TargetAgentID;
  r.TargetStepID = std::string(text::TrimUnicodeSpace(effect->TargetStepID));
  r.TargetStepHint = std::string(text::TrimUnicodeSpace(effect->TargetStepHint));
  r.Reason = std::string(text::TrimUnicodeSpace(effect->Reason));
  return r;
}

StepExecutionPlan ApplyStepExecutionPlan(sdlc::Progress progress,
                                         const WorkflowPlanRequest& request) {
  StepExecutionPlan plan;
  std::vector<sdlc::WorkflowStep>& steps = progress.Steps;
  // The size serves as "not found". Only the step id is matched, so a request that has just a hint
  // changes nothing; with duplicate ids the first step wins.
  size_t target = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].ID == request.TargetStepID) {
      target = i;
      break;
    }
  }
  if (target == steps.size()) {
    plan.Progress = std::move(progress);
    return plan;
  }
  // The earliest unfinished step before the target runs again too.
  size_t effective = target;
  // With states completed, failed, completed, pending and the third step as target, the scan stops
  // at index 1, so the failed second step becomes the restart point.
  for (size_t i = 0; i < target; ++i) {
    if (steps[i].State != sdlc::kStatusCompleted && steps[i].State != sdlc::kStatusSkipped) {
      effective = i;
      break;
    }
  }
  const sdlc::WorkflowStep& eff = steps[effective];
  // The check for an empty id matters: two empty ids would otherwise compare equal and block every
  // request without one.
  const bool already_applied =
      !request.PlanDispatchID.empty() && request.PlanDispatchID == progress.PlanDispatchID;
  // Without an id, a repeat is recognised by the restart step itself: planned to run and not
  // finished yet. Once it has finished or failed, the same request applies again.
  const bool already_planned =
      request.PlanDispatchID.empty() && eff.PlanStatus == kPlanRun &&
      (eff.State == sdlc::kStatusPending || eff.State == sdlc::kStateInProgress);
  if (already_applied || already_planned) {
    plan.Progress = std::move(progress);
    return plan;
  }

  for (size_t i = 0; i < steps.size(); ++i) {
    sdlc::WorkflowStep& step = steps[i];
    if (i < effective) {
      step.SourceAttempt = step.Attempt;
      if (step.State == sdlc::kStatusSkipped) {
        step.PlanStatus = std::string(kPlanSkipped);
      } else {
        step.PlanStatus = std::string(kPlanReused);
        plan.Events.push_back({"step.reused", StepEventPayload(step, kPlanReused)});
      }
      continue;
    }
    if (step.State == sdlc::kStatusSkipped) {
      step.PlanStatus = std::string(kPlanSkipped);
      continue;
    }
    // Must look at the state before it is reset below. A pending step has no earlier outcome to
    // declare stale, so it gets no event.
    if (step.State != sdlc::kStatusPending) {
      plan.Events.push_back({"step.stale", StepEventPayload(step, kPlanStale)});
    }
    // Attempt itself is kept, so numbering carries on from the earlier runs, while SourceAttempt
    // notes the last one before this plan.
    step.SourceAttempt = step.Attempt;
    step.PlanStatus = std::string(kPlanRun);
    step.State = std::string(sdlc::kStatusPending);
    step.StartedAt.clear();
    step.CompletedAt.clear();
    step.GateVerdict.clear();
    step.EvidenceRefs.clear();
  }
  progress.CurrentStepID = steps[effective].ID;
  progress.PlanRevision += 1;
  // Stored even when empty, which wipes the id of an earlier plan.
  progress.PlanDispatchID = request.PlanDispatchID;

  // Built after the loop so that it shows the new statuses, and before progress is moved into the
  // result. It covers all steps, including skipped ones that have no event of their own.
  json::Value step_list = json::Value::array();
  for (const sdlc::WorkflowStep& step : steps) {
    step_list.push_back(json::Value{{"stepKey", step.ID},
                                    {"name", step.Name},
                                    {"planStatus", step.PlanStatus},
                                    {"sourceAttempt", step.SourceAttempt}});
  }
  plan.Events.push_back(
      {"workflow.plan_applied", json::Value{{"revision", progress.PlanRevision},
                                            {"targetStepId", progress.CurrentStepID},
                                            {"requestedTargetStepId", request.TargetStepID},
                                            {"reason", request.Reason},
                                            {"sourceGuidanceIds", request.SourceGuidanceIDs},
                                            {"steps", std::move(step_list)}}});
  plan.Progress = std::move(progress);
  plan.Applied = true;
  return plan;
}

}  // namespace qv::workflow::engine
