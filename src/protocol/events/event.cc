/*
 * Turns a RuntimeEvent into one line of JSON and back, and checks the fields that identify it.
 * Both encoders start from WithoutPayload and differ only in the payload: EncodeEvent parses it
 * and can fail, while EncodeEventCompactPayload copies its text as it stands. Neither they nor
 * DecodeEvent call ValidateIdentity, so a decoded event can still lack an identity.
 */
#include "protocol/events/event.h"

namespace qv::protocol::events {

namespace json = base::json;

// Stops at the first failing check, so the order decides which message is returned. An empty type
// is caught before the lookup that would call it unknown.
Status RuntimeEvent::ValidateIdentity() const {
  if (EventID.empty()) return Fail(Error::New("eventId is required"));
  if (Seq <= 0) return Fail(Error::New("seq must be positive"));
  if (TenantID.empty()) return Fail(Error::New("tenantId is required"));
  if (WorkitemID.empty()) return Fail(Error::New("workitemId is required"));
  if (DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  if (Attempt <= 0) return Fail(Error::New("attempt must be positive"));
  if (Type.empty()) return Fail(Error::New("type is required"));
  if (!IsKnownEventType(Type)) return Fail(Error::New("type is unknown"));
  return Ok();
}

namespace {

json::OrderedValue WithoutPayload(const RuntimeEvent& e) {
  json::OrderedValue out = json::OrderedValue::object();
  out["eventId"] = e.EventID;
  out["seq"] = e.Seq;
  out["tenantId"] = e.TenantID;
  out["workitemId"] = e.WorkitemID;
  out["dispatchId"] = e.DispatchID;
  out["attempt"] = e.Attempt;
  // An empty string leaves its key out; time and actor below are written even when empty.
  auto optional = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  optional("runtimeId", e.RuntimeID);
  optional("provider", e.Provider);
  optional("sessionId", e.SessionID);
  optional("parentSessionId", e.ParentSessionID);
  optional("turnId", e.TurnID);
  optional("spanId", e.SpanID);
  optional("parentSpanId", e.ParentSpanID);
  out["type"] = e.Type;
  out["time"] = e.Time;
  out["actor"] = e.Actor;
  return out;
}

}  // namespace

// The payload must already be compact, valid JSON, since nothing here parses it. With the payload
// {"a":1} the line ends in ,"payload":{"a":1}}. The leading comma fits because eventId and other
// members always come before it.
std::string internal::EncodeEventCompactPayload(const RuntimeEvent& e) {
  std::string line = json::Compact(WithoutPayload(e));
  if (!e.Payload.empty()) {
    line.pop_back();  // the closing brace
    line += ",\"payload\":";
    line += e.Payload.text;
    line += '}';
  }
  return line;
}

Result<std::string> EncodeEvent(const RuntimeEvent& e) {
  json::OrderedValue out = WithoutPayload(e);
  if (!e.Payload.empty()) {
    // Parsing rejects malformed text and drops its spacing: { "a": 1 } is written as {"a":1}.
    auto payload = json::ParseOrdered(e.Payload.text);
    if (!payload) return Fail(payload.error().Wrap("invalid payload"));
    out["payload"] = std::move(*payload);
  }
  return json::Compact(out);
}

Status Decode(const json::Value& v, RuntimeEvent& e) {
  return json::ObjectReader(v)
      .Field("eventId", e.EventID)
      .Field("seq", e.Seq)
      .Field("tenantId", e.TenantID)
      .Field("workitemId", e.WorkitemID)
      .Field("dispatchId", e.DispatchID)
      .Field("attempt", e.Attempt)
      .Field("runtimeId", e.RuntimeID)
      .Field("provider", e.Provider)
      .Field("sessionId", e.SessionID)
      .Field("parentSessionId", e.ParentSessionID)
      .Field("turnId", e.TurnID)
      .Field("spanId", e.SpanID)
      .Field("parentSpanId", e.ParentSpanID)
      .Field("type", e.Type)
      .Field("time", e.Time)
      .Field("actor", e.Actor)
      .Field("payload", e.Payload)
      .Finish();
}

Result<RuntimeEvent> DecodeEvent(std::string_view line) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(line));
  // Text such as [1] is valid JSON and passes the parser, so it is refused here by type.
  if (!v.is_object()) {
    return Fail(Errorf("cannot unmarshal {} into a runtime event", json::internal::JsonTypeName(v)));
  }
  RuntimeEvent e;
  QV_RETURN_IF_ERROR(Decode(v, e));
  return e;
}

}  // namespace qv::protocol::events
