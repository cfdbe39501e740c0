/*
 * Turns a runtime result into indented JSON text and back. Encoding builds an ordered object by
 * hand, adding keys in a fixed sequence and leaving out many fields that are unset. Decoding
 * parses the text strictly, then fills the record through the Decode overloads, one for each
 * record type. Both directions spell out the key names separately, so a renamed or added field has
 * to be changed in both the encoder and the matching decoder.
 */
#include "runtime/engine/runtime_result.h"

namespace qv::runtime::engine {

namespace {

using OJson = json::OrderedValue;

// An empty string gives no key at all, so the JSON doesn't tell an unset value from an empty one.
void putIfSet(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

OJson encodeStep(const StepResult& s) {
  OJson o = OJson::object();
  // These four keys are written even when empty or zero; the rest of the step appears only when it
  // has content.
  o["id"] = s.ID;
  o["name"] = s.Name;
  o["state"] = s.State;
  o["attempt"] = s.Attempt;
  putIfSet(o, "startedAt", s.StartedAt);
  putIfSet(o, "completedAt", s.CompletedAt);
  putIfSet(o, "gateVerdict", s.GateVerdict);
  if (!s.EvidenceRefs.empty()) o["evidenceRefs"] = s.EvidenceRefs;
  if (!s.Checklist.empty()) {
    OJson list = OJson::array();
    for (const ChecklistRef& c : s.Checklist) {
      OJson item = OJson::object();
      item["id"] = c.ID;
      item["text"] = c.Text;
      // Written for unchecked items too, so a reader sees an explicit false.
      item["checked"] = c.Checked;
      list.push_back(std::move(item));
    }
    o["checklist"] = std::move(list);
  }
  return o;
}

// The token counts of one model: the record's own field names are its keys.
Status decodeUsage(const json::Value& v, providers::TokenUsage& out) {
  // These capitalised keys must match the ones EncodeRuntimeResult writes under "usage"; the other
  // records use camel-case keys.
  return json::ObjectReader(v)
      .Field("InputTokens", out.InputTokens)
      .Field("OutputTokens", out.OutputTokens)
      .Field("CacheReadTokens", out.CacheReadTokens)
      .Field("CacheWriteTokens", out.CacheWriteTokens)
      .Finish();
}

}  // namespace

// The identifiers, attempt and state are present in every result, even when empty. A result with
// just tenant "t1", workitem "w1", dispatch "d1", attempt 2 and state "failed" gives those five
// keys and no others.
OJson EncodeRuntimeResult(const RuntimeResult& r) {
  OJson o = OJson::object();
  o["tenantId"] = r.TenantID;
  o["workitemId"] = r.WorkitemID;
  o["dispatchId"] = r.DispatchID;
  o["attempt"] = r.Attempt;
  o["state"] = r.State;
  putIfSet(o, "sessionId", r.SessionID);
  putIfSet(o, "output", r.Output);
  if (!r.Artifacts.empty()) {
    OJson list = OJson::array();
    for (const Artifact& a : r.Artifacts) list.push_back(OJson{{"path", a.Path}, {"kind", a.Kind}});
    o["artifacts"] = std::move(list);
  }
  if (!r.Steps.empty()) {
    OJson list = OJson::array();
    for (const StepResult& s : r.Steps) list.push_back(encodeStep(s));
    o["steps"] = std::move(list);
  }
  putIfSet(o, "learningDeltaRef", r.LearningDeltaRef);
  putIfSet(o, "handoffProposalRef", r.HandoffProposalRef);
  putIfSet(o, "observabilityRef", r.ObservabilityRef);
  putIfSet(o, "failureCategory", r.FailureCategory);
  putIfSet(o, "failureScope", r.FailureScope);
  putIfSet(o, "failureMessage", r.FailureMessage);
  // The key appears only with the value true; its absence means false.
  if (r.Retryable) o["retryable"] = true;
  // Zero stands for no checkpoint, so a sequence number of 0 is not written.
  if (r.CheckpointSeq != 0) o["checkpointSeq"] = r.CheckpointSeq;
  putIfSet(o, "checkpointSha256", r.CheckpointSHA256);
  if (!r.Usage.empty()) {
    OJson usage = OJson::object();  // models in byte order, as std::map keeps them
    for (const auto& [model, u] : r.Usage) {
      // All four counts are written even at zero, so a model that used no tokens keeps its entry.
      usage[model] = OJson{{"InputTokens", u.InputTokens},
                           {"OutputTokens", u.OutputTokens},
                           {"CacheReadTokens", u.CacheReadTokens},
                           {"CacheWriteTokens", u.CacheWriteTokens}};
    }
    o["usage"] = std::move(usage);
  }
  if (!r.Metadata.empty()) {
    OJson metadata = OJson::object();
    for (const auto& [k, v] : r.Metadata) metadata[k] = v;
    o["metadata"] = std::move(metadata);
  }
  return o;
}

std::string MarshalRuntimeResult(const RuntimeResult& result) {
  return json::Indent(EncodeRuntimeResult(result));
}

Status Decode(const json::Value& v, Artifact& out) {
  return json::ObjectReader(v).Field("path", out.Path).Field("kind", out.Kind).Finish();
}

Status Decode(const json::Value& v, ChecklistRef& out) {
  return json::ObjectReader(v)
      .Field("id", out.ID)
      .Field("text", out.Text)
      .Field("checked", out.Checked)
      .Finish();
}

Status Decode(const json::Value& v, StepResult& out) {
  return json::ObjectReader(v)
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("state", out.State)
      .Field("attempt", out.Attempt)
      .Field("startedAt", out.StartedAt)
      .Field("completedAt", out.CompletedAt)
      .Field("gateVerdict", out.GateVerdict)
      .Field("evidenceRefs", out.EvidenceRefs)
      .Field("checklist", out.Checklist)
      .Finish();
}

Status Decode(const json::Value& v, RuntimeResult& out) {
  // Usage is first read as raw values by model, so that a null entry can be accepted and an error
  // can name the model it came from.
  std::map<std::string, json::Value> usage;
  // The reader is given the fields of out directly, so after a failure out may be partly filled
  // and should not be used.
  QV_RETURN_IF_ERROR(json::ObjectReader(v)
                         .Field("tenantId", out.TenantID)
                         .Field("workitemId", out.WorkitemID)
                         .Field("dispatchId", out.DispatchID)
                         .Field("attempt", out.Attempt)
                         .Field("state", out.State)
                         .Field("sessionId", out.SessionID)
                         .Field("output", out.Output)
                         .Field("artifacts", out.Artifacts)
                         .Field("steps", out.Steps)
                         .Field("learningDeltaRef", out.LearningDeltaRef)
                         .Field("handoffProposalRef", out.HandoffProposalRef)
                         .Field("observabilityRef", out.ObservabilityRef)
                         .Field("failureCategory", out.FailureCategory)
                         .Field("failureScope", out.FailureScope)
                         .Field("failureMessage", out.FailureMessage)
                         .Field("retryable", out.Retryable)
                         .Field("checkpointSeq", out.CheckpointSeq)
                         .Field("checkpointSha256", out.CheckpointSHA256)
                         .Field("usage", usage)
                         .Field("metadata", out.Metadata)
                         .Finish());
  // Entries are added one by one below, so models already in out would otherwise survive beside
  // the decoded ones.
  out.Usage.clear();
  for (const auto& [model, counts] : usage) {
    providers::TokenUsage u;
    // A null entry keeps its model: {"m": null} stores "m" with a default token record.
    if (counts.is_null()) {
      out.Usage[model] = u;
      continue;
    }
    // For {"m": 5} this fails with a message that starts "usage.m: cannot unmarshal".
    if (!counts.is_object()) {
      return Fail(Errorf("usage.{}: cannot unmarshal {} into a token usage record", model,
                         json::internal::JsonTypeName(counts)));
    }
    // The model's name is passed along as context for a bad count inside its record.
    QV_RETURN_IF_ERROR(decodeUsage(counts, u), "usage." + model);
    out.Usage[model] = u;
  }
  return Ok();
}

Result<RuntimeResult> DecodeRuntimeResult(std::string_view text) {
  auto v = json::ParseStrict(text);
  if (!v) return Fail(v.error().Wrap("decode runtime result"));
  // Text that is not valid JSON fails above, and valid JSON of the wrong shape fails here. Both
  // errors carry the same prefix, so only the wrapped part tells them apart.
  auto r = json::FromValue<RuntimeResult>(*v);
  if (!r) return Fail(r.error().Wrap("decode runtime result"));
  return r;
}

}  // namespace qv::runtime::engine
