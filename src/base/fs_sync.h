// Files written in place that must survive a crash once written.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "base/fs_lock.h"  // SyncDir

namespace qv::base::fs {

// Writes `data` to `path` and flushes file and directory: a new file is created with `mode`, an
// existing one is truncated and keeps its mode; a symbolic link at `path` is refused. Errors:
// "open <path>: <cause>", "write <path>: <cause>", "sync <path>: <cause>", "close <path>: <cause>",
// SyncDir's.
Status WriteFileDurable(std::string_view path, std::string_view data, mode_t mode);

}  // namespace qv::base::fs
