/*
 * Tests the cursor backend at three levels. The first tests call the pure helpers for arguments,
 * line labels and usage keys. The stream tests push literal JSON lines through StreamHarness,
 * which records the emitted messages and counts the stop calls, with no process involved. The
 * CursorRunTest cases install a scripted fake cursor-agent in a sandbox and check the whole run,
 * from the arguments it received to the final result, including timeout, cancellation and a
 * missing executable.
 */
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
    std::string Name;
    ExecOptions Opts;
    std::vector<std::string> Want;
  };
  // The spaces and the newline at the ends show which cases trim the prompt and which pass it on
  // untouched.
  const std::string prompt = "  fix it\n";
  // The model " m1" keeps its space in the arguments, since trimming is done only for the usage
  // key. In the last case "-p", "--yolo" and "--output-format" with its value "json" are dropped,
  // while "--force" stays and 'quoted' loses its quotes.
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
    EXPECT_THAT(BuildCursorArgs(prompt, log.Logger(), c.Opts), ElementsAreArray(c.Want)) << c.Name;
  }
}

TEST(CursorLineTest, NormalizeStripsLabels) {
  struct Case {
    std::string In, Want;
  };
  // Covers a blank line, a line without a label, each separator, mixed case, and text that has no
  // label and must come back unchanged.
  std::vector<Case> cases = {
      {"   ", ""},
      {R"(  {"type":"x"}  )", R"({"type":"x"})"},
      {R"(STDOUT: {"type":"x"})", R"({"type":"x"})"},
      {R"(stderr={"type":"x"})", R"({"type":"x"})"},
      {R"(StdErr  =  {"a":1})", R"({"a":1})"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCursorStreamLine(c.In), c.Want) << c.In;
}

TEST(CursorLineTest, UsageKeyAndAliases) {
  EXPECT_EQ(CursorUsageModel(" a ", "b"), "a");
  EXPECT_EQ(CursorUsageModel("", " b "), "b");
  EXPECT_EQ(CursorUsageModel(" ", ""), "cursor");

  // The zero under input_tokens must not hide the 7 under inputTokens; the other counts each use a
  // different spelling.
  auto u = base::json::FromValue<CursorUsage>(json::parse(
      R"({"input_tokens":0,"inputTokens":7,"output_tokens":3,"cache_read_input_tokens":4,
          "cacheCreationInputTokens":5})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->InputTokens, 7);
  EXPECT_EQ(u->OutputTokens, 3);
  EXPECT_EQ(u->CacheReadInputTokens, 4);
  EXPECT_EQ(u->CacheWriteInputTokens, 5);
  // A count given as a string is an error and is not converted.
  EXPECT_FALSE(base::json::FromValue<CursorUsage>(json::parse(R"({"inputTokens":"7"})")));
}

// Drives the stream state without a process.
struct StreamHarness {
  std::vector<Message> Messages;
  int Stops = 0;
  // Its callbacks capture this, so a harness must stay where it was built. Messages and Stops are
  // declared before it and so are ready when it is constructed.
  CursorStream Stream;
  explicit StreamHarness(std::string model = "")
      : Stream(
            std::move(model), [this](Message m) { Messages.push_back(std::move(m)); },
            [this] { ++Stops; }) {}
  void Lines(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) Stream.HandleLine(l);
  }
};

TEST(CursorStreamTest, StreamedTextIsNotDoubledByTheResult) {
  StreamHarness h;
  h.Lines({R"({"type":"text","part":{"text":"Hel"}})", R"({"type":"text","part":{"text":"lo"}})",
           R"({"type":"result","result":"Hello"})"});
  EXPECT_EQ(h.Stream.Output(), "Hello");
  // Two messages, one for each streamed piece; a third would mean that the result text had been
  // sent again.
  EXPECT_EQ(OfType(h.Messages, kMessageText).size(), 2u);
  EXPECT_TRUE(h.Stream.ResultSeen());
  EXPECT_EQ(h.Stops, 1);
}

TEST(CursorStreamTest, ResultTextFillsAnEmptyOutput) {
  StreamHarness h;
  // No text block is present, so output stays empty through the thinking and both tool uses, and
  // the result has to supply it. The second input is an array to exercise the null case.
  h.Lines({R"({"type":"assistant","message":{"content":[
              {"type":"thinking","text":"hmm"},
              {"type":"tool_use","id":"c1","name":"read","input":{"path":"a"}},
              {"type":"tool_use","id":"c2","name":"ls","input":[1]}]}})",
           R"({"type":"result","result":"done"})"});
  EXPECT_EQ(h.Stream.Output(), "done");
  // One thinking message, two tool uses and the text taken from the result.
  ASSERT_EQ(h.Messages.size(), 4u);
  EXPECT_EQ(h.Messages[0].Type, "thinking");
  EXPECT_EQ(h.Messages[1].Input, json::parse(R"({"path":"a"})"));
  EXPECT_TRUE(h.Messages[2].Input.is_null());
  EXPECT_EQ(h.Messages[3].Type, "text");
  EXPECT_EQ(h.Messages[3].Content, "done");
}

TEST(CursorStreamTest, FailuresAndErrorTexts) {
  {
    StreamHarness h;
    // A failure without a text must still set the status, and the error stays empty.
    h.Lines({R"({"type":"result","is_error":true})"});
    EXPECT_EQ(h.Stream.Status(), "failed");
    EXPECT_EQ(h.Stream.Error(), "");
  }
  {
    StreamHarness h;
    // The four events differ in where the text comes from: "detail", nowhere, "result", and
    // "error" ahead of "detail". The last one sets the final error but emits no error message,
    // hence three messages for four events.
    h.Lines({R"({"type":"error","detail":"slow down"})", R"({"type":"error"})",
             R"({"type":"system","subtype":"error","result":"sys"})",
             R"({"type":"result","subtype":"error","error":"bad","detail":"x"})"});
    EXPECT_EQ(h.Stream.Status(), "failed");
    EXPECT_EQ(h.Stream.Error(), "bad");
    auto errors = OfType(h.Messages, kMessageError);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].Content, "slow down");
    EXPECT_EQ(errors[1].Content, "");  // sent even when empty
    EXPECT_EQ(errors[2].Content, "sys");
  }
  {
    // An error event alone keeps the status.
    StreamHarness h;
    h.Lines({R"({"type":"error","error":"warned"})"});
    EXPECT_EQ(h.Stream.Status(), "completed");
    EXPECT_EQ(h.Stream.Error(), "warned");
  }
}

TEST(CursorStreamTest, StepUsageUnlessTheResultCarriesUsage) {
  // The spaces around the requested model check that it is trimmed before it becomes a key.
  StreamHarness h(" m-req ");
  h.Lines(
      {R"({"type":"step_finish","model":"m1","part":{"tokens":{"input":10,"output":1}}})",
       R"({"type":"step_finish","model":"m1","part":{"tokens":{"input":5,"cache":{"read":2}}}})",
       R"({"type":"step_finish","part":{"tokens":{"input":1}}})",
       R"({"type":"result","model":"m1"})"});
  // Input is 10 + 5 = 15, output 1 + 0 = 1, and the cache read comes from the second step alone.
  // The result in between carries no counts, so the step table is still the one returned.
  EXPECT_EQ(h.Stream.Usage().at("m1"), (TokenUsage{15, 1, 2, 0}));
  EXPECT_EQ(h.Stream.Usage().at("m-req"), (TokenUsage{1, 0, 0, 0}));

  // A second result on the same stream, now with usage, switches the whole table: the step counts
  // are not added to the 20, and the m-req entry is no longer shown.
  h.Lines({R"({"type":"result","model":"m1","usage":{"inputTokens":20}})"});
  EXPECT_THAT(h.Stream.Usage(),
              ElementsAre(std::pair<const std::string, TokenUsage>("m1", TokenUsage{20, 0, 0, 0})));

  StreamHarness top;
  // The counts on the event win over the usage object, and with no model named anywhere the key
  // falls back to "cursor".
  top.Lines({R"({"type":"result","inputTokens":3,"usage":{"inputTokens":99}})"});
  EXPECT_EQ(top.Stream.Usage().at("cursor"), (TokenUsage{3, 0, 0, 0}));
}

TEST(CursorStreamTest, SkipsLinesThatDoNotDecode) {
  StreamHarness h;
  // Each line fails at a different point: blank, no leading brace, an array, a part with a numeric
  // text, a usage of the wrong type, and text after the JSON object. The dropped result must not
  // count as seen.
  h.Lines({"", "hello", "[1,2]", R"({"type":"text","part":{"text":5}})",
           R"({"type":"result","usage":"lots"})",
           R"({"type":"text","part":{"text":"ok"}} trailing)"});
  EXPECT_TRUE(h.Messages.empty());
  EXPECT_FALSE(h.Stream.ResultSeen());
}

class CursorRunTest : public ::testing::Test {
 protected:
  // The fake is installed under the name the backend looks up by default, so Backend can leave
  // ExecutablePath unset.
  testkit::FakeTool Install(const std::string& fixture) {
    return testkit::InstallFakeTool(sandbox_.Bin(), "cursor-agent",
                                    FixtureScenario("cursor/" + fixture));
  }
  std::unique_ptr<CursorBackend> Backend() {
    Config cfg;
    cfg.Logger = log_.Logger();
    return std::make_unique<CursorBackend>(std::move(cfg));
  }
  // Drain has to finish while the backend is still alive, because destroying a backend cancels its
  // runs. The return value is computed before b is destroyed, which keeps that order.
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
  // Stopping the tool ourselves must not produce a second result next to the normal one.
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  // The forced stop would show up here if its exit or the cancelled context were taken as a
  // failure.
  EXPECT_EQ(out.Result.Error, "");
  EXPECT_EQ(out.Result.Output, "Hello world");
  EXPECT_EQ(out.Result.SessionID, "sess-2");
  EXPECT_EQ(out.Result.Usage.at("gpt-x"), (TokenUsage{10, 2, 1, 0}));
  ASSERT_GE(out.Messages.size(), 5u);
  EXPECT_EQ(out.Messages[0].Status, "running");
  EXPECT_EQ(OfType(out.Messages, kMessageText).size(), 2u);
  EXPECT_EQ(OfType(out.Messages, kMessageToolUse)[0].Input, json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(OfType(out.Messages, kMessageToolResult)[0].Output, "a.txt");
  // The tool's stderr goes to the log at debug level under its prefix and does not become a
  // message.
  EXPECT_TRUE(log_.Records().Has(base::log::Level::kDebug, "[cursor:stderr] warming up"));
  EXPECT_TRUE(
      log_.Records().Has(base::log::Level::kInfo, "cursor-agent finished", "status", "completed"));

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  // The first element is the program itself and is skipped. The model is the only option set, so
  // --workspace and --resume must be absent.
  EXPECT_THAT(
      std::vector<std::string>(records[0].Argv.begin() + 1, records[0].Argv.end()),
      ElementsAre("-p", "hi", "--output-format", "stream-json", "--yolo", "--model", "req"));
}

TEST_F(CursorRunTest, EndsWithoutResult) {
  struct Case {
    std::string Fixture;
    std::string Status;
    std::string Error;
  };
  // Neither script delivers a "result" event. In the first case the exit status decides; in the
  // second the error event leaves its text while the status stays completed.
  std::vector<Case> cases = {
      {"exit_error.scenario", "failed", "cursor-agent exited with error: exit status 3"},
      {"error_event.scenario", "completed", "rate limited"},
  };
  for (const auto& c : cases) {
    // Installs the next script under the same name, so each pass runs its own scenario.
    Install(c.Fixture);
    auto out = Run();
    EXPECT_EQ(out.Result.Status, c.Status) << c.Fixture;
    EXPECT_EQ(out.Result.Error, c.Error) << c.Fixture;
  }
}

TEST_F(CursorRunTest, CancellationAndDeadline) {
  Install("hang.scenario");
  {
    // The deadline runs on a fake clock: a slow start cannot use it up.
    base::FakeClock clock;
    Config cfg;
    cfg.Logger = log_.Logger();
    // The backend keeps a pointer to the clock, so the clock is declared first and destroyed last.
    CursorBackend b(std::move(cfg), {.Clock = &clock});
    auto session =
        b.Execute(Context::Background(), "hi", {.Timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(session) << session.error().Message();
    // Moves the fake time exactly to the deadline once the run has been set up.
    clock.Advance(std::chrono::milliseconds(300));
    auto out = Drain(*session);
    EXPECT_EQ(out.Result.Status, "timeout");
    // The 300ms is the configured timeout; real elapsed time would not give so exact a number.
    EXPECT_EQ(out.Result.Error, "cursor-agent timed out after 300ms");
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto b = Backend();
    auto session = b->Execute(ctx, "hi", {});
    ASSERT_TRUE(session);
    // Cancelling only after a first message makes sure that a running tool is stopped and not one
    // still starting.
    ASSERT_TRUE(session->Messages.Recv());  // the tool is running
    cancel();
    auto out = Drain(*session);
    EXPECT_EQ(out.Result.Status, "aborted");
    EXPECT_EQ(out.Result.Error, "execution cancelled");
  }
}

TEST_F(CursorRunTest, MissingExecutable) {
  Config cfg;
  cfg.ExecutablePath = sandbox_.Join("nope/cursor-agent");
  CursorBackend b(cfg);
  auto session = b.Execute(Context::Background(), "hi", {});
  ASSERT_FALSE(session);
  // Only the start is compared, because the cause that follows comes from the system and its
  // wording may differ.
  EXPECT_THAT(session.error().Message(),
              StartsWith("cursor-agent executable not found at \"" + cfg.ExecutablePath + "\": "));
}

}  // namespace
}  // namespace qv::agent::cli
