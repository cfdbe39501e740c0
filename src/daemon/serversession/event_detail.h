// The flat table a live progress report carries for one runtime event.
//
// A reporter turns a RuntimeEvent into a string-keyed JSON object: first the event's identity and
// timing (RuntimeEventDetail), then the event's own payload laid over it
// (MergeRuntimeEventPayload). The object's keys come out in ascending order when written.
//
// Thread-safety: pure functions.
#pragma once

#include "base/json.h"
#include "record/events/event.h"

namespace qv::daemon::serversession {

// "seq" and "eventType" always; "eventId", "runtimeId", "provider", "sessionId",
// "parentSessionId", "turnId", "spanId" and "parentSpanId" when not empty; "eventTime" as whole
// milliseconds since the Unix epoch (the fraction beyond milliseconds cut) when the time parses
// as RFC 3339, left out otherwise. Tenant, workitem, dispatch, attempt and actor are not included.
base::json::Value RuntimeEventDetail(const record::events::RuntimeEvent& event);

// Sets every member of the event's payload into detail, replacing detail keys of the same name.
// Numbers of the payload become doubles (at every depth). An empty payload, or one that is not a
// JSON object, leaves detail unchanged.
void MergeRuntimeEventPayload(base::json::Value& detail, const record::events::RuntimeEvent& event);

}  // namespace qv::daemon::serversession
