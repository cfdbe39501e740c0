// What a daemon that died without stopping (SIGKILL, power loss) left in the trees the next one
// owns, settled at start before recovery looks at anything.
//
// Agents: every agent process group recorded in an attempt's state ("state/agent-groups") that is
// still that group (same leader start time) is killed whole, and the record removed. The agents'
// leaders die with their daemon by themselves; this ends what they had started.
//
// Staged attempt trees: an attempt tree is built under a staging name and renamed into place; one
// still under that name (".attempt-<n>.staging") was never visible to anyone and is removed whole.
//
// Temporary files: the leftovers of interrupted whole-file replacements, by any of the daemon's
// writers (record::recoveryplan::IsWriterTempName: the atomic writer's, the ledger's snapshots, the
// progress file's, the recovery summary's), go from every tree the daemon writes: the attempt
// trees (but the agent's workspace, the repositories and the task package, whose files are not
// the daemon's; the package's download is), the result outbox, the settled record's directory and
// the assignment queue directory. They may hold an assignment or a dispatch's bearer token. The
// stored server and local assignments are written in place, never through a temporary file, so
// their directories (a file for every dispatch ever run) are not listed at all.
//
// Finished attempts: a workitem that the settled record vouches for (record::recoveryplan::
// SettledRecord) is not even listed, and an attempt that an earlier start found at rest and clean,
// and in which nothing has been written since (record::recoveryplan::LeftoversChecked), is passed
// over whole, so that the sweep costs what the attempts in flight hold, not the finished history.
// A crash while an attempt was being finished leaves it unrecorded, and the next start looks at
// it.
//
// Log lines: "ended agent process group <pgid> left by an earlier daemon", "removed <n> attempt
// trees staged by an earlier daemon", "removed <n> temporary files left by an earlier daemon", and
// "<what>: <cause>" for what could not be settled (the start goes on).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "daemon/config/config.h"
#include "record/recoveryplan/attempt_trees.h"

namespace qv::daemon::recoveryrun {

namespace config = qv::daemon::config;

struct CrashLeftovers {
  std::vector<int> EndedGroups;                 // the pgids of the groups that were killed
  std::vector<std::string> RemovedFiles;        // the temporary files removed
  std::vector<std::string> RemovedStagedTrees;  // attempt trees staged and never put in place
  // The roots of the attempt trees found at rest with nothing left in them (removed at this start
  // or not); a workitem may be recorded settled only when all its attempts are here.
  std::set<std::string> AtRest;
};

// Settles what an earlier daemon left (see the file comment): agents first, then the files.
// Must run while the runtime lock is held and before recovery. Never fails.
CrashLeftovers SettleCrashLeftovers(const config::Config& cfg);
// The same over attempt trees listed already (the start lists them once for the sweep and for
// recovery).
CrashLeftovers SettleCrashLeftovers(const config::Config& cfg,
                                    const record::recoveryplan::AttemptTrees& trees);

}  // namespace qv::daemon::recoveryrun
