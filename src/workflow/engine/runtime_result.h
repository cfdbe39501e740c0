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

// One checklist box of a step result; all three keys are always written.
struct ChecklistRef {
  std::string ID;        // "id"
  std::string Text;      // "text"
  bool Checked = false;  // "checked"

  friend bool operator==(const ChecklistRef&, const ChecklistRef&) = default;
};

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

struct RuntimeResult {
  std::string TenantID;            // "tenantId", always written
  std::string WorkitemID;          // "workitemId", always written
  std::string DispatchID;          // "dispatchId", always written
  int64_t Attempt = 0;             // "attempt", always written
  task::dispatch::RunState State;  // "state", always written
  // Every field below is left out when empty, false or zero.
  std::string SessionID;                                      // "sessionId"
  std::string Output;                                         // "output"
  std::vector<Artifact> Artifacts;                            // "artifacts"
  std::vector<StepResult> Steps;                              // "steps"
  std::string LearningDeltaRef;                               // "learningDeltaRef"
  std::string HandoffProposalRef;                             // "handoffProposalRef"
  std::string ObservabilityRef;                               // "observabilityRef"
  std::string FailureCategory;                                // "failureCategory"
  std::string FailureScope;                                   // "failureScope"
  std::string FailureMessage;                                 // "failureMessage"
  bool Retryable = false;                                     // "retryable"
  int64_t CheckpointSeq = 0;                                  // "checkpointSeq"
  std::string CheckpointSHA256;                               // "checkpointSha256"
  std::map<std::string, agent::providers::TokenUsage> Usage;  // "usage", by model name
  std::map<std::string, std::string> Metadata;                // "metadata"

  friend bool operator==(const RuntimeResult&, const RuntimeResult&) = default;
};

// The result as a JSON object in the key order and with the omissions above.
json::OrderedValue EncodeRuntimeResult(const RuntimeResult& result);
// The file's content: EncodeRuntimeResult indented by two spaces, with one final newline.
std::string MarshalRuntimeResult(const RuntimeResult& result);

// Lenient record decoders (found by json::ObjectReader): undeclared members are ignored, names
// match ignoring case after an exact match, a member of the wrong JSON type fails naming it.
Status Decode(const json::Value& v, Artifact& out);
Status Decode(const json::Value& v, ChecklistRef& out);
Status Decode(const json::Value& v, StepResult& out);
Status Decode(const json::Value& v, RuntimeResult& out);
// The records' writers, in the form above (see json::Fields).
void Encode(json::Writer& w, const Artifact& v);
void Encode(json::Writer& w, const ChecklistRef& v);
void Encode(json::Writer& w, const StepResult& v);
void Encode(json::Writer& w, const RuntimeResult& v);

// Reads the content of a result file ("decode runtime result: <cause>" on failure: malformed
// JSON, data after the object, a member of the wrong type).
Result<RuntimeResult> DecodeRuntimeResult(std::string_view text);

}  // namespace qv::workflow::engine
