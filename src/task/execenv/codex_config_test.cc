#include "task/execenv/codex_config.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "task/execenv/codex_blocks.h"
#include "tests/support/agent_home.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {
namespace {

namespace fs = base::fs;

const std::string kSandbox = renderQuorVantelManagedBlock("workspace-write", true);

// The three block steps in the order the codex home applies them.
void applyBlocks(const std::string& path, bool keep_native, const base::log::Logger& log) {
  ASSERT_TRUE(ensureCodexSandboxConfig(path, "workspace-write", true));
  ASSERT_TRUE(ensureCodexMultiAgentConfig(path, log));
  ASSERT_TRUE(configureCodexMemoryConfig(path, keep_native));
}

class CodexConfigTest : public ::testing::Test {
 protected:
  HomeFixture fx_{false};
  LogRecorder log_;
  std::string path_ = fx_.sb.Join("config.toml");

  std::string run(const std::string& initial, bool keep_native = false) {
    if (!initial.empty()) testkit::WriteFile(path_, initial);
    applyBlocks(path_, keep_native, log_.logger());
    std::string once = testkit::ReadFile(path_);
    // Over a file that already holds the blocks nothing piles up: at most the blank lines next
    // to a block settle on the second pass, after which the text stays as it is.
    applyBlocks(path_, keep_native, log_.logger());
    std::string twice = testkit::ReadFile(path_);
    applyBlocks(path_, keep_native, log_.logger());
    EXPECT_EQ(testkit::ReadFile(path_), twice);
    size_t blocks = 0;
    for (size_t i = twice.find("# BEGIN "); i != std::string::npos;
         i = twice.find("# BEGIN ", i + 1)) {
      ++blocks;
    }
    EXPECT_EQ(blocks, keep_native ? 2u : 4u);
    return once;
  }
};

TEST_F(CodexConfigTest, MissingFileGetsAllBlocksAtTheTop) {
  EXPECT_EQ(run(""), renderQuorVantelMemoryFeatureBlock(false) +
                         renderQuorVantelMemoryConfigBlock(false) + "\n" +
                         renderQuorVantelMultiAgentBlock(false) + "\n" + kSandbox);
  auto info = fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0644u);
}

TEST_F(CodexConfigTest, KeepNativeMemoryWritesNoMemoryBlocks) {
  EXPECT_EQ(run("", true), renderQuorVantelMultiAgentBlock(false) + "\n" + kSandbox);
}

TEST_F(CodexConfigTest, FeaturesTableReceivesInTableBlocks) {
  EXPECT_EQ(run("[features]\nweb_search = true\n"),
            renderQuorVantelMemoryConfigBlock(false) + "\n" + kSandbox + "\n[features]\n" +
                renderQuorVantelMemoryFeatureBlock(true) + renderQuorVantelMultiAgentBlock(true) +
                "web_search = true\n");
}

TEST_F(CodexConfigTest, BlankLineAfterFeaturesHeaderSurvivesBelowMultiAgentBlock) {
  EXPECT_EQ(run("[features]\n\nweb_search = true\n"),
            renderQuorVantelMemoryConfigBlock(false) + "\n" + kSandbox + "\n[features]\n" +
                renderQuorVantelMemoryFeatureBlock(true) + renderQuorVantelMultiAgentBlock(true) +
                "\nweb_search = true\n");
}

TEST_F(CodexConfigTest, ExistingSandboxBlockSkipsLegacyStrip) {
  testkit::WriteFile(path_, kSandbox + "sandbox_mode = \"read-only\"\n");
  ASSERT_TRUE(ensureCodexSandboxConfig(path_, "workspace-write", true));
  EXPECT_EQ(testkit::ReadFile(path_), kSandbox + "\nsandbox_mode = \"read-only\"\n");
}

TEST_F(CodexConfigTest, LegacySandboxSettingsAreReplaced) {
  testkit::WriteFile(path_,
                     "sandbox_mode = \"read-only\"\n[sandbox_workspace_write]\nnetwork_access = "
                     "false\n[tui]\ntheme = \"x\"\n");
  ASSERT_TRUE(ensureCodexSandboxConfig(path_, "workspace-write", true));
  EXPECT_EQ(testkit::ReadFile(path_), kSandbox + "\n[tui]\ntheme = \"x\"\n");
}

TEST_F(CodexConfigTest, KeepNativeRemovesOnlyTheDaemonsMemoryBlocks) {
  testkit::WriteFile(path_, renderQuorVantelMemoryConfigBlock(false) + "[features]\n" +
                                renderQuorVantelMemoryFeatureBlock(true) + "memories = true\n");
  ASSERT_TRUE(configureCodexMemoryConfig(path_, true));
  EXPECT_EQ(testkit::ReadFile(path_), "[features]\nmemories = true\n");
}

TEST_F(CodexConfigTest, SkillsOnlyFileBecomesEmpty) {
  testkit::WriteFile(path_, "[[skills.config]]\npath = \"a\"\n[[skills.config]]\npath = \"b\"\n");
  ASSERT_TRUE(sanitizeCopiedCodexConfig(path_));
  EXPECT_EQ(testkit::ReadFile(path_), "");
  // A missing file is fine and stays missing.
  ASSERT_TRUE(fs::Remove(path_));
  ASSERT_TRUE(sanitizeCopiedCodexConfig(path_));
  EXPECT_FALSE(fs::Exists(path_));
}

TEST_F(CodexConfigTest, MultiAgentSwitch) {
  struct Case {
    const char* value;
    bool left_to_user;
  };
  const Case cases[] = {{" YES ", true},    {"1", true},  {"On", true}, {"true", true},
                        {"enabled", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    fx_.sb.env().Set("QUORVANTEL_CODEX_MULTI_AGENT", c.value);
    LogRecorder log;
    const std::string initial = "features.multi_agent = true\n";
    testkit::WriteFile(path_, initial);
    ASSERT_TRUE(ensureCodexMultiAgentConfig(path_, log.logger())) << c.value;
    const char* msg =
        "codex multi-agent: leaving Codex native multi-agent untouched per "
        "QUORVANTEL_CODEX_MULTI_AGENT";
    if (c.left_to_user) {
      EXPECT_EQ(testkit::ReadFile(path_), initial) << c.value;
      EXPECT_EQ(log.Attr("INFO", msg, "config_path"), path_) << c.value;
    } else {
      EXPECT_EQ(testkit::ReadFile(path_), renderQuorVantelMultiAgentBlock(false)) << c.value;
      EXPECT_FALSE(log.Has("INFO", msg)) << c.value;
    }
  }
}

TEST_F(CodexConfigTest, ReadErrorsAreReported) {
  testkit::MakeDirs(path_);  // a directory cannot be read as the configuration
  auto st = ensureCodexSandboxConfig(path_, "workspace-write", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("read config.toml: ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(configureCodexMemoryConfig(path_, false));
  EXPECT_FALSE(sanitizeCopiedCodexConfig(path_));
  EXPECT_FALSE(ensureCodexMultiAgentConfig(path_, log_.logger()));
}

}  // namespace
}  // namespace qv::task::execenv
