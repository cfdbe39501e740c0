#include "agent/cli/opencode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/clock.h"
#include "base/fs.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The framework builds a new fixture object for each test, so sandbox and log start fresh there.
// Within one test they are shared by all its runs, and log counts add up.
class OpencodeRunTest : public ::testing::Test {
 protected:
  // Temporary files of the runs go to the sandbox, where a test can see what is left behind.
  OpencodeRunTest() {
    // The directory has to exist before TMPDIR points to it, and the refusal test lists it to
    // prove that nothing was left over.
    testkit::MakeDirs(sandbox_.Join("tmp"));
    sandbox_.Env().Set("TMPDIR", sandbox_.Join("tmp"));
  }
  // The tool has the same name and directory on each call, so a test switches to another fixture
  // by installing again, even with a backend it already has.
  testkit::FakeTool Install(const std::string& fixture) {
    return testkit::InstallFakeTool(sandbox_.Bin(), "opencode",
                                    FixtureScenario("opencode/" + fixture));
  }
  std::unique_ptr<OpencodeBackend> Backend(std::map<std::string, std::string> env = {},
                                           RunTuning tuning = {}) {
    Config cfg;
    cfg.Env = std::move(env);
    cfg.Logger = log_.Logger();
    // Overwrites whatever WaitDelay the caller put into tuning. A test that needs a different
    // delay has to build its backend itself, as the cancelling test does.
    tuning.WaitDelay = std::chrono::seconds(2);
    return std::make_unique<OpencodeBackend>(std::move(cfg), tuning);
  }
  Outcome Run(OpencodeBackend& b, const ExecOptions& opts = {}, const std::string& prompt = "hi") {
    auto session = b.Execute(Context::Background(), prompt, opts);
    EXPECT_TRUE(session) << session.error().Message();
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // above, and this return keeps the missing session from being dereferenced.
    if (!session) return {};
    return Drain(*session);
  }
  // Reads the pid from the log, since the session does not hand it to these tests. The first
  // matching entry wins, so after several runs in one test this is the pid of the first; -1 means
  // that none was logged.
  int StartedPid() {
    for (const auto& e : log_.Records().Entries()) {
      if (e.Message == "opencode started") {
        if (auto* pid = e.Find("pid")) return std::stoi(pid->Text());
      }
    }
    return -1;
  }
  // Counts exact matches of the message over the whole test, not just the latest run.
  int WarnCount(std::string_view message) {
    int n = 0;
    for (const auto& e : log_.Records().Entries()) {
      if (e.Level == base::log::Level::kWarn && e.Message == message) ++n;
    }
    return n;
  }

  testkit::Sandbox sandbox_;
  CapturingLogger log_;
};

TEST_F(OpencodeRunTest, ArgumentsEnvironmentAndPromptOnInput) {
  auto tool = Install("record.scenario");
  const std::string cwd = sandbox_.Join("work");
  testkit::MakeDirs(cwd);
  // A wrong inherited value, so that the check on PWD below can pass only if the run sets it to
  // its own working directory.
  sandbox_.Env().Set("PWD", "/somewhere/else");
  auto b = Backend({{"FROM_CONFIG", "1"}});
  ExecOptions opts;
  opts.Cwd = cwd;
  opts.Model = "anthropic/m1";
  opts.ThinkingLevel = "high";
  opts.MaxTurns = 3;
  opts.ResumeSessionID = "ses_prev";
  // Mixes flags the backend owns with one it does not. "--variant" goes together with its value
  // "low", "--format=text" is caught in its joined form, and the permissions flag must not appear
  // a second time. Only "--share" comes through, at the end of the arguments.
  opts.CustomArgs = {"--variant", "low", "--share", "--format=text",
                     "--dangerously-skip-permissions"};
  opts.McpConfig = R"({"mcpServers":{"docs":{"url":"https://docs.example/mcp"}},"servers":[]})";
  // A prompt that starts like an option and spans lines reaches the tool whole, on its input.
  auto out = Run(*b, opts, "--help me\nsecond line");
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;

  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  // The first element is the program itself and is skipped. The list is exact, so it also proves
  // that the prompt is not among the arguments.
  EXPECT_THAT(std::vector<std::string>(r.Argv.begin() + 1, r.Argv.end()),
              ElementsAre("run", "--format", "json", "--dangerously-skip-permissions", "--dir", cwd,
                          "--model", "anthropic/m1", "--variant", "high", "--session", "ses_prev",
                          "--share"));
  EXPECT_THAT(r.StdinLines, ElementsAre("--help me", "second line"));
  EXPECT_EQ(base::fs::Clean(r.Cwd), base::fs::Clean(cwd));
  EXPECT_EQ(r.Env.at("PWD"), cwd);
  EXPECT_EQ(r.Env.at("FROM_CONFIG"), "1");
  EXPECT_EQ(json::parse(r.Env.at("OPENCODE_CONFIG_CONTENT")),
            json::parse(R"({"mcp":{"docs":{"type":"remote","url":"https://docs.example/mcp"}}})"));

  EXPECT_EQ(WarnCount("opencode does not support --max-turns; ignoring"), 1);
  EXPECT_TRUE(log_.Records().Has(base::log::Level::kWarn,
                                 "custom_args: blocked protocol-critical flag, skipping", "flag",
                                 "--variant"));
}

// When there is nothing to configure, a value set in the backend's environment stays as it was,
// byte for byte, and no warning about overriding it is logged.
TEST_F(OpencodeRunTest, NoConfigurationLeavesTheInheritedVariable) {
  auto tool = Install("record.scenario");
  auto b = Backend({{"OPENCODE_CONFIG_CONTENT", R"({"theme":"x"})"}});
  auto out = Run(*b, {.McpConfig = R"({"mcpServers":{},"servers":null})"});
  EXPECT_EQ(out.Result.Status, "completed");
  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Env.at("OPENCODE_CONFIG_CONTENT"), R"({"theme":"x"})");
  EXPECT_EQ(WarnCount("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes "
                      "precedence and overrides it"),
            0);
}

// The run's entries are merged into the user's own document; only a value that is no JSON object
// is replaced, with a warning.
TEST_F(OpencodeRunTest, BuiltConfigurationIsMergedIntoTheConfiguredVariable) {
  struct Case {
    std::string User;
    ExecOptions Opts;
    std::string Want;  // "" when the value holds an instructions file (checked apart)
    int Warnings;
  };
  // The first case shows how far merging goes: "theme" survives, but the user's whole "mcp" object
  // gives way to the run's, so "mine" is gone. In the second the instruction lists are joined. The
  // last two hold text that is not JSON and JSON that is a list, and both are replaced.
  const Case cases[] = {
      {R"({"theme":"x","mcp":{"mine":{"enabled":true}}})",
       {.McpConfig = R"({"mcp":{"x":{"enabled":false}}})"},
       R"({"mcp":{"x":{"enabled":false}},"theme":"x"})",
       0},
      {R"({"theme":"x","instructions":["/mine.md"]})", {.SystemPrompt = "be brief"}, "", 0},
      {"not json",
       {.McpConfig = R"({"mcp":{"x":{"enabled":false}}})"},
       R"({"mcp":{"x":{"enabled":false}}})",
       1},
      {R"(["a list"])",
       {.McpConfig = R"({"mcp":{"x":{"enabled":false}}})"},
       R"({"mcp":{"x":{"enabled":false}}})",
       1},
  };
  // The log is shared by the four runs, so the expected count is a running total: 0, 0, 1, 2.
  int warned = 0;
  for (const auto& c : cases) {
    auto tool = Install("record.scenario");
    auto b = Backend({{"OPENCODE_CONFIG_CONTENT", c.User}});
    auto out = Run(*b, c.Opts);
    EXPECT_EQ(out.Result.Status, "completed") << c.User;
    auto records = testkit::ReadFakeToolRecords(tool);
    ASSERT_EQ(records.size(), 1u);
    const std::string& got = records[0].Env.at("OPENCODE_CONFIG_CONTENT");
    if (!c.Want.empty()) {
      EXPECT_EQ(got, c.Want) << c.User;
    } else {
      auto doc = json::parse(got);
      EXPECT_EQ(doc["theme"], "x");
      // The user's file stays first and the run's own is appended. Its directory differs from run
      // to run, so just the end of the path is compared.
      ASSERT_EQ(doc["instructions"].size(), 2u) << got;
      EXPECT_EQ(doc["instructions"][0], "/mine.md");
      EXPECT_THAT(doc["instructions"][1].get<std::string>(),
                  ::testing::EndsWith("/instructions.md"));
    }
    warned += c.Warnings;
    EXPECT_EQ(WarnCount("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes "
                        "precedence and overrides it"),
              warned)
        << c.User;
  }
}

// The system prompt reaches the tool as a private instructions file named in its configuration.
TEST_F(OpencodeRunTest, SystemPromptTravelsAsAnInstructionsFile) {
  // The instructions file is removed with the run, so its mode and text can be read only from
  // inside the tool; hence a script instead of a recorded fixture. It reports six values as text
  // events and ends each with a bar, because the output joins them without separators. Mode 0755
  // makes it executable.
  testkit::WriteFile(sandbox_.Bin() + "/opencode", R"(#!/usr/bin/env python3
import json, os, stat, sys
prompt = sys.stdin.read()
cfg = json.loads(os.environ["OPENCODE_CONFIG_CONTENT"])
path = cfg["instructions"][0]
mode = stat.S_IMODE(os.stat(path).st_mode)
dmode = stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)
text = open(path).read()
for t in (path, "%o %o" % (mode, dmode), text, ",".join(sorted(cfg)), prompt, " ".join(sys.argv[1:])):
    print(json.dumps({"type": "text", "part": {"text": t + "|"}}), flush=True)
)",
                     0755);
  auto b = Backend();
  ExecOptions opts;
  opts.SystemPrompt = "Be brief.\n--prompt is not an option here";
  opts.McpConfig = R"({"mcpServers":{"a":{"command":"x"}}})";
  auto out = Run(*b, opts, "do it");
  ASSERT_EQ(out.Result.Status, "completed") << out.Result.Error;
  std::vector<std::string> parts;
  std::string rest = out.Result.Output;
  // Cuts the output at each bar: "a|b|" gives "a" and "b". Taking the rest after a final bar is
  // valid and gives an empty string, which ends the loop. A value that held a bar itself would
  // upset the count of six.
  for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest = rest.substr(bar + 1)) {
    parts.push_back(rest.substr(0, bar));
  }
  ASSERT_EQ(parts.size(), 6u) << out.Result.Output;
  // Octal modes of the file and of its directory: both are open to their owner alone.
  EXPECT_EQ(parts[1], "600 700");
  EXPECT_EQ(parts[2], opts.SystemPrompt);
  EXPECT_EQ(parts[3], "instructions,mcp");
  EXPECT_EQ(parts[4], "do it");
  // The prompt text contains "--prompt" on purpose; neither that nor its first sentence may show
  // up on the command line.
  EXPECT_THAT(parts[5], Not(HasSubstr("--prompt")));
  EXPECT_THAT(parts[5], Not(HasSubstr("Be brief")));
  // Removed with the run.
  EXPECT_FALSE(base::fs::Exists(parts[0]));
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(parts[0])));
}

TEST_F(OpencodeRunTest, EventTable) {
  Install("events.scenario");
  auto b = Backend();
  auto out = Run(*b, {.Model = "m1"});
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Error, "");
  EXPECT_EQ(out.Result.Output, "Hello world");
  EXPECT_EQ(out.Result.SessionID, "ses_2");
  EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{"m1", {150, 30, 5, 2}}}));

  std::vector<std::string> kinds;
  for (const auto& m : out.Messages) kinds.push_back(m.Type + ":" + m.Tool);
  // Type and tool are checked together to fix the order of messages. The "read" call has no result
  // message, and the "edit" call follows it directly.
  EXPECT_THAT(kinds, ElementsAre("status:", "text:", "tool-use:bash", "tool-result:bash",
                                 "tool-use:read", "tool-use:edit", "tool-result:edit", "text:"));
  EXPECT_EQ(out.Messages[0].Status, "running");
  EXPECT_EQ(out.Messages[1].Content, "Hello ");
  EXPECT_EQ(out.Messages[2].Input, json({{"command", "ls"}}));
  EXPECT_EQ(out.Messages[2].CallID, "c1");
  EXPECT_EQ(out.Messages[3].CallID, "c1");
  // A structured tool result reaches the caller as compact JSON text, while a plain string such as
  // "done" below comes without quotes.
  EXPECT_EQ(out.Messages[3].Output, R"({"files":["a","b"]})");
  // For this call the input stays null instead of becoming an empty object.
  EXPECT_TRUE(out.Messages[4].Input.is_null());
  EXPECT_EQ(out.Messages[6].Output, "done");
  EXPECT_THAT(log_.Text(), Not(HasSubstr("SKIPPED")));
}

// Without a requested model the tokens are booked under "unknown". A run that reports no usage
// gives an empty map, not an entry of zeros.
TEST_F(OpencodeRunTest, UsageKeyAndAbsence) {
  Install("events.scenario");
  auto b = Backend();
  auto out = Run(*b);
  EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {150, 30, 5, 2}}}));

  Install("exit_error.scenario");
  out = Run(*b, {.Model = "m1"});
  EXPECT_TRUE(out.Result.Usage.empty());
}

TEST_F(OpencodeRunTest, Failures) {
  struct Case {
    std::string Fixture;
    std::string Status;
    std::string Error;
    std::string Output;
  };
  // In each case the text received before the failure is kept as output.
  const Case cases[] = {
      {"error_event.scenario", "failed", "rate limited", "partial"},
      {"exit_error.scenario", "failed", "opencode exited with error: exit status 3", "so far"},
      {"long_line.scenario", "failed", "stdout read error: line too long: exceeds 80 bytes", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fixture);
    Install(c.Fixture);
    // A limit of 80 bytes lets a small fixture trigger the over-long line error.
    auto b = Backend({}, {.MaxLine = 80});
    auto out = Run(*b);
    EXPECT_EQ(out.Result.Status, c.Status);
    EXPECT_EQ(out.Result.Error, c.Error);
    EXPECT_EQ(out.Result.Output, c.Output);
  }
  EXPECT_EQ(WarnCount("opencode error event"), 1);
  EXPECT_EQ(WarnCount("opencode stdout scanner error"), 1);
}

// The deadline runs on a fake clock, so that a slow start on a loaded machine cannot use it up.
TEST_F(OpencodeRunTest, Timeout) {
  Install("hang.scenario");
  base::FakeClock clock;
  auto b = Backend({}, {.Clock = &clock});
  // Execute is called directly because Run would drain at once, and with nobody advancing the fake
  // clock the deadline would never come.
  auto session =
      b->Execute(Context::Background(), "hi", {.Timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(session) << session.error().Message();
  clock.Advance(std::chrono::milliseconds(300));
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_EQ(out.Result.Error, "opencode timed out after 300ms");
  // The logged pid also serves as the id of the process group, so this waits for the tool's
  // children as well.
  EXPECT_TRUE(WaitGroupGone(StartedPid()));
}

// Cancelling a tool that ignores SIGTERM: SIGKILL reaches its whole group once the grace period
// has passed, not before.
TEST_F(OpencodeRunTest, CancelKillsAToolIgnoringSigtermAsAGroup) {
  Install("ignores_sigterm.scenario");
  base::FakeClock clock;
  Config cfg;
  cfg.Logger = log_.Logger();
  // The 60-second wait delay is far beyond the 5 seconds advanced below, so it cannot be what ends
  // the run.
  auto b = std::make_unique<OpencodeBackend>(
      cfg, RunTuning{.WaitDelay = std::chrono::seconds(60), .Clock = &clock});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = b->Execute(ctx, "hi", {});
  ASSERT_TRUE(session) << session.error().Message();
  // Receiving the first message proves that the tool is up and has printed text before it is
  // cancelled. Drain will not see this message again, but the final output still contains it.
  auto first = session->Messages.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Content, "partial");
  const int pgid = StartedPid();
  ASSERT_GT(pgid, 0);

  cancel();
  // Advancing before the timer exists would leave it waiting for time that never passes.
  ASSERT_TRUE(clock.WaitForTimers(1));  // SIGTERM sent, grace period running
  // Two live members after SIGTERM show that nothing was killed early and that the later kill has
  // a whole group to reach.
  EXPECT_EQ(LiveGroupMembers(pgid).size(), 2u);
  clock.Advance(std::chrono::seconds(5));

  auto out = Drain(*session);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_EQ(out.Result.Error, "execution cancelled");
  EXPECT_EQ(out.Result.Output, "partial");
  EXPECT_TRUE(WaitGroupGone(pgid));
}

TEST_F(OpencodeRunTest, RefusedBeforeTheStart) {
  auto tool = Install("record.scenario");
  auto b = Backend();
  // The system prompt is there so that an instructions directory is made before the server entry
  // is refused; without it there would be no cleanup to observe.
  auto r = b->Execute(Context::Background(), "hi",
                      {.SystemPrompt = "s", .McpConfig = R"({"mcp":{"a":{"type":"local"}}})"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "opencode mcp_config: server \"a\": local server missing required field `command`");
  // No record means that the tool was never started.
  EXPECT_TRUE(testkit::ReadFakeToolRecords(tool).empty());
  // The instructions directory made before the refusal is gone.
  auto entries = base::fs::ReadDir(sandbox_.Join("tmp"));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());

  Config cfg;
  cfg.ExecutablePath = sandbox_.Join("missing/opencode");
  OpencodeBackend missing(cfg);
  r = missing.Execute(Context::Background(), "hi", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("opencode executable not found at \"" + cfg.ExecutablePath + "\": "));
}

TEST(OpencodeEvents, ErrorEventTexts) {
  struct Case {
    std::string Line;
    std::string Want;
  };
  // The text is taken from the first of these that is present: data.message, then name, then a
  // fixed sentence. The same text must reach both the outcome and the message sent.
  const Case cases[] = {
      {R"({"type":"error","error":{"name":"N","data":{"message":"M"}}})", "M"},
      {R"({"type":"error","error":{"name":"N","data":{}}})", "N"},
      {R"({"type":"error","error":{"name":"N"}})", "N"},
      {R"({"type":"error"})", "unknown opencode error"},
  };
  for (const auto& c : cases) {
    // A fresh outcome for each line, so that the failure of one case cannot satisfy the checks of
    // the next.
    OpencodeOutcome outcome;
    std::vector<Message> sent;
    HandleOpencodeLine(c.Line, outcome, base::log::Logger(std::make_shared<base::log::Recorder>()),
                       [&](Message m) { sent.push_back(std::move(m)); });
    EXPECT_EQ(outcome.Status, "failed") << c.Line;
    EXPECT_EQ(outcome.Error, c.Want) << c.Line;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, "error");
    EXPECT_EQ(sent[0].Content, c.Want);
  }
}

// A string is passed on bare and an absent value gives empty text. Other values become compact
// JSON with sorted keys and "<" escaped, so the object {"b":2,"a":"<"} comes out with "a" first.
TEST(OpencodeEvents, ToolOutputText) {
  EXPECT_EQ(ExtractToolOutput(std::nullopt), "");
  EXPECT_EQ(ExtractToolOutput(json("plain")), "plain");
  EXPECT_EQ(ExtractToolOutput(json(42)), "42");
  EXPECT_EQ(ExtractToolOutput(json(false)), "false");
  EXPECT_EQ(ExtractToolOutput(json::parse(R"([1,{"b":2,"a":"<"}])")),
            R"([1,{"a":"\u003c","b":2}])");
}

}  // namespace
}  // namespace qv::agent::cli
