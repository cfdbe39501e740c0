#include "daemon/recoveryrun/crash_leftovers.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/recovery_attempts.h"
#include "record/ledger/ledger.h"

namespace qv::daemon::recoveryrun {
namespace {

namespace fs = base::fs;
using testing::AttemptTrees;

// The sweep passes over a finished attempt once a start has found it at rest and clean, and looks
// at it again when it is worked in; attempts in flight, or with something left for recovery to
// write, are looked at every time.
TEST(CrashLeftoversSweep, FinishedAttemptsAreLookedAtUntilFoundCleanAtRest) {
  AttemptTrees trees;
  config::Config cfg;
  cfg.WorkspaceRoot = trees.Root();
  struct Case {
    std::string Id, State;
    bool Uploaded;
    bool PassedOver;  // once found clean
  };
  const std::vector<Case> cases = {
      {"finished", "completed", true, true},   {"failed", "failed", false, true},
      {"cancelled", "cancelled", false, true}, {"upload-due", "completed", false, false},
      {"running", "running", false, false},
  };
  auto leftover = [&](const Case& c) {
    return fs::Join(trees.Layout(AttemptTrees::Assignment(c.Id)).StateDir,
                    ".sdlc-progress-k3Lm9Q.json.tmp");
  };
  auto plant_leftover = [&](const Case& c) { ASSERT_TRUE(fs::WriteFile(leftover(c), "{}")); };
  for (const Case& c : cases) {
    trees.Attempt(AttemptTrees::Assignment(c.Id), c.State, true, c.Uploaded);
    plant_leftover(c);
  }

  // The first start removes every leftover; the second finds nothing and records the attempts
  // at rest; the third passes them over.
  EXPECT_EQ(SettleCrashLeftovers(cfg).RemovedFiles.size(), cases.size());
  EXPECT_TRUE(SettleCrashLeftovers(cfg).RemovedFiles.empty());
  for (const Case& c : cases) plant_leftover(c);
  SettleCrashLeftovers(cfg);
  for (const Case& c : cases) EXPECT_EQ(fs::Exists(leftover(c)), c.PassedOver) << c.Id;

  // Work in a finished tree (its ledger grows) makes the next start look at it again.
  const auto finished = AttemptTrees::Assignment("finished");
  auto l = record::ledger::Open(trees.Layout(finished).StateDir).value();
  ASSERT_TRUE(l.AppendNext({"7", "70", "finished", 1}, "agent.message", "runtime", std::nullopt));
  plant_leftover(cases[3]);
  const CrashLeftovers again = SettleCrashLeftovers(cfg);
  EXPECT_FALSE(fs::Exists(leftover(cases[0])));
  EXPECT_TRUE(fs::Exists(leftover(cases[1])));
  EXPECT_FALSE(fs::Exists(leftover(cases[3])));
  EXPECT_EQ(again.RemovedFiles.size(), 2u);
}

// A write cut short beside a stored outcome or a stored assignment copy leaves its temporary
// file; the sweep removes it and keeps the copy itself.
TEST(CrashLeftoversSweep, TemporaryFilesBesideStoredCopiesAreRemoved) {
  AttemptTrees trees;
  config::Config cfg;
  cfg.WorkspaceRoot = trees.Root();
  std::vector<std::string> kept, temps;
  for (const char* dir :
       {".server-assignments", ".local-api-assignments", ".outbox/task-results"}) {
    const std::string d = fs::Join(cfg.WorkspaceRoot, dir);
    ASSERT_TRUE(fs::MakeDirs(d, 0755));
    kept.push_back(fs::Join(d, "12-attempt-1.json"));
    temps.push_back(fs::Join(d, ".12-attempt-1.json.tmp-a1B2c3"));
    ASSERT_TRUE(fs::WriteFile(kept.back(), "{}"));
    ASSERT_TRUE(fs::WriteFile(temps.back(), "{"));
  }
  const CrashLeftovers swept = SettleCrashLeftovers(cfg);
  EXPECT_EQ(swept.RemovedFiles.size(), temps.size());
  for (const std::string& t : temps) EXPECT_FALSE(fs::Exists(t)) << t;
  for (const std::string& k : kept) EXPECT_TRUE(fs::Exists(k)) << k;
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
