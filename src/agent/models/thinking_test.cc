/*
 * Checks thinking levels mostly end to end: fake executables in a sandbox give fixed answers,
 * ListModels runs them, and the attached levels are compared. The fakes count their calls, which
 * is how a cached answer is told from a fresh run, and an adjustable clock moves entries to and
 * past their expiry. The help, JSON and title-case functions are also called directly on small
 * inputs. A fake's answers must be set before the listing that is meant to see them.
 */
#include "agent/models/thinking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/model_catalogue.h"

namespace qv::agent::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Fixture(const std::string& rel) { return testkit::ReadFile(ModelsFixture(rel)); }

class ThinkingTest : public CatalogueTest {};

// No fake is installed, so the help run fails and the three fallback levels apply. They survive
// the narrowing because every row of the per-model table contains them.
TEST_F(ThinkingTest, ClaudeWithoutTheToolGetsTheBasicLevels) {
  auto models = *ListModels(Context::Background(), "claude", "");
  for (const auto& m : models) {
    EXPECT_THAT(Levels(m), ElementsAre("low", "medium", "high")) << m.ID;
    EXPECT_EQ(m.Thinking->DefaultLevel, "medium");
  }
}

TEST_F(ThinkingTest, ClaudeHelpLevelsAreNarrowedPerModelAndCached) {
  FakeLister claude(sandbox_.Bin(), "claude");
  claude.Answer("--version", "2.1.0 (Claude Code)\n");
  claude.Answer("--help", Fixture("models/claude_help.txt"));
  auto models = *ListModels(Context::Background(), "claude", "");
  struct Case {
    std::string Id;
    std::vector<std::string> Levels;
  } cases[] = {
      {"claude-opus-4-8", {"low", "medium", "high", "xhigh", "max"}},
      {"claude-opus-4-7", {"low", "medium", "high", "xhigh", "max"}},
      {"claude-opus-4-6", {"low", "medium", "high", "xhigh", "max"}},
      {"claude-sonnet-4-6", {"low", "medium", "high", "max"}},
      {"claude-sonnet-4-5", {"low", "medium", "high", "max"}},
      {"claude-haiku-4-5-20251001", {"low", "medium", "high"}},
      {"claude-sonnet-5", {"low", "medium", "high", "xhigh", "max"}},
      {"claude-fable-5", {"low", "medium", "high", "xhigh", "max"}},
  };
  // Each model gets the help list cut down to its row, so claude-sonnet-4-6 loses "xhigh".
  // claude-sonnet-5 and claude-fable-5 have no row and keep all five levels.
  for (const auto& c : cases) EXPECT_EQ(Levels(Find(models, c.Id)), c.Levels) << c.Id;
  // Index 3 is "xhigh", whose label comes from the table and not from title-casing.
  EXPECT_EQ(Find(models, "claude-opus-4-8").Thinking->SupportedLevels[3].Label, "Extra high");

  // Within 10 minutes the same version is answered from the cache; the version is read anyway.
  clock_.Advance(std::chrono::minutes(10));
  // The clock stands exactly at the entry's expiry, which still counts as fresh; one second later
  // it would not.
  ListModels(Context::Background(), "claude", "");
  EXPECT_EQ(claude.Calls("--help"), 1);
  EXPECT_EQ(claude.Calls("--version"), 2);
  // A new version is a new key.
  claude.Answer("--version", "2.2.0 (Claude Code)\n");
  ListModels(Context::Background(), "claude", "");
  EXPECT_EQ(claude.Calls("--help"), 2);
  // And past 10 minutes the entry is stale.
  clock_.Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  // The entry for 2.2.0 was stored at minute 10 and runs out at minute 20; the clock now reads one
  // second past that.
  ListModels(Context::Background(), "claude", "");
  EXPECT_EQ(claude.Calls("--help"), 3);
}

TEST_F(ThinkingTest, ClaudeHelpVariants) {
  struct Case {
    std::string Help;
    std::vector<std::string> Levels;
  } cases[] = {
      {"  --effort <level>  Effort level (low, high)\n", {"low", "high"}},
      {"  --effort  set the effort\n", {"low", "medium", "high", "xhigh", "max"}},
      {"  --model <m>\n", {}},
      {"  --effort (low, , medium, low)\n", {"low", "medium", "low"}},
  };
  // Covers a plain list, the option without a list (all five levels), no such option (none), and a
  // list with a blank part and a repeated level, where only the blank is dropped.
  for (const auto& c : cases) EXPECT_EQ(ClaudeEffortLevelsFromHelp(c.Help), c.Levels) << c.Help;

  FakeLister claude(sandbox_.Bin(), "claude");
  claude.Answer("--help", "  --effort <level>  Effort level (low, high)\n");
  auto models = *ListModels(Context::Background(), "claude", "");
  // Every per-model row contains both levels, so the result does not depend on which model comes
  // first.
  EXPECT_THAT(Levels(models[0]), ElementsAre("low", "high"));
  EXPECT_EQ(models[0].Thinking->DefaultLevel, "medium");
}

TEST_F(ThinkingTest, ClaudeHelpWithoutEffortGivesNoLevelsAndIsRemembered) {
  FakeLister claude(sandbox_.Bin(), "claude");
  claude.Answer("--help", "Usage: claude\n");
  // The second round has to be answered by the empty table stored in the first; if empty results
  // were not cached, the help count below would be 2.
  for (int i = 0; i < 2; ++i) {
    auto models = *ListModels(Context::Background(), "claude", "");
    for (const auto& m : models) {
      EXPECT_EQ(m.Thinking, nullptr) << m.ID;
    }
  }
  EXPECT_EQ(claude.Calls("--help"), 1);
}

TEST_F(ThinkingTest, CodexBundledModels) {
  FakeLister codex(sandbox_.Bin(), "codex");
  codex.Answer("debug models --bundled", Fixture("models/codex_debug_models.json"));
  auto models = *ListModels(Context::Background(), "codex", "");
  const Model& m = Find(models, "gpt-5.5");
  ASSERT_NE(m.Thinking, nullptr);
  EXPECT_EQ(m.Thinking->DefaultLevel, "medium");
  // The third field is the description, taken over from the tool's JSON; claude and codebuddy
  // leave it empty.
  EXPECT_EQ(
      m.Thinking->SupportedLevels,
      (std::vector<ThinkingLevel>{
          {"low", "Low", "Fast"}, {"medium", "Medium", "Balanced"}, {"high", "High", "Deep"}}));
  for (const auto& other : models) {
    if (other.ID != "gpt-5.5") {
      EXPECT_EQ(other.Thinking, nullptr) << other.ID;
    }
  }
  EXPECT_EQ(IDs(models), IDs(CodexStaticModels()));  // the unlisted slug adds nothing

  // Unreadable output and a failing run give no levels.
  EXPECT_THAT(ParseCodexDebugModels("not json"), IsEmpty());
  // A slug of the wrong type, a number here, must not produce an entry.
  EXPECT_THAT(ParseCodexDebugModels(R"({"models":[{"slug":5}]})"), IsEmpty());
  // Without this the table from the successful run would be served from the cache and the failing
  // run would never take place.
  ResetModelCachesForTesting();
  // The output is the same readable JSON as before, so missing levels show that the run's outcome
  // counts and not just its text.
  codex.Answer("debug models --bundled", Fixture("models/codex_debug_models.json"), 1);
  auto failed = *ListModels(Context::Background(), "codex", "");
  for (const auto& other : failed) {
    EXPECT_EQ(other.Thinking, nullptr);
  }
}

TEST_F(ThinkingTest, CodebuddyLevelsAreSharedByEveryModel) {
  FakeLister cb(sandbox_.Bin(), "codebuddy");
  cb.Answer("--help", Fixture("models/codebuddy_help.txt"));
  auto models = *ListModels(Context::Background(), "codebuddy", "");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_THAT(Levels(models[0]), ElementsAre("low", "high"));
  // Compares the pointers, not the contents: both models must hold the same object.
  EXPECT_EQ(models[0].Thinking, models[1].Thinking);
  EXPECT_EQ(models[0].Thinking->DefaultLevel, "medium");
  // The help text was read once for the models and the levels together.
  EXPECT_EQ(cb.Calls("--help"), 1);
}

TEST_F(ThinkingTest, CodebuddyWithoutEffortListGetsTheDefaultLevels) {
  FakeLister cb(sandbox_.Bin(), "codebuddy");
  // The bracketed list belongs to --model. The effort pattern needs "--effort" in front, so it
  // finds nothing and the four fixed levels apply.
  cb.Answer("--help", "--model <m> Currently supported: (glm-4.6)\n");
  auto models = *ListModels(Context::Background(), "codebuddy", "");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_THAT(Levels(models[0]), ElementsAre("low", "medium", "high", "xhigh"));
  EXPECT_EQ(models[0].Thinking->SupportedLevels[3].Label, "Extra high");
}

TEST_F(ThinkingTest, OpencodeVariants) {
  // Empty Levels stand for a model whose Thinking stays null.
  struct Case {
    std::string Block;
    std::vector<std::string> Levels;
    std::vector<std::string> Labels;
  } cases[] = {
      {R"({"reasoning":false,"variants":{"high":{},"low":{},"custom-mode":{},"max":{"disabled":true}}})",
       {"low", "high", "custom-mode"},
       {"Low", "High", "Custom Mode"}},
      {R"({"reasoning":false,"variants":{"fast":{},"slow":{}}})", {}, {}},
      {R"({"reasoning":false,"variants":{"fast":{"reasoningEffort":"x"},"alpha":{}}})",
       {"alpha", "fast"},
       {"Alpha", "Fast"}},
      {R"({"reasoning":true,"variants":{"zeta":{},"none":{},"xhigh":{}}})",
       {"none", "xhigh", "zeta"},
       {"None", "Extra high", "Zeta"}},
      {R"({"reasoning":"yes","variants":{"low":{}}})", {}, {}},
  };
  // The first block passes on known level names and drops the disabled "max"; the second shows no
  // sign of reasoning. In the third, the effort on "fast" admits "alpha" too. The last has a
  // string where a boolean belongs, so the whole block is ignored.
  for (const auto& c : cases) {
    Model m{"p/m", "p/m", "p", false, nullptr};
    AnnotateOpenCodeModelMetadata(m, c.Block);
    EXPECT_EQ(Levels(m), c.Levels) << c.Block;
    std::vector<std::string> labels;
    if (m.Thinking) {
      EXPECT_EQ(m.Thinking->DefaultLevel, "");
      for (const auto& l : m.Thinking->SupportedLevels) labels.push_back(l.Label);
    }
    EXPECT_EQ(labels, c.Labels) << c.Block;
  }
}

// A space and a dot start a new word, an underscore does not, and letters inside a word keep their
// case.
TEST(TitleCase, UpperCasesEveryWord) {
  EXPECT_EQ(TitleCase("ultra"), "Ultra");
  EXPECT_EQ(TitleCase("deep think.v2"), "Deep Think.V2");
  EXPECT_EQ(TitleCase("snake_case"), "Snake_case");
  EXPECT_EQ(TitleCase("mIxed"), "MIxed");
}

}  // namespace
}  // namespace qv::agent::models
