// The workflow definition a task package carries ("sdlc.json") and the progress document the
// daemon keeps for every attempt ("sdlc-progress.json" in the attempt's state directory).
//
// LoadWorkflow builds a Progress from the definition (a one-step workflow when the package has
// none); the workflow loop marks steps, rewrites the document after every change of step state
// and rebuilds the step state machine from it with ControllerSteps; the prompt renderers read the
// plan from LoadWorkflow. The document travels inside checkpoints, so its form is a stored format.
//
// Thread-safety: none; a Progress is owned by the task that runs the dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "workflow/sdlc/controller.h"
#include "workflow/sdlc/gate_policy.h"

namespace qv::workflow::sdlc {

// The state of a step in the documents: one of the Controller's step statuses (pending,
// verifying, completed, fix_required, blocked, cancelled, failed, skipped), or kStateInProgress
// for a step that is executing. An empty state reads as "pending"; "verifying" is understood when
// read but not written by the daemon. IsTerminalStatus tells the finished ones.
using StepState = std::string;
inline constexpr std::string_view kStateInProgress = "in_progress";

// What the work as a whole must deliver. Each key is left out when empty or false.
struct OutputContract {
  std::vector<std::string> TaskSpecificSuccessArtifacts;
  std::vector<std::string> TaskSpecificFailureArtifacts;
  bool DeliveryEvidenceRequired = false;
  bool ReviewerHandoffRequired = false;

  bool operator==(const OutputContract&) const = default;
};
constexpr auto FieldsOf(const OutputContract*) {
  return base::json::Fields{
      base::json::Member{"taskSpecificSuccessArtifacts",
                         &OutputContract::TaskSpecificSuccessArtifacts, base::json::kOmitEmpty},
      base::json::Member{"taskSpecificFailureArtifacts",
                         &OutputContract::TaskSpecificFailureArtifacts, base::json::kOmitEmpty},
      base::json::Member{"deliveryEvidenceRequired", &OutputContract::DeliveryEvidenceRequired,
                         base::json::kOmitEmpty},
      base::json::Member{"reviewerHandoffRequired", &OutputContract::ReviewerHandoffRequired,
                         base::json::kOmitEmpty},
  };
}

// One step of the plan. The fields from Attempt on are run-time fields that the workflow loop and
// re-planning fill; a definition may already hold them and they stay. Optional keys are written
// only when set; "id" and "gatePolicy" (as an object) always.
struct WorkflowStep {
  std::string ID;
  std::string Name;
  std::string Kind;
  StepState State;
  std::string OwnerRoleCode;
  bool Required = false;
  std::vector<std::string> DependsOn;
  int64_t TimeoutSeconds = 0;
  int64_t RetryBudget = 0;
  sdlc::GatePolicy GatePolicy;
  std::string Instruction;
  std::vector<ChecklistItem> Checklist;
  int64_t Attempt = 0;
  std::string StartedAt;
  std::string CompletedAt;
  std::string GateVerdict;  // "completed", "fix_required" or "failed"
  std::vector<std::string> EvidenceRefs;
  std::string PlanStatus;  // "RUN", "REUSED" or "SKIPPED"
  int64_t SourceAttempt = 0;

  bool operator==(const WorkflowStep&) const = default;
};
constexpr auto FieldsOf(const WorkflowStep*) {
  return base::json::Fields{
      base::json::Member{"id", &WorkflowStep::ID},
      base::json::Member{"name", &WorkflowStep::Name, base::json::kOmitEmpty},
      base::json::Member{"kind", &WorkflowStep::Kind, base::json::kOmitEmpty},
      base::json::Member{"state", &WorkflowStep::State, base::json::kOmitEmpty},
      base::json::Member{"ownerRoleCode", &WorkflowStep::OwnerRoleCode, base::json::kOmitEmpty},
      base::json::Member{"required", &WorkflowStep::Required, base::json::kOmitEmpty},
      base::json::Member{"dependsOn", &WorkflowStep::DependsOn, base::json::kOmitEmpty},
      base::json::Member{"timeoutSeconds", &WorkflowStep::TimeoutSeconds, base::json::kOmitEmpty},
      base::json::Member{"retryBudget", &WorkflowStep::RetryBudget, base::json::kOmitEmpty},
      base::json::Member{"gatePolicy", &WorkflowStep::GatePolicy},
      base::json::Member{"instruction", &WorkflowStep::Instruction, base::json::kOmitEmpty},
      base::json::Member{"checklist", &WorkflowStep::Checklist, base::json::kOmitEmpty},
      base::json::Member{"attempt", &WorkflowStep::Attempt, base::json::kOmitEmpty},
      base::json::Member{"startedAt", &WorkflowStep::StartedAt, base::json::kOmitEmpty},
      base::json::Member{"completedAt", &WorkflowStep::CompletedAt, base::json::kOmitEmpty},
      base::json::Member{"gateVerdict", &WorkflowStep::GateVerdict, base::json::kOmitEmpty},
      base::json::Member{"evidenceRefs", &WorkflowStep::EvidenceRefs, base::json::kOmitEmpty},
      base::json::Member{"planStatus", &WorkflowStep::PlanStatus, base::json::kOmitEmpty},
      base::json::Member{"sourceAttempt", &WorkflowStep::SourceAttempt, base::json::kOmitEmpty},
  };
}

// The content of "sdlc.json" (undeclared keys are ignored).
struct Workflow {
  std::string SDLCID;
  std::string Workflow;
  std::string CurrentStepID;
  std::vector<WorkflowStep> Steps;
  sdlc::OutputContract OutputContract;
  int64_t PlanRevision = 0;
};
constexpr auto FieldsOf(const Workflow*) {
  return base::json::Fields{
      base::json::Member{"sdlcId", &Workflow::SDLCID},
      base::json::Member{"workflow", &Workflow::Workflow},
      base::json::Member{"currentStepId", &Workflow::CurrentStepID},
      base::json::Member{"steps", &Workflow::Steps},
      base::json::Member{"outputContract", &Workflow::OutputContract},
      base::json::Member{"planRevision", &Workflow::PlanRevision},
  };
}

// The progress document: the definition's six fields, then the dispatch of the latest re-plan and
// the time of the last Write (RFC 3339 with nanoseconds, UTC).
struct Progress {
  std::string SDLCID;
  std::string Workflow;
  std::string CurrentStepID;
  std::vector<WorkflowStep> Steps;
  sdlc::OutputContract OutputContract;
  int64_t PlanRevision = 0;
  std::string PlanDispatchID;
  std::string UpdatedAt;

  // Sets the state of Steps[index] (nothing happens for an index outside the list) and replaces
  // its checklist with a copy of `checklist` when that holds at least one item. The current step
  // becomes the marked one, or, when the new state is terminal, the first later step that is not
  // terminal (the marked one when there is none).
  void MarkStep(int64_t index, std::string_view state,
                const std::vector<ChecklistItem>& checklist = {});

  // Replaces the file at `path` whole with the document (two-space indented, final newline, mode
  // 0644), stamping a copy with updatedAt = clock's now in UTC; this record is not changed. The
  // directory is created when missing. On failure the previous file is left untouched and no
  // temporary file stays. Errors: "sdlc progress path is required", "create sdlc progress dir:
  // <cause>", "replace sdlc progress: <cause>".
  Status Write(std::string_view path, const base::Clock& clock = base::RealClock()) const;

  // The step definitions for the state machine, in plan order: the initial status follows the
  // step's state ("in_progress" -> "executing"; "pending", "fix_required" and unknown states ->
  // "pending"; the others as they are), the initial step attempt is Attempt, the retries used
  // Attempt - 1 (not below 0).
  std::vector<ControllerStep> ControllerSteps() const;

  bool operator==(const Progress&) const = default;
};
constexpr auto FieldsOf(const Progress*) {
  return base::json::Fields{
      base::json::Member{"sdlcId", &Progress::SDLCID, base::json::kOmitEmpty},
      base::json::Member{"workflow", &Progress::Workflow, base::json::kOmitEmpty},
      base::json::Member{"currentStepId", &Progress::CurrentStepID, base::json::kOmitEmpty},
      base::json::Member{"steps", &Progress::Steps},
      base::json::Member{"outputContract", &Progress::OutputContract},
      base::json::Member{"planRevision", &Progress::PlanRevision, base::json::kOmitEmpty},
      base::json::Member{"planDispatchId", &Progress::PlanDispatchID, base::json::kOmitEmpty},
      base::json::Member{"updatedAt", &Progress::UpdatedAt},
  };
}

// Builds the progress of a workflow. Without a definition (empty `sdlc_json`) it is one required
// step named "Root dispatch" whose id, and the current step, is `requested_step_id` or "root".
// Otherwise the definition is decoded ("decode sdlc.json: <cause>"), must define steps ("sdlc.json
// must define at least one step") with non-empty ("sdlc step id is required") and distinct
// (`duplicate sdlc step id "<id>"`) ids; empty states become "pending". The current step is the
// requested one when it names a step, else the definition's currentStepId (named step or not),
// else the first non-terminal step, else the first step. On error the result is empty.
Result<Progress> LoadWorkflow(std::string_view sdlc_json, std::string_view requested_step_id);

// The document form of "sdlc-progress.json" as written by Write, without the stamping.
std::string EncodeProgress(const Progress& p);

}  // namespace qv::workflow::sdlc
