#include "agent/run_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/line_reader.h"
#include "agent/env.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent {
namespace {

using ::testing::HasSubstr;

struct EndCase {
  std::string name;
  std::string scenario;  // the tool's steps
  bool cancel = false;   // the driver ends the run's context before the end
  std::string tool_status = std::string(kStatusCompleted);
  std::string tool_error;
  RunEndRules rules;
  std::string want_status;
  std::string want_error;
};

// Runs the tool to its exit and ends the run with the case's report and rules.
Result EndOf(const EndCase& c, testkit::Sandbox& sandbox, CapturingLogger& log) {
  auto tool = testkit::InstallFakeTool(sandbox.bin(), "tool", c.scenario);
  ProcessSpec spec;
  spec.name = "tool";
  spec.executable = tool.path;
  spec.env = buildEnv({});
  spec.wait_delay = std::chrono::milliseconds(100);
  RunGroup runs;
  auto session = StartProcessRun(
      runs, Context::Background(), log.logger(), "", {}, std::move(spec), [&](ProcessRun& run) {
        base::LineReader reader(run.process().Stdout(), 1024);
        while (auto line = reader.NextView(Context::Background())) {
          if (!*line) break;
        }
        auto exit = run.process().Wait();
        if (c.cancel) run.Cancel();
        RunReport report;
        report.status = c.tool_status;
        report.error = c.tool_error;
        report.output = "answer";
        report.session_id = "s1";
        PutUsage(report.usage, "", TokenUsage{.InputTokens = 3});
        return EndProcessRun(run, std::chrono::seconds(5), exit, std::chrono::milliseconds(7),
                             std::move(report), c.rules);
      });
  EXPECT_TRUE(session) << session.error().Message();
  return Drain(*session).result;
}

TEST(EndProcessRunTest, ContextThenExitThenTheBackendsChecksDecide) {
  auto decides = [](RunReport& r) {
    r.status = std::string(kStatusFailed);
    r.error = "decided before the exit";
    return true;
  };
  auto otherwise = [](RunReport& r) {
    r.status = std::string(kStatusTimeout);
    r.error = "otherwise";
  };
  const std::vector<EndCase> cases = {
      {.name = "clean exit", .scenario = "stdout hi\n", .want_status = "completed"},
      {.name = "failed exit fails a completed run",
       .scenario = "exit 3\n",
       .want_status = "failed",
       .want_error = "tool exited with error: exit status 3"},
      {.name = "failed exit keeps the tool's own failure",
       .scenario = "exit 3\n",
       .tool_status = "failed",
       .tool_error = "the tool said no",
       .want_status = "failed",
       .want_error = "the tool said no"},
      {.name = "exit that does not decide",
       .scenario = "exit 3\n",
       .rules = {.exit_decides = false},
       .want_status = "completed"},
      {.name = "cancellation beats everything",
       .scenario = "exit 3\n",
       .cancel = true,
       .rules = {.before_exit = decides, .otherwise = otherwise},
       .want_status = "aborted",
       .want_error = "execution cancelled"},
      {.name = "a context that does not decide",
       .scenario = "exit 3\n",
       .cancel = true,
       .rules = {.context_decides = false},
       .want_status = "failed",
       .want_error = "tool exited with error: exit status 3"},
      {.name = "before_exit beats the exit",
       .scenario = "exit 3\n",
       .rules = {.before_exit = decides, .otherwise = otherwise},
       .want_status = "failed",
       .want_error = "decided before the exit"},
      {.name = "otherwise only when nothing decided",
       .scenario = "exit 3\n",
       .rules = {.otherwise = otherwise},
       .want_status = "failed",
       .want_error = "tool exited with error: exit status 3"},
      {.name = "otherwise after a clean exit",
       .scenario = "stdout hi\n",
       .rules = {.otherwise = otherwise},
       .want_status = "timeout",
       .want_error = "otherwise"},
      {.name = "stderr tail follows an error",
       .scenario = "stderr disk full\nexit 1\n",
       .rules = {.stderr_label = "tl"},
       .want_status = "failed",
       .want_error = "tool exited with error: exit status 1; tl stderr: disk full"},
      {.name = "no tail without an error",
       .scenario = "stderr chatter\n",
       .rules = {.stderr_label = "tl"},
       .want_status = "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Sandbox sandbox;
    CapturingLogger log;
    Result r = EndOf(c, sandbox, log);
    EXPECT_EQ(r.Status, c.want_status);
    EXPECT_EQ(r.Error, c.want_error);
    EXPECT_EQ(r.Output, "answer");
    EXPECT_EQ(r.SessionID, "s1");
    EXPECT_EQ(r.DurationMs, 7);
    EXPECT_EQ(r.Usage.at("unknown").InputTokens, 3);
    EXPECT_THAT(log.Text(), HasSubstr("tool finished"));
    EXPECT_THAT(log.Text(), HasSubstr("status=" + c.want_status));
  }
}

TEST(EndProcessRunTest, TheLastWordComesBeforeTheFinishIsLogged) {
  testkit::Sandbox sandbox;
  CapturingLogger log;
  EndCase c{
      .name = "before_log", .scenario = "stdout hi\n", .rules = {.before_log = [](RunReport& r) {
                                                         r.status = std::string(kStatusFailed);
                                                         r.output += " recovered";
                                                       }}};
  Result r = EndOf(c, sandbox, log);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Output, "answer recovered");
  EXPECT_THAT(log.Text(), HasSubstr("status=failed"));
}

TEST(PutUsageTest, AZeroTableEntryIsLeftOut) {
  std::map<std::string, TokenUsage> table;
  PutUsage(table, "m", {});
  EXPECT_TRUE(table.empty());
  PutUsage(table, "m", TokenUsage{.CacheWriteTokens = 1});
  EXPECT_EQ(table.at("m").CacheWriteTokens, 1);
}

}  // namespace
}  // namespace qv::agent
