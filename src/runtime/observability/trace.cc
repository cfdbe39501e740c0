#include "runtime/observability/trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_stream.h"
#include "base/json_stream.h"
#include "base/text.h"

namespace qv::runtime::observability {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// The counts come from the agents' own reports, which may claim any number: a sum beyond the
// int64 range is held at its end instead of overflowing.
void addCount(int64_t& into, int64_t add) {
  if (__builtin_add_overflow(into, add, &into)) {
    into = add > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

}  // namespace
using protocol::events::RuntimeEvent;

namespace internal {

namespace {

std::optional<base::TimePoint> parseTime(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto t = base::text::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

int64_t millisBetween(base::TimePoint a, base::TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

int64_t durationMs(std::string_view start, std::string_view end) {
  auto a = parseTime(start), b = parseTime(end);
  if (!a || !b) return 0;
  return std::max<int64_t>(0, millisBetween(*a, *b));
}

std::string normalizeStatus(const json::Value& payload) {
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

TraceUsage reportedUsage() {
  TraceUsage u;
  u.Available = true;
  u.Availability = "AVAILABLE";
  return u;
}

TraceUsage waitUsage() {
  TraceUsage u;
  u.Source = "NOT_REPORTED";
  return u;
}

int64_t payloadInt64(const json::Value& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    }
    return it->get<int64_t>();
  }
  double d = std::trunc(it->get<double>());
  if (!(d > -9.2e18)) return d != d ? 0 : INT64_MIN;
  if (!(d < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(d);
}

TraceUsage usageFromPayload(const json::Value& p) {
  TraceUsage u = reportedUsage();
  u.InputTokens = payloadInt64(p, "inputTokens");
  u.OutputTokens = payloadInt64(p, "outputTokens");
  u.ReasoningTokens = payloadInt64(p, "reasoningTokens");
  u.CacheReadTokens = payloadInt64(p, "cacheReadTokens");
  u.CacheWriteTokens = payloadInt64(p, "cacheWriteTokens");
  u.TotalTokens = u.InputTokens;
  addCount(u.TotalTokens, u.OutputTokens);
  return u;
}

int64_t chooseDuration(const json::Value& p, std::string_view start, std::string_view end) {
  int64_t reported = payloadInt64(p, "durationMs");
  return reported > 0 ? reported : durationMs(start, end);
}

// The text of a member; empty when it is missing or not a text. Valid while the member is.
std::string_view mapText(const json::Value& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The text of a member, moved out of the payload (which the caller no longer reads it from).
std::string takeText(json::Value& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return "";
  return std::move(it->get_ref<std::string&>());
}

std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

std::string terminalEventStatus(std::string_view type) {
  if (type == "turn.completed" || type == "session.completed") return "COMPLETED";
  if (type == "turn.interrupted" || type == "session.interrupted") return "INTERRUPTED";
  if (type == "session.cancelled") return "CANCELLED";
  return "FAILED";
}

std::string observationType(std::string_view type, std::string_view tool) {
  if (type == "cli.call" || type == "cli.result") return "CLI";
  if (type == "mcp.call" || type == "mcp.result") return "MCP";
  if (type == "bash.call" || type == "bash.result") return "BASH";
  return tool == "Skill" ? "SKILL" : "TOOL";
}

bool isToolStart(std::string_view t) {
  return t == "cli.call" || t == "mcp.call" || t == "bash.call" || t == "agent.tool_use";
}
bool isToolResult(std::string_view t) {
  return t == "cli.result" || t == "mcp.result" || t == "bash.result" || t == "agent.tool_result";
}

// A boundary takes the event's payload with it: no other part of the tree reads the payload of
// a session event.
void applySessionEvent(TraceSession& s, json::Value& payload, const RuntimeEvent& e) {
  const std::string_view t = e.Type;
  if (!t.starts_with("session.")) return;
  if (t == "session.started" || t == "session.forked") {
    if (s.StartedAt.empty()) s.StartedAt = e.Time;
    s.Status = "RUNNING";
  } else if (t == "session.resumed") {
    s.Status = "RUNNING";
    s.Boundaries.push_back({e.EventID, "RESUMED", e.Time, std::move(payload)});
  } else if (t == "session.interrupted") {
    s.Status = "INTERRUPTED";
    s.Boundaries.push_back({e.EventID, "INTERRUPTED", e.Time, std::move(payload)});
  } else if (t == "session.completed" || t == "session.failed" || t == "session.cancelled") {
    s.Status = terminalEventStatus(t);
    s.EndedAt = e.Time;
    s.DurationMs = durationMs(s.StartedAt, s.EndedAt);
  }
}

struct ChildTimes {
  std::optional<base::TimePoint> start, end;
};

// A wait for the model, placed before the child at `at` of the placed order (at the end when it
// is the number of children).
struct WaitGap {
  size_t at;
  base::TimePoint from, to;
};

// Where the children of a turn's provider observation go: in the order of the time value of their
// start (empty or unparsable starts first, in creation order: a stable sort, so "12.5s" comes
// before "12.53s"), with a wait for the model in each gap of at least a millisecond before a timed
// child and before the turn's end. Without a parsable turn start and end, the children are only
// sorted; without a turn start or end, they stay as they are.
struct ChildPlan {
  std::vector<size_t> order;  // creation indices in placed order; empty: creation order
  std::vector<WaitGap> gaps;
};

ChildPlan planChildren(std::vector<ChildTimes> times, const std::string& turn_start,
                       const std::string& turn_end) {
  ChildPlan plan;
  if (turn_start.empty() || turn_end.empty()) return plan;
  std::vector<size_t> order(times.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](size_t a, size_t b) {
    const auto &x = times[a].start, &y = times[b].start;
    if (!x || !y) return !x && y.has_value();
    return *x < *y;
  };
  // Children are mostly created in time order already.
  const bool sorted = std::is_sorted(order.begin(), order.end(), before);
  if (!sorted) std::stable_sort(order.begin(), order.end(), before);
  auto start = parseTime(turn_start), end = parseTime(turn_end);
  if (start && end) {
    auto gap = [&](size_t at, base::TimePoint from, base::TimePoint to) {
      if (to - from >= std::chrono::milliseconds(1)) plan.gaps.push_back({at, from, to});
    };
    base::TimePoint cursor = *start;
    for (size_t i = 0; i < order.size(); ++i) {
      const ChildTimes& c = times[order[i]];
      if (!c.start || !c.end) continue;
      gap(i, cursor, *c.start);
      if (*c.end > cursor) cursor = *c.end;
    }
    gap(order.size(), cursor, *end);
  }
  if (!sorted) plan.order = std::move(order);
  return plan;
}

// The k-th wait (from 0) of a provider observation.
TraceObservation makeWait(const std::string& provider_id, size_t k, const WaitGap& g) {
  TraceObservation w;
  w.ObservationID = provider_id + ":wait:" + std::to_string(k + 1);
  w.ParentObservationID = provider_id;
  w.Type = "WAIT";
  w.Name = "Model / Provider Wait";
  w.Status = "COMPLETED";
  w.StartedAt = base::text::FormatRFC3339Nano(g.from);
  w.EndedAt = base::text::FormatRFC3339Nano(g.to);
  w.DurationMs = millisBetween(g.from, g.to);
  w.Usage = waitUsage();
  return w;
}

// Calls place_child(creation index) and place_wait(k, gap) in the placed order of the plan.
template <class Child, class Wait>
void placeChildren(const ChildPlan& plan, size_t count, Child place_child, Wait place_wait) {
  size_t k = 0;
  for (size_t i = 0; i <= count; ++i) {
    while (k < plan.gaps.size() && plan.gaps[k].at == i) {
      place_wait(k, plan.gaps[k]);
      ++k;
    }
    if (i < count) place_child(plan.order.empty() ? i : plan.order[i]);
  }
}

}  // namespace

// A closed child as the document holds it (defined with the writer below).
std::string encodeChild(const TraceObservation& o);

SessionTreeBuilder::SessionTreeBuilder(Spill& spill)
    : last_session_(session_index_.end()), last_turn_(turns_.end()), spill_(&spill) {}

size_t SessionTreeBuilder::addChild(const TurnPlace& p, TraceObservation o) {
  auto& children = spilled_[p.session][p.turn].children;
  children.emplace_back();
  open_children_.emplace(std::make_pair(turnKey(p), children.size() - 1), std::move(o));
  return children.size() - 1;
}

TraceObservation& SessionTreeBuilder::child(const TurnPlace& p, size_t index) {
  return open_children_.at({turnKey(p), index});
}

void SessionTreeBuilder::closeChild(const TurnPlace& p, size_t index) {
  auto it = open_children_.find({turnKey(p), index});
  if (it == open_children_.end()) return;
  const TraceObservation& o = it->second;
  SpilledChild& c = spilled_[p.session][p.turn].children[index];
  c.start = parseTime(o.StartedAt);
  c.end = parseTime(o.EndedAt);
  const std::string text = encodeChild(o);
  c.offset = spill_->Append(text);
  c.len = text.size();
  open_children_.erase(it);
}

void SessionTreeBuilder::appendOutput(const TurnPlace& p, std::string_view text) {
  spilled_[p.session][p.turn].output.Append(*spill_, text);
}

void SessionTreeBuilder::Add(const RuntimeEvent& e, json::Value& payload) {
  if (e.SessionID.empty()) return;
  auto it = last_session_ != session_index_.end() && last_session_->first == e.SessionID
                ? last_session_
                : session_index_.find(e.SessionID);
  if (it == session_index_.end()) {
    TraceSession s;
    s.SessionID = e.SessionID;
    s.Provider = e.Provider;
    if (e.ParentSessionID != e.SessionID) s.ParentSessionID = e.ParentSessionID;
    it = session_index_.emplace(e.SessionID, sessions_.size()).first;
    sessions_.push_back(std::move(s));
    spilled_.emplace_back();
  } else if (sessions_[it->second].ParentSessionID.empty() && e.ParentSessionID != e.SessionID) {
    sessions_[it->second].ParentSessionID = e.ParentSessionID;
  }
  last_session_ = it;
  const size_t si = it->second;
  applySessionEvent(sessions_[si], payload, e);
  if (e.TurnID.empty()) return;
  // Events of one turn mostly come one after another: the turn of the previous event is checked
  // before the map is searched.
  auto tit = last_turn_ != turns_.end() && last_turn_->first.first == e.SessionID &&
                     last_turn_->first.second == e.TurnID
                 ? last_turn_
                 : turns_.find(std::make_pair(e.SessionID, e.TurnID));
  if (tit == turns_.end()) {
    TraceTurn t;
    t.TraceID = e.TurnID;
    t.TurnID = e.TurnID;
    t.ProviderCoverage = e.Provider == "zelto" ? "PARTIAL" : "EXACT";
    TraceObservation p;
    p.ObservationID = e.TurnID + ":provider";
    p.Type = "PROVIDER";
    p.Name = (e.Provider.empty() ? std::string("Provider") : e.Provider) + " Provider Turn";
    t.Observations.push_back(std::move(p));
    tit = turns_.emplace(std::make_pair(e.SessionID, e.TurnID),
                         TurnPlace{si, sessions_[si].Turns.size()})
              .first;
    sessions_[si].Turns.push_back(std::move(t));
    spilled_[si].emplace_back();
  }
  last_turn_ = tit;
  const TurnPlace place = tit->second;
  TraceTurn& turn = turnAt(place);
  TraceObservation& provider = turn.Observations.front();
  const std::string_view type = e.Type;
  if (type == "llm.usage") {
    turn.Usage = usageFromPayload(payload);
    provider.Usage = turn.Usage;
  } else if (type == "llm.started") {
    provider.Model = takeText(payload, "model");
  } else if (type == "turn.started") {
    turn.StartedAt = e.Time;
    turn.Status = "RUNNING";
    turn.Prompt = takeText(payload, "prompt");
    turn.SystemPrompt = takeText(payload, "systemPrompt");
    provider.StartedAt = e.Time;
    provider.Status = "RUNNING";
  } else if (type == "agent.message") {
    auto c = payload.find("content");
    if (c != payload.end() && c->is_string()) appendOutput(place, c->get_ref<const std::string&>());
  } else if (type == "turn.completed" || type == "turn.failed" || type == "turn.interrupted") {
    std::string status = terminalEventStatus(type);
    int64_t d = chooseDuration(payload, turn.StartedAt, e.Time);
    turn.Status = provider.Status = status;
    turn.EndedAt = provider.EndedAt = e.Time;
    turn.DurationMs = provider.DurationMs = d;
  } else if (type == "llm.thinking_started") {
    if (!open_thinking_.contains(turnKey(place))) {
      TraceObservation th;
      th.ObservationID = e.EventID;
      th.ParentObservationID = provider.ObservationID;
      th.Type = "THINKING";
      th.Name = "Observed Thinking";
      th.Status = "RUNNING";
      th.StartedAt = e.Time;
      th.Model = takeText(payload, "model");
      open_thinking_.emplace(turnKey(place), addChild(place, std::move(th)));
    }
  } else if (type == "llm.thinking_completed") {
    if (auto ot = open_thinking_.find(turnKey(place)); ot != open_thinking_.end()) {
      TraceObservation& th = child(place, ot->second);
      th.Status = "COMPLETED";
      th.EndedAt = e.Time;
      th.DurationMs = durationMs(th.StartedAt, th.EndedAt);
      closeChild(place, ot->second);
      open_thinking_.erase(ot);
    }
  } else if (isToolStart(type) || isToolResult(type)) {
    const std::string_view tool_member = mapText(payload, "tool");
    std::string call_key(firstNonEmpty({mapText(payload, "callId"), e.SpanID, e.EventID}));
    const std::string_view tool = firstNonEmpty({tool_member, e.Type});
    if (isToolStart(type)) {
      TraceObservation o;
      o.ParentObservationID = provider.ObservationID;
      o.Type = observationType(type, tool_member);
      o.Name = tool;
      o.Status = "RUNNING";
      o.StartedAt = e.Time;
      if (auto in = payload.find("input"); in != payload.end() && !in->is_null()) {
        o.Input = std::move(*in);
      }
      o.ObservationID = call_key;
      OpenTool open{place, addChild(place, std::move(o))};
      auto [ot, added] = open_tools_.try_emplace(std::move(call_key), open);
      if (!added) {
        // The earlier call of the key keeps what it has and can no longer change.
        closeChild(ot->second.turn, ot->second.child);
        ot->second = open;
      }
    } else {
      OpenTool at{place, 0};
      if (auto ot = open_tools_.find(call_key); ot != open_tools_.end()) {
        at = ot->second;
        open_tools_.erase(ot);
      } else {
        TraceObservation orphan;
        orphan.ParentObservationID = provider.ObservationID;
        orphan.Type = observationType(type, tool_member);
        orphan.Name = tool;
        orphan.Orphan = true;
        orphan.StartedAt = e.Time;
        orphan.ObservationID = std::move(call_key);
        at.child = addChild(place, std::move(orphan));
      }
      TraceObservation* o = &child(at.turn, at.child);
      o->Status = normalizeStatus(payload);
      o->EndedAt = e.Time;
      if (auto out = payload.find("output"); out != payload.end() && !out->is_null()) {
        o->Output = std::move(*out);
      }
      for (const char* k : {"error", "errorCategory"}) {
        auto it = payload.find(k);
        if (it == payload.end() || it->is_null()) continue;
        if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
        o->Error = std::move(*it);
        break;
      }
      o->DurationMs = chooseDuration(payload, o->StartedAt, e.Time);
      closeChild(at.turn, at.child);
    }
  }
}

std::vector<TraceSession> SessionTreeBuilder::Finish() {
  // Whatever is still open was interrupted; it ends with its turn (if that ended).
  auto interrupt = [&](TraceObservation& o, const std::string& turn_end) {
    o.Status = "INTERRUPTED";
    o.EndedAt = turn_end;
    o.DurationMs = durationMs(o.StartedAt, turn_end);
  };
  for (const auto& [call, ot] : open_tools_) {
    interrupt(child(ot.turn, ot.child), turnAt(ot.turn).EndedAt);
  }
  for (const auto& [key, index] : open_thinking_) {
    const TurnPlace place{key.first, key.second};
    interrupt(child(place, index), turnAt(place).EndedAt);
  }
  open_tools_.clear();
  open_thinking_.clear();
  // Calls whose key a later call took over stayed open as they were.
  while (!open_children_.empty()) {
    const auto [key, index] = open_children_.begin()->first;
    closeChild({key.first, key.second}, index);
  }
  for (auto& turns : spilled_) {
    for (auto& t : turns) t.output.Flush(*spill_);
  }
  return std::move(sessions_);
}

}  // namespace internal

namespace {

void addUsage(TraceUsage& into, const TraceUsage& u) {
  into.Available = true;
  into.Availability = "AVAILABLE";
  addCount(into.InputTokens, u.InputTokens);
  addCount(into.OutputTokens, u.OutputTokens);
  addCount(into.ReasoningTokens, u.ReasoningTokens);
  addCount(into.CacheReadTokens, u.CacheReadTokens);
  addCount(into.CacheWriteTokens, u.CacheWriteTokens);
  addCount(into.TotalTokens, u.TotalTokens);
}

void aggregateTraceUsage(Trace& trace) {
  trace.TokenUsage = TraceUsage{};
  for (auto& s : trace.Sessions) {
    if (trace.Provider.empty() && !s.Provider.empty()) trace.Provider = s.Provider;
    s.TokenUsage = TraceUsage{};
    for (const auto& t : s.Turns) {
      if (t.Usage.Available) addUsage(s.TokenUsage, t.Usage);
    }
    if (s.TokenUsage.Available) addUsage(trace.TokenUsage, s.TokenUsage);
  }
}

// The document is written member by member into a buffer that the file takes over whenever it
// grows past this size, so a trace of any length is never held twice.
constexpr size_t kTraceFlushBytes = size_t{1} << 20;

// How deep in the document the children of provider observations and the events of no session
// sit: they are written apart (into the spill) by writers of these depths and embedded later.
constexpr int kChildDepth = 8;
constexpr int kEventDepth = 2;

// What a streaming trace keeps outside its tree.
struct SpilledParts {
  internal::SessionTreeBuilder* sessions;
  internal::Spill* spill;
  const internal::SpillText* events;
};

// The bytes of a spilled text that can be escaped without the ones that follow: all but a UTF-8
// sequence that may still be going on at the end (a character is never split across two pieces).
size_t escapableLength(std::string_view s) {
  const size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t i = s.size(); i > from; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80) return i - 1;
  }
  return s.size();
}

// Writes the trace's document in its member order; `flush` hands on the text written so far. The
// children of provider observations, the turns' output and the events of no session come from
// the spilled parts, the rest from the tree.
class TraceWriter {
 public:
  TraceWriter(std::string& out, std::function<void()> flush, const SpilledParts* spilled)
      : w_(out), out_(out), flush_(std::move(flush)), spilled_(spilled) {}
  // For the parts written apart, at the given depth.
  TraceWriter(std::string& out, int depth) : w_(out, depth), out_(out), flush_([] {}) {}

  void Write(const Trace& trace) {
    w_.BeginObject();
    str("schemaVersion", trace.SchemaVersion);
    str("dispatchId", trace.DispatchID);
    strIf("provider", trace.Provider);
    str("startTime", trace.StartTime);
    str("endTime", trace.EndTime);
    integer("durationMs", trace.DurationMs);
    w_.Key("sessions");
    w_.BeginArray();
    for (size_t i = 0; i < trace.Sessions.size(); ++i) session(trace.Sessions[i], i);
    w_.EndArray();
    if (spilled_->events->size() > 0) {
      w_.Key("events");
      w_.BeginArray();
      spilledText(*spilled_->events, [&](std::string_view piece, bool first) {
        if (first) {
          check(kEventDepth);
          w_.Embed(piece);
        } else {
          out_ += piece;
        }
      });
      w_.EndArray();
    }
    w_.Key("tokenUsage");
    usage(trace.TokenUsage);
    w_.EndObject();
    w_.Finish();
  }

  // The parts written apart are written one by one by these two.
  void runtimeEvent(const TraceRuntimeEvent& e) {
    event(e.EventID, "eventType", e.EventType, "eventTime", e.EventTime, e.Detail);
  }

  // A provider observation has its children in `spilled`; no other observation has children.
  void observation(const TraceObservation& ob, const internal::SpilledTurn* spilled = nullptr) {
    w_.BeginObject();
    str("observationId", ob.ObservationID);
    strIf("parentObservationId", ob.ParentObservationID);
    str("type", ob.Type);
    str("name", ob.Name);
    strIf("status", ob.Status);
    strIf("startedAt", ob.StartedAt);
    strIf("endedAt", ob.EndedAt);
    intIf("durationMs", ob.DurationMs);
    strIf("model", ob.Model);
    if (ob.Input && !ob.Input->is_null()) value("input", *ob.Input);
    if (ob.Output && !ob.Output->is_null()) value("output", *ob.Output);
    if (ob.Error && !ob.Error->is_null()) value("error", *ob.Error);
    if (ob.Orphan) {
      w_.Key("orphan");
      w_.Bool(true);
    }
    w_.Key("usage");
    usage(ob.Usage);
    if (spilled != nullptr) spilledChildren(ob, *spilled);
    w_.EndObject();
  }

  // Whether a spilled part could not be read back.
  bool spillFailed() const { return spill_failed_; }

 private:
  static bool nonEmptyObject(const json::Value& v) { return v.is_object() && !v.empty(); }

  // An event of no session or a session's boundary: the same members under their own names.
  void event(std::string_view id, const char* type_key, std::string_view type,
             const char* time_key, std::string_view time, const json::Value& detail) {
    w_.BeginObject();
    strIf("eventId", id);
    str(type_key, type);
    str(time_key, time);
    if (nonEmptyObject(detail)) value("detail", detail);
    w_.EndObject();
  }

  // A part written apart must land at the depth it was written for.
  void check(int depth) const {
    if (w_.Depth() != depth) throw std::logic_error("spilled trace part at the wrong depth");
  }

  // Gives a spilled text to `piece` (with whether it is the first piece), flushing in between.
  template <class Piece>
  void spilledText(const internal::SpillText& text, Piece piece) {
    bool first = true;
    const bool read = text.ForEach(*spilled_->spill, [&](std::string_view p) {
      piece(p, first);
      first = false;
      maybeFlush();
    });
    if (!read) spill_failed_ = true;
  }

  // A turn's output, escaped piece by piece as one text.
  void spilledOutput(const internal::SpillText& text) {
    w_.Key("output");
    w_.Embed("\"");
    std::string rest;
    auto escaped = [&](std::string_view s) {
      const std::string quoted = json::Compact(json::Value(std::string(s)));
      out_.append(quoted, 1, quoted.size() - 2);
    };
    spilledText(text, [&](std::string_view p, bool) {
      rest += p;
      const size_t n = escapableLength(rest);
      escaped(std::string_view(rest).substr(0, n));
      rest.erase(0, n);
    });
    escaped(rest);
    out_ += '"';
  }

  // A provider observation's children from the spill, placed with their waits.
  void spilledChildren(const TraceObservation& provider, const internal::SpilledTurn& turn) {
    std::vector<internal::ChildTimes> times;
    if (!turn.children.empty()) times.reserve(turn.children.size());
    for (const auto& c : turn.children) times.push_back({c.start, c.end});
    const internal::ChildPlan plan = internal::planChildren(std::move(times), turn_start_, turn_end_);
    if (turn.children.empty() && plan.gaps.empty()) return;
    w_.Key("children");
    w_.BeginArray();
    std::string text;
    internal::placeChildren(
        plan, turn.children.size(),
        [&](size_t i) {
          const internal::SpilledChild& c = turn.children[i];
          if (!spilled_->spill->Read(c.offset, c.len, text)) {
            spill_failed_ = true;
            return;
          }
          check(kChildDepth);
          w_.Embed(text);
          maybeFlush();
        },
        [&](size_t k, const internal::WaitGap& g) {
          observation(internal::makeWait(provider.ObservationID, k, g));
        });
    w_.EndArray();
  }

  void maybeFlush() {
    if (out_.size() >= kTraceFlushBytes) flush_();
  }
  void str(const char* key, std::string_view v) {
    w_.Key(key);
    w_.String(v);
  }
  void strIf(const char* key, std::string_view v) {
    if (!v.empty()) str(key, v);
  }
  void integer(const char* key, int64_t v) {
    w_.Key(key);
    w_.Int(v);
  }
  void intIf(const char* key, int64_t v) {
    if (v != 0) integer(key, v);
  }
  void value(const char* key, const json::Value& v) {
    w_.Key(key);
    w_.Write(v);
  }

  void usage(const TraceUsage& u) {
    w_.BeginObject();
    w_.Key("available");
    w_.Bool(u.Available);
    str("availability", u.Availability);
    str("source", u.Source);
    intIf("inputTokens", u.InputTokens);
    intIf("outputTokens", u.OutputTokens);
    intIf("reasoningTokens", u.ReasoningTokens);
    intIf("cacheReadTokens", u.CacheReadTokens);
    intIf("cacheWriteTokens", u.CacheWriteTokens);
    intIf("totalTokens", u.TotalTokens);
    w_.EndObject();
  }

  void contextFile(const ContextFile& f) {
    w_.BeginObject();
    str("role", f.Role);
    str("name", f.Name);
    str("mediaType", f.MediaType);
    integer("sizeBytes", f.SizeBytes);
    str("sha256", f.SHA256);
    str("contentRef", f.ContentRef);
    w_.Key("previewable");
    w_.Bool(f.Previewable);
    w_.EndObject();
  }

  void turn(const TraceTurn& t, const internal::SpilledTurn& spilled) {
    w_.BeginObject();
    str("traceId", t.TraceID);
    str("turnId", t.TurnID);
    strIf("status", t.Status);
    strIf("startedAt", t.StartedAt);
    strIf("endedAt", t.EndedAt);
    intIf("durationMs", t.DurationMs);
    strIf("prompt", t.Prompt);
    strIf("systemPrompt", t.SystemPrompt);
    if (spilled.output.size() > 0) spilledOutput(spilled.output);
    str("providerCoverage", t.ProviderCoverage);
    w_.Key("usage");
    usage(t.Usage);
    if (!t.ContextFiles.empty()) {
      w_.Key("contextFiles");
      w_.BeginArray();
      for (const auto& f : t.ContextFiles) contextFile(f);
      w_.EndArray();
    }
    w_.Key("observations");
    w_.BeginArray();
    turn_start_ = t.StartedAt;
    turn_end_ = t.EndedAt;
    for (const auto& ob : t.Observations) observation(ob, &spilled);
    w_.EndArray();
    w_.EndObject();
  }

  void session(const TraceSession& s, size_t index) {
    w_.BeginObject();
    str("sessionId", s.SessionID);
    strIf("parentSessionId", s.ParentSessionID);
    strIf("provider", s.Provider);
    strIf("status", s.Status);
    strIf("startedAt", s.StartedAt);
    strIf("endedAt", s.EndedAt);
    intIf("durationMs", s.DurationMs);
    w_.Key("tokenUsage");
    usage(s.TokenUsage);
    if (!s.Boundaries.empty()) {
      w_.Key("boundaries");
      w_.BeginArray();
      for (const auto& b : s.Boundaries) event(b.EventID, "type", b.Type, "time", b.Time, b.Detail);
      w_.EndArray();
    }
    w_.Key("turns");
    w_.BeginArray();
    for (size_t i = 0; i < s.Turns.size(); ++i) {
      turn(s.Turns[i], spilled_->sessions->spilledTurn(index, i));
      maybeFlush();
    }
    w_.EndArray();
    w_.EndObject();
  }

  json::IndentWriter w_;
  std::string& out_;
  std::function<void()> flush_;
  const SpilledParts* spilled_ = nullptr;
  bool spill_failed_ = false;
  std::string turn_start_, turn_end_;  // of the turn being written
};

}  // namespace

namespace internal {
std::string encodeChild(const TraceObservation& o) {
  std::string out;
  TraceWriter(out, kChildDepth).observation(o);
  return out;
}
}  // namespace internal

// The events of no session, written one after another as they are read.
struct TraceStream::EventsText {
  std::string buffer;
  TraceWriter writer{buffer, kEventDepth};
  internal::SpillText text;
};

namespace {

// Snapshots the context and writes the trace's file (see TraceStream::Finish), from a trace whose
// sessions are built.
Status writeTrace(const TraceOptions& options, TraceOutcome& out, const SpilledParts* spilled) {
  Trace& trace = out.Trace;
  auto files = SnapshotContext(fs::Dir(options.OutputPath), options.ContextRoots);
  if (!files) return Fail(files.error());
  for (auto& s : trace.Sessions) {
    for (auto& t : s.Turns) t.ContextFiles = *files;
  }
  if (Status st = fs::MakeDirs(fs::Dir(options.OutputPath), fs::kDirMode); !st) {
    out.WriteError = st.error().Wrap("create trace dir");
    return Ok();
  }
  std::optional<Error> encode_error;
  Status written = fs::WriteFileAtomicStream(
      options.OutputPath, fs::kSecretMode, [&](const fs::AppendPiece& write) -> Status {
        std::string text;
        text.reserve(2 * kTraceFlushBytes);
        auto flush = [&] {
          write(text);
          text.clear();
        };
        try {
          TraceWriter writer(text, flush, spilled);
          writer.Write(trace);
          if (writer.spillFailed()) {
            return Fail(spilled->spill->error().value_or(Error::New("trace spill unreadable")));
          }
        } catch (const std::exception& e) {
          encode_error = Error::New(fmt::format("encode trace: {}", e.what()));
          return Fail(*encode_error);
        }
        flush();
        return Ok();
      });
  if (!written) out.WriteError = encode_error ? *encode_error : written.error().Wrap("write trace");
  return Ok();
}

// Fills what the trace takes from its first and last events.
void noteEventTime(Trace& trace, bool& any, const RuntimeEvent& e) {
  if (!any) {
    trace.StartTime = e.Time;
    any = true;
  }
  trace.EndTime = e.Time;
}

void finishHeader(Trace& trace, const TraceOptions& options) {
  trace.SchemaVersion = kTraceSchema;
  trace.DispatchID = options.DispatchID;
  trace.DurationMs = internal::durationMs(trace.StartTime, trace.EndTime);
}

}  // namespace

TraceStream::TraceStream(TraceOptions options)
    : options_(std::move(options)), events_(std::make_unique<EventsText>()) {}

TraceStream::~TraceStream() = default;

void TraceStream::Add(const RuntimeEvent& e, json::Value& payload) {
  if (options_.StateDir.empty() || options_.OutputPath.empty()) return;  // Finish says why
  if (!any_) {
    // The spill goes beside the trace, whose directory is made now rather than when writing.
    const std::string dir = fs::Dir(options_.OutputPath);
    if (Status st = fs::MakeDirs(dir, fs::kDirMode); !st) {
      spill_error_ = st.error().Wrap("create trace dir");
    } else if (auto spill = internal::Spill::Create(dir); !spill) {
      spill_error_ = spill.error().Wrap("write trace");
    } else {
      spill_ = std::move(*spill);
      sessions_ = std::make_unique<internal::SessionTreeBuilder>(*spill_);
    }
  }
  noteEventTime(trace_, any_, e);
  if (!spill_) return;
  if (e.SessionID.empty()) {
    TraceRuntimeEvent ev{e.EventID, e.Type, e.Time, std::move(payload)};
    events_->writer.runtimeEvent(ev);
    events_->text.Append(*spill_, events_->buffer);
    events_->buffer.clear();
  } else {
    sessions_->Add(e, payload);
  }
}

Result<TraceOutcome> TraceStream::Finish() {
  if (options_.StateDir.empty()) return Fail(Error::New("state dir is required"));
  if (options_.OutputPath.empty()) return Fail(Error::New("output path is required"));
  if (!any_) return TraceOutcome{};
  TraceOutcome out;
  out.Trace = std::move(trace_);
  Trace& trace = out.Trace;
  finishHeader(trace, options_);
  if (spill_) {
    trace.Sessions = sessions_->Finish();
    events_->text.Flush(*spill_);
  }
  aggregateTraceUsage(trace);
  if (spill_error_) {
    // Without its spill the trace cannot be written; the context is still snapshotted as usual.
    auto files = SnapshotContext(fs::Dir(options_.OutputPath), options_.ContextRoots);
    if (!files) return Fail(files.error());
    out.WriteError = *spill_error_;
    return out;
  }
  SpilledParts spilled{sessions_.get(), spill_.get(), &events_->text};
  QV_RETURN_IF_ERROR(writeTrace(options_, out, &spilled));
  if (!out.WriteError && spill_->error()) out.WriteError = spill_->error()->Wrap("write trace");
  return out;
}

}  // namespace qv::runtime::observability
