// Artifact collection: the agent's accepted output turned into a list of artifacts (every file
// under the known top-level sections, with its kind, size, SHA-256, media type and producing
// step) and written as the manifest "artifact-manifest.json".
//
// Only regular files are artifacts. A symbolic link, a FIFO, a socket or a device inside a
// section is skipped with a warning naming its relative path: what a link points to is never
// hashed or listed, so a link planted in the output cannot expose a file outside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::record::artifacts {

inline constexpr std::string_view kManifestFile = "artifact-manifest.json";

// The kinds, each taken from a top-level directory of the collected tree.
inline constexpr std::string_view kKindHandoff = "handoff";               // "handoff"
inline constexpr std::string_view kKindPatch = "patch";                   // "patches"
inline constexpr std::string_view kKindEvidence = "evidence";             // "evidence"
inline constexpr std::string_view kKindDeliverable = "deliverable";       // "deliverables"
inline constexpr std::string_view kKindObservability = "observability";   // "observability"
inline constexpr std::string_view kKindLearningDelta = "learning_delta";  // "learning_delta"

// The kind of a top-level name, or nullopt when files under it are not artifacts.
std::optional<std::string_view> KindOf(std::string_view top_level);

// One entry of the manifest.
struct Artifact {
  // Relative to the collected directory, "/" between elements.
  std::string Path;
  std::string Kind;
  int64_t SizeBytes = 0;
  // "sha256:" and 64 lower-case hexadecimal digits.
  std::string SHA256;
  // By file-name extension; "application/octet-stream" when none is known.
  std::string MIMEType;
  // The step that produced the file; empty when unknown (left out of the manifest then).
  std::string ProducerStep;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// {"path","kind","sizeBytes","sha256","mimeType"[,"producerStep"]}, in this order.
base::json::OrderedValue ArtifactToJSON(const Artifact& a);
// The manifest document: {"artifacts": [...]} with null for an empty list.
base::json::OrderedValue ManifestToJSON(const std::vector<Artifact>& artifacts);

// Walks output_dir depth first (entries in lexical order), collects the artifacts and returns
// them sorted by Path, byte-wise. size_limit > 0 bounds each file's size. producers maps a
// relative path to its step id. When manifest_path is not empty the manifest is written there
// (replaced whole, mode 0644; its directory made with parents, 0755).
//
// Errors: "output dir is required"; "collect artifacts: <cause>" for the first failure of the
// walk (a missing or unreadable directory, "stat <rel>: ...", "artifact <rel> exceeds size
// limit: <size> > <limit>", "open artifact: ...", "hash artifact: ..."), after which no manifest
// is written; "create manifest dir: ...", "write artifact manifest: ...". No list on failure.
// Runs on the caller's thread; thread-safe for different manifests.
Result<std::vector<Artifact>> Collect(std::string_view output_dir, std::string_view manifest_path,
                                      int64_t size_limit,
                                      const std::map<std::string, std::string>& producers);

}  // namespace qv::record::artifacts
