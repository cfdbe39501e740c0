// Small helpers shared by the per-task agent homes: errors shaped "<op> <path>: <reason>" that
// stay recognisable as "not exist", and the environment lookups the homes depend on.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::internal::daemon::execenv {

// "<op> <path>: <reason>" for a failed system call (errno), carrying base::fs::PathError.
base::Error OpError(std::string_view op, std::string_view path, int err);

// "<op> <path>: <reason of cause>": when the cause is a system-call failure its errno is kept
// (and its own op and path dropped, so the path does not appear twice); otherwise the cause's
// whole text follows the colon.
base::Error OpError(std::string_view op, std::string_view path, const base::Error& cause);

// The value of an environment variable, empty when unset.
std::string Getenv(const char* name);

// The shared home of an agent tool: the absolute form of $<env_var> when it is set and can be
// made absolute; else the user's home joined with dir_name; else $TMPDIR (or "/tmp") joined
// with dir_name.
std::string ResolveSharedHome(const char* env_var, std::string_view dir_name);

// The absolute, cleaned form of path, relative paths resolved against the working directory.
base::Result<std::string> AbsPath(std::string_view path);

}  // namespace qv::internal::daemon::execenv
