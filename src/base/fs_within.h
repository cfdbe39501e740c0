// File access beneath a root directory for paths that come from a task package.
//
// Package files are read and copied into the attempt's tree with names taken from the package.
// A name is first checked lexically (it must stay below its root); then, when a file is opened,
// symbolic links are followed only as far as the root: a link inside the package that leads to a
// file outside it (a host secret, another attempt's files) is refused rather than read, and
// nothing is ever written through a symbolic link.
//
// Thread-safe; the usual file-system races apply, but a link swapped in after the check cannot
// make a read leave the root, because the check looks at the file actually opened.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base::fs {

// Reads the regular file `rel` below `root`. Fails when `rel` is not a local relative path
// ("path \"<rel>\" escapes its root"), when opening or reading fails (the system's error, which
// base::fs::IsNotExist recognises for a missing file), and when the file opened, after following
// symbolic links, does not lie within `root` resolved the same way
// ("open <path>: symbolic link leads outside <root>"). Directories, FIFOs and devices are
// refused without blocking.
Result<std::string> ReadFileWithin(std::string_view root, std::string_view rel);

// Creates `root` (with its parents, trusted) and then each directory of `rel` below it with
// mode 0755. A component of `rel` that exists as anything but a directory, a symbolic link to a
// directory included, is an error ("mkdir <path>: not a directory").
Status MakeDirsWithin(std::string_view root, std::string_view rel);

// A target path split for the *Within functions below.
struct Target {
  std::string Root;  // trusted: created with its parents, links in it followed
  std::string Rel;   // below root: created and written without following any link
};

// Splits `path` at `anchor`, a directory the daemon made itself: when `path` lies below it (or is
// it), {anchor, path relative to anchor}, so that no component between them is followed;
// otherwise {path, "."}, the caller vouching for `path` itself.
Target SplitAt(std::string_view anchor, std::string_view path);

// Checks, without following any, that no component of `rel` below `root` is a symbolic link, so a
// later command acting on the path (git reset, a copy, a removal) cannot be sent elsewhere by a
// link planted in the tree. `root` itself is trusted. Components from the first missing one on
// are fine (they will be created). Errors: the lexical escape error, "<path> is a symbolic link",
// or the system's error of lstat.
Status RefuseLinksWithin(std::string_view root, std::string_view rel);

enum class WriteMode {
  // Write "<target>.tmp" (mode 0644 as the umask filters it) and rename it over the target; a
  // stale temporary file is removed first and never followed.
  kReplace,
  // Create or truncate the target in place (mode 0644 when created; an existing file keeps its
  // mode). A symbolic link at the target is refused.
  kTruncate,
};

// Writes `data` to the file `rel` below `root`, creating its parent directories as
// MakeDirsWithin does. Fails with a lexical escape error, or with the system's error.
Status WriteFileWithin(std::string_view root, std::string_view rel, std::string_view data,
                       WriteMode mode);

// Copies the regular file `source` (not followed when it is a symbolic link itself) to `rel` below
// `root`, creating its parent directories as MakeDirsWithin does. The target is created or
// truncated without following a link at it and ends with exactly `mode`. Fails with a lexical
// escape error, "read <source>: not a regular file", or the system's error.
Status CopyFileWithin(std::string_view source, std::string_view root, std::string_view rel,
                      mode_t mode);

}  // namespace qv::base::fs
