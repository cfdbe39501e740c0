// Where an attempt's agents record their process groups while they run: "state/agent-groups" in
// the attempt's tree (base/process_group.h has the records). The daemon's next start ends the
// groups a killed daemon left there.
#pragma once

#include <string>
#include <string_view>

#include "task/capsule/layout.h"

namespace qv::task::capsule {

// <StateDir>/agent-groups of the attempt.
std::string AgentGroupsDir(const Layout& l);

// The same for the attempt whose agent works in `workspace_dir` ("<root>/.../attempt-<n>/
// workspace"): "<root>/.../attempt-<n>/state/agent-groups"; "" when the directory is not an
// attempt's workspace.
std::string AgentGroupsDirOfWorkspace(std::string_view workspace_dir);

}  // namespace qv::task::capsule
