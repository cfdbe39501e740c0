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
#include <memory>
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

// A directory that one daemon holds: its workspace root, since two daemons sharing the attempt
// trees would each take the other's running work for work left by a crash, and its assignment
// queue, since two daemons sharing one would each requeue the other's running claims at start.
//
// The hold is an advisory whole-file lock (flock) on the directory itself, opened close-on-exec:
// removing any file (a clean-up of dot files) takes nothing away from it, every path that leads
// to the directory (a link, a trailing slash, a relative path, a bind mount) meets the same lock,
// and like the runtime lock it lapses with its holder, is never inherited by children, and a
// holder that died is waited for a moment. Beside it the holder file "<dir>/.daemon.lock" holds the
// holder's pid and executor id, one per line, for a start it refuses to name; it tells, it does
// not guard.
inline constexpr std::string_view kWorkspaceRootLockFile = ".daemon.lock";
// The settings that give a daemon a workspace root and an assignment queue of its own.
inline constexpr std::string_view kWorkspaceRootSetting = "QUORVANTEL_WORKSPACE_ROOT";
inline constexpr std::string_view kAssignmentQueueSetting = "QUORVANTEL_ASSIGNMENT_QUEUE_DIR";

std::string WorkspaceRootLockPath(std::string_view workspace_root);

// One held directory, or nothing (default-constructed, or taken for an empty path). Giving it back
// is Release or the destructor. Thread-safe: Check, Stands and Release may race.
class DirectoryLock {
 public:
  DirectoryLock();
  ~DirectoryLock();
  DirectoryLock(DirectoryLock&&) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) noexcept;

  // Unlocks and closes the directory (and those held before it); the holder file stays. Effective
  // once.
  void Release();

  // Whether `path` leads to the held directory (false when nothing is held or path leads nowhere).
  bool Holds(std::string_view path) const;

  // Whether the directory now at the hold's path is the one held: false when nothing is held, and
  // from the moment the directory is removed, renamed or replaced until Check holds the one found
  // there. What works in the directory asks this before it takes up new work there. Two stat
  // calls; never blocks on Check.
  bool Stands() const;

  // Looks whether the hold still stands for its path, and mends what it can:
  //  - a holder file removed or replaced is written anew, so that a refused start can name the
  //    holder again;
  //  - when the directory at the path is no longer the one held (removed, renamed, replaced), the
  //    directory now there is taken up as a start takes it, never made: one another daemon holds
  //    is refused and looked at again at the next call, and while nothing is held at the path
  //    Stands is false. The directories held before stay held until Release, as work begun in
  //    one may still run there; one of them back at the path is held again at once.
  // Returns a line to log when it finds something that the previous call did not report; empty
  // otherwise. Calls are serialised; taking up a directory whose holder died may wait a moment
  // (as a start does) without keeping Stands, Holds or Release waiting.
  std::string Check();

 private:
  friend Result<DirectoryLock> AcquireWorkspaceRootLock(std::string_view, std::string_view);
  friend Result<DirectoryLock> AcquireAssignmentQueueLock(std::string_view, std::string_view);
  // The lock of `dir` for what the text `what` names; `own` and `setting` finish its refusal.
  static Result<DirectoryLock> Acquire(std::string_view dir, std::string_view executor_id,
                                       std::string_view what, std::string_view own,
                                       std::string_view setting);

  struct State;
  std::unique_ptr<State> s_;
};

// Takes the lock of `workspace_root` for `executor_id`, making the root (0755) when missing. An
// empty root takes no lock. Errors, with no descriptor left open:
//   "create workspace root: <cause>"
//   "open workspace root lock: <cause>"
//   "workspace root <root> is in use by the daemon of executor <holder id>; give this executor a
//    workspace root of its own with QUORVANTEL_WORKSPACE_ROOT" (holder "(unknown)" when the
//    holder file names none)
//   "acquire workspace root lock: <cause>"
Result<DirectoryLock> AcquireWorkspaceRootLock(std::string_view workspace_root,
                                               std::string_view executor_id);

// The same for the assignment queue directory `queue_dir`, with "assignment queue" in place of
// "workspace root" in each error and the refusal ending "; give this executor an assignment queue
// of its own with QUORVANTEL_ASSIGNMENT_QUEUE_DIR". A queue directory that is the workspace root
// itself is covered by the root's lock: the caller must not take it twice (see Holds), as a
// second lock of one directory in the same process is refused like a foreign one.
Result<DirectoryLock> AcquireAssignmentQueueLock(std::string_view queue_dir,
                                                 std::string_view executor_id);

}  // namespace qv::host::service
