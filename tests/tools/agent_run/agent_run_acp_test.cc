// Drives the agent_run tool end to end against the scripted ACP agent, once per ACP provider.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;

// The tests start the tool as a child process, read its standard output as one JSON object per
// line and check the exit code together with those lines. A scenario file, named to the scripted
// agent through FAKE_ACP_SCENARIO, decides how the agent answers, so it must be on disk before
// RunTool is called. RunTool returns once the process has ended, which means cancellation has to
// be requested up front by flag. Where process reuse matters, the agent also appends to a record
// file, and the number of start records there tells how many processes served the runs.
struct Output {
  std::vector<json> Lines;
  int Code = -1;
  std::string Err;
};

// A failed launch is reported with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then gets Code -1 and no lines, so its own check of the exit code
// stops the test. A line that is not JSON makes json::parse throw, which gtest reports as a
// failure.
Output RunTool(const std::vector<std::string>& args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_AGENT_RUN};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  Output r;
  if (!out) return r;
  r.Code = out->Status.Code;
  r.Err = out->Err;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (!line.empty()) r.Lines.push_back(json::parse(line));
  }
  return r;
}

const std::string kAgent = std::string(QV_SOURCE_DIR) + "/tests/fixtures/acp/scripted_agent.py";

// Builds one scripted step, a session update carrying a piece of agent text. The pieces are joined
// without a separator, so "Hello " needs its trailing space to give "Hello world".
json Chunk(const std::string& text) {
  return {{"update",
           {{"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", text}}}}}};
}

class AgentRunACPTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Wraps the per-method script in the file layout the agent reads and returns the path. A second
  // call in the same test overwrites the first file.
  std::string Scenario(const json& methods) {
    const std::string path = dir_.Join("scenario.json");
    qv::testkit::WriteFile(path, json{{"methods", methods}}.dump());
    return path;
  }
  qv::testkit::TempDir dir_;
};

TEST_P(AgentRunACPTest, RunsAPromptEndToEnd) {
  const std::string scenario =
      Scenario({{"session/prompt",
                 {{"steps", {Chunk("Hello "), Chunk("world")}},
                  {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 3}}}}}}}});
  const std::string options = dir_.Join("options.json");
  qv::testkit::WriteFile(options, R"({"Model":"m","Timeout":60000})");
  auto r = RunTool({"--provider", GetParam(), "--exec", kAgent, "--env",
                    "FAKE_ACP_SCENARIO=" + scenario, "--options", options, "--prompt", "hi"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // Two chunks give two message lines, and the result is the third. The size is asserted before
  // indexing because reading past the end of the vector is undefined.
  ASSERT_EQ(r.Lines.size(), 3u);
  EXPECT_EQ(r.Lines[0]["message"]["Content"], "Hello ");
  const json& result = r.Lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed") << result.dump();
  EXPECT_EQ(result["Output"], "Hello world");
  EXPECT_EQ(result["SessionID"], "sess-1");
  // Usage is keyed by model, here the "m" from the options file, and the agent's inputTokens of 3
  // arrives as InputTokens.
  EXPECT_EQ(result["Usage"]["m"]["InputTokens"], 3);
}

TEST_P(AgentRunACPTest, CancelAfterAbortsTheRun) {
  // With noreply the agent sends one chunk and leaves the prompt unanswered, so the run depends on
  // the cancellation after 300 ms to end.
  const std::string scenario =
      Scenario({{"session/prompt", {{"steps", {Chunk("working")}}, {"noreply", true}}}});
  auto r = RunTool({"--provider", GetParam(), "--exec", kAgent, "--env",
                    "FAKE_ACP_SCENARIO=" + scenario, "--prompt", "hi", "--cancel-after", "300"});
  // A cancelled run still exits with 0, since its outcome is reported in the result line.
  ASSERT_EQ(r.Code, 0) << r.Err;
  ASSERT_FALSE(r.Lines.empty());
  const json& result = r.Lines.back()["result"];
  // Depending on when the cancellation lands, the prompt step reports it, or an earlier step
  // fails with the context's error.
  if (result["Status"] == "aborted") {
    EXPECT_EQ(result["Error"], "execution cancelled");
  } else {
    EXPECT_EQ(result["Status"], "failed") << result.dump();
  }
}

// The provider name becomes the test name's suffix, so a new entry must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Providers, AgentRunACPTest,
                         ::testing::Values("hermes", "kimi", "traecli", "kiro"),
                         [](const auto& info) { return info.param; });

// zelto runs one-shot without a reuse key: the tool, run as zeltocli, gets its flags on the command
// line, and the session id comes first in a "running" status message.
TEST(AgentRunZelto, OneShotEndToEnd) {
  qv::testkit::TempDir dir;
  const std::string tool = dir.Join("zeltocli");
  // The link makes the scripted agent run under the name zeltocli without a copy of it.
  ASSERT_TRUE(qv::base::fs::Symlink(kAgent, tool).has_value());
  const std::string record = dir.Join("record.jsonl");
  const std::string scenario = dir.Join("scenario.json");
  qv::testkit::WriteFile(
      scenario,
      json{{"record", record},
           {"methods",
            {{"session/prompt",
              {{"steps", {Chunk("Hello")}},
               {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 3}}}}}}}}}}
          .dump());
  const std::string options = dir.Join("options.json");
  qv::testkit::WriteFile(options, R"({"Model":"ymodel_preview","ThinkingLevel":"high"})");
  auto r = RunTool({"--provider", "zelto", "--exec", tool, "--env", "FAKE_ACP_SCENARIO=" + scenario,
                    "--options", options, "--prompt", "hi"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The lines are the running status, the one chunk and the result.
  ASSERT_EQ(r.Lines.size(), 3u);
  EXPECT_EQ(r.Lines[0]["message"]["Type"], "status");
  EXPECT_EQ(r.Lines[0]["message"]["Status"], "running");
  EXPECT_EQ(r.Lines[0]["message"]["SessionID"], "sess-1");
  const json& result = r.Lines.back()["result"];
  EXPECT_EQ(result["Status"], "completed") << result.dump();
  EXPECT_EQ(result["Output"], "Hello");
  // The options ask for ymodel_preview, yet the usage is expected under ymodel_38max, so the key
  // here is not the requested name.
  EXPECT_EQ(result["Usage"]["ymodel_38max"]["InputTokens"], 3);
  const auto start = json::parse(qv::base::text::Split(qv::testkit::ReadFile(record), "\n")[0]);
  // The comparison covers the whole argument list in order, so an added, dropped or moved flag
  // fails. ThinkingLevel "high" shows up as the last two arguments.
  EXPECT_EQ(start["argv"], json({"--yolo", "--acp", "--reasoning-effort", "high"}));
}

// Several runs through one backend: with a reuse key they share one warm zelto process, and
// every line names its run.
class AgentRunZeltoWarm : public ::testing::Test {
 protected:
  // The paths are ready here because member initializers run before the constructor body. The
  // sleep between the chunks keeps a prompt open for a while, which gives parallel runs a chance
  // to overlap.
  AgentRunZeltoWarm() {
    EXPECT_TRUE(qv::base::fs::Symlink(kAgent, tool_).has_value());
    qv::testkit::WriteFile(scenario_,
                           json{{"record", record_},
                                {"methods",
                                 {{"session/prompt",
                                   {{"steps", {Chunk("a"), {{"sleep", 0.1}}, Chunk("b")}},
                                    {"result", {{"stopReason", "end_turn"}}}}}}}}
                               .dump());
    // Both option files carry the same reuse key, which is what lets their runs share a process.
    // The second also resumes sess-1, the session id the agent hands out.
    qv::testkit::WriteFile(options_, R"({"ProcessReuseKey":"conversation:7"})");
    qv::testkit::WriteFile(resume_,
                           R"({"ProcessReuseKey":"conversation:7","ResumeSessionID":"sess-1"})");
  }
  Output Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--provider", "zelto", "--exec",
                                     tool_,        "--env", "FAKE_ACP_SCENARIO=" + scenario_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }
  // The processes the fake tool recorded at their start.
  std::vector<json> Starts() const {
    std::vector<json> out;
    for (const auto& line : qv::base::text::Split(qv::testkit::ReadFile(record_), "\n")) {
      if (line.empty()) continue;
      auto j = json::parse(line);
      // Start records are JSON objects; records of another kind are skipped so that the size of
      // the list equals the number of processes started.
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }

  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order of declaration.
  qv::testkit::TempDir dir_;
  const std::string tool_ = dir_.Join("zeltocli");
  const std::string record_ = dir_.Join("record.jsonl");
  const std::string scenario_ = dir_.Join("scenario.json");
  const std::string options_ = dir_.Join("options.json");
  const std::string resume_ = dir_.Join("resume.json");
};

TEST_F(AgentRunZeltoWarm, RunsOneAfterTheOtherOnOneProcess) {
  // Two options files with a single prompt make two runs, numbered 0 and 1 in the order given.
  auto r = Run({"--options", options_, "--options", resume_, "--prompt", "one", "--gap", "10"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::map<int, json> results;
  for (const auto& line : r.Lines) {
    ASSERT_TRUE(line.contains("run")) << line.dump();
    // Keyed by run number, so the size check below proves that both runs delivered a result, not
    // that one delivered two.
    if (line.contains("result")) results[line["run"].get<int>()] = line["result"];
  }
  ASSERT_EQ(results.size(), 2u);
  // The first run's lines all come before the second's.
  EXPECT_EQ(r.Lines.front()["run"], 0);
  EXPECT_EQ(r.Lines.back()["run"], 1);
  for (const auto& [run, result] : results) {
    EXPECT_EQ(result["Status"], "completed") << result.dump();
    EXPECT_EQ(result["Output"], "ab");
    EXPECT_EQ(result["SessionID"], "sess-1");
  }
  auto starts = Starts();
  // One start record for two results means the second run was served by the process of the first.
  ASSERT_EQ(starts.size(), 1u);
  // The backend was destroyed before the tool exited, and with it the warm process.
  EXPECT_NE(::kill(starts[0]["pid"].get<int>(), 0), 0);
}

TEST_F(AgentRunZeltoWarm, ParallelRunsAreServedInTurn) {
  // Here one options file is paired with two prompts, so both runs have the same reuse key and are
  // started together.
  auto r = Run({"--options", options_, "--prompt", "one", "--prompt", "two", "--parallel"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  int results = 0;
  // The loop does not look at the order of the runs, as it checks just that each result is
  // complete and unmixed: "ab", not pieces of both prompts.
  for (const auto& line : r.Lines) {
    if (!line.contains("result")) continue;
    ++results;
    EXPECT_EQ(line["result"]["Status"], "completed") << line.dump();
    EXPECT_EQ(line["result"]["Output"], "ab");
  }
  EXPECT_EQ(results, 2);
  // A second process would have added its own start record, so this fails if the overlap makes the
  // backend spawn another one.
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(AgentRunZeltoWarm, AnExecuteErrorEndsOnlyItsRun) {
  const std::string bad = dir_.Join("bad.json");
  // The options file itself is valid JSON; what cannot be parsed is the text inside the McpConfig
  // string, so the error belongs to run 0 alone.
  qv::testkit::WriteFile(bad, R"({"ProcessReuseKey":"k","McpConfig":"{not json"})");
  auto r = Run({"--options", bad, "--options", options_, "--prompt", "one"});
  // One failed run is enough for exit code 1, even though the run after it completes.
  EXPECT_EQ(r.Code, 1);
  ASSERT_FALSE(r.Lines.empty());
  EXPECT_EQ(r.Lines.front()["run"], 0);
  EXPECT_TRUE(r.Lines.front().contains("error")) << r.Lines.front().dump();
  EXPECT_EQ(r.Lines.back()["run"], 1);
  EXPECT_EQ(r.Lines.back()["result"]["Status"], "completed") << r.Lines.back().dump();
}

TEST(AgentRunCancelAfter, RejectsWhatIsNotMilliseconds) {
  auto r = RunTool({"--provider", "hermes", "--cancel-after", "soon"});
  // A bad flag value exits with 2, apart from the 1 of a failed run, and still reports its error
  // as a JSON line on standard output.
  EXPECT_EQ(r.Code, 2);
  ASSERT_EQ(r.Lines.size(), 1u);
  EXPECT_EQ(r.Lines[0]["error"], "--cancel-after wants milliseconds, got soon");
}

}  // namespace
