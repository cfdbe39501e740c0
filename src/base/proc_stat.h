// What /proc/<pid>/stat tells of a process: the fields the process helpers need to name a
// process, its parent, group and session. Linux only.
//
// Thread-safety: a pure read of /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/error.h"

namespace qv::base::process::internal {

struct ProcStat {
  bool Zombie = false;
  pid_t Ppid = 0;
  pid_t Pgrp = 0;
  pid_t Session = 0;
  uint64_t StartTime = 0;  // clock ticks after boot
};

// Errors: "read start time of <pid>: <reason>" (the process is gone, or the file is not what it
// should be).
Result<ProcStat> ReadProcStat(pid_t pid);

}  // namespace qv::base::process::internal
