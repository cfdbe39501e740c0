/*
 * Prepares what an agent run needs from the capability snapshot named in a turn's frame. The
 * cached entry point looks up a key in a mutex-guarded process-wide table and, on a miss or
 * without a key, runs the full preparation. That one validates the frame, refuses planted links,
 * fetches and extracts the package when its manifest is absent, and then normalizes, projects,
 * installs skills and loads MCP. Order matters: the previously managed skills are removed before
 * new ones are loaded, and the list of names is rewritten after that. The context is checked
 * between steps that do not take it themselves.
 */
#include "daemon/conversation/conversation_capabilities.h"

#include <cctype>
#include <mutex>

#include "base/fs.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "daemon/websocket/conn.h"
#include "task/skills/skill_install.h"
#include "task/dispatch/assignment.h"
#include "base/fs_within.h"
#include "task/mcp/loader.h"
#include "task/packageverifier/verifier.h"
#include "task/providerenv/project.h"

namespace qv::daemon::conversation {

namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;
namespace log = base::log;
using daemon::config::Config;
using websocket::ConversationTurnFrame;

namespace {

std::string_view Trim(std::string_view s) { return base::text::TrimUnicodeSpace(s); }
// Frame and config fields holding just white space count as missing throughout this code.
bool Blank(std::string_view s) { return Trim(s).empty(); }

// Prefers the frame's own capability hash and falls back to the snapshot digest when that hash is
// absent or malformed. With a 15-digit CapabilityHash, for example, the digest is used. Empty when
// neither is usable. The result goes into the cache key and the log line; the package directory is
// named from CapabilitySHA256 instead.
std::string CapabilityHash(const ConversationTurnFrame& frame) {
  std::string h = SafeCapabilityHash(frame.CapabilityHash);
  return h.empty() ? SafeCapabilityHash(frame.CapabilitySHA256) : h;
}

// Mu guards Entries. Records are copied in and out under the lock, so no reference into the map
// outlives it. An entry stays until a later store under the same key replaces it or the table is
// reset.
struct CapabilityCache {
  std::mutex Mu;
  std::map<std::string, PreparedConversationCapabilities> Entries;
};

// Created on first use and never destroyed, so turns still running while the process exits
// never meet a destroyed table.
CapabilityCache& ProcessCache() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together.
  static auto* cache = new CapabilityCache;
  return *cache;
}

// The number of skills the package's skills document declares; 0 when it has none or does not
// parse.
size_t DeclaredSkillCount(std::string_view skills_document) {
  if (skills_document.empty()) return 0;
  Result<json::Value> doc = json::Parse(skills_document);
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("skills");
  // A "skills" member that is not an array counts as none, so size() is never taken from an object
  // or a string.
  return it != doc->end() && it->is_array() ? it->size() : 0;
}

// A capability package may expand to this many times its download limit, no further.
constexpr int64_t kCapabilityExpansionFactor = 4;

// The budget's end between steps that cannot be interrupted themselves.
Status StillRunning(const Context& ctx, std::string_view step) {
  // The step name is wrapped around the context's error, so a timeout reads like a failure of the
  // step that was about to start.
  if (std::optional<Error> err = ctx.Err()) return Fail(err->Wrap(step));
  return Ok();
}

}  // namespace

std::string SafeCapabilityHash(std::string_view in) {
  std::string_view s = Trim(in);
  // The prefix is matched in lower case and removed once. "SHA256:..." keeps its prefix and then
  // fails on the "S", and a doubled prefix fails the same way. The length is measured after the
  // removal.
  if (text::HasPrefix(s, "sha256:")) s.remove_prefix(7);
  if (s.size() < 16 || s.size() > 128) return "";
  // Allowing nothing but hex digits keeps path separators and dots out of the directory name made
  // from this. The cast is needed because isxdigit is undefined for negative char values.
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  // Lower case makes two spellings of one digest share a directory and a cache key.
  return text::ToLower(s);
}

std::optional<std::string> ConversationPreparedCapabilityKey(std::string_view provider,
                                                             std::string_view conversation_dir,
                                                             const Config& cfg,
                                                             const ConversationTurnFrame& frame) {
  const std::string hash = CapabilityHash(frame);
  // A frame that fails here would give either an empty preparation or an error, so there is no
  // result worth keeping for it.
  if (Blank(frame.CapabilityDownloadURL) || frame.AgentVersionID <= 0 || Blank(frame.MCPToken) ||
      hash.empty()) {
    return std::nullopt;
  }
  // The turn id is left out on purpose of sharing: later turns of the conversation find the same
  // record. The token goes in as its SHA-256, so a new token changes the key without the table
  // holding the token itself.
  const std::vector<std::string> parts = {
      text::ToLower(Trim(provider)),
      fs::Clean(conversation_dir),
      std::to_string(frame.ConversationID),
      std::to_string(frame.AgentVersionID),
      hash,
      std::string(Trim(cfg.MemoryMode)),
      base::hash::Sha256Hex(frame.MCPToken),
  };
  // The explicit length 1 is required, since a string_view made from "\0" alone would be empty.
  // The separator keeps neighbouring parts apart: ids 1 and 12 would otherwise join to the same
  // text as 11 and 2.
  return text::Join(parts, std::string_view("\0", 1));
}

Result<std::string> ConversationCapabilityRefreshURL(const Config& cfg,
                                                     const ConversationTurnFrame& frame) {
  // A missing ingredient is no error, because refreshing is optional. The download then has to
  // succeed with the URL it was given.
  if (Blank(frame.CapabilityRefreshPath) || Blank(cfg.ServerWSURL) || Blank(frame.MCPToken)) {
    return "";
  }
  const std::string base = websocket::HttpBaseFromWS(cfg.ServerWSURL);
  // A WebSocket URL that does not parse gives no base: a bare path is no URL to refresh with.
  if (base.empty()) return "";
  QV_ASSIGN_OR_RETURN(std::string url,
                      base::http::URLOnOrigin(base, Trim(frame.CapabilityRefreshPath)),
                      "capabilityRefreshPath");
  // Escaping keeps the token one parameter: "a b&c" becomes "a+b%26c", where a raw "&" would start
  // a second one.
  return url + "?token=" + base::http::QueryEscape(frame.MCPToken);
}

std::string ConversationRepositoryContextPrompt(std::string_view package_dir,
                                                const task::context::NormalizedContext& nc) {
  if (nc.RepoMapJSON.empty()) return "";
  // The paths are quoted so that spaces or quotes in the directory stay inside the path when the
  // agent reads it. The text ends with a blank line, which separates it from whatever follows.
  return "QuorVantel repository context: before analyzing cross-repository impact or making "
         "repository decisions, read " +
         text::Quote(fs::Join(package_dir, "repo-map.json")) + " and " +
         text::Quote(fs::Join(package_dir, "repos.json")) +
         ". The repo map contains every configured inbound/outbound relation touching "
         "repositories bound to this worker. Use the QuorVantel MCP for live repository or "
         "relation queries and updates; do not infer missing relations.\n\n";
}

Status RemovePreviouslyManagedConversationSkills(std::string_view managed_file,
                                                 std::string_view native_dir) {
  // Without a native directory, joining would leave bare relative names that point into the
  // process's working directory.
  if (native_dir.empty()) return Ok();
  Result<std::string> data = fs::ReadFile(managed_file);
  if (!data) {
    // A missing list is normal for a first preparation: nothing has been installed yet.
    if (fs::IsNotExist(data.error())) return Ok();
    return Fail(data.error());
  }
  Result<std::vector<std::string>> names = json::DecodeAs<std::vector<std::string>>(*data);
  if (!names) return Fail(names.error().Wrap(fmt::format("decode {}", managed_file)));
  // Names are checked and removed one by one, so a bad name stops the loop but does not undo
  // earlier removals.
  for (const std::string& name : *names) {
    // The file lies where the agent can write it: every name goes through the loader's own rule
    // ("." would name the whole skill directory).
    if (name.empty() || !task::skills::ValidateSkillName(name)) {
      return Fail(Errorf("unsafe managed skill name {}", text::Quote(name)));
    }
    const std::string entry = fs::Join(native_dir, name);
    // Lstat describes the entry itself. Stat would describe a link's target and hide that the
    // entry is a link.
    Result<fs::FileInfo> info = fs::Lstat(entry);
    if (!info) {
      // An entry that is already gone counts as removed, so repeating an interrupted removal
      // works.
      if (fs::IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    // The entry itself goes: a link is unlinked, never followed out of the skill directory.
    if (info->IsSymlink()) {
      Status st = fs::Remove(entry);
      // The link may vanish between Lstat and Remove, which is the desired outcome and not a
      // failure.
      if (!st && !fs::IsNotExist(st.error())) return st;
      continue;
    }
    QV_RETURN_IF_ERROR(fs::RemoveAll(entry));
  }
  return Ok();
}

Status PersistManagedConversationSkills(std::string_view managed_file,
                                        const std::vector<task::skills::LoadedSkill>& skills) {
  json::Value names = json::Value::array();
  for (const auto& s : skills) names.push_back(s.Name);
  const std::string data = json::Compact(names);
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(managed_file), fs::kDirMode));
  // Written beside the target so that the rename stays within one directory. Readers then find
  // either the old list or the complete new one, not a half-written file.
  const std::string tmp = std::string(managed_file) + ".tmp";
  // A stale temporary file (or a link planted in its place) is replaced, never written through.
  if (fs::Exists(tmp)) QV_RETURN_IF_ERROR(fs::Remove(tmp));
  QV_RETURN_IF_ERROR(fs::WriteFile(tmp, data, fs::kSecretMode));
  Status st = fs::Rename(tmp, managed_file);
  if (!st) {
    (void)fs::Remove(tmp);
    // The rename's error is the one reported; the outcome of removing the temporary file is
    // ignored.
    return st;
  }
  return Ok();
}

Result<PreparedConversationCapabilities> PrepareConversationCapabilities(
    const Context& ctx, std::string_view provider, std::string_view conversation_dir,
    const Config& cfg, const ConversationTurnFrame& frame,
    const task::packagesource::HTTPSource& source) {
  // No download URL is an ordinary turn without capabilities. It succeeds with an empty record
  // before anything touches the disk.
  if (Blank(frame.CapabilityDownloadURL)) return PreparedConversationCapabilities{};
  // CapabilitySHA256 itself is required, even when CapabilityHash is usable, because the archive
  // is verified against it.
  if (frame.AgentVersionID <= 0 || Blank(frame.CapabilitySHA256) || Blank(frame.MCPToken)) {
    return Fail(Error::New("conversation capability snapshot is incomplete"));
  }
  // Checked before anything is fetched: the refresh request carries the MCP token.
  QV_ASSIGN_OR_RETURN(const std::string refresh_url, ConversationCapabilityRefreshURL(cfg, frame));
  // Used for the log line at the end; paths below are built from verified_hash.
  const std::string hash = CapabilityHash(frame);
  // The package directory is named after the digest its archive is checked against, so that a
  // directory found in place holds what that check let through, never another package that
  // happens to share a capability hash.
  const std::string verified_hash = SafeCapabilityHash(frame.CapabilitySHA256);
  if (verified_hash.empty()) return Fail(Error::New("conversation capability hash is invalid"));

  const std::string capsule_dir = fs::Join(conversation_dir, ".quorvantel");
  // Paths are kept relative to the conversation directory for the link checks, and joined to it
  // for reading and writing. For turn 21 the bootstrap directory is
  // ".quorvantel/turns/21/bootstrap".
  const std::string root_rel = fs::Join(".quorvantel", "capabilities", verified_hash);
  const std::string turn_rel = fs::Join(".quorvantel", "turns", std::to_string(frame.TurnID));
  const std::string root = fs::Join(conversation_dir, root_rel);
  const std::string package_dir = fs::Join(root, "package");
  const std::string download_dir = fs::Join(root, "download");

  // The conversation directory is the agent's workspace: a link planted on the way to the
  // package, the download or the turn's bootstrap would send the skills and the MCP
  // configuration (with its token) elsewhere. Nothing below the directory itself is followed.
  for (const std::string& rel : {fs::Join(root_rel, "package"), fs::Join(root_rel, "download"),
                                 fs::Join(turn_rel, "bootstrap")}) {
    QV_RETURN_IF_ERROR(base::fs::RefuseLinksWithin(conversation_dir, rel),
                       "check conversation directory");
  }

  // The manifest marks a package as already extracted. When it is there, the download and the
  // digest check are both skipped, which is why the directory name must come from the verified
  // digest.
  Result<fs::FileInfo> manifest = fs::Stat(fs::Join(package_dir, "manifest.json"));
  if (!manifest && fs::IsNotExist(manifest.error())) {
    QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(conversation_dir, root_rel),
                       "download conversation capabilities");
    // The package source takes a dispatch assignment, so one is filled with just the two URLs.
    task::dispatch::DispatchAssignment ref;
    ref.TaskPackageRef.DownloadURL = frame.CapabilityDownloadURL;
    ref.TaskPackageRef.RefreshURL = refresh_url;
    QV_ASSIGN_OR_RETURN(auto fetched, source.FetchPackage(ctx, ref, download_dir),
                        "download conversation capabilities");
    // A limit of zero or less means the default, and extraction must start from the same figure
    // the source falls back to.
    const int64_t max_download = source.MaxPackageBytes > 0
                                     ? source.MaxPackageBytes
                                     : task::packagesource::kDefaultMaxPackageBytes;
    // VerifyAndExtract does not take the context, so the budget is checked just before it. The
    // status is kept in a variable so that an expired budget and a failed check both reach the
    // clean-up below.
    Status verified = StillRunning(ctx, "verify conversation capabilities");
    if (verified) {
      auto extracted = task::packageverifier::VerifyAndExtract(
          fetched.ZipPath, frame.CapabilitySHA256, package_dir, nullptr, false,
          max_download * kCapabilityExpansionFactor);
      if (!extracted) verified = Fail(extracted.error().Wrap("verify conversation capabilities"));
    }
    if (!verified) {
      // What failed its check is not kept: the next turn downloads again.
      (void)fs::RemoveAll(download_dir);
      return Fail(verified.error());
    }
  }
  // Runs even when the package was already in place, since the bootstrap directory belongs to the
  // turn and not to the snapshot.
  QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(conversation_dir, fs::Join(turn_rel, "bootstrap")),
                     "load conversation skills");

  QV_RETURN_IF_ERROR(StillRunning(ctx, "normalize conversation capabilities"));
  QV_ASSIGN_OR_RETURN(task::context::NormalizedContext nc, task::context::Normalize(package_dir),
                      "normalize conversation capabilities");

  QV_RETURN_IF_ERROR(StillRunning(ctx, "project conversation provider environment"));
  // The conversation stands in for a dispatch here: conversation 11 becomes "conversation-11", and
  // the turn id serves as the attempt number.
  QV_ASSIGN_OR_RETURN(task::providerenv::Projection projection,
                      task::providerenv::Project({
                          .Provider = std::string(provider),
                          .WorkspaceDir = std::string(conversation_dir),
                          .CapsuleDir = capsule_dir,
                          .DispatchID = "conversation-" + std::to_string(frame.ConversationID),
                          .Attempt = frame.TurnID,
                          .MemoryMode = cfg.MemoryMode,
                      }),
                      "project conversation provider environment");

  const std::string bootstrap_dir = fs::Join(conversation_dir, turn_rel, "bootstrap");
  // One list per provider, so preparing for one provider does not remove skills recorded for
  // another.
  const std::string managed_file =
      fs::Join(capsule_dir, "managed-skills-" + text::ToLower(provider) + ".json");

  QV_RETURN_IF_ERROR(StillRunning(ctx, "remove stale conversation skills"));
  // This must precede the removal. Checking an entry with Lstat does not reveal a link higher up
  // the path, such as one in place of the skill directory itself.
  if (!projection.NativeSkillRoot.empty()) {
    // The skill directory lies in the conversation directory, where the agent works: a link
    // planted on the way to it must not send the removal elsewhere.
    base::fs::Target target = base::fs::SplitAt(conversation_dir, projection.NativeSkillRoot);
    QV_RETURN_IF_ERROR(base::fs::RefuseLinksWithin(target.Root, target.Rel),
                       "remove stale conversation skills");
  }
  // Must come before the load. Run afterwards, it would delete a skill just installed under a name
  // that is also on the old list.
  QV_RETURN_IF_ERROR(
      RemovePreviouslyManagedConversationSkills(managed_file, projection.NativeSkillRoot),
      "remove stale conversation skills");

  QV_RETURN_IF_ERROR(StillRunning(ctx, "load conversation skills"));
  QV_ASSIGN_OR_RETURN(std::vector<task::skills::LoadedSkill> skills,
                      task::skills::Load(package_dir, bootstrap_dir, nc.SkillsJSON, provider,
                                         projection.NativeSkillRoot),
                      "load conversation skills");
  // Written once loading has succeeded, so the list holds the names of the loaded skills and the
  // next preparation knows what to remove.
  QV_RETURN_IF_ERROR(PersistManagedConversationSkills(managed_file, skills),
                     "persist managed conversation skills");

  // Stays empty when the projection names no configuration file. When it does name one, failing to
  // read it fails the preparation.
  std::string user_mcp;
  if (!projection.MCPConfigPath.empty()) {
    QV_ASSIGN_OR_RETURN(user_mcp, fs::ReadFile(projection.MCPConfigPath),
                        "read conversation user MCP config");
  }
  QV_RETURN_IF_ERROR(StillRunning(ctx, "load conversation MCP"));
  QV_ASSIGN_OR_RETURN(task::mcp::LoadResult mcp,
                      task::mcp::Load({
                          .BootstrapDir = bootstrap_dir,
                          .Provider = std::string(provider),
                          .UserMCPJSON = user_mcp,
                          .PackageMCPJSON = nc.MCPJSON,
                          .SkillsJSON = nc.SkillsJSON,
                          .Policy = nc.Policy,
                          .DispatchMCPToken = frame.MCPToken,
                      }),
                      "load conversation MCP");

  // Reports the hash and counts but leaves out the token and both URLs.
  log::Printf(
      "conversation capabilities loaded conversationId={} turnId={} agentVersionId={} hash={} "
      "skills={} mcp={}",
      frame.ConversationID, frame.TurnID, frame.AgentVersionID, hash,
      DeclaredSkillCount(nc.SkillsJSON), mcp.Servers.size());

  return PreparedConversationCapabilities{
      .Env = std::move(projection.Env),
      .McpConfigPath = mcp.ConfigPath,
      .RepositoryContextPrompt = ConversationRepositoryContextPrompt(package_dir, nc),
  };
}

Result<PreparedConversationCapabilities> PrepareConversationCapabilitiesCached(
    const Context& ctx, std::string_view provider, std::string_view conversation_dir,
    const Config& cfg, const ConversationTurnFrame& frame,
    const task::packagesource::HTTPSource& source) {
  // The key is computed once and reused for the store, so lookup and store cannot disagree.
  std::optional<std::string> key =
      ConversationPreparedCapabilityKey(provider, conversation_dir, cfg, frame);
  if (!key)
    return PrepareConversationCapabilities(ctx, provider, conversation_dir, cfg, frame, source);
  CapabilityCache& cache = ProcessCache();
  {
    // Held for the lookup and the copy, not for the preparation, so a slow download does not block
    // other conversations.
    std::unique_lock lock(cache.Mu);
    auto it = cache.Entries.find(*key);
    if (it != cache.Entries.end()) {
      // Copied before unlocking, because another thread may replace or clear the entry afterwards.
      // The record is the one stored earlier, so its MCP path names the turn that prepared it.
      PreparedConversationCapabilities hit = it->second;
      lock.unlock();
      log::Printf(
          "conversation capabilities cache hit conversationId={} turnId={} agentVersionId={} "
          "mcp={}",
          frame.ConversationID, frame.TurnID, frame.AgentVersionID, hit.McpConfigPath);
      return hit;
    }
  }
  // A failure returns here, before the store, so the next turn tries again.
  QV_ASSIGN_OR_RETURN(
      PreparedConversationCapabilities prepared,
      PrepareConversationCapabilities(ctx, provider, conversation_dir, cfg, frame, source));
  std::lock_guard lock(cache.Mu);
  // Two turns that miss together both prepare, and the later store replaces the earlier one.
  cache.Entries[*key] = prepared;
  return prepared;
}

void ResetConversationCapabilityCache() {
  CapabilityCache& cache = ProcessCache();
  std::lock_guard lock(cache.Mu);
  // Packages already extracted on disk are untouched, so the next preparation can still skip its
  // download.
  cache.Entries.clear();
}

}  // namespace qv::daemon::conversation
