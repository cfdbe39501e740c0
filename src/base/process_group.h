// Records of running process groups, so that the next start of the daemon can end the groups a
// daemon that died without stopping them left behind.
//
// A record names a group by its leader's pid and the leader's start time (process::StartTime):
// the pid alone could by then belong to an unrelated process. One file per group,
// "<pgid>.json" in a record directory, written whole (fs::WriteFileAtomic) and synced.
//
// Thread-safety: every function may be called from any thread; records of different groups never
// share a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace qv::base::process {

// Starts cmd as Start does, and the child is sent SIGKILL when the daemon's process ends, however
// it ends (a SIGKILL included): it asks for a parent-death signal before exec, and exits at once
// when the daemon ended before the request took hold. The kernel ties that signal to the thread
// that forked, so such children are forked by one thread that lives as long as the process. Only
// the child itself is covered, not what it starts: record its group (RecordGroup) for the rest.
// *start_time, when given, gets the child's StartTime as read before it could be reaped (0 when it
// could not be read). Errors: Start's.
Result<std::unique_ptr<Process>> StartDyingWithParent(Command cmd, uint64_t* start_time = nullptr);

// The start time of process `pid` in clock ticks after boot (the 22nd field of /proc/<pid>/stat).
// With the pid it names one process for good: a pid given again later comes with a later start
// time. Errors: "read start time of <pid>: <reason>" (the process is gone, or the file is not
// what it should be).
Result<uint64_t> StartTime(pid_t pid);

struct GroupRecord {
  pid_t Pgid = 0;          // the leader's pid
  pid_t Session = 0;       // the leader's session (members stay in it)
  uint64_t StartTime = 0;  // the leader's StartTime

  bool operator==(const GroupRecord&) const = default;
};

// The record of the group `leader` leads: its pid, session and start time. Error: StartTime's.
Result<GroupRecord> GroupOf(pid_t leader);

// Writes rec as <dir>/<pgid>.json (dir is created, 0755, when missing) and returns the path.
// Errors: "record process group <pgid>: <cause>"; a record without a start time is refused.
Result<std::string> RecordGroup(std::string_view dir, const GroupRecord& rec);

// Removes the record of pgid from dir; a missing record is not an error.
Status ForgetGroup(std::string_view dir, pid_t pgid);

// What EndGroup found.
enum class GroupFate {
  kKilled,  // the group was still there and was sent SIGKILL
  kGone,    // nothing of the group was left
  kReused,  // the leader's pid now belongs to another process: nothing was signalled
};

// Ends the group rec names if it is still that group. When a process with the leader's pid runs
// with the recorded start time (a zombie included), the whole group is sent SIGKILL; a leader's
// pid held by a process with another start time has been reused, and nothing is signalled. When
// no process has the leader's pid, the processes of the group's id and session that started no
// earlier than the leader are killed one by one (a few rounds, for members that fork meanwhile):
// a pid taken again after the whole group had gone may lead an unrelated group.
GroupFate EndGroup(const GroupRecord& rec);

struct EndedGroup {
  GroupRecord Record;
  GroupFate Fate = GroupFate::kGone;
};

// Ends the group of every record in dir (EndGroup) and removes each record once that is settled;
// a file that is not a readable record is removed as well. A missing dir has no records.
// Returns what was found, in name order; an error only when a record cannot be removed (after the
// rest are settled).
Result<std::vector<EndedGroup>> EndRecordedGroups(std::string_view dir);

}  // namespace qv::base::process
