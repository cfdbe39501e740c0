/*
 * Checks ListModels from the caller's side: type matching, the fixed tables, what the cache keeps
 * and for how long, and the JSON form of a model. Scripted tools count their runs, so a cache hit
 * shows as a count that did not grow. The fixture's clock is advanced by hand, which allows a
 * check at the exact second of expiry.
 */
#include "agent/models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/models/model_discovery.h"
#include "tests/support/model_catalogue.h"

namespace qv::agent::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(CatalogueTest, UnknownAgentTypesFail) {
  // Near misses of real types: matching ignores neither case nor a trailing blank, and the empty
  // string is no default.
  for (std::string type : {"Claude", "claude ", "", "openclaw"}) {
    auto models = ListModels(Context::Background(), type, "");
    ASSERT_FALSE(models) << type;
    EXPECT_EQ(models.error().Message(), "unknown agent type: " + base::text::Quote(type));
  }
}

TEST_F(CatalogueTest, FixedListsKeepTheirOrderAndOneDefault) {
  auto claude = ListModels(Context::Background(), "claude", "");
  ASSERT_TRUE(claude);
  EXPECT_THAT(IDs(*claude),
              ElementsAre("claude-sonnet-5", "claude-sonnet-4-6", "claude-fable-5",
                          "claude-opus-4-8", "claude-opus-4-7", "claude-haiku-4-5-20251001",
                          "claude-opus-4-6", "claude-sonnet-4-5"));
  auto codex = ListModels(Context::Background(), "codex", "");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->size(), 8u);
  for (const auto& [list, def] : {std::pair{*claude, "claude-sonnet-4-6"}, {*codex, "gpt-5.5"}}) {
    // Comparing the flag in every row catches a second default as well as a missing one.
    for (const auto& m : list) EXPECT_EQ(m.Default, m.ID == def) << m.ID;
  }
  EXPECT_EQ(CopilotStaticModels().size(), 12u);
  EXPECT_EQ(CodebuddyStaticModels()[4].Label, "Deepseek V3 2 Volc IOA");
}

TEST_F(CatalogueTest, FixedListsAreFreshCopies) {
  auto first = ListModels(Context::Background(), "claude", "");
  ASSERT_TRUE(first);
  (*first)[0].Label = "changed";
  (*first)[0].Thinking.reset();
  // The first list had its label and its thinking pointer changed, so this call passes only if it
  // builds new models instead of handing out shared ones.
  auto second = ListModels(Context::Background(), "claude", "");
  EXPECT_EQ((*second)[0].Label, "Claude Sonnet 5");
  EXPECT_NE((*second)[0].Thinking, nullptr);
}

TEST_F(CatalogueTest, DiscoveryIsCachedForSixtySeconds) {
  FakeLister agy(sandbox_.Bin(), "agy");
  // Three lines are not blank, but "  m1  " trims to an id already seen, which leaves two models.
  agy.Answer("models", "m1\n\n  m1  \nm2\n");
  auto first = ListModels(Context::Background(), "antigravity", "");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ID, "m1");
  EXPECT_EQ((*first)[0].Label, "m1");
  EXPECT_EQ((*first)[0].Provider, "antigravity");
  EXPECT_EQ((*first)[1].ID, "m2");

  clock_.Advance(std::chrono::seconds(59));
  // Another executable shares the one antigravity entry.
  EXPECT_EQ(ListModels(Context::Background(), "antigravity", agy.Path())->size(), 2u);
  // The entry is 59 s old and still fresh, so the call with an explicit path was answered without
  // a run.
  EXPECT_EQ(agy.Calls("models"), 1);

  clock_.Advance(std::chrono::seconds(1));  // exactly at the expiry
  EXPECT_EQ(ListModels(Context::Background(), "antigravity", "")->size(), 2u);
  // At 59 + 1 = 60 s the entry no longer counts as fresh, hence the second run.
  EXPECT_EQ(agy.Calls("models"), 2);
}

TEST_F(CatalogueTest, AnEmptyDiscoveryIsAskedAgainEveryTime) {
  FakeLister agy(sandbox_.Bin(), "agy");
  agy.Answer("models", "", 1);
  // An empty result is not stored, so each round must run the tool: two rounds, two calls.
  for (int i = 0; i < 2; ++i) {
    auto models = ListModels(Context::Background(), "antigravity", "");
    ASSERT_TRUE(models);
    EXPECT_THAT(*models, IsEmpty());
  }
  EXPECT_EQ(agy.Calls("models"), 2);
  // A missing tool is no error either.
  EXPECT_THAT(*ListModels(Context::Background(), "pi", ""), IsEmpty());
}

TEST_F(CatalogueTest, OpencodeEntriesAreKeptPerExecutable) {
  testkit::MakeDirs(sandbox_.Join("a"));
  testkit::MakeDirs(sandbox_.Join("b"));
  FakeLister a(sandbox_.Join("a"), "opencode");
  FakeLister b(sandbox_.Join("b"), "opencode");
  a.Answer("models --verbose", "anthropic/from-a\n");
  b.Answer("models --verbose", "anthropic/from-b\n");
  // The first round fills both entries and the second must be served from them, as the counts of 1
  // below show. With one shared key, b would already get a's list in the first round.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(IDs(*ListModels(Context::Background(), "opencode", a.Path())),
                ElementsAre("anthropic/from-a"));
    EXPECT_THAT(IDs(*ListModels(Context::Background(), "opencode", b.Path())),
                ElementsAre("anthropic/from-b"));
  }
  EXPECT_EQ(a.Calls("models --verbose"), 1);
  EXPECT_EQ(b.Calls("models --verbose"), 1);
  EXPECT_EQ(DiscoveryCacheKey("opencode", a.Path()), "opencode:" + a.Path());
  EXPECT_EQ(DiscoveryCacheKey("opencode", ""), "opencode");
}

TEST_F(CatalogueTest, CachedDiscoveryStoresNoFailure) {
  // Counts how often the function really ran; a stored failure would leave it at 1 after two
  // calls.
  int runs = 0;
  auto failing = [&]() -> base::Result<std::vector<Model>> {
    ++runs;
    return base::Fail(Error::New("boom"));
  };
  EXPECT_FALSE(CachedDiscovery("k", failing));
  EXPECT_FALSE(CachedDiscovery("k", failing));
  EXPECT_EQ(runs, 2);
}

// Uses no fixture, since serialising needs neither tools nor a clock.
TEST(ModelJSON, LeavesOutEmptyMembers) {
  Model plain{"m", "M", "", false, nullptr};
  EXPECT_EQ(nlohmann::json(plain).dump(), R"({"id":"m","label":"M"})");
  // The library sorts object keys, so the expected text is alphabetical and not in the order of
  // assignment. "Low" has an empty description and shows the key left out inside a nested level,
  // next to "High", which has one.
  Model full{"m", "M", "p", true,
             std::make_shared<const ModelThinking>(
                 ModelThinking{{{"low", "Low", ""}, {"high", "High", "deep"}}, "low"})};
  EXPECT_EQ(nlohmann::json(full).dump(),
            R"({"default":true,"id":"m","label":"M","provider":"p","thinking":{"default_level":)"
            R"("low","supported_levels":[{"label":"Low","value":"low"},)"
            R"({"description":"deep","label":"High","value":"high"}]}})");
}

}  // namespace
}  // namespace qv::agent::models
