/*
 * Tests the copilot backend from the inside out: the argument list, the event handler fed with
 * handwritten JSON, and whole runs against a fake tool that follows a scenario file. Feed keeps
 * one run state across events, so a test can check how a later event builds on earlier ones
 * without starting a process. CopilotRunTest needs Install before a run, then drains the session
 * and compares the final result, the messages and what the tool received.
 */
#include "agent/cli/copilot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The custom list mixes kinds of blocked flags: "-p" takes its value "x" along, "--yolo" stands
// alone and "--resume=other" carries its value inside. "--add-dir" is not blocked and keeps its
// value.
TEST(CopilotArgsTest, PromptStaysOffTheArgumentList) {
  CapturingLogger log;
  ExecOptions opts{.Model = "gpt-5",
                   .ResumeSessionID = "s1",
                   .CustomArgs = {"-p", "x", "--yolo", "--resume=other", "--add-dir", "/d"}};
  EXPECT_THAT(BuildCopilotArgs(log.Logger(), opts),
              ElementsAre("--output-format", "json", "--allow-all", "--no-ask-user", "--model",
                          "gpt-5", "--resume", "s1", "--add-dir", "/d"));
}

// Feeds (type, data, sessionId, exitCode) tuples.
struct Feed {
  CopilotRunState State;
  std::vector<Message> Messages;
  explicit Feed(const std::string& model = "") : State(model) {}
  // Returns the object itself so that events can be chained. The defaults suit events that need no
  // data, session id or exit code.
  Feed& Event(const std::string& type, const std::string& data = "{}", const std::string& sid = "",
              int64_t exit = 0) {
    for (auto& m : HandleCopilotEvent(State, type, json::parse(data), sid, exit)) {
      // Collects messages over all events in the order they were yielded, so tests can index them.
      Messages.push_back(std::move(m));
    }
    return *this;
  }
};

TEST(CopilotEventTest, OutputRebuiltFromDeltasAndWholeMessages) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Events;
    std::string Want;
    // Counts deltas only: a whole message changes the output but yields no text message, which is
    // why the case that was not streamed expects 0.
    size_t TextMessages;
  };
  std::vector<Case> cases = {
      {"deltas then the same message",
       {{"assistant.message_delta", R"({"deltaContent":"wo"})"},
        {"assistant.message_delta", R"({"deltaContent":"rd"})"},
        {"assistant.message", R"({"content":"word"})"}},
       "word",
       2},
      {"two streamed messages",
       {{"assistant.message_delta", R"({"deltaContent":"one"})"},
        {"assistant.message", R"({"content":"one"})"},
        {"assistant.message_delta", R"({"deltaContent":"two"})"},
        {"assistant.message", R"({"content":"two"})"}},
       "one\n\ntwo",
       2},
      {"a message that was not streamed",
       {{"assistant.message", R"({"content":"one"})"},
        {"assistant.message", R"({"content":"two"})"}},
       "one\n\ntwo",
       0},
      {"output already ending in a blank line",
       {{"assistant.message_delta", R"({"deltaContent":"a\n\n"})"},
        {"assistant.message", R"({"content":"b"})"}},
       "a\n\nb",
       1},
  };
  for (const auto& c : cases) {
    // A new Feed per case starts with empty output; otherwise a separator from the previous case
    // would slip in.
    Feed f;
    for (const auto& [type, data] : c.Events) f.Event(type, data);
    EXPECT_EQ(f.State.Output, c.Want) << c.Name;
    EXPECT_EQ(OfType(f.Messages, kMessageText).size(), c.TextMessages) << c.Name;
  }
}

// No model is requested or announced at first, so the counts fall under the default name
// "copilot".
TEST(CopilotEventTest, OutputTokensUnderTheCurrentModel) {
  Feed f;
  f.Event("assistant.message", R"({"outputTokens":0})")
      .Event("assistant.message", R"({"outputTokens":10})")
      .Event("assistant.message", R"({"outputTokens":5})");
  // The output count is the second field: 0 + 10 + 5 = 15.
  EXPECT_EQ(f.State.Usage.at("copilot"), (TokenUsage{0, 15, 0, 0}));
  // A model announced midway takes only the counts that follow, so "m2" gets 3 and not 18.
  f.Event("session.start", R"({"selectedModel":"m2","sessionId":"s"})")
      .Event("assistant.message", R"({"outputTokens":3})");
  EXPECT_EQ(f.State.Usage.at("m2").OutputTokens, 3);
  EXPECT_EQ(f.State.SessionID, "s");
  Feed requested("asked");
  requested.Event("assistant.message", R"({"outputTokens":1})");
  EXPECT_EQ(requested.State.Usage.count("asked"), 1u);
}

// Six events give four messages: the numeric call id does not decode, and the last reasoning event
// has no text at all.
TEST(CopilotEventTest, ToolResultsAndUndecodableData) {
  Feed f;
  f.Event("tool.execution_complete",
          R"({"toolCallId":"1","success":false,"error":{"message":"boom"}})")
      .Event("tool.execution_complete",
             R"({"toolCallId":"2","success":false,"result":{"content":"partial"}})")
      .Event("tool.execution_complete", R"({"toolCallId":"3","success":true})")
      .Event("tool.execution_complete", R"({"toolCallId":4})")  // wrong type: no message
      .Event("assistant.reasoning", R"({"content":"","deltaContent":"d"})")
      .Event("assistant.reasoning", R"({})");
  ASSERT_EQ(f.Messages.size(), 4u);
  EXPECT_EQ(f.Messages[0].Output, "Error: boom");
  // A failed call without an error object falls back to its partial result.
  EXPECT_EQ(f.Messages[1].Output, "partial");
  // A success without a result is still reported, with empty output.
  EXPECT_EQ(f.Messages[2].Output, "");
  // An empty "content" must not hide the delta text beside it.
  EXPECT_EQ(f.Messages[3].Content, "d");
}

TEST(CopilotEventTest, ExitCodeNoteJoinedOnce) {
  EXPECT_EQ(WithCopilotExitCode("  ", 2), "copilot exited with code 2");
  EXPECT_EQ(WithCopilotExitCode(" bad ", 2), "bad; copilot exited with code 2");
  EXPECT_EQ(WithCopilotExitCode("bad; copilot exited with code 2", 2),
            "bad; copilot exited with code 2");

  Feed f;
  // Two results with the same code must leave a single note in the error.
  f.Event("result", "{}", "", 2).Event("result", "{}", "", 2);
  EXPECT_EQ(f.State.Status, "failed");
  EXPECT_EQ(f.State.Error, "copilot exited with code 2");
  Feed clean;
  // Exit code zero keeps the initial "completed" status, while the session id is still taken over.
  clean.Event("result", "{}", "sid", 0);
  EXPECT_EQ(clean.State.Status, "completed");
  EXPECT_EQ(clean.State.SessionID, "sid");
}

class CopilotRunTest : public ::testing::Test {
 protected:
  // The returned handle is what a test later needs to read the arguments and input that the fake
  // recorded.
  testkit::FakeTool Install(const std::string& fixture) {
    return testkit::InstallFakeTool(sandbox_.Bin(), "copilot",
                                    FixtureScenario("copilot/" + fixture));
  }
  Outcome Run(const std::string& prompt, const ExecOptions& opts = {}) {
    Config cfg;
    cfg.Logger = log_.Logger();
    CopilotBackend b(std::move(cfg), {.WaitDelay = std::chrono::seconds(2)});
    auto session = b.Execute(Context::Background(), prompt, opts);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return {};
    // Drained while the backend is still in scope, because destroying it would cancel the run.
    return Drain(*session);
  }
  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

TEST_F(CopilotRunTest, PromptOnInputAndEventsToResult) {
  auto tool = Install("events.scenario");
  // A prompt that looks like an option reaches the tool whole.
  auto out = Run("-v explain\nthis");
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "Hello\n\nSecond");
  EXPECT_EQ(out.Result.SessionID, "cs-2");
  // The options name no model, so "gpt-5" must have come from an event in the scenario.
  EXPECT_EQ(out.Result.Usage.at("gpt-5"), (TokenUsage{0, 15, 0, 0}));
  EXPECT_EQ(OfType(out.Messages, kMessageText).size(), 2u);
  EXPECT_EQ(OfType(out.Messages, kMessageToolUse)[0].Input, json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(OfType(out.Messages, kMessageToolResult)[0].Output, "Error: boom");
  EXPECT_EQ(OfType(out.Messages, kMessageLog)[0].Level, "warn");

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].StdinLines, ElementsAre("-v explain", "this"));
  // The first element is the program itself and is skipped. With no options set, neither "--model"
  // nor "--resume" appears.
  EXPECT_THAT(std::vector<std::string>(records[0].Argv.begin() + 1, records[0].Argv.end()),
              ElementsAre("--output-format", "json", "--allow-all", "--no-ask-user"));
}

TEST_F(CopilotRunTest, SessionErrorWithExitCodeAndStderrTail) {
  Install("session_error.scenario");
  auto out = Run("hi");
  EXPECT_EQ(out.Result.Status, "failed");
  // Three sources are joined in a fixed order: the text of the session error, the exit code from
  // the result event, then the tail of standard error.
  EXPECT_EQ(out.Result.Error,
            "model unavailable; copilot exited with code 1; copilot stderr: quota exhausted for "
            "this account");
}

TEST_F(CopilotRunTest, CancellationAndDeadline) {
  Install("hang.scenario");
  {
    // The deadline runs on a fake clock: a slow start cannot use it up.
    base::FakeClock clock;
    Config cfg;
    cfg.Logger = log_.Logger();
    CopilotBackend b(std::move(cfg), {.WaitDelay = std::chrono::seconds(2), .Clock = &clock});
    auto session =
        b.Execute(Context::Background(), "hi", {.Timeout = std::chrono::milliseconds(400)});
    ASSERT_TRUE(session) << session.error().Message();
    // The whole timeout passes in one step after the start, so the test does not wait 400 ms of
    // real time.
    clock.Advance(std::chrono::milliseconds(400));
    auto out = Drain(*session);
    EXPECT_EQ(out.Result.Status, "timeout");
    EXPECT_EQ(out.Result.Error, "copilot timed out after 400ms");
  }
  {
    // Nothing stops the tool after its result; cancelling then still ends the run "aborted".
    Config cfg;
    CopilotBackend b(std::move(cfg), {.WaitDelay = std::chrono::seconds(2)});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto session = b.Execute(ctx, "hi", {});
    ASSERT_TRUE(session);
    // Waiting for one message first makes sure that the cancellation meets a tool already
    // producing output, not one still starting.
    ASSERT_TRUE(session->Messages.Recv());
    cancel();
    auto out = Drain(*session);
    EXPECT_EQ(out.Result.Status, "aborted");
    EXPECT_EQ(out.Result.Error, "execution cancelled");
  }
}

}  // namespace
}  // namespace qv::agent::cli
