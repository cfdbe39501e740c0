// The command-line contracts of recovery_scan and observability_tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "task/dispatch/assignment.h"
#include "record/ledger/ledger.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
namespace process = qv::base::process;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the two built tools as child processes against temporary workspace roots and compares their
// output lines and exit codes. The helpers lay out an attempt directory by hand and fill its
// ledger through the real ledger code, so the tools read state in its normal form. Tenant "1",
// workitem "2" and attempt 1 are fixed across the helpers and expectations, and must change
// together. In each test the state has to be on disk before the tool that reads it is run.
struct ToolRun {
  int Code;
  std::vector<std::string> Lines;
};

// Splits standard output at newlines and drops empty pieces, so the newline that ends the last
// line does not add an element and Lines can be compared exactly.
ToolRun RunTool(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.Argv = std::move(argv);
  auto out = process::Output(qv::base::Context::Background(), cmd);
  EXPECT_TRUE(out) << out.error().Message();
  ToolRun r{out->Status.Code, {}};
  for (auto& l : qv::base::text::Split(out->Out, "\n")) {
    if (!l.empty()) r.Lines.push_back(l);
  }
  return r;
}

// Spells out the directory scheme instead of asking the layout code: dispatch "10", attempt 1
// gives t/1/workitems/2/dispatches/10/attempt-1 under the root. It must match the path the tools
// look in.
std::string AttemptDir(const std::string& root, const std::string& dispatch, int attempt) {
  return fs::Join(root, "t/1/workitems/2/dispatches", dispatch,
                  "attempt-" + std::to_string(attempt));
}

// An empty payload string means the event has no payload, and is not parsed because it is not
// valid JSON. The ASSERT leaves only this helper, so a failed append marks the test as failed but
// the caller goes on.
void AppendEvents(const std::string& state, const std::string& dispatch,
                  const std::vector<std::pair<std::string, std::string>>& evs) {
  auto l = qv::record::ledger::Open(state).value();
  for (const auto& [type, payload] : evs) {
    std::optional<json::Value> p;
    if (!payload.empty()) p = json::Parse(payload).value();
    ASSERT_TRUE(l.AppendNext({"1", "2", dispatch, 1}, type, "runtime", p));
  }
}

void StoreAssignment(const std::string& state, const std::string& dispatch, std::string mode) {
  qv::task::dispatch::DispatchAssignment a;
  a.DispatchID = dispatch;
  a.TenantID = "1";
  a.WorkitemID = "2";
  a.Attempt = 1;
  a.Recovery.Mode = std::move(mode);
  ASSERT_TRUE(
      fs::WriteFile(fs::Join(state, "assignment.json"), qv::task::dispatch::MarshalAssignment(a)));
}

TEST(RecoveryScanToolTest, ScanAndApply) {
  auto tmp = fs::TempDir::New("recovery-scan").value();
  std::string root = tmp.Path();
  // Dispatch 10 has started and pinned a session but has no closing event, so it is expected as
  // "running" with action "resume_agent". The provider and session in the output come from the
  // pinned payload, and the two events make lastSeq 2.
  std::string running = AttemptDir(root, "10", 1) + "/state";
  AppendEvents(running, "10",
               {{"agent.started", ""},
                {"agent.session_pinned", R"({"provider":"claude","sessionId":"s1"})"}});
  StoreAssignment(running, "10", "SIDE_INTERACTION");
  // Dispatch 11 has a failed upload and a stored runtime result, which leads to "resume_upload".
  // It gets no assignment file, so the test also shows that resuming an upload works without one.
  std::string uploading = AttemptDir(root, "11", 1) + "/state";
  AppendEvents(uploading, "11", {{"upload.failed", ""}});
  ASSERT_TRUE(fs::MakeDirs(AttemptDir(root, "11", 1) + "/result"));
  ASSERT_TRUE(fs::WriteFile(AttemptDir(root, "11", 1) + "/result/runtime-result.json",
                            R"({"state":"completed"})"));

  auto scan = RunTool({QV_RECOVERY_SCAN, root});
  EXPECT_EQ(scan.Code, 0);
  EXPECT_THAT(
      scan.Lines,
      ElementsAre(
          R"({"tenantId":"1","workitemId":"2","dispatchId":"10","attempt":1,"state":"running","lastSeq":2,"action":"resume_agent","error":"","provider":"claude","sessionId":"s1"})",
          R"({"tenantId":"1","workitemId":"2","dispatchId":"11","attempt":1,"state":"uploading","lastSeq":1,"action":"resume_upload","error":"","provider":"","sessionId":""})"));

  auto applied = RunTool({QV_RECOVERY_SCAN, "--apply", "--execute-error", "boom", root});
  // Two decision lines come first, then two lines for each applied decision, its call and its
  // outcome: 2 + 2 * 2 = 6. Indexes 2 and 3 belong to dispatch 10, 4 and 5 to dispatch 11.
  ASSERT_EQ(applied.Lines.size(), 6u);
  EXPECT_THAT(
      applied.Lines[2],
      HasSubstr(
          R"({"execute":{"action":"resume_agent","dispatchId":"10","attempt":1},"localRecovery":true,"assignment":{"dispatchId":"10")"));
  // The stored assignment sets only the recovery mode, so the source dispatch id seen here was
  // filled in on the way to the executor, while the mode was kept.
  EXPECT_THAT(applied.Lines[2], HasSubstr(R"("mode":"SIDE_INTERACTION","sourceDispatchId":"10")"));
  EXPECT_EQ(
      applied.Lines[3],
      R"({"applied":{"dispatchId":"10","attempt":1,"action":"resume_agent"},"error":"boom"})");
  EXPECT_EQ(applied.Lines[4],
            R"({"resumeUpload":{"tenantId":"1","workitemId":"2","dispatchId":"11","attempt":1}})");
  EXPECT_EQ(applied.Lines[5],
            R"({"applied":{"dispatchId":"11","attempt":1,"action":"resume_upload"},"error":""})");

  auto bad = RunTool({QV_RECOVERY_SCAN, ""});
  EXPECT_EQ(bad.Code, 1);
  EXPECT_THAT(bad.Lines, ElementsAre(R"({"error":"workspaces root is required"})"));
}

TEST(ObservabilityToolTest, SummaryAndTrace) {
  auto tmp = fs::TempDir::New("obs-tool").value();
  std::string root = tmp.Path();
  std::vector<std::string> base = {"--workspaces-root", root, "--tenant",  "1", "--workitem", "2",
                                   "--dispatch",        "9",  "--attempt", "1"};
  auto with = [&](std::string cmd) {
    std::vector<std::string> argv = {QV_OBSERVABILITY_TOOL, cmd};
    argv.insert(argv.end(), base.begin(), base.end());
    return RunTool(argv);
  };
  std::string dir = fs::Join(root, "t/1/workitems/2/dispatches/9/attempt-1");
  ASSERT_TRUE(fs::MakeDirs(dir + "/state"));
  // This must run before the ledger gets its first event, since an empty ledger is what yields
  // "written" false.
  EXPECT_THAT(with("trace").Lines, ElementsAre(R"({"written":false})"));
  auto missing = with("summary");
  EXPECT_EQ(missing.Code, 1);
  EXPECT_THAT(missing.Lines.at(0), HasSubstr(R"({"error":"read runtime result: )"));

  auto l = qv::record::ledger::Open(dir + "/state").value();
  qv::record::ledger::EventIdentity id{"1", "2", "9", 1};
  id.SessionID = "s1";
  id.TurnID = "t1";
  ASSERT_TRUE(l.AppendNext(id, "turn.started", "runtime", std::nullopt));
  // This identity is built afresh without a session, unlike the event before it. The trace
  // therefore reports one session and one runtime event, while the summary counts both events.
  ASSERT_TRUE(l.AppendNext({"1", "2", "9", 1}, "dispatch.completed", "runtime", std::nullopt));
  ASSERT_TRUE(fs::MakeDirs(dir + "/result"));
  ASSERT_TRUE(fs::WriteFile(dir + "/result/runtime-result.json",
                            R"({"dispatchId":"9","state":"completed"})"));
  ASSERT_TRUE(fs::MakeDirs(dir + "/bootstrap"));
  // Both bootstrap files exist, so when the trace names only the task brief, the contract was left
  // out by selection and not because it was absent.
  ASSERT_TRUE(fs::WriteFile(dir + "/bootstrap/runtime-contract.md", "Bearer secret"));
  ASSERT_TRUE(fs::WriteFile(dir + "/bootstrap/task-brief.md", "brief"));

  auto summary = with("summary");
  EXPECT_EQ(summary.Code, 0);
  EXPECT_THAT(
      summary.Lines.at(0),
      HasSubstr(
          R"({"eventCount":2,"lastSeq":2,"capturedThroughSeq":2,"terminalState":"completed","artifactCount":0,"dispatchId":"9",)"));
  auto trace = with("trace");
  EXPECT_THAT(trace.Lines, ElementsAre(R"({"written":true,"sessions":1,"runtimeEvents":1})"));
  std::string doc = fs::ReadFile(dir + "/observability/trace.json").value();
  EXPECT_THAT(doc, HasSubstr("task-brief.md"));
  EXPECT_THAT(doc, ::testing::Not(HasSubstr("runtime-contract.md")));
}

}  // namespace
