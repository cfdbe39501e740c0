// Projection of an agent tool's environment for one run: a private per-task home inside the
// attempt's (or conversation's) tree, the variables that tell the tool who it works for and
// where its home, plugins and skills are, and the tool's own MCP configuration file.
//
// claude, codex and zelto get a prepared home of their own (links into the user's shared
// configuration, fresh copies of settings files); every other provider gets an empty home and
// the shared variables only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::task::providerenv {

// The variable that names, in an agent tool's environment, the dispatch it works for. Whatever the
// tool starts inherits it, which is how the daemon recognises what a dispatch left behind.
inline constexpr std::string_view kDispatchIDEnv = "QUORVANTEL_DISPATCH_ID";

struct ProjectOptions {
  std::string Provider;      // provider id as the run names it ("claude", "codex", "hermes", ...)
  std::string WorkspaceDir;  // the directory the agent works in
  std::string CapsuleDir;    // root of the tree that owns the home (the attempt's root)
  std::string DispatchID;    // decimal dispatch id, or a conversation's identifier
  int64_t Attempt = 0;
  std::string MemoryMode;  // only the exact value "provider-local" changes anything here
};

struct Projection {
  std::map<std::string, std::string> Env;  // additions to the agent process's environment
  std::string NativeSkillRoot;             // where the tool looks for skills
  std::string MCPConfigPath;               // the tool's own MCP file in its home, or ""
  std::string HomeDir;                     // <CapsuleDir>/provider-home/<Provider>
  std::string NativePluginRoot;            // where the tool looks for plugins
};

// Creates (or refreshes) the per-task home of opts.Provider, mode 0700, prepares it for
// claude, codex and zelto, and returns the environment additions. Errors: "provider is
// required", "dispatch ID is required", "workspace dir is required", "capsule dir is required"
// (nothing created), "create provider home: ...", "chmod provider home: ...", "prepare codex
// home: ...", "prepare claude config dir: ...", "prepare zelto config dir: ..." (what was
// already done stays on disk). Keeps no state; two projections of the same provider into the
// same CapsuleDir must not run at the same time.
base::Result<Projection> Project(ProjectOptions opts);

// The directory where the provider's tool looks for skills (provider compared lower-cased):
// codex uses its per-task home's "skills" (the workspace's ".codex/skills" without a home);
// other tools a directory under the workspace. Reads nothing on disk.
std::string NativeSkillRoot(std::string_view provider, std::string_view workspace_dir,
                            std::string_view provider_home);

// The zelto home's MCP configuration: "mcp.json", else "settings.json", whichever first parses
// as a JSON object with a non-empty "mcpServers" object; "" when neither does.
std::string ZeltoMCPConfigPath(std::string_view home);

}  // namespace qv::task::providerenv
