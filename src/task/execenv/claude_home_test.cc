/*
 * Runs the claude home preparation inside a sandboxed user home and checks what it leaves behind:
 * links into the shared directory, plain copies of settings files, and log lines. Each test first
 * bends the fixture (removes a file, plants a directory, sets a variable), then calls Prepare()
 * once or twice and inspects the per-task directory. Tests that prepare twice and check the log
 * clear the recorder in between, so that it speaks for the second run alone.
 */
#include "task/execenv/claude_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "tests/support/agent_home.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {
namespace {

namespace fs = base::fs;

class ClaudeHomeTest : public ::testing::Test {
 protected:
  // Declared first because the path members below are initialised from it, and members are
  // initialised in declaration order.
  HomeFixture fx_;
  LogRecorder log_;
  std::string shared_ = fx_.Sb.Home() + "/.claude";
  std::string global_ = fx_.Sb.Home() + "/.claude.json";
  std::string task_ = fx_.Task("claude");

  // A failed ASSERT here ends only this helper; the calling test is marked failed but carries on.
  void Prepare(bool provider_local = false) {
    auto st = PrepareClaudeHomeWithOptions(task_, provider_local, &log_.Logger());
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Returns the link's own text, so a dangling link still compares equal; a regular file or a
  // missing path gives the placeholder.
  std::string Link(const std::string& rel) {
    auto t = fs::ReadLink(task_ + "/" + rel);
    return t ? *t : "<not a link>";
  }
};

TEST_F(ClaudeHomeTest, FixtureHomeIsProjected) {
  Prepare();
  EXPECT_EQ(fs::Stat(task_)->Mode, 0700u);
  // Shared directories the links need are created.
  EXPECT_EQ(Link("plugins"), shared_ + "/plugins");
  EXPECT_EQ(Link("sessions"), shared_ + "/sessions");
  EXPECT_EQ(fs::Stat(shared_ + "/plugins")->Mode, 0755u);
  EXPECT_FALSE(fs::Exists(task_ + "/projects"));
  EXPECT_EQ(testkit::ReadFile(task_ + "/settings.json"),
            testkit::ReadFile(shared_ + "/settings.json"));
  // Equal content would also be seen through a link, so Lstat is what proves this is a copy.
  EXPECT_FALSE(fs::Lstat(task_ + "/settings.json")->IsSymlink());
  EXPECT_TRUE(fs::Exists(task_ + "/settings.local.json"));
  EXPECT_FALSE(fs::Exists(task_ + "/mcp-needs-auth-cache.json"));
  EXPECT_EQ(Link(".claude.json"), global_);
  EXPECT_EQ(log_.Attr("INFO", "execenv: claude .claude.json is symlink", "target"), global_);
  EXPECT_FALSE(log_.HasLevel("WARN")) << log_.Dump();
}

TEST_F(ClaudeHomeTest, ProviderLocalMemoryLinksProjectsAndALaterRunKeepsTheLink) {
  Prepare(true);
  EXPECT_EQ(Link("projects"), shared_ + "/projects");
  // The flag only decides whether the link is created; a later run without it does not take the
  // link away.
  Prepare(false);
  EXPECT_EQ(Link("projects"), shared_ + "/projects");
}

TEST_F(ClaudeHomeTest, RefreshRepairsLinksAndCopies) {
  Prepare();
  // The run's own "sessions" directory stays; a link elsewhere is repaired; a regular
  // ".claude.json" becomes the link; a copy whose source is gone disappears.
  ASSERT_TRUE(fs::Remove(task_ + "/sessions"));
  testkit::WriteFile(task_ + "/sessions/own.jsonl", "x");
  ASSERT_TRUE(fs::Remove(task_ + "/plugins"));
  ASSERT_EQ(::symlink("/elsewhere", (task_ + "/plugins").c_str()), 0);
  ASSERT_TRUE(fs::Remove(task_ + "/.claude.json"));
  testkit::WriteFile(task_ + "/.claude.json", "{}");
  ASSERT_TRUE(fs::Remove(shared_ + "/settings.local.json"));
  log_.Clear();

  Prepare();
  EXPECT_TRUE(fs::Lstat(task_ + "/sessions")->IsDir());
  EXPECT_EQ(Link("plugins"), shared_ + "/plugins");
  EXPECT_EQ(Link(".claude.json"), global_);
  EXPECT_FALSE(fs::Exists(task_ + "/settings.local.json"));
  EXPECT_FALSE(log_.HasLevel("WARN")) << log_.Dump();
}

TEST_F(ClaudeHomeTest, NoGlobalFileMeansNoLinkAndAbsentLine) {
  ASSERT_TRUE(fs::Remove(global_));
  Prepare();
  EXPECT_FALSE(fs::Exists(task_ + "/.claude.json"));
  EXPECT_NE(log_.Attr("INFO", "execenv: claude .claude.json absent", "error"), "");
  // The reported path is the per-task one, not the global file that was removed.
  EXPECT_EQ(log_.Attr("INFO", "execenv: claude .claude.json absent", "path"),
            task_ + "/.claude.json");
}

TEST_F(ClaudeHomeTest, LinkFromEarlierRunStaysWhenGlobalFileDisappears) {
  Prepare();
  ASSERT_TRUE(fs::Remove(global_));
  log_.Clear();
  Prepare();
  // The link now dangles, yet it is kept and still logged as a symlink; absence is reported only
  // when no link was ever made.
  EXPECT_EQ(Link(".claude.json"), global_);
  EXPECT_TRUE(log_.Has("INFO", "execenv: claude .claude.json is symlink"));
}

TEST_F(ClaudeHomeTest, UnreadableSettingsAreAWarning) {
  Prepare();
  ASSERT_TRUE(fs::Remove(shared_ + "/settings.json"));
  testkit::MakeDirs(shared_ + "/settings.json");  // cannot be read as a file
  log_.Clear();
  Prepare();
  EXPECT_EQ(log_.Attr("WARN", "execenv: claude config sync failed", "file"), "settings.json");
  // The first run had made a copy, so this shows that a failed sync also removes the old one.
  EXPECT_FALSE(fs::Exists(task_ + "/settings.json"));
}

TEST_F(ClaudeHomeTest, ConfiguredHomeIsThePerTaskHome) {
  fx_.Sb.Env().Set("CLAUDE_CONFIG_DIR", task_);
  Prepare();
  EXPECT_FALSE(fs::Exists(task_ + "/plugins"));
  EXPECT_FALSE(fs::Exists(task_ + "/settings.json"));
  ASSERT_EQ(log_.Count(), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("INFO", "execenv: claude .claude.json absent"));
}

TEST_F(ClaudeHomeTest, RegularGlobalFileIsReportedWithoutItsContent) {
  // With the shared home equal to the per-task home nothing is linked, so the regular file planted
  // next is not replaced by a link and its 23 bytes can be reported.
  fx_.Sb.Env().Set("CLAUDE_CONFIG_DIR", task_);
  testkit::WriteFile(task_ + "/.claude.json", "{\"secret\":\"do-not-log\"}");
  Prepare();
  EXPECT_EQ(log_.Attr("INFO", "execenv: claude .claude.json is regular file", "size"), "23");
  EXPECT_EQ(log_.Dump().find("do-not-log"), std::string::npos);
}

}  // namespace
}  // namespace qv::task::execenv
