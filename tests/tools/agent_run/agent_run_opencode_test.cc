// Drives the agent_run tool end to end against a fake opencode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;

// The test replays a recorded event scenario through a fake opencode and checks both ends of the
// run: the JSON lines agent_run prints, and what the fake recorded about its own launch. The fake
// must be installed and the working directory created before the tool starts, and the records are
// read after it has ended.
std::string Scenario(const std::string& rel) {
  return qv::testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel);
}

TEST(AgentRunOpencodeTest, RunsAFakeOpencodeEndToEnd) {
  qv::testkit::Sandbox sandbox;
  const std::string events = Scenario("opencode/events.scenario");
  // The returned value is kept because it is needed later to find the fake's records.
  auto tool = qv::testkit::InstallFakeTool(sandbox.Bin(), "opencode", events);
  const std::string cwd = sandbox.Join("work");
  qv::testkit::MakeDirs(cwd);
  std::string options = sandbox.Join("options.json");
  // The working directory is inserted into the JSON unescaped, so it must be free of quotes and
  // backslashes.
  qv::testkit::WriteFile(options, R"({"Model":"m1","Cwd":")" + cwd + R"(","Timeout":60000,
      "McpConfig":{"mcpServers":{"local":{"command":"npx","args":["srv"]}},"servers":[]}})");

  qv::base::process::Command cmd;
  cmd.Argv = {QV_AGENT_RUN, "--provider", "opencode", "--options", options};
  cmd.StdIn = qv::base::process::Stdio::Bytes("-the prompt");
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Status.Code, 0) << out->Err;
  std::vector<json> lines;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  // Eight lines come before the result, so an event that is dropped or reported twice changes the
  // count.
  ASSERT_EQ(lines.size(), 9u) << out->Out;
  EXPECT_EQ(lines[0]["message"]["Type"], "status");
  const json& result = lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed");
  EXPECT_EQ(result["Output"], "Hello world");
  EXPECT_EQ(result["SessionID"], "ses_2");
  EXPECT_EQ(result["Usage"]["m1"]["InputTokens"], 150);

  auto records = qv::testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  // The prompt arrives whole on standard input despite its leading dash.
  EXPECT_EQ(records[0].StdinLines, std::vector<std::string>{"-the prompt"});
  EXPECT_EQ(records[0].Env.at("PWD"), cwd);
  // The MCP server is rewritten for opencode: command "npx" and args ["srv"] merge into the one
  // list ["npx","srv"]. Both sides are parsed so that key order and spacing do not matter.
  EXPECT_EQ(json::parse(records[0].Env.at("OPENCODE_CONFIG_CONTENT")),
            json::parse(R"({"mcp":{"local":{"command":["npx","srv"],"type":"local"}}})"));
}

}  // namespace
