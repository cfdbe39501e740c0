/*
 * Pins the exact text that the codex configuration steps produce, using the Render functions to
 * build the expected blocks. Whole-sequence tests go through Run, which applies the three steps
 * three times and returns the text after the first pass; the others write a file and call a single
 * step. Expected texts read in reverse order of application, since every later step puts its root
 * block above the earlier ones.
 */
#include "task/execenv/codex_config.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "task/execenv/codex_blocks.h"
#include "tests/support/agent_home.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {
namespace {

namespace fs = base::fs;

// Rendered with the same mode and network flag that ApplyBlocks passes, so it can be compared
// literally.
const std::string kSandbox = RenderQuorVantelManagedBlock("workspace-write", true);

// The three block steps in the order the codex home applies them.
void ApplyBlocks(const std::string& path, bool keep_native, const base::log::Logger& log) {
  // ASSERT macros need a function returning void, which is why this is separate from Run; a
  // failure skips the remaining steps but does not stop Run.
  ASSERT_TRUE(EnsureCodexSandboxConfig(path, "workspace-write", true));
  ASSERT_TRUE(EnsureCodexMultiAgentConfig(path, log));
  ASSERT_TRUE(ConfigureCodexMemoryConfig(path, keep_native));
}

class CodexConfigTest : public ::testing::Test {
 protected:
  HomeFixture fx_{false};
  LogRecorder log_;
  std::string path_ = fx_.Sb.Join("config.toml");

  // An empty initial text writes no file at all, so Run("") covers the missing-file case.
  std::string Run(const std::string& initial, bool keep_native = false) {
    if (!initial.empty()) testkit::WriteFile(path_, initial);
    ApplyBlocks(path_, keep_native, log_.Logger());
    std::string once = testkit::ReadFile(path_);
    // Over a file that already holds the blocks nothing piles up: at most the blank lines next
    // to a block settle on the second pass, after which the text stays as it is.
    ApplyBlocks(path_, keep_native, log_.Logger());
    std::string twice = testkit::ReadFile(path_);
    ApplyBlocks(path_, keep_native, log_.Logger());
    // The comparison is between passes two and three, not one and two, because the first rerun may
    // still remove a blank line.
    EXPECT_EQ(testkit::ReadFile(path_), twice);
    size_t blocks = 0;
    for (size_t i = twice.find("# BEGIN "); i != std::string::npos;
         i = twice.find("# BEGIN ", i + 1)) {
      ++blocks;
    }
    // Two blocks are the sandbox and multi-agent ones; the memory feature and memory config blocks
    // make four.
    EXPECT_EQ(blocks, keep_native ? 2u : 4u);
    return once;
  }
};

TEST_F(CodexConfigTest, MissingFileGetsAllBlocksAtTheTop) {
  // The two memory blocks are written as one prefix, so no blank line separates them, while each
  // of the other steps adds one below its own block.
  EXPECT_EQ(Run(""), RenderQuorVantelMemoryFeatureBlock(false) +
                         RenderQuorVantelMemoryConfigBlock(false) + "\n" +
                         RenderQuorVantelMultiAgentBlock(false) + "\n" + kSandbox);
  auto info = fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode, 0644u);
}

TEST_F(CodexConfigTest, KeepNativeMemoryWritesNoMemoryBlocks) {
  EXPECT_EQ(Run("", true), RenderQuorVantelMultiAgentBlock(false) + "\n" + kSandbox);
}

TEST_F(CodexConfigTest, FeaturesTableReceivesInTableBlocks) {
  // Both in-table blocks are inserted right under the header. Memory runs after multi-agent and
  // therefore lands above it; without a "[memories]" table its config block goes to the top of the
  // file.
  EXPECT_EQ(Run("[features]\nweb_search = true\n"),
            RenderQuorVantelMemoryConfigBlock(false) + "\n" + kSandbox + "\n[features]\n" +
                RenderQuorVantelMemoryFeatureBlock(true) + RenderQuorVantelMultiAgentBlock(true) +
                "web_search = true\n");
}

TEST_F(CodexConfigTest, BlankLineAfterFeaturesHeaderSurvivesBelowMultiAgentBlock) {
  // The memory injection drops blank lines only directly below the header. By then the multi-agent
  // block stands there, so the user's blank line is out of its reach.
  EXPECT_EQ(Run("[features]\n\nweb_search = true\n"),
            RenderQuorVantelMemoryConfigBlock(false) + "\n" + kSandbox + "\n[features]\n" +
                RenderQuorVantelMemoryFeatureBlock(true) + RenderQuorVantelMultiAgentBlock(true) +
                "\nweb_search = true\n");
}

TEST_F(CodexConfigTest, ExistingSandboxBlockSkipsLegacyStrip) {
  testkit::WriteFile(path_, kSandbox + "sandbox_mode = \"read-only\"\n");
  ASSERT_TRUE(EnsureCodexSandboxConfig(path_, "workspace-write", true));
  // The user's line survives because the file already held a block; the same line is dropped in
  // the next test, where there is none.
  EXPECT_EQ(testkit::ReadFile(path_), kSandbox + "\nsandbox_mode = \"read-only\"\n");
}

TEST_F(CodexConfigTest, LegacySandboxSettingsAreReplaced) {
  testkit::WriteFile(path_,
                     "sandbox_mode = \"read-only\"\n[sandbox_workspace_write]\nnetwork_access = "
                     "false\n[tui]\ntheme = \"x\"\n");
  ASSERT_TRUE(EnsureCodexSandboxConfig(path_, "workspace-write", true));
  // The legacy table goes up to the next header, so "[tui]" and its key stay.
  EXPECT_EQ(testkit::ReadFile(path_), kSandbox + "\n[tui]\ntheme = \"x\"\n");
}

TEST_F(CodexConfigTest, KeepNativeRemovesOnlyTheDaemonsMemoryBlocks) {
  testkit::WriteFile(path_, RenderQuorVantelMemoryConfigBlock(false) + "[features]\n" +
                                RenderQuorVantelMemoryFeatureBlock(true) + "memories = true\n");
  ASSERT_TRUE(ConfigureCodexMemoryConfig(path_, true));
  // Nothing is added here, and the user's own "memories = true" is not treated as a line of the
  // daemon's.
  EXPECT_EQ(testkit::ReadFile(path_), "[features]\nmemories = true\n");
}

TEST_F(CodexConfigTest, SkillsOnlyFileBecomesEmpty) {
  testkit::WriteFile(path_, "[[skills.config]]\npath = \"a\"\n[[skills.config]]\npath = \"b\"\n");
  ASSERT_TRUE(SanitizeCopiedCodexConfig(path_));
  EXPECT_EQ(testkit::ReadFile(path_), "");
  // A missing file is fine and stays missing.
  ASSERT_TRUE(fs::Remove(path_));
  // Missing and empty are the same text to the sanitizer, so it has nothing to write and creates
  // no file.
  ASSERT_TRUE(SanitizeCopiedCodexConfig(path_));
  EXPECT_FALSE(fs::Exists(path_));
}

TEST_F(CodexConfigTest, MultiAgentSwitch) {
  struct Case {
    const char* Value;
    bool LeftToUser;
  };
  // " YES " passes after trimming and lower-casing; "enabled" is not among the accepted words and
  // counts as no.
  const Case cases[] = {{" YES ", true},    {"1", true},  {"On", true}, {"true", true},
                        {"enabled", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    fx_.Sb.Env().Set("QUORVANTEL_CODEX_MULTI_AGENT", c.Value);
    // A fresh recorder for each case keeps the message of an earlier "left to user" case from
    // failing the absence check below.
    LogRecorder log;
    const std::string initial = "features.multi_agent = true\n";
    testkit::WriteFile(path_, initial);
    ASSERT_TRUE(EnsureCodexMultiAgentConfig(path_, log.Logger())) << c.Value;
    const char* msg =
        "codex multi-agent: leaving Codex native multi-agent untouched per "
        "QUORVANTEL_CODEX_MULTI_AGENT";
    if (c.LeftToUser) {
      EXPECT_EQ(testkit::ReadFile(path_), initial) << c.Value;
      EXPECT_EQ(log.Attr("INFO", msg, "config_path"), path_) << c.Value;
    } else {
      // Once the user's only line is stripped no text remains, so the block stands alone without a
      // trailing blank line.
      EXPECT_EQ(testkit::ReadFile(path_), RenderQuorVantelMultiAgentBlock(false)) << c.Value;
      EXPECT_FALSE(log.Has("INFO", msg)) << c.Value;
    }
  }
}

TEST_F(CodexConfigTest, ReadErrorsAreReported) {
  testkit::MakeDirs(path_);  // a directory cannot be read as the configuration
  auto st = EnsureCodexSandboxConfig(path_, "workspace-write", true);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(st.error().Message().rfind("read config.toml: ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(ConfigureCodexMemoryConfig(path_, false));
  EXPECT_FALSE(SanitizeCopiedCodexConfig(path_));
  EXPECT_FALSE(EnsureCodexMultiAgentConfig(path_, log_.Logger()));
}

}  // namespace
}  // namespace qv::task::execenv
