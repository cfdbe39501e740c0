/*
 * Builds the environment of one provider run: it validates the options, creates a private home
 * under the capsule, sets the shared variables, then prepares the home further for codex, claude
 * or zelto. Validation precedes the first disk write, so bad options leave nothing behind. The MCP
 * lookups must follow home preparation, which puts in place the files they examine.
 */
#include "task/providerenv/project.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "task/execenv/claude_home.h"
#include "task/execenv/codex_home.h"
#include "task/execenv/zelto_home.h"
#include "task/providerenv/native_plugin_root.h"

namespace qv::task::providerenv {

namespace fs = base::fs;
namespace text = base::text;

base::Result<Projection> Project(ProjectOptions opts) {
  if (opts.Provider.empty()) return base::Fail(base::Error::New("provider is required"));
  if (opts.DispatchID.empty()) return base::Fail(base::Error::New("dispatch ID is required"));
  if (opts.WorkspaceDir.empty()) return base::Fail(base::Error::New("workspace dir is required"));
  if (opts.CapsuleDir.empty()) return base::Fail(base::Error::New("capsule dir is required"));
  // The provider names a directory under the capsule: it must not reach outside it.
  if (opts.Provider == "." || opts.Provider == ".." || text::Contains(opts.Provider, "/")) {
    // Any slash is refused, so "a/b" fails just as "../x" does.
    return base::Fail(base::Errorf("invalid provider {}", text::Quote(opts.Provider)));
  }

  Projection p;
  // The provider's spelling is kept here although the branches below ignore case: "Claude" gets a
  // home named "Claude" and still takes the claude branch.
  p.HomeDir = fs::Join(opts.CapsuleDir, "provider-home", opts.Provider);
  QV_RETURN_IF_ERROR(fs::MakeDirs(p.HomeDir, fs::kPrivateDirMode), "create provider home");
  // Creating directories does not narrow one that already exists, so a home left at 0755 is
  // brought to 0700 here.
  QV_RETURN_IF_ERROR(fs::Chmod(p.HomeDir, fs::kPrivateDirMode), "chmod provider home");
  p.NativeSkillRoot = NativeSkillRoot(opts.Provider, opts.WorkspaceDir, p.HomeDir);
  p.Env["QUORVANTEL_PROVIDER"] = opts.Provider;
  p.Env[std::string(kDispatchIDEnv)] = opts.DispatchID;
  p.Env["QUORVANTEL_ATTEMPT"] = std::to_string(opts.Attempt);
  p.Env["QUORVANTEL_PLUGIN_ROOT"] = NativePluginRoot(opts.Provider, opts.WorkspaceDir);

  // Unlike the provider, the mode is compared exactly; "Provider-Local" counts as not local.
  const bool provider_local = opts.MemoryMode == "provider-local";
  if (text::EqualFold(opts.Provider, "codex")) {
    QV_RETURN_IF_ERROR(execenv::PrepareCodexHome(p.HomeDir, provider_local), "prepare codex home");
    p.Env["CODEX_HOME"] = p.HomeDir;
  }
  if (text::EqualFold(opts.Provider, "claude")) {
    QV_RETURN_IF_ERROR(execenv::PrepareClaudeHomeWithOptions(p.HomeDir, provider_local),
                       "prepare claude config dir");
    p.Env["CLAUDE_CONFIG_DIR"] = p.HomeDir;
    if (!provider_local) p.Env["CLAUDE_CODE_DISABLE_AUTO_MEMORY"] = "1";
    const std::string global = fs::Join(p.HomeDir, ".claude.json");
    // Stat follows links, so a link to a regular file qualifies, while a dangling one leaves the
    // path empty.
    if (auto info = fs::Stat(global); info && info->IsRegular()) p.MCPConfigPath = global;
  }
  if (text::EqualFold(opts.Provider, "zelto")) {
    QV_RETURN_IF_ERROR(execenv::PrepareZeltoHomeWithOptions(p.HomeDir, provider_local),
                       "prepare zelto config dir");
    p.Env["ZELTO_CONFIG_DIR"] = p.HomeDir;
    p.MCPConfigPath = ZeltoMCPConfigPath(p.HomeDir);
  }
  p.NativePluginRoot = NativePluginRoot(opts.Provider, opts.WorkspaceDir);
  return p;
}

std::string NativeSkillRoot(std::string_view provider, std::string_view workspace_dir,
                            std::string_view provider_home) {
  const std::string id = text::ToLower(provider);
  // Codex is handled apart from the table because its skills live in the per-task home when there
  // is one.
  if (id == "codex") {
    if (!provider_home.empty()) return fs::Join(provider_home, "skills");
    return fs::Join(workspace_dir, ".codex", "skills");
  }
  struct Root {
    std::string_view Provider;
    std::string_view Dir;  // "" for the workspace itself
  };
  static constexpr Root kRoots[] = {
      {"pi", ".pi"},
      {"kimi", ".kimi"},
      {"kiro", ".kiro"},
      {"traecli", ".traecli"},
      {"zelto", ".zelto"},
      {"claude", ".claude"},
      {"codebuddy", ".claude"},
      {"cursor", ".cursor"},
      {"copilot", ".github"},
      {"vuzodave", ""},
      {"opencode", ".opencode"},
      {"antigravity", ".agents"},
  };
  // The id is already lower-case, so a table entry must be too or it can never match. The empty
  // Dir of vuzodave drops out of the join: "/ws" gives "/ws/skills".
  for (const Root& r : kRoots) {
    if (r.Provider == id) return fs::Join(workspace_dir, r.Dir, "skills");
  }
  return fs::Join(workspace_dir, ".agent_context", "skills");
}

std::string ZeltoMCPConfigPath(std::string_view home) {
  // The order of the names sets the precedence. A file that is unreadable, malformed or without
  // servers does not end the search but passes it on to the next.
  for (const char* name : {"mcp.json", "settings.json"}) {
    const std::string path = fs::Join(home, name);
    auto data = fs::ReadFile(path);
    if (!data) continue;
    auto doc = base::json::ParseStrict(*data);
    if (!doc || !doc->is_object()) continue;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object() || servers->empty()) continue;
    return path;
  }
  return "";
}

}  // namespace qv::task::providerenv
