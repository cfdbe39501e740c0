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

TEST(CopilotArgsTest, PromptStaysOffTheArgumentList) {
  CapturingLogger log;
  ExecOptions opts{.Model = "gpt-5",
                   .ResumeSessionID = "s1",
                   .CustomArgs = {"-p", "x", "--yolo", "--resume=other", "--add-dir", "/d"}};
  EXPECT_THAT(buildCopilotArgs(log.logger(), opts),
              ElementsAre("--output-format", "json", "--allow-all", "--no-ask-user", "--model",
                          "gpt-5", "--resume", "s1", "--add-dir", "/d"));
}

// Feeds (type, data, sessionId, exitCode) tuples.
struct Feed {
  copilotRunState state;
  std::vector<Message> messages;
  explicit Feed(const std::string& model = "") : state(model) {}
  Feed& Event(const std::string& type, const std::string& data = "{}", const std::string& sid = "",
              int64_t exit = 0) {
    for (auto& m : handleCopilotEvent(state, type, json::parse(data), sid, exit)) {
      messages.push_back(std::move(m));
    }
    return *this;
  }
};

TEST(CopilotEventTest, OutputRebuiltFromDeltasAndWholeMessages) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> events;
    std::string want;
    size_t text_messages;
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
    Feed f;
    for (const auto& [type, data] : c.events) f.Event(type, data);
    EXPECT_EQ(f.state.output, c.want) << c.name;
    EXPECT_EQ(OfType(f.messages, kMessageText).size(), c.text_messages) << c.name;
  }
}

TEST(CopilotEventTest, OutputTokensUnderTheCurrentModel) {
  Feed f;
  f.Event("assistant.message", R"({"outputTokens":0})")
      .Event("assistant.message", R"({"outputTokens":10})")
      .Event("assistant.message", R"({"outputTokens":5})");
  EXPECT_EQ(f.state.usage.at("copilot"), (TokenUsage{0, 15, 0, 0}));
  f.Event("session.start", R"({"selectedModel":"m2","sessionId":"s"})")
      .Event("assistant.message", R"({"outputTokens":3})");
  EXPECT_EQ(f.state.usage.at("m2").OutputTokens, 3);
  EXPECT_EQ(f.state.sessionID, "s");
  Feed requested("asked");
  requested.Event("assistant.message", R"({"outputTokens":1})");
  EXPECT_EQ(requested.state.usage.count("asked"), 1u);
}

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
  ASSERT_EQ(f.messages.size(), 4u);
  EXPECT_EQ(f.messages[0].Output, "Error: boom");
  EXPECT_EQ(f.messages[1].Output, "partial");
  EXPECT_EQ(f.messages[2].Output, "");
  EXPECT_EQ(f.messages[3].Content, "d");
}

TEST(CopilotEventTest, ExitCodeNoteJoinedOnce) {
  EXPECT_EQ(withCopilotExitCode("  ", 2), "copilot exited with code 2");
  EXPECT_EQ(withCopilotExitCode(" bad ", 2), "bad; copilot exited with code 2");
  EXPECT_EQ(withCopilotExitCode("bad; copilot exited with code 2", 2),
            "bad; copilot exited with code 2");

  Feed f;
  f.Event("result", "{}", "", 2).Event("result", "{}", "", 2);
  EXPECT_EQ(f.state.status, "failed");
  EXPECT_EQ(f.state.error, "copilot exited with code 2");
  Feed clean;
  clean.Event("result", "{}", "sid", 0);
  EXPECT_EQ(clean.state.status, "completed");
  EXPECT_EQ(clean.state.sessionID, "sid");
}

class CopilotRunTest : public ::testing::Test {
 protected:
  testkit::FakeTool Install(const std::string& fixture) {
    return testkit::InstallFakeTool(sandbox_.bin(), "copilot",
                                    FixtureScenario("copilot/" + fixture));
  }
  Outcome Run(const std::string& prompt, const ExecOptions& opts = {}) {
    Config cfg;
    cfg.Logger = log_.logger();
    copilotBackend b(std::move(cfg), {.wait_delay = std::chrono::seconds(2)});
    auto session = b.Execute(Context::Background(), prompt, opts);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return {};
    return Drain(*session);
  }
  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

TEST_F(CopilotRunTest, PromptOnInputAndEventsToResult) {
  auto tool = Install("events.scenario");
  // A prompt that looks like an option reaches the tool whole.
  auto out = Run("-v explain\nthis");
  EXPECT_EQ(out.result.Status, "completed") << out.result.Error;
  EXPECT_EQ(out.result.Output, "Hello\n\nSecond");
  EXPECT_EQ(out.result.SessionID, "cs-2");
  EXPECT_EQ(out.result.Usage.at("gpt-5"), (TokenUsage{0, 15, 0, 0}));
  EXPECT_EQ(OfType(out.messages, kMessageText).size(), 2u);
  EXPECT_EQ(OfType(out.messages, kMessageToolUse)[0].Input, json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(OfType(out.messages, kMessageToolResult)[0].Output, "Error: boom");
  EXPECT_EQ(OfType(out.messages, kMessageLog)[0].Level, "warn");

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].stdin_lines, ElementsAre("-v explain", "this"));
  EXPECT_THAT(std::vector<std::string>(records[0].argv.begin() + 1, records[0].argv.end()),
              ElementsAre("--output-format", "json", "--allow-all", "--no-ask-user"));
}

TEST_F(CopilotRunTest, SessionErrorWithExitCodeAndStderrTail) {
  Install("session_error.scenario");
  auto out = Run("hi");
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_EQ(out.result.Error,
            "model unavailable; copilot exited with code 1; copilot stderr: quota exhausted for "
            "this account");
}

TEST_F(CopilotRunTest, CancellationAndDeadline) {
  Install("hang.scenario");
  {
    // The deadline runs on a fake clock: a slow start cannot use it up.
    base::FakeClock clock;
    Config cfg;
    cfg.Logger = log_.logger();
    copilotBackend b(std::move(cfg), {.wait_delay = std::chrono::seconds(2), .clock = &clock});
    auto session =
        b.Execute(Context::Background(), "hi", {.Timeout = std::chrono::milliseconds(400)});
    ASSERT_TRUE(session) << session.error().Message();
    clock.Advance(std::chrono::milliseconds(400));
    auto out = Drain(*session);
    EXPECT_EQ(out.result.Status, "timeout");
    EXPECT_EQ(out.result.Error, "copilot timed out after 400ms");
  }
  {
    // Nothing stops the tool after its result; cancelling then still ends the run "aborted".
    Config cfg;
    copilotBackend b(std::move(cfg), {.wait_delay = std::chrono::seconds(2)});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto session = b.Execute(ctx, "hi", {});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->Messages.Recv());
    cancel();
    auto out = Drain(*session);
    EXPECT_EQ(out.result.Status, "aborted");
    EXPECT_EQ(out.result.Error, "execution cancelled");
  }
}

}  // namespace
}  // namespace qv::agent::cli
