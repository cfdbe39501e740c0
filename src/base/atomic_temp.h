// The temporary files of fs::WriteFileAtomic, and what a crash leaves of them.
//
// WriteFileAtomic writes a file's new content beside it under a name of its own and renames it
// into place; a process killed in between leaves that file behind. Its name is known here only:
// every writer that stages a file beside its target takes the template from AtomicTempTemplate, so
// that RemoveAtomicTemps recognises what any of them left, and nothing else.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::base::fs {

// The mkstemp template of the temporary file for `path`: "<dir>/.<base name>.tmp-XXXXXX", the six X
// becoming letters or digits.
std::string AtomicTempTemplate(std::string_view path);

// True when `name` (one path element) is a name AtomicTempTemplate's template can become: ".", a
// non-empty base name, ".tmp-" and exactly six ASCII letters or digits.
bool IsAtomicTempName(std::string_view name);

// Removes the temporary files of interrupted atomic writes below `root`: every regular file whose
// name IsAtomicTempName. Symbolic links are never followed and nothing else is touched (a
// directory, link or other file with such a name stays). A directory for which `skip` returns true
// (given its path) is not entered. A missing root is not an error, and a directory that cannot be
// read is passed over. Returns the paths removed; an error only when a file found cannot be
// removed ("remove <path>: <reason>"), after the rest of the walk.
Result<std::vector<std::string>> RemoveAtomicTemps(
    std::string_view root, const std::function<bool(std::string_view dir)>& skip = {});

}  // namespace qv::base::fs
