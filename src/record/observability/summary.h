// The observability files of a finished attempt: "summary.json" (counts, sequence numbers, the
// terminal state and timing), the bundle beside it (copies of the ledger, the workflow progress
// and the accepted artifact manifest, and "usage.json"), and the content-addressed snapshot of the
// files the agent was given, which the trace lists.
//
// Turn prompts carry the dispatch's bearer token into the ledger, so every file written here is
// private (0600) and written whole (a temporary file renamed into place): a torn copy under a
// digest name would otherwise be trusted for ever.
//
// Thread-safety: the functions keep no state; concurrent calls must not share an output place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "record/events/event.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"

namespace qv::record::observability {

struct SummaryOptions {
  std::string StateDir;           // required: holds the ledger
  std::string RuntimeResultPath;  // required
  std::string OutputPath;         // required: where "summary.json" goes
  std::string BundleDir;          // empty: no bundle
  std::string ProgressPath;       // empty: "sdlc-progress.json" in StateDir
  std::string ArtifactManifestPath;
  bool IncludeArtifactManifest = false;
};

// The content of "summary.json"; optional keys are left out when empty or zero.
struct Summary {
  int64_t EventCount = 0;
  int64_t LastSeq = 0;
  int64_t CapturedThroughSeq = 0;
  std::string TerminalState;
  int64_t ArtifactCount = 0;
  std::string DispatchID;
  std::string StartedAt;
  std::string CompletedAt;
  int64_t DurationMs = 0;
  int64_t SpanCount = 0;
  int64_t ToolCalls = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// What the summary takes from the ledger's events (their number, the highest sequence number, the
// first and the last time), gathered one event at a time so that no event is kept.
class SummaryTally {
 public:
  void Add(const events::RuntimeEvent& e);

 private:
  friend Result<Summary> WriteSummary(const SummaryOptions&, const SummaryTally&,
                                      const ledger::Snapshot&);
  int64_t count_ = 0;
  int64_t max_seq_ = 0;
  std::string first_time_, last_time_;
};

// BuildSummary after its read of the ledger, from the tally of its events and its snapshot: reads
// the runtime result and writes the files, with BuildSummary's errors after the read.
Result<Summary> WriteSummary(const SummaryOptions& options, const SummaryTally& tally,
                             const ledger::Snapshot& snapshot);

// The errors of BuildSummary for options that lack a required field.
Status CheckSummaryOptions(const SummaryOptions& options);

// Writes "summary.json" and, with a bundle directory, the bundle. Errors: "state dir is
// required", "runtime result path is required", "output path is required", the ledger's Rebuild
// errors, "read runtime result: ...", "decode runtime result: ...", and the write errors. On
// failure the returned summary is empty; files written before the failure stay.
Result<Summary> BuildSummary(const SummaryOptions& options);

// The summary's JSON document (two-space indent, final newline).
std::string EncodeSummary(const Summary& s);

// A directory whose files the agent was given, labelled by its role. Excluded names (relative to
// the root) are never snapshotted.
struct ContextRoot {
  std::string Role;
  std::string Path;
  std::vector<std::string> Excluded;
};

// One snapshotted file.
struct ContextFile {
  std::string Role;
  std::string Name;  // relative to its root
  std::string MediaType;
  int64_t SizeBytes = 0;
  std::string SHA256;      // 64 lower-case hex digits
  std::string ContentRef;  // "context/files/<sha256>"
  bool Previewable = false;
  friend bool operator==(const ContextFile&, const ContextFile&) = default;
};

// Copies every regular file under the roots (links, FIFOs, sockets and devices are skipped; the
// walk never follows a link) into "context/files/<sha256>" below output_dir, each copy written
// once, whole and private, and describes each file, root by root in lexical walk order. A root
// that is missing, empty or not a directory contributes nothing. Errors: "resolve context root
// <path>: <cause>", "stat context root <absolute path>: <cause>", "snapshot context root <absolute
// path>: <cause>" (any failure inside a root, a single unreadable file included).
Result<std::vector<ContextFile>> SnapshotContext(const std::string& output_dir,
                                                 const std::vector<ContextRoot>& roots);

// The three roots of an attempt, in order: "CONTEXT" (the context directory), "HARNESS" (the
// bootstrap directory, without its "runtime-contract.md", which holds the bearer token, and its
// "mcp.json", which may hold credentials) and "ATTACHMENT" (the artifacts input directory).
std::vector<ContextRoot> DispatchContextRoots(const task::capsule::Layout& layout);

}  // namespace qv::record::observability
