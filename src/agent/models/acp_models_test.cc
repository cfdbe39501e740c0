/*
 * Runs the protocol discovery against a fake tool and checks both the models returned and the
 * record the fake leaves of its arguments, requests and working directory. The fixture writes the
 * script and its settings under the name of the tool to imitate; a test then calls the matching
 * discovery function and reads the record afterwards. Where the tool stays silent or sends an
 * error, the call runs on a second thread while the test moves a fake clock. The last two tests
 * call the parser and the provider rules directly, without a tool.
 */
#include "agent/models/acp_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/fs.h"
#include "tests/support/model_catalogue.h"

namespace qv::agent::models {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The padded current id must still select "beta", and both the name "unknown" and the empty name
// must give way to the id as label.
constexpr const char* kAnswer =
    R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1","models":{"currentModelId":" beta ",)"
    R"("availableModels":[{"modelId":"alpha","name":"Alpha"},{"modelId":"beta","name":"unknown"},)"
    R"({"modelId":"anthropic:claude-x","name":""}]}}})";

// Script, settings and record sit side by side in the sandbox's Bin(), told apart by the suffixes
// ".acp.json" and ".seen".
class ACPDiscoveryTest : public CatalogueTest {
 protected:
  // Installs the fake protocol tool under `name` with its lines before and after request 2.
  std::string Install(const std::string& name, const std::vector<std::string>& before,
                      const std::vector<std::string>& answer, bool hang = false) {
    // Most tests pass an empty executable path, so `name` has to be the default command of the
    // function under test.
    std::string path = sandbox_.Bin() + "/" + name;
    testkit::WriteFile(path, testkit::ReadFile(ModelsFixture("models/fake_acp.py")), 0755);
    json cfg = {{"before", before}, {"answer", answer}, {"hang", hang}};
    testkit::WriteFile(path + ".acp.json", cfg.dump());
    return path;
  }
  json Seen(const std::string& name) {
    return json::parse(testkit::ReadFile(sandbox_.Bin() + "/" + name + ".seen"));
  }
  // Runs fn on a thread of its own and ends its 12 s wait with the fake clock.
  // `name` is the tool, which must have taken both requests before the clock moves.
  std::vector<Model> RunPastTheAnswerWait(
      const std::string& name, const std::function<base::Result<std::vector<Model>>()>& fn) {
    // Written by the caller thread and read only after join(), so it needs no lock.
    std::optional<base::Result<std::vector<Model>>> got;
    std::jthread caller([&] { got = fn(); });
    // Both timers must exist before the clock moves; one set afterwards would count from the new
    // time and the call would not end.
    EXPECT_TRUE(clock_.WaitForTimers(2));  // the 15 s limit and the 12 s wait
    // Polls in real time, for about 30 s at most (3000 times 10 ms).
    for (int i = 0; i < 3000 && !base::fs::Exists(sandbox_.Bin() + "/" + name + ".seen"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Twelve seconds end the answer wait while the overall limit still has three to go, so it is
    // the shorter timer that is tested.
    clock_.Advance(std::chrono::seconds(12));
    caller.join();
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : std::vector<Model>{};
  }
};

TEST_F(ACPDiscoveryTest, ReadsTheAnswerToSessionNew) {
  // The lines before the answer must all be skipped, among them a request that reuses id 2 and an
  // answer whose id is 2.0, whose model "no" must not show up. The error with id 2 must not end
  // the reading either, as the real answer follows it.
  Install(
      "kimi",
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})",
       R"({"jsonrpc":"2.0","method":"session/update","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"method":"fs/read_text_file","params":{}})",
       R"({"jsonrpc":"2.0","id":2.0,"result":{"models":{"availableModels":[{"modelId":"no"}]}}})",
       R"({"jsonrpc":"2.0","id":"x","result":{}})", "not json", ""},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"later"}})", kAnswer});
  auto models = *DiscoverKimiModels(Context::Background(), "");
  ASSERT_THAT(IDs(models), ElementsAre("alpha", "beta", "anthropic:claude-x"));
  EXPECT_EQ(models[0].Label, "Alpha");
  EXPECT_EQ(models[1].Label, "beta");
  EXPECT_EQ(models[2].Label, "anthropic:claude-x");
  EXPECT_EQ(models[2].Provider, "anthropic");
  EXPECT_EQ(models[0].Provider, "");
  EXPECT_FALSE(models[0].Default);
  EXPECT_TRUE(models[1].Default);

  json seen = Seen("kimi");
  EXPECT_EQ(seen["argv"], json::array({"acp"}));
  // Compared byte for byte: nlohmann::json writes object keys in sorted order, and each request
  // ends with a newline.
  EXPECT_EQ(seen["requests"][0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
            R"("clientInfo":{"name":"quorvantel-model-discovery","version":"0.1.0"},)"
            R"("protocolVersion":1}})"
            "\n");
  // The directory name differs from run to run, so the expected request is built from the recorded
  // one.
  std::string cwd = seen["cwd"];
  EXPECT_EQ(seen["requests"][1], json({{"id", 2},
                                       {"jsonrpc", "2.0"},
                                       {"method", "session/new"},
                                       {"params", {{"cwd", cwd}, {"mcpServers", json::array()}}}})
                                         .dump() +
                                     "\n");
  EXPECT_TRUE(seen["cwd_existed"]);
  EXPECT_NE(base::fs::Base(cwd).find("quorvantel-kimi-discovery-"), std::string::npos);
  EXPECT_FALSE(base::fs::Exists(cwd));
}

TEST_F(ACPDiscoveryTest, AnErrorAnswerWaitsOutTheTimerForNothing) {
  // The tool has to stay alive here, because its exit would end the call before the clock is
  // moved.
  Install("hermes", {}, {R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no"}})"},
          /*hang=*/true);
  auto models = RunPastTheAnswerWait(
      "hermes", [] { return DiscoverHermesModels(Context::Background(), ""); });
  EXPECT_THAT(models, IsEmpty());
  json seen = Seen("hermes");
  EXPECT_EQ(seen["yolo"], "1");
  EXPECT_FALSE(base::fs::Exists(seen["cwd"].get<std::string>()));
}

TEST_F(ACPDiscoveryTest, CopilotFallsBackWhenTheToolNeverAnswers) {
  Install("copilot", {}, {}, /*hang=*/true);
  auto models = RunPastTheAnswerWait(
      "copilot", [] { return DiscoverCopilotModels(Context::Background(), ""); });
  EXPECT_EQ(IDs(models), IDs(CopilotStaticModels()));
  EXPECT_EQ(Seen("copilot")["argv"], json::array({"--acp"}));
  // A missing tool falls back too.
  EXPECT_EQ(IDs(*DiscoverCopilotModels(Context::Background(), "/no/such/copilot")),
            IDs(CopilotStaticModels()));
}

TEST_F(ACPDiscoveryTest, CopilotInfersMissingProviders) {
  // The answer carries no "jsonrpc" member and is still accepted. A provider written before a
  // colon is kept, and an id that fits no rule leaves the provider empty.
  Install("copilot", {},
          {R"({"id":2,"result":{"models":{"availableModels":[{"modelId":"gpt-5"},)"
           R"({"modelId":"claude-sonnet-4"},{"modelId":"xai:grok-9"},{"modelId":"mystery"}]}}})"});
  auto models = *DiscoverCopilotModels(Context::Background(), "");
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].Provider, "openai");
  EXPECT_EQ(models[1].Provider, "anthropic");
  EXPECT_EQ(models[2].Provider, "xai");
  EXPECT_EQ(models[3].Provider, "");
}

TEST_F(ACPDiscoveryTest, ZeltoDropsThePreviewModel) {
  Install("zeltocli", {},
          {R"({"id":2,"result":{"models":{"availableModels":[{"modelId":"a"},)"
           R"({"modelId":"yvra3.8-max-preview"},{"modelId":"b"}]}}})"});
  EXPECT_THAT(IDs(*DiscoverZeltoModels(Context::Background(), "")), ElementsAre("a", "b"));
  EXPECT_EQ(Seen("zeltocli")["argv"], json::array({"--yolo", "--acp"}));
}

TEST_F(ACPDiscoveryTest, ToolThatExitsGivesNothing) {
  // No clock is moved: the exit of the tool alone must end the call.
  Install("traecli", {}, {});
  EXPECT_THAT(*DiscoverTraecliModels(Context::Background(), ""), IsEmpty());
  EXPECT_EQ(Seen("traecli")["argv"], json::array({"acp", "serve", "--yolo"}));
  EXPECT_THAT(*DiscoverKiroModels(Context::Background(), ""), IsEmpty());  // not installed
}

TEST(ParseACPSessionNewModels, Forms) {
  // An empty DefaultID means that no model is marked. The cases cover the fall back from an empty
  // or blank camel-case field to its snake-case twin, the dropping of repeated and blank ids, and
  // values of the wrong type, which give an empty list.
  struct Case {
    std::string Result;
    std::vector<std::string> Ids;
    std::string DefaultID;
  } cases[] = {
      {R"({"models":{"availableModels":[],"available_models":[{"model_id":"a"}],
           "current_model_id":"a"}})",
       {"a"},
       "a"},
      {R"({"models":{"availableModels":[{"modelId":"  ","model_id":"b"},{"modelId":"b"},
           {"modelId":""}]}})",
       {"b"},
       ""},
      {R"({"models":{"availableModels":[{"modelId":":x"}],"currentModelId":"",
           "current_model_id":":x"}})",
       {":x"},
       ":x"},
      {R"({"models":{"availableModels":"nope"}})", {}, ""},
      {R"({"other":1})", {}, ""},
      {R"([1,2])", {}, ""},
  };
  for (const auto& c : cases) {
    auto models = ParseACPSessionNewModels(json::parse(c.Result));
    std::vector<std::string> ids;
    std::string def;
    for (const auto& m : models) {
      ids.push_back(m.ID);
      if (m.Default) def = m.ID;
      if (m.ID == ":x") {
        EXPECT_EQ(m.Provider, "");
      }
    }
    EXPECT_EQ(ids, c.Ids) << c.Result;
    EXPECT_EQ(def, c.DefaultID) << c.Result;
  }
}

// An "o" id needs digits that run to the end or to a dash: "o3" and "o4-mini" match, "o" and "o3x"
// do not.
TEST(InferCopilotProvider, Rules) {
  struct Case {
    std::string Id, Provider;
  } cases[] = {
      {"gpt-4.1", "openai"},
      {"o3", "openai"},
      {"o4-mini", "openai"},
      {"o", ""},
      {"o3x", ""},
      {"claude-opus", "anthropic"},
      {"gemini-2", "google"},
      {"grok-4", "xai"},
      {"llama", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InferCopilotProvider(c.Id), c.Provider) << c.Id;
}

}  // namespace
}  // namespace qv::agent::models
