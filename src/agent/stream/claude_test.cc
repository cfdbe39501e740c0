/*
 * Runs the claude backend against a scripted fake tool and checks what the caller sees, what the
 * tool received and what was logged. A test installs a scenario under the name "claude", starts a
 * run through the fixture, drains its messages and its result, and may then read back the
 * arguments, environment and input lines the fake tool recorded. The scenario has to be installed
 * before the run starts, because the run launches whatever stands under that name. Parameterized
 * suites cover the session id after a resume and the root check, and a few tests call the argument
 * builder or the check directly without a process.
 */
#include "agent/stream/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"
#include "agent/usage_sum.h"

namespace qv::agent::stream {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds what the runs of one test share. Both members outlive the backends, which the tests create
// as locals, so the logger handed to a backend stays valid for as long as the backend does.
class ClaudeRunTest : public ::testing::Test {
 protected:
  // Clears the variable from the test's surroundings, so only the environment given to Backend
  // decides whether a run counts as sandboxed. Without this the refusal cases could pass the check
  // on a machine that sets it.
  ClaudeRunTest() { sandbox_.Env().Unset("IS_SANDBOX"); }

  // Installing again within a test puts another scenario under the same tool name, which lets one
  // backend run several scenarios in turn.
  testkit::FakeTool Install(std::string_view scenario) {
    return testkit::InstallFakeTool(sandbox_.Bin(), "claude", scenario);
  }
  testkit::FakeTool InstallFixture(const std::string& name) {
    return Install(FixtureScenario("claude/" + name));
  }
  // The daemon runs as root in CI, so the backend's environment marks a sandbox.
  std::unique_ptr<ClaudeBackend> Backend(std::map<std::string, std::string> env = {
                                             {"IS_SANDBOX", "1"}}) {
    Config cfg;
    cfg.Env = std::move(env);
    cfg.Logger = log_.Logger();
    // Only the wait for leftover output is shortened; MaxLine stays unset, so the production line
    // limit applies, which OverlongLineEndsTheReading relies on.
    return std::make_unique<ClaudeBackend>(std::move(cfg),
                                           RunTuning{.WaitDelay = std::chrono::milliseconds(300)});
  }
  // Expects the start to succeed. On a failed start it records the failure and returns an empty
  // Outcome instead of touching a missing session, so the caller's later checks fail too but do
  // not crash.
  Outcome Run(ClaudeBackend& b, const ExecOptions& opts = {}, std::string prompt = "hello") {
    auto session = b.Execute(Context::Background(), prompt, opts);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return {};
    return Drain(*session);
  }
  // Takes the pid from the first "claude started" record, or gives -1 when there is none. As the
  // tool leads its own process group, this pid also names the group that WaitGroupGone checks.
  int StartedPid() {
    for (const auto& e : log_.Records().Entries()) {
      if (e.Message == "claude started") {
        if (auto* pid = e.Find("pid")) return std::stoi(pid->Text());
      }
    }
    return -1;
  }

  // Gives the test its own environment and a directory for the fake executable.
  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

// Follows one ordinary run from end to end: the message order, the usage booked under the
// requested model, and the single prompt line on the tool's input.
TEST_F(ClaudeRunTest, StreamsMessagesAndEndsWithOneResult) {
  auto tool = InstallFixture("stream.scenario");
  auto b = Backend();
  auto out = Run(*b, {.Model = "m1"});
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "completed");
  EXPECT_EQ(out.Result.Error, "");
  EXPECT_EQ(out.Result.Output, "Hello world");
  EXPECT_EQ(out.Result.SessionID, "sess-1");
  EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{"m1", {30, 5, 100, 6}}}));

  std::vector<std::string> types;
  for (const auto& m : out.Messages) types.push_back(m.Type);
  EXPECT_THAT(types,
              ElementsAre("status", "thinking", "text", "tool-use", "tool-result", "text", "log"));
  // The session id is already on the first status message, so a reader learns it before the run
  // ends.
  EXPECT_EQ(out.Messages[0].SessionID, "sess-1");
  EXPECT_EQ(out.Messages[3].Input, json({{"command", "ls"}}));
  EXPECT_EQ(out.Messages[4].CallID, "tu1");
  // The raw string holds the tool result as JSON text: the quotes and the backslash before n are
  // literal characters, not a line break.
  EXPECT_EQ(out.Messages[4].Output, R"("a.txt\nb.txt")");
  EXPECT_EQ(out.Messages[6].Level, "info");

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].StdinLines.size(), 1u);
  // Compares parsed JSON, so key order and spacing in the written line do not matter.
  EXPECT_EQ(json::parse(records[0].StdinLines[0]),
            json::parse(R"({"type":"user","message":{"role":"user",
                            "content":[{"type":"text","text":"hello"}]}})"));
  EXPECT_TRUE(
      log_.Records().Has(base::log::Level::kInfo, "claude finished", "status", "completed"));
}

// Sets every option at once, because the relative order of the argument groups is part of what is
// checked.
TEST_F(ClaudeRunTest, PassesTheExactArgumentsEnvironmentAndDirectory) {
  auto tool = InstallFixture("stream.scenario");
  testkit::TempDir plugins;
  // Created in reverse order on purpose of the check below, which wants alpha before zeta: the
  // plugin directories must come out sorted, not in creation order.
  testkit::MakeDirs(plugins.Join("zeta"));
  testkit::MakeDirs(plugins.Join("alpha"));
  testkit::TempDir work;
  // These two go into the surrounding environment, not the backend's configured one, and must not
  // reach the tool. EXTRA_FOR_TOOL is configured and must.
  sandbox_.Env().Set("CLAUDECODE", "1");
  sandbox_.Env().Set("QUORVANTEL_EXECUTOR_TOKEN", "daemon-secret");
  auto b = Backend(
      {{"IS_SANDBOX", "1"}, {"QUORVANTEL_PLUGIN_ROOT", plugins.Path()}, {"EXTRA_FOR_TOOL", "yes"}});
  ExecOptions opts;
  opts.Cwd = work.Path();
  opts.Model = "m1";
  opts.SystemPrompt = "be careful";
  opts.MaxTurns = 7;
  opts.ThinkingLevel = "high";
  opts.ResumeSessionID = "A";
  opts.ForkSession = true;
  opts.ExtraArgs = {"--add-dir", "/x"};
  // Covers three outcomes of the filter: --permission-mode is dropped together with its value
  // "default", --model=x passes, and the quoted '--verbose' arrives without its quotes.
  opts.CustomArgs = {"--permission-mode", "default", "--model=x", "'--verbose'"};
  opts.McpConfig = R"({"mcpServers":{}})";
  auto out = Run(*b, opts);
  ASSERT_EQ(out.Result.Status, "completed") << out.Result.Error;

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  const auto& argv = records[0].Argv;
  ASSERT_GE(argv.size(), 2u);
  // The path of the MCP file differs from run to run, so it is taken from the last argument and
  // used in the expected list; the checks after it pin down the name of its directory.
  std::string mcp_path = argv.back();
  // Skips argv[0], the program itself.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  EXPECT_THAT(args, ElementsAreArray(std::vector<std::string>{"-p",
                                                              "--output-format",
                                                              "stream-json",
                                                              "--input-format",
                                                              "stream-json",
                                                              "--verbose",
                                                              "--strict-mcp-config",
                                                              "--permission-mode",
                                                              "bypassPermissions",
                                                              "--disallowedTools",
                                                              "AskUserQuestion",
                                                              "--model",
                                                              "m1",
                                                              "--effort",
                                                              "high",
                                                              "--max-turns",
                                                              "7",
                                                              "--append-system-prompt",
                                                              "be careful",
                                                              "--resume",
                                                              "A",
                                                              "--fork-session",
                                                              "--add-dir",
                                                              "/x",
                                                              "--model=x",
                                                              "--verbose",
                                                              "--plugin-dir",
                                                              plugins.Join("alpha"),
                                                              "--plugin-dir",
                                                              plugins.Join("zeta"),
                                                              "--mcp-config",
                                                              mcp_path}));
  EXPECT_THAT(base::fs::Base(base::fs::Dir(mcp_path)), StartsWith("quorvantel-mcp-"));
  // The tool has ended by now, so both the file and the directory made for it must be gone.
  EXPECT_FALSE(base::fs::Exists(mcp_path)) << "the MCP file outlived the run";
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(mcp_path)));

  const auto& env = records[0].Env;
  EXPECT_EQ(env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(env.count("QUORVANTEL_EXECUTOR_TOKEN"), 0u);
  EXPECT_EQ(env.at("EXTRA_FOR_TOOL"), "yes");
  EXPECT_EQ(records[0].Cwd, work.Path());

  // The dropped custom flag is logged, and the logged command hides the system prompt.
  EXPECT_TRUE(log_.Records().Has(base::log::Level::kWarn,
                                 "custom_args: blocked protocol-critical flag, skipping", "flag",
                                 "--permission-mode"));
  // Keeps the last "agent command" record. The prompt "be careful" is 10 bytes long, hence the
  // number in the redacted text.
  std::string logged_args;
  for (const auto& e : log_.Records().Entries()) {
    if (e.Message == "agent command") logged_args = e.Find("args")->Text();
  }
  EXPECT_THAT(logged_args, HasSubstr("--append-system-prompt <redacted 10 bytes>"));
  EXPECT_THAT(logged_args, Not(HasSubstr("be careful")));
}

TEST_F(ClaudeRunTest, ForkWithoutSessionAddsNothing) {
  Config cfg;
  cfg.Logger = log_.Logger();
  // Calls the builder directly, as no process is needed to see that the fork flag depends on a
  // session to resume.
  auto args = BuildClaudeArgs({.ForkSession = true}, cfg);
  EXPECT_THAT(args, Not(::testing::Contains("--fork-session")));
  EXPECT_THAT(args, Not(::testing::Contains("--resume")));
}

// The run asks for m1, yet m1 is absent from the expected usage: the per-model figures of the
// result line take the place of what was counted under the requested model, rather than being
// added to it.
TEST_F(ClaudeRunTest, ResultModelUsageReplacesCountedUsage) {
  InstallFixture("model_usage.scenario");
  auto b = Backend();
  auto out = Run(*b, {.Model = "m1"});
  EXPECT_EQ(out.Result.Status, "completed");
  EXPECT_EQ(out.Result.Output, "final");
  EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{"m-big", {100, 20, 300, 4}},
                                                                 {"m-small", {1, 1, 0, 0}}}));
}

// A resumed run's result line counts the whole session in "modelUsage" and the run alone in
// "usage": each run reports its own calls, whether the backend saw the session's earlier total
// (the total less it) or not (the run's "usage"), and the runs add up to the session's calls.
TEST_F(ClaudeRunTest, ResumedRunCountsOnlyItsOwnTokens) {
  const std::map<std::string, TokenUsage> first{{"claude-x", {30, 15, 100, 4}}};
  const std::map<std::string, TokenUsage> second{{"claude-x", {20, 10, 100, 2}}};
  const ExecOptions resume{.ResumeSessionID = "sess-r"};

  // The same backend serves both runs, because the totals that the second run is measured against
  // live in the backend's tool object. Using a new one here would test the other path, which comes
  // below.
  auto b = Backend();
  InstallFixture("session_fresh.scenario");
  EXPECT_EQ(Run(*b).Result.Usage, first);
  InstallFixture("session_resumed.scenario");
  auto resumed = Run(*b, resume);
  EXPECT_EQ(resumed.Result.Status, "completed");
  EXPECT_EQ(resumed.Result.Usage, second);

  auto other = Backend();  // never saw the first run
  EXPECT_EQ(Run(*other, resume).Result.Usage, second);

  // Field by field 30+20, 15+10, 100+100 and 4+2 give 50, 25, 200 and 6, so no token is counted
  // twice or lost between the runs.
  TokenUsage sum = first.at("claude-x");
  AddTokenUsage(sum, second.at("claude-x"));
  EXPECT_EQ(sum, (TokenUsage{50, 25, 200, 6}));  // the five calls of both scenarios
}

// The result line reports an error without a text. The default has to be filled in first, as the
// stderr tail is added only to a text that is not empty.
TEST_F(ClaudeRunTest, ErrorResultWithoutTextGetsDefaultTextAndStderrTail) {
  InstallFixture("is_error.scenario");
  auto b = Backend();
  auto out = Run(*b);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error,
            "claude failed without an error message; claude stderr: rate limited upstream");
  EXPECT_EQ(out.Result.SessionID, "sess-3");
}

// With no result line the text comes from the exit error, so this takes the other branch of
// FinalizeClaudeError than the test before it.
TEST_F(ClaudeRunTest, ExitErrorWithoutResultCarriesStderrTail) {
  InstallFixture("exit_error.scenario");
  auto b = Backend();
  auto out = Run(*b);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error,
            "claude exited with error: exit status 3; claude stderr: fatal: could not reach the "
            "model");
}

TEST_F(ClaudeRunTest, InputWriteFailureFailsARunWithoutSession) {
  InstallFixture("no_read.scenario");
  auto b = Backend();
  // A prompt of 4 MiB is far more than a pipe buffers, so the write cannot complete unless the
  // tool reads it.
  auto out = Run(*b, {}, std::string(4 << 20, 'x'));
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_THAT(out.Result.Error, StartsWith("write claude input: "));
}

TEST_F(ClaudeRunTest, ControlRequestsAreAnsweredOnTheOpenInput) {
  auto tool = InstallFixture("control_request.scenario");
  auto b = Backend();
  // This option overrides the usual closing of the input after the prompt; with the input closed
  // there would be no way to answer.
  auto out = Run(*b, {.KeepStdinOpenForControlRequests = true});
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);  // read_all saw the input close after the result line
  // The prompt line and one answer for each of the two control requests.
  ASSERT_EQ(records[0].StdinLines.size(), 3u);
  auto first = json::parse(records[0].StdinLines[1]);
  EXPECT_EQ(first["response"]["request_id"], "req-1");
  EXPECT_EQ(first["response"]["response"]["behavior"], "allow");
  // The first answer carries run_in_background as the boolean false and is logged as forced; the
  // second comes back with the string "true", so only a real boolean is treated as a request for
  // background work.
  EXPECT_EQ(first["response"]["response"]["updatedInput"],
            json({{"command", "make"}, {"run_in_background", false}}));
  auto second = json::parse(records[0].StdinLines[2]);
  EXPECT_EQ(second["response"]["response"]["updatedInput"]["run_in_background"], "true");
  EXPECT_TRUE(log_.Records().Has(
      base::log::Level::kInfo, "claude: forced foreground tool execution", "request_id", "req-1"));
}

// A background launch turns a run that would have completed into a failure, but the output
// gathered so far is kept. The second scenario ends as completed, which shows that the detection
// does not fire on it.
TEST_F(ClaudeRunTest, AsyncLaunchFailsAnOtherwiseCompletedRun) {
  InstallFixture("async_launch.scenario");
  auto b = Backend();
  auto out = Run(*b);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error,
            "claude launched an async background task; QuorVantel-managed runs require "
            "foreground execution");
  EXPECT_EQ(out.Result.Output, "started it");

  InstallFixture("async_string_only.scenario");
  out = Run(*b);
  EXPECT_EQ(out.Result.Status, "completed");
}

// Resume is the session the caller asks for, with empty meaning a fresh run, and Seen is the one
// the tool reports in both of its lines. WantSession is the id the result must carry.
struct ResumeCase {
  std::string Name;
  std::string Resume;
  std::string Seen;
  bool IsError;
  std::string WantSession;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.Name; }

class ClaudeResumeTest : public ClaudeRunTest, public ::testing::WithParamInterface<ResumeCase> {};

// Builds the scenario in place, as the session id and the error flag vary. Asking for A and seeing
// B in a failed run gives an empty id, since B is not the conversation the caller wanted; a
// completed run keeps B.
TEST_P(ClaudeResumeTest, FailedResumeWithAnotherSessionWithdrawsIt) {
  const auto& c = GetParam();
  Install(
      "expect \"type\":\"user\"\n"
      "stdout {\"type\":\"system\",\"session_id\":\"" +
      c.Seen +
      "\"}\n"
      "stdout {\"type\":\"result\",\"session_id\":\"" +
      c.Seen + "\",\"is_error\":" + (c.IsError ? "true" : "false") +
      ",\"result\":\"No conversation found\"}\n");
  auto b = Backend();
  auto out = Run(*b, {.ResumeSessionID = c.Resume});
  EXPECT_EQ(out.Result.SessionID, c.WantSession);
}

// Only the first case changes the id. The other three each alter one condition: the same session,
// a successful end, or no resume at all.
INSTANTIATE_TEST_SUITE_P(Cases, ClaudeResumeTest,
                         ::testing::Values(ResumeCase{"FailedSawOther", "A", "B", true, ""},
                                           ResumeCase{"FailedSawSame", "A", "A", true, "A"},
                                           ResumeCase{"CompletedSawOther", "A", "B", false, "B"},
                                           ResumeCase{"FailedFresh", "", "B", true, "B"}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(ClaudeRunTest, CancelBeforeTheEndAbortsEvenAfterSuccessResult) {
  InstallFixture("result_then_hang.scenario");
  auto b = Backend();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = b->Execute(ctx, "hello", {});
  ASSERT_TRUE(session);
  auto first = session->Messages.Recv();  // the status line after the result line
  ASSERT_TRUE(first);
  // Must come after the first message, which proves that the result line was read. The
  // cancellation then wins over the success already reported, while the output is kept.
  cancel();
  auto out = Drain(*session);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_EQ(out.Result.Error, "execution cancelled");
  EXPECT_EQ(out.Result.Output, "all good");
}

TEST_F(ClaudeRunTest, CancelKillsAToolThatIgnoresSigterm) {
  InstallFixture("ignores_sigterm.scenario");
  auto b = Backend();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = b->Execute(ctx, "hello", {});
  ASSERT_TRUE(session);
  // Waits for a message so that the tool is running before the cancellation; cancelling earlier
  // might hit a process that has not started to ignore the signal.
  ASSERT_TRUE(session->Messages.Recv());
  cancel();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_EQ(out.Result.Error, "execution cancelled");
  EXPECT_EQ(out.Result.SessionID, "sess-7");
  // An aborted result alone would not show that the process died, so the whole group is checked as
  // well.
  EXPECT_TRUE(WaitGroupGone(StartedPid()));
}

TEST_F(ClaudeRunTest, DeadlineGivesTimeout) {
  InstallFixture("ignores_sigterm.scenario");
  base::FakeClock clock;
  Config cfg;
  cfg.Env = {{"IS_SANDBOX", "1"}};
  cfg.Logger = log_.Logger();
  // Built by hand because Backend has no way to pass a clock. The fake clock is declared before
  // the backend and so outlives it.
  ClaudeBackend b(std::move(cfg),
                  RunTuning{.WaitDelay = std::chrono::milliseconds(300), .Clock = &clock});
  auto session =
      b.Execute(Context::Background(), "hello", {.Timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(session) << session.error().Message();
  // Advances by exactly the Timeout, so reaching the deadline is enough to end the run, and no
  // real time has to pass for it.
  clock.Advance(std::chrono::milliseconds(300));
  auto out = Drain(*session);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_EQ(out.Result.Error, "claude timed out after 300ms");
}

// A process started by the tool keeps the output open after the tool has exited. The run cannot
// wait for the end of the output then, and the short WaitDelay limits how long this takes.
TEST_F(ClaudeRunTest, GrandchildHoldingStdoutDoesNotHoldTheRun) {
  InstallFixture("grandchild.scenario");
  auto b = Backend();
  auto out = Run(*b);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "done");
  // The group is killed after every run, so the grandchild does not outlive it.
  EXPECT_TRUE(WaitGroupGone(StartedPid()));
}

TEST_F(ClaudeRunTest, OverlongLineEndsTheReading) {
  // The text alone is as long as kDefaultMaxLine, 10 MiB, so the JSON around it takes the line
  // over the limit.
  std::string huge(size_t{10} << 20, 'x');
  Install(
      "expect \"type\":\"user\"\n"
      "stdout {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
      "\"text\":\"before\"}]}}\n"
      "stdout {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
      huge +
      "\"}]}}\n"
      // More than a pipe holds, so the tool is still writing when the reading stops.
      "stdout " +
      std::string(size_t{1} << 20, 'y') +
      "\n"
      "stdout {\"type\":\"result\",\"session_id\":\"s\",\"result\":\"after\"}\n");
  auto b = Backend();
  auto out = Run(*b);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Output, "before");
  // The session id "s" stands only in the result line after the overlong one, so an empty id shows
  // that nothing behind that line was read.
  EXPECT_EQ(out.Result.SessionID, "");
  EXPECT_EQ(out.Result.Status, "failed");  // the tool dies writing into the closed pipe
  EXPECT_THAT(out.Result.Error, StartsWith("claude exited with error: "));
}

// Reads the result before any message. If a full message queue made the run wait for a reader,
// this Recv would hang.
TEST_F(ClaudeRunTest, UnreadMessagesNeverBlockTheResult) {
  std::string scenario = "expect \"type\":\"user\"\n";
  for (int i = 0; i < 300; ++i) {
    scenario +=
        "stdout {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
        "\"text\":\"" +
        std::to_string(i) + ",\"}]}}\n";
  }
  scenario += "stdout {\"type\":\"result\",\"session_id\":\"s\"}\n";
  Install(scenario);
  auto b = Backend();
  auto session = b->Execute(Context::Background(), "hello", {});
  ASSERT_TRUE(session);
  auto result = session->Result.Recv();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, "completed");
  // Each of the 300 texts is its number and a comma, so the joined output starts "0,1,2,".
  EXPECT_THAT(result->Output, StartsWith("0,1,2,"));
  EXPECT_FALSE(session->Result.Recv());  // exactly one result, then closed
  size_t queued = 0;
  while (session->Messages.Recv()) ++queued;
  // The count matches the capacity exactly: the queue filled up and the messages beyond it were
  // dropped, without holding up the run.
  EXPECT_EQ(queued, kMessageQueueCapacity);
}

// Env becomes the backend's whole configured environment, replacing the default that marks a
// sandbox. Starts tells whether the run may begin.
struct PreflightCase {
  std::string Name;
  std::map<std::string, std::string> Env;
  bool Starts;
};
void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.Name; }

class ClaudePreflightTest : public ClaudeRunTest,
                            public ::testing::WithParamInterface<PreflightCase> {};

TEST_P(ClaudePreflightTest, RootNeedsASandboxForTheBypass) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal applies to root only";
  const auto& c = GetParam();
  auto tool = InstallFixture("stream.scenario");
  testkit::MakeDirs(sandbox_.Join("tmp"));
  // Points temporary files at a new, empty directory, so a leftover MCP file is certain to come
  // from this run. It has to be set before Execute.
  sandbox_.Env().Set("TMPDIR", sandbox_.Join("tmp"));
  auto b = Backend(c.Env);
  // A config is given so that there is an MCP file to clean up when the start is refused.
  auto session = b->Execute(Context::Background(), "hello", {.McpConfig = "{}"});
  if (c.Starts) {
    ASSERT_TRUE(session) << session.error().Message();
    EXPECT_EQ(Drain(*session).Result.Status, "completed");
    return;
  }
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(),
            "Claude Code refuses bypassPermissions under root/sudo privileges. Run the QuorVantel "
            "daemon as a non-root user, or set IS_SANDBOX=1 if running in a genuine "
            "container/sandbox");
  // A refusal must come before the process starts, so the fake tool has no record at all.
  EXPECT_TRUE(testkit::ReadFakeToolRecords(tool).empty()) << "the tool was started";
  EXPECT_TRUE(base::fs::ReadDir(sandbox_.Join("tmp"))->empty()) << "the MCP file was left behind";
}

// "Yes" passes because the value is compared in lower case; "0" is set but is not one of the
// accepted values.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudePreflightTest,
    ::testing::Values(PreflightCase{"NoSandbox", {}, false},
                      PreflightCase{"SandboxZero", {{"IS_SANDBOX", "0"}}, false},
                      PreflightCase{"SandboxYes", {{"IS_SANDBOX", "Yes"}}, true}),
    [](const auto& info) { return info.param.Name; });

// Passes the user id in, so unlike the suite above it covers root and an ordinary user whoever
// runs the tests. A true Status means the run may start.
TEST(ClaudeRootSudoPreflight, OnlyTheBypassAsRootOutsideASandboxIsRefused) {
  const std::vector<std::string> bypass = {"-p", "--permission-mode", "bypassPermissions"};
  const std::vector<std::string> skip = {"--dangerously-skip-permissions"};
  const std::vector<std::string> plain = {"-p", "--permission-mode", "plan"};
  EXPECT_FALSE(ClaudeRootSudoPreflightAs(bypass, {}, 0));
  // The last entry wins in both directions: 1 followed by no is refused, and in the next check no
  // followed by TRUE is allowed.
  EXPECT_FALSE(ClaudeRootSudoPreflightAs(skip, {"IS_SANDBOX=1", "IS_SANDBOX=no"}, 0));
  EXPECT_TRUE(ClaudeRootSudoPreflightAs(bypass, {"IS_SANDBOX=no", "IS_SANDBOX=TRUE"}, 0));
  EXPECT_TRUE(ClaudeRootSudoPreflightAs(bypass, {}, 1000));
  EXPECT_TRUE(ClaudeRootSudoPreflightAs(plain, {}, 0));
  EXPECT_FALSE(EnvHasSandbox({"IS_SANDBOX"}));
  EXPECT_TRUE(EnvHasSandbox({"IS_SANDBOX=on"}));
}

TEST_F(ClaudeRunTest, MissingExecutableStartsNothing) {
  Config cfg;
  // An explicit path to a file that does not exist. The error must come from Execute itself,
  // before there is a session, and name the configured path.
  cfg.ExecutablePath = sandbox_.Join("nope/claude");
  cfg.Logger = log_.Logger();
  ClaudeBackend b(cfg);
  auto session = b.Execute(Context::Background(), "hello", {});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(),
              StartsWith("claude executable not found at \"" + cfg.ExecutablePath + "\": "));
}

}  // namespace
}  // namespace qv::agent::stream
