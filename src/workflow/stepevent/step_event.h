// Step events: what the running agent reports about a workflow step, and the completion request
// the workflow loop waits for.
//
// The agent posts StepEvents to the local API with its dispatch's bearer token; the progress
// broker records them per step and hands the loop a CompletionRequest once the agent asks for the
// step's gate. The JSON form of a StepEvent is what the agent posts and what test tools print.
//
// Thread-safety: plain values; the functions here are pure and reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::workflow::stepevent {

namespace json = base::json;

// The kind of a step event. The broker gives meaning only to "completion_requested"; the local
// API refuses any other value than these three before an event reaches the broker.
using StepEventType = std::string;
inline constexpr std::string_view kStepEventProgress = "progress";
inline constexpr std::string_view kStepEventChecklistUpdated = "checklist_updated";
inline constexpr std::string_view kStepEventCompletionRequested = "completion_requested";

// One box of a step's checklist. All three keys are always written.
struct ChecklistItem {
  std::string ID;
  std::string Text;
  bool Checked = false;

  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};
constexpr auto FieldsOf(const ChecklistItem*) {
  return base::json::Fields{
      base::json::Member{"id", &ChecklistItem::ID},
      base::json::Member{"text", &ChecklistItem::Text},
      base::json::Member{"checked", &ChecklistItem::Checked},
  };
}

// One report of the agent about a workflow step.
struct StepEvent {
  std::string StepID;                     // "stepId", always written
  int64_t StepAttempt = 0;                // "stepAttempt"; 0 means not given (left out)
  StepEventType Type;                     // "type", always written
  std::string State;                      // "state", left out when empty
  std::string Reason;                     // "reason", left out when empty
  std::string Message;                    // "message", left out when empty
  std::vector<std::string> EvidenceRefs;  // "evidenceRefs", left out when empty
  std::vector<ChecklistItem> Checklist;   // "checklist", left out when empty

  friend bool operator==(const StepEvent&, const StepEvent&) = default;
};
constexpr auto FieldsOf(const StepEvent*) {
  return base::json::Fields{
      base::json::Member{"stepId", &StepEvent::StepID},
      base::json::Member{"stepAttempt", &StepEvent::StepAttempt, base::json::kOmitEmpty},
      base::json::Member{"type", &StepEvent::Type},
      base::json::Member{"state", &StepEvent::State, base::json::kOmitEmpty},
      base::json::Member{"reason", &StepEvent::Reason, base::json::kOmitEmpty},
      base::json::Member{"message", &StepEvent::Message, base::json::kOmitEmpty},
      base::json::Member{"evidenceRefs", &StepEvent::EvidenceRefs, base::json::kOmitEmpty},
      base::json::Member{"checklist", &StepEvent::Checklist, base::json::kOmitEmpty},
  };
}

// What a wait for a step's completion returns. In memory only; the lists are copies that later
// appends do not change.
struct CompletionRequest {
  std::string StepID;
  std::vector<std::string> EvidenceRefs;  // of the completion request itself
  std::vector<StepEvent> Events;  // the step's events up to and including the request, in order

  friend bool operator==(const CompletionRequest&, const CompletionRequest&) = default;
};

// JSON forms, keys in field order with the omissions above.
json::OrderedValue EncodeChecklistItem(const ChecklistItem& item);
json::OrderedValue EncodeStepEvent(const StepEvent& event);

}  // namespace qv::workflow::stepevent
