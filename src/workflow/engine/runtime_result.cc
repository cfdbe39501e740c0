#include "workflow/engine/runtime_result.h"

#include "base/json_fields.h"

namespace qv::workflow::engine {

namespace {

using json::kOmitEmpty;
using json::Member;
using OJson = json::OrderedValue;

// The token counts of one model: the record's own field names are its keys.
using Usage = agent::providers::TokenUsage;
constexpr json::Fields kUsageFields{
    Member{"InputTokens", &Usage::InputTokens},
    Member{"OutputTokens", &Usage::OutputTokens},
    Member{"CacheReadTokens", &Usage::CacheReadTokens},
    Member{"CacheWriteTokens", &Usage::CacheWriteTokens},
};

}  // namespace

namespace internal {

// Models in byte order as std::map keeps them. An entry that is not an object fails with a text of
// its own, so the entries are read as plain values first.
Status DecodeUsageByModel(const json::Value& v, UsageByModel& out) {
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

void EncodeUsageByModel(json::Writer& w, const UsageByModel& usage) {
  w.BeginObject();
  for (const auto& [model, u] : usage) {
    w.Key(model);
    kUsageFields.Encode(w, u);
  }
  w.EndObject();
}

}  // namespace internal

OJson EncodeRuntimeResult(const RuntimeResult& r) { return json::ToOrdered(r); }

std::string MarshalRuntimeResult(const RuntimeResult& result) {
  return json::Indent(EncodeRuntimeResult(result));
}

Result<RuntimeResult> DecodeRuntimeResult(std::string_view text) {
  auto v = json::ParseStrict(text);
  if (!v) return Fail(v.error().Wrap("decode runtime result"));
  auto r = json::FromValue<RuntimeResult>(*v);
  if (!r) return Fail(r.error().Wrap("decode runtime result"));
  return r;
}

}  // namespace qv::workflow::engine
