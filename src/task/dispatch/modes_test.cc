/*
 * Tables of inputs and expected answers for the mode and run-state helpers, which are pure
 * functions, so the cases are independent of each other.
 */
#include "task/dispatch/modes.h"

#include <gtest/gtest.h>

namespace qv::task::dispatch {
namespace {

// The near misses guard both ends of the comparison: a trailing space leaves input over, and a
// missing last letter runs out of input. The lone ff byte must be handled as a mismatch.
TEST(ModesTest, IsInteractionMode) {
  const std::pair<const char*, bool> cases[] = {
      {"COMMENT_INTERACTION", true},
      {"side_interaction", true},
      {"Canonical_Interaction", true},
      {"\xc5\xbfIDE_INTERACTION", true},  // long s folds to s
      {"COMMENT_REWORK", false},
      {"RECOVERY", false},
      {"LOCAL_RECOVERY", false},
      {"", false},
      {"SIDE_INTERACTION ", false},
      {"SIDE_INTERACTIO", false},
      {"\xff", false},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(IsInteractionMode(mode), want) << mode;
}

// Unlike interaction modes, memory modes are case-sensitive, so "None" falls back to "platform".
TEST(ModesTest, NormalizeMemoryMode) {
  const std::pair<const char*, const char*> cases[] = {
      {"none", "none"},         {"provider-local", "provider-local"},
      {"platform", "platform"}, {"None", "platform"},
      {"", "platform"},         {"PROVIDER-LOCAL", "platform"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMemoryMode(in), want) << in;
}

// Together the two lists hold every run state in modes.h; a new state has to be added to one of
// them by hand.
TEST(ModesTest, FinishedRunStates) {
  for (auto s : {kRunStateCompleted, kRunStateFailed, kRunStateCancelled, kRunStateTimedOut,
                 kRunStateCleaned}) {
    EXPECT_TRUE(IsFinishedRunState(s)) << s;
  }
  for (auto s : {kRunStateAssigned, kRunStatePreparing, kRunStatePackageReady,
                 kRunStateWorkspaceReady, kRunStateRunning, kRunStatePaused, kRunStateBlocked,
                 kRunStateCollecting, kRunStateUploading, kRunStateRecovering}) {
    EXPECT_FALSE(IsFinishedRunState(s)) << s;
  }
}

}  // namespace
}  // namespace qv::task::dispatch
