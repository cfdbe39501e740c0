/*
 * Builds the flat JSON object that describes one runtime event. The first function starts a fresh
 * object from the event's own fields; the second lays the payload over it and has to run
 * afterwards for payload values to win over identity values of the same name. Nothing is reported
 * on bad input: an unparsable time or payload just adds no keys.
 */
#include "daemon/serversession/event_detail.h"

#include <chrono>

#include "base/text.h"

namespace qv::daemon::serversession {

namespace json = base::json;

namespace {

// Payload numbers travel as doubles, as the server's decoder reads them.
void NumbersToDouble(json::Value& v) {
  // Unsigned values are read as uint64_t, because those above the int64_t maximum would not fit
  // the signed branch. Values beyond 2^53 may be rounded.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersToDouble(child);
  }
}

}  // namespace

json::Value RuntimeEventDetail(const record::events::RuntimeEvent& event) {
  json::Value detail = json::Value::object();
  detail["seq"] = event.Seq;
  detail["eventType"] = event.Type;
  // Holds pointers into the event, so no string is copied unless it is set and goes into the
  // detail.
  const std::pair<const char*, const std::string*> identity[] = {
      {"eventId", &event.EventID},
      {"runtimeId", &event.RuntimeID},
      {"provider", &event.Provider},
      {"sessionId", &event.SessionID},
      {"parentSessionId", &event.ParentSessionID},
      {"turnId", &event.TurnID},
      {"spanId", &event.SpanID},
      {"parentSpanId", &event.ParentSpanID},
  };
  for (const auto& [key, value] : identity) {
    if (!value->empty()) detail[key] = *value;
  }
  if (auto t = base::text::ParseRFC3339(event.Time)) {
    // Floor, not a plain cast, keeps times before 1970 consistent: half a millisecond before the
    // epoch gives -1, where truncation would give 0.
    detail["eventTime"] =
        std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  return detail;
}

void MergeRuntimeEventPayload(json::Value& detail, const record::events::RuntimeEvent& event) {
  if (event.Payload.empty()) return;
  auto payload = json::ParseStrict(event.Payload.Text);
  if (!payload || !payload->is_object()) return;
  for (auto& [key, value] : payload->items()) {
    // Converted before the move; only payload values change, so "seq" from the event stays an
    // integer unless the payload replaces it.
    NumbersToDouble(value);
    detail[key] = std::move(value);
  }
}

}  // namespace qv::daemon::serversession
