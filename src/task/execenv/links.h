// Link and copy primitives shared by the per-task agent homes.
//
// A per-task home reaches the user's shared state (logins, sessions, plugins) through symbolic
// links and gets fresh copies of configuration files that the run may change. Every primitive is
// idempotent, so concurrent preparations of different homes may run them against the same shared
// home without a lock. None of them ever changes or removes anything in the shared home; they
// only create the shared directories that a link needs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace qv::task::execenv {

// Makes link a symbolic link to the directory shared, creating shared (and its parents, 0755)
// when missing ("create shared dir <shared>: ..."). A real file or directory at link is left in
// place (success); a link with a different text is replaced. A failure to create the link is
// returned as "symlink <shared> <link>: <cause>".
base::Status EnsureDirSymlink(const std::string& shared, const std::string& link);

// Makes link a symbolic link to the file shared when that file exists (following links); when
// it does not, nothing happens. Whatever else stands at link is removed first ("remove stale dst
// <link>: ...").
base::Status EnsureSymlink(const std::string& shared, const std::string& link);

// Makes dst a fresh copy of src, or absent when src does not exist. Errors: "stat src <src>:
// ...", "remove stale dst <dst>: ...", or those of CopyToNewFile.
base::Status SyncCopiedFile(const std::string& src, const std::string& dst);

// Copies the bytes of src into a newly created dst (mode 0644 less the umask). An existing dst
// fails ("create <dst>: file exists"). Errors: "open <src>: ...", "create <dst>: ...",
// "copy <src> → <dst>: ..."; after a failed copy the partial dst is removed.
base::Status CopyToNewFile(const std::string& src, const std::string& dst);

// True when both paths name the same place once made absolute (the raw path when that fails)
// and lexically cleaned.
bool SameCleanPath(const std::string& a, const std::string& b);

// Logs one INFO line about the file at path without reading its content or following a final
// link: `absent_msg` with "path" and "error" when it cannot be examined, `link_msg` with "path"
// and "target" (the link's text, empty when unreadable) for a symbolic link, else `file_msg`
// with "path", "size" and "mtime" (UTC).
void LogLinkState(const std::string& path, const base::log::Logger& logger,
                  std::string_view absent_msg, std::string_view link_msg,
                  std::string_view file_msg);

}  // namespace qv::task::execenv
