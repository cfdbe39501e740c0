// Drives the agent_run tool end to end against a fake claude.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs the real agent_run binary and checks what its callers see: the JSON lines on standard
// output, the exit status and the text on standard error. RunTool does the launching and gathers
// all three in a RunOutput. The tests that expect a working run first install a scripted claude in
// the sandbox, so the same script decides what the tool has to report. One of them then reads back
// the arguments and standard input the fake recorded, which checks the other direction, from
// agent_run to the agent.
struct RunOutput {
  std::vector<json> Lines;
  int Code = -1;
  std::string Err;
};

// A failed launch is recorded by EXPECT_TRUE, which doesn't stop the test, and leaves Code at -1,
// so the caller's own check of the exit status fails too. The error text is read only when the
// expectation fails.
RunOutput RunTool(std::vector<std::string> args, std::string stdin_text = "") {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_AGENT_RUN};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.StdIn = qv::base::process::Stdio::Bytes(std::move(stdin_text));
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  RunOutput r;
  if (!out) return r;
  r.Code = out->Status.Code;
  r.Err = out->Err;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (line.empty()) continue;
    // json::parse throws on text that isn't JSON, so a stray log line on standard output fails the
    // test instead of being passed over.
    r.Lines.push_back(json::parse(line));
  }
  return r;
}

std::string Scenario(const std::string& rel) {
  return qv::testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel);
}

class AgentRunTest : public ::testing::Test {
 protected:
  // The runs with the fake claude pass IS_SANDBOX=1 through --env, so an inherited value must not
  // stand in for that flag.
  AgentRunTest() { sandbox_.Env().Unset("IS_SANDBOX"); }
  qv::testkit::Sandbox sandbox_;
};

// One line nested far beyond the parser's limit is skipped like any undecodable line instead of
// overflowing the stack of whatever copies or writes the value; a value within the limit passes.
TEST_F(AgentRunTest, AHostileDeeplyNestedLineIsSkippedAndTheRunGoesOn) {
  qv::testkit::InstallFakeTool(sandbox_.Bin(), "claude", Scenario("claude/deep_nesting.scenario"));
  auto r = RunTool({"--provider", "claude", "--env", "IS_SANDBOX=1", "--prompt", "go"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The back() call at the end needs at least one line, since it is undefined on an empty vector.
  ASSERT_FALSE(r.Lines.empty());
  std::vector<json> uses;
  for (const auto& line : r.Lines) {
    // The final line has no "message", and operator[] on a const json needs the key to exist, so
    // contains has to come first.
    if (line.contains("message")) {
      EXPECT_NE(line["message"]["Type"], "tool-result") << "the deep line was not skipped";
      if (line["message"]["Type"] == "tool-use") uses.push_back(line["message"]);
    }
  }
  // Exactly one tool call may remain, the one within the nesting limit; checking the count first
  // also makes uses[0] valid.
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0]["CallID"], "tu2");
  EXPECT_TRUE(uses[0]["Input"]["deep"].is_array());
  const json& result = r.Lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed");
  EXPECT_EQ(result["Output"], "still here");
  EXPECT_EQ(result["SessionID"], "sess-deep");
}

TEST_F(AgentRunTest, PrintsMessagesThenTheResult) {
  auto tool =
      qv::testkit::InstallFakeTool(sandbox_.Bin(), "claude", Scenario("claude/stream.scenario"));
  std::string options = sandbox_.Join("options.json");
  qv::testkit::WriteFile(options, R"({"Model":"m1","Timeout":60000,"CustomArgs":["--x"],
                                      "McpConfig":{"mcpServers":{}}})");
  auto r = RunTool({"--provider", "claude", "--env", "IS_SANDBOX=1", "--options", options},
                   "prompt from stdin");
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The fixed indexes below rely on this count: message lines come first, and the eighth line is
  // the result.
  ASSERT_EQ(r.Lines.size(), 8u) << r.Err;
  EXPECT_EQ(r.Lines[0]["message"]["Type"], "status");
  EXPECT_EQ(r.Lines[0]["message"]["SessionID"], "sess-1");
  // The nested braces build an object, not an array: a list whose elements are all pairs starting
  // with a string becomes {"command":"ls"}.
  EXPECT_EQ(r.Lines[3]["message"]["Input"], json({{"command", "ls"}}));
  const json& result = r.Lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed");
  EXPECT_EQ(result["Output"], "Hello world");
  EXPECT_EQ(result["Error"], "");
  EXPECT_EQ(result["SessionID"], "sess-1");
  EXPECT_TRUE(result["DurationMs"].is_number_integer());
  // Comparing the whole object means an extra model or an extra counter fails as well as a wrong
  // number.
  EXPECT_EQ(result["Usage"],
            json::parse(R"({"m1":{"InputTokens":30,"OutputTokens":5,"CacheReadTokens":100,
                                  "CacheWriteTokens":6}})"));

  auto records = qv::testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  // No --prompt was given, so the text can only have come from standard input; it reaches claude
  // inside a JSON message on the first line.
  EXPECT_EQ(json::parse(records[0].StdinLines.at(0))["message"]["content"][0]["text"],
            "prompt from stdin");
  EXPECT_THAT(records[0].Argv, ::testing::Contains("--x"));
  EXPECT_THAT(records[0].Argv, ::testing::Contains("--mcp-config"));
}

TEST_F(AgentRunTest, ExecuteErrorsPrintAnErrorLineAndExitOne) {
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  };
  // The first case fails on the provider name; the other two name a known provider but point
  // --exec at a path that doesn't exist.
  for (const auto& c : std::vector<Case>{
           {{"--provider", "nope", "--prompt", "x"}, "unknown agent type: \"nope\""},
           {{"--provider", "claude", "--exec", "/nonexistent/claude", "--prompt", "x"},
            "claude executable not found at \"/nonexistent/claude\""},
           {{"--provider", "codex", "--exec", "/nonexistent/codex", "--prompt", "x"},
            "codex executable not found at \"/nonexistent/codex\""}}) {
    auto r = RunTool(c.Args);
    EXPECT_EQ(r.Code, 1);
    ASSERT_EQ(r.Lines.size(), 1u);
    EXPECT_THAT(r.Lines[0]["error"].get<std::string>(), HasSubstr(c.Want));
  }
}

TEST_F(AgentRunTest, BadOptionsAreUsageErrors) {
  std::string options = sandbox_.Join("options.json");
  qv::testkit::WriteFile(options, R"({"Timeout":"soon"})");
  auto r = RunTool({"--provider", "claude", "--options", options, "--prompt", "x"});
  // Status 2 sets a malformed options file apart from the failures above, which exit with 1.
  EXPECT_EQ(r.Code, 2);
  ASSERT_EQ(r.Lines.size(), 1u);
  EXPECT_EQ(r.Lines[0]["error"], "Timeout must be an integer");
}

}  // namespace
