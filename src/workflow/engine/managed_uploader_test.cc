/*
 * Drives ManagedUploader against a local fake HTTP server and a temporary workspace, then inspects
 * the request it received and the files left on disk. The first two tests cover the free functions
 * for keys, paths and file inspection; the rest share a fixture whose layout, server and uploader
 * all stand for dispatch t1/w2/d3, attempt 4. A typical test writes files into the layout, seals
 * them as a step attempt, uploads, and compares the paths and idempotency key of the last request.
 * Sealing has to come before a step upload, because the sealed directory is the upload's source.
 */
#include "workflow/engine/managed_uploader.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "workflow/engine/dispatch_documents.h"
#include "workflow/engine/step_archive.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;

// The remote paths of one upload request.
std::vector<std::string> Paths(const FakeRequest& r) {
  std::vector<std::string> out;
  const testkit::FakePart* meta = r.Part("filesMetadata");
  // A request without the part, or with metadata that is not a JSON array, gives an empty list, so
  // the caller's ElementsAre check fails with a readable message instead of the test crashing on a
  // null pointer.
  if (meta == nullptr) return out;
  auto v = json::ParseStrict(meta->Content);
  if (!v || !v->is_array()) return out;
  for (const auto& f : *v) out.push_back(f["path"]);
  return out;
}

// Builds the expected value in the form that file entries and receipts use: the algorithm prefix
// followed by the hex digest.
std::string Digest(std::string_view content) { return "sha256:" + base::hash::Sha256Hex(content); }

// Pins the key formats and the path rules. An optional path is recognised by whole directory
// segments: "artifacts/output/evidence/log.txt" is optional, while "artifacts/output/myevidence/x"
// and the bare "artifacts/output/evidence" stay required. A leading slash does not change the
// answer for the observability path. Typed artifact paths follow the same idea, so "handoffs/x"
// does not pass as "handoff/".
TEST(UploaderNames, KeysAndRequiredPaths) {
  // The two numbers differ on purpose: 4 is the dispatch attempt and 2 the step attempt, so
  // swapping them in the key would show up as a mismatch.
  StepAttemptUpload u{"t1", "w2", "d3", 4, "s", 2, "completed", ""};
  EXPECT_EQ(StepUploadKey(u),
            fmt::format("t1:w2:d3:4:step:{}:2", task::capsule::SafeStepSegment("s")));
  EXPECT_EQ(ResultUploadKey("t1", "w2", "d3", 4), "t1:w2:d3:4");
  EXPECT_EQ(ObservabilityUploadKey("t1", "w2", "d3", 4), "t1:w2:d3:4:observability");
  struct Case {
    std::string Path;
    bool Required;
  } cases[] = {
      {"result/runtime-result.json", true},
      {"artifacts/output/deliverables/report.md", true},
      {"artifacts/output/evidence/log.txt", false},
      {"evidence/log.txt", false},
      {"/observability/events.jsonl", false},
      {"artifacts/output/learning_delta/memory_delta.json", false},
      {"artifacts/output/evidence", true},
      {"artifacts/output/myevidence/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRequiredUploadPath(c.Path), c.Required) << c.Path;
  EXPECT_TRUE(IsTypedArtifactPath("handoff/summary.md"));
  EXPECT_TRUE(IsTypedArtifactPath("learning_delta/x"));
  EXPECT_FALSE(IsTypedArtifactPath("notes.txt"));
  EXPECT_FALSE(IsTypedArtifactPath("handoffs/x"));
}

// Checks that inspection returns digest, size and the required flag for a plain file and refuses
// everything else. The required flag follows the remote path given as first argument, not the
// local one.
TEST(UploaderInspect, OnlyRegularFiles) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("a"), "alpha");
  auto f = InspectUploadFile("deliverables/a", dir.Join("a"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SHA256, Digest("alpha"));
  EXPECT_EQ(f->SizeBytes, 5);
  EXPECT_TRUE(f->Required);
  // The link points to a perfectly readable regular file, so it is refused for being a link;
  // following it would make the check succeed. The FIFO has no writer, so an ordinary blocking
  // open for reading would hang here rather than fail.
  ASSERT_EQ(::symlink(dir.Join("a").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  for (const char* name : {"link", "fifo"}) {
    auto bad = InspectUploadFile("x", dir.Join(name));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "not a regular file");
  }
  // A path that does not exist keeps its not-found error, so callers can tell it apart from a file
  // of the wrong kind.
  EXPECT_TRUE(fs::IsNotExist(InspectUploadFile("x", dir.Join("missing")).error()));
}

class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every accepted upload raises the counter before it is formatted, so the first answer is
    // "ref-1" and the second "ref-2"; tests use this to tell which upload a receipt came from. The
    // doubled braces are fmt escapes for literal ones.
    srv_.HandlePrefix("POST", "/up", [this](const FakeRequest&) {
      return FakeResponse::Json(200, fmt::format(R"({{"remoteRef":"ref-{}"}})", ++uploads_));
    });
    // The identity given here must match the one in Step() and Result(), since the uploader gets
    // only the workspaces root and has to arrive at the same directories by itself.
    auto l = task::capsule::NewLayout(dir_.Path(), "t1", "w2", "d3", 4);
    ASSERT_TRUE(l);
    layout_ = *l;
    ASSERT_TRUE(layout_.Create());
    uploader_.WorkspacesRoot = dir_.Path();
    uploader_.Client = std::make_shared<record::upload::HTTPClient>(srv_.Url() + "/up");
    uploader_.RetryDelays = std::vector<Duration>{};
  }

  StepAttemptUpload Step(const std::string& verdict, int64_t step_attempt, std::string source) {
    return StepAttemptUpload{"t1",    "w2",         "d3",    4,
                             "build", step_attempt, verdict, std::move(source)};
  }
  // Writes the files into the live output directory, seals them as an attempt of step "build" and
  // returns the sealed directory. It uses EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value; on failure it returns an empty path and the test goes on.
  std::string Seal(const std::map<std::string, std::string>& files, int64_t step_attempt,
                   bool accepted) {
    for (const auto& [rel, content] : files) {
      testkit::WriteFile(fs::Join(layout_.ArtifactsOutputDir, rel), content);
    }
    auto sealed = SealStepAttempt("build", step_attempt, accepted, layout_);
    EXPECT_TRUE(sealed) << sealed.error().Message();
    return sealed.value_or("");
  }
  // Reads back the receipt of a "build" attempt from disk. A decoding failure is reported and
  // yields a default receipt, so tests that go on to read its files check or rely on them being
  // present.
  StepUploadReceipt Receipt(int64_t step_attempt) {
    auto r =
        DecodeStepUploadReceipt(testkit::ReadFile(StepReceiptPath(layout_, "build", step_attempt)));
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(StepUploadReceipt{});
  }
  RuntimeResult Result(std::vector<Artifact> artifacts = {}) {
    RuntimeResult r;
    r.TenantID = "t1";
    r.WorkitemID = "w2";
    r.DispatchID = "d3";
    r.Attempt = 4;
    r.State = "completed";
    r.Artifacts = std::move(artifacts);
    return r;
  }

  testkit::TempDir dir_;
  FakeHttpServer srv_;
  // Number of uploads the default handler has answered. It is atomic because the handler may run
  // on a server thread while the test reads it.
  std::atomic<int> uploads_{0};
  task::capsule::Layout layout_;
  ManagedUploader uploader_;
};

// The verdict picks the remote directory: "fix_required" goes under the step's own attempt
// directory, "completed" to the shared output. In both cases notes.txt is left out, as it lies in
// no typed directory.
TEST_F(Uploader, StepRemotePathsByVerdict) {
  const std::string sealed = Seal({{"deliverables/report.md", "r"}, {"notes.txt", "n"}}, 1, false);
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), Step("fix_required", 1, sealed)));
  auto req = srv_.Last("/up");
  ASSERT_TRUE(req);
  const std::string seg = task::capsule::SafeStepSegment("build");
  EXPECT_THAT(Paths(*req),
              ElementsAre("artifacts/attempts/" + seg + "/attempt-1/deliverables/report.md"));
  // The key names the step attempt but not its verdict, so the verdict change below has to be
  // noticed by other means than the key.
  EXPECT_EQ(req->Part("idempotencyKey")->Content, "t1:w2:d3:4:step:" + seg + ":1");

  // Judged again as completed: another remote path, uploaded again, receipt replaced.
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), Step("completed", 1, sealed)));
  EXPECT_EQ(uploads_, 2);
  EXPECT_THAT(Paths(*srv_.Last("/up")), ElementsAre("artifacts/output/deliverables/report.md"));
  StepUploadReceipt r = Receipt(1);
  EXPECT_EQ(r.GateVerdict, "completed");
  EXPECT_EQ(r.RemoteRef, "ref-2");
  ASSERT_TRUE(r.Files);
  EXPECT_EQ((*r.Files)[0].SHA256, Digest("r"));
  EXPECT_TRUE(fs::Exists(fs::Join(StepUploadStateDir(layout_, "build"), "upload-state.json")));
}

// Shows that a repeated upload sends nothing while the sealed content stays the same, and that
// changed content is sent again and replaces the receipt.
TEST_F(Uploader, RepeatedStepUploadIsSkippedUntilAFileChanges) {
  const std::string sealed = Seal({{"deliverables/report.md", "r1"}}, 2, true);
  auto step = Step("completed", 2, sealed);
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), step));
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), step));
  EXPECT_EQ(uploads_, 1);
  // "r1" and "r2" have the same length, so comparing sizes would miss this change; the digest
  // tells them apart.
  testkit::WriteFile(fs::Join(sealed, "deliverables/report.md"), "r2");
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), step));
  EXPECT_EQ(uploads_, 2);
  EXPECT_EQ((*Receipt(2).Files)[0].SHA256, Digest("r2"));
  EXPECT_EQ(Receipt(2).RemoteRef, "ref-2");
}

TEST_F(Uploader, AttemptWithoutTypedFilesWritesAnEmptyReceipt) {
  const std::string sealed = Seal({{"notes.txt", "n"}}, 1, false);
  auto step = Step("fix_required", 1, sealed);
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), step));
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), step));
  EXPECT_EQ(uploads_, 0);
  const std::string raw = testkit::ReadFile(StepReceiptPath(layout_, "build", 1));
  EXPECT_EQ(json::Value::parse(raw), json::Value::parse(R"({"tenantId":"t1","workitemId":"w2",
      "dispatchId":"d3","attempt":4,"stepId":"build","stepAttempt":1,
      "gateVerdict":"fix_required","remoteRef":"local://empty","files":null})"));
  // Comparing parsed values ignores key order and whitespace, so the raw text is checked as well:
  // two-space indentation, with the tenant before the work item.
  EXPECT_TRUE(raw.starts_with("{\n  \"tenantId\": \"t1\",\n  \"workitemId\""));
  // A missing sealed directory is an error.
  EXPECT_FALSE(uploader_.UploadStepAttempt(Context::Background(),
                                           Step("completed", 3, dir_.Join("missing"))));
}

TEST_F(Uploader, FailedStepUploadWritesNoReceipt) {
  // Takes the place of the fixture's handler for this path, so the counter stays out of play here.
  srv_.Respond("POST", "/up", FakeResponse::Text(500, "down"));
  const std::string sealed = Seal({{"handoff/summary.md", "s"}}, 1, true);
  Status st = uploader_.UploadStepAttempt(Context::Background(), Step("completed", 1, sealed));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("upload status 500"));
  // A receipt stands for a finished upload, so a refused one must not leave any behind.
  EXPECT_FALSE(fs::Exists(StepReceiptPath(layout_, "build", 1)));
}

// Follows a whole dispatch: two step uploads, then the result upload that must add only what is
// not yet in the shared output. The final request lists the result file first, then the
// observability files, then the artifacts.
TEST_F(Uploader, ResultUploadLeavesOutWhatCompletedStepsSent) {
  // Step "build" attempt 1 completed and sent report.md; step "review" was only fix_required.
  const std::string sealed = Seal({{"deliverables/report.md", "same"}}, 1, true);
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), Step("completed", 1, sealed)));
  testkit::WriteFile(fs::Join(layout_.ArtifactsOutputDir, "deliverables/plan.md"), "plan");
  // This sends plan.md too, but under the attempt directory of "review". It therefore does not
  // count as delivered, and the result upload must still carry it.
  auto review = SealStepAttempt("review", 1, false, layout_);
  ASSERT_TRUE(review);
  ASSERT_TRUE(uploader_.UploadStepAttempt(
      Context::Background(),
      StepAttemptUpload{"t1", "w2", "d3", 4, "review", 1, "fix_required", *review}));
  testkit::WriteFile(fs::Join(layout_.ArtifactsAcceptedDir, "deliverables/plan.md"), "plan");
  testkit::WriteFile(fs::Join(layout_.ArtifactsAcceptedDir, "observability/x.json"), "o");
  testkit::WriteFile(fs::Join(layout_.ObservabilityDir, "trace.json"), "t");
  testkit::WriteFile(dir_.Join("secret"), "s");
  // A link inside the observability directory is passed over silently, unlike a link in place of a
  // required file, which fails the upload.
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(),
                      fs::Join(layout_.ObservabilityDir, "leak.json").c_str()),
            0);
  // Four cases in one list: plan.md is still to be sent, report.md was already sent by "build",
  // evidence/gone.txt does not exist but is optional, and observability/x.json is not sent as an
  // artifact even though the accepted directory holds it.
  RuntimeResult result = Result({{"deliverables/plan.md", "deliverable"},
                                 {"deliverables/report.md", "deliverable"},
                                 {"evidence/gone.txt", "evidence"},
                                 {"observability/x.json", "observability"}});
  ASSERT_TRUE(WriteRuntimeResult(layout_.ResultDir, result));
  // The step uploads above have already raised the counter, so the check is on the difference.
  int before = uploads_;
  ASSERT_TRUE(uploader_.UploadResult(Context::Background(), result));
  EXPECT_EQ(uploads_, before + 1);
  auto req = srv_.Last("/up");
  EXPECT_THAT(Paths(*req), ElementsAre("result/runtime-result.json", "observability/trace.json",
                                       "artifacts/output/deliverables/plan.md"));
  EXPECT_EQ(req->Part("idempotencyKey")->Content, "t1:w2:d3:4");
  EXPECT_TRUE(fs::Exists(fs::Join(layout_.StateDir, "upload-state.json")));

  // A changed accepted file is sent again.
  testkit::WriteFile(fs::Join(layout_.ArtifactsAcceptedDir, "deliverables/report.md"), "changed");
  // The new content no longer matches the digest sent by "build", so report.md joins the list. The
  // request is built in full again: the files that did not change are listed too.
  ASSERT_TRUE(uploader_.UploadResult(Context::Background(), result));
  EXPECT_THAT(Paths(*srv_.Last("/up")),
              ElementsAre("result/runtime-result.json", "observability/trace.json",
                          "artifacts/output/deliverables/plan.md",
                          "artifacts/output/deliverables/report.md"));
}

// Runs through three ways a required file can fail: absent, a link, and no result file. Each must
// stop the upload before any request is made, with a message that names the remote path.
TEST_F(Uploader, RequiredFilesMustBeThere) {
  RuntimeResult result = Result({{"deliverables/missing.md", "deliverable"}});
  ASSERT_TRUE(WriteRuntimeResult(layout_.ResultDir, result));
  Status st = uploader_.UploadResult(Context::Background(), result);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith(
                  "inspect required upload file artifacts/output/deliverables/missing.md: "));
  // The added prefix must not hide the cause: the wrapped error still counts as not found.
  EXPECT_TRUE(fs::IsNotExist(st.error()));
  testkit::WriteFile(dir_.Join("secret"), "s");
  testkit::MakeDirs(fs::Join(layout_.ArtifactsAcceptedDir, "deliverables"));
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(),
                      fs::Join(layout_.ArtifactsAcceptedDir, "deliverables/missing.md").c_str()),
            0);
  st = uploader_.UploadResult(Context::Background(), result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "inspect required upload file artifacts/output/deliverables/missing.md: not a regular "
            "file");
  EXPECT_EQ(uploads_, 0);
  ASSERT_TRUE(fs::Remove(fs::Join(layout_.ResultDir, kRuntimeResultFile)));
  // Passes no artifacts, so the removed result file is the only thing that can be at fault.
  st = uploader_.UploadResult(Context::Background(), Result());
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("inspect required upload file result/runtime-result.json: "));
}

// The stored result lacks tenant and attempt; both come from the dispatch reference, as the key
// "t1:w2:d3:4" shows. A result in state "failed" is uploaded as well.
TEST_F(Uploader, ResumeFillsAMissingIdentity) {
  testkit::WriteFile(fs::Join(layout_.ResultDir, kRuntimeResultFile),
                     R"({"workitemId":"w2","dispatchId":"d3","state":"failed"})");
  ASSERT_TRUE(uploader_.ResumeUpload(Context::Background(),
                                     task::dispatch::LocalDispatchRef{"t1", "w2", "d3", 4}));
  EXPECT_EQ(srv_.Last("/up")->Part("idempotencyKey")->Content, "t1:w2:d3:4");
  EXPECT_THAT(Paths(*srv_.Last("/up")), ElementsAre("result/runtime-result.json"));

  // Attempt 5 was never laid out, so there is no result file to read. The truncated JSON below
  // gets past reading and fails in decoding, with its own prefix.
  Status st = uploader_.ResumeUpload(Context::Background(),
                                     task::dispatch::LocalDispatchRef{"t1", "w2", "d3", 5});
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("read runtime result: "));
  testkit::WriteFile(fs::Join(layout_.ResultDir, kRuntimeResultFile), "{");
  st = uploader_.ResumeUpload(Context::Background(),
                              task::dispatch::LocalDispatchRef{"t1", "w2", "d3", 4});
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("decode runtime result: "));
}

// In this mode a step upload reports success but sends nothing and writes no receipt, and the
// result upload carries observability files alone.
TEST_F(Uploader, ObservabilityOnly) {
  uploader_.ObservabilityOnly = true;
  const std::string sealed = Seal({{"deliverables/report.md", "r"}}, 1, true);
  ASSERT_TRUE(uploader_.UploadStepAttempt(Context::Background(), Step("completed", 1, sealed)));
  EXPECT_EQ(uploads_, 0);
  EXPECT_FALSE(fs::Exists(StepReceiptPath(layout_, "build", 1)));

  testkit::WriteFile(fs::Join(layout_.ObservabilityDir, "events.jsonl"), "{}\n");
  testkit::WriteFile(fs::Join(layout_.ObservabilityDir, "sub/trace.json"), "{}");
  ASSERT_EQ(::symlink("/etc/passwd", fs::Join(layout_.ObservabilityDir, "passwd").c_str()), 0);
  // No result file was written and an artifact is listed, yet the upload succeeds: neither is
  // looked for in this mode. Nested paths are kept and the link is left out. The key suffix and
  // the separate state directory keep this upload apart from a full one.
  ASSERT_TRUE(
      uploader_.UploadResult(Context::Background(), Result({{"deliverables/report.md", "d"}})));
  auto req = srv_.Last("/up");
  EXPECT_THAT(Paths(*req),
              ElementsAre("observability/events.jsonl", "observability/sub/trace.json"));
  EXPECT_EQ(req->Part("idempotencyKey")->Content, "t1:w2:d3:4:observability");
  EXPECT_TRUE(fs::Exists(fs::Join(layout_.StateDir, "observability-upload/upload-state.json")));
}

// The root is checked before the client, so an uploader with neither reports the root first.
TEST_F(Uploader, RequiresRootAndClient) {
  ManagedUploader empty;
  EXPECT_EQ(empty.UploadResult(Context::Background(), Result()).error().Message(),
            "workspaces root is required");
  empty.WorkspacesRoot = dir_.Path();
  EXPECT_EQ(empty.UploadResult(Context::Background(), Result()).error().Message(),
            "upload client is required");
}

}  // namespace
}  // namespace qv::workflow::engine
