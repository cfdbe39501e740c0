// The writer of the trace document ("trace.json"): member order, indentation, and the parts
// kept in the spill (the children of provider observations with the waits for the model between
// them, the turns' output, the events of no session) embedded where they belong.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_stream.h"
#include "record/observability/trace.h"
#include "record/observability/trace_spill.h"

namespace qv::record::observability::internal {

// The document is written member by member into a buffer that the file takes over whenever it
// grows past this size, so a trace of any length is never held twice.
inline constexpr size_t kTraceFlushBytes = size_t{1} << 20;

// How deep in the document the children of provider observations and the events of no session
// sit: they are written apart (into the spill) by writers of these depths and embedded later.
inline constexpr int kChildDepth = 8;
inline constexpr int kEventDepth = 2;

// What a streaming trace keeps outside its tree.
struct SpilledParts {
  SessionTreeBuilder* Sessions;
  internal::Spill* Spill;
  const SpillText* Events;
};

// Writes the trace's document in its member order; `flush` hands on the text written so far. The
// children of provider observations, the turns' output and the events of no session come from
// the spilled parts, the rest from the tree. Throws std::logic_error when a part written apart
// would land at another depth than it was written for. Used by one thread.
class TraceWriter {
 public:
  TraceWriter(std::string& out, std::function<void()> flush, const SpilledParts* spilled)
      : w_(out), out_(out), flush_(std::move(flush)), spilled_(spilled) {}
  // For the parts written apart, at the given depth.
  TraceWriter(std::string& out, int depth) : w_(out, depth), out_(out), flush_([] {}) {}

  void Write(const Trace& trace);

  // The parts written apart are written one by one by these two.
  void RuntimeEvent(const TraceRuntimeEvent& e);

  // A provider observation has its children in `spilled`; no other observation has children.
  void Observation(const TraceObservation& ob, const SpilledTurn* spilled = nullptr);

  // Whether a spilled part could not be read back.
  bool SpillFailed() const { return spill_failed_; }

 private:
  static bool NonEmptyObject(const base::json::Value& v) { return v.is_object() && !v.empty(); }

  // An event of no session or a session's boundary: the same members under their own names.
  void Event(std::string_view id, const char* type_key, std::string_view type, const char* time_key,
             std::string_view time, const base::json::Value& detail);

  // A part written apart must land at the depth it was written for.
  void Check(int depth) const;

  // Gives a spilled text to `piece` (with whether it is the first piece), flushing in between.
  template <class Piece>
  void SpilledText(const SpillText& text, Piece piece);

  // A turn's output, escaped piece by piece as one text.
  void SpilledOutput(const SpillText& text);

  // A provider observation's children from the spill, placed with their waits.
  void SpilledChildren(const TraceObservation& provider, const SpilledTurn& turn);

  void MaybeFlush();
  void Str(const char* key, std::string_view v);
  void StrIf(const char* key, std::string_view v);
  void Value(const char* key, const base::json::Value& v);

  void Turn(const TraceTurn& t, const SpilledTurn& spilled);

  void Session(const TraceSession& s, size_t index);

  base::json::IndentWriter w_;
  std::string& out_;
  std::function<void()> flush_;
  const SpilledParts* spilled_ = nullptr;
  bool spill_failed_ = false;
  std::string turn_start_, turn_end_;  // of the turn being written
};

// A closed child of a provider observation as the document holds it, at its depth.
std::string EncodeChild(const TraceObservation& o);

}  // namespace qv::record::observability::internal
