#include "task/execenv/codex_home.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/agent_home.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {
namespace {

namespace fs = base::fs;

class CodexHomeTest : public ::testing::Test {
 protected:
  HomeFixture fx_;
  LogRecorder log_;
  std::string shared_ = fx_.sb.home() + "/.codex";
  std::string task_ = fx_.Task("codex");

  void prepare(bool provider_local = false) {
    auto st = PrepareCodexHome(task_, provider_local, &log_.logger());
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string link(const std::string& rel) {
    auto t = fs::ReadLink(task_ + "/" + rel);
    return t ? *t : "<not a link>";
  }
};

TEST_F(CodexHomeTest, FixtureHomeIsProjected) {
  const std::string user_config = testkit::ReadFile(shared_ + "/config.toml");
  prepare();
  EXPECT_EQ(link("sessions"), shared_ + "/sessions");
  EXPECT_EQ(fs::Stat(shared_ + "/sessions")->mode, 0755u);
  EXPECT_EQ(link("auth.json"), shared_ + "/auth.json");
  EXPECT_EQ(link("plugins/cache"), shared_ + "/plugins/cache");
  EXPECT_FALSE(fs::Exists(task_ + "/memories"));
  EXPECT_FALSE(fs::Exists(task_ + "/config.json"));  // none in the shared home
  EXPECT_EQ(testkit::ReadFile(task_ + "/instructions.md"), "Fixture instructions.\n");
  // The relative model catalogue resolves from the per-task home as a copy of its own.
  auto catalog = fs::Lstat(task_ + "/catalog/models.json");
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->IsRegular());
  EXPECT_EQ(testkit::ReadFile(task_ + "/catalog/models.json"),
            testkit::ReadFile(shared_ + "/catalog/models.json"));

  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.toml"));
  EXPECT_EQ(fs::Stat(task_ + "/config.toml")->mode, 0644u);
  EXPECT_EQ(testkit::ReadFile(shared_ + "/config.toml"), user_config);
  EXPECT_EQ(log_.Attr("INFO", "execenv: codex auth.json is symlink", "target"),
            shared_ + "/auth.json");
  EXPECT_FALSE(log_.HasLevel("WARN")) << log_.Dump();

  // A second projection gives the same bytes and leaves the user's file alone.
  prepare();
  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.toml"));
  EXPECT_EQ(testkit::ReadFile(shared_ + "/config.toml"), user_config);
}

TEST_F(CodexHomeTest, ProviderLocalMemoryKeepsNativeMemory) {
  prepare(true);
  EXPECT_EQ(link("memories"), shared_ + "/memories");
  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.provider-local.toml"));
}

TEST_F(CodexHomeTest, MultiAgentLeftToUserBySwitch) {
  fx_.sb.env().Set("QUORVANTEL_CODEX_MULTI_AGENT", "yes");
  prepare();
  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.multi-agent-user.toml"));
  EXPECT_TRUE(log_.Has("INFO",
                       "codex multi-agent: leaving Codex native multi-agent untouched per "
                       "QUORVANTEL_CODEX_MULTI_AGENT"));
}

TEST_F(CodexHomeTest, MissingSharedConfigGivesOnlyManagedBlocksAndNoAuth) {
  ASSERT_TRUE(fs::Remove(shared_ + "/config.toml"));
  ASSERT_TRUE(fs::Remove(shared_ + "/auth.json"));
  testkit::WriteFile(task_ + "/config.toml", "stale = true\n");
  prepare();
  const std::string got = testkit::ReadFile(task_ + "/config.toml");
  EXPECT_EQ(got.find("stale"), std::string::npos);
  EXPECT_EQ(got.rfind("# BEGIN quorvantel-managed memory-feature", 0), 0u) << got;
  EXPECT_FALSE(fs::Exists(task_ + "/auth.json"));
  EXPECT_TRUE(log_.Has("INFO", "execenv: codex auth.json absent"));
}

TEST_F(CodexHomeTest, RealPluginCacheDirectoryIsReplacedByLink) {
  testkit::WriteFile(task_ + "/plugins/cache/old/file.txt", "x");
  prepare();
  EXPECT_EQ(link("plugins/cache"), shared_ + "/plugins/cache");
  EXPECT_FALSE(fs::Exists(shared_ + "/plugins/cache/old"));
}

TEST_F(CodexHomeTest, ModelCatalogPaths) {
  testkit::WriteFile(fx_.sb.home() + "/models-abs.json", "{}");
  testkit::WriteFile(fx_.sb.home() + "/beside.json", "{}");
  const std::string home = fx_.sb.home();
  struct Case {
    std::string value;
    std::string want_error;  // "" for success
    std::string copied;      // relative path of the per-task copy, "" for none
  };
  const Case cases[] = {
      {home + "/models-abs.json", "", ""},
      {"~/models-abs.json", "", ""},
      {"catalog/../catalog/models.json", "", "catalog/models.json"},
      {home + "/missing.json",
       "model_catalog_json \"" + home + "/missing.json\" resolved to missing file " + home +
           "/missing.json: ",
       ""},
      {"~bob/models.json",
       "model_catalog_json \"~bob/models.json\" uses unsupported ~user expansion", ""},
      {"../beside.json",
       "model_catalog_json \"../beside.json\" must be a local relative path or an absolute path",
       ""},
  };
  for (const auto& c : cases) {
    const std::string task = fx_.Task("catalog-case-" + std::to_string(&c - cases));
    testkit::WriteFile(shared_ + "/config.toml", "model_catalog_json = \"" + c.value + "\"\n");
    auto st = PrepareCodexHome(task, false, &log_.logger());
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.value << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().Message().rfind("sync codex model_catalog_json: " + c.want_error, 0), 0u)
          << st.error().Message();
    }
    if (!c.copied.empty()) {
      EXPECT_TRUE(fs::Lstat(task + "/" + c.copied)->IsRegular()) << c.value;
    }
  }
}

TEST_F(CodexHomeTest, InvalidTomlStopsTheProjection) {
  testkit::WriteFile(shared_ + "/config.toml", "model = [unclosed\n");
  auto st = PrepareCodexHome(task_, false, &log_.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind(
                "sync codex model_catalog_json: parse " + task_ + "/config.toml: toml: line 1", 0),
            0u)
      << st.error().Message();
}

TEST_F(CodexHomeTest, CatalogReachedThroughLinkedDirectoryIsNotDeleted) {
  testkit::WriteFile(shared_ + "/sessions/models.json", "{\"keep\":true}");
  testkit::WriteFile(shared_ + "/config.toml", "model_catalog_json = \"sessions/models.json\"\n");
  prepare();
  prepare();
  EXPECT_EQ(testkit::ReadFile(shared_ + "/sessions/models.json"), "{\"keep\":true}");
  EXPECT_EQ(testkit::ReadFile(task_ + "/sessions/models.json"), "{\"keep\":true}");
}

TEST_F(CodexHomeTest, SharedHomeThatIsThePerTaskHomeIsLeftAlone) {
  fx_.sb.env().Set("CODEX_HOME", shared_);
  const std::string before = testkit::ReadFile(shared_ + "/config.toml");
  ASSERT_TRUE(PrepareCodexHome(shared_ + "/", false, &log_.logger()));
  EXPECT_EQ(testkit::ReadFile(shared_ + "/config.toml"), before);
  EXPECT_FALSE(fs::Exists(shared_ + "/sessions"));
}

}  // namespace
}  // namespace qv::task::execenv
