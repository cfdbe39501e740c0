/*
 * Drives workflow steps through a table-driven state machine. NewController turns the definitions
 * into records keyed by id; Apply finds the record and the table row for the action, checks the
 * current status, then runs the checks particular to that action. Writes to a record come after
 * the last check that can fail, so a refused action leaves it as it was. Checklist updates raise
 * the same version counter that Apply compares, so a checklist change can make an intent prepared
 * earlier stale.
 */
#include "workflow/sdlc/controller.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"

namespace qv::workflow::sdlc {

namespace {

using base::text::Quote;

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool ListHas(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An empty list counts as not checked. std::all_of alone would return true for it, and a step that
// requires a checklist could then complete without ever having had one.
bool AllChecklistChecked(const std::vector<ChecklistItem>& items) {
  if (items.empty()) return false;
  return std::all_of(items.begin(), items.end(), [](const ChecklistItem& i) { return i.Checked; });
}

// The statuses an action is accepted from, its target and the start of its refusal, which goes
// on with the quoted step id and the current status. An empty from-list means every non-terminal
// status.
struct Transition {
  std::string_view Action;
  // Five is the length of the longest from-list, that of block; a longer list needs a larger
  // array. Accepts reads an empty first entry as "every non-terminal status", so a real list must
  // start at index 0.
  std::array<std::string_view, 5> From;  // unused entries empty
  std::string_view To;
  std::string_view Refusal;  // text before the quoted step id
};

const Transition kTransitions[] = {
    {kActionReady, {kStatusPending}, kStatusReady, "cannot ready step"},
    {kActionExecute, {kStatusReady, kStatusFixRequired}, kStatusExecuting, "cannot execute step"},
    {kActionRequestCompletion,
     {kStatusExecuting},
     kStatusCompletionRequested,
     "cannot request completion of step"},
    {kActionVerify, {kStatusCompletionRequested}, kStatusVerifying, "cannot verify step"},
    {kActionComplete, {kStatusVerifying}, kStatusCompleted, "cannot complete step"},
    {kActionFixRequired,
     {kStatusVerifying},
     kStatusFixRequired,
     "cannot mark fix_required for step"},
    {kActionBlock,
     {kStatusPending, kStatusReady, kStatusExecuting, kStatusCompletionRequested, kStatusVerifying},
     kStatusBlocked,
     "cannot block step"},
    {kActionFail, {}, kStatusFailed, "cannot fail step"},
    {kActionCancel, {}, kStatusCancelled, "cannot cancel step"},
    {kActionSkip, {kStatusPending, kStatusReady}, kStatusSkipped, "cannot skip step"},
};

// The returned pointer refers to the static table and stays valid. An unknown action gives
// nullptr, which Apply must test before it uses the row.
const Transition* FindTransition(std::string_view action) {
  for (const auto& t : kTransitions) {
    if (t.Action == action) return &t;
  }
  return nullptr;
}

// The search also runs over the unused empty entries. They match no record, because NewController
// replaces an empty status with pending and the table's targets are all non-empty. A status
// outside the known set, such as "whatever", is not terminal, so fail and cancel accept it while
// the other actions refuse it.
bool Accepts(const Transition& t, std::string_view status) {
  if (t.From[0].empty()) return !IsTerminalStatus(status);
  return std::find(t.From.begin(), t.From.end(), status) != t.From.end();
}

// Rejects only versions older than the record's. With the record at version 5, an intent carrying
// 4 is stale, while 5, 100 and the unchecked 0 pass.
Status CheckVersion(const StepRecord& st, const Intent& in) {
  if (in.ExpectedVersion != 0 && in.ExpectedVersion < st.Version) {
    return Fail(Errorf("stale version for step {}: got {}, current {}", Quote(in.StepID),
                       in.ExpectedVersion, st.Version));
  }
  return Ok();
}

// Reports the first unmet requirement in a fixed order: checklist, evidence, artifacts, review.
// The checklist comes from the record, so it must be set through UpdateChecklist beforehand;
// evidence, review and head come from the intent.
Status CheckGate(const StepRecord& st, const Intent& in) {
  const GatePolicy& p = st.Step.GatePolicy;
  const std::string id = Quote(in.StepID);
  if (p.ChecklistRequired && !AllChecklistChecked(st.Checklist)) {
    return Fail(Errorf("step {} gate: checklist not fully checked", id));
  }
  if (p.EvidenceRequired && in.EvidenceRefs.empty()) {
    return Fail(Errorf("step {} gate: evidence required but none provided", id));
  }
  // Artifacts are compared with the evidence references as whole strings, including case:
  // "PATCH.diff" does not satisfy "patch.diff".
  for (const auto& artifact : p.RequiredArtifacts) {
    if (!ListHas(in.EvidenceRefs, artifact)) {
      return Fail(Errorf("step {} gate: required artifact {} not provided", id, Quote(artifact)));
    }
  }
  if (p.ReviewRequired) {
    if (!in.Review) return Fail(Errorf("step {} gate: review verdict required", id));
    if (!in.Review->Approved) return Fail(Errorf("step {} gate: review not approved", id));
    // An approval counts only for the head it was given on. An empty ReviewedHead therefore fails
    // against a known current head.
    if (!in.CurrentHead.empty() && in.CurrentHead != in.Review->ReviewedHead) {
      return Fail(Errorf(
          "step {} gate: review verdict invalidated by head change (reviewed {}, current {})", id,
          in.Review->ReviewedHead, in.CurrentHead));
    }
  }
  return Ok();
}

}  // namespace

bool IsTerminalStatus(std::string_view status) {
  return IsOneOf(
      status, {kStatusCompleted, kStatusFailed, kStatusBlocked, kStatusSkipped, kStatusCancelled});
}

Result<Controller> NewController(const std::vector<ControllerStep>& steps) {
  if (steps.empty()) return Fail(Error::New("at least one step is required"));
  Controller c;
  for (const auto& step : steps) {
    if (step.ID.empty()) return Fail(Error::New("step ID is required"));
    if (c.steps_.contains(step.ID)) {
      return Fail(Errorf("duplicate step ID {}", Quote(step.ID)));
    }
    StepRecord st;
    st.Step = step;
    st.Status = step.InitialStatus.empty() ? StepStatus(kStatusPending) : step.InitialStatus;
    st.Version = 1;
    st.StepAttempt = step.InitialStepAttempt > 0 ? step.InitialStepAttempt : 1;
    st.RetriesUsed = step.InitialRetriesUsed;
    c.steps_.emplace(step.ID, std::move(st));
    c.order_.push_back(step.ID);
  }
  // Dependencies are checked in a second pass so that a step may name one defined after it. The
  // lookup by id cannot miss, since the first pass fills steps_ and order_ together.
  for (const auto& id : c.order_) {
    for (const auto& dep : c.steps_.find(id)->second.Step.DependsOn) {
      if (!c.steps_.contains(dep)) {
        return Fail(Errorf("step {} depends on unknown step {}", Quote(id), Quote(dep)));
      }
    }
  }
  return c;
}

const StepRecord* Controller::Step(std::string_view step_id) const {
  auto it = steps_.find(step_id);
  return it == steps_.end() ? nullptr : &it->second;
}

// Stops at the first unsatisfied dependency in definition order. Apply calls this for ready alone,
// so later actions do not look at the dependencies again.
Status Controller::CheckDependencies(const StepRecord& st) const {
  for (const auto& dep : st.Step.DependsOn) {
    auto it = steps_.find(dep);
    if (it == steps_.end()) {
      return Fail(Errorf("step {} depends on unknown step {}", Quote(st.Step.ID), Quote(dep)));
    }
    const StepStatus& s = it->second.Status;
    if (s != kStatusCompleted && s != kStatusSkipped) {
      return Fail(Errorf("step {} dependency {} not satisfied (status={})", Quote(st.Step.ID),
                         Quote(dep), s));
    }
  }
  return Ok();
}

Status Controller::Apply(const Intent& in) {
  auto it = steps_.find(in.StepID);
  if (it == steps_.end()) return Fail(Errorf("unknown step {}", Quote(in.StepID)));
  StepRecord& st = it->second;
  const Transition* t = FindTransition(in.Action);
  if (t == nullptr) return Fail(Errorf("unknown action {}", Quote(in.Action)));

  // Tested before the status, so a required step gets this refusal whatever status it is in.
  if (in.Action == kActionSkip && st.Step.Required) {
    return Fail(Errorf("cannot skip required step {}", Quote(in.StepID)));
  }
  if (!Accepts(*t, st.Status)) {
    return Fail(Errorf("{} {} from {}", t->Refusal, Quote(in.StepID), st.Status));
  }

  if (in.Action == kActionReady) {
    QV_RETURN_IF_ERROR(CheckDependencies(st));
  } else if (in.Action == kActionComplete) {
    if (in.Actor == "agent") {
      return Fail(Errorf("agent cannot directly complete step {}", Quote(in.StepID)));
    }
    QV_RETURN_IF_ERROR(CheckVersion(st, in));
    if (in.StepAttempt != 0 && in.StepAttempt < st.StepAttempt) {
      return Fail(Errorf("stale step attempt for step {}: got {}, current {}", Quote(in.StepID),
                         in.StepAttempt, st.StepAttempt));
    }
    QV_RETURN_IF_ERROR(CheckGate(st, in));
    st.EvidenceRefs = in.EvidenceRefs;
  } else if (in.Action == kActionFixRequired) {
    QV_RETURN_IF_ERROR(CheckVersion(st, in));
    // With a budget of 2, the counter goes from 0 to 1 to 2 and the third request is refused, as 2
    // >= 2. A budget of 0 refuses the first.
    if (st.RetriesUsed >= st.Step.RetryBudget) {
      return Fail(Errorf("fix budget exhausted for step {} ({}/{})", Quote(in.StepID),
                         st.RetriesUsed, st.Step.RetryBudget));
    }
    ++st.RetriesUsed;
    ++st.StepAttempt;
  }
  st.Status = StepStatus(t->To);
  ++st.Version;
  return Ok();
}

Status Controller::UpdateChecklist(std::string_view step_id,
                                   const std::vector<ChecklistItem>& items) {
  auto it = steps_.find(step_id);
  if (it == steps_.end()) return Fail(Errorf("unknown step {}", Quote(step_id)));
  StepRecord& st = it->second;
  if (IsTerminalStatus(st.Status)) {
    return Fail(Errorf("cannot update checklist for step {} from {}", Quote(step_id), st.Status));
  }
  st.Checklist = items;
  ++st.Version;
  return Ok();
}

}  // namespace qv::workflow::sdlc
