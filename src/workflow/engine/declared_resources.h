// What a task package declares, made available to the agent during preparation: the
// repositories of "repos.json" (eager ones linked into the workspace's "repos" directory and
// described in the context directory's "repos.json"), the skills and plugins of "skills.json",
// and the MCP servers of the package, its skills and the provider's own user configuration.
// Each loaded resource is reported as a runtime event.
//
// Thread-safety: runs on the dispatch's own task; the loaders guard the shared git object cache
// themselves, and events take the emitter's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "task/capsule/layout.h"
#include "task/context/normalize.h"
#include "workflow/engine/emitter.h"
#include "workflow/engine/runtime_result.h"
#include "task/repos/prepare.h"

namespace qv::workflow::engine {

inline constexpr std::string_view kMemoryDeltaArtifactPath = "learning_delta/memory_delta.json";

struct DeclaredResources {
  // The MCP configuration for the agent run; empty when no server was loaded.
  std::string MCPConfigPath;
  // One entry per repository of "repos.json" in its order; eager ones with their WorkspacePath,
  // Commit and Branch as projected.
  std::vector<task::repos::PreparedRepo> Repos;
};

// Prepares the repositories (the assignment's repoPreparationMode as default mode, the shared
// object cache, local_recovery as the preserve flag), projects the eager ones, then loads skills,
// plugins, the user MCP configuration (when user_mcp_config_path is not empty) and the MCP
// servers, emitting "repo.prepared", "skill.loaded", "plugin.loaded" and "mcp.loaded" events in
// that order. Errors: "prepare repos: ...", ProjectPreparedRepos's, "load skills: ...", "load
// plugins: ...", "read user mcp config: ...", "load mcp: ...", and a failed emit unchanged.
// What was done before a failure stays. The projection and the three loads each wait out a passing
// shortage of space or descriptors (base::fs::RetryTransient), run again whole before their events.
Result<DeclaredResources> LoadPackageDeclaredResources(
    std::string_view native_skill_root, std::string_view native_plugin_root,
    std::string_view user_mcp_config_path, EventEmitter& emitter, bool local_recovery,
    const task::context::NormalizedContext& normalized, const task::capsule::Layout& layout,
    const task::dispatch::DispatchAssignment& assignment);

// Links each repository whose mode is "eager" at <workspace>/repos/<name> (an absolute link to
// its target directory) and writes <context dir>/repos.json describing them; returns them with
// WorkspacePath set and Branch replaced by a non-empty WorktreeBranch. Nothing is written
// without an eager repository. A link already there with the same target is accepted. Errors
// (<name> the repository's name, unquoted): "resolve workspace repos dir: <cause>", "resolve
// workspace repo <name> path: <cause>", "workspace repo <name> path escapes workspace repos dir",
// "workspace repo <name> name must be one path segment", "duplicate workspace repo path for
// <name>" (all before any link is made), "resolve prepared repo <name> path: <cause>", "create
// workspace repos dir: <cause>" (also when the workspace's "repos" is a symbolic link), "project
// repo <name> into workspace: path already exists and is not a symlink", "project repo <name>
// into workspace: existing symlink has a different target", "project repo <name> into workspace:
// symlink <target> <link>: <reason>", "write prepared repos context: <cause>".
Result<std::vector<task::repos::PreparedRepo>> ProjectPreparedRepos(
    const std::vector<task::repos::PreparedRepo>& prepared, const task::capsule::Layout& layout);

// Without keep, the list without "learning_delta/memory_delta.json" (exactly that path).
std::vector<Artifact> FilterMemoryDeltaArtifacts(std::vector<Artifact> artifacts, bool keep);

}  // namespace qv::workflow::engine
