// Drives the agent_run tool end to end against the fake codex app-server: a plain run, guidance
// acknowledgements and a cancellation once the turn runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;

const std::string kFake =
    std::string(QV_SOURCE_DIR) + "/tests/fixtures/codex/fake_codex_app_server.py";

std::vector<json> RunCodex(const std::string& scenario, const std::string& options,
                           std::vector<std::string> extra = {}) {
  qv::testkit::TempDir dir;
  const std::string path = dir.Join("options.json");
  qv::testkit::WriteFile(path, options);
  qv::base::process::Command cmd;
  cmd.Argv = {QV_AGENT_RUN,
              "--provider",
              "codex",
              "--exec",
              kFake,
              "--env",
              "FAKE_CODEX_SCENARIO=" + scenario,
              "--options",
              path,
              "--prompt",
              "go"};
  cmd.Argv.insert(cmd.Argv.end(), extra.begin(), extra.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out);
  if (!out) return {};
  EXPECT_EQ(out->Status.Code, 0) << out->Err;
  std::vector<json> lines;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

TEST(AgentRunCodex, CompletesWithUsage) {
  auto lines = RunCodex("complete", R"({"Model":"o3"})");
  ASSERT_FALSE(lines.empty());
  const json& result = lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed");
  EXPECT_EQ(result["Output"], "Hello");
  EXPECT_EQ(result["SessionID"], "thr-new");
  EXPECT_EQ(result["Usage"]["o3"]["InputTokens"], 1300);
  EXPECT_EQ(result["Usage"]["o3"]["CacheReadTokens"], 300);
}

TEST(AgentRunCodex, GuidanceIsAcknowledged) {
  auto lines = RunCodex("steer", R"({"Guidance":[{"ID":5,"Content":"use tabs","AfterMs":0}]})");
  ASSERT_FALSE(lines.empty());
  bool acked = false;
  for (const auto& l : lines) {
    if (l.contains("ack")) {
      EXPECT_EQ(l["ack"], json({{"ID", 5}, {"Status", "APPLIED"}, {"Error", ""}}));
      acked = true;
    }
  }
  EXPECT_TRUE(acked);
  EXPECT_EQ(lines.back()["result"]["Output"], "steered: use tabs");
}

TEST(AgentRunCodex, CancelAfterAborts) {
  // The guidance is acknowledged inside the running turn (which the scenario keeps
  // open): the cancellation lands in the turn, never before it, however slow the machine.
  auto lines =
      RunCodex("hang", R"({"Guidance":[{"ID":1,"Content":"x","AfterMs":0}]})", {"--cancel-on-ack"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["result"]["Status"], "aborted");
  EXPECT_EQ(lines.back()["result"]["Error"], "execution cancelled");
}

}  // namespace
