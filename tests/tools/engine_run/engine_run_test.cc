// Drives engine_run end to end with the fake claude of tests/fixtures/engine first on PATH: a
// two-step package and the upload endpoints on a loopback server, the agent's completion
// requests through the tool's local API; a run whose agent repeats its bearer token; wrong
// arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/testkit/engine_dispatch.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
using qv::testkit::FakeHttpServer;
using qv::testkit::FakeRequest;
using qv::testkit::FakeResponse;
using ::testing::HasSubstr;

// Code stays -1 when the tool could not be run. Line stays null when the first line of standard
// output is not strict JSON, so a test checks is_object() or the exit code before it reads keys.
struct ToolRun {
  int Code = -1;
  std::string Out;
  std::string Err;
  json::Value Line;
};

// The member order matters: layout_ is built from a path of sandbox_, so sandbox_ must be declared
// first. The layout's tenant, work item, dispatch and attempt have to match the assignment of
// WriteAssignment, or the tests would look into a directory the tool never wrote.
class EngineRunTest : public ::testing::Test {
 protected:
  EngineRunTest()
      : sandbox_(qv::testkit::Sandbox::PathMode::kPrepend),
        layout_(*qv::task::capsule::NewLayout(sandbox_.Join("ws"), "t-1", "w-1", "d-1", 1)) {
    auto fake = fs::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/engine/claude");
    EXPECT_TRUE(fake);
    // Mode 0755 makes the copy executable, and the sandbox's Bin comes first on PATH, so this
    // script is found before an installed claude.
    qv::testkit::WriteFile(sandbox_.Bin() + "/claude", *fake, 0755);
    // The claude backend refuses its permission bypass to root outside a sandbox.
    sandbox_.Env().Set("IS_SANDBOX", "1");
    const std::string zip =
        qv::workflow::engine::testing::BuildTaskPackage(sandbox_.Join("pkg/task.zip"));
    server_.Respond("GET", "/pkg/task.zip",
                    FakeResponse{200, {}, "application/zip", zip, {}, false});
    for (const char* path : {"/up", "/obs"}) {
      // The lambda copies the pointer, not the characters. This holds because the paths are string
      // literals, which outlive the loop. The answers are "ref/up" and "ref/obs".
      server_.Handle("POST", path, [path](const FakeRequest&) {
        return FakeResponse::Json(200, std::string(R"({"remoteRef":"ref)") + path + "\"}");
      });
    }
  }

  // The assignment of the test package with server-relative URLs.
  std::string WriteAssignment() {
    // The three URLs start with "/", so the run depends on the tool putting the server's base in
    // front of them before it downloads or uploads.
    json::Value a = {
        {"dispatchId", "d-1"},
        {"attempt", 1},
        {"tenantId", "t-1"},
        {"workitemId", "w-1"},
        {"workType", "sdlc"},
        {"taskPackageRef", {{"packageId", "pkg-1"}, {"downloadUrl", "/pkg/task.zip"}}},
        {"agentSelection", {{"provider", "claude"}}},
        {"uploadPolicy", {{"artifactUploadUrl", "/up"}, {"observabilityUploadUrl", "/obs"}}}};
    const std::string path = sandbox_.Join("assignment.json");
    qv::testkit::WriteFile(path, a.dump());
    return path;
  }

  ToolRun Run(std::vector<std::string> args) {
    qv::base::process::Command cmd;
    cmd.Argv = {QV_ENGINE_RUN};
    cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
    auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return {};
    // The initialisers follow the field order of ToolRun; Line starts as null and is filled below
    // if the output parses.
    ToolRun r{out->Status.Code, out->Out, out->Err, {}};
    std::istringstream in(out->Out);
    std::string first;
    // Only the first line is parsed; that there is no second one is checked by the test that
    // counts newlines.
    std::getline(in, first);
    if (auto v = json::ParseStrict(first)) r.Line = *v;
    return r;
  }

  ToolRun RunDispatch() {
    // The base ends in a slash on purpose of the call: the tool strips it, so "/up" becomes one
    // path below the server and not "//up". The workspace root is the same "ws" directory that
    // layout_ was made from.
    return Run({WriteAssignment(), sandbox_.Join("ws"), server_.Url() + "/", "claude"});
  }

  qv::testkit::Sandbox sandbox_;
  FakeHttpServer server_;
  qv::task::capsule::Layout layout_;
};

TEST_F(EngineRunTest, FakeAgentWorksBothStepsAndTheResultIsUploaded) {
  ToolRun r = RunDispatch();

  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  ASSERT_TRUE(r.Line.is_object()) << r.Out;
  EXPECT_FALSE(r.Line.contains("error"));
  // Standard output holds the answer line alone; logs go to standard error.
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1);
  const json::Value& result = r.Line["result"];
  EXPECT_EQ(result["state"], "completed");
  EXPECT_EQ(result["sessionId"], "fake-claude-session");
  ASSERT_EQ(result["steps"].size(), 2u);
  for (const auto& step : result["steps"]) EXPECT_EQ(step["state"], "completed");
  for (const char* step : {"plan", "build"}) {
    // The deliverables are looked up in the accepted directory, as plan.md and build.md, so a file
    // the agent merely wrote elsewhere does not pass.
    EXPECT_TRUE(fs::Exists(
        fs::Join(layout_.ArtifactsAcceptedDir, std::string("deliverables/") + step + ".md")))
        << step;
  }
  // A lower bound, since the number of uploads in a run is not part of what is tested.
  EXPECT_GE(server_.Count("/up"), 1);
  EXPECT_GE(server_.Count("/obs"), 1);
  // The ledger and the snapshot are separate records of the run, and both must end in the
  // completed state.
  EXPECT_EQ(qv::workflow::engine::testing::LedgerTypes(layout_).back(), "dispatch.completed");
  EXPECT_EQ(qv::workflow::engine::testing::SnapshotState(layout_), "completed");
}

// The second step resumes the first step's session, whose result line then counts both steps in
// "modelUsage": every turn still reports only its own two model calls, in the ledger and in the
// result's sum.
TEST_F(EngineRunTest, EachTurnCountsOnlyItsOwnTokens) {
  const std::string sessions = sandbox_.Join("sessions");
  ASSERT_TRUE(fs::MakeDirs(sessions));
  sandbox_.Env().Set("FAKE_CLAUDE_SESSIONS", sessions);
  ToolRun r = RunDispatch();

  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  auto total = fs::ReadFile(fs::Join(sessions, "fake-claude-session.json"));
  ASSERT_TRUE(total);
  // Two runs counted in one session file prove that the second step resumed the first one's
  // session. Without that the token sums below would pass without testing anything.
  EXPECT_EQ(json::ParseStrict(*total).value_or(json::Value())["runs"], 2) << *total;
  const json::Value& usage = r.Line["result"]["usage"]["fake-model"];
  // Taking the cumulative counts as they stand would give 20 + 40 = 60 input and 10 + 20 = 30
  // output tokens.
  EXPECT_EQ(usage["InputTokens"], 40) << r.Out;  // 2 turns x 2 calls x 10
  EXPECT_EQ(usage["OutputTokens"], 20) << r.Out;
  auto turns = qv::workflow::engine::testing::PayloadsOf(layout_, "llm.usage");
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& turn : turns) {
    EXPECT_EQ(turn["model"], "fake-model");
    // One turn is two calls of 10 input and 5 output tokens, so both turns must show 20 and 10; a
    // cumulative second turn would show 40 and 20.
    EXPECT_EQ(turn["inputTokens"], 20) << turn.dump();
    EXPECT_EQ(turn["outputTokens"], 10) << turn.dump();
  }
}

TEST_F(EngineRunTest, TokenTheAgentRepeatsStaysInTheContractOnly) {
  sandbox_.Env().Set("FAKE_CLAUDE_ECHO_TOKEN", "1");
  ToolRun r = RunDispatch();
  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  // The placeholder shows that the agent's text did contain the token, so its absence further down
  // means something.
  EXPECT_THAT(r.Line["result"]["output"].get<std::string>(), HasSubstr("[REDACTED]"));

  auto contract = fs::ReadFile(fs::Join(layout_.BootstrapDir, "runtime-contract.md"));
  ASSERT_TRUE(contract);
  // The token is issued inside the tool's process, so the test learns it from the contract written
  // for the agent.
  const std::string marker = "Authorization: Bearer ";
  const size_t at = contract->find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string token = contract->substr(at + marker.size(), 64);
  // substr returns fewer characters when the file ends early. An empty token would be found in
  // every text, so the length is settled before the searches.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(r.Out.find(token), std::string::npos);

  int checked = 0;
  // The two named files are left out of the search because they may hold the token; any other file
  // below the layout's root that contains it fails the test.
  EXPECT_THAT(qv::workflow::engine::testing::FilesHolding(
                  layout_.Root, token, {"runtime-contract.md", "mcp.json"}, checked),
              ::testing::IsEmpty());
  // Guards against a search that found nothing because it looked at hardly any files.
  EXPECT_GT(checked, 10);
}

TEST_F(EngineRunTest, WrongArgumentsPrintTheUsage) {
  // The provider is left out, so the tool stops at its argument count and none of these values is
  // used.
  ToolRun r = Run({"a.json", "ws", "http://127.0.0.1:1"});
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Out, "");
  EXPECT_THAT(
      r.Err,
      HasSubstr("usage: engine_run ASSIGNMENT_FILE WORKSPACE_ROOT SERVER_BASE_URL PROVIDER"));
}

TEST_F(EngineRunTest, AnAgentThatNeverAsksForCompletionFailsTheDispatch) {
  sandbox_.Env().Set("FAKE_CLAUDE_NO_POST", "1");
  ToolRun r = RunDispatch();
  ASSERT_TRUE(r.Line.is_object()) << r.Out << r.Err;
  // The agent's failure is a delivered result, not an error of the run.
  EXPECT_EQ(r.Code, 0) << r.Out;
  EXPECT_EQ(r.Line["result"]["state"], "failed");
  // The ledger must close with the failure too, in agreement with the printed state.
  EXPECT_EQ(qv::workflow::engine::testing::LedgerTypes(layout_).back(), "dispatch.failed");
}

}  // namespace
