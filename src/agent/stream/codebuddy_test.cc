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
  CodebuddyRunTest() { sandbox_.env().Unset("IS_SANDBOX"); }

  testkit::FakeTool InstallFixture(const std::string& name) {
    return testkit::InstallFakeTool(sandbox_.bin(), "codebuddy",
                                    FixtureScenario("codebuddy/" + name));
  }
  std::unique_ptr<codebuddyBackend> Backend(std::map<std::string, std::string> env = {}) {
    Config cfg;
    cfg.Env = std::move(env);
    cfg.Logger = log_.logger();
    return std::make_unique<codebuddyBackend>(
        std::move(cfg), RunTuning{.wait_delay = std::chrono::milliseconds(300)});
  }

  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

TEST_F(CodebuddyRunTest, AnswersControlRequestsOnTheOpenInputAndIgnoresAsyncLaunch) {
  auto tool = InstallFixture("stream.scenario");
  testkit::TempDir plugins;
  testkit::MakeDirs(plugins.Join("p1"));
  auto b = Backend({{"QUORVANTEL_PLUGIN_ROOT", plugins.path()}});
  ExecOptions opts;
  opts.Model = "cb-model";
  opts.ResumeSessionID = "A";
  opts.ForkSession = true;
  opts.ThinkingLevel = "low";
  opts.CustomArgs = {"--plugin-dir", "/mine", "--mcp-config", "/theirs.json", "--effort=max"};
  auto session = b->Execute(Context::Background(), "build it", opts);
  ASSERT_TRUE(session) << session.error().Message();
  auto out = Drain(*session);

  EXPECT_EQ(out.results, 1);
  EXPECT_EQ(out.result.Status, "completed") << out.result.Error;
  EXPECT_EQ(out.result.Output, "built");
  EXPECT_EQ(out.result.SessionID, "cb-1");
  EXPECT_EQ(out.result.Usage, (std::map<std::string, TokenUsage>{{"cb-model", {4, 2, 1, 0}}}));
  EXPECT_EQ(OfType(out.messages, "tool-result").size(), 1u);

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> args(records[0].argv.begin() + 1, records[0].argv.end());
  EXPECT_THAT(args, ElementsAreArray(std::vector<std::string>{
                        "-p", "--output-format", "stream-json", "--input-format", "stream-json",
                        "--verbose", "--strict-mcp-config", "--permission-mode",
                        "bypassPermissions", "--disallowedTools", "AskUserQuestion", "--model",
                        "cb-model", "--effort", "low", "--resume", "A", "--plugin-dir", "/mine"}));
  ASSERT_EQ(records[0].stdin_lines.size(), 2u);
  EXPECT_EQ(json::parse(records[0].stdin_lines[0])["message"]["content"][0]["text"], "build it");
  auto answer = json::parse(records[0].stdin_lines[1]);
  EXPECT_EQ(answer["response"]["request_id"], "req-1");
  EXPECT_EQ(answer["response"]["response"]["updatedInput"],
            json({{"command", "make"}, {"run_in_background", true}}));
}

TEST_F(CodebuddyRunTest, ErrorResultWithoutTextStaysWithoutText) {
  InstallFixture("is_error.scenario");
  auto b = Backend();
  auto session = b->Execute(Context::Background(), "x", {});
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_EQ(out.result.Error, "");
  EXPECT_EQ(out.result.SessionID, "cb-2");
}

TEST_F(CodebuddyRunTest, ExitErrorCarriesItsOwnWords) {
  InstallFixture("exit_error.scenario");
  auto b = Backend();
  auto session = b->Execute(Context::Background(), "x", {});
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_EQ(out.result.Error,
            "codebuddy exited with error: exit status 2; codebuddy stderr: crashed");
}

TEST_F(CodebuddyRunTest, CancelAndDeadline) {
  InstallFixture("hang.scenario");
  auto b = Backend();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = b->Execute(ctx, "x", {});
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Messages.Recv());
  cancel();
  auto out = Drain(*session);
  EXPECT_EQ(out.result.Status, "aborted");
  EXPECT_THAT(out.result.Error, StartsWith("execution cancelled"));

  // The deadline runs on a fake clock: a slow start cannot use it up.
  base::FakeClock clock;
  Config cfg;
  cfg.Logger = log_.logger();
  codebuddyBackend timed_backend(
      std::move(cfg), RunTuning{.wait_delay = std::chrono::milliseconds(300), .clock = &clock});
  auto timed = timed_backend.Execute(Context::Background(), "x",
                                     {.Timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(timed) << timed.error().Message();
  clock.Advance(std::chrono::milliseconds(200));
  out = Drain(*timed);
  EXPECT_EQ(out.result.Status, "timeout");
  EXPECT_THAT(out.result.Error, StartsWith("codebuddy timed out after 200ms"));
}

TEST_F(CodebuddyRunTest, MissingExecutableUsesItsName) {
  Config cfg;
  cfg.ExecutablePath = "/nonexistent/codebuddy";
  codebuddyBackend b(cfg);
  auto session = b.Execute(Context::Background(), "x", {});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(),
              StartsWith("codebuddy executable not found at \"/nonexistent/codebuddy\": "));
}

// codebuddy reports usage as claude does: a resumed run counts only its own calls.
TEST_F(CodebuddyRunTest, ResumedRunCountsOnlyItsOwnTokens) {
  auto b = Backend();
  testkit::InstallFakeTool(sandbox_.bin(), "codebuddy",
                           FixtureScenario("claude/session_fresh.scenario"));
  auto fresh = b->Execute(Context::Background(), "one", {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Drain(*fresh).result.Usage,
            (std::map<std::string, TokenUsage>{{"claude-x", {30, 15, 100, 4}}}));
  testkit::InstallFakeTool(sandbox_.bin(), "codebuddy",
                           FixtureScenario("claude/session_resumed.scenario"));
  auto resumed = b->Execute(Context::Background(), "two", {.ResumeSessionID = "sess-r"});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(Drain(*resumed).result.Usage,
            (std::map<std::string, TokenUsage>{{"claude-x", {20, 10, 100, 2}}}));
}

}  // namespace
}  // namespace qv::agent::stream
