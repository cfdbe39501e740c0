// The terminal result of a dispatch and its stored form, "runtime-result.json".
//
// The engine fills a RuntimeResult as the dispatch ends; the delivery phase writes it into the
// attempt's result directory (each write replaces the whole file), uploads it, and resumed uploads
// and start-up recovery read it back. The JSON form keeps the keys in field order, leaves out the
// optional ones when empty, and writes the four counts of each usage entry with upper-camel keys
// ("InputTokens", ...), unlike every other key of the file.
//
// Thread-safety: plain values; the functions here are pure and reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/dispatch/modes.h"
#include "agent/providers/types.h"

namespace qv::workflow::engine {

namespace json = base::json;

inline constexpr std::string_view kRuntimeResultFile = "runtime-result.json";

// One collected artifact; Path is relative to the accepted artifacts directory.
struct Artifact {
  std::string Path;  // "path"
  std::string Kind;  // "kind"

  friend bool operator==(const Artifact&, const Artifact&) = default;
};
constexpr auto FieldsOf(const Artifact*) {
  return base::json::Fields{
      base::json::Member{"path", &Artifact::Path},
      base::json::Member{"kind", &Artifact::Kind},
  };
}

// One checklist box of a step result; all three keys are always written.
struct ChecklistRef {
  std::string ID;        // "id"
  std::string Text;      // "text"
  bool Checked = false;  // "checked"

  friend bool operator==(const ChecklistRef&, const ChecklistRef&) = default;
};
constexpr auto FieldsOf(const ChecklistRef*) {
  return base::json::Fields{
      base::json::Member{"id", &ChecklistRef::ID},
      base::json::Member{"text", &ChecklistRef::Text},
      base::json::Member{"checked", &ChecklistRef::Checked},
  };
}

// The outcome of one workflow step.
struct StepResult {
  std::string ID;                         // "id", always written
  std::string Name;                       // "name", always written
  std::string State;                      // "state", always written
  int64_t Attempt = 0;                    // "attempt", always written
  std::string StartedAt;                  // "startedAt", RFC 3339; left out when empty
  std::string CompletedAt;                // "completedAt", RFC 3339; left out when empty
  std::string GateVerdict;                // "gateVerdict", left out when empty
  std::vector<std::string> EvidenceRefs;  // "evidenceRefs", left out when empty
  std::vector<ChecklistRef> Checklist;    // "checklist", left out when empty

  friend bool operator==(const StepResult&, const StepResult&) = default;
};
constexpr auto FieldsOf(const StepResult*) {
  return base::json::Fields{
      base::json::Member{"id", &StepResult::ID},
      base::json::Member{"name", &StepResult::Name},
      base::json::Member{"state", &StepResult::State},
      base::json::Member{"attempt", &StepResult::Attempt},
      base::json::Member{"startedAt", &StepResult::StartedAt, base::json::kOmitEmpty},
      base::json::Member{"completedAt", &StepResult::CompletedAt, base::json::kOmitEmpty},
      base::json::Member{"gateVerdict", &StepResult::GateVerdict, base::json::kOmitEmpty},
      base::json::Member{"evidenceRefs", &StepResult::EvidenceRefs, base::json::kOmitEmpty},
      base::json::Member{"checklist", &StepResult::Checklist, base::json::kOmitEmpty},
  };
}

// Token counts by model name, in the "usage" member of a result.
using UsageByModel = std::map<std::string, agent::providers::TokenUsage>;

namespace internal {
// The "usage" member's reader and writer: each model's counts are keyed by the count record's own
// field names ("InputTokens", ...), and an entry that is not an object fails with
// "usage.<model>: cannot unmarshal <type> into a token usage record".
Status DecodeUsageByModel(const json::Value& v, UsageByModel& out);
void EncodeUsageByModel(json::Writer& w, const UsageByModel& usage);
}  // namespace internal

struct RuntimeResult {
  std::string TenantID;            // "tenantId", always written
  std::string WorkitemID;          // "workitemId", always written
  std::string DispatchID;          // "dispatchId", always written
  int64_t Attempt = 0;             // "attempt", always written
  task::dispatch::RunState State;  // "state", always written
  // Every field below is left out when empty, false or zero.
  std::string SessionID;                        // "sessionId"
  std::string Output;                           // "output"
  std::vector<Artifact> Artifacts;              // "artifacts"
  std::vector<StepResult> Steps;                // "steps"
  std::string LearningDeltaRef;                 // "learningDeltaRef"
  std::string HandoffProposalRef;               // "handoffProposalRef"
  std::string ObservabilityRef;                 // "observabilityRef"
  std::string FailureCategory;                  // "failureCategory"
  std::string FailureScope;                     // "failureScope"
  std::string FailureMessage;                   // "failureMessage"
  bool Retryable = false;                       // "retryable"
  int64_t CheckpointSeq = 0;                    // "checkpointSeq"
  std::string CheckpointSHA256;                 // "checkpointSha256"
  UsageByModel Usage;                           // "usage", by model name
  std::map<std::string, std::string> Metadata;  // "metadata"

  friend bool operator==(const RuntimeResult&, const RuntimeResult&) = default;
};
constexpr auto FieldsOf(const RuntimeResult*) {
  return json::Fields{
      json::Member{"tenantId", &RuntimeResult::TenantID},
      json::Member{"workitemId", &RuntimeResult::WorkitemID},
      json::Member{"dispatchId", &RuntimeResult::DispatchID},
      json::Member{"attempt", &RuntimeResult::Attempt},
      json::Member{"state", &RuntimeResult::State},
      json::Member{"sessionId", &RuntimeResult::SessionID, json::kOmitEmpty},
      json::Member{"output", &RuntimeResult::Output, json::kOmitEmpty},
      json::Member{"artifacts", &RuntimeResult::Artifacts, json::kOmitEmpty},
      json::Member{"steps", &RuntimeResult::Steps, json::kOmitEmpty},
      json::Member{"learningDeltaRef", &RuntimeResult::LearningDeltaRef, json::kOmitEmpty},
      json::Member{"handoffProposalRef", &RuntimeResult::HandoffProposalRef, json::kOmitEmpty},
      json::Member{"observabilityRef", &RuntimeResult::ObservabilityRef, json::kOmitEmpty},
      json::Member{"failureCategory", &RuntimeResult::FailureCategory, json::kOmitEmpty},
      json::Member{"failureScope", &RuntimeResult::FailureScope, json::kOmitEmpty},
      json::Member{"failureMessage", &RuntimeResult::FailureMessage, json::kOmitEmpty},
      json::Member{"retryable", &RuntimeResult::Retryable, json::kOmitEmpty},
      json::Member{"checkpointSeq", &RuntimeResult::CheckpointSeq, json::kOmitEmpty},
      json::Member{"checkpointSha256", &RuntimeResult::CheckpointSHA256, json::kOmitEmpty},
      json::Coded{
          "usage", &RuntimeResult::Usage,
          json::Codec<UsageByModel>{internal::DecodeUsageByModel, internal::EncodeUsageByModel},
          json::kOmitEmpty},
      json::Member{"metadata", &RuntimeResult::Metadata, json::kOmitEmpty},
  };
}

// The result as a JSON object in the key order and with the omissions above.
json::OrderedValue EncodeRuntimeResult(const RuntimeResult& result);
// The file's content: EncodeRuntimeResult indented by two spaces, with one final newline.
std::string MarshalRuntimeResult(const RuntimeResult& result);

// Reads the content of a result file ("decode runtime result: <cause>" on failure: malformed
// JSON, data after the object, a member of the wrong type).
Result<RuntimeResult> DecodeRuntimeResult(std::string_view text);

}  // namespace qv::workflow::engine
