/*
 * Checks the order in which a run's outcome is decided, using a fake tool whose exit and stderr
 * are scripted by each case. EndOf plays the part of a backend driver: it starts the tool, reads
 * its output, waits for it, may cancel the run, and then passes a made-up report to EndProcessRun.
 * The tests compare the Result and the logged finish. PutUsage is tested both through that path
 * and by itself.
 */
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

// One run: what the tool does, what the driver claims the tool reported, the rules in force and
// the outcome wanted. Fields left out mean a completed tool status, the default rules and no
// error.
struct EndCase {
  std::string Name;
  std::string Scenario;  // the tool's steps
  bool Cancel = false;   // the driver ends the run's context before the end
  std::string ToolStatus = std::string(kStatusCompleted);
  std::string ToolError;
  RunEndRules Rules;
  std::string WantStatus;
  std::string WantError;
};

// Runs the tool to its exit and ends the run with the case's report and rules.
Result EndOf(const EndCase& c, testkit::Sandbox& sandbox, CapturingLogger& log) {
  auto tool = testkit::InstallFakeTool(sandbox.Bin(), "tool", c.Scenario);
  ProcessSpec spec;
  spec.Name = "tool";
  spec.Executable = tool.Path;
  spec.Env = BuildEnv({});
  spec.WaitDelay = std::chrono::milliseconds(100);
  RunGroup runs;
  auto session = StartProcessRun(
      runs, Context::Background(), log.Logger(), "", {}, std::move(spec), [&](ProcessRun& run) {
        base::LineReader reader(run.Process().Stdout(), 1024);
        while (auto line = reader.NextView(Context::Background())) {
          if (!*line) break;
        }
        auto exit = run.Process().Wait();
        // Cancelled only after the wait, so exit still holds the tool's own status. That lets one
        // case show exit status 3 deciding although the context has ended.
        if (c.Cancel) run.Cancel();
        RunReport report;
        report.Status = c.ToolStatus;
        report.Error = c.ToolError;
        report.Output = "answer";
        report.SessionID = "s1";
        PutUsage(report.Usage, "", TokenUsage{.InputTokens = 3});
        // The elapsed time is a fixed 7 ms, not a measurement, so DurationMs can be compared
        // exactly.
        return EndProcessRun(run, std::chrono::seconds(5), exit, std::chrono::milliseconds(7),
                             std::move(report), c.Rules);
      });
  EXPECT_TRUE(session) << session.error().Message();
  return Drain(*session).Result;
}

TEST(EndProcessRunTest, ContextThenExitThenTheBackendsChecksDecide) {
  // Its error text differs from that of a failed exit, which tells the two failed outcomes apart.
  auto decides = [](RunReport& r) {
    r.Status = std::string(kStatusFailed);
    r.Error = "decided before the exit";
    return true;
  };
  // No other step yields a timeout in these cases, so seeing that status proves this hook ran.
  auto otherwise = [](RunReport& r) {
    r.Status = std::string(kStatusTimeout);
    r.Error = "otherwise";
  };
  // With exit 3, a cancelled context and both hooks set, the outcome is aborted. Without the
  // cancel, BeforeExit wins; with Otherwise alone, the failed exit wins; only after a clean exit
  // does Otherwise get its turn. In the stderr cases, exit 1 produces an error for the tail to
  // follow, while chatter before a clean exit leaves the error empty.
  const std::vector<EndCase> cases = {
      {.Name = "clean exit", .Scenario = "stdout hi\n", .WantStatus = "completed"},
      {.Name = "failed exit fails a completed run",
       .Scenario = "exit 3\n",
       .WantStatus = "failed",
       .WantError = "tool exited with error: exit status 3"},
      {.Name = "failed exit keeps the tool's own failure",
       .Scenario = "exit 3\n",
       .ToolStatus = "failed",
       .ToolError = "the tool said no",
       .WantStatus = "failed",
       .WantError = "the tool said no"},
      {.Name = "exit that does not decide",
       .Scenario = "exit 3\n",
       .Rules = {.ExitDecides = false},
       .WantStatus = "completed"},
      {.Name = "cancellation beats everything",
       .Scenario = "exit 3\n",
       .Cancel = true,
       .Rules = {.BeforeExit = decides, .Otherwise = otherwise},
       .WantStatus = "aborted",
       .WantError = "execution cancelled"},
      {.Name = "a context that does not decide",
       .Scenario = "exit 3\n",
       .Cancel = true,
       .Rules = {.ContextDecides = false},
       .WantStatus = "failed",
       .WantError = "tool exited with error: exit status 3"},
      {.Name = "before_exit beats the exit",
       .Scenario = "exit 3\n",
       .Rules = {.BeforeExit = decides, .Otherwise = otherwise},
       .WantStatus = "failed",
       .WantError = "decided before the exit"},
      {.Name = "otherwise only when nothing decided",
       .Scenario = "exit 3\n",
       .Rules = {.Otherwise = otherwise},
       .WantStatus = "failed",
       .WantError = "tool exited with error: exit status 3"},
      {.Name = "otherwise after a clean exit",
       .Scenario = "stdout hi\n",
       .Rules = {.Otherwise = otherwise},
       .WantStatus = "timeout",
       .WantError = "otherwise"},
      {.Name = "stderr tail follows an error",
       .Scenario = "stderr disk full\nexit 1\n",
       .Rules = {.StderrLabel = "tl"},
       .WantStatus = "failed",
       .WantError = "tool exited with error: exit status 1; tl stderr: disk full"},
      {.Name = "no tail without an error",
       .Scenario = "stderr chatter\n",
       .Rules = {.StderrLabel = "tl"},
       .WantStatus = "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testkit::Sandbox sandbox;
    CapturingLogger log;
    Result r = EndOf(c, sandbox, log);
    EXPECT_EQ(r.Status, c.WantStatus);
    EXPECT_EQ(r.Error, c.WantError);
    EXPECT_EQ(r.Output, "answer");
    EXPECT_EQ(r.SessionID, "s1");
    EXPECT_EQ(r.DurationMs, 7);
    EXPECT_EQ(r.Usage.at("unknown").InputTokens, 3);
    EXPECT_THAT(log.Text(), HasSubstr("tool finished"));
    EXPECT_THAT(log.Text(), HasSubstr("status=" + c.WantStatus));
  }
}

TEST(EndProcessRunTest, TheLastWordComesBeforeTheFinishIsLogged) {
  testkit::Sandbox sandbox;
  CapturingLogger log;
  EndCase c{
      .Name = "before_log", .Scenario = "stdout hi\n", .Rules = {.BeforeLog = [](RunReport& r) {
                                                         // The tool completed, so a failed status in the log
                                                         // can only come from this hook.
                                                         r.Status = std::string(kStatusFailed);
                                                         r.Output += " recovered";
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
  // One count above zero, even cache writes alone, is enough to keep the entry.
  PutUsage(table, "m", TokenUsage{.CacheWriteTokens = 1});
  EXPECT_EQ(table.at("m").CacheWriteTokens, 1);
}

}  // namespace
}  // namespace qv::agent
