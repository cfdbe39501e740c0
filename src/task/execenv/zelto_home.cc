/*
 * Builds the directory one zelto run uses as its configuration home. It creates the home with
 * private permissions, links login, project and plugin state to the shared home, then copies the
 * settings and the MCP configuration. A failed link or copy is logged and the remaining entries
 * still proceed, while a failure on the home itself, or on the mode of the MCP copy, ends the call
 * with an error.
 */
#include "task/execenv/zelto_home.h"

#include "base/fs.h"
#include "task/execenv/links.h"
#include "task/execenv/sys.h"

namespace qv::task::execenv {

namespace fs = base::fs;

std::string ResolveSharedZeltoHome() { return ResolveSharedHome("ZELTO_CONFIG_DIR", ".zelto"); }

base::Status PrepareZeltoHomeWithOptions(const std::string& home, bool provider_local_memory,
                                         const base::log::Logger* logger) {
  const base::log::Logger log = logger != nullptr ? *logger : base::log::Logger();
  const std::string shared = ResolveSharedZeltoHome();
  QV_RETURN_IF_ERROR(fs::MakeDirs(home, fs::kPrivateDirMode), "create zelto config dir");
  // Needed as well as MakeDirs, because a home that already existed may have a wider mode.
  QV_RETURN_IF_ERROR(fs::Chmod(home, fs::kPrivateDirMode), "chmod zelto config dir");
  // With one directory in both roles, SyncCopiedFile would remove the user's settings and then
  // find no source to copy. The mode change above applies in this case too.
  if (SameCleanPath(shared, home)) return base::Ok();

  struct DirLink {
    const char* Name;
    const char* Warn;
  };
  for (const DirLink& d :
       {DirLink{".auth", "execenv: zelto auth projection failed"},
        DirLink{"projects", "execenv: zelto projects projection failed"},
        DirLink{"session-env", "execenv: zelto session environment projection failed"},
        DirLink{"plugins-custom", "execenv: zelto custom plugins projection failed"},
        DirLink{"plugins", "execenv: zelto installed plugins projection failed"}}) {
    if (auto st = EnsureDirSymlink(fs::Join(shared, d.Name), fs::Join(home, d.Name)); !st) {
      log.Warn(d.Warn, {{"error", st.error()}});
    }
  }
  if (auto st = EnsureSymlink(fs::Join(shared, "mcp-oauth-tokens.json"),
                              fs::Join(home, "mcp-oauth-tokens.json"));
      !st) {
    log.Warn("execenv: zelto mcp oauth projection failed", {{"error", st.error()}});
  }
  // When this is false nothing is removed, so a link from an earlier run stays.
  if (provider_local_memory) {
    if (auto st = EnsureSymlink(fs::Join(shared, "AGENTS.md"), fs::Join(home, "AGENTS.md")); !st) {
      log.Warn("execenv: zelto memory projection failed", {{"error", st.error()}});
    }
  }
  if (auto st = SyncCopiedFile(fs::Join(shared, "settings.json"), fs::Join(home, "settings.json"));
      !st) {
    log.Warn("execenv: zelto settings sync failed", {{"error", st.error()}});
  }
  const std::string mcp = fs::Join(home, "mcp.json");
  if (auto st = SyncCopiedFile(fs::Join(shared, "mcp.json"), mcp); !st) {
    log.Warn("execenv: zelto mcp config sync failed", {{"error", st.error()}});
    // A failed sync skips the mode step, but the run goes on.
    return base::Ok();
  }
  auto info = fs::Stat(mcp);
  if (!info) {
    // The usual case of a user without an MCP configuration: the sync succeeds and leaves no copy.
    if (fs::IsNotExist(info.error())) return base::Ok();
    return base::Fail(info.error().Wrap("stat zelto mcp config"));
  }
  // CopyToNewFile creates the file with 0644 less the umask, so the owner-only mode has to be set
  // afterwards.
  QV_RETURN_IF_ERROR(fs::Chmod(mcp, fs::kSecretMode), "chmod zelto mcp config");
  return base::Ok();
}

}  // namespace qv::task::execenv
