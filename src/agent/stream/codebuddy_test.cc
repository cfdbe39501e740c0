/*
 * Runs the codebuddy backend against a fake executable and checks what a caller gets back. Tests
 * that start the tool install a scenario under the name codebuddy in the sandbox's Bin directory,
 * call Execute and then Drain, and compare the final status, error, session id or usage. The first
 * test also reads back the recorded arguments and input lines, which covers the traffic in the
 * other direction. A scenario must be installed before Execute.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/stream/claude.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::stream {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

class CodebuddyRunTest : public ::testing::Test {
 protected:
  // No IS_SANDBOX anywhere: codebuddy has no root check.
  CodebuddyRunTest() { sandbox_.Env().Unset("IS_SANDBOX"); }

  testkit::FakeTool InstallFixture(const std::string& name) {
    return testkit::InstallFakeTool(sandbox_.Bin(), "codebuddy",
                                    FixtureScenario("codebuddy/" + name));
  }
  // The backend logs through log_, so it must not outlive the fixture; tests keep it as a local,
  // which is gone before the members are.
  std::unique_ptr<CodebuddyBackend> Backend(std::map<std::string, std::string> env = {}) {
    Config cfg;
    cfg.Env = std::move(env);
    cfg.Logger = log_.Logger();
    return std::make_unique<CodebuddyBackend>(
        std::move(cfg), RunTuning{.WaitDelay = std::chrono::milliseconds(300)});
  }

  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

TEST_F(CodebuddyRunTest, AnswersControlRequestsOnTheOpenInputAndIgnoresAsyncLaunch) {
  auto tool = InstallFixture("stream.scenario");
  testkit::TempDir plugins;
  // The argument check below has no --plugin-dir for p1: a plugin root in the environment adds
  // none for this tool.
  testkit::MakeDirs(plugins.Join("p1"));
  auto b = Backend({{"QUORVANTEL_PLUGIN_ROOT", plugins.Path()}});
  ExecOptions opts;
  opts.Model = "cb-model";
  opts.ResumeSessionID = "A";
  // The check below expects --resume A with no fork flag beside it, although this is set.
  opts.ForkSession = true;
  opts.ThinkingLevel = "low";
  // Of these, the argument check expects just --plugin-dir /mine to get through, after the
  // backend's own arguments. --mcp-config goes together with its value, and --effort=max loses to
  // the low from ThinkingLevel.
  opts.CustomArgs = {"--plugin-dir", "/mine", "--mcp-config", "/theirs.json", "--effort=max"};
  auto session = b->Execute(Context::Background(), "build it", opts);
  ASSERT_TRUE(session) << session.error().Message();
  auto out = Drain(*session);

  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "built");
  EXPECT_EQ(out.Result.SessionID, "cb-1");
  EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{"cb-model", {4, 2, 1, 0}}}));
  EXPECT_EQ(OfType(out.Messages, "tool-result").size(), 1u);

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> args(records[0].Argv.begin() + 1, records[0].Argv.end());
  EXPECT_THAT(args, ElementsAreArray(std::vector<std::string>{
                        "-p", "--output-format", "stream-json", "--input-format", "stream-json",
                        "--verbose", "--strict-mcp-config", "--permission-mode",
                        "bypassPermissions", "--disallowedTools", "AskUserQuestion", "--model",
                        "cb-model", "--effort", "low", "--resume", "A", "--plugin-dir", "/mine"}));
  // The prompt and one control answer; the second line can arrive because the input stays open
  // after the prompt.
  ASSERT_EQ(records[0].StdinLines.size(), 2u);
  EXPECT_EQ(json::parse(records[0].StdinLines[0])["message"]["content"][0]["text"], "build it");
  auto answer = json::parse(records[0].StdinLines[1]);
  EXPECT_EQ(answer["response"]["request_id"], "req-1");
  // run_in_background comes back still true; HandleControlRequest would have written false with
  // ForceForeground set.
  EXPECT_EQ(answer["response"]["response"]["updatedInput"],
            json({{"command", "make"}, {"run_in_background", true}}));
}

TEST_F(CodebuddyRunTest, ErrorResultWithoutTextStaysWithoutText) {
  InstallFixture("is_error.scenario");
  auto b = Backend();
  auto session = b->Execute(Context::Background(), "x", {});
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "failed");
  // The stream state copies the result line's text into the error, so a result without text leaves
  // it empty and the status alone tells of the failure.
  EXPECT_EQ(out.Result.Error, "");
  EXPECT_EQ(out.Result.SessionID, "cb-2");
}

TEST_F(CodebuddyRunTest, ExitErrorCarriesItsOwnWords) {
  InstallFixture("exit_error.scenario");
  auto b = Backend();
  auto session = b->Execute(Context::Background(), "x", {});
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error,
            "codebuddy exited with error: exit status 2; codebuddy stderr: crashed");
}

TEST_F(CodebuddyRunTest, CancelAndDeadline) {
  InstallFixture("hang.scenario");
  auto b = Backend();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = b->Execute(ctx, "x", {});
  ASSERT_TRUE(session);
  // Waits for one message before cancelling, so the cancel hits a run that is already producing
  // output.
  ASSERT_TRUE(session->Messages.Recv());
  cancel();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_THAT(out.Result.Error, StartsWith("execution cancelled"));

  // The deadline runs on a fake clock: a slow start cannot use it up.
  base::FakeClock clock;
  Config cfg;
  cfg.Logger = log_.Logger();
  CodebuddyBackend timed_backend(
      std::move(cfg), RunTuning{.WaitDelay = std::chrono::milliseconds(300), .Clock = &clock});
  auto timed = timed_backend.Execute(Context::Background(), "x",
                                     {.Timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(timed) << timed.error().Message();
  // Advances by exactly the 200 ms timeout, which is enough for the deadline to count as reached.
  clock.Advance(std::chrono::milliseconds(200));
  out = Drain(*timed);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_THAT(out.Result.Error, StartsWith("codebuddy timed out after 200ms"));
}

TEST_F(CodebuddyRunTest, MissingExecutableUsesItsName) {
  Config cfg;
  cfg.ExecutablePath = "/nonexistent/codebuddy";
  CodebuddyBackend b(cfg);
  auto session = b.Execute(Context::Background(), "x", {});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(),
              StartsWith("codebuddy executable not found at \"/nonexistent/codebuddy\": "));
}

// codebuddy reports usage as claude does: a resumed run counts only its own calls.
TEST_F(CodebuddyRunTest, ResumedRunCountsOnlyItsOwnTokens) {
  auto b = Backend();
  testkit::InstallFakeTool(sandbox_.Bin(), "codebuddy",
                           FixtureScenario("claude/session_fresh.scenario"));
  auto fresh = b->Execute(Context::Background(), "one", {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Drain(*fresh).Result.Usage,
            (std::map<std::string, TokenUsage>{{"claude-x", {30, 15, 100, 4}}}));
  // Replaces the tool under the same name, so the next Execute of the same backend starts the
  // second scenario.
  testkit::InstallFakeTool(sandbox_.Bin(), "codebuddy",
                           FixtureScenario("claude/session_resumed.scenario"));
  auto resumed = b->Execute(Context::Background(), "two", {.ResumeSessionID = "sess-r"});
  ASSERT_TRUE(resumed);
  // Counts that included the first run would read 50, 25, 200 and 6 (30 + 20 input tokens and so
  // on).
  EXPECT_EQ(Drain(*resumed).Result.Usage,
            (std::map<std::string, TokenUsage>{{"claude-x", {20, 10, 100, 2}}}));
}

}  // namespace
}  // namespace qv::agent::stream
