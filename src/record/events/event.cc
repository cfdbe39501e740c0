/*
 * Converts runtime events to and from single JSON objects and checks their identifying members.
 * One table of members drives both encoders and the decoder, so a member added there reaches all
 * three. The payload is handled apart from the table: it is held as JSON text, and the two
 * encoders differ in whether they parse it or copy it.
 */
#include "record/events/event.h"

#include "base/json_fields.h"

namespace qv::record::events {

namespace json = base::json;

// Stops at the first failure, so the order of the checks decides which message a caller sees.
// Optional members such as RuntimeID are not looked at.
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

using json::kOmitEmpty;
using json::Member;
using E = RuntimeEvent;

// Every member but "payload", which is written last and as the text it holds.
constexpr json::Fields kEventFields{
    Member{"eventId", &E::EventID},
    Member{"seq", &E::Seq},
    Member{"tenantId", &E::TenantID},
    Member{"workitemId", &E::WorkitemID},
    Member{"dispatchId", &E::DispatchID},
    Member{"attempt", &E::Attempt},
    Member{"runtimeId", &E::RuntimeID, kOmitEmpty},
    Member{"provider", &E::Provider, kOmitEmpty},
    Member{"sessionId", &E::SessionID, kOmitEmpty},
    Member{"parentSessionId", &E::ParentSessionID, kOmitEmpty},
    Member{"turnId", &E::TurnID, kOmitEmpty},
    Member{"spanId", &E::SpanID, kOmitEmpty},
    Member{"parentSpanId", &E::ParentSpanID, kOmitEmpty},
    Member{"type", &E::Type},
    Member{"time", &E::Time},
    Member{"actor", &E::Actor},
};

json::OrderedValue WithoutPayload(const RuntimeEvent& e) { return kEventFields.ToOrdered(e); }

}  // namespace

// Appends to out and keeps what is already there. The payload is not parsed, so text that is not
// valid JSON would break the whole object; EncodeEvent is the one that reports it.
void internal::EncodeEventCompactPayload(const RuntimeEvent& e, std::string& out) {
  json::CompactWriter w(out);
  w.BeginObject();
  kEventFields.WriteMembers(w, e);
  if (!e.Payload.empty()) {
    w.Key("payload");
    // Goes past the writer into the same string, so it must stay between the key and EndObject.
    out += e.Payload.Text;  // the member's value, already compact
  }
  w.EndObject();
}

Result<std::string> EncodeEvent(const RuntimeEvent& e) {
  json::OrderedValue out = WithoutPayload(e);
  if (!e.Payload.empty()) {
    // Parsing also normalizes the text: a payload of { "a": 1 } is written as {"a":1}.
    auto payload = json::ParseOrdered(e.Payload.Text);
    if (!payload) return Fail(payload.error().Wrap("invalid payload"));
    out["payload"] = std::move(*payload);
  }
  return json::Compact(out);
}

Status Decode(const json::Value& v, RuntimeEvent& e) {
  json::ObjectReader r(v);
  return kEventFields.Read(r, e).Field("payload", e.Payload).Finish();
}

Result<RuntimeEvent> DecodeEvent(std::string_view line) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(line));
  // Valid JSON such as 42 or [] gets this far and is turned away here with its type named.
  // ValidateIdentity is not called, so checking the identity is a separate step.
  if (!v.is_object()) {
    return Fail(
        Errorf("cannot unmarshal {} into a runtime event", json::internal::JsonTypeName(v)));
  }
  RuntimeEvent e;
  QV_RETURN_IF_ERROR(Decode(v, e));
  return e;
}

}  // namespace qv::record::events
