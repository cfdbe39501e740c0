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
  std::string shared_ = fx_.sb.home() + "/.zelto";
  std::string task_ = fx_.Task("zelto");

  void prepare(bool provider_local = false) {
    auto st = PrepareZeltoHomeWithOptions(task_, provider_local, &log_.logger());
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string link(const std::string& rel) {
    auto t = fs::ReadLink(task_ + "/" + rel);
    return t ? *t : "<not a link>";
  }
};

TEST_F(ZeltoHomeTest, FixtureHomeIsProjected) {
  ASSERT_TRUE(fs::Chmod(shared_ + "/mcp.json", 0644));
  testkit::WriteFile(shared_ + "/AGENTS.md", "memory");
  testkit::WriteFile(shared_ + "/mcp-oauth-tokens.json", "{}", 0600);
  prepare();
  EXPECT_EQ(fs::Stat(task_)->mode, 0700u);
  for (const char* dir : {".auth", "projects", "session-env", "plugins-custom", "plugins"}) {
    EXPECT_EQ(link(dir), shared_ + "/" + dir) << dir;
    EXPECT_EQ(fs::Stat(shared_ + "/" + dir)->mode, 0755u) << dir;
  }
  EXPECT_EQ(link("mcp-oauth-tokens.json"), shared_ + "/mcp-oauth-tokens.json");
  EXPECT_FALSE(fs::Exists(task_ + "/AGENTS.md"));
  EXPECT_EQ(testkit::ReadFile(task_ + "/settings.json"),
            testkit::ReadFile(shared_ + "/settings.json"));
  EXPECT_EQ(testkit::ReadFile(task_ + "/mcp.json"), testkit::ReadFile(shared_ + "/mcp.json"));
  EXPECT_EQ(fs::Stat(task_ + "/mcp.json")->mode, 0600u);
  EXPECT_EQ(fs::Stat(shared_ + "/mcp.json")->mode, 0644u);  // the user's file is untouched
  EXPECT_EQ(log_.Count(), 0u) << log_.Dump();               // no auth-state line for zelto
}

TEST_F(ZeltoHomeTest, ProviderLocalLinksAgentsFile) {
  testkit::WriteFile(shared_ + "/AGENTS.md", "memory");
  prepare(true);
  EXPECT_EQ(link("AGENTS.md"), shared_ + "/AGENTS.md");
  prepare(false);
  EXPECT_EQ(link("AGENTS.md"), shared_ + "/AGENTS.md");  // not removed by a later run
}

TEST_F(ZeltoHomeTest, MissingSharedFilesAreSimplyAbsent) {
  ASSERT_TRUE(fs::Remove(shared_ + "/mcp.json"));
  prepare(true);
  EXPECT_FALSE(fs::Exists(task_ + "/mcp.json"));
  EXPECT_FALSE(fs::Exists(task_ + "/AGENTS.md"));
  EXPECT_FALSE(fs::Exists(task_ + "/mcp-oauth-tokens.json"));
  EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(ZeltoHomeTest, FailedLinkIsAWarning) {
  testkit::WriteFile(shared_ + "/session-env", "a file where a directory belongs");
  prepare();
  EXPECT_NE(log_.Attr("WARN", "execenv: zelto session environment projection failed", "error"), "");
  EXPECT_EQ(link("plugins"), shared_ + "/plugins");  // the others still happen
}

TEST_F(ZeltoHomeTest, ConfiguredHomeIsThePerTaskHome) {
  fx_.sb.env().Set("ZELTO_CONFIG_DIR", task_);
  prepare();
  auto entries = fs::ReadDir(task_);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

}  // namespace
}  // namespace qv::task::execenv
