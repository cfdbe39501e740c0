// Rules and copy primitives for installing a packaged skill: a directory of instructions and
// files, led by "SKILL.md", copied out of an extracted task package.
//
// Names and paths come from the package, so both are checked before they become paths. Copies
// never carry modes over (an extracted package is read-only; installed skills must not be) and
// never follow symbolic links inside a skill out of its tree.
//
// Every function is thread-safe; callers give concurrent copies different targets.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::task::skills {

// A skill's name is also its directory name. Fails with "unsafe skill name \"<name>\"" when the
// name holds "/", a backslash or "..", or is "."; every other name passes (the empty name is the
// caller's concern).
Status ValidateSkillName(std::string_view name);

// A package-relative directory path. Fails with "unsafe relative path \"<path>\"" when the path is
// empty, begins with "/", or cleans to ".", ".." or something below "../"; then with "path must
// use slash separators: \"<path>\"" when it holds a backslash.
Status ValidateRelativePath(std::string_view path);

// Copies the tree at source into the target `rel` below `root`: directories are created with
// their parents (0755), every file is copied with base::fs::CopyFileWithin (mode exactly 0644,
// whatever the source's), parents before children and names in lexical order. `root` is trusted;
// nothing below it is followed, so a symbolic link planted on the way to the target or inside it
// makes the copy fail ("mkdir <path>: not a directory", or the system's error for a file) instead
// of writing elsewhere. Files already in the target are overwritten when source has them and left
// alone otherwise. A symbolic link below source is refused ("<path> is a symbolic link"). The first
// failure stops the copy; what was copied stays.
Status CopyDir(std::string_view source, std::string_view root, std::string_view rel);

}  // namespace qv::task::skills
