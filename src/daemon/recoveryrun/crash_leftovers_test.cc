#include "daemon/recoveryrun/crash_leftovers.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/recovery_attempts.h"
#include "record/ledger/ledger.h"

namespace qv::daemon::recoveryrun {
namespace {

namespace fs = base::fs;
using testing::attemptTrees;

// The sweep passes over a finished attempt once a start has found it at rest and clean, and looks
// at it again when it is worked in; attempts in flight, or with something left for recovery to
// write, are looked at every time.
TEST(CrashLeftoversSweep, FinishedAttemptsAreLookedAtUntilFoundCleanAtRest) {
  attemptTrees trees;
  config::Config cfg;
  cfg.WorkspaceRoot = trees.root();
  struct Case {
    std::string id, state;
    bool uploaded;
    bool passed_over;  // once found clean
  };
  const std::vector<Case> cases = {
      {"finished", "completed", true, true},   {"failed", "failed", false, true},
      {"cancelled", "cancelled", false, true}, {"upload-due", "completed", false, false},
      {"running", "running", false, false},
  };
  auto leftover = [&](const Case& c) {
    return fs::Join(trees.layout(attemptTrees::assignment(c.id)).StateDir,
                    ".sdlc-progress-k3Lm9Q.json.tmp");
  };
  auto plantLeftover = [&](const Case& c) { ASSERT_TRUE(fs::WriteFile(leftover(c), "{}")); };
  for (const Case& c : cases) {
    trees.attempt(attemptTrees::assignment(c.id), c.state, true, c.uploaded);
    plantLeftover(c);
  }

  // The first start removes every leftover; the second finds nothing and records the attempts
  // at rest; the third passes them over.
  EXPECT_EQ(settleCrashLeftovers(cfg).RemovedFiles.size(), cases.size());
  EXPECT_TRUE(settleCrashLeftovers(cfg).RemovedFiles.empty());
  for (const Case& c : cases) plantLeftover(c);
  settleCrashLeftovers(cfg);
  for (const Case& c : cases) EXPECT_EQ(fs::Exists(leftover(c)), c.passed_over) << c.id;

  // Work in a finished tree (its ledger grows) makes the next start look at it again.
  const auto finished = attemptTrees::assignment("finished");
  auto l = record::ledger::Open(trees.layout(finished).StateDir).value();
  ASSERT_TRUE(l.AppendNext({"7", "70", "finished", 1}, "agent.message", "runtime", std::nullopt));
  plantLeftover(cases[3]);
  const crashLeftovers again = settleCrashLeftovers(cfg);
  EXPECT_FALSE(fs::Exists(leftover(cases[0])));
  EXPECT_TRUE(fs::Exists(leftover(cases[1])));
  EXPECT_FALSE(fs::Exists(leftover(cases[3])));
  EXPECT_EQ(again.RemovedFiles.size(), 2u);
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
