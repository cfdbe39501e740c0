/*
 * Checks the version gate, the argument list, usage counts and output parsing through direct
 * function calls, then whole runs against a shell script that plays the tool. The parser tests
 * feed fixture files or inline lines in and look at both the outcome and the messages emitted on
 * the way. A run test goes through Install, Start and Drain in that order, because Start runs the
 * version check at once and so needs the script in place. The script records its arguments in a
 * file, which shows what a run was given and whether one started at all.
 */
#include "agent/cli/vuzodave.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.h"
#include "base/text.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VuzodaveVersionTest, Gate) {
  // The second part, 10, beats 5 as a number, though as text "10" would sort before "5".
  EXPECT_TRUE(CheckVuzodaveVersionText("vuzodave 2026.10.0\n"));
  EXPECT_TRUE(CheckVuzodaveVersionText("2026.5.5"));
  auto low = CheckVuzodaveVersionText("vuzodave v2026.5.4 (abc)");
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(),
            "vuzodave 2026.5.4 is below the minimum supported version 2026.5.5. Run `vuzodave "
            "update` to upgrade and try again.");
  // The output is quoted in the error with its outer blanks and newline trimmed.
  auto none = CheckVuzodaveVersionText("  dev build\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "could not parse vuzodave version from output: \"dev build\"");
  EXPECT_LT(CompareVuzodaveVersion("2026.5.10", "2026.10.0"), 0);
  // The part x counts as 0 and the missing third part does too, so both sides compare as 1.0.0.
  EXPECT_EQ(CompareVuzodaveVersion("1.x.0", "1.0"), 0);
}

TEST(VuzodaveArgsTest, Table) {
  CapturingLogger log;
  struct Case {
    std::string Name;
    ExecOptions Opts;
    std::vector<std::string> Want;
  };
  // Whole seconds are passed, so 500 ms becomes 0. The system prompt goes before the prompt with a
  // blank line between. In the last case the custom --agent=ops keeps "--agent main" out, --json
  // is dropped alone and --message together with its value x, while the custom --timeout 5 stays
  // behind the 90 from the options.
  std::vector<Case> cases = {
      {"defaults", {}, {"agent", "--local", "--json", "--session-id", "s", "--message", "p"}},
      {"gateway, sub-second timeout, agent and system prompt",
       {.Model = "main",
        .SystemPrompt = "sys",
        .Timeout = std::chrono::milliseconds(500),
        .VuzodaveMode = "gateway"},
       {"agent", "--json", "--session-id", "s", "--timeout", "0", "--agent", "main", "--message",
        "sys\n\np"}},
      {"custom agent suppresses the model's; custom timeout kept; blocked flags dropped",
       {.Model = "main",
        .Timeout = std::chrono::seconds(90),
        .CustomArgs = {"--agent=ops", "--timeout", "5", "--json", "--message", "x"}},
       {"agent", "--local", "--json", "--session-id", "s", "--timeout", "90", "--agent=ops",
        "--timeout", "5", "--message", "p"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildVuzodaveArgs("p", "s", log.Logger(), c.Opts), c.Want) << c.Name;
  }
}

// A zero does not settle a count: input 0 gives way to inputTokens 12. The string "7" is passed
// over as well, so the output count comes from 2.9, cut to 2.
TEST(VuzodaveUsageTest, Aliases) {
  auto u = ParseVuzodaveUsage(json::parse(
      R"({"input":0,"inputTokens":12,"output":"7","outputTokens":2.9,"cached_input_tokens":3,
          "cache_creation_input_tokens":4})"));
  EXPECT_EQ(u, (TokenUsage{12, 2, 3, 4}));
}

struct Parsed {
  VuzodaveOutcome Outcome;
  std::vector<Message> Messages;
};
Parsed Parse(const std::string& fixture) {
  Parsed p;
  CapturingLogger log;
  p.Outcome = ProcessVuzodaveOutput(FixtureScenario("vuzodave/" + fixture), log.Logger(),
                                    [&](Message m) { p.Messages.push_back(std::move(m)); });
  return p;
}

TEST(VuzodaveParseTest, WholeResultAfterLogLines) {
  auto p = Parse("whole_result.out");
  EXPECT_EQ(p.Outcome.Status, "completed");
  EXPECT_EQ(p.Outcome.Output, "Hello world");
  EXPECT_EQ(p.Outcome.SessionID, "vs-1");
  EXPECT_EQ(p.Outcome.Model, "claude-x");
  EXPECT_EQ(p.Outcome.Usage, (TokenUsage{12, 3, 4, 5}));
  // The two text messages are joined into the one output string checked above.
  EXPECT_EQ(OfType(p.Messages, kMessageText).size(), 2u);
}

TEST(VuzodaveParseTest, EventLinesWithAResultLine) {
  auto p = Parse("events.out");
  EXPECT_EQ(p.Outcome.Status, "completed");
  EXPECT_EQ(p.Outcome.Output, "Part one. Part two.");
  EXPECT_EQ(p.Outcome.SessionID, "vs-2");
  EXPECT_EQ(p.Outcome.Model, "m-res");
  // The result line's counts are all zero, so the step totals stand.
  EXPECT_EQ(p.Outcome.Usage, (TokenUsage{15, 1, 0, 0}));
  ASSERT_EQ(p.Messages.size(), 5u);
  EXPECT_EQ(p.Messages[0].Status, "running");
  EXPECT_EQ(p.Messages[2].Input, json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(p.Messages[3].Output, "a.txt");

  // A result line with a count above zero replaces the step totals and is not added to them: the
  // 10 input tokens of the step are gone and only the 2 output tokens remain.
  CapturingLogger log;
  auto replaced = ProcessVuzodaveOutput(
      "{\"type\":\"step_finish\",\"usage\":{\"input\":10}}\n"
      "{\"payloads\":[],\"meta\":{\"agentMeta\":{\"usage\":{\"output\":2}}}}\n",
      log.Logger(), [](Message) {});
  EXPECT_EQ(replaced.Usage, (TokenUsage{0, 2, 0, 0}));
}

// Counts beyond the int64 range, and step totals that would overflow, are held at its end.
TEST(VuzodaveParseTest, OutOfRangeStepCountsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Parse("usage_out_of_range.out").Outcome.Usage, (TokenUsage{kMax, kMax, 0, 0}));
}

TEST(VuzodaveParseTest, FailuresAndRawText) {
  struct Case {
    std::string Fixture, Status, Error, Output;
  };
  // A failure that brings no text gets a fallback error and keeps the output so far. A JSON line
  // that is no event stays in the plain text as it is, and output with nothing in it fails the
  // run.
  std::vector<Case> cases = {
      {"lifecycle_failed.out", "failed", "unknown vuzodave error", "partial"},
      {"raw_text.out", "completed", "", "just some plain text\n{\"not\":\"an event\"}"},
      {"empty.out", "failed", "vuzodave returned no parseable output", ""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.Fixture);
    EXPECT_EQ(p.Outcome.Status, c.Status) << c.Fixture;
    EXPECT_EQ(p.Outcome.Error, c.Error) << c.Fixture;
    EXPECT_EQ(p.Outcome.Output, c.Output) << c.Fixture;
  }
  CapturingLogger log;
  // The message of the later lifecycle line becomes the error, while the nested text "deep" from
  // the earlier error event is still found in the log.
  auto msg =
      ProcessVuzodaveOutput(R"({"type":"error","error":{"name":"E","data":{"message":"deep"}}})"
                            "\n"
                            R"({"type":"lifecycle","phase":"cancelled","message":"stopped"})",
                            log.Logger(), [](Message) {});
  EXPECT_EQ(msg.Error, "stopped");
  EXPECT_TRUE(log.Records().Has(base::log::Level::kWarn, "vuzodave error event", "error", "deep"));
}

// A stand-in tool: prints its version for --version, else records its arguments and prints a
// fixture file.
class VuzodaveRunTest : public ::testing::Test {
 protected:
  // The version branch exits before the arguments are written, so the arguments file exists only
  // after a real run. The extra lines come after the cat, so an "exit 3" there takes effect once
  // the fixture has been printed.
  std::string Install(const std::string& version, const std::string& fixture,
                      const std::string& extra = "") {
    const std::string path = sandbox_.Bin() + "/vuzodave";
    testkit::WriteFile(path,
                       "#!/bin/sh\n"
                       "if [ \"$1\" = --version ]; then echo '" +
                           version +
                           "'; exit 0; fi\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                           ArgsFile() +
                           "'\n"
                           "cat '" +
                           std::string(QV_SOURCE_DIR) + "/tests/fixtures/vuzodave/" + fixture +
                           "'\n" + extra,
                       0755);
    return path;
  }
  std::string ArgsFile() { return sandbox_.Join("args.txt"); }
  // The backend is kept in a member because destroying it cancels its runs: a local one would end
  // the run on return. WaitDelay is set to 2 seconds here whatever the caller's tuning says.
  base::Result<Session> Start(const ExecOptions& opts = {}, RunTuning tuning = {}) {
    Config cfg;
    cfg.Logger = log_.Logger();
    tuning.WaitDelay = std::chrono::seconds(2);
    backend_ = std::make_unique<VuzodaveBackend>(std::move(cfg), tuning);
    return backend_->Execute(Context::Background(), "do it", opts);
  }
  testkit::Sandbox sandbox_;
  CapturingLogger log_;
  // Declared last and so destroyed first: the runs it waits for can still use the log and the
  // sandbox.
  std::unique_ptr<VuzodaveBackend> backend_;
};

TEST_F(VuzodaveRunTest, RunsAndReportsTheToolsSession) {
  Install("vuzodave 2026.10.0", "events.out");
  auto session = Start({.Model = "main"});
  ASSERT_TRUE(session) << session.error().Message();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "Part one. Part two.");
  EXPECT_EQ(out.Result.SessionID, "vs-2");
  // Usage is filed under the model the tool reported, not under the requested "main".
  EXPECT_EQ(out.Result.Usage.at("m-res"), (TokenUsage{15, 1, 0, 0}));
  // The file holds one argument a line: agent, --local, --json, --session-id, then the ID. No ID
  // was given in the options, so a generated one with the fixed prefix is expected.
  auto args = base::text::Split(testkit::ReadFile(ArgsFile()), "\n");
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[3], "--session-id");
  EXPECT_THAT(args[4], StartsWith("quorvantel-"));
}

// Plain text names no session, so the ID made up for the command line must not show up as one to
// resume. The exit status 3 also turns a parse that would count as completed into a failure.
TEST_F(VuzodaveRunTest, GeneratedSessionIdIsNotReported) {
  Install("vuzodave 2026.10.0", "raw_text.out", "exit 3\n");
  auto session = Start();
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.SessionID, "");
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "vuzodave exited with error: exit status 3");
}

TEST_F(VuzodaveRunTest, OldVersionStartsNothing) {
  Install("vuzodave 2026.5.4", "events.out");
  auto session = Start();
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(), HasSubstr("below the minimum supported version"));
  EXPECT_FALSE(base::fs::Exists(ArgsFile()));
}

TEST_F(VuzodaveRunTest, HangingVersionCheckIsBounded) {
  const std::string path = sandbox_.Bin() + "/vuzodave";
  // With exec the sleep takes the shell's place, so no child process is left holding the output
  // pipe once the tool is killed.
  testkit::WriteFile(path, "#!/bin/sh\nexec sleep 60\n", 0755);
  auto session = Start({}, {.VersionTimeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(), StartsWith("vuzodave --version failed: "));
}

TEST_F(VuzodaveRunTest, OutputBeyondTheLimitFailsTheRun) {
  Install("vuzodave 2026.10.0", "whole_result.out");
  // MaxLine limits the whole output here, not a single line.
  auto session = Start({}, {.MaxLine = 64});
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "read stdout: output exceeds 64 bytes");
}

}  // namespace
}  // namespace qv::agent::cli
