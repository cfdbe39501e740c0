// The tree of sessions, turns and observations that a trace is built from, one ledger event
// at a time.
#include "record/observability/trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "base/text.h"
#include "record/observability/trace_spill.h"
#include "record/observability/trace_writer.h"

namespace qv::record::observability {

namespace json = base::json;
using events::RuntimeEvent;

namespace internal {

// The builtin leaves the wrapped sum in the target on overflow, so it is replaced by the nearest
// limit. The sign of the addend alone gives the direction, since only a positive one can overflow
// upwards.
void AddCount(int64_t& into, int64_t add) {
  if (__builtin_add_overflow(into, add, &into)) {
    into = add > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// Empty and unparsable texts both give no value, so callers handle a missing time and a malformed
// one in the same way.
std::optional<base::TimePoint> ParseTime(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto t = base::text::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

int64_t MillisBetween(base::TimePoint a, base::TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Zero stands for an unknown span as well as an empty one: it is returned when either time is
// missing or unparsable, and when the end lies before the start.
int64_t DurationMs(std::string_view start, std::string_view end) {
  auto a = ParseTime(start), b = ParseTime(end);
  if (!a || !b) return 0;
  return std::max<int64_t>(0, MillisBetween(*a, *b));
}

// A missing, empty or non-text status counts as success, so a result that says nothing about its
// outcome is COMPLETED. A word outside the known lists, such as "timeout", becomes FAILED.
std::string NormalizeStatus(const json::Value& payload) {
  std::string status;
  if (payload.is_object()) {
    auto it = payload.find("status");
    if (it != payload.end() && it->is_string()) status = it->get<std::string>();
  }
  if (status.empty() || status == "ok" || status == "success" || status == "completed" ||
      status == "succeeded") {
    return "COMPLETED";
  }
  if (status == "canceled" || status == "cancelled") return "CANCELLED";
  return "FAILED";
}

namespace {

TraceUsage ReportedUsage() {
  TraceUsage u;
  u.Available = true;
  u.Availability = "AVAILABLE";
  return u;
}

// Reads a count without ever failing: a missing or non-numeric member gives 0, and a number
// outside the signed 64-bit range is clamped to the nearer limit.
int64_t PayloadInt64(const json::Value& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    // Unsigned values are checked apart because those above INT64_MAX would turn negative in a
    // plain conversion.
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    }
    return it->get<int64_t>();
  }
  // Fractions are cut towards zero, so 12.9 gives 12 and -12.9 gives -12.
  double d = std::trunc(it->get<double>());
  // The negated comparison also catches NaN, for which each ordering test is false; NaN gives 0
  // and a large negative number the minimum. The bounds lie just inside the 64-bit range (about
  // 9.223e18), so the final cast cannot overflow.
  if (!(d > -9.2e18)) return d != d ? 0 : INT64_MIN;
  if (!(d < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(d);
}

TraceUsage UsageFromPayload(const json::Value& p) {
  TraceUsage u = ReportedUsage();
  u.InputTokens = PayloadInt64(p, "inputTokens");
  u.OutputTokens = PayloadInt64(p, "outputTokens");
  u.ReasoningTokens = PayloadInt64(p, "reasoningTokens");
  u.CacheReadTokens = PayloadInt64(p, "cacheReadTokens");
  u.CacheWriteTokens = PayloadInt64(p, "cacheWriteTokens");
  // The total is input plus output only; reasoning and cache counts are kept beside it and not
  // added. Input 100, output 20 and reasoning 5 give 120.
  u.TotalTokens = u.InputTokens;
  AddCount(u.TotalTokens, u.OutputTokens);
  return u;
}

// A positive duration in the payload wins over the clock. Zero, negative or missing falls back to
// the difference of the two times, e.g. 2500 for an end two and a half seconds after the start.
int64_t ChooseDuration(const json::Value& p, std::string_view start, std::string_view end) {
  int64_t reported = PayloadInt64(p, "durationMs");
  return reported > 0 ? reported : DurationMs(start, end);
}

// The text of a member; empty when it is missing or not a text. Valid while the member is.
std::string_view MapText(const json::Value& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The text of a member, moved out of the payload (which the caller no longer reads it from).
std::string TakeText(json::Value& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return "";
  return std::move(it->get_ref<std::string&>());
}

// The result points into the storage of the chosen argument, so it stays valid as long as that
// text does, not just as long as the list.
std::string_view FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

std::string TerminalEventStatus(std::string_view type) {
  if (type == "turn.completed" || type == "session.completed") return "COMPLETED";
  if (type == "turn.interrupted" || type == "session.interrupted") return "INTERRUPTED";
  if (type == "session.cancelled") return "CANCELLED";
  return "FAILED";
}

// The event type decides first; the tool name matters only for the generic agent events, where
// "Skill" is set apart from other tools.
std::string ObservationType(std::string_view type, std::string_view tool) {
  if (type == "cli.call" || type == "cli.result") return "CLI";
  if (type == "mcp.call" || type == "mcp.result") return "MCP";
  if (type == "bash.call" || type == "bash.result") return "BASH";
  return tool == "Skill" ? "SKILL" : "TOOL";
}

bool IsToolStart(std::string_view t) {
  return t == "cli.call" || t == "mcp.call" || t == "bash.call" || t == "agent.tool_use";
}
bool IsToolResult(std::string_view t) {
  return t == "cli.result" || t == "mcp.result" || t == "bash.result" || t == "agent.tool_result";
}

// A boundary takes the event's payload with it: no other part of the tree reads the payload of
// a session event.
void ApplySessionEvent(TraceSession& s, json::Value& payload, const RuntimeEvent& e) {
  const std::string_view t = e.Type;
  if (!t.starts_with("session.")) return;
  if (t == "session.started" || t == "session.forked") {
    // Only the first start sets the time, so a later start or fork event keeps the original
    // beginning while the status goes back to RUNNING.
    if (s.StartedAt.empty()) s.StartedAt = e.Time;
    s.Status = "RUNNING";
  } else if (t == "session.resumed") {
    s.Status = "RUNNING";
    s.Boundaries.push_back({e.EventID, "RESUMED", e.Time, std::move(payload)});
  } else if (t == "session.interrupted") {
    s.Status = "INTERRUPTED";
    s.Boundaries.push_back({e.EventID, "INTERRUPTED", e.Time, std::move(payload)});
  } else if (t == "session.completed" || t == "session.failed" || t == "session.cancelled") {
    s.Status = TerminalEventStatus(t);
    s.EndedAt = e.Time;
    // Uses the start recorded by an earlier event; if none was seen, the duration is 0.
    s.DurationMs = DurationMs(s.StartedAt, s.EndedAt);
  }
}

}  // namespace

// The end iterators mean that no session or turn has been looked up yet. The spill is kept by
// pointer and must outlive the builder.
SessionTreeBuilder::SessionTreeBuilder(Spill& spill)
    : last_session_(session_index_.end()), last_turn_(turns_.end()), spill_(&spill) {}

// Splits a child in two: an empty slot in the turn's list fixes its position in opening order,
// while the observation itself waits in open_children_ under the turn and that index. CloseChild
// later fills the slot.
size_t SessionTreeBuilder::AddChild(const TurnPlace& p, TraceObservation o) {
  auto& children = spilled_[p.Session][p.Turn].Children;
  children.emplace_back();
  open_children_.emplace(std::make_pair(TurnKeyOf(p), children.size() - 1), std::move(o));
  return children.size() - 1;
}

// Valid only between AddChild and CloseChild for this index; at() throws once the child is closed.
TraceObservation& SessionTreeBuilder::Child(const TurnPlace& p, size_t index) {
  return open_children_.at({TurnKeyOf(p), index});
}

// Writes the finished observation to the spill and keeps only its times, offset and length in
// memory. The child can't be changed afterwards, so all fields must be set before the call.
// Closing one that is no longer open does nothing.
void SessionTreeBuilder::CloseChild(const TurnPlace& p, size_t index) {
  auto it = open_children_.find({TurnKeyOf(p), index});
  if (it == open_children_.end()) return;
  const TraceObservation& o = it->second;
  SpilledChild& c = spilled_[p.Session][p.Turn].Children[index];
  c.Start = ParseTime(o.StartedAt);
  c.End = ParseTime(o.EndedAt);
  const std::string text = EncodeChild(o);
  c.Offset = spill_->Append(text);
  c.Len = text.size();
  // Erased last, because the observation being encoded is a reference into this entry.
  open_children_.erase(it);
}

// The turn's output buffer is given the spill on each append; what it still holds at the end is
// written by the flush in Finish.
void SessionTreeBuilder::AppendOutput(const TurnPlace& p, std::string_view text) {
  spilled_[p.Session][p.Turn].Output.Append(*spill_, text);
}

// Events without a session are dropped, and those without a turn touch the session only. The
// payload is used up: handlers move texts and values out of it, so the caller can't rely on its
// contents afterwards.
void SessionTreeBuilder::Add(const RuntimeEvent& e, json::Value& payload) {
  if (e.SessionID.empty()) return;
  const size_t session = SessionFor(e);
  // May move the payload away before the turn step below. That does no harm, as session events map
  // to kOther there and their payload isn't read.
  ApplySessionEvent(sessions_[session], payload, e);
  if (e.TurnID.empty()) return;
  ApplyTurnEvent(TurnFor(e, session), e, payload);
}

// Returns an index and not a reference, because sessions_ can reallocate when a later session is
// added.
size_t SessionTreeBuilder::SessionFor(const RuntimeEvent& e) {
  auto it = last_session_ != session_index_.end() && last_session_->first == e.SessionID
                ? last_session_
                : session_index_.find(e.SessionID);
  if (it == session_index_.end()) {
    TraceSession s;
    s.SessionID = e.SessionID;
    s.Provider = e.Provider;
    // A session named as its own parent is treated as having none, which keeps it from becoming
    // its own ancestor.
    if (e.ParentSessionID != e.SessionID) s.ParentSessionID = e.ParentSessionID;
    // The size before the push is the index of the new session. sessions_ and spilled_ grow
    // together, so one index serves both.
    it = session_index_.emplace(e.SessionID, sessions_.size()).first;
    sessions_.push_back(std::move(s));
    spilled_.emplace_back();
  } else if (sessions_[it->second].ParentSessionID.empty() && e.ParentSessionID != e.SessionID) {
    // A parent may become known only with a later event; once set, it is not replaced.
    sessions_[it->second].ParentSessionID = e.ParentSessionID;
  }
  last_session_ = it;
  return it->second;
}

SessionTreeBuilder::TurnPlace SessionTreeBuilder::TurnFor(const RuntimeEvent& e, size_t session) {
  // Events of one turn mostly come one after another: the turn of the previous event is checked
  // before the map is searched.
  auto tit = last_turn_ != turns_.end() && last_turn_->first.first == e.SessionID &&
                     last_turn_->first.second == e.TurnID
                 ? last_turn_
                 : turns_.find(std::make_pair(e.SessionID, e.TurnID));
  // Turns are keyed by session and turn together, so the same turn ID in two sessions makes two
  // turns.
  if (tit == turns_.end()) {
    TraceTurn t;
    t.TraceID = e.TurnID;
    t.TurnID = e.TurnID;
    t.ProviderCoverage = e.Provider == "zelto" ? "PARTIAL" : "EXACT";
    // Each turn is created with its provider observation in first place. Other methods take
    // front() as the provider and as the parent of thinking and tool children, so nothing may be
    // put before it. Its ID for turn "t1" is "t1:provider".
    TraceObservation p;
    p.ObservationID = e.TurnID + ":provider";
    p.Type = "PROVIDER";
    p.Name = (e.Provider.empty() ? std::string("Provider") : e.Provider) + " Provider Turn";
    t.Observations.push_back(std::move(p));
    tit = turns_
              .emplace(std::make_pair(e.SessionID, e.TurnID),
                       TurnPlace{session, sessions_[session].Turns.size()})
              .first;
    sessions_[session].Turns.push_back(std::move(t));
    // Adds the matching spill slot, so that a TurnPlace addresses both the turn and its spilled
    // children and output.
    spilled_[session].emplace_back();
  }
  last_turn_ = tit;
  return tit->second;
}

namespace {

// The kinds of event that change a turn.
enum class TurnEventKind {
  kOther,  // changes nothing in the turn
  kUsage,
  kModelStarted,
  kTurnStarted,
  kMessage,
  kTurnEnded,
  kThinkingStarted,
  kThinkingCompleted,
  kToolStarted,
  kToolResult,
};

TurnEventKind TurnEventKindOf(std::string_view type) {
  if (type == "llm.usage") return TurnEventKind::kUsage;
  if (type == "llm.started") return TurnEventKind::kModelStarted;
  if (type == "turn.started") return TurnEventKind::kTurnStarted;
  if (type == "agent.message") return TurnEventKind::kMessage;
  if (type == "turn.completed" || type == "turn.failed" || type == "turn.interrupted") {
    return TurnEventKind::kTurnEnded;
  }
  if (type == "llm.thinking_started") return TurnEventKind::kThinkingStarted;
  if (type == "llm.thinking_completed") return TurnEventKind::kThinkingCompleted;
  if (IsToolStart(type)) return TurnEventKind::kToolStarted;
  if (IsToolResult(type)) return TurnEventKind::kToolResult;
  return TurnEventKind::kOther;
}

}  // namespace

// Turn boundaries and usage are written to the turn and its provider observation alike; messages
// go to the output buffer, and thinking and tools become children. The two references stay valid
// throughout, since the handlers called here add nothing to sessions_.
void SessionTreeBuilder::ApplyTurnEvent(const TurnPlace& place, const RuntimeEvent& e,
                                        json::Value& payload) {
  TraceTurn& turn = TurnAt(place);
  TraceObservation& provider = turn.Observations.front();
  switch (TurnEventKindOf(e.Type)) {
    case TurnEventKind::kUsage:
      // Each usage event replaces the previous one; counts are not summed over a turn.
      turn.Usage = UsageFromPayload(payload);
      provider.Usage = turn.Usage;
      break;
    case TurnEventKind::kModelStarted: provider.Model = TakeText(payload, "model"); break;
    case TurnEventKind::kTurnStarted:
      turn.StartedAt = e.Time;
      turn.Status = "RUNNING";
      turn.Prompt = TakeText(payload, "prompt");
      turn.SystemPrompt = TakeText(payload, "systemPrompt");
      provider.StartedAt = e.Time;
      provider.Status = "RUNNING";
      break;
    case TurnEventKind::kMessage:
      if (auto c = payload.find("content"); c != payload.end() && c->is_string()) {
        AppendOutput(place, c->get_ref<const std::string&>());
      }
      break;
    case TurnEventKind::kTurnEnded: {
      std::string status = TerminalEventStatus(e.Type);
      // Computed before the end is stored, from the start set by the turn's start event; without
      // that event and without a reported duration it is 0.
      int64_t d = ChooseDuration(payload, turn.StartedAt, e.Time);
      turn.Status = provider.Status = status;
      turn.EndedAt = provider.EndedAt = e.Time;
      turn.DurationMs = provider.DurationMs = d;
      break;
    }
    case TurnEventKind::kThinkingStarted: OpenThinking(place, e, payload); break;
    case TurnEventKind::kThinkingCompleted: CloseThinking(place, e); break;
    case TurnEventKind::kToolStarted: OpenToolCall(place, e, payload); break;
    case TurnEventKind::kToolResult: CloseToolCall(place, e, payload); break;
    case TurnEventKind::kOther: break;
  }
}

void SessionTreeBuilder::OpenThinking(const TurnPlace& place, const RuntimeEvent& e,
                                      json::Value& payload) {
  // A turn has at most one open thinking child, so a second start before the completion is ignored
  // and the first keeps its start time.
  if (open_thinking_.contains(TurnKeyOf(place))) return;
  TraceObservation th;
  th.ObservationID = e.EventID;
  th.ParentObservationID = TurnAt(place).Observations.front().ObservationID;
  th.Type = "THINKING";
  th.Name = "Observed Thinking";
  th.Status = "RUNNING";
  th.StartedAt = e.Time;
  th.Model = TakeText(payload, "model");
  open_thinking_.emplace(TurnKeyOf(place), AddChild(place, std::move(th)));
}

void SessionTreeBuilder::CloseThinking(const TurnPlace& place, const RuntimeEvent& e) {
  auto ot = open_thinking_.find(TurnKeyOf(place));
  // A completion without an open start is dropped, unlike a tool result, which gets an orphan
  // child.
  if (ot == open_thinking_.end()) return;
  TraceObservation& th = Child(place, ot->second);
  th.Status = "COMPLETED";
  th.EndedAt = e.Time;
  th.DurationMs = DurationMs(th.StartedAt, th.EndedAt);
  // Must come after the fields are set and before the erase: it ends the life of the observation
  // referred to above, and it still reads the index from the map entry.
  CloseChild(place, ot->second);
  open_thinking_.erase(ot);
}

void SessionTreeBuilder::OpenToolCall(const TurnPlace& place, const RuntimeEvent& e,
                                      json::Value& payload) {
  const std::string_view tool_member = MapText(payload, "tool");
  // The key that pairs a call with its result: the payload's callId, else the span, else the
  // event's own ID. CloseToolCall must build it in the same way, or results would no longer find
  // their calls.
  std::string call_key(FirstNonEmpty({MapText(payload, "callId"), e.SpanID, e.EventID}));
  TraceObservation o;
  o.ParentObservationID = TurnAt(place).Observations.front().ObservationID;
  o.Type = ObservationType(e.Type, tool_member);
  o.Name = FirstNonEmpty({tool_member, e.Type});
  o.Status = "RUNNING";
  o.StartedAt = e.Time;
  if (auto in = payload.find("input"); in != payload.end() && !in->is_null()) {
    o.Input = std::move(*in);
  }
  // Copied, because the key itself is moved into open_tools_ below.
  o.ObservationID = call_key;
  OpenTool open{place, AddChild(place, std::move(o))};
  // When the key is already present, nothing is inserted and the iterator points at the earlier
  // call, which is closed before the entry is redirected to the new one.
  auto [ot, added] = open_tools_.try_emplace(std::move(call_key), open);
  if (!added) {
    // The earlier call of the key keeps what it has and can no longer change.
    CloseChild(ot->second.Turn, ot->second.Child);
    ot->second = open;
  }
}

void SessionTreeBuilder::CloseToolCall(const TurnPlace& place, const RuntimeEvent& e,
                                       json::Value& payload) {
  const std::string_view tool_member = MapText(payload, "tool");
  std::string call_key(FirstNonEmpty({MapText(payload, "callId"), e.SpanID, e.EventID}));
  OpenTool at{place, 0};
  if (auto ot = open_tools_.find(call_key); ot != open_tools_.end()) {
    // Copied out before the erase. The call's own turn is used from here on, not the turn of the
    // result, as open_tools_ is keyed by call alone and a result may arrive in a later turn.
    at = ot->second;
    open_tools_.erase(ot);
  } else {
    // A result without its call: an orphan child of this turn.
    TraceObservation orphan;
    orphan.ParentObservationID = TurnAt(place).Observations.front().ObservationID;
    orphan.Type = ObservationType(e.Type, tool_member);
    orphan.Name = FirstNonEmpty({tool_member, e.Type});
    orphan.Orphan = true;
    // Start and end are both the time of the result, so an orphan lasts 0 ms unless the payload
    // reports a duration.
    orphan.StartedAt = e.Time;
    orphan.ObservationID = std::move(call_key);
    at.Child = AddChild(place, std::move(orphan));
  }
  // Calls and orphans share the path from here: both are open children that get their outcome and
  // are then closed.
  TraceObservation* o = &Child(at.Turn, at.Child);
  o->Status = NormalizeStatus(payload);
  o->EndedAt = e.Time;
  if (auto out = payload.find("output"); out != payload.end() && !out->is_null()) {
    o->Output = std::move(*out);
  }
  // The first usable member wins, with null and empty text skipped: an empty "error" beside an
  // "errorCategory" of "timeout" records "timeout".
  for (const char* k : {"error", "errorCategory"}) {
    auto it = payload.find(k);
    if (it == payload.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    o->Error = std::move(*it);
    break;
  }
  o->DurationMs = ChooseDuration(payload, o->StartedAt, e.Time);
  CloseChild(at.Turn, at.Child);
}

std::vector<TraceSession> SessionTreeBuilder::Finish() {
  // Whatever is still open was interrupted; it ends with its turn (if that ended).
  auto interrupt = [&](TraceObservation& o, const std::string& turn_end) {
    o.Status = "INTERRUPTED";
    o.EndedAt = turn_end;
    o.DurationMs = DurationMs(o.StartedAt, turn_end);
  };
  // Only marks the children; they are closed in the loop further down. If the turn never ended,
  // its end is empty, and so the child gets no end time and a duration of 0.
  for (const auto& [call, ot] : open_tools_) {
    interrupt(Child(ot.Turn, ot.Child), TurnAt(ot.Turn).EndedAt);
  }
  for (const auto& [key, index] : open_thinking_) {
    const TurnPlace place{key.first, key.second};
    interrupt(Child(place, index), TurnAt(place).EndedAt);
  }
  open_tools_.clear();
  open_thinking_.clear();
  // Calls whose key a later call took over stayed open as they were.
  while (!open_children_.empty()) {
    // The key is copied, because CloseChild erases the entry it comes from; that erase is also
    // what lets the loop end.
    const auto [key, index] = open_children_.begin()->first;
    CloseChild({key.first, key.second}, index);
  }
  for (auto& turns : spilled_) {
    for (auto& t : turns) t.Output.Flush(*spill_);
  }
  // Moves the tree out, so this is called once, after the last event. The places of the spilled
  // children and output remain in spilled_, under the same session and turn indexes.
  return std::move(sessions_);
}

}  // namespace internal

}  // namespace qv::record::observability
