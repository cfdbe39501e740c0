/*
 * Runs the listing parsers on literal and fixture text, and the discovery operations end to end
 * against scripted tools installed in the sandbox's bin directory. A scripted tool maps an
 * argument string to its output and exit status and counts the runs, so a test can prove both what
 * was returned and which command forms were tried. An empty executable path makes discovery pick
 * the tool's default command, which is how these tests reach the scripted one. Time limits and
 * cache expiry follow clock_, which moves only when a test advances it.
 */
#include "agent/models/model_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/fs.h"
#include "agent/models/acp_models.h"
#include "tests/support/model_catalogue.h"
#include "agent/plumbing.h"
#include "agent/cli/vuzodave.h"
#include "tests/support/fake_tool.h"

namespace qv::agent::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Fixture(const std::string& rel) { return testkit::ReadFile(ModelsFixture(rel)); }

// Adds nothing to the shared fixture; the separate class gives these tests a suite name apart from
// the CatalogueTest cases in models_test.cc.
class DiscoveryTest : public CatalogueTest {};

// Probes start the tool too, so they get the environment of an agent run: the daemon's own
// secret settings never reach them.
TEST_F(DiscoveryTest, ProbesStartToolsWithoutTheDaemonsSecrets) {
  sandbox_.Env().Set("QUORVANTEL_EXECUTOR_TOKEN", "exec-secret");
  sandbox_.Env().Set("QUORVANTEL_API_KEY", "api-secret");
  // The control value: without it the two absence checks would also pass for a tool started with
  // an empty environment.
  sandbox_.Env().Set("PROBE_VISIBLE", "yes");
  auto tool =
      testkit::InstallFakeTool(sandbox_.Bin(), "probed", "record\nstdout probed 2026.10.0\n");
  const Context ctx = Context::Background();
  // Each entry is a different code path that starts a tool. Results are discarded because only the
  // environment of the started process matters here.
  const std::vector<std::pair<std::string, std::function<void()>>> probes = {
      {"detectCLIVersion", [&] { (void)DetectCLIVersion(ctx, tool.Path); }},
      {"checkVuzodaveVersion",
       [&] { (void)cli::CheckVuzodaveVersion(ctx, tool.Path, std::chrono::seconds(30)); }},
      {"runProbe", [&] { (void)RunProbe(ctx, tool.Path, {"models"}, std::chrono::seconds(30)); }},
      {"discoverACPModels",
       [&] { (void)DiscoverACPModels(ctx, tool.Path, "", "", {"EXTRA=1"}, "qv-acp-", {}); }},
  };
  for (const auto& [name, probe] : probes) {
    // Records pile up over the loop, so the count is taken anew for each probe. Requiring before +
    // 1 shows that this probe started the tool exactly once, and keeps records.back() from reading
    // an earlier probe's record.
    size_t before = testkit::ReadFakeToolRecords(tool).size();
    probe();
    auto records = testkit::ReadFakeToolRecords(tool);
    ASSERT_EQ(records.size(), before + 1) << name << " did not start the tool";
    const auto& env = records.back().Env;
    EXPECT_EQ(env.count("QUORVANTEL_EXECUTOR_TOKEN"), 0u) << name;
    EXPECT_EQ(env.count("QUORVANTEL_API_KEY"), 0u) << name;
    EXPECT_EQ(env.count("PROBE_VISIBLE"), 1u) << name;
  }
}

TEST_F(DiscoveryTest, ListingLinesStopAtAnOverlongLine) {
  // The middle line has 1048577 bytes, one more than 1 MiB. Reading stops there instead of
  // skipping the line, so m2 is lost too, while m1 is kept with its carriage return trimmed.
  std::string listing = "m1\r\n" + std::string((1 << 20) + 1, 'x') + "\nm2\n";
  EXPECT_THAT(IDs(ParseAntigravityModels(listing)), ElementsAre("m1"));
}

TEST_F(DiscoveryTest, CursorListing) {
  auto models = ParseCursorModels(Fixture("models/cursor_list.txt"));
  // ASSERT rather than EXPECT, because the lines below index into the list and would read past its
  // end if it were short.
  ASSERT_THAT(IDs(models), ElementsAre("auto", "gpt-5", "sonnet-4"));
  EXPECT_EQ(models[0].Label, "Auto");
  EXPECT_TRUE(models[0].Default);
  EXPECT_EQ(models[1].Label, "GPT-5");  // the repeated id keeps its first label
  EXPECT_FALSE(models[1].Default);
  EXPECT_EQ(models[2].Label, "Claude 4 Sonnet");
  EXPECT_EQ(models[2].Provider, "cursor");

  // Nothing that counts gives the fixed row.
  EXPECT_THAT(IDs(ParseCursorModels("no separator here\n - leading only\n")), ElementsAre("auto"));
  FakeLister cursor(sandbox_.Bin(), "cursor-agent");
  // A run that exits with 1 and prints nothing, and below it a path that cannot be started, must
  // both end in the fixed row.
  cursor.Answer("--list-models", "", 1);
  EXPECT_THAT(IDs(*DiscoverCursorModels(Context::Background(), "")), ElementsAre("auto"));
  EXPECT_THAT(IDs(*DiscoverCursorModels(Context::Background(), "/no/such/cursor-agent")),
              ElementsAre("auto"));
}

TEST_F(DiscoveryTest, PiListing) {
  auto models = ParsePiModels(Fixture("models/pi_list.txt"));
  ASSERT_THAT(IDs(models), ElementsAre("anthropic/claude-x", "openai/gpt-y"));
  EXPECT_EQ(models[0].Provider, "anthropic");
  EXPECT_EQ(models[1].Provider, "openai");
  EXPECT_EQ(models[1].Label, "openai/gpt-y");
  // An id needs text on both sides of the slash. The last line is a message of the tool that, read
  // as a table row, would give the model "no/models".
  EXPECT_THAT(ParsePiModels("/x\nx/\nno models match pattern foo\n"), IsEmpty());
}

TEST_F(DiscoveryTest, PiListingOnStandardError) {
  FakeLister pi(sandbox_.Bin(), "pi");
  // Standard output holds only blanks, so it must be judged after trimming; a plain test for
  // emptiness would miss the listing on standard error.
  pi.Answer("--list-models", "  \n", 0, "anthropic claude-x\n");
  EXPECT_THAT(IDs(*DiscoverPiModels(Context::Background(), "")), ElementsAre("anthropic/claude-x"));
}

TEST_F(DiscoveryTest, OpencodeListingWithMetadataBlocks) {
  auto models = ParseOpenCodeModels(Fixture("models/opencode_verbose.txt"));
  ASSERT_THAT(IDs(models), ElementsAre("anthropic/claude-x", "openai/gpt-y"));
  EXPECT_EQ(models[0].Provider, "anthropic");
  // The second block of the repeated id applies to the first model as well.
  EXPECT_THAT(Levels(models[0]), ElementsAre("xhigh"));
  // An invalid block attaches nothing, and the walk resumes at the next model line.
  EXPECT_EQ(models[1].Thinking, nullptr);
}

TEST_F(DiscoveryTest, OpencodeModelIDLines) {
  // A slash alone does not make a model line: the heading PROVIDER/MODEL and lines opening with a
  // brace, quote or bracket have one too. Of an accepted line only the first word is the id, so
  // "openai/gpt-5 extra words" gives "openai/gpt-5".
  struct Case {
    std::string Line;
    std::string Id;
  } cases[] = {
      {"anthropic/claude-x", "anthropic/claude-x"},
      {"openai/gpt-5 extra words", "openai/gpt-5"},
      {"PROVIDER/MODEL", ""},
      {"{\"a/b\": 1}", ""},
      {"\"a/b\"", ""},
      {"[a/b]", ""},
      {"no-slash", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOpenCodeModelIDLine(c.Line), c.Id) << c.Line;
}

TEST_F(DiscoveryTest, OpencodeFallsBackToThePlainListing) {
  FakeLister opencode(sandbox_.Bin(), "opencode");
  opencode.Answer("models --verbose", "Error: unknown flag\n", 1);
  opencode.Answer("models", "openai/gpt-y\n", 0);
  EXPECT_THAT(IDs(*DiscoverOpenCodeModels(Context::Background(), "")), ElementsAre("openai/gpt-y"));
  // The count is for the exact argument string: the earlier "models --verbose" run is not
  // included, so 1 means that the plain form ran once.
  EXPECT_EQ(opencode.Calls("models"), 1);
}

TEST_F(DiscoveryTest, VuzodaveJSONForms) {
  // Listing tells a valid but empty answer from text that is no listing at all; both give no
  // models. In the second case "b" has no id and its name is used, the repeated "a" is dropped,
  // and {} is dropped for having neither. A single id of the wrong type, as in {"id":3}, rejects
  // the whole text.
  struct Case {
    std::string Text;
    bool Listing;
    std::vector<std::string> Ids;
  } cases[] = {
      {"[]", true, {}},
      {R"([{"id":"a","name":"Alpha","model":"m"},{"name":"b"},{"id":"a"},{}])", true, {"a", "b"}},
      {R"({"agents":[{"id":"x"}]})", true, {"x"}},
      {R"({"agents":null})", false, {}},
      {R"({"other":[]})", false, {}},
      {R"([{"id":3}])", false, {}},
      {"Error: unknown flag --json", false, {}},
      {"   ", false, {}},
  };
  for (const auto& c : cases) {
    auto [models, listing] = ParseVuzodaveAgentsJSON(c.Text);
    EXPECT_EQ(listing, c.Listing) << c.Text;
    EXPECT_EQ(IDs(models), c.Ids) << c.Text;
  }
  auto [models, listing] = ParseVuzodaveAgentsJSON(R"([{"id":"a","name":"Alpha","model":"m"}])");
  EXPECT_EQ(models[0].Label, "Alpha (m)");
  EXPECT_EQ(models[0].Provider, "vuzodave");
}

TEST_F(DiscoveryTest, VuzodaveTriesTheFormsInOrder) {
  FakeLister v(sandbox_.Bin(), "vuzodave");
  v.Answer("agents list --json", "Error: unknown flag --json\n", 1);
  // An empty JSON list is a real answer, so the search ends here and the two later forms are not
  // run.
  v.Answer("agents list --output json", "[]\n");
  EXPECT_THAT(*DiscoverVuzodaveAgents(Context::Background(), ""), IsEmpty());
  EXPECT_EQ(v.Calls("agents list --json"), 1);
  EXPECT_EQ(v.Calls("agents list --output json"), 1);
  EXPECT_EQ(v.Calls("agents list -o json"), 0);
  EXPECT_EQ(v.Calls("agents list"), 0);
}

TEST_F(DiscoveryTest, VuzodaveTextListing) {
  FakeLister v(sandbox_.Bin(), "vuzodave");
  // All three JSON forms must fail before the text listing is asked for, because an accepted one
  // would end the search.
  for (auto form : {"agents list --json", "agents list --output json", "agents list -o json"}) {
    v.Answer(form, "", 2);
  }
  v.Answer("agents list", Fixture("models/vuzodave_text.txt"));
  auto models = *DiscoverVuzodaveAgents(Context::Background(), "");
  ASSERT_THAT(IDs(models), ElementsAre("main", "helper"));
  EXPECT_EQ(models[0].Label, "main (anthropic/claude-x)");
}

TEST_F(DiscoveryTest, Identifiers) {
  // An identifier starts with an ASCII letter; digits, dots, hyphens, underscores and slashes may
  // follow. A colon or a blank makes the word something else.
  for (std::string ok : {"a", "gpt-5.1", "a/b_c"}) EXPECT_TRUE(IsVuzodaveIdentifier(ok)) << ok;
  for (std::string bad : {"", "5a", "a:", "a b", "-a", "é"}) {
    EXPECT_FALSE(IsVuzodaveIdentifier(bad)) << bad;
  }
}

TEST_F(DiscoveryTest, CodebuddyHelpListing) {
  auto models = ParseCodebuddyModels(Fixture("models/codebuddy_help.txt"));
  ASSERT_THAT(IDs(models), ElementsAre("claude-sonnet-4.6", "gpt-5.5"));
  EXPECT_TRUE(models[0].Default);
  EXPECT_FALSE(models[1].Default);
  EXPECT_EQ(models[0].Label, "Claude Sonnet 4.6");
  EXPECT_EQ(models[1].Label, "GPT 5.5");
  EXPECT_EQ(models[0].Provider, "anthropic");
  EXPECT_EQ(models[1].Provider, "openai");
  // Help text that has the option but names no ids gives an empty list, which lets discovery tell
  // that it needs the fixed list.
  EXPECT_THAT(ParseCodebuddyModels("--model <m> Model to use.\n"), IsEmpty());
}

TEST_F(DiscoveryTest, CodebuddyLabelsAndProviders) {
  // Labels come from the hyphen-separated parts, each with its first letter raised, except for GLM
  // and IOA, which are fully upper case. "hyper-x" shows that starting with "hy" is not enough for
  // the hunyuan provider, which "hy3-pro" gets.
  struct Case {
    std::string Id, Label, Provider;
  } cases[] = {
      {"glm-4.6", "GLM 4.6", "zhipu"},
      {"deepseek-v3-2-volc-ioa", "Deepseek V3 2 Volc IOA", "deepseek"},
      {"hy3-pro", "Hy3 Pro", "hunyuan"},
      {"hyper-x", "Hyper X", ""},
      {"minimax-m2", "Minimax M2", "minimax"},
      {"kimi-k2", "Kimi K2", "kimi"},
      {"gemini-3.1-pro", "Gemini 3.1 Pro", "google"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodebuddyModelLabel(c.Id), c.Label) << c.Id;
    EXPECT_EQ(CodebuddyModelProvider(c.Id), c.Provider) << c.Id;
  }
}

TEST_F(DiscoveryTest, CodebuddyFallsBackAndCachesOnlyARealHelpText) {
  FakeLister cb(sandbox_.Bin(), "codebuddy");
  // This text names no models but is not empty, so it is cached although both discoveries return
  // the fixed list.
  cb.Answer("--help", "Usage: codebuddy\n");
  EXPECT_EQ(IDs(*DiscoverCodebuddyModels(Context::Background(), "")), IDs(CodebuddyStaticModels()));
  EXPECT_EQ(IDs(*DiscoverCodebuddyModels(Context::Background(), "")), IDs(CodebuddyStaticModels()));
  EXPECT_EQ(cb.Calls("--help"), 1);  // cached

  cb.Answer("--help", "", 1);
  // Sixty seconds make the cached text stale, so the next two calls each run the tool: 1 + 2 = 3
  // runs in all.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(CodebuddyHelpOutput(Context::Background(), ""), "");
  EXPECT_EQ(CodebuddyHelpOutput(Context::Background(), ""), "");
  EXPECT_EQ(cb.Calls("--help"), 3);  // an empty text is not kept
  EXPECT_EQ(IDs(*DiscoverCodebuddyModels(Context::Background(), "/no/such/codebuddy")),
            IDs(CodebuddyStaticModels()));
}

TEST_F(DiscoveryTest, AHangingListingEndsAtItsLimit) {
  FakeLister agy(sandbox_.Bin(), "agy");
  agy.Answer("models", "m1\n");
  // Makes the scripted tool hang after printing m1, far beyond the listing's time limit.
  testkit::WriteFile(agy.Path() + ".models.sleep", "60");
  // Declared before the thread that writes it, so it outlives that thread even when an assertion
  // leaves the test early. It is read only after join().
  std::optional<base::Result<std::vector<Model>>> got;
  std::jthread caller([&] { got = DiscoverAntigravityModels(Context::Background(), ""); });
  // The limit must be armed before the clock moves; a timer set after the advance would count from
  // the later time and not fire.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Waits in real time, up to 3000 x 10 ms = 30 s, for the tool's sign that it is sleeping.
  // Advancing earlier could kill it before m1 was printed.
  for (int i = 0; i < 3000 && !base::fs::Exists(agy.Path() + ".models.sleeping"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock_.Advance(std::chrono::seconds(10));
  caller.join();
  ASSERT_TRUE(got && *got);
  // What the tool printed before it was killed still counts.
  EXPECT_THAT(IDs(**got), ElementsAre("m1"));
}

}  // namespace
}  // namespace qv::agent::models
