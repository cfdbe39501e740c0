// The git runners of checkpoint snapshots and restores.
//
// Every run is `git -C <dir> <args...>` in the daemon's environment less its secret settings.
// Errors read "git <args>: <detail>", the arguments joined by blanks without "-C <dir>", the
// detail being the captured output trimmed of white space (the exit status when git printed
// nothing). Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::record::checkpoint {

// Standard output and standard error captured together, unchanged.
Result<std::string> GitBytes(const Context& ctx, std::string_view dir,
                             const std::vector<std::string>& args);
// GitBytes trimmed of white space at both ends.
Result<std::string> GitOutput(const Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args);
// Standard output alone, trimmed; a failure's detail is the trimmed standard error, else the
// trimmed standard output.
Result<std::string> GitStdout(const Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args);

// `git <args...>` without "-C": the combined output of a run whose arguments already name the
// directory. On failure returns the trimmed combined output (or the exit status) as the error's
// text alone, for callers that put it into a message of their own.
Result<std::string> GitCombinedRaw(const Context& ctx, const std::vector<std::string>& argv);

}  // namespace qv::record::checkpoint
