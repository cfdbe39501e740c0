// Result manifests: the "learning_delta" and "handoff" sections of an attempt's artifact
// directory summarised into "learning-delta.json" and "handoff-proposal.json" in its result
// directory, and the check that a directory holds a complete structured hand-off.
//
// The agent writes these sections. Symbolic links in them are left out of the file lists, and
// "metadata.json", "summary.md" and "README.md" are read without following a link (a link reads
// as a missing file), so a planted link cannot pull a host file into a result.
//
// Every function runs on the caller's thread; none is safe to run concurrently on the same
// directories.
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

inline constexpr std::string_view kLearningDeltaFile = "learning-delta.json";
inline constexpr std::string_view kHandoffProposalFile = "handoff-proposal.json";
inline constexpr std::string_view kHandoffMetadataFile = "metadata.json";

struct DispatchIdentity {
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;
  friend bool operator==(const DispatchIdentity&, const DispatchIdentity&) = default;
};

// "learning-delta.json".
struct LearningDeltaResult {
  DispatchIdentity Dispatch;
  // Relative to the artifact directory ("learning_delta/memory_delta.json"), sorted byte-wise.
  std::vector<std::string> Files;
  std::string Summary;
  // Category -> file, for the well-known delta files present; left out when empty.
  std::map<std::string, std::string> Categories;
};

// "handoff-proposal.json".
struct HandoffProposalResult {
  DispatchIdentity Dispatch;
  std::vector<std::string> Files;
  std::string Summary;
  std::string NextOwner;
  std::string NextRole;
};

base::json::OrderedValue ToJSON(const DispatchIdentity& d);
base::json::OrderedValue ToJSON(const LearningDeltaResult& r);
base::json::OrderedValue ToJSON(const HandoffProposalResult& r);

// The well-known learning-delta files by category ("memory", "repo", "workerProfile", "skills",
// "evolution").
const std::map<std::string, std::string>& LearningDeltaCategories();

// The first paragraph of a Markdown text: CR LF becomes LF, leading blank lines are skipped, the
// following non-blank lines are trimmed and joined with single spaces up to the next blank line.
std::string FirstParagraph(std::string_view text);

// Summarises the two sections. Stale manifests are removed first; a section without files writes
// nothing. keep_memory == false drops every "memory_delta.json" from the learning delta (absent
// means kept).
//
// Errors: "output dir is required", "result dir is required", "remove stale result manifest:
// ...", "stat <section>: ...", "walk <section>: ...", the hand-off metadata errors (see
// ValidateHandoffOutput), "create result manifest dir: ...", "write result manifest: ...". Work
// stops at the first; a "learning-delta.json" written before a hand-off failure stays.
Status WriteResultManifests(std::string_view artifact_dir, std::string_view result_dir,
                            std::string_view tenant_id, std::string_view workitem_id,
                            std::string_view dispatch_id, int64_t attempt,
                            std::optional<bool> keep_memory = std::nullopt);

// Succeeds when artifact_dir holds a complete hand-off: metadata naming an owner (or a role to
// fall back on), a role, and a summary giving the reason. Errors, in this order: "read handoff
// metadata: ...", "decode handoff metadata: ...", "decode handoff metadata nextOwner: ...",
// "handoff: nextOwner is required", "handoff: nextRole is required", "handoff: reason is
// required".
Status ValidateHandoffOutput(std::string_view artifact_dir);

}  // namespace qv::record::artifacts
