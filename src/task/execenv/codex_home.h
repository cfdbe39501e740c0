// The per-task codex home (the directory a codex run gets as CODEX_HOME).
//
// The user's codex login and sessions are reached through links into the shared codex home;
// the configuration files are fresh copies, and the copied "config.toml" is rewritten with the
// daemon's sandbox, multi-agent and memory blocks. A model catalogue that the configuration
// names by a relative path is copied so that it resolves from the per-task home, and the shared
// plugin cache is linked in. Nothing in the shared home is changed or removed; only the
// directories a link needs are created there.
//
// No locks: concurrent preparations of different homes only repeat idempotent steps on the
// shared home.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace qv::task::execenv {

// The shared codex home: $CODEX_HOME made absolute, else ~/.codex, else $TMPDIR/.codex.
std::string ResolveSharedCodexHome();

// Prepares `home` for one codex run. provider_local_memory links "memories" and keeps codex's
// native memory; otherwise native memory is disabled in the copied configuration. logger may be
// null (the default logger). Fatal errors only: "create codex-home dir: ...",
// "sync codex model_catalog_json: ..."; every other failure is logged at WARN and the run goes
// on without that entry. When the shared home is `home` itself nothing is linked, copied or
// rewritten.
base::Status PrepareCodexHome(const std::string& home, bool provider_local_memory,
                              const base::log::Logger* logger = nullptr);

// Copies the model catalogue named by "model_catalog_json" in the per-task "config.toml" into
// the per-task home at the same relative path (absolute and "~/" paths are left alone, but
// must exist).
base::Status SyncCodexModelCatalog(const std::string& home, const std::string& shared_home);

// Resolves a "model_catalog_json" value: absolute as is (cleaned), "~/" against the user's
// home, anything else against base.
base::Result<std::string> ResolveCodexConfigPath(std::string_view value, const std::string& base);

// Links the per-task "plugins/cache" to the shared home's "plugins/cache", replacing whatever
// stood there (a real directory is removed with its contents: it is the per-task home's own).
base::Status ExposeSharedCodexPluginCache(const std::string& home, const std::string& shared_home);

// One INFO line about the per-task "auth.json": absent, a link (with its text) or a file (size
// and modification time). Never reads the file's content.
void LogCodexAuthState(const std::string& path, const base::log::Logger& logger);

}  // namespace qv::task::execenv
