#include "workflow/engine/runtime_result.h"

#include "base/json_fields.h"

namespace qv::workflow::engine {

namespace {

using json::Member;
using json::OmitEmpty;
using OJson = json::OrderedValue;

constexpr json::Fields kArtifactFields{
    Member{"path", &Artifact::Path},
    Member{"kind", &Artifact::Kind},
};

constexpr json::Fields kChecklistFields{
    Member{"id", &ChecklistRef::ID},
    Member{"text", &ChecklistRef::Text},
    Member{"checked", &ChecklistRef::Checked},
};

constexpr json::Fields kStepFields{
    Member{"id", &StepResult::ID},
    Member{"name", &StepResult::Name},
    Member{"state", &StepResult::State},
    Member{"attempt", &StepResult::Attempt},
    Member{"startedAt", &StepResult::StartedAt, OmitEmpty},
    Member{"completedAt", &StepResult::CompletedAt, OmitEmpty},
    Member{"gateVerdict", &StepResult::GateVerdict, OmitEmpty},
    Member{"evidenceRefs", &StepResult::EvidenceRefs, OmitEmpty},
    Member{"checklist", &StepResult::Checklist, OmitEmpty},
};

// The token counts of one model: the record's own field names are its keys.
using Usage = agent::providers::TokenUsage;
constexpr json::Fields kUsageFields{
    Member{"InputTokens", &Usage::InputTokens},
    Member{"OutputTokens", &Usage::OutputTokens},
    Member{"CacheReadTokens", &Usage::CacheReadTokens},
    Member{"CacheWriteTokens", &Usage::CacheWriteTokens},
};

// Usage by model name, models in byte order as std::map keeps them. An entry that is not an object
// fails with a text of its own, so the entries are read as plain values first.
using UsageByModel = std::map<std::string, Usage>;

Status decodeUsageByModel(const json::Value& v, UsageByModel& out) {
  std::map<std::string, json::Value> usage;
  QV_RETURN_IF_ERROR(json::internal::DecodeInto(v, usage));
  out.clear();
  for (const auto& [model, counts] : usage) {
    Usage u;
    if (counts.is_null()) {
      out[model] = u;
      continue;
    }
    if (!counts.is_object()) {
      return Fail(Errorf("usage.{}: cannot unmarshal {} into a token usage record", model,
                         json::internal::JsonTypeName(counts)));
    }
    QV_RETURN_IF_ERROR(kUsageFields.Decode(counts, u), "usage." + model);
    out[model] = u;
  }
  return Ok();
}

void encodeUsage(json::Writer& w, const UsageByModel& usage) {
  w.BeginObject();
  for (const auto& [model, u] : usage) {
    w.Key(model);
    kUsageFields.Encode(w, u);
  }
  w.EndObject();
}

constexpr json::Codec<UsageByModel> kUsageCodec{decodeUsageByModel, encodeUsage};

using R = RuntimeResult;
constexpr json::Fields kResultFields{
    Member{"tenantId", &R::TenantID},
    Member{"workitemId", &R::WorkitemID},
    Member{"dispatchId", &R::DispatchID},
    Member{"attempt", &R::Attempt},
    Member{"state", &R::State},
    Member{"sessionId", &R::SessionID, OmitEmpty},
    Member{"output", &R::Output, OmitEmpty},
    Member{"artifacts", &R::Artifacts, OmitEmpty},
    Member{"steps", &R::Steps, OmitEmpty},
    Member{"learningDeltaRef", &R::LearningDeltaRef, OmitEmpty},
    Member{"handoffProposalRef", &R::HandoffProposalRef, OmitEmpty},
    Member{"observabilityRef", &R::ObservabilityRef, OmitEmpty},
    Member{"failureCategory", &R::FailureCategory, OmitEmpty},
    Member{"failureScope", &R::FailureScope, OmitEmpty},
    Member{"failureMessage", &R::FailureMessage, OmitEmpty},
    Member{"retryable", &R::Retryable, OmitEmpty},
    Member{"checkpointSeq", &R::CheckpointSeq, OmitEmpty},
    Member{"checkpointSha256", &R::CheckpointSHA256, OmitEmpty},
    json::Coded{"usage", &R::Usage, kUsageCodec, OmitEmpty},
    Member{"metadata", &R::Metadata, OmitEmpty},
};

}  // namespace

void Encode(json::Writer& w, const Artifact& v) { kArtifactFields.Encode(w, v); }
void Encode(json::Writer& w, const ChecklistRef& v) { kChecklistFields.Encode(w, v); }
void Encode(json::Writer& w, const StepResult& v) { kStepFields.Encode(w, v); }

void Encode(json::Writer& w, const RuntimeResult& r) { kResultFields.Encode(w, r); }

OJson EncodeRuntimeResult(const RuntimeResult& r) { return json::ToOrdered(r); }

std::string MarshalRuntimeResult(const RuntimeResult& result) {
  return json::Indent(EncodeRuntimeResult(result));
}

Status Decode(const json::Value& v, Artifact& out) { return kArtifactFields.Decode(v, out); }
Status Decode(const json::Value& v, ChecklistRef& out) { return kChecklistFields.Decode(v, out); }
Status Decode(const json::Value& v, StepResult& out) { return kStepFields.Decode(v, out); }

Status Decode(const json::Value& v, RuntimeResult& out) { return kResultFields.Decode(v, out); }

Result<RuntimeResult> DecodeRuntimeResult(std::string_view text) {
  auto v = json::ParseStrict(text);
  if (!v) return Fail(v.error().Wrap("decode runtime result"));
  auto r = json::FromValue<RuntimeResult>(*v);
  if (!r) return Fail(r.error().Wrap("decode runtime result"));
  return r;
}

}  // namespace qv::workflow::engine
