/*
 * Derives the same directory in two ways, from a computed Layout or from the shape of a workspace
 * path alone, without touching the disk.
 */
#include "task/capsule/agent_groups.h"

#include "base/fs.h"

namespace qv::task::capsule {

namespace fs = base::fs;

namespace {
constexpr std::string_view kAgentGroups = "agent-groups";
}  // namespace

std::string AgentGroupsDir(const Layout& l) { return fs::Join(l.StateDir, kAgentGroups); }

std::string AgentGroupsDirOfWorkspace(std::string_view workspace_dir) {
  if (workspace_dir.empty()) return "";
  // Clean drops a trailing "/", which the Base and Dir steps below rely on.
  const std::string dir = fs::Clean(workspace_dir);
  const std::string root = fs::Dir(dir);
  const std::string attempt = fs::Base(root);
  if (fs::Base(dir) != "workspace" || !attempt.starts_with("attempt-") ||
      fs::Base(fs::Dir(fs::Dir(root))) != "dispatches") {
    return "";
  }
  return fs::Join(root, "state", kAgentGroups);
}

}  // namespace qv::task::capsule
