/*
 * Condenses a finished run into a small JSON summary and, on request, a bundle directory with the
 * files that go with it. Events are folded one at a time into a tally while the ledger is rebuilt,
 * so the event list is never held here. The tally, the ledger snapshot and the decoded runtime
 * result are then merged into one Summary, which is written to the output path and again into the
 * bundle. A caller that already has a tally and a snapshot can go straight to the merging step.
 * The first error ends the work, and files written before it stay in place.
 */
#include "runtime/observability/summary.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "runtime/ledger/ledger.h"
#include "runtime/observability/files.h"

namespace qv::runtime::observability {

namespace fs = base::fs;
namespace json = base::json;
using OJson = json::OrderedValue;

namespace {

// 64 << 20 = 67108864 bytes (64 MiB), the read limit for the runtime result.
constexpr uint64_t kMaxResultBytes = uint64_t{64} << 20;

// The keys of "runtime-result.json" the summary reads.
struct ResultView {
  std::string DispatchID;
  std::string SessionID;
  std::string State;
  // Kept undecoded: readResult checks their shape, and after that only their number is used.
  std::vector<json::Value> Artifacts;
  // Raw JSON text by model name; writeUsage parses each entry separately.
  std::map<std::string, json::RawMessage> Usage;
};

constexpr json::Fields kResultViewFields{
    json::Member{"dispatchId", &ResultView::DispatchID},
    json::Member{"sessionId", &ResultView::SessionID},
    json::Member{"state", &ResultView::State},
    json::Member{"artifacts", &ResultView::Artifacts},
    json::Member{"usage", &ResultView::Usage},
};

Result<ResultView> readResult(const std::string& path) {
  auto data = fs::ReadFile(path, kMaxResultBytes);
  if (!data) return Fail(data.error().Wrap("read runtime result"));
  auto v = json::Parse(*data);
  if (!v) return Fail(v.error().Wrap("decode runtime result"));
  ResultView r;
  Status st = kResultViewFields.Decode(*v, r);
  if (st) {
    // The decoded path and kind are thrown away. The loop exists so that one malformed artifact
    // fails the whole result instead of being counted.
    for (const auto& a : r.Artifacts) {
      std::string path, kind;
      st = json::ObjectReader(a).Field("path", path).Field("kind", kind).Finish();
      if (!st) break;
    }
  }
  if (!st) return Fail(st.error().Wrap("decode runtime result"));
  return r;
}

Status writeJSON(const std::string& path, const OJson& doc, std::string_view what) {
  std::string text;
  // Turns an exception from the encoder into an error status, so callers have only one kind of
  // failure to handle.
  try {
    text = json::Indent(doc);
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("encode {}: {}", what, e.what())));
  }
  Status st = fs::WriteFileAtomic(path, text, fs::kSecretMode);
  if (!st) return Fail(st.error().Wrap(fmt::format("write {}", what)));
  return Ok();
}

Status writeSummary(const std::string& path, const Summary& s) {
  // The output directory may not exist yet, so it is made before the atomic write.
  if (Status st = fs::MakeDirs(fs::Dir(path), fs::kDirMode); !st) {
    return Fail(st.error().Wrap("create observability dir"));
  }
  Status st = fs::WriteFileAtomic(path, EncodeSummary(s), fs::kSecretMode);
  if (!st) return Fail(st.error().Wrap("write summary"));
  return Ok();
}

// Empty ids and an empty usage map are left out, so a result without any of them gives an empty
// object.
Status writeUsage(const std::string& path, const ResultView& r) {
  OJson doc = OJson::object();
  if (!r.DispatchID.empty()) doc["dispatchId"] = r.DispatchID;
  if (!r.SessionID.empty()) doc["sessionId"] = r.SessionID;
  if (!r.Usage.empty()) {
    OJson models = OJson::object();
    for (const auto& [model, raw] : r.Usage) {
      auto v = json::ParseOrdered(raw.text);
      // Usage that does not parse becomes null: the model stays visible and the other models are
      // still written.
      models[model] = v ? *v : OJson(nullptr);
    }
    doc["models"] = std::move(models);
  }
  return writeJSON(path, doc, "usage");
}

Status copyIfExists(const std::string& src, const std::string& dst) {
  QV_RETURN_IF_ERROR(internal::CopyIfExists(src, dst));
  return Ok();
}

// Creates the directory first, since the copies and writes below go into it. Sources that may be
// absent go through copyIfExists; summary.json and usage.json are always generated.
Status writeBundle(const SummaryOptions& o, const Summary& s, const ResultView& r) {
  if (Status st = fs::MakeDirs(o.BundleDir, fs::kDirMode); !st) {
    return Fail(st.error().Wrap("create observability bundle dir"));
  }
  QV_RETURN_IF_ERROR(writeSummary(fs::Join(o.BundleDir, "summary.json"), s));
  QV_RETURN_IF_ERROR(copyIfExists(fs::Join(o.StateDir, ledger::kEventsFile),
                                  fs::Join(o.BundleDir, ledger::kEventsFile)));
  // An explicit progress path replaces the default in the state directory, but the copy in the
  // bundle keeps the same name either way.
  std::string progress =
      o.ProgressPath.empty() ? fs::Join(o.StateDir, "sdlc-progress.json") : o.ProgressPath;
  QV_RETURN_IF_ERROR(copyIfExists(progress, fs::Join(o.BundleDir, "sdlc-progress.json")));
  QV_RETURN_IF_ERROR(writeUsage(fs::Join(o.BundleDir, "usage.json"), r));
  if (o.IncludeArtifactManifest && !o.ArtifactManifestPath.empty()) {
    QV_RETURN_IF_ERROR(copyIfExists(o.ArtifactManifestPath,
                                    fs::Join(o.BundleDir, "artifact-manifest.json")));
  }
  return Ok();
}

}  // namespace

// The first five members are always present, even when 0 or empty. The rest appear only when set,
// so a missing durationMs can mean either an unknown duration or one under a millisecond.
std::string EncodeSummary(const Summary& s) {
  OJson o = OJson::object();
  o["eventCount"] = s.EventCount;
  o["lastSeq"] = s.LastSeq;
  o["capturedThroughSeq"] = s.CapturedThroughSeq;
  o["terminalState"] = s.TerminalState;
  o["artifactCount"] = s.ArtifactCount;
  if (!s.DispatchID.empty()) o["dispatchId"] = s.DispatchID;
  if (!s.StartedAt.empty()) o["startedAt"] = s.StartedAt;
  if (!s.CompletedAt.empty()) o["completedAt"] = s.CompletedAt;
  if (s.DurationMs != 0) o["durationMs"] = s.DurationMs;
  if (s.SpanCount != 0) o["spanCount"] = s.SpanCount;
  if (s.ToolCalls != 0) o["toolCalls"] = s.ToolCalls;
  return json::Indent(o);
}

void SummaryTally::Add(const protocol::events::RuntimeEvent& e) {
  // The first event seeds both fields, so the maximum does not depend on what max_seq_ held
  // before.
  if (count_++ == 0) {
    first_time_ = e.Time;
    max_seq_ = e.Seq;
  }
  // The last time follows the order of arrival, while the sequence number is a true maximum:
  // events 3, 7, 5 give max_seq_ 7 and the time of event 5.
  last_time_ = e.Time;
  max_seq_ = std::max(max_seq_, e.Seq);
}

Result<Summary> WriteSummary(const SummaryOptions& o, const SummaryTally& tally,
                             const ledger::Snapshot& snapshot) {
  // Read before anything is written, so an unreadable result leaves no summary behind.
  QV_ASSIGN_OR_RETURN(ResultView r, readResult(o.RuntimeResultPath));

  Summary s;
  s.EventCount = tally.count_;
  s.LastSeq = snapshot.LastSeq;
  // The larger number wins: a snapshot at 10 with a tally at 12 gives 12. An empty tally has no
  // sequence number to offer and is skipped.
  if (tally.count_ > 0) s.LastSeq = std::max(s.LastSeq, tally.max_seq_);
  s.CapturedThroughSeq = s.LastSeq;
  // The state in the ledger takes precedence; the one in the result only fills in when the ledger
  // has none.
  s.TerminalState = !snapshot.RunState.empty() ? snapshot.RunState : r.State;
  s.ArtifactCount = static_cast<int64_t>(r.Artifacts.size());
  s.DispatchID = r.DispatchID;
  if (tally.count_ > 0) {
    auto first = base::text::ParseRFC3339(tally.first_time_);
    auto last = base::text::ParseRFC3339(tally.last_time_);
    // Start, end and duration are set together or not at all. An unparsable time or an end before
    // the start leaves them unset, without an error.
    if (first && last && *last >= *first) {
      s.StartedAt = base::text::FormatRFC3339Nano(*first);
      s.CompletedAt = base::text::FormatRFC3339Nano(*last);
      // Fractions are cut off, not rounded: 1.2509 s gives 1250.
      s.DurationMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first).count();
    }
  }
  QV_RETURN_IF_ERROR(writeSummary(o.OutputPath, s));
  // Runs after the main summary is written, so a bundle failure returns an error although the
  // output file exists.
  if (!o.BundleDir.empty()) QV_RETURN_IF_ERROR(writeBundle(o, s, r));
  return s;
}

Status CheckSummaryOptions(const SummaryOptions& o) {
  if (o.StateDir.empty()) return Fail(Error::New("state dir is required"));
  if (o.RuntimeResultPath.empty()) return Fail(Error::New("runtime result path is required"));
  if (o.OutputPath.empty()) return Fail(Error::New("output path is required"));
  return Ok();
}

// The options are checked before the ledger is read, so a missing path is reported without that
// work.
Result<Summary> BuildSummary(const SummaryOptions& o) {
  QV_RETURN_IF_ERROR(CheckSummaryOptions(o));
  // Only counts and the first and last times are needed: the events are tallied as they are read.
  SummaryTally tally;
  QV_ASSIGN_OR_RETURN(
      ledger::Snapshot snapshot,
      ledger::RebuildEach(o.StateDir, [&](protocol::events::RuntimeEvent& e, json::Value&) {
        tally.Add(e);
      }));
  return WriteSummary(o, tally, snapshot);
}

}  // namespace qv::runtime::observability
