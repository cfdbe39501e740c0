// Drives engine_logic end to end with scripts of JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
using json::Value;

// Runs the tool once with every line on its standard input and returns its answers in output
// order. One call is one process, so a test can match answer i to line i as long as each command
// yields one line.
std::vector<Value> RunTool(const std::vector<std::string>& lines) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_ENGINE_LOGIC};
  cmd.StdIn = qv::base::process::Stdio::Bytes(qv::base::text::Join(lines, "\n") + "\n");
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  std::vector<Value> answers;
  // EXPECT_TRUE records a failure but does not stop, so this return keeps the code below from
  // reading a missing output. The caller's size check then ends the test.
  if (!out) return answers;
  EXPECT_EQ(out->Status.Code, 0) << out->Err;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    if (line.empty()) continue;
    // A line that is not strict JSON fails the test and is dropped, which would shift later
    // answers down by one. Callers therefore assert the size before they index.
    auto v = json::ParseStrict(line);
    EXPECT_TRUE(v) << line;
    if (v) answers.push_back(*v);
  }
  return answers;
}

TEST(EngineLogic, PureOps) {
  auto a = RunTool({
      R"({"op":"statusCode","text":"v1.403","codes":["403"]})",
      R"({"op":"statusCode","text":"4031","codes":["403"]})",
      R"({"op":"transient","result":{"Status":"failed","Error":"HTTP 429 Too Many Requests"}})",
      R"({"op":"resumeUnavailable","result":{"Output":"No rollout found for thread id 1"}})",
      R"({"op":"failureMetadata","result":{"Status":"failed","Error":"session not found"}})",
      R"({"op":"turnTimeout","provider":" Codex ","timeoutMs":600000})",
      R"({"op":"merge","a":{"Output":"a","GuidanceIDs":[1,2,2],"Usage":{"m":{"InputTokens":1}}},"b":{"Output":"b","GuidanceIDs":[2,3],"Usage":{"m":{"InputTokens":2,"OutputTokens":5}}}})",
      R"({"op":"planTarget","reply":"x <!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\" B \"} -->"})",
      R"({"op":"session","provider":"claude","assignment":{"recovery":{"mode":"side_interaction","sessionId":"s1","sourceDispatchId":"d0"}}})",
      R"({"op":"mergeProgress","current":{"sdlcId":"a","steps":[{"id":"x"}]},"recovered":{"sdlcId":"b","steps":[]}})",
      R"(not json)",
      R"({"op":"nope"})",
  });
  ASSERT_EQ(a.size(), 12u);
  // The code 403 counts in "v1.403", where a dot precedes it, but not in "4031", where another
  // digit follows.
  EXPECT_EQ(a[0], Value({{"value", true}}));
  EXPECT_EQ(a[1], Value({{"value", false}}));
  EXPECT_EQ(a[2], Value({{"value", true}}));
  EXPECT_EQ(a[3], Value({{"value", true}}));
  EXPECT_EQ(a[4],
            Value({{"category", "runtime_recovery"}, {"scope", "EXECUTOR"}, {"retryable", true}}));
  // The provider " Codex " matches despite its spaces and capital. Its 600000 ms then limits
  // inactivity only: the total timeout is 0 and there is no deadline.
  EXPECT_EQ(a[5], Value({{"timeoutMs", 0}, {"inactivityMs", 600000}, {"deadline", false}}));
  EXPECT_EQ(a[6]["result"]["Output"], "a\nb");
  // Merging [1,2,2] with [2,3] keeps the repeat already in the first list and adds from the second
  // only what is new, here 3.
  EXPECT_EQ(a[6]["result"]["GuidanceIDs"], Value({1, 2, 2, 3}));
  // Usage is summed per model and counter: 1 + 2 = 3 here, while OutputTokens, absent on the first
  // side, comes out as 5.
  EXPECT_EQ(a[6]["result"]["Usage"]["m"]["InputTokens"], 3);
  EXPECT_EQ(a[6]["result"]["Usage"]["m"]["OutputTokens"], 5);
  // The marker is found after other reply text, and the target " B " is trimmed to "B".
  EXPECT_EQ(a[7], Value({{"found", true}, {"request", {{"targetStepId", "B"}}}}));
  EXPECT_EQ(
      a[8],
      Value({{"restores", true}, {"sessionId", "s1"}, {"fork", true}, {"transition", "FORK"}}));
  EXPECT_EQ(a[9], Value({{"error", "checkpoint SDLC \"b\" does not match current SDLC \"a\""}}));
  // The malformed line still takes an answer slot, and the next command is still handled, so a[11]
  // belongs to the unknown op.
  EXPECT_TRUE(a[10].contains("error"));
  EXPECT_EQ(a[11], Value({{"error", "unknown op \"nope\""}}));
}

// The request asks for C, but B before it has failed, so work resumes at B. The last event still
// records C as the requested target.
TEST(EngineLogic, ApplyPlan) {
  auto a = RunTool({
      R"({"op":"applyPlan","progress":{"steps":[{"id":"A","state":"completed","attempt":1},{"id":"B","state":"failed","attempt":2},{"id":"C","state":"completed","attempt":1},{"id":"D","state":"pending"}]},"request":{"targetStepId":"C","planDispatchId":"d1"}})",
  });
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["applied"], true);
  EXPECT_EQ(a[0]["progress"]["currentStepId"], "B");
  EXPECT_EQ(a[0]["progress"]["planDispatchId"], "d1");
  ASSERT_EQ(a[0]["events"].size(), 4u);
  EXPECT_EQ(a[0]["events"][0]["type"], "step.reused");
  EXPECT_EQ(a[0]["events"][3]["type"], "workflow.plan_applied");
  EXPECT_EQ(a[0]["events"][3]["payload"]["requestedTargetStepId"], "C");
}

TEST(EngineLogic, PromptsReadTheRecoverySummary) {
  auto root = fs::MakeTempDir("engine-logic");
  ASSERT_TRUE(root);
  // The path must agree with the assignment below: tenant t1, work item w1, dispatch d1 and
  // attempt 1. Change one without the other and the summary is not found.
  const std::string state_dir = fs::Join(*root, "t/t1/workitems/w1/dispatches/d1/attempt-1/state");
  ASSERT_TRUE(fs::MakeDirs(state_dir, fs::kDirMode));
  ASSERT_TRUE(fs::WriteFile(fs::Join(state_dir, "recovery-summary.json"), "{\"s\":1}\n"));
  // The literals join into a single line. A line break inside would split the command, because the
  // tool reads one command per line.
  const std::string assignment = R"({"dispatchId":"d1","attempt":1,"tenantId":"t1",)"
                                 R"("workitemId":"w1","recovery":{"mode":"RECOVERY",)"
                                 R"("sourceDispatchId":"d0"}})";
  auto a = RunTool({
      R"({"op":"resumePrompt","workspacesRoot":")" + *root + R"(","assignment":)" + assignment +
          R"(,"endpoint":"http://127.0.0.1:1","token":"tok","stepId":"build","stepAttempt":2,)"
          R"("repos":[{"name":"app","ref":"main"}]})",
      R"({"op":"contract","workspacesRoot":")" + *root + R"(","assignment":)" + assignment + "}",
  });
  ASSERT_EQ(a.size(), 2u);
  const std::string resume = a[0]["text"];
  EXPECT_TRUE(
      resume.starts_with("# QuorVantel Returning Worker Resume\n\n"
                         "Resume the same worker session for dispatch `d1` from source "
                         "dispatch `d0`.\n"))
      << resume;
  EXPECT_NE(resume.find("Authorization: Bearer tok"), std::string::npos);
  // The command gives the repo no path, so the prompt shows an empty pair of backticks.
  EXPECT_NE(resume.find("- `app`: path ``, current authoritative ref `main`\n"), std::string::npos);
  // The summary file already ends in a newline, and the closing fence follows it directly with no
  // blank line between.
  EXPECT_TRUE(resume.ends_with("\n\n## Recovery summary\n\n```json\n{\"s\":1}\n```\n"));
  EXPECT_TRUE(a[1]["text"].get<std::string>().ends_with("```json\n{\"s\":1}\n```\n"));
  (void)fs::RemoveAll(*root);
}

TEST(EngineLogic, Interaction) {
  // The backslashes stay in this raw string on purpose: the marker is spliced into a JSON string,
  // where its quotes must be escaped.
  const std::string no_change =
      R"(<!-- quorvantel-workflow-effect: {\"effect\":\"NO_WORKFLOW_CHANGE\"} -->)";
  auto a = RunTool({
      R"({"op":"interaction","waitForFirst":true,"items":[{"id":1,"content":"hi","atMs":10000},)"
      R"({"id":2,"content":"there","atMs":10150}],"turns":[{"status":"completed","output":")" +
          no_change + R"("},{"status":"completed","output":"one\n)" + no_change +
          R"(","sessionId":"S"},{"status":"timeout","error":"timed out after 5s"}]})",
      R"({"op":"interaction","waitForFirst":true,"firstWaitMs":1000,"items":[{"id":1,"atMs":2000}]})",
      R"({"op":"interaction","waitForFirst":false,"items":[]})",
  });
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["status"], "timed_out");
  EXPECT_EQ(a[0]["error"], "");
  ASSERT_EQ(a[0]["acks"].size(), 2u);
  // The reply is the second scripted turn's output, "one", with the marker line removed.
  // NO_WORKFLOW_CHANGE leaves the effect an empty object.
  EXPECT_EQ(a[0]["acks"][0], Value({{"id", 1},
                                    {"kind", "ack"},
                                    {"status", "APPLIED"},
                                    {"error", ""},
                                    {"reply", "one"},
                                    {"effect", Value::object()}}));
  // The third scripted turn times out, so the second comment is acknowledged as FAILED with that
  // turn's error. The run's own error stays empty and only its status tells of the timeout.
  EXPECT_EQ(a[0]["acks"][1]["status"], "FAILED");
  EXPECT_EQ(a[0]["acks"][1]["error"], "timed out after 5s");
  ASSERT_EQ(a[0]["calls"].size(), 3u);
  EXPECT_EQ(a[0]["calls"][2]["method"], "resume");
  // Session "S" came from the second turn's result, so the third call has to resume it.
  EXPECT_EQ(a[0]["calls"][2]["sessionId"], "S");
  // The first comment arrives at 2000 ms, after the 1000 ms first wait has run out, so the run
  // fails.
  EXPECT_EQ(a[1]["status"], "failed");
  EXPECT_EQ(a[1]["result"]["Error"], "timed out waiting for bound user comments");
  // With no wait for a first comment and no items, the run completes without calling a single
  // turn.
  EXPECT_EQ(a[2]["status"], "completed");
  EXPECT_EQ(a[2]["calls"].size(), 0u);
}

}  // namespace
