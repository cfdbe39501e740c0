// The path rules shared by checkpoint building and restoring.
//
// Names inside a checkpoint archive and the untracked paths it lists come from a working tree
// the agent controls, and on restore from bytes a server handed back: both are checked with
// SafeRelative before they are joined to any directory. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::record::checkpoint {

// The directory name of a repository inside an archive: the name trimmed of white space, every
// "/" and "\" replaced by "_"; "repo" when nothing is left.
std::string SafeName(std::string_view name);

// The lexically cleaned form of a relative path. Refused, with `unsafe checkpoint path "<path>"`
// (the path as passed in), when the path is empty or its cleaned form is absolute, ".", "..", or
// begins with "../".
Result<std::string> SafeRelative(std::string_view path);

// True when an element of the (cleaned) path is ".git" in any letter case: such a path would
// reach into a repository's own metadata (hooks, configuration).
bool HasGitElement(std::string_view path);

}  // namespace qv::record::checkpoint
