// The runtime trace of an attempt: "trace.json" (schema "quorvantel.runtime-trace.v2"), the
// agent's work as a tree built from the ledger alone — sessions, their turns, one provider
// observation per turn, and below it the thinking spans, tool calls and the waits for the model
// in between — with token usage rolled up from turns to sessions to the trace, the events of no
// session beside the tree, and the context files the agent was given on every turn.
//
// Malformed content never fails the trace: undecodable payloads count as empty, unparsable times
// give zero durations and no waits, results without a start become orphans, and calls or thinking
// spans still open at the end become "INTERRUPTED".
//
// Thread-safety: a TraceStream is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "record/events/event.h"
#include "record/observability/summary.h"
#include "record/observability/trace_spill.h"

namespace qv::record::observability {

inline constexpr std::string_view kTraceSchema = "quorvantel.runtime-trace.v2";

struct TraceOptions {
  std::string StateDir;    // required
  std::string OutputPath;  // required: "trace.json"; the context snapshot goes beside it
  std::string DispatchID;
  std::vector<ContextRoot> ContextRoots;
};

struct TraceUsage {
  bool Available = false;
  // Each one of a few constant texts ("AVAILABLE" or "UNAVAILABLE"; "PROVIDER_REPORTED" or
  // "NOT_REPORTED"), never owned: a trace holds one usage per observation.
  std::string_view Availability = "UNAVAILABLE";
  std::string_view Source = "PROVIDER_REPORTED";
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t TotalTokens = 0;
  friend bool operator==(const TraceUsage&, const TraceUsage&) = default;
};

struct TraceObservation {
  std::string ObservationID;
  std::string ParentObservationID;
  std::string Type;
  std::string Name;
  std::string Status;
  std::string StartedAt;
  std::string EndedAt;
  int64_t DurationMs = 0;
  std::string Model;
  std::optional<base::json::Value> Input;
  std::optional<base::json::Value> Output;
  std::optional<base::json::Value> Error;
  bool Orphan = false;
  TraceUsage Usage;
};

struct TraceTurn {
  std::string TraceID;
  std::string TurnID;
  std::string Status;
  std::string StartedAt;
  std::string EndedAt;
  int64_t DurationMs = 0;
  std::string Prompt;
  std::string SystemPrompt;
  std::string ProviderCoverage;
  TraceUsage Usage;
  std::vector<ContextFile> ContextFiles;
  std::vector<TraceObservation> Observations;  // exactly one: the provider observation
};

struct TraceBoundary {
  std::string EventID;
  std::string Type;  // "RESUMED" or "INTERRUPTED"
  std::string Time;
  base::json::Value Detail;  // the event's payload object; left out when empty
};

struct TraceSession {
  std::string SessionID;
  std::string ParentSessionID;
  std::string Provider;
  std::string Status;
  std::string StartedAt;
  std::string EndedAt;
  int64_t DurationMs = 0;
  TraceUsage TokenUsage;
  std::vector<TraceBoundary> Boundaries;
  std::vector<TraceTurn> Turns;
};

struct TraceRuntimeEvent {
  std::string EventID;
  std::string EventType;
  std::string EventTime;
  base::json::Value Detail;  // left out when empty
};

struct Trace {
  std::string SchemaVersion;
  std::string DispatchID;
  std::string Provider;
  std::string StartTime;
  std::string EndTime;
  int64_t DurationMs = 0;
  std::vector<TraceSession> Sessions;
  TraceUsage TokenUsage;
};

// What TraceStream::Finish built, and why "trace.json" could not be written when it could not.
struct TraceOutcome {
  observability::Trace Trace;
  std::optional<Error> WriteError;
};

namespace internal {
class Spill;
class SessionTreeBuilder;
}  // namespace internal

// The trace built while the caller reads the ledger, in memory that does not grow with the
// ledger: what grows with it (tool calls and thinking spans once closed, the turns' output, the
// events of no session) goes to a private nameless file beside OutputPath as the events come,
// and "trace.json" is written from there and from the tree of sessions and turns. Used by one
// thread.
class TraceStream {
 public:
  explicit TraceStream(TraceOptions options);
  ~TraceStream();
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  // The next event of the ledger, as ledger::RebuildEach gives it (the payload may be moved from).
  void Add(const events::RuntimeEvent& e, base::json::Value& payload);
  // Once every event was added: snapshots the context beside OutputPath and writes "trace.json"
  // (0600, whole). No event added gives an empty Trace, writes nothing and is no error. Errors:
  // "state dir is required", "output path is required", the snapshot's errors (then the trace is
  // not written); "create trace dir: ...", "encode trace: ..." and "write trace: ..." (also a
  // failure of the temporary file) come as the outcome's WriteError beside the built trace. The
  // returned trace holds the sessions and turns but not what went to the file: the children of
  // provider observations, the turns' output and the events of no session. Call once.
  Result<TraceOutcome> Finish();

 private:
  TraceOptions options_;
  observability::Trace trace_;
  bool any_ = false;
  std::optional<Error> spill_error_;
  std::unique_ptr<internal::Spill> spill_;
  std::unique_ptr<internal::SessionTreeBuilder> sessions_;
  struct EventsText;
  std::unique_ptr<EventsText> events_;
};

namespace internal {
// A closed child of a provider observation kept in the spill: its text as a child of the trace
// document, and the times that place it among its siblings.
struct SpilledChild {
  std::optional<base::TimePoint> Start, End;
  uint64_t Offset = 0;
  size_t Len = 0;
};
// What a turn keeps in the spill, in the order its children were created.
struct SpilledTurn {
  std::vector<SpilledChild> Children;
  SpillText Output;
};

// Builds the tree of sessions (before usage roll-up and context files) from the events given one
// at a time in ledger order, so that the events need not be kept. Closed children and the turns'
// output go to the spill (see SpilledTurnAt) and the tree keeps neither. Used by one thread; not
// copyable or movable (it keeps positions in its own maps).
class SessionTreeBuilder {
 public:
  explicit SessionTreeBuilder(Spill& spill);
  SessionTreeBuilder(const SessionTreeBuilder&) = delete;
  SessionTreeBuilder& operator=(const SessionTreeBuilder&) = delete;

  // Adds the next event; `payload` is its payload as parsed (an empty object for none or one that
  // is not an object). The values the tree keeps (texts, tool inputs, outputs and errors, the
  // details of boundaries) are moved out of the payload of a session event; the payload of an
  // event of no session is left as it is.
  void Add(const events::RuntimeEvent& e, base::json::Value& payload);
  // The sessions in order of their first event, with still open calls and thinking spans
  // interrupted (the waits for the model are left to the writer). Call once, last.
  std::vector<TraceSession> Finish();
  // After Finish: what the turn at these positions of the returned sessions keeps in the spill.
  SpilledTurn& SpilledTurnAt(size_t session, size_t turn) { return spilled_[session][turn]; }

 private:
  struct TurnPlace {
    size_t Session, Turn;
  };
  size_t AddChild(const TurnPlace& p, TraceObservation o);
  TraceObservation& Child(const TurnPlace& p, size_t index);
  // The child will not change again: it is written to the spill.
  void CloseChild(const TurnPlace& p, size_t index);
  void AppendOutput(const TurnPlace& p, std::string_view text);
  // The steps of Add: the event's session and turn (made on their first event), then what the
  // event changes in its turn.
  size_t SessionFor(const events::RuntimeEvent& e);
  TurnPlace TurnFor(const events::RuntimeEvent& e, size_t session);
  void ApplyTurnEvent(const TurnPlace& place, const events::RuntimeEvent& e,
                      base::json::Value& payload);
  void OpenThinking(const TurnPlace& place, const events::RuntimeEvent& e,
                    base::json::Value& payload);
  void CloseThinking(const TurnPlace& place, const events::RuntimeEvent& e);
  void OpenToolCall(const TurnPlace& place, const events::RuntimeEvent& e,
                    base::json::Value& payload);
  void CloseToolCall(const TurnPlace& place, const events::RuntimeEvent& e,
                     base::json::Value& payload);
  struct OpenTool {
    TurnPlace Turn;
    size_t Child;
  };
  using TurnKey = std::pair<size_t, size_t>;
  static TurnKey TurnKeyOf(const TurnPlace& p) { return {p.Session, p.Turn}; }
  TraceTurn& TurnAt(const TurnPlace& p) { return sessions_[p.Session].Turns[p.Turn]; }

  std::vector<TraceSession> sessions_;
  std::map<std::string, size_t, std::less<>> session_index_;
  std::map<std::pair<std::string, std::string>, TurnPlace> turns_;  // by session and turn id
  std::map<TurnKey, size_t> open_thinking_;                         // child index
  std::map<std::string, OpenTool, std::less<>> open_tools_;         // by call key, across turns
  std::map<std::string, size_t, std::less<>>::iterator last_session_;
  std::map<std::pair<std::string, std::string>, TurnPlace>::iterator last_turn_;
  Spill* spill_;
  std::vector<std::vector<SpilledTurn>> spilled_;  // beside sessions_[i].Turns
  std::map<std::pair<TurnKey, size_t>, TraceObservation> open_children_;
};

// Milliseconds from start to end, 0 when either does not parse or end is earlier.
int64_t DurationMs(std::string_view start, std::string_view end);
// The time of an RFC 3339 text; nullopt when it is empty or does not parse.
std::optional<base::TimePoint> ParseTime(std::string_view s);
// Milliseconds from a to b, negative when b is earlier.
int64_t MillisBetween(base::TimePoint a, base::TimePoint b);
// Adds a token count. The counts come from the agents' own reports, which may claim any number:
// a sum beyond the int64 range is held at its end instead of overflowing.
void AddCount(int64_t& into, int64_t add);
std::string NormalizeStatus(const base::json::Value& payload);
}  // namespace internal

}  // namespace qv::record::observability
