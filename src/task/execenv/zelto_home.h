// The per-task zelto home (the directory a zelto run gets as ZELTO_CONFIG_DIR).
//
// The user's login, project state, session environment, plugins and MCP OAuth tokens are
// reached through links into the shared zelto home ("AGENTS.md" too for provider-local memory);
// the settings and the MCP configuration are fresh copies, the latter readable by the owner
// only. Nothing in the shared home is changed or removed; only the directories a link needs are
// created there.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace qv::task::execenv {

// $ZELTO_CONFIG_DIR made absolute, else ~/.zelto, else $TMPDIR/.zelto.
std::string ResolveSharedZeltoHome();

// Prepares `home` for one zelto run; logger may be null (the default logger). Fatal errors:
// "create zelto config dir: ...", "chmod zelto config dir: ...", "stat zelto mcp config: ...",
// "chmod zelto mcp config: ..."; link and copy failures are logged at WARN and the run goes on
// without that entry. The home ends with mode 0700, its "mcp.json" with 0600.
base::Status PrepareZeltoHomeWithOptions(const std::string& home, bool provider_local_memory,
                                         const base::log::Logger* logger = nullptr);

}  // namespace qv::task::execenv
