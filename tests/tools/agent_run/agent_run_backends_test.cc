// Drives the agent_run tool end to end against fake cursor-agent, copilot, pi and vuzodave tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;

// A table of cases drives one test body: it installs a fake tool that replays the case's fixture,
// runs agent_run with the prompt on standard input and compares the last JSON line with the
// expected output and session. The tool is found by its command name, so the fake must be in the
// sandbox's bin directory before the launch. An empty Session means the id is not checked. One
// provider needs a hand-written script instead of the shared fake, and the test body branches on
// its name.
struct Case {
  const char* Provider;
  const char* Command;  // the tool's executable name on PATH
  const char* Fixture;  // under tests/fixtures/
  const char* Output;
  const char* Session;
};

std::string Fixture(const std::string& rel) {
  return std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel;
}

class AgentRunBackendsTest : public ::testing::TestWithParam<Case> {};

TEST_P(AgentRunBackendsTest, RunsTheFakeToolEndToEnd) {
  const Case& c = GetParam();
  qv::testkit::Sandbox sandbox;
  if (std::string(c.Provider) == "vuzodave") {
    // vuzodave answers its version check before the run, then prints its whole output.
    qv::testkit::WriteFile(sandbox.Bin() + "/vuzodave",
                           "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'vuzodave 2026.10.0'; exit 0; fi\n"
                           "cat >/dev/null\n"
                           "cat '" +
                               Fixture(c.Fixture) + "'\n",
                           0755);
  } else {
    // The other tools share one fake, installed under the case's command name and driven by the
    // text of its scenario file.
    qv::testkit::InstallFakeTool(sandbox.Bin(), c.Command,
                                 qv::testkit::ReadFile(Fixture(c.Fixture)));
  }
  const std::string cwd = sandbox.Join("work");
  qv::testkit::MakeDirs(cwd);
  const std::string options = sandbox.Join("options.json");
  // The path is spliced into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  qv::testkit::WriteFile(options, R"({"Cwd":")" + cwd + R"(","Timeout":60000})");

  qv::base::process::Command cmd;
  cmd.Argv = {QV_AGENT_RUN, "--provider", c.Provider, "--options", options};
  // The prompt is passed on standard input, and its leading dash would expose a backend that lets
  // it be read as an option.
  cmd.StdIn = qv::base::process::Stdio::Bytes("-a prompt that looks like a flag");
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Status.Code, 0) << out->Err;
  std::vector<json> lines;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  // The number of messages differs by tool, so the test asks just for one message and the result.
  ASSERT_GE(lines.size(), 2u) << out->Out;
  // Writing the bound as i + 1 leaves out the last line, which holds the result, and avoids the
  // unsigned wrap of size() - 1.
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].contains("message")) << i;
  const json& result = lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed") << result.dump();
  EXPECT_EQ(result["Output"], c.Output);
  if (*c.Session != '\0') {
    EXPECT_EQ(result["SessionID"], c.Session);
  }
}

// The provider name is also the test's suffix, so it must be unique among the cases. Copilot's
// expected output shows that separate texts are joined with a blank line.
INSTANTIATE_TEST_SUITE_P(
    Tools, AgentRunBackendsTest,
    ::testing::Values(
        Case{"cursor", "cursor-agent", "cursor/result_then_hang.scenario", "Hello world", "sess-2"},
        Case{"copilot", "copilot", "copilot/events.scenario", "Hello\n\nSecond", "cs-2"},
        Case{"pi", "pi", "pi/two_turns.scenario", "Done now", ""},
        Case{"vuzodave", "vuzodave", "vuzodave/whole_result.out", "Hello world", "vs-1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Provider); });

}  // namespace
