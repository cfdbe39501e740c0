#include "agent/cli/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CursorArgsTest, ForkResumeAndFilteredCustomArgs) {
  CapturingLogger log;
  struct Case {
    std::string name;
    ExecOptions opts;
    std::vector<std::string> want;
  };
  const std::string prompt = "  fix it\n";
  std::vector<Case> cases = {
      {"plain prompt kept as given",
       {},
       {"-p", prompt, "--output-format", "stream-json", "--yolo"}},
      {"fork asks a side question in the resumed session",
       {.Cwd = "/w", .Model = " m1", .ResumeSessionID = "s1", .ForkSession = true},
       {"-p", "/btw fix it", "--output-format", "stream-json", "--yolo", "--workspace", "/w",
        "--model", " m1", "--resume", "s1"}},
      {"custom args cannot repeat the protocol flags",
       {.CustomArgs = {"-p", "--output-format", "json", "--yolo", "--force", "'quoted'"}},
       {"-p", prompt, "--output-format", "stream-json", "--yolo", "--force", "quoted"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(buildCursorArgs(prompt, log.logger(), c.opts), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(CursorLineTest, NormalizeStripsLabels) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"   ", ""},
      {R"(  {"type":"x"}  )", R"({"type":"x"})"},
      {R"(STDOUT: {"type":"x"})", R"({"type":"x"})"},
      {R"(stderr={"type":"x"})", R"({"type":"x"})"},
      {R"(StdErr  =  {"a":1})", R"({"a":1})"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCursorStreamLine(c.in), c.want) << c.in;
}

TEST(CursorLineTest, UsageKeyAndAliases) {
  EXPECT_EQ(cursorUsageModel(" a ", "b"), "a");
  EXPECT_EQ(cursorUsageModel("", " b "), "b");
  EXPECT_EQ(cursorUsageModel(" ", ""), "cursor");

  auto u = base::json::FromValue<cursorUsage>(json::parse(
      R"({"input_tokens":0,"inputTokens":7,"output_tokens":3,"cache_read_input_tokens":4,
          "cacheCreationInputTokens":5})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->InputTokens, 7);
  EXPECT_EQ(u->OutputTokens, 3);
  EXPECT_EQ(u->CacheReadInputTokens, 4);
  EXPECT_EQ(u->CacheWriteInputTokens, 5);
  EXPECT_FALSE(base::json::FromValue<cursorUsage>(json::parse(R"({"inputTokens":"7"})")));
}

// Drives the stream state without a process.
struct StreamHarness {
  std::vector<Message> messages;
  int stops = 0;
  cursorStream stream;
  explicit StreamHarness(std::string model = "")
      : stream(
            std::move(model), [this](Message m) { messages.push_back(std::move(m)); },
            [this] { ++stops; }) {}
  void Lines(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) stream.HandleLine(l);
  }
};

TEST(CursorStreamTest, StreamedTextIsNotDoubledByTheResult) {
  StreamHarness h;
  h.Lines({R"({"type":"text","part":{"text":"Hel"}})", R"({"type":"text","part":{"text":"lo"}})",
           R"({"type":"result","result":"Hello"})"});
  EXPECT_EQ(h.stream.output(), "Hello");
  EXPECT_EQ(OfType(h.messages, kMessageText).size(), 2u);
  EXPECT_TRUE(h.stream.result_seen());
  EXPECT_EQ(h.stops, 1);
}

TEST(CursorStreamTest, ResultTextFillsAnEmptyOutput) {
  StreamHarness h;
  h.Lines({R"({"type":"assistant","message":{"content":[
              {"type":"thinking","text":"hmm"},
              {"type":"tool_use","id":"c1","name":"read","input":{"path":"a"}},
              {"type":"tool_use","id":"c2","name":"ls","input":[1]}]}})",
           R"({"type":"result","result":"done"})"});
  EXPECT_EQ(h.stream.output(), "done");
  ASSERT_EQ(h.messages.size(), 4u);
  EXPECT_EQ(h.messages[0].Type, "thinking");
  EXPECT_EQ(h.messages[1].Input, json::parse(R"({"path":"a"})"));
  EXPECT_TRUE(h.messages[2].Input.is_null());
  EXPECT_EQ(h.messages[3].Type, "text");
  EXPECT_EQ(h.messages[3].Content, "done");
}

TEST(CursorStreamTest, FailuresAndErrorTexts) {
  {
    StreamHarness h;
    h.Lines({R"({"type":"result","is_error":true})"});
    EXPECT_EQ(h.stream.status(), "failed");
    EXPECT_EQ(h.stream.error(), "");
  }
  {
    StreamHarness h;
    h.Lines({R"({"type":"error","detail":"slow down"})", R"({"type":"error"})",
             R"({"type":"system","subtype":"error","result":"sys"})",
             R"({"type":"result","subtype":"error","error":"bad","detail":"x"})"});
    EXPECT_EQ(h.stream.status(), "failed");
    EXPECT_EQ(h.stream.error(), "bad");
    auto errors = OfType(h.messages, kMessageError);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].Content, "slow down");
    EXPECT_EQ(errors[1].Content, "");  // sent even when empty
    EXPECT_EQ(errors[2].Content, "sys");
  }
  {
    // An error event alone keeps the status.
    StreamHarness h;
    h.Lines({R"({"type":"error","error":"warned"})"});
    EXPECT_EQ(h.stream.status(), "completed");
    EXPECT_EQ(h.stream.error(), "warned");
  }
}

TEST(CursorStreamTest, StepUsageUnlessTheResultCarriesUsage) {
  StreamHarness h(" m-req ");
  h.Lines(
      {R"({"type":"step_finish","model":"m1","part":{"tokens":{"input":10,"output":1}}})",
       R"({"type":"step_finish","model":"m1","part":{"tokens":{"input":5,"cache":{"read":2}}}})",
       R"({"type":"step_finish","part":{"tokens":{"input":1}}})",
       R"({"type":"result","model":"m1"})"});
  EXPECT_EQ(h.stream.usage().at("m1"), (TokenUsage{15, 1, 2, 0}));
  EXPECT_EQ(h.stream.usage().at("m-req"), (TokenUsage{1, 0, 0, 0}));

  h.Lines({R"({"type":"result","model":"m1","usage":{"inputTokens":20}})"});
  EXPECT_THAT(h.stream.usage(),
              ElementsAre(std::pair<const std::string, TokenUsage>("m1", TokenUsage{20, 0, 0, 0})));

  StreamHarness top;
  top.Lines({R"({"type":"result","inputTokens":3,"usage":{"inputTokens":99}})"});
  EXPECT_EQ(top.stream.usage().at("cursor"), (TokenUsage{3, 0, 0, 0}));
}

TEST(CursorStreamTest, SkipsLinesThatDoNotDecode) {
  StreamHarness h;
  h.Lines({"", "hello", "[1,2]", R"({"type":"text","part":{"text":5}})",
           R"({"type":"result","usage":"lots"})",
           R"({"type":"text","part":{"text":"ok"}} trailing)"});
  EXPECT_TRUE(h.messages.empty());
  EXPECT_FALSE(h.stream.result_seen());
}

class CursorRunTest : public ::testing::Test {
 protected:
  testkit::FakeTool Install(const std::string& fixture) {
    return testkit::InstallFakeTool(sandbox_.bin(), "cursor-agent",
                                    FixtureScenario("cursor/" + fixture));
  }
  std::unique_ptr<cursorBackend> Backend() {
    Config cfg;
    cfg.Logger = log_.logger();
    return std::make_unique<cursorBackend>(std::move(cfg));
  }
  Outcome Run(const ExecOptions& opts = {}, const Context& ctx = Context::Background()) {
    auto b = Backend();
    auto session = b->Execute(ctx, "hi", opts);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return {};
    return Drain(*session);
  }

  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

TEST_F(CursorRunTest, ToolStoppedAfterItsResultEndsCompleted) {
  auto tool = Install("result_then_hang.scenario");
  // The deadline is far enough for the result to arrive; our own stop comes before it.
  auto out = Run({.Model = "req", .Timeout = std::chrono::seconds(30)});
  EXPECT_EQ(out.results, 1);
  EXPECT_EQ(out.result.Status, "completed") << out.result.Error;
  EXPECT_EQ(out.result.Error, "");
  EXPECT_EQ(out.result.Output, "Hello world");
  EXPECT_EQ(out.result.SessionID, "sess-2");
  EXPECT_EQ(out.result.Usage.at("gpt-x"), (TokenUsage{10, 2, 1, 0}));
  ASSERT_GE(out.messages.size(), 5u);
  EXPECT_EQ(out.messages[0].Status, "running");
  EXPECT_EQ(OfType(out.messages, kMessageText).size(), 2u);
  EXPECT_EQ(OfType(out.messages, kMessageToolUse)[0].Input, json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(OfType(out.messages, kMessageToolResult)[0].Output, "a.txt");
  EXPECT_TRUE(log_.records().Has(base::log::Level::kDebug, "[cursor:stderr] warming up"));
  EXPECT_TRUE(
      log_.records().Has(base::log::Level::kInfo, "cursor-agent finished", "status", "completed"));

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(
      std::vector<std::string>(records[0].argv.begin() + 1, records[0].argv.end()),
      ElementsAre("-p", "hi", "--output-format", "stream-json", "--yolo", "--model", "req"));
}

TEST_F(CursorRunTest, EndsWithoutResult) {
  struct Case {
    std::string fixture;
    std::string status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"exit_error.scenario", "failed", "cursor-agent exited with error: exit status 3"},
      {"error_event.scenario", "completed", "rate limited"},
  };
  for (const auto& c : cases) {
    Install(c.fixture);
    auto out = Run();
    EXPECT_EQ(out.result.Status, c.status) << c.fixture;
    EXPECT_EQ(out.result.Error, c.error) << c.fixture;
  }
}

TEST_F(CursorRunTest, CancellationAndDeadline) {
  Install("hang.scenario");
  {
    // The deadline runs on a fake clock: a slow start cannot use it up.
    base::FakeClock clock;
    Config cfg;
    cfg.Logger = log_.logger();
    cursorBackend b(std::move(cfg), {.clock = &clock});
    auto session =
        b.Execute(Context::Background(), "hi", {.Timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(session) << session.error().Message();
    clock.Advance(std::chrono::milliseconds(300));
    auto out = Drain(*session);
    EXPECT_EQ(out.result.Status, "timeout");
    EXPECT_EQ(out.result.Error, "cursor-agent timed out after 300ms");
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto b = Backend();
    auto session = b->Execute(ctx, "hi", {});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->Messages.Recv());  // the tool is running
    cancel();
    auto out = Drain(*session);
    EXPECT_EQ(out.result.Status, "aborted");
    EXPECT_EQ(out.result.Error, "execution cancelled");
  }
}

TEST_F(CursorRunTest, MissingExecutable) {
  Config cfg;
  cfg.ExecutablePath = sandbox_.Join("nope/cursor-agent");
  cursorBackend b(cfg);
  auto session = b.Execute(Context::Background(), "hi", {});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(),
              StartsWith("cursor-agent executable not found at \"" + cfg.ExecutablePath + "\": "));
}

}  // namespace
}  // namespace qv::agent::cli
