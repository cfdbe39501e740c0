// Lines of "events.jsonl" for the benchmarks that write a ledger directly: one dispatch's events
// ("9" of tenant "1", workitem "2", attempt 1), the claude provider on events of a session.
#pragma once

#include <cstdint>
#include <string>

#include "record/events/event.h"

namespace qv::bench {

inline std::string LedgerLine(uint64_t seq, const std::string& type, const std::string& session,
                              const std::string& turn, const std::string& time,
                              const std::string& payload, const std::string& actor = "runtime",
                              const std::string& span = "") {
  record::events::RuntimeEvent e;
  e.Seq = static_cast<int64_t>(seq);
  e.EventID = "9:" + std::to_string(seq);
  e.TenantID = "1";
  e.WorkitemID = "2";
  e.DispatchID = "9";
  e.Attempt = 1;
  e.Provider = session.empty() ? "" : "claude";
  e.SessionID = session;
  e.TurnID = turn;
  e.SpanID = span;
  e.Type = type;
  e.Time = time;
  e.Actor = actor;
  e.Payload.Text = payload;
  return record::events::EncodeEvent(e).value();
}

}  // namespace qv::bench
