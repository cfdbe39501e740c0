// The recovery summary: "recovery-summary.json", a small document telling a resumed attempt where
// the earlier work stood (finished steps, the active step and its attempt, and for each
// repository its branch, head and whether it holds unsaved work). It is written into the state
// directory of an attempt that resumes earlier work and travels inside every checkpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/capsule/layout.h"
#include "record/checkpoint/snapshot.h"
#include "task/repos/prepare.h"

namespace qv::record::checkpoint {

inline constexpr std::string_view kRecoverySummarySchema = "quorvantel.recoverySummary.v1";

// The document's bytes (two-space indented JSON with a final newline) from the bytes of
// "sdlc-progress.json" (empty when there is none), the repository snapshots, the active step
// (empty: the progress file's current step) and the creation time as text. Pure. Fails only when
// non-empty progress bytes do not decode: "decode recovery progress: <cause>".
Result<std::string> BuildRecoverySummary(std::string_view progress,
                                         const std::vector<RepoSnapshot>& snapshots,
                                         std::string_view active_step_id,
                                         std::string_view created_at);

// Snapshots every repository, builds the summary at the current time and replaces
// "recovery-summary.json" in the layout's StateDir (created 0755 when missing) through a
// temporary ".recovery-summary-*.tmp" file with mode 0600; returns the file's path. Every failure
// (progress read, snapshot, decoding, the file steps) is returned unchanged and leaves an
// earlier summary in place. Runs git in every repository.
Result<std::string> WriteRecoverySummary(const std::vector<task::repos::PreparedRepo>& repos,
                                         std::string_view active_step_id,
                                         const task::capsule::Layout& layout);

}  // namespace qv::record::checkpoint
