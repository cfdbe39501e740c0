#include "runtime/observability/trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_stream.h"
#include "base/json_stream.h"
#include "base/text.h"
#include "runtime/ledger/ledger.h"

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

json::Value payloadMap(const RuntimeEvent& e) {
  if (e.Payload.empty()) return json::Value::object();
  auto v = json::Parse(e.Payload.text);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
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

// The children of a turn's provider observation in the order of the time value of their start
// (empty or unparsable starts first, in creation order: a stable sort, so "12.5s" comes before
// "12.53s"), with a wait for the model in each gap of at least a millisecond before a timed child
// and before the turn's end. Without a parsable turn start and end, the children are only sorted;
// without a turn start or end, they stay as they are.
std::vector<TraceObservation> addProviderWaits(TraceObservation& provider,
                                               const std::string& turn_start,
                                               const std::string& turn_end) {
  std::vector<TraceObservation>& children = provider.Children;
  if (turn_start.empty() || turn_end.empty()) return std::move(children);
  // Each child's times are parsed once, for the order and for the gaps.
  struct Times {
    std::optional<base::TimePoint> start, end;
    size_t index;
  };
  std::vector<Times> times;
  times.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    times.push_back({parseTime(children[i].StartedAt), parseTime(children[i].EndedAt), i});
  }
  auto before = [](const Times& a, const Times& b) {
    if (!a.start || !b.start) return !a.start && b.start.has_value();
    return *a.start < *b.start;
  };
  // Children are mostly created in time order already.
  const bool sorted = std::is_sorted(times.begin(), times.end(), before);
  if (!sorted) std::stable_sort(times.begin(), times.end(), before);
  auto start = parseTime(turn_start), end = parseTime(turn_end);
  // The gaps, each placed before the child at `at` (at the end when it is the number of
  // children).
  struct Gap {
    size_t at;
    base::TimePoint from, to;
  };
  std::vector<Gap> gaps;
  if (start && end) {
    auto gap = [&](size_t at, base::TimePoint from, base::TimePoint to) {
      if (to - from >= std::chrono::milliseconds(1)) gaps.push_back({at, from, to});
    };
    base::TimePoint cursor = *start;
    for (size_t i = 0; i < times.size(); ++i) {
      if (!times[i].start || !times[i].end) continue;
      gap(i, cursor, *times[i].start);
      if (*times[i].end > cursor) cursor = *times[i].end;
    }
    gap(times.size(), cursor, *end);
  }
  if (sorted && gaps.empty()) return std::move(children);
  const std::string prefix = provider.ObservationID + ":wait:";
  auto wait = [&](size_t k) {
    TraceObservation w;
    w.ObservationID = prefix + std::to_string(k + 1);
    w.ParentObservationID = provider.ObservationID;
    w.Type = "WAIT";
    w.Name = "Model / Provider Wait";
    w.Status = "COMPLETED";
    w.StartedAt = base::text::FormatRFC3339Nano(gaps[k].from);
    w.EndedAt = base::text::FormatRFC3339Nano(gaps[k].to);
    w.DurationMs = millisBetween(gaps[k].from, gaps[k].to);
    w.Usage = waitUsage();
    return w;
  };
  std::vector<TraceObservation> out;
  out.reserve(children.size() + gaps.size());
  size_t k = 0;
  for (size_t i = 0; i <= times.size(); ++i) {
    while (k < gaps.size() && gaps[k].at == i) out.push_back(wait(k++));
    if (i < times.size()) out.push_back(std::move(children[times[i].index]));
  }
  return out;
}

}  // namespace

SessionTreeBuilder::SessionTreeBuilder()
    : last_session_(session_index_.end()), last_turn_(turns_.end()) {}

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
    // Turns mostly look alike: room for as many children as the turn of the previous event has
    // saves growing the list step by step (the hint is bounded, as turns may also differ).
    if (last_turn_ != turns_.end()) {
      const size_t before = turnAt(last_turn_->second).Observations.front().Children.size();
      p.Children.reserve(std::min<size_t>(before, 256));
    }
    t.Observations.push_back(std::move(p));
    tit = turns_.emplace(std::make_pair(e.SessionID, e.TurnID),
                         TurnPlace{si, sessions_[si].Turns.size()})
              .first;
    sessions_[si].Turns.push_back(std::move(t));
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
    if (c != payload.end() && c->is_string()) {
      if (turn.Output.empty()) {
        turn.Output = std::move(c->get_ref<std::string&>());
      } else {
        turn.Output += c->get_ref<const std::string&>();
      }
    }
  } else if (type == "turn.completed" || type == "turn.failed" || type == "turn.interrupted") {
    std::string status = terminalEventStatus(type);
    int64_t d = chooseDuration(payload, turn.StartedAt, e.Time);
    turn.Status = provider.Status = status;
    turn.EndedAt = provider.EndedAt = e.Time;
    turn.DurationMs = provider.DurationMs = d;
  } else if (type == "llm.thinking_started") {
    auto [ot, opened] = open_thinking_.try_emplace(turnKey(place), provider.Children.size());
    if (opened) {
      TraceObservation th;
      th.ObservationID = e.EventID;
      th.ParentObservationID = provider.ObservationID;
      th.Type = "THINKING";
      th.Name = "Observed Thinking";
      th.Status = "RUNNING";
      th.StartedAt = e.Time;
      th.Model = takeText(payload, "model");
      provider.Children.push_back(std::move(th));
    }
  } else if (type == "llm.thinking_completed") {
    if (auto ot = open_thinking_.find(turnKey(place)); ot != open_thinking_.end()) {
      TraceObservation& th = provider.Children[ot->second];
      th.Status = "COMPLETED";
      th.EndedAt = e.Time;
      th.DurationMs = durationMs(th.StartedAt, th.EndedAt);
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
      OpenTool open{place, provider.Children.size()};
      o.ObservationID = call_key;
      open_tools_.insert_or_assign(std::move(call_key), open);
      provider.Children.push_back(std::move(o));
    } else {
      TraceObservation* o = nullptr;
      if (auto ot = open_tools_.find(call_key); ot != open_tools_.end()) {
        o = &turnAt(ot->second.turn).Observations.front().Children[ot->second.child];
        open_tools_.erase(ot);
      } else {
        TraceObservation orphan;
        orphan.ParentObservationID = provider.ObservationID;
        orphan.Type = observationType(type, tool_member);
        orphan.Name = tool;
        orphan.Orphan = true;
        orphan.StartedAt = e.Time;
        orphan.ObservationID = std::move(call_key);
        provider.Children.push_back(std::move(orphan));
        o = &provider.Children.back();
      }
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
    TraceTurn& t = turnAt(ot.turn);
    interrupt(t.Observations.front().Children[ot.child], t.EndedAt);
  }
  for (const auto& [key, child] : open_thinking_) {
    TraceTurn& t = turnAt({key.first, key.second});
    interrupt(t.Observations.front().Children[child], t.EndedAt);
  }
  open_tools_.clear();
  open_thinking_.clear();
  for (auto& s : sessions_) {
    for (auto& t : s.Turns) {
      TraceObservation& p = t.Observations.front();
      p.Children = addProviderWaits(p, t.StartedAt, t.EndedAt);
    }
  }
  return std::move(sessions_);
}

std::vector<TraceSession> buildCanonicalSessions(const std::vector<RuntimeEvent>& events) {
  SessionTreeBuilder builder;
  for (const auto& e : events) {
    json::Value payload = payloadMap(e);
    builder.Add(e, payload);
  }
  return builder.Finish();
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

// Writes the trace's document in its member order; `flush` hands on the text written so far.
class TraceWriter {
 public:
  TraceWriter(std::string& out, std::function<void()> flush)
      : w_(out), out_(out), flush_(std::move(flush)) {}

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
    for (const auto& s : trace.Sessions) session(s);
    w_.EndArray();
    if (!trace.RuntimeEvents.empty()) {
      w_.Key("events");
      w_.BeginArray();
      for (const auto& e : trace.RuntimeEvents) {
        w_.BeginObject();
        strIf("eventId", e.EventID);
        str("eventType", e.EventType);
        str("eventTime", e.EventTime);
        if (nonEmptyObject(e.Detail)) value("detail", e.Detail);
        w_.EndObject();
        maybeFlush();
      }
      w_.EndArray();
    }
    w_.Key("tokenUsage");
    usage(trace.TokenUsage);
    w_.EndObject();
    w_.Finish();
  }

 private:
  static bool nonEmptyObject(const json::Value& v) { return v.is_object() && !v.empty(); }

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

  void observation(const TraceObservation& ob) {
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
    if (!ob.Children.empty()) {
      w_.Key("children");
      w_.BeginArray();
      for (const auto& c : ob.Children) {
        observation(c);
        maybeFlush();
      }
      w_.EndArray();
    }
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

  void turn(const TraceTurn& t) {
    w_.BeginObject();
    str("traceId", t.TraceID);
    str("turnId", t.TurnID);
    strIf("status", t.Status);
    strIf("startedAt", t.StartedAt);
    strIf("endedAt", t.EndedAt);
    intIf("durationMs", t.DurationMs);
    strIf("prompt", t.Prompt);
    strIf("systemPrompt", t.SystemPrompt);
    strIf("output", t.Output);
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
    for (const auto& ob : t.Observations) observation(ob);
    w_.EndArray();
    w_.EndObject();
  }

  void session(const TraceSession& s) {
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
      for (const auto& b : s.Boundaries) {
        w_.BeginObject();
        strIf("eventId", b.EventID);
        str("type", b.Type);
        str("time", b.Time);
        if (nonEmptyObject(b.Detail)) value("detail", b.Detail);
        w_.EndObject();
      }
      w_.EndArray();
    }
    w_.Key("turns");
    w_.BeginArray();
    for (const auto& t : s.Turns) {
      turn(t);
      maybeFlush();
    }
    w_.EndArray();
    w_.EndObject();
  }

  json::IndentWriter w_;
  std::string& out_;
  std::function<void()> flush_;
};

}  // namespace

std::string EncodeTrace(const Trace& trace) {
  std::string out;
  TraceWriter(out, [] {}).Write(trace);
  return out;
}

Result<TraceOutcome> BuildTrace(const TraceOptions& options) {
  if (options.StateDir.empty()) return Fail(Error::New("state dir is required"));
  if (options.OutputPath.empty()) return Fail(Error::New("output path is required"));
  TraceOutcome out;
  Trace& trace = out.Trace;
  // The tree is built as the ledger is read: no event is kept beyond its own line, only what the
  // trace takes from it.
  internal::SessionTreeBuilder sessions;
  bool any = false;
  auto read = ledger::RebuildEach(options.StateDir, [&](RuntimeEvent& e, json::Value& payload) {
    if (!any) {
      trace.StartTime = e.Time;
      any = true;
    }
    trace.EndTime = e.Time;
    if (e.SessionID.empty()) {
      trace.RuntimeEvents.push_back({e.EventID, e.Type, e.Time, std::move(payload)});
    } else {
      sessions.Add(e, payload);
    }
  });
  if (!read) return Fail(read.error().Wrap("rebuild ledger for trace"));
  if (!any) return TraceOutcome{};
  trace.SchemaVersion = kTraceSchema;
  trace.DispatchID = options.DispatchID;
  trace.DurationMs = internal::durationMs(trace.StartTime, trace.EndTime);
  trace.Sessions = sessions.Finish();
  aggregateTraceUsage(trace);
  auto files = SnapshotContext(fs::Dir(options.OutputPath), options.ContextRoots);
  if (!files) return Fail(files.error());
  for (auto& s : trace.Sessions) {
    for (auto& t : s.Turns) t.ContextFiles = *files;
  }
  if (Status st = fs::MakeDirs(fs::Dir(options.OutputPath), fs::kDirMode); !st) {
    out.WriteError = st.error().Wrap("create trace dir");
    return out;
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
          TraceWriter(text, flush).Write(trace);
        } catch (const std::exception& e) {
          encode_error = Error::New(fmt::format("encode trace: {}", e.what()));
          return Fail(*encode_error);
        }
        flush();
        return Ok();
      });
  if (!written) out.WriteError = encode_error ? *encode_error : written.error().Wrap("write trace");
  return out;
}

}  // namespace qv::runtime::observability
