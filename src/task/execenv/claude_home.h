// The per-task Claude home (the directory a claude run gets as CLAUDE_CONFIG_DIR).
//
// The run sees the user's own Claude setup: "plugins" and "sessions" (and "projects" for
// provider-local memory) are links into the shared Claude home, the settings files are fresh
// copies the run may change, and ".claude.json" is a link to the user's global Claude file.
// Nothing in the shared home is changed or removed; only the directories a link needs are
// created there.
//
// No locks: concurrent preparations of different homes only repeat idempotent steps on the
// shared home.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace qv::task::execenv {

// $CLAUDE_CONFIG_DIR made absolute, else ~/.claude, else $TMPDIR/.claude.
std::string ResolveSharedClaudeHome();
// ~/.claude.json (not affected by CLAUDE_CONFIG_DIR); "" when the home directory is unknown.
std::string ResolveSharedClaudeGlobalConfig();

// Prepares `home` for one claude run; logger may be null (the default logger). Fatal errors
// only: "create claude config dir: ...", "chmod claude config dir: ..."; link and copy failures
// are logged at WARN and the run goes on without that entry. The home ends with mode 0700.
base::Status PrepareClaudeHomeWithOptions(const std::string& home, bool provider_local_memory,
                                          const base::log::Logger* logger = nullptr);

// One INFO line about the per-task ".claude.json" (absent, link or file), never its content.
void LogClaudeAuthState(const std::string& path, const base::log::Logger& logger);

}  // namespace qv::task::execenv
