// The step state machine of one dispatch's workflow.
//
// The workflow loop builds one Controller per run from the step definitions of the progress
// document, moves each step through its statuses with Apply, replaces a step's checklist when the
// agent reports one, and mirrors every accepted change into the progress document. The Controller
// only decides whether a transition is allowed and keeps the counters that go with it (version,
// step attempt, retries used); running the agent and the gate checks that need the workspace
// belong to the workflow loop. Everything is in memory.
//
// Thread-safety: none; a Controller is used by the one task that runs the workflow loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/sdlc/gate_policy.h"

namespace qv::workflow::sdlc {

// The status of a step inside the Controller.
using StepStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusExecuting = "executing";
inline constexpr std::string_view kStatusCompletionRequested = "completion_requested";
inline constexpr std::string_view kStatusVerifying = "verifying";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFixRequired = "fix_required";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusSkipped = "skipped";

// True for "completed", "failed", "blocked", "skipped" and "cancelled".
bool IsTerminalStatus(std::string_view status);

// What an Intent asks for; matched exactly (case-sensitive).
using IntentAction = std::string;
inline constexpr std::string_view kActionReady = "ready";
inline constexpr std::string_view kActionExecute = "execute";
inline constexpr std::string_view kActionRequestCompletion = "request_completion";
inline constexpr std::string_view kActionVerify = "verify";
inline constexpr std::string_view kActionComplete = "complete";
inline constexpr std::string_view kActionFixRequired = "fix_required";
inline constexpr std::string_view kActionBlock = "block";
inline constexpr std::string_view kActionFail = "fail";
inline constexpr std::string_view kActionCancel = "cancel";
inline constexpr std::string_view kActionSkip = "skip";

// The definition of one step as the Controller receives it. The three Initial values are
// starting points, never serialised: an empty InitialStatus means "pending", an
// InitialStepAttempt of 0 or less means 1.
struct ControllerStep {
  std::string ID;
  std::string Kind;
  std::vector<std::string> DependsOn;
  bool Required = false;
  int64_t TimeoutSeconds = 0;
  sdlc::GatePolicy GatePolicy;
  int64_t RetryBudget = 0;  // how often the step may be sent back as "fix_required"
  StepStatus InitialStatus;
  int64_t InitialStepAttempt = 0;
  int64_t InitialRetriesUsed = 0;

  bool operator==(const ControllerStep&) const = default;
};

// The live record of one step. Version starts at 1 and grows by exactly 1 with every accepted
// action and checklist update; StepAttempt and RetriesUsed grow only with "fix_required".
// Checklist holds only what UpdateChecklist set (a definition's checklist is not carried in).
struct StepRecord {
  ControllerStep Step;
  StepStatus Status;
  int64_t Version = 1;
  int64_t StepAttempt = 1;
  int64_t RetriesUsed = 0;
  std::vector<std::string> EvidenceRefs;  // accepted with the completion
  std::vector<ChecklistItem> Checklist;
};

// A review of a step's work.
struct ReviewVerdict {
  bool Approved = false;
  std::string ReviewedHead;  // the head commit the review looked at
};

// One action applied to one step. ExpectedVersion and StepAttempt of 0 are not checked. Reason is
// carried for the caller, not read. The workflow loop never supplies Review or CurrentHead.
struct Intent {
  std::string StepID;
  IntentAction Action;
  std::string Actor;  // "agent" may not complete a step; the workflow loop leaves it empty
  std::string Reason;
  int64_t ExpectedVersion = 0;
  int64_t StepAttempt = 0;
  std::vector<std::string> EvidenceRefs;
  std::optional<ReviewVerdict> Review;
  std::string CurrentHead;  // empty when unknown
};

class Controller {
 public:
  // Applies one action to one step: checks the step (`unknown step "<id>"`), the action
  // (`unknown action "<action>"`), the status the action is accepted from, then the action's
  // further checks (dependencies, actor, staleness, fix budget, gate policy). On any error
  // nothing changes.
  Status Apply(const Intent& intent);

  // Replaces the step's checklist with a copy of items (empty: no checklist) and raises its
  // Version. Errors: `unknown step "<id>"`; `cannot update checklist for step "<id>" from
  // <status>` in a terminal status.
  Status UpdateChecklist(std::string_view step_id, const std::vector<ChecklistItem>& items);

  // The live record of the step, or nullptr for an unknown id. Valid until the Controller is
  // destroyed.
  const StepRecord* Step(std::string_view step_id) const;

  // Step ids in definition order.
  const std::vector<std::string>& Order() const { return order_; }

 private:
  friend Result<Controller> NewController(const std::vector<ControllerStep>& steps);

  Status CheckDependencies(const StepRecord& st) const;

  std::map<std::string, StepRecord, std::less<>> steps_;
  std::vector<std::string> order_;
};

// Builds a Controller. Errors: "at least one step is required", "step ID is required",
// `duplicate step ID "<id>"`, and, once every step is in, `step "<id>" depends on unknown step
// "<dependency>"`. A step may depend on itself (it can then never become ready); cycles are not
// looked for.
Result<Controller> NewController(const std::vector<ControllerStep>& steps);

}  // namespace qv::workflow::sdlc
