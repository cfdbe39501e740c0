// RuntimeEvent: one observable event of a dispatch attempt.
//
// The same record is a line of the attempt's ledger, an element of the local API's event listing
// and the event reported live to the server. Its JSON form is an object whose keys follow the
// field order below; the optional texts and the payload are left out when empty. The payload is
// kept as the raw JSON text it was stored with.
//
// Thread-safety: plain values; the functions here are pure and reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "record/events/types.h"

namespace qv::record::events {

struct RuntimeEvent {
  std::string EventID;  // "<dispatch id>:<seq>", assigned by the ledger
  int64_t Seq = 0;      // 1 for the first event of an attempt, then +1 per append
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;
  std::string RuntimeID;        // omitted when empty
  std::string Provider;         // omitted when empty
  std::string SessionID;        // omitted when empty
  std::string ParentSessionID;  // omitted when empty
  std::string TurnID;           // omitted when empty
  std::string SpanID;           // omitted when empty
  std::string ParentSpanID;     // omitted when empty
  EventType Type;
  std::string Time;                // RFC 3339 in UTC, stamped by the ledger
  std::string Actor;               // "runtime" for every event this system writes
  base::json::RawMessage Payload;  // raw JSON; omitted when empty

  // No error when the record may be stored; else the first failing identity or type check
  // ("eventId is required", "seq must be positive", ..., "type is unknown"). Provider, session,
  // turn, span, time, actor and payload are not checked.
  Status ValidateIdentity() const;

  friend bool operator==(const RuntimeEvent&, const RuntimeEvent&) = default;
};

// The compact JSON form of the event (no trailing newline), '<', '>' and '&' escaped inside
// strings. A non-empty payload must be one valid JSON value; it is written compactly with its
// member order kept. Error: "invalid payload: <reason>".
Result<std::string> EncodeEvent(const RuntimeEvent& event);

namespace internal {
// EncodeEvent for an event whose payload is already in the writer's compact form (as
// base::json::CompactSorted produces it), appended to `out`: the record goes straight to text and
// the payload is spliced in without being parsed again. For the ledger's own appends, which
// encode the payload themselves.
void EncodeEventCompactPayload(const RuntimeEvent& event, std::string& out);
}  // namespace internal

// Decodes one event from a parsed JSON value. Members are matched by exact name, then ignoring
// ASCII case; undeclared members are ignored; a member of the wrong JSON type fails.
Status Decode(const base::json::Value& v, RuntimeEvent& event);

// Parses and decodes one event from a line of text (exactly one JSON value).
Result<RuntimeEvent> DecodeEvent(std::string_view line);

}  // namespace qv::record::events
