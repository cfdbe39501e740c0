// Descendants that left the process group of the child that started them.
//
// Killing a child's process group ends what the child started, except what left the group: a
// grandchild that calls setsid() leads a session and group of its own and survives. The daemon
// therefore makes itself a child subreaper (BecomeSubreaper): such a descendant, once its parent
// is gone, is reparented to the daemon instead of to init. EndOrphans then finds the daemon's
// descendants that no Process owns, kills those the caller recognises (by their environment, say)
// and reaps every child of the daemon that no Process owns, so that none is left a zombie.
//
// Reaping never takes the exit status of a child a Process waits for: Start counts its child as
// owned from the fork until its Process has reaped it, and EndOrphans decides under a lock that
// keeps a fork and that count together, so a child is never seen unowned between the two.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::base::process {

// Makes the calling process a child subreaper (PR_SET_CHILD_SUBREAPER): orphaned descendants are
// reparented to it. Error: "set child subreaper: <reason>".
Status BecomeSubreaper();

// The environment process pid was started with, as "K=V" entries. Errors: "read environment of
// <pid>: <reason>" (gone, or not ours to read).
Result<std::vector<std::string>> Environ(pid_t pid);

// Kills (SIGKILL) each descendant of this process that no Process owns and that match(pid)
// picks, with its process group when it leads one; then reaps every child of this process that
// no Process owns and has ended, the killed ones included. Repeats for what the killed ones leave
// behind (their children are reparented here) for a few rounds, until a round finds nothing.
// Returns the number of processes killed. A process that cannot be signalled is skipped.
size_t EndOrphans(const std::function<bool(pid_t)>& match);

// A matcher for EndOrphans: the process's environment holds the entry `entry` ("K=V").
std::function<bool(pid_t)> EnvironHas(std::string entry);

namespace internal {
// Held shared by Start from before its fork until the child is counted as owned (or reaped on a
// failed start); held exclusively by EndOrphans while it tells owned children from others.
std::shared_mutex& SpawnLock();
// The child pid is owned by a Process from now until DisownChild.
void OwnChild(pid_t pid);
void DisownChild(pid_t pid);
}  // namespace internal

}  // namespace qv::base::process
