/*
 * Fills a task's own Claude directory from the user's shared one, using links for state that stays
 * shared and copies for settings. Creating the directory and setting its mode must succeed; each
 * later step logs its failure and lets the next one run.
 */
#include "task/execenv/claude_home.h"

#include "base/fs.h"
#include "task/execenv/links.h"
#include "task/execenv/sys.h"

namespace qv::task::execenv {

namespace fs = base::fs;

std::string ResolveSharedClaudeHome() { return ResolveSharedHome("CLAUDE_CONFIG_DIR", ".claude"); }

std::string ResolveSharedClaudeGlobalConfig() {
  auto home = fs::HomeDir();
  // Callers take the empty string to mean there is no global file to link.
  if (!home || home->empty()) return "";
  return fs::Join(*home, ".claude.json");
}

base::Status PrepareClaudeHomeWithOptions(const std::string& home, bool provider_local_memory,
                                          const base::log::Logger* logger) {
  const base::log::Logger log = logger != nullptr ? *logger : base::log::Logger();
  const std::string shared = ResolveSharedClaudeHome();
  QV_RETURN_IF_ERROR(fs::MakeDirs(home, fs::kPrivateDirMode), "create claude config dir");
  // Sets the mode explicitly, so a directory that already existed with wider permissions is
  // narrowed too.
  QV_RETURN_IF_ERROR(fs::Chmod(home, fs::kPrivateDirMode), "chmod claude config dir");
  const std::string global_link = fs::Join(home, ".claude.json");
  // When the task home is the shared home itself, each entry would be linked or copied onto
  // itself, so only the log line remains to be done.
  if (SameCleanPath(shared, home)) {
    LogClaudeAuthState(global_link, log);
    return base::Ok();
  }

  for (const char* dir : {"plugins", "sessions"}) {
    if (auto st = EnsureDirSymlink(fs::Join(shared, dir), fs::Join(home, dir)); !st) {
      log.Warn("execenv: claude config dir symlink failed", {{"dir", dir}, {"error", st.error()}});
    }
  }
  // Without provider-local memory no "projects" link is made here.
  if (provider_local_memory) {
    if (auto st = EnsureDirSymlink(fs::Join(shared, "projects"), fs::Join(home, "projects")); !st) {
      log.Warn("execenv: claude memory projection failed", {{"error", st.error()}});
    }
  }
  for (const char* file : {"settings.json", "settings.local.json", "mcp-needs-auth-cache.json"}) {
    if (auto st = SyncCopiedFile(fs::Join(shared, file), fs::Join(home, file)); !st) {
      log.Warn("execenv: claude config sync failed", {{"file", file}, {"error", st.error()}});
    }
  }
  if (std::string global = ResolveSharedClaudeGlobalConfig(); !global.empty()) {
    if (auto st = EnsureSymlink(global, global_link); !st) {
      log.Warn("execenv: claude global config symlink failed", {{"error", st.error()}});
    }
  }
  // Logged last, so the line reports the link as the steps above left it.
  LogClaudeAuthState(global_link, log);
  return base::Ok();
}

void LogClaudeAuthState(const std::string& path, const base::log::Logger& logger) {
  LogLinkState(path, logger, "execenv: claude .claude.json absent",
               "execenv: claude .claude.json is symlink",
               "execenv: claude .claude.json is regular file");
}

}  // namespace qv::task::execenv
