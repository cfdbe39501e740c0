#include "record/observability/trace_writer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/text.h"

namespace qv::record::observability {

namespace json = base::json;

using json::Member;
using json::OmitEmpty;

// Found by the table writers through argument-dependent lookup.
constexpr auto FieldsOf(const TraceUsage*) {
  return json::Fields{
      Member{"available", &TraceUsage::Available},
      Member{"availability", &TraceUsage::Availability},
      Member{"source", &TraceUsage::Source},
      Member{"inputTokens", &TraceUsage::InputTokens, OmitEmpty},
      Member{"outputTokens", &TraceUsage::OutputTokens, OmitEmpty},
      Member{"reasoningTokens", &TraceUsage::ReasoningTokens, OmitEmpty},
      Member{"cacheReadTokens", &TraceUsage::CacheReadTokens, OmitEmpty},
      Member{"cacheWriteTokens", &TraceUsage::CacheWriteTokens, OmitEmpty},
      Member{"totalTokens", &TraceUsage::TotalTokens, OmitEmpty},
  };
}

constexpr auto FieldsOf(const ContextFile*) {
  return json::Fields{
      Member{"role", &ContextFile::Role},
      Member{"name", &ContextFile::Name},
      Member{"mediaType", &ContextFile::MediaType},
      Member{"sizeBytes", &ContextFile::SizeBytes},
      Member{"sha256", &ContextFile::SHA256},
      Member{"contentRef", &ContextFile::ContentRef},
      Member{"previewable", &ContextFile::Previewable},
  };
}

namespace {

// The members of each record before the first one written apart (spilled, or a list of parts
// written one by one), and of an observation those after its input, output and error.
constexpr json::Fields kTraceHeadFields{
    Member{"schemaVersion", &Trace::SchemaVersion},
    Member{"dispatchId", &Trace::DispatchID},
    Member{"provider", &Trace::Provider, OmitEmpty},
    Member{"startTime", &Trace::StartTime},
    Member{"endTime", &Trace::EndTime},
    Member{"durationMs", &Trace::DurationMs},
};

constexpr json::Fields kSessionHeadFields{
    Member{"sessionId", &TraceSession::SessionID},
    Member{"parentSessionId", &TraceSession::ParentSessionID, OmitEmpty},
    Member{"provider", &TraceSession::Provider, OmitEmpty},
    Member{"status", &TraceSession::Status, OmitEmpty},
    Member{"startedAt", &TraceSession::StartedAt, OmitEmpty},
    Member{"endedAt", &TraceSession::EndedAt, OmitEmpty},
    Member{"durationMs", &TraceSession::DurationMs, OmitEmpty},
    Member{"tokenUsage", &TraceSession::TokenUsage},
};

constexpr json::Fields kTurnHeadFields{
    Member{"traceId", &TraceTurn::TraceID},
    Member{"turnId", &TraceTurn::TurnID},
    Member{"status", &TraceTurn::Status, OmitEmpty},
    Member{"startedAt", &TraceTurn::StartedAt, OmitEmpty},
    Member{"endedAt", &TraceTurn::EndedAt, OmitEmpty},
    Member{"durationMs", &TraceTurn::DurationMs, OmitEmpty},
    Member{"prompt", &TraceTurn::Prompt, OmitEmpty},
    Member{"systemPrompt", &TraceTurn::SystemPrompt, OmitEmpty},
};

// After the turn's output.
constexpr json::Fields kTurnMiddleFields{
    Member{"providerCoverage", &TraceTurn::ProviderCoverage},
    Member{"usage", &TraceTurn::Usage},
    Member{"contextFiles", &TraceTurn::ContextFiles, OmitEmpty},
};

using O = TraceObservation;
constexpr json::Fields kObservationHeadFields{
    Member{"observationId", &O::ObservationID},
    Member{"parentObservationId", &O::ParentObservationID, OmitEmpty},
    Member{"type", &O::Type},
    Member{"name", &O::Name},
    Member{"status", &O::Status, OmitEmpty},
    Member{"startedAt", &O::StartedAt, OmitEmpty},
    Member{"endedAt", &O::EndedAt, OmitEmpty},
    Member{"durationMs", &O::DurationMs, OmitEmpty},
    Member{"model", &O::Model, OmitEmpty},
};

constexpr json::Fields kObservationTailFields{
    Member{"orphan", &O::Orphan, OmitEmpty},
    Member{"usage", &O::Usage},
};

}  // namespace

namespace internal {

namespace {

TraceUsage waitUsage() {
  TraceUsage u;
  u.Source = "NOT_REPORTED";
  return u;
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

// The bytes of a spilled text that can be escaped without the ones that follow: all but a UTF-8
// sequence that may still be going on at the end (a character is never split across two pieces).
size_t escapableLength(std::string_view s) {
  const size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t i = s.size(); i > from; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80) return i - 1;
  }
  return s.size();
}

}  // namespace

template <class Piece>
void TraceWriter::spilledText(const SpillText& text, Piece piece) {
  bool first = true;
  const bool read = text.ForEach(*spilled_->spill, [&](std::string_view p) {
    piece(p, first);
    first = false;
    maybeFlush();
  });
  if (!read) spill_failed_ = true;
}

void TraceWriter::Write(const Trace& trace) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kTraceHeadFields.WriteMembers(out, trace);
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
  json::FieldsFor<TraceUsage>().Encode(out, trace.TokenUsage);
  w_.EndObject();
  w_.Finish();
}

void TraceWriter::runtimeEvent(const TraceRuntimeEvent& e) {
  event(e.EventID, "eventType", e.EventType, "eventTime", e.EventTime, e.Detail);
}

void TraceWriter::observation(const TraceObservation& ob, const SpilledTurn* spilled) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kObservationHeadFields.WriteMembers(out, ob);
  // Written only when present and not null: an absent one and a null one read the same.
  if (ob.Input && !ob.Input->is_null()) value("input", *ob.Input);
  if (ob.Output && !ob.Output->is_null()) value("output", *ob.Output);
  if (ob.Error && !ob.Error->is_null()) value("error", *ob.Error);
  kObservationTailFields.WriteMembers(out, ob);
  if (spilled != nullptr) spilledChildren(ob, *spilled);
  w_.EndObject();
}

void TraceWriter::event(std::string_view id, const char* type_key, std::string_view type,
                        const char* time_key, std::string_view time, const json::Value& detail) {
  w_.BeginObject();
  strIf("eventId", id);
  str(type_key, type);
  str(time_key, time);
  if (nonEmptyObject(detail)) value("detail", detail);
  w_.EndObject();
}

void TraceWriter::check(int depth) const {
  if (w_.Depth() != depth) throw std::logic_error("spilled trace part at the wrong depth");
}

void TraceWriter::spilledOutput(const SpillText& text) {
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

void TraceWriter::spilledChildren(const TraceObservation& provider, const SpilledTurn& turn) {
  std::vector<ChildTimes> times;
  if (!turn.children.empty()) times.reserve(turn.children.size());
  for (const auto& c : turn.children) times.push_back({c.start, c.end});
  const ChildPlan plan = planChildren(std::move(times), turn_start_, turn_end_);
  if (turn.children.empty() && plan.gaps.empty()) return;
  w_.Key("children");
  w_.BeginArray();
  std::string text;
  placeChildren(
      plan, turn.children.size(),
      [&](size_t i) {
        const SpilledChild& c = turn.children[i];
        if (!spilled_->spill->Read(c.offset, c.len, text)) {
          spill_failed_ = true;
          return;
        }
        check(kChildDepth);
        w_.Embed(text);
        maybeFlush();
      },
      [&](size_t k, const WaitGap& g) { observation(makeWait(provider.ObservationID, k, g)); });
  w_.EndArray();
}

void TraceWriter::maybeFlush() {
  if (out_.size() >= kTraceFlushBytes) flush_();
}

void TraceWriter::str(const char* key, std::string_view v) {
  w_.Key(key);
  w_.String(v);
}

void TraceWriter::strIf(const char* key, std::string_view v) {
  if (!v.empty()) str(key, v);
}

void TraceWriter::value(const char* key, const json::Value& v) {
  w_.Key(key);
  w_.Write(v);
}

void TraceWriter::turn(const TraceTurn& t, const SpilledTurn& spilled) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kTurnHeadFields.WriteMembers(out, t);
  if (spilled.output.size() > 0) spilledOutput(spilled.output);
  kTurnMiddleFields.WriteMembers(out, t);
  w_.Key("observations");
  w_.BeginArray();
  turn_start_ = t.StartedAt;
  turn_end_ = t.EndedAt;
  for (const auto& ob : t.Observations) observation(ob, &spilled);
  w_.EndArray();
  w_.EndObject();
}

void TraceWriter::session(const TraceSession& s, size_t index) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kSessionHeadFields.WriteMembers(out, s);
  if (!s.Boundaries.empty()) {
    w_.Key("boundaries");
    w_.BeginArray();
    for (const auto& b : s.Boundaries) event(b.EventID, "type", b.Type, "time", b.Time, b.Detail);
    w_.EndArray();
  }
  w_.Key("turns");
  w_.BeginArray();
  for (size_t i = 0; i < s.Turns.size(); ++i) {
    turn(s.Turns[i], spilled_->sessions->spilledTurnAt(index, i));
    maybeFlush();
  }
  w_.EndArray();
  w_.EndObject();
}

std::string encodeChild(const TraceObservation& o) {
  std::string out;
  TraceWriter(out, kChildDepth).observation(o);
  return out;
}

}  // namespace internal
}  // namespace qv::record::observability
