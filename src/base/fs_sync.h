// Files written in place that must survive a crash once written.
//
// Written in place, such a file is empty or torn while the write is under way, and stays so when a
// crash or a full disk stops it: a copy that a reader trusts is replaced through WriteFileAtomic
// instead, which leaves the old content or the new.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "base/fs_lock.h"    // SyncDir
#include "base/fs_stream.h"  // AppendPiece

namespace qv::base::fs {

// Writes `data` to `path` and flushes file and directory: a new file is created with `mode`, an
// existing one is truncated and keeps its mode; a symbolic link at `path` is refused. Errors:
// "open <path>: <cause>", "write <path>: <cause>", "sync <path>: <cause>", "close <path>: <cause>",
// SyncDir's.
Status WriteFileDurable(std::string_view path, std::string_view data, mode_t mode);

// WriteFileDurable for content made piece by piece: `produce` is called once with `write`, which
// appends one piece to the file and returns false once a write has failed (later pieces are
// dropped). Produce's own error is returned as it is, a failed write as "write <path>: <cause>";
// on either the file is left as far as it was written.
Status WriteFileDurableStream(std::string_view path, mode_t mode,
                              const std::function<Status(const AppendPiece& write)>& produce);

}  // namespace qv::base::fs
