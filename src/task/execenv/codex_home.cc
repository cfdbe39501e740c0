/*
 * Builds the directory a codex run uses as its home from the user's shared one. Sessions, login
 * and plugin cache are linked, configuration files are copied, and the copied "config.toml" is
 * then edited in place. PrepareCodexHome drives the order: the copy must exist before it is
 * sanitized, searched for a model catalogue and given the managed blocks. Most steps only log
 * their failure, whereas a catalogue that cannot be provided stops the preparation.
 */
#include "task/execenv/codex_home.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/toml.h"
#include "task/execenv/codex_config.h"
#include "task/execenv/links.h"
#include "task/execenv/sys.h"

namespace qv::task::execenv {

namespace fs = base::fs;
namespace text = base::text;

namespace {

// True when both paths reach the same file (links followed).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The trimmed string "model_catalog_json" of a configuration text, "" when absent.
base::Result<std::string> ModelCatalogValue(std::string_view config) {
  QV_ASSIGN_OR_RETURN(base::toml::TomlDoc doc, base::toml::ParseToml(config));
  auto it = doc.find("model_catalog_json");
  if (it == doc.end()) return std::string();
  if (!it->is_string()) {
    return base::Fail(base::Errorf("model_catalog_json is a {}, not a string", it->type_name()));
  }
  return std::string(text::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

std::string ResolveSharedCodexHome() { return ResolveSharedHome("CODEX_HOME", ".codex"); }

base::Status PrepareCodexHome(const std::string& home, bool provider_local_memory,
                              const base::log::Logger* logger) {
  const base::log::Logger log = logger != nullptr ? *logger : base::log::Logger();
  const std::string shared = ResolveSharedCodexHome();
  // Created before the comparison below, so the directory exists even when nothing else is done.
  QV_RETURN_IF_ERROR(fs::MakeDirs(home, fs::kDirMode), "create codex-home dir");
  // When the daemon's own CODEX_HOME is this very directory, the copies below would remove the
  // files they copy from.
  if (SameCleanPath(shared, home)) return base::Ok();

  if (auto st = EnsureDirSymlink(fs::Join(shared, "sessions"), fs::Join(home, "sessions")); !st) {
    log.Warn("execenv: codex-home dir symlink failed",
             {{"dir", "sessions"}, {"error", st.error()}});
  }
  if (provider_local_memory) {
    if (auto st = EnsureDirSymlink(fs::Join(shared, "memories"), fs::Join(home, "memories")); !st) {
      log.Warn("execenv: codex-home memories symlink failed", {{"error", st.error()}});
    }
  }
  const std::string auth = fs::Join(home, "auth.json");
  if (auto st = EnsureSymlink(fs::Join(shared, "auth.json"), auth); !st) {
    log.Warn("execenv: codex-home symlink failed", {{"file", "auth.json"}, {"error", st.error()}});
  }
  // Logged after the link attempt, so the line shows the state the run will actually find, also
  // when linking failed.
  LogCodexAuthState(auth, log);

  // "config.toml" is taken afresh from the shared home at each preparation. That brings in the
  // user's later edits, and it is why the sanitizing and the blocks have to be applied again
  // afterwards.
  for (const char* name : {"config.json", "config.toml", "instructions.md"}) {
    if (auto st = SyncCopiedFile(fs::Join(shared, name), fs::Join(home, name)); !st) {
      log.Warn("execenv: codex-home sync failed", {{"file", name}, {"error", st.error()}});
    }
  }
  const std::string config = fs::Join(home, "config.toml");
  if (auto st = SanitizeCopiedCodexConfig(config); !st) {
    log.Warn("execenv: codex-home sanitize config failed", {{"error", st.error()}});
  }
  // Reads the copied "config.toml", so it must follow the sync above. Returning here leaves the
  // home without the blocks that are written further down.
  QV_RETURN_IF_ERROR(SyncCodexModelCatalog(home, shared), "sync codex model_catalog_json");
  if (auto st = ExposeSharedCodexPluginCache(home, shared); !st) {
    log.Warn("execenv: codex-home plugin cache exposure failed", {{"error", st.error()}});
  }
  // This and the next two steps each put their root block at the top of the same file, so changing
  // their order changes the resulting text.
  if (auto st = EnsureCodexSandboxConfig(config, "workspace-write", true); !st) {
    log.Warn("execenv: codex-home ensure sandbox config failed", {{"error", st.error()}});
  }
  if (auto st = EnsureCodexMultiAgentConfig(config, log); !st) {
    log.Warn("execenv: codex-home ensure multi-agent config failed", {{"error", st.error()}});
  }
  if (auto st = ConfigureCodexMemoryConfig(config, provider_local_memory); !st) {
    log.Warn("execenv: codex-home ensure memory config failed", {{"error", st.error()}});
  }
  return base::Ok();
}

base::Status SyncCodexModelCatalog(const std::string& home, const std::string& shared_home) {
  const std::string config = fs::Join(home, "config.toml");
  auto data = fs::ReadFile(config);
  if (!data) {
    if (fs::IsNotExist(data.error())) return base::Ok();
    return base::Fail(base::Wrapf(data.error(), "read {}: {}", config, data.error()));
  }
  auto value = ModelCatalogValue(*data);
  if (!value) return base::Fail(base::Wrapf(value.error(), "parse {}: {}", config, value.error()));
  if (value->empty()) return base::Ok();

  QV_ASSIGN_OR_RETURN(std::string resolved, ResolveCodexConfigPath(*value, shared_home));
  // Checked before the return for absolute paths, so those must exist too even though they are not
  // copied.
  if (auto st = fs::Stat(resolved); !st) {
    return base::Fail(base::Wrapf(st.error(),
                                  "model_catalog_json {} resolved to missing file {}: {}",
                                  text::Quote(*value), resolved, st.error()));
  }
  // Only "~/" and "~\" forms can still arrive here, as ResolveCodexConfigPath has already refused
  // other values starting with "~".
  if (text::HasPrefix(*value, "/") || text::HasPrefix(*value, "~")) return base::Ok();

  const std::string cleaned = fs::Clean(*value);
  // The target must lie inside the per-task home: "../a.json" would be written beside it, and "."
  // would name the home directory itself.
  if (cleaned == "." || !fs::IsLocal(cleaned)) {
    return base::Fail(
        base::Errorf("model_catalog_json {} must be a local relative path or an "
                     "absolute path",
                     text::Quote(*value)));
  }
  const std::string target = fs::Join(home, cleaned);
  const std::string parent = fs::Dir(target);
  if (auto st = fs::MakeDirs(parent, fs::kDirMode); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "create model catalog directory {}: {}", parent, st.error()));
  }
  // A catalogue under a linked directory ("sessions", "plugins/cache") is already reachable at
  // the same relative path; removing the "stale" target would delete the user's file.
  if (SameFile(target, resolved)) return base::Ok();
  // Lstat looks at the entry itself, so a dangling link is found as well, and Remove then takes
  // the link rather than the file it points to.
  if (auto info = fs::Lstat(target)) {
    if (auto rm = fs::Remove(target); !rm) {
      return base::Fail(
          base::Wrapf(rm.error(), "remove stale model catalog {}: {}", target, rm.error()));
    }
  } else if (!fs::IsNotExist(info.error())) {
    return base::Fail(base::Wrapf(info.error(), "stat model catalog {}: {}", target, info.error()));
  }
  if (auto st = CopyToNewFile(resolved, target); !st) {
    return base::Fail(base::Wrapf(st.error(), "copy model_catalog_json {} to {}: {}", resolved,
                                  target, st.error()));
  }
  return base::Ok();
}

// The order of the tests matters: the general "~" check would otherwise refuse "~/a.json" too. A
// lone "~" is refused like "~user". A relative value with ".." may resolve outside base; the limit
// on where a copy may go is applied by SyncCodexModelCatalog.
base::Result<std::string> ResolveCodexConfigPath(std::string_view value, const std::string& base) {
  if (text::HasPrefix(value, "/")) return fs::Clean(value);
  if (text::HasPrefix(value, "~/") || text::HasPrefix(value, "~\\")) {
    auto home = fs::HomeDir();
    if (!home) {
      return base::Fail(base::Wrapf(home.error(), "resolve model_catalog_json {}: user home: {}",
                                    text::Quote(value), home.error()));
    }
    // Both accepted prefixes are two characters long, so "~/a.json" and "~\a.json" each leave
    // "a.json".
    return fs::Join(*home, value.substr(2));
  }
  if (text::HasPrefix(value, "~")) {
    return base::Fail(
        base::Errorf("model_catalog_json {} uses unsupported ~user expansion", text::Quote(value)));
  }
  return fs::Join(base, fs::Clean(value));
}

base::Status ExposeSharedCodexPluginCache(const std::string& home, const std::string& shared_home) {
  const std::string shared = fs::Join(shared_home, "plugins", "cache");
  const std::string link = fs::Join(home, "plugins", "cache");
  // The shared directory is made first so that the new link has something to point to, and the
  // per-task "plugins" directory because symlink() does not create parents.
  QV_RETURN_IF_ERROR(fs::MakeDirs(shared, fs::kDirMode), "create shared plugin cache dir");
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Join(home, "plugins"), fs::kDirMode),
                     "create codex plugin dir");
  if (auto info = fs::Lstat(link)) {
    if (info->IsSymlink()) {
      auto target = fs::ReadLink(link);
      // The link text is compared literally, so a link that reaches the same directory by another
      // spelling is replaced.
      if (target && *target == shared) return base::Ok();
      QV_RETURN_IF_ERROR(fs::Remove(link), "remove stale plugin cache link");
    } else {
      // Recursive removal is kept to entries that are not links; a link is taken away by the plain
      // Remove above, which leaves the directory behind it untouched.
      QV_RETURN_IF_ERROR(fs::RemoveAll(link), "remove stale plugin cache path");
    }
  }
  if (::symlink(shared.c_str(), link.c_str()) != 0) {
    return base::Fail(fs::MakePathError("symlink", shared + " " + link, errno)
                          .Wrap("expose shared plugin cache"));
  }
  return base::Ok();
}

void LogCodexAuthState(const std::string& path, const base::log::Logger& logger) {
  LogLinkState(path, logger, "execenv: codex auth.json absent",
               "execenv: codex auth.json is symlink", "execenv: codex auth.json is regular file");
}

}  // namespace qv::task::execenv
