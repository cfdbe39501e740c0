/*
 * Runs PrepareCodexHome against a sandboxed user home and checks what lands in the per-task home:
 * links into the shared `.codex` directory, copied files, and a `config.toml` compared with stored
 * expected text. The fixture holds both paths and a log recorder, so a test first alters the
 * shared home or the environment, then projects, then reads the result back. Several tests also
 * read the shared files afterwards, because a run must leave the user's own copies as they were.
 */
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
  // Must stay below fx_: members are initialised in declaration order, and both paths are built
  // from it.
  std::string shared_ = fx_.Sb.Home() + "/.codex";
  std::string task_ = fx_.Task("codex");

  // ASSERT_TRUE returns from this helper only, so after a failed projection the calling test still
  // runs its remaining checks.
  void Prepare(bool provider_local = false) {
    auto st = PrepareCodexHome(task_, provider_local, &log_.Logger());
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The marker text stands in for a failed ReadLink, so a plain file or a missing entry shows up
  // as a readable mismatch in EXPECT_EQ.
  std::string Link(const std::string& rel) {
    auto t = fs::ReadLink(task_ + "/" + rel);
    return t ? *t : "<not a link>";
  }
};

TEST_F(CodexHomeTest, FixtureHomeIsProjected) {
  const std::string user_config = testkit::ReadFile(shared_ + "/config.toml");
  Prepare();
  EXPECT_EQ(Link("sessions"), shared_ + "/sessions");
  EXPECT_EQ(fs::Stat(shared_ + "/sessions")->Mode, 0755u);
  EXPECT_EQ(Link("auth.json"), shared_ + "/auth.json");
  EXPECT_EQ(Link("plugins/cache"), shared_ + "/plugins/cache");
  EXPECT_FALSE(fs::Exists(task_ + "/memories"));
  EXPECT_FALSE(fs::Exists(task_ + "/config.json"));  // none in the shared home
  EXPECT_EQ(testkit::ReadFile(task_ + "/instructions.md"), "Fixture instructions.\n");
  // The relative model catalogue resolves from the per-task home as a copy of its own.
  auto catalog = fs::Lstat(task_ + "/catalog/models.json");
  ASSERT_TRUE(catalog);
  // Lstat does not follow a final link, so a symbolic link to the shared catalogue would fail here
  // even though its bytes match.
  EXPECT_TRUE(catalog->IsRegular());
  EXPECT_EQ(testkit::ReadFile(task_ + "/catalog/models.json"),
            testkit::ReadFile(shared_ + "/catalog/models.json"));

  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.toml"));
  EXPECT_EQ(fs::Stat(task_ + "/config.toml")->Mode, 0644u);
  EXPECT_EQ(testkit::ReadFile(shared_ + "/config.toml"), user_config);
  EXPECT_EQ(log_.Attr("INFO", "execenv: codex auth.json is symlink", "target"),
            shared_ + "/auth.json");
  EXPECT_FALSE(log_.HasLevel("WARN")) << log_.Dump();

  // A second projection gives the same bytes and leaves the user's file alone.
  Prepare();
  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.toml"));
  EXPECT_EQ(testkit::ReadFile(shared_ + "/config.toml"), user_config);
}

TEST_F(CodexHomeTest, ProviderLocalMemoryKeepsNativeMemory) {
  Prepare(true);
  EXPECT_EQ(Link("memories"), shared_ + "/memories");
  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.provider-local.toml"));
}

TEST_F(CodexHomeTest, MultiAgentLeftToUserBySwitch) {
  fx_.Sb.Env().Set("QUORVANTEL_CODEX_MULTI_AGENT", "yes");
  Prepare();
  EXPECT_EQ(testkit::ReadFile(task_ + "/config.toml"), Golden("config.multi-agent-user.toml"));
  EXPECT_TRUE(log_.Has("INFO",
                       "codex multi-agent: leaving Codex native multi-agent untouched per "
                       "QUORVANTEL_CODEX_MULTI_AGENT"));
}

TEST_F(CodexHomeTest, MissingSharedConfigGivesOnlyManagedBlocksAndNoAuth) {
  ASSERT_TRUE(fs::Remove(shared_ + "/config.toml"));
  ASSERT_TRUE(fs::Remove(shared_ + "/auth.json"));
  // With no shared config to copy, an old per-task file must still be dropped, or settings from an
  // earlier run would leak into this one.
  testkit::WriteFile(task_ + "/config.toml", "stale = true\n");
  Prepare();
  const std::string got = testkit::ReadFile(task_ + "/config.toml");
  EXPECT_EQ(got.find("stale"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // managed block must come first.
  EXPECT_EQ(got.rfind("# BEGIN quorvantel-managed memory-feature", 0), 0u) << got;
  EXPECT_FALSE(fs::Exists(task_ + "/auth.json"));
  EXPECT_TRUE(log_.Has("INFO", "execenv: codex auth.json absent"));
}

TEST_F(CodexHomeTest, RealPluginCacheDirectoryIsReplacedByLink) {
  testkit::WriteFile(task_ + "/plugins/cache/old/file.txt", "x");
  Prepare();
  EXPECT_EQ(Link("plugins/cache"), shared_ + "/plugins/cache");
  // The old cache content must be dropped, not moved through the new link into the user's cache.
  EXPECT_FALSE(fs::Exists(shared_ + "/plugins/cache/old"));
}

TEST_F(CodexHomeTest, ModelCatalogPaths) {
  testkit::WriteFile(fx_.Sb.Home() + "/models-abs.json", "{}");
  // This file really exists at the place "../beside.json" points to from the shared home, so the
  // refusal below is about the form of the path and not about a missing file.
  testkit::WriteFile(fx_.Sb.Home() + "/beside.json", "{}");
  const std::string home = fx_.Sb.Home();
  struct Case {
    std::string Value;
    std::string WantError;  // "" for success
    std::string Copied;     // relative path of the per-task copy, "" for none
  };
  // Absolute and "~/" values work without a per-task copy. The relative value cleans to
  // "catalog/models.json", which is also where its copy lands.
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
    // c refers into the array, so &c - cases is its index; each case gets a task home of its own
    // and cannot pass on files left by an earlier one.
    const std::string task = fx_.Task("catalog-case-" + std::to_string(&c - cases));
    testkit::WriteFile(shared_ + "/config.toml", "model_catalog_json = \"" + c.Value + "\"\n");
    auto st = PrepareCodexHome(task, false, &log_.Logger());
    if (c.WantError.empty()) {
      ASSERT_TRUE(st) << c.Value << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.Value;
      // Only the beginning is compared, because the missing-file message goes on with the system's
      // reason after the colon.
      EXPECT_EQ(st.error().Message().rfind("sync codex model_catalog_json: " + c.WantError, 0), 0u)
          << st.error().Message();
    }
    if (!c.Copied.empty()) {
      EXPECT_TRUE(fs::Lstat(task + "/" + c.Copied)->IsRegular()) << c.Value;
    }
  }
}

TEST_F(CodexHomeTest, InvalidTomlStopsTheProjection) {
  testkit::WriteFile(shared_ + "/config.toml", "model = [unclosed\n");
  auto st = PrepareCodexHome(task_, false, &log_.Logger());
  ASSERT_FALSE(st);
  // The message names the per-task config.toml, not the shared one, although the bad line was
  // written to the shared file.
  EXPECT_EQ(st.error().Message().rfind(
                "sync codex model_catalog_json: parse " + task_ + "/config.toml: toml: line 1", 0),
            0u)
      << st.error().Message();
}

// "sessions" in the task home is a link to the shared directory, so task and shared
// "sessions/models.json" are one file. Removing it as a stale copy would delete the user's
// catalogue. The second Prepare covers the run that starts with the link already in place.
TEST_F(CodexHomeTest, CatalogReachedThroughLinkedDirectoryIsNotDeleted) {
  testkit::WriteFile(shared_ + "/sessions/models.json", "{\"keep\":true}");
  testkit::WriteFile(shared_ + "/config.toml", "model_catalog_json = \"sessions/models.json\"\n");
  Prepare();
  Prepare();
  EXPECT_EQ(testkit::ReadFile(shared_ + "/sessions/models.json"), "{\"keep\":true}");
  EXPECT_EQ(testkit::ReadFile(task_ + "/sessions/models.json"), "{\"keep\":true}");
}

TEST_F(CodexHomeTest, SharedHomeThatIsThePerTaskHomeIsLeftAlone) {
  fx_.Sb.Env().Set("CODEX_HOME", shared_);
  const std::string before = testkit::ReadFile(shared_ + "/config.toml");
  // The trailing slash makes the two spellings differ as text, so the homes are recognised as one
  // only if the paths are normalised before they are compared.
  ASSERT_TRUE(PrepareCodexHome(shared_ + "/", false, &log_.Logger()));
  EXPECT_EQ(testkit::ReadFile(shared_ + "/config.toml"), before);
  // A missing "sessions" shows that the call returned before it created any shared directory for a
  // link.
  EXPECT_FALSE(fs::Exists(shared_ + "/sessions"));
}

}  // namespace
}  // namespace qv::task::execenv
