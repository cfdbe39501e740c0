/*
 * Loads a workflow definition into a Progress, moves its current step along as steps are marked,
 * and stores the result as JSON. LoadWorkflow checks the definition and fills in defaults, so the
 * other methods can rely on filled states and unique ids in what it returns. MarkStep changes only
 * the record in memory; the caller must call Write afterwards to put the change on disk.
 * ControllerSteps goes the other way and turns the stored states back into starting values for the
 * state machine.
 */
#include "workflow/sdlc/progress.h"

#include <algorithm>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::workflow::sdlc {

namespace {

namespace fs = qv::base::fs;
namespace text = qv::base::text;

// A state that matches no branch falls through to pending, so a new non-terminal status would
// restart as pending until it is named here.
std::string ControllerStatusForStepState(std::string_view state) {
  if (state == kStateInProgress) return std::string(kStatusExecuting);
  if (IsTerminalStatus(state) || state == kStatusVerifying) return std::string(state);
  return std::string(kStatusPending);
}

std::string FirstRunnableStepID(const std::vector<WorkflowStep>& steps) {
  for (const auto& s : steps) {
    if (!IsTerminalStatus(s.State)) return s.ID;
  }
  return "";
}

}  // namespace

Result<Progress> LoadWorkflow(std::string_view sdlc_json, std::string_view requested_step_id) {
  Progress p;
  if (sdlc_json.empty()) {
    p.CurrentStepID = requested_step_id.empty() ? "root" : std::string(requested_step_id);
    WorkflowStep root;
    root.ID = p.CurrentStepID;
    root.Name = "Root dispatch";
    root.State = std::string(kStatusPending);
    root.Required = true;
    p.Steps.push_back(std::move(root));
    return p;
  }
  auto parsed = json::ParseStrict(sdlc_json);
  if (!parsed) return Fail(parsed.error().Wrap("decode sdlc.json"));
  auto wf = json::FromValue<Workflow>(*parsed);
  if (!wf) return Fail(wf.error().Wrap("decode sdlc.json"));
  if (wf->Steps.empty()) return Fail(Error::New("sdlc.json must define at least one step"));
  // These views point into the ids held by wf->Steps, so the loop must neither change an id nor
  // add or remove steps.
  std::vector<std::string_view> seen;
  for (auto& step : wf->Steps) {
    if (step.ID.empty()) return Fail(Error::New("sdlc step id is required"));
    if (std::find(seen.begin(), seen.end(), step.ID) != seen.end()) {
      return Fail(Errorf("duplicate sdlc step id {}", text::Quote(step.ID)));
    }
    seen.push_back(step.ID);
    if (step.State.empty()) step.State = std::string(kStatusPending);
  }
  std::string current;
  if (!requested_step_id.empty() &&
      std::find(seen.begin(), seen.end(), requested_step_id) != seen.end()) {
    current = std::string(requested_step_id);
  }
  if (current.empty()) current = wf->CurrentStepID;
  if (current.empty()) current = FirstRunnableStepID(wf->Steps);
  // Reached when every step is terminal; front() is valid because an empty list was refused above.
  if (current.empty()) current = wf->Steps.front().ID;

  // The moves come last because choosing the current step still reads the definition's id and
  // steps.
  p.SDLCID = std::move(wf->SDLCID);
  p.Workflow = std::move(wf->Workflow);
  p.CurrentStepID = std::move(current);
  p.Steps = std::move(wf->Steps);
  p.OutputContract = std::move(wf->OutputContract);
  p.PlanRevision = wf->PlanRevision;
  return p;
}

void Progress::MarkStep(int64_t index, std::string_view state,
                        const std::vector<ChecklistItem>& checklist) {
  if (index < 0 || static_cast<size_t>(index) >= Steps.size()) return;
  const auto at = static_cast<size_t>(index);
  WorkflowStep& step = Steps[at];
  step.State = std::string(state);
  if (!checklist.empty()) step.Checklist = checklist;
  CurrentStepID = step.ID;
  if (IsTerminalStatus(state)) {
    // The search only looks forward: finishing index 3 of five steps makes index 4 current if it
    // is open, even when index 0 is still pending.
    for (size_t i = at + 1; i < Steps.size(); ++i) {
      if (!IsTerminalStatus(Steps[i].State)) {
        CurrentStepID = Steps[i].ID;
        break;
      }
    }
  }
}

std::vector<ControllerStep> Progress::ControllerSteps() const {
  std::vector<ControllerStep> out;
  out.reserve(Steps.size());
  for (const auto& s : Steps) {
    ControllerStep c;
    c.ID = s.ID;
    c.Kind = s.Kind;
    c.DependsOn = s.DependsOn;
    c.Required = s.Required;
    c.TimeoutSeconds = s.TimeoutSeconds;
    c.GatePolicy = s.GatePolicy;
    c.RetryBudget = s.RetryBudget;
    c.InitialStatus = ControllerStatusForStepState(s.State);
    c.InitialStepAttempt = s.Attempt;
    // The first attempt is not a retry, so attempt 3 gives 2; a step that never ran has attempt 0
    // and would otherwise give -1.
    c.InitialRetriesUsed = std::max<int64_t>(s.Attempt - 1, 0);
    out.push_back(std::move(c));
  }
  return out;
}

// The definition's members and the two a run adds.

std::string EncodeProgress(const Progress& p) {
  return json::Indent(json::FieldsFor<Progress>().ToOrdered(p));
}

Status Progress::Write(std::string_view path, const base::Clock& clock) const {
  if (path.empty()) return Fail(Error::New("sdlc progress path is required"));
  Progress stamped = *this;
  stamped.UpdatedAt = text::FormatRFC3339Nano(clock.Now());
  // Encoded once, before the retries, so that each try writes the same bytes and the same
  // timestamp.
  const std::string data = EncodeProgress(stamped);
  // A passing shortage of space or descriptors is waited out rather than failing the run.
  return fs::RetryTransient(Context::Background(), [&]() -> Status {
    QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(path), fs::kDirMode), "create sdlc progress dir");
    QV_RETURN_IF_ERROR(fs::WriteFileAtomic(path, data, fs::kFileMode), "replace sdlc progress");
    return Ok();
  });
}

}  // namespace qv::workflow::sdlc
