// Drives delivery_tool end to end: a fake upload server in this process, the tool as a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace {

namespace json = qv::base::json;
namespace fs = qv::base::fs;
using qv::testkit::FakeHttpServer;
using qv::testkit::FakeResponse;

// Cases write files below a temporary directory, run the tool as a child process through Tool(),
// and check its printed JSON line and, where it matters, the files it left or the requests the
// fake server saw. The fixture owns the directory and the server for the length of one case, so
// what one command leaves on disk is the input of the next. SealUploadAndResume relies on that
// order: the sealed directory feeds the step upload, and the record of that upload decides what
// the result upload still sends.
struct RunOutput {
  json::Value Line;
  // Stays -1 when the child could not be run, which matches neither of the exit codes 0 and 1 the
  // cases expect.
  int Code = -1;
};

// Runs the tool to its end and returns its exit code and parsed answer. A nonzero exit is not a
// failure here, since the error cases want it; failing to run, or printing anything but one JSON
// line, is.
RunOutput Tool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_DELIVERY_TOOL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  RunOutput r;
  // The ASSERT macros return void and cannot be used in this function, so the expectation above is
  // followed by an explicit return before out is dereferenced.
  if (!out) return r;
  r.Code = out->Status.Code;
  auto lines = qv::base::text::Split(qv::base::text::TrimSpace(out->Out), "\n");
  EXPECT_EQ(lines.size(), 1u) << out->Out << out->Err;
  // With no output the empty string is parsed, which fails the expectation below instead of
  // indexing an empty vector.
  auto v = json::ParseStrict(lines.empty() ? "" : lines[0]);
  EXPECT_TRUE(v) << out->Out;
  if (v) r.Line = *v;
  return r;
}

const json::Value kOk = json::Value::parse(R"({"ok":true})");

class DeliveryTool : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.HandlePrefix("POST", "/up", [this](const qv::testkit::FakeRequest&) {
      return FakeResponse::Json(200, "{\"remoteRef\":\"ref-" + std::to_string(++uploads_) + "\"}");
    });
  }
  // The ids here must match those the cases pass on the command line (t1, w2, d3, attempt 1),
  // because the tool derives the same directory from them.
  std::string Attempt(const std::string& rel) const {
    return dir_.Join("t/t1/workitems/w2/dispatches/d3/attempt-1/" + rel);
  }

  qv::testkit::TempDir dir_;
  FakeHttpServer srv_;
  std::atomic<int> uploads_{0};
};

TEST_F(DeliveryTool, SealUploadAndResume) {
  const std::string root = dir_.Path();
  const std::string url = srv_.Url() + "/up";
  qv::testkit::WriteFile(Attempt("artifacts/output/deliverables/report.md"), "r");
  auto sealed = Tool({"seal", root, "t1", "w2", "d3", "1", "build", "1", "completed"});
  // Fatal, because the rest of the case works on the sealed directory named in this answer.
  ASSERT_EQ(sealed.Code, 0) << sealed.Line;
  const std::string sealed_dir = sealed.Line["sealedDir"];
  EXPECT_TRUE(sealed_dir.starts_with(Attempt("artifacts/attempts/build-")));
  // The verdict "completed" makes the tool seal the step as accepted, so the deliverable must also
  // appear in the accepted tree.
  EXPECT_EQ(qv::testkit::ReadFile(Attempt("artifacts/accepted/deliverables/report.md")), "r");

  auto step = Tool({"upload-step", root, url, "t1", "w2", "d3", "1", "build", "1", "completed",
                    sealed_dir, "--retry-delays-ms", "1,1"});
  EXPECT_EQ(step.Code, 0);
  EXPECT_EQ(step.Line, kOk);
  EXPECT_EQ(uploads_, 1);

  qv::testkit::WriteFile(dir_.Join("result.json"),
                         R"({"tenantId":"t1","workitemId":"w2","dispatchId":"d3","attempt":1,
                             "state":"completed","artifacts":[{"path":"deliverables/report.md",
                             "kind":"deliverable"}]})");
  auto written = Tool({"write-result", Attempt("result"), dir_.Join("result.json")});
  EXPECT_EQ(written.Line, kOk);
  EXPECT_TRUE(qv::testkit::ReadFile(Attempt("result/runtime-result.json")).ends_with("}\n"));
  EXPECT_EQ(Tool({"upload-result", root, url, dir_.Join("result.json")}).Line, kOk);
  // The report went with the step already: only the result file is sent.
  auto meta = json::Value::parse(srv_.Last("/up")->Part("filesMetadata")->Content);
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0]["path"], "result/runtime-result.json");

  EXPECT_EQ(Tool({"resume-upload", root, url, "t1", "w2", "d3", "1"}).Line, kOk);
  EXPECT_EQ(
      Tool({"upload-result", root, url, dir_.Join("result.json"), "--observability-only"}).Line,
      kOk);
  EXPECT_EQ(srv_.Last("/up")->Part("idempotencyKey")->Content, "t1:w2:d3:1:observability");
}

TEST_F(DeliveryTool, RetriesOnTheGivenSchedule) {
  srv_.RespondSequence(
      "POST", "/flaky",
      {FakeResponse::Text(503, "busy"), FakeResponse::Json(200, R"({"remoteRef":"r"})")});
  qv::testkit::WriteFile(dir_.Join("sealed/handoff/summary.md"), "s");
  // The source directory is written by hand, so this upload needs no seal before it. The one 5 ms
  // delay allows the second request: 503 first, then 200, hence a count of 2.
  auto r = Tool({"upload-step", dir_.Path(), srv_.Url() + "/flaky", "t1", "w2", "d3", "1", "build",
                 "2", "fix_required", dir_.Join("sealed"), "--retry-delays-ms", "5"});
  EXPECT_EQ(r.Line, kOk);
  EXPECT_EQ(srv_.Count("/flaky"), 2);
}

TEST_F(DeliveryTool, PromoteAndSourceRevision) {
  qv::testkit::WriteFile(Attempt("workspace/artifacts/output/handoff/summary.md"), "why");
  EXPECT_EQ(Tool({"promote-handoff", dir_.Path(), "t1", "w2", "d3", "1"}).Line, kOk);
  EXPECT_EQ(qv::testkit::ReadFile(Attempt("artifacts/accepted/handoff/summary.md")), "why");

  // The target directory is never created, so the expected headCommit is the entry's ref, "abc",
  // while branch and baseCommit come from the delivery fields.
  qv::testkit::WriteFile(dir_.Join("repos.json"),
                         R"([{"name":"api","url":"https://example.com/api.git","ref":"abc",
                              "deliveryBaseCommit":"base","deliveryBranch":"feature/x",
                              "targetDir":")" +
                             dir_.Join("nowhere") + R"(","mode":"lazy"}])");
  EXPECT_EQ(Tool({"source-revision", dir_.Join("accepted"), "d3", dir_.Join("repos.json")}).Line,
            kOk);
  EXPECT_EQ(json::Value::parse(qv::testkit::ReadFile(
                dir_.Join("accepted/deliverables/runtime-source-revision.json"))),
            json::Value::parse(R"({"dispatchId":"d3","repositories":[{"name":"api",
                "branch":"feature/x","baseCommit":"base","headCommit":"abc"}]})"));
}

TEST_F(DeliveryTool, Errors) {
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  } cases[] = {
      {{"seal", dir_.Path(), "t1", "w2", "d3", "1", "build", "0", "completed"},
       "step attempt must be positive"},
      {{"seal", dir_.Path(), "t1", "w2", "d3", "x", "build", "1", "completed"},
       "ATTEMPT must be an integer: x"},
      {{"upload-result", dir_.Path(), srv_.Url() + "/up", dir_.Join("missing.json")},
       "read result file: open " + dir_.Join("missing.json") + ": no such file or directory"},
      {{"promote-handoff", dir_.Path(), "t1", "w2", "d3", "0"}, "attempt must be positive"},
      {{"frobnicate"}, ""},
      {{"seal", "--observability-only"}, "unknown flag --observability-only"},
  };
  for (const Case& c : cases) {
    auto r = Tool(c.Args);
    EXPECT_EQ(r.Code, 1) << c.Args[0];
    ASSERT_TRUE(r.Line.contains("error")) << r.Line;
    // An empty Want asks only for some error text, which keeps the usage message out of the test.
    // Flags are parsed before arguments are counted, so the last case reports the flag although
    // its positional arguments are missing too.
    if (!c.Want.empty()) {
      EXPECT_EQ(r.Line["error"], c.Want);
    }
  }
}

}  // namespace
