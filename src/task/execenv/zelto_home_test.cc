/*
 * Runs PrepareZeltoHomeWithOptions against a sandboxed user home and checks the links, copies,
 * modes and log lines it leaves. Tests change the shared home or the environment before calling
 * Prepare, then look at both homes. An empty log is part of the expected result whenever nothing
 * failed.
 */
#include "task/execenv/zelto_home.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/agent_home.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {
namespace {

namespace fs = base::fs;

class ZeltoHomeTest : public ::testing::Test {
 protected:
  HomeFixture fx_;
  LogRecorder log_;
  std::string shared_ = fx_.Sb.Home() + "/.zelto";
  // Built from fx_, which therefore has to be declared first.
  std::string task_ = fx_.Task("zelto");

  void Prepare(bool provider_local = false) {
    auto st = PrepareZeltoHomeWithOptions(task_, provider_local, &log_.Logger());
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string Link(const std::string& rel) {
    auto t = fs::ReadLink(task_ + "/" + rel);
    return t ? *t : "<not a link>";
  }
};

TEST_F(ZeltoHomeTest, FixtureHomeIsProjected) {
  // The shared file is made wider than 0600 on purpose, so the mode checked on the copy must come
  // from the preparation and the shared mode can be seen to survive.
  ASSERT_TRUE(fs::Chmod(shared_ + "/mcp.json", 0644));
  testkit::WriteFile(shared_ + "/AGENTS.md", "memory");
  testkit::WriteFile(shared_ + "/mcp-oauth-tokens.json", "{}", 0600);
  Prepare();
  EXPECT_EQ(fs::Stat(task_)->Mode, 0700u);
  for (const char* dir : {".auth", "projects", "session-env", "plugins-custom", "plugins"}) {
    EXPECT_EQ(Link(dir), shared_ + "/" + dir) << dir;
    // Stat follows links, but this path is in the shared home, so it checks the directory a link
    // leads to.
    EXPECT_EQ(fs::Stat(shared_ + "/" + dir)->Mode, 0755u) << dir;
  }
  EXPECT_EQ(Link("mcp-oauth-tokens.json"), shared_ + "/mcp-oauth-tokens.json");
  // The shared file exists here, so its absence from the task home is due to provider_local being
  // false.
  EXPECT_FALSE(fs::Exists(task_ + "/AGENTS.md"));
  EXPECT_EQ(testkit::ReadFile(task_ + "/settings.json"),
            testkit::ReadFile(shared_ + "/settings.json"));
  EXPECT_EQ(testkit::ReadFile(task_ + "/mcp.json"), testkit::ReadFile(shared_ + "/mcp.json"));
  EXPECT_EQ(fs::Stat(task_ + "/mcp.json")->Mode, 0600u);
  EXPECT_EQ(fs::Stat(shared_ + "/mcp.json")->Mode, 0644u);  // the user's file is untouched
  EXPECT_EQ(log_.Count(), 0u) << log_.Dump();               // no auth-state line for zelto
}

TEST_F(ZeltoHomeTest, ProviderLocalLinksAgentsFile) {
  testkit::WriteFile(shared_ + "/AGENTS.md", "memory");
  Prepare(true);
  EXPECT_EQ(Link("AGENTS.md"), shared_ + "/AGENTS.md");
  // The second call does not touch "AGENTS.md" at all, which is why the link made by the first
  // remains.
  Prepare(false);
  EXPECT_EQ(Link("AGENTS.md"), shared_ + "/AGENTS.md");  // not removed by a later run
}

TEST_F(ZeltoHomeTest, MissingSharedFilesAreSimplyAbsent) {
  ASSERT_TRUE(fs::Remove(shared_ + "/mcp.json"));
  Prepare(true);
  EXPECT_FALSE(fs::Exists(task_ + "/mcp.json"));
  EXPECT_FALSE(fs::Exists(task_ + "/AGENTS.md"));
  EXPECT_FALSE(fs::Exists(task_ + "/mcp-oauth-tokens.json"));
  // A missing optional file is not a failure, so not even a warning is expected.
  EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(ZeltoHomeTest, FailedLinkIsAWarning) {
  // A regular file blocks the shared directory, so the link step fails for this one entry.
  testkit::WriteFile(shared_ + "/session-env", "a file where a directory belongs");
  Prepare();
  EXPECT_NE(log_.Attr("WARN", "execenv: zelto session environment projection failed", "error"), "");
  // "plugins" comes after "session-env" in the list of links, so its link proves that the loop
  // went on past the failure.
  EXPECT_EQ(Link("plugins"), shared_ + "/plugins");  // the others still happen
}

TEST_F(ZeltoHomeTest, ConfiguredHomeIsThePerTaskHome) {
  fx_.Sb.Env().Set("ZELTO_CONFIG_DIR", task_);
  Prepare();
  auto entries = fs::ReadDir(task_);
  ASSERT_TRUE(entries);
  // The preparation returns before making links or copies, so the directory stays empty.
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

}  // namespace
}  // namespace qv::task::execenv
