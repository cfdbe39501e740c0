/*
 * Checks that both derivations agree for a real layout and that paths of another shape give "".
 */
#include "task/capsule/agent_groups.h"

#include <gtest/gtest.h>

namespace qv::task::capsule {
namespace {

TEST(AgentGroupsTest, OnlyAnAttemptsWorkspaceHasARecordDirectory) {
  const Layout l = NewLayout("/ws", "t", "w", "d", 2).value();
  EXPECT_EQ(AgentGroupsDir(l), "/ws/t/t/workitems/w/dispatches/d/attempt-2/state/agent-groups");
  EXPECT_EQ(AgentGroupsDirOfWorkspace(l.WorkspaceDir), AgentGroupsDir(l));
  EXPECT_EQ(AgentGroupsDirOfWorkspace(l.WorkspaceDir + "/"), AgentGroupsDir(l));
  // The last path fails only on its grandparent: two levels above "attempt-2" is "home", not
  // "dispatches".
  for (const char* other :
       {"", "/", "/ws/conversations/conv_1", l.Root.c_str(),
        "/ws/t/t/workitems/w/dispatches/d/attempt-2/repos", "/home/u/attempt-2/workspace"}) {
    EXPECT_EQ(AgentGroupsDirOfWorkspace(other), "") << other;
  }
}

}  // namespace
}  // namespace qv::task::capsule
