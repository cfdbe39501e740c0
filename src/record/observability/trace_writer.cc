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

using json::kOmitEmpty;
using json::Member;

// Found by the table writers through argument-dependent lookup.
constexpr auto FieldsOf(const TraceUsage*) {
  return json::Fields{
      Member{"available", &TraceUsage::Available},
      Member{"availability", &TraceUsage::Availability},
      Member{"source", &TraceUsage::Source},
      Member{"inputTokens", &TraceUsage::InputTokens, kOmitEmpty},
      Member{"outputTokens", &TraceUsage::OutputTokens, kOmitEmpty},
      Member{"reasoningTokens", &TraceUsage::ReasoningTokens, kOmitEmpty},
      Member{"cacheReadTokens", &TraceUsage::CacheReadTokens, kOmitEmpty},
      Member{"cacheWriteTokens", &TraceUsage::CacheWriteTokens, kOmitEmpty},
      Member{"totalTokens", &TraceUsage::TotalTokens, kOmitEmpty},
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
    Member{"provider", &Trace::Provider, kOmitEmpty},
    Member{"startTime", &Trace::StartTime},
    Member{"endTime", &Trace::EndTime},
    Member{"durationMs", &Trace::DurationMs},
};

constexpr json::Fields kSessionHeadFields{
    Member{"sessionId", &TraceSession::SessionID},
    Member{"parentSessionId", &TraceSession::ParentSessionID, kOmitEmpty},
    Member{"provider", &TraceSession::Provider, kOmitEmpty},
    Member{"status", &TraceSession::Status, kOmitEmpty},
    Member{"startedAt", &TraceSession::StartedAt, kOmitEmpty},
    Member{"endedAt", &TraceSession::EndedAt, kOmitEmpty},
    Member{"durationMs", &TraceSession::DurationMs, kOmitEmpty},
    Member{"tokenUsage", &TraceSession::TokenUsage},
};

constexpr json::Fields kTurnHeadFields{
    Member{"traceId", &TraceTurn::TraceID},
    Member{"turnId", &TraceTurn::TurnID},
    Member{"status", &TraceTurn::Status, kOmitEmpty},
    Member{"startedAt", &TraceTurn::StartedAt, kOmitEmpty},
    Member{"endedAt", &TraceTurn::EndedAt, kOmitEmpty},
    Member{"durationMs", &TraceTurn::DurationMs, kOmitEmpty},
    Member{"prompt", &TraceTurn::Prompt, kOmitEmpty},
    Member{"systemPrompt", &TraceTurn::SystemPrompt, kOmitEmpty},
};

// After the turn's output.
constexpr json::Fields kTurnMiddleFields{
    Member{"providerCoverage", &TraceTurn::ProviderCoverage},
    Member{"usage", &TraceTurn::Usage},
    Member{"contextFiles", &TraceTurn::ContextFiles, kOmitEmpty},
};

using O = TraceObservation;
constexpr json::Fields kObservationHeadFields{
    Member{"observationId", &O::ObservationID},
    Member{"parentObservationId", &O::ParentObservationID, kOmitEmpty},
    Member{"type", &O::Type},
    Member{"name", &O::Name},
    Member{"status", &O::Status, kOmitEmpty},
    Member{"startedAt", &O::StartedAt, kOmitEmpty},
    Member{"endedAt", &O::EndedAt, kOmitEmpty},
    Member{"durationMs", &O::DurationMs, kOmitEmpty},
    Member{"model", &O::Model, kOmitEmpty},
};

constexpr json::Fields kObservationTailFields{
    Member{"orphan", &O::Orphan, kOmitEmpty},
    Member{"usage", &O::Usage},
};

}  // namespace

namespace internal {

namespace {

TraceUsage WaitUsage() {
  TraceUsage u;
  u.Source = "NOT_REPORTED";
  return u;
}

struct ChildTimes {
  std::optional<base::TimePoint> Start, End;
};

// A wait for the model, placed before the child at `at` of the placed order (at the end when it
// is the number of children).
struct WaitGap {
  size_t At;
  base::TimePoint From, To;
};

// Where the children of a turn's provider observation go: in the order of the time value of their
// start (empty or unparsable starts first, in creation order: a stable sort, so "12.5s" comes
// before "12.53s"), with a wait for the model in each gap of at least a millisecond before a timed
// child and before the turn's end. Without a parsable turn start and end, the children are only
// sorted; without a turn start or end, they stay as they are.
struct ChildPlan {
  std::vector<size_t> Order;  // creation indices in placed order; empty: creation order
  std::vector<WaitGap> Gaps;
};

ChildPlan PlanChildren(std::vector<ChildTimes> times, const std::string& turn_start,
                       const std::string& turn_end) {
  ChildPlan plan;
  if (turn_start.empty() || turn_end.empty()) return plan;
  std::vector<size_t> order(times.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](size_t a, size_t b) {
    const auto &x = times[a].Start, &y = times[b].Start;
    if (!x || !y) return !x && y.has_value();
    return *x < *y;
  };
  // Children are mostly created in time order already.
  const bool sorted = std::is_sorted(order.begin(), order.end(), before);
  if (!sorted) std::stable_sort(order.begin(), order.end(), before);
  auto start = ParseTime(turn_start), end = ParseTime(turn_end);
  if (start && end) {
    auto gap = [&](size_t at, base::TimePoint from, base::TimePoint to) {
      if (to - from >= std::chrono::milliseconds(1)) plan.Gaps.push_back({at, from, to});
    };
    base::TimePoint cursor = *start;
    for (size_t i = 0; i < order.size(); ++i) {
      const ChildTimes& c = times[order[i]];
      if (!c.Start || !c.End) continue;
      gap(i, cursor, *c.Start);
      if (*c.End > cursor) cursor = *c.End;
    }
    gap(order.size(), cursor, *end);
  }
  if (!sorted) plan.Order = std::move(order);
  return plan;
}

// The k-th wait (from 0) of a provider observation.
TraceObservation MakeWait(const std::string& provider_id, size_t k, const WaitGap& g) {
  TraceObservation w;
  w.ObservationID = provider_id + ":wait:" + std::to_string(k + 1);
  w.ParentObservationID = provider_id;
  w.Type = "WAIT";
  w.Name = "Model / Provider Wait";
  w.Status = "COMPLETED";
  w.StartedAt = base::text::FormatRFC3339Nano(g.From);
  w.EndedAt = base::text::FormatRFC3339Nano(g.To);
  w.DurationMs = MillisBetween(g.From, g.To);
  w.Usage = WaitUsage();
  return w;
}

// Calls place_child(creation index) and place_wait(k, gap) in the placed order of the plan.
template <class Child, class Wait>
void PlaceChildren(const ChildPlan& plan, size_t count, Child place_child, Wait place_wait) {
  size_t k = 0;
  for (size_t i = 0; i <= count; ++i) {
    while (k < plan.Gaps.size() && plan.Gaps[k].At == i) {
      place_wait(k, plan.Gaps[k]);
      ++k;
    }
    if (i < count) place_child(plan.Order.empty() ? i : plan.Order[i]);
  }
}

// The bytes of a spilled text that can be escaped without the ones that follow: all but a UTF-8
// sequence that may still be going on at the end (a character is never split across two pieces).
size_t EscapableLength(std::string_view s) {
  const size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t i = s.size(); i > from; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80) return i - 1;
  }
  return s.size();
}

}  // namespace

template <class Piece>
void TraceWriter::SpilledText(const SpillText& text, Piece piece) {
  bool first = true;
  const bool read = text.ForEach(*spilled_->Spill, [&](std::string_view p) {
    piece(p, first);
    first = false;
    MaybeFlush();
  });
  if (!read) spill_failed_ = true;
}

void TraceWriter::Write(const Trace& trace) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kTraceHeadFields.WriteMembers(out, trace);
  w_.Key("sessions");
  w_.BeginArray();
  for (size_t i = 0; i < trace.Sessions.size(); ++i) Session(trace.Sessions[i], i);
  w_.EndArray();
  if (spilled_->Events->size() > 0) {
    w_.Key("events");
    w_.BeginArray();
    SpilledText(*spilled_->Events, [&](std::string_view piece, bool first) {
      if (first) {
        Check(kEventDepth);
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

void TraceWriter::RuntimeEvent(const TraceRuntimeEvent& e) {
  Event(e.EventID, "eventType", e.EventType, "eventTime", e.EventTime, e.Detail);
}

void TraceWriter::Observation(const TraceObservation& ob, const SpilledTurn* spilled) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kObservationHeadFields.WriteMembers(out, ob);
  // Written only when present and not null: an absent one and a null one read the same.
  if (ob.Input && !ob.Input->is_null()) Value("input", *ob.Input);
  if (ob.Output && !ob.Output->is_null()) Value("output", *ob.Output);
  if (ob.Error && !ob.Error->is_null()) Value("error", *ob.Error);
  kObservationTailFields.WriteMembers(out, ob);
  if (spilled != nullptr) SpilledChildren(ob, *spilled);
  w_.EndObject();
}

void TraceWriter::Event(std::string_view id, const char* type_key, std::string_view type,
                        const char* time_key, std::string_view time, const json::Value& detail) {
  w_.BeginObject();
  StrIf("eventId", id);
  Str(type_key, type);
  Str(time_key, time);
  if (NonEmptyObject(detail)) Value("detail", detail);
  w_.EndObject();
}

void TraceWriter::Check(int depth) const {
  if (w_.Depth() != depth) throw std::logic_error("spilled trace part at the wrong depth");
}

void TraceWriter::SpilledOutput(const SpillText& text) {
  w_.Key("output");
  w_.Embed("\"");
  std::string rest;
  auto escaped = [&](std::string_view s) {
    const std::string quoted = json::Compact(json::Value(std::string(s)));
    out_.append(quoted, 1, quoted.size() - 2);
  };
  SpilledText(text, [&](std::string_view p, bool) {
    rest += p;
    const size_t n = EscapableLength(rest);
    escaped(std::string_view(rest).substr(0, n));
    rest.erase(0, n);
  });
  escaped(rest);
  out_ += '"';
}

void TraceWriter::SpilledChildren(const TraceObservation& provider, const SpilledTurn& turn) {
  std::vector<ChildTimes> times;
  if (!turn.Children.empty()) times.reserve(turn.Children.size());
  for (const auto& c : turn.Children) times.push_back({c.Start, c.End});
  const ChildPlan plan = PlanChildren(std::move(times), turn_start_, turn_end_);
  if (turn.Children.empty() && plan.Gaps.empty()) return;
  w_.Key("children");
  w_.BeginArray();
  std::string text;
  PlaceChildren(
      plan, turn.Children.size(),
      [&](size_t i) {
        const SpilledChild& c = turn.Children[i];
        if (!spilled_->Spill->Read(c.Offset, c.Len, text)) {
          spill_failed_ = true;
          return;
        }
        Check(kChildDepth);
        w_.Embed(text);
        MaybeFlush();
      },
      [&](size_t k, const WaitGap& g) { Observation(MakeWait(provider.ObservationID, k, g)); });
  w_.EndArray();
}

void TraceWriter::MaybeFlush() {
  if (out_.size() >= kTraceFlushBytes) flush_();
}

void TraceWriter::Str(const char* key, std::string_view v) {
  w_.Key(key);
  w_.String(v);
}

void TraceWriter::StrIf(const char* key, std::string_view v) {
  if (!v.empty()) Str(key, v);
}

void TraceWriter::Value(const char* key, const json::Value& v) {
  w_.Key(key);
  w_.Write(v);
}

void TraceWriter::Turn(const TraceTurn& t, const SpilledTurn& spilled) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kTurnHeadFields.WriteMembers(out, t);
  if (spilled.Output.size() > 0) SpilledOutput(spilled.Output);
  kTurnMiddleFields.WriteMembers(out, t);
  w_.Key("observations");
  w_.BeginArray();
  turn_start_ = t.StartedAt;
  turn_end_ = t.EndedAt;
  for (const auto& ob : t.Observations) Observation(ob, &spilled);
  w_.EndArray();
  w_.EndObject();
}

void TraceWriter::Session(const TraceSession& s, size_t index) {
  json::IndentedWriter out(w_);
  w_.BeginObject();
  kSessionHeadFields.WriteMembers(out, s);
  if (!s.Boundaries.empty()) {
    w_.Key("boundaries");
    w_.BeginArray();
    for (const auto& b : s.Boundaries) Event(b.EventID, "type", b.Type, "time", b.Time, b.Detail);
    w_.EndArray();
  }
  w_.Key("turns");
  w_.BeginArray();
  for (size_t i = 0; i < s.Turns.size(); ++i) {
    Turn(s.Turns[i], spilled_->Sessions->SpilledTurnAt(index, i));
    MaybeFlush();
  }
  w_.EndArray();
  w_.EndObject();
}

std::string EncodeChild(const TraceObservation& o) {
  std::string out;
  TraceWriter(out, kChildDepth).Observation(o);
  return out;
}

}  // namespace internal
}  // namespace qv::record::observability
