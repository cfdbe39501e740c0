// Small helpers shared by the per-task agent homes: an error re-labelled "<op> <path>: <reason>"
// that stays recognisable as "not exist", and the environment lookups the homes depend on.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::task::execenv {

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

}  // namespace qv::task::execenv
