// The temporary files a crash can leave in an attempt's tree, and the record that spares a start
// from looking for them again in an attempt that is finished.
//
// Every writer that replaces a file whole stages the new content under a temporary name in the
// target's directory and renames it into place; a process killed in between leaves that file
// behind. Its owner removes it only when it writes there again, which never happens in an attempt
// that has finished, so the daemon's start-up removes them.
//
// A finished attempt can hold such a file only if a crash came while it was being finished. The
// first start after that looks at it; when it finds the attempt at rest (AtRest: settled, its
// snapshot at the end of its ledger, and nothing for recovery to write) and nothing to remove, it
// records the size of the ledger in "state/.leftovers-checked". Later starts pass the attempt over
// while that record holds: whoever works in the tree again appends to its ledger (or publishes its
// assignment anew, which drops the record), and the next start looks again. The record is written
// without a flush: a lost or torn record only makes a start look once more.
//
// Thread-safety: every function may be called from any thread, for different attempts at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/capsule/layout.h"

namespace qv::record::recoveryplan {

// The task package's download on its way in, in the attempt's package directory.
inline constexpr std::string_view kPackageDownloadTemp = "task-package.zip.tmp";

// True when `name` (one path element) is a temporary name one of the daemon's writers gives a file
// before renaming it into place: the atomic writer's (base::fs::IsAtomicTempName), the ledger's
// snapshot "current-<random>.json.tmp", the progress file's ".sdlc-progress-<random>.json.tmp"
// and the recovery summary's ".recovery-summary-<random>.tmp", <random> being one or more ASCII
// letters or digits.
bool IsWriterTempName(std::string_view name);

// Removes below `root` every regular file whose name IsWriterTempName. Symbolic links are never
// followed and nothing else is touched. A directory for which `skip` returns true (given its path)
// is not entered. A missing root is not an error, and a directory that cannot be read is passed
// over. Returns the paths removed; an error only when a file found cannot be removed ("remove
// <path>: <reason>"), after the rest of the walk.
Result<std::vector<std::string>> RemoveWriterTemps(
    std::string_view root, const std::function<bool(std::string_view dir)>& skip = {});

// RemoveWriterTemps over an attempt's tree but the agent's workspace, the repositories and the
// task package, whose files are not the daemon's, and the package download's temporary file.
// Errors as RemoveWriterTemps.
Result<std::vector<std::string>> RemoveAttemptLeftovers(const task::capsule::Layout& layout);

// True when the attempt's tree holds anything a start would settle as a crash's leftover: a file
// RemoveAttemptLeftovers would remove, or a record of an agent process group. Removes nothing.
bool HasAttemptLeftovers(const task::capsule::Layout& layout);

// True when a start recorded the attempt as at rest and clean, and its ledger has the size it had
// then.
bool LeftoversChecked(const task::capsule::Layout& layout);

// Records the attempt as at rest and clean with its ledger's present size. Call it only for an
// attempt that AtRest and from which nothing had to be removed. A failure is not reported: the
// next start looks at the attempt again.
void MarkLeftoversChecked(const task::capsule::Layout& layout);

// Drops the record, so that the next start looks at the attempt again. A missing record is not an
// error; else "remove <path>: <reason>".
Status ForgetLeftoversChecked(const task::capsule::Layout& layout);

}  // namespace qv::record::recoveryplan
