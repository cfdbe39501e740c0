// The crash trials count every writer's temporary file left in the daemon's trees, and nothing
// that only looks like one.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "tests/tools/crash_trials/trial.h"

namespace qv::tools::crash {
namespace {

namespace fs = base::fs;

// A failed ASSERT returns from this helper only, so the test goes on, with the failure recorded.
void Plant(const std::string& path) {
  ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)));
  ASSERT_TRUE(fs::WriteFile(path, "x"));
}

// Plants files inside and outside the rules, then compares the full list of paths, so that both a
// missed leftover and a look-alike taken for one fail the test.
TEST(WriterTempFilesTest, CountsEveryWritersLeftoversAndNoLookAlike) {
  auto dir = fs::TempDir::New("crash-audit").value();
  const std::string attempt = dir.Path() + "/t/1/workitems/2/dispatches/3/attempt-1";
  const std::vector<std::string> leftovers = {
      attempt + "/state/current-a1B2c3.json.tmp",
      attempt + "/state/.sdlc-progress-x9Y8z7.json.tmp",
      attempt + "/state/.recovery-summary-Qq1234.tmp",
      attempt + "/state/.assignment.json.tmp-a1B2c3",
      attempt + "/package/task-package.zip.tmp",
      dir.Path() + "/.outbox/task-results/.3.json.tmp-AAAAAA",
  };
  // In turn: a finished file, an empty random part, a character the random part may not have, a
  // file in the agent's workspace, and two under package that are not the download directly inside
  // it.
  const std::vector<std::string> others = {
      attempt + "/state/current.json",
      attempt + "/state/current-.json.tmp",
      attempt + "/state/current-a_b.json.tmp",
      attempt + "/workspace/current-a1B2c3.json.tmp",
      attempt + "/package/sub/task-package.zip.tmp",
      attempt + "/package/.sdlc.json.tmp-a1B2c3",
  };
  for (const auto& f : leftovers) Plant(f);
  for (const auto& f : others) Plant(f);

  std::vector<std::string> found = WriterTempFiles(dir.Path(), 0);
  // Directory order is not fixed, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = leftovers;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  // Only what is older than the start counts.
  EXPECT_TRUE(WriterTempFiles(dir.Path(), 1.0).empty());
}

}  // namespace
}  // namespace qv::tools::crash
