// The runtime lock: at most one daemon runtime per executor on one machine under one user.
//
// The lock is an advisory whole-file lock (flock) on "executor-<instance suffix>.lock" in
// ~/.quorvantel/run. It belongs to the open file, not to the process: it lapses by itself when the
// holder ends however it ends, a second acquisition from the same process is refused like a
// foreign one, and closing some other descriptor of the file does not drop it. The file is opened
// close-on-exec, so children never inherit it and a process that replaces its own image (a
// self-update restart) can take the lock afresh in the new image.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::host::service {

// Unlocks and closes the lock file. Effective once; later calls do nothing. Thread-safe.
using RuntimeLockRelease = std::function<void()>;

// The lock file of an executor below `home`: <home>/.quorvantel/run/executor-<suffix>.lock.
std::string RuntimeLockPath(std::string_view home, std::string_view executor_id);

// Takes the runtime lock of `executor_id`. A lock held by a live process (or by one that wrote no
// pid) is refused at once; a lock whose recorded holder has died is waited for up to five seconds,
// since a child the dead holder had just forked keeps it until that child execs or dies. On success
// the file holds the process id and a newline, and the returned function gives the lock back (the
// file stays on disk). An empty identifier (length 0, not trimmed) takes no lock and touches no
// file: the result is a function that does nothing. Errors, with no descriptor left open:
//   "resolve runtime lock home: <cause>"
//   "create runtime lock directory: <cause>"
//   "open runtime lock: <cause>"
//   "runtime for executor <id> is already running on this machine" (the id as passed in)
//   "acquire runtime lock: <cause>"
Result<RuntimeLockRelease> AcquireRuntimeLock(std::string_view executor_id);

// The workspace root lock: at most one daemon per workspace root, whatever its executor, since
// two daemons sharing the attempt trees would each take the other's running work for work left
// by a crash. The lock is an advisory whole-file lock on "<root>/.daemon.lock", held like the
// runtime lock (it lapses with its holder, is never inherited, and a holder that died is waited
// for a moment). The file holds the holder's pid and executor id, one per line.
inline constexpr std::string_view kWorkspaceRootLockFile = ".daemon.lock";
// The setting that gives a daemon a workspace root of its own.
inline constexpr std::string_view kWorkspaceRootSetting = "QUORVANTEL_WORKSPACE_ROOT";

std::string WorkspaceRootLockPath(std::string_view workspace_root);

// Takes the lock of `workspace_root` for `executor_id`, making the root (0755) when missing. An
// empty root takes no lock. Errors, with no descriptor left open:
//   "create workspace root: <cause>"
//   "open workspace root lock: <cause>"
//   "workspace root <root> is in use by the daemon of executor <holder id>; give this executor a
//    workspace root of its own with QUORVANTEL_WORKSPACE_ROOT"
//   "acquire workspace root lock: <cause>"
Result<RuntimeLockRelease> AcquireWorkspaceRootLock(std::string_view workspace_root,
                                                    std::string_view executor_id);

}  // namespace qv::host::service
