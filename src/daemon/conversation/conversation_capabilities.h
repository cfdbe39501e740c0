// The capabilities of a conversation turn: the agent version's capability snapshot (a zip in the
// task-package format) turned into what the agent run needs: the provider's environment with a
// per-conversation home, the snapshot's skills installed where the tool finds them, an MCP
// configuration file and a repository context prompt.
//
// A snapshot is downloaded and extracted once per snapshot digest and conversation (the package
// directory, named after the digest its archive was checked against, is used as it is once it
// holds its "manifest.json"), and every successful preparation is kept in one process-wide table,
// so later turns with the same snapshot start without touching the disk. Nothing below the
// conversation directory is followed when it is a symbolic link; a download is bounded by the
// package source's limit and its extraction by four times that.
//
// The MCP token is a credential: it never appears in a log line or an error text made here
// (the refresh URL carries it in its query; the package source keeps queries out of its errors).
//
// Thread-safety: every function may be called from any thread. Preparations of different
// conversations run in parallel; two turns of one conversation are not serialised.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/config/config.h"
#include "daemon/websocket/frames_in.h"
#include "task/context/normalize.h"
#include "task/packagesource/source.h"
#include "task/skills/loader.h"

namespace qv::daemon::conversation {

// What a turn gets from its capabilities. All empty: a turn without capabilities.
struct PreparedConversationCapabilities {
  std::map<std::string, std::string> Env;
  std::string McpConfigPath;
  std::string RepositoryContextPrompt;

  bool operator==(const PreparedConversationCapabilities&) const = default;
};

// The entry point of a turn: the cached record for the turn's key, else a fresh preparation that
// is stored on success (failures are never cached; a turn without a key is never cached).
// `source` downloads the snapshot; its defaults are the production ones.
Result<PreparedConversationCapabilities> PrepareConversationCapabilitiesCached(
    const Context& ctx, std::string_view provider, std::string_view conversation_dir,
    const ::qv::daemon::config::Config& cfg,
    const ::qv::daemon::websocket::ConversationTurnFrame& frame,
    const task::packagesource::HTTPSource& source = {});

// The uncached preparation. Errors: "conversation capability snapshot is incomplete",
// "conversation capability hash is invalid" (also for a snapshot digest that is no hex digest),
// and the failure of each step wrapped as
// "download conversation capabilities: ...", "verify conversation capabilities: ...",
// "normalize conversation capabilities: ...", "project conversation provider environment: ...",
// "remove stale conversation skills: ...", "load conversation skills: ...", "persist managed
// conversation skills: ...", "read conversation user MCP config: ...", "load conversation MCP:
// ...", and "check conversation directory: <path> is a symbolic link". What earlier steps wrote
// stays on disk, except a download that failed its check.
Result<PreparedConversationCapabilities> PrepareConversationCapabilities(
    const Context& ctx, std::string_view provider, std::string_view conversation_dir,
    const ::qv::daemon::config::Config& cfg,
    const ::qv::daemon::websocket::ConversationTurnFrame& frame,
    const task::packagesource::HTTPSource& source = {});

// The cache key: provider (trimmed, lower case), the cleaned conversation directory, the
// conversation id, the agent version id, the capability hash, the memory mode (trimmed) and the
// SHA-256 of the MCP token, joined by NUL bytes. nullopt when the turn cannot be cached (no
// download URL, no positive agent version, no token or no usable hash).
std::optional<std::string> ConversationPreparedCapabilityKey(
    std::string_view provider, std::string_view conversation_dir,
    const ::qv::daemon::config::Config& cfg,
    const ::qv::daemon::websocket::ConversationTurnFrame& frame);

// The URL that renews an expired download URL: the HTTP base of the WebSocket URL (path, query
// and fragment dropped), the trimmed refresh path, "?token=" and the escaped MCP token. Empty
// when the refresh path, the WebSocket URL or the token is blank, or the URL does not parse. A
// refresh path that would lead the token to another origin than the server's is refused with
// "capabilityRefreshPath: <cause>" (base::http::URLOnOrigin's).
Result<std::string> ConversationCapabilityRefreshURL(
    const ::qv::daemon::config::Config& cfg,
    const ::qv::daemon::websocket::ConversationTurnFrame& frame);

// The prompt naming the package's repository map and repository list; empty when the package
// has no repository map.
std::string ConversationRepositoryContextPrompt(std::string_view package_dir,
                                                const task::context::NormalizedContext& nc);

// Removes from native_dir every skill named in the managed-skills file, each as the entry
// <native_dir>/<name> itself (a symbolic link there goes as a link). Nothing to do without a
// native directory or file. Errors: the read error, "decode <file>: ...", "unsafe managed skill
// name <quoted>" (empty, or refused by the skill loader's name rule: ".", "/", "\" or ".."), or
// the removal's error. Names before a failure stay
// removed.
Status RemovePreviouslyManagedConversationSkills(std::string_view managed_file,
                                                 std::string_view native_dir);

// Writes the names of `skills` as a compact JSON array ("[]" for none) to managed_file + ".tmp"
// (0600) and renames it over managed_file; creates the directory (0755) when missing.
Status PersistManagedConversationSkills(std::string_view managed_file,
                                        const std::vector<task::skills::LoadedSkill>& skills);

// The capability hash as a directory name: white space trimmed, one leading "sha256:" removed,
// then 16 to 128 hexadecimal digits in lower case; empty for anything else.
std::string SafeCapabilityHash(std::string_view text);

// Empties the process-wide table (tests).
void ResetConversationCapabilityCache();

}  // namespace qv::daemon::conversation
