// The step attempt archive: after each gate verdict the attempt's output tree moves into
// artifacts/attempts/<step segment>/attempt-<n>, cleaned of links, special files and dependency
// or repository directories, and, for a completed step, is copied into artifacts/accepted, where
// the outputs of every completed step accumulate. The output directory is then recreated empty.
//
// The output tree is written by the agent. Nothing here follows a symbolic link inside it: links
// are removed when a tree is pruned and skipped when one is merged, and files are copied without
// following a link at either end.
//
// Thread-safety: everything runs on the dispatch's workflow task, one call at a time per attempt
// tree; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "task/capsule/layout.h"

namespace qv::workflow::engine {

// What a tree walk does after visiting a directory.
enum class WalkAction { kContinue, kSkipDir };

// Visits one entry: its full path, its path relative to the walk's root ("." for the root, "/"
// between elements) and its own type (a symbolic link is reported as a link, never followed).
using WalkVisit = std::function<Result<WalkAction>(const std::string& path, const std::string& rel,
                                                   base::fs::FileType type)>;

// Walks root depth first, each directory's entries in lexical order, the root visited first.
// Only real directories are entered. Without skip_errors the first failure (the root missing,
// a directory that cannot be read, an error of visit) ends the walk and is returned; with it,
// entries and subtrees that cannot be read are passed over silently (a missing root included).
Status WalkArtifactTree(std::string_view root, const WalkVisit& visit, bool skip_errors = false);

// "node_modules" and ".git", exactly.
bool IsExcludedArtifactDir(std::string_view name);

// Removes below root (root itself stays) every directory with an excluded name with all it
// holds, every symbolic link and every entry that is neither a directory nor a regular file.
// Returns the first error (a missing root is one).
Status PruneArtifactTree(std::string_view root);

// Copies the regular files of the source tree over the destination tree (created as needed,
// directories 0755, new files 0644, existing ones truncated and rewritten). Links, special files
// and excluded directories are skipped; files only at the destination stay. First error.
Status MergeArtifactTree(std::string_view source_root, std::string_view destination_root);

// Whether the tree holds any entry that is not a directory; a missing root holds none.
Result<bool> ArtifactTreeHasFiles(std::string_view root);

// artifacts/attempts/<SafeStepSegment(step id)>/attempt-<step attempt> of the layout.
std::string SealedAttemptDir(const task::capsule::Layout& layout, std::string_view step_id,
                             int64_t step_attempt);

// Seals one judged step attempt and returns its sealed directory. A first sealing moves the
// output tree there (pruned) and recreates the output directory; a repeated one (a resumed
// dispatch judging the same attempt again) prunes the sealed directory and merges newer outputs
// into it. When accepted, the sealed directory is then merged into the accepted directory.
// Errors: "step attempt must be positive" (nothing touched), "stat sealed attempt: ...",
// "create attempt parent: ...", "prune attempt artifacts: ..." (a missing output directory
// included), "seal attempt artifacts: ...", "recreate artifact output: ...", "promote accepted
// artifacts: ...", "prune existing attempt artifacts: ...", "inspect reexecuted artifact output:
// ...", "merge reexecuted attempt artifacts: ...", "reset reexecuted artifact output: ...",
// "restore accepted artifacts: ...", "restore artifact output: ...". The tree is left as far as
// the failing step got.
Result<std::string> SealStepAttempt(std::string_view step_id, int64_t step_attempt, bool accepted,
                                    const task::capsule::Layout& layout);

// Merges a hand-off that the agent wrote into the workspace's own "artifacts/output/handoff"
// into the accepted "handoff" directory, when the accepted one holds no file yet. The misplaced
// directory is taken only when "artifacts", "output" and "handoff" below the workspace are all
// real directories: with a symbolic link on the way nothing is promoted and no error is
// returned. Errors: those of the two file tests unchanged, "promote misplaced workspace handoff:
// ...". The misplaced files stay where they are.
Status PromoteMisplacedWorkspaceHandoff(const task::capsule::Layout& layout);

}  // namespace qv::workflow::engine
