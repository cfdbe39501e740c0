/*
 * Combines a tally of ledger events, the ledger's snapshot and the runtime result into one
 * summary, then writes it and, if asked, a bundle of related files. BuildSummary reads the ledger
 * itself; a caller that has already read it fills a SummaryTally and calls WriteSummary directly.
 * The result is decoded before the first write, so a bad one leaves earlier output untouched.
 * After that the first failing write ends the run.
 */
#include "record/observability/summary.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "record/ledger/ledger.h"
#include "record/observability/files.h"

namespace qv::record::observability {

namespace fs = base::fs;
namespace json = base::json;
using OJson = json::OrderedValue;

namespace {

constexpr uint64_t kMaxResultBytes = uint64_t{64} << 20;

// The keys of "runtime-result.json" the summary reads.
struct ResultView {
  std::string DispatchID;
  std::string SessionID;
  std::string State;
  // Kept as parsed values because only their number reaches the summary; ReadResult checks their
  // members separately.
  std::vector<json::Value> Artifacts;
  // Raw values let usage entries pass through without their fields being known here. The map
  // orders them by model, so "m1", "m0" in the result become "m0", "m1" in the bundle.
  std::map<std::string, json::RawMessage> Usage;
};

constexpr json::Fields kResultViewFields{
    json::Member{"dispatchId", &ResultView::DispatchID},
    json::Member{"sessionId", &ResultView::SessionID},
    json::Member{"state", &ResultView::State},
    json::Member{"artifacts", &ResultView::Artifacts},
    json::Member{"usage", &ResultView::Usage},
};

// The first five keys are written even when zero. A run whose first and last times are equal has
// both times but no "durationMs", since its 0 counts as empty.
constexpr json::Fields kSummaryFields{
    json::Member{"eventCount", &Summary::EventCount},
    json::Member{"lastSeq", &Summary::LastSeq},
    json::Member{"capturedThroughSeq", &Summary::CapturedThroughSeq},
    json::Member{"terminalState", &Summary::TerminalState},
    json::Member{"artifactCount", &Summary::ArtifactCount},
    json::Member{"dispatchId", &Summary::DispatchID, json::kOmitEmpty},
    json::Member{"startedAt", &Summary::StartedAt, json::kOmitEmpty},
    json::Member{"completedAt", &Summary::CompletedAt, json::kOmitEmpty},
    json::Member{"durationMs", &Summary::DurationMs, json::kOmitEmpty},
    json::Member{"spanCount", &Summary::SpanCount, json::kOmitEmpty},
    json::Member{"toolCalls", &Summary::ToolCalls, json::kOmitEmpty},
};

// What each artifact must hold. The artifacts are checked one by one after the rest, so that an
// error names the member inside the artifact alone.
struct ArtifactView {
  std::string Path;
  std::string Kind;
};

constexpr json::Fields kArtifactViewFields{
    json::Member{"path", &ArtifactView::Path},
    json::Member{"kind", &ArtifactView::Kind},
};

Result<ResultView> ReadResult(const std::string& path) {
  auto data = fs::ReadFile(path, kMaxResultBytes);
  if (!data) return Fail(data.error().Wrap("read runtime result"));
  auto v = json::Parse(*data);
  if (!v) return Fail(v.error().Wrap("decode runtime result"));
  ResultView r;
  Status st = kResultViewFields.Decode(*v, r);
  if (st) {
    for (const auto& a : r.Artifacts) {
      // The view is dropped after the check: a wrong member fails the read, while a good artifact
      // adds nothing but its place in the count.
      ArtifactView view;
      st = kArtifactViewFields.Decode(a, view);
      if (!st) break;
    }
  }
  if (!st) return Fail(st.error().Wrap("decode runtime result"));
  return r;
}

Status WriteJSON(const std::string& path, const OJson& doc, std::string_view what) {
  std::string text;
  try {
    text = json::Indent(doc);
  } catch (const std::exception& e) {
    // An exception from the encoder becomes an Error here, so that callers have one failure path
    // for encoding and writing.
    return Fail(Error::New(fmt::format("encode {}: {}", what, e.what())));
  }
  Status st = fs::WriteFileAtomic(path, text, fs::kSecretMode);
  if (!st) return Fail(st.error().Wrap(fmt::format("write {}", what)));
  return Ok();
}

Status WriteSummaryFile(const std::string& path, const Summary& s) {
  if (Status st = fs::MakeDirs(fs::Dir(path), fs::kDirMode); !st) {
    return Fail(st.error().Wrap("create observability dir"));
  }
  Status st = fs::WriteFileAtomic(path, EncodeSummary(s), fs::kSecretMode);
  if (!st) return Fail(st.error().Wrap("write summary"));
  return Ok();
}

// "usage.json": the result's usage by model, each entry as the result holds it.
constexpr json::Fields kUsageDocFields{
    json::Member{"dispatchId", &ResultView::DispatchID, json::kOmitEmpty},
    json::Member{"sessionId", &ResultView::SessionID, json::kOmitEmpty},
    json::Member{"models", &ResultView::Usage, json::kOmitEmpty},
};

// Reuses ResultView with a second field table, which is how the map read under "usage" comes out
// under "models".
Status WriteUsage(const std::string& path, const ResultView& r) {
  return WriteJSON(path, kUsageDocFields.ToOrdered(r), "usage");
}

// Steps run in order and stop at the first error, leaving the files already written. The bool of
// CopyIfExists is ignored: a missing source is no error, and whatever stands at its destination
// stays.
Status WriteBundle(const SummaryOptions& o, const Summary& s, const ResultView& r) {
  if (Status st = fs::MakeDirs(o.BundleDir, fs::kDirMode); !st) {
    return Fail(st.error().Wrap("create observability bundle dir"));
  }
  // When BundleDir is also the directory of OutputPath, this rewrites the same file with the same
  // content.
  QV_RETURN_IF_ERROR(WriteSummaryFile(fs::Join(o.BundleDir, "summary.json"), s));
  // The ledger is read afresh for the copy, so it agrees with the tallied counts only if no event
  // is appended in between.
  QV_RETURN_IF_ERROR(internal::CopyIfExists(fs::Join(o.StateDir, ledger::kEventsFile),
                                            fs::Join(o.BundleDir, ledger::kEventsFile)));
  // ProgressPath may have any file name; the copy in the bundle is named "sdlc-progress.json"
  // regardless.
  std::string progress =
      o.ProgressPath.empty() ? fs::Join(o.StateDir, "sdlc-progress.json") : o.ProgressPath;
  QV_RETURN_IF_ERROR(internal::CopyIfExists(progress, fs::Join(o.BundleDir, "sdlc-progress.json")));
  QV_RETURN_IF_ERROR(WriteUsage(fs::Join(o.BundleDir, "usage.json"), r));
  if (o.IncludeArtifactManifest && !o.ArtifactManifestPath.empty()) {
    QV_RETURN_IF_ERROR(internal::CopyIfExists(o.ArtifactManifestPath,
                                              fs::Join(o.BundleDir, "artifact-manifest.json")));
  }
  return Ok();
}

}  // namespace

std::string EncodeSummary(const Summary& s) { return json::Indent(kSummaryFields.ToOrdered(s)); }

void SummaryTally::Add(const events::RuntimeEvent& e) {
  // The first event seeds the maximum, so the initial 0 never competes with real sequence numbers.
  // Times follow arrival order, not the clock: sequence numbers 4, 9, 6 give a count of 3, a
  // maximum of 9 and the last time from event 6.
  if (count_++ == 0) {
    first_time_ = e.Time;
    max_seq_ = e.Seq;
  }
  last_time_ = e.Time;
  max_seq_ = std::max(max_seq_, e.Seq);
}

Result<Summary> WriteSummary(const SummaryOptions& o, const SummaryTally& tally,
                             const ledger::Snapshot& snapshot) {
  QV_ASSIGN_OR_RETURN(ResultView r, ReadResult(o.RuntimeResultPath));

  Summary s;
  s.EventCount = tally.count_;
  s.LastSeq = snapshot.LastSeq;
  // Snapshot and events may each be ahead of the other, and the higher number wins: a snapshot at
  // 7 with one event numbered 1 gives 7, a snapshot at 1 with events 1 and 2 gives 2.
  if (tally.count_ > 0) s.LastSeq = std::max(s.LastSeq, tally.max_seq_);
  s.CapturedThroughSeq = s.LastSeq;
  // The ledger's state takes precedence; the result's own state serves only when the snapshot has
  // none.
  s.TerminalState = !snapshot.RunState.empty() ? snapshot.RunState : r.State;
  s.ArtifactCount = static_cast<int64_t>(r.Artifacts.size());
  s.DispatchID = r.DispatchID;
  if (tally.count_ > 0) {
    auto first = base::text::ParseRFC3339(tally.first_time_);
    auto last = base::text::ParseRFC3339(tally.last_time_);
    // Start, end and duration are set together or not at all: an unparsable time, or a last time
    // before the first, leaves the three empty without failing the summary. The cast truncates, so
    // a span of 1.2345 s becomes 1234 ms.
    if (first && last && *last >= *first) {
      s.StartedAt = base::text::FormatRFC3339Nano(*first);
      s.CompletedAt = base::text::FormatRFC3339Nano(*last);
      s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first).count();
    }
  }
  QV_RETURN_IF_ERROR(WriteSummaryFile(o.OutputPath, s));
  if (!o.BundleDir.empty()) QV_RETURN_IF_ERROR(WriteBundle(o, s, r));
  return s;
}

Status CheckSummaryOptions(const SummaryOptions& o) {
  if (o.StateDir.empty()) return Fail(Error::New("state dir is required"));
  if (o.RuntimeResultPath.empty()) return Fail(Error::New("runtime result path is required"));
  if (o.OutputPath.empty()) return Fail(Error::New("output path is required"));
  return Ok();
}

Result<Summary> BuildSummary(const SummaryOptions& o) {
  // Options are checked before the ledger is touched, so a missing field is reported ahead of a
  // ledger error.
  QV_RETURN_IF_ERROR(CheckSummaryOptions(o));
  // Only counts and the first and last times are needed: the events are tallied as they are read.
  SummaryTally tally;
  QV_ASSIGN_OR_RETURN(ledger::Snapshot snapshot,
                      ledger::RebuildEach(o.StateDir, [&](events::RuntimeEvent& e, json::Value&) {
                        tally.Add(e);
                      }));
  return WriteSummary(o, tally, snapshot);
}

}  // namespace qv::record::observability
