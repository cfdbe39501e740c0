// Drives the agent_run tool end to end against a fake agy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;

// The tests put a fake agy script into the sandbox, with a JSON file beside it that sets what the
// script reports, and then run the tool and check its exit code and JSON lines. No executable is
// named on the command line, so Install must come before RunTool for the tool to find the fake.
// The model in the options file is checked against the fake's model list, which leads to either a
// full run or a single error line.
struct RunOutput {
  std::vector<json> Lines;
  int Code = -1;
  std::string Err;
};

RunOutput RunTool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_AGENT_RUN};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  RunOutput r;
  if (!out) return r;
  r.Code = out->Status.Code;
  r.Err = out->Err;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (!line.empty()) r.Lines.push_back(json::parse(line));
  }
  return r;
}

std::string Fixture(const std::string& rel) {
  return std::string(QV_SOURCE_DIR) + "/tests/fixtures/antigravity/" + rel;
}

class AgentRunAntigravityTest : public ::testing::Test {
 protected:
  // The configuration is taken by value, so adding appdata leaves the caller's object alone. The
  // script needs mode 0755 to be executable, and its settings go into a file with the same path
  // plus ".json".
  void Install(json cfg) {
    std::string agy = sandbox_.Bin() + "/agy";
    qv::testkit::WriteFile(agy, qv::testkit::ReadFile(Fixture("fake_agy.py")), 0755);
    cfg["appdata"] = sandbox_.Join("appdata");
    qv::testkit::WriteFile(agy + ".json", cfg.dump());
  }
  qv::testkit::Sandbox sandbox_;
};

TEST_F(AgentRunAntigravityTest, RunsAPromptWithACheckedModel) {
  // The model list has one name per line and includes the requested gemini-flash, which lets the
  // run go ahead.
  Install({{"models", "gemini-pro\ngemini-flash\n"},
           {"stdout", "Hello from agy\n"},
           {"log", Fixture("two_conversations.log")}});
  std::string options = sandbox_.Join("options.json");
  qv::testkit::WriteFile(options, R"({"Model":"gemini-flash","Timeout":60000})");
  auto r = RunTool({"--provider", "antigravity", "--options", options, "--prompt", "hi"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  ASSERT_EQ(r.Lines.size(), 3u) << r.Err;
  EXPECT_EQ(r.Lines[0]["message"]["Status"], "running");
  // The newline that ends the fake's output is not part of the message or of the final Output.
  EXPECT_EQ(r.Lines[1]["message"]["Content"], "Hello from agy");
  const json& result = r.Lines[2]["result"];
  EXPECT_EQ(result["Status"], "completed");
  EXPECT_EQ(result["Output"], "Hello from agy");
  EXPECT_EQ(result["SessionID"], "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
}

TEST_F(AgentRunAntigravityTest, RefusesAnUnlistedModel) {
  Install({{"models", "gemini-pro\n"}});
  std::string options = sandbox_.Join("options.json");
  qv::testkit::WriteFile(options, R"({"Model":"other"})");
  auto r = RunTool({"--provider", "antigravity", "--options", options, "--prompt", "hi"});
  EXPECT_EQ(r.Code, 1);
  // The error is the sole line, so no running status was sent before the model was refused.
  ASSERT_EQ(r.Lines.size(), 1u);
  EXPECT_EQ(r.Lines[0]["error"],
            "antigravity model \"other\" is not available from `agy models`; pick one of: "
            "gemini-pro");
}

}  // namespace
