#include "workflow/engine/dispatch_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "workflow/engine/managed_uploader.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using task::dispatch::DispatchAssignment;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(DispatchDocuments, CommentReworkTarget) {
  struct Case {
    std::string Mode;
    std::string Step;
    bool Ok;
  } cases[] = {
      {"COMMENT_REWORK", "build", true},
      {"COMMENT_REWORK", "  \t", false},
      {"comment_rework", "", false},
      {"Comment_Rework", " x ", true},
      {"RECOVERY", "", true},
      {"", "", true},
  };
  // The refused rows differ in letter case and in the kind of blank, whitespace against empty. The
  // last two rows show that a blank step matters only in the rework mode.
  for (const Case& c : cases) {
    DispatchAssignment a;
    a.Recovery.Mode = c.Mode;
    a.SDLCStepID = c.Step;
    Status st = ValidateCommentReworkTarget(a);
    EXPECT_EQ(st.has_value(), c.Ok) << c.Mode << "|" << c.Step;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "comment rework is missing target SDLC step");
    }
  }
}

TEST(DispatchDocuments, LayoutErrorsPassUnchanged) {
  DispatchAssignment a;
  a.TenantID = "t";
  a.WorkitemID = "w";
  a.DispatchID = "d";
  // Attempt still has its default here, which the layout refuses; the same assignment passes once
  // it is 2.
  EXPECT_EQ(LayoutForAssignment("/ws", a).error().Message(), "attempt must be positive");
  a.Attempt = 2;
  auto l = LayoutForAssignment("/ws", a);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Root, "/ws/t/t/workitems/w/dispatches/d/attempt-2");
}

TEST(DispatchDocuments, RuntimeResultGolden) {
  testkit::TempDir dir;
  RuntimeResult r;
  r.TenantID = "t";
  r.WorkitemID = "w";
  r.DispatchID = "d";
  r.Attempt = 1;
  r.State = "failed";
  // The "result" directory does not exist yet, so this also covers its creation.
  ASSERT_TRUE(WriteRuntimeResult(dir.Join("result"), r));
  // The whole text is compared, including key order, indentation and the final newline. Fields
  // left unset, such as retryable and usage, must not appear at all.
  EXPECT_EQ(testkit::ReadFile(dir.Join("result/runtime-result.json")),
            "{\n  \"tenantId\": \"t\",\n  \"workitemId\": \"w\",\n  \"dispatchId\": \"d\",\n"
            "  \"attempt\": 1,\n  \"state\": \"failed\"\n}\n");
  // The four counts differ so that a swapped field would show: 1 is input, 2 output, 3 cache read
  // and 4 cache write. The second write goes to the same path and must replace the shorter text
  // completely.
  r.Usage["m"] = agent::providers::TokenUsage{1, 2, 3, 4};
  r.Retryable = true;
  ASSERT_TRUE(WriteRuntimeResult(dir.Join("result"), r));
  EXPECT_EQ(testkit::ReadFile(dir.Join("result/runtime-result.json")),
            "{\n  \"tenantId\": \"t\",\n  \"workitemId\": \"w\",\n  \"dispatchId\": \"d\",\n"
            "  \"attempt\": 1,\n  \"state\": \"failed\",\n  \"retryable\": true,\n"
            "  \"usage\": {\n    \"m\": {\n      \"InputTokens\": 1,\n      \"OutputTokens\": 2,\n"
            "      \"CacheReadTokens\": 3,\n      \"CacheWriteTokens\": 4\n    }\n  }\n}\n");
  // A regular file standing where a parent directory is needed makes the directory step fail. Only
  // the prefix is compared, since the rest comes from the file system.
  testkit::WriteFile(dir.Join("blocker"), "x");
  EXPECT_THAT(WriteRuntimeResult(dir.Join("blocker/result"), r).error().Message(),
              ::testing::StartsWith("create result dir: "));
}

TEST(DispatchDocuments, SmallDeliveryHelpers) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("src.txt"), "data");
  // Neither "a" nor "a/b" exists beforehand, so the copy has to create both levels.
  ASSERT_TRUE(CopyFileAtomicRetrying(dir.Join("src.txt"), dir.Join("a/b/dst.txt")));
  EXPECT_EQ(testkit::ReadFile(dir.Join("a/b/dst.txt")), "data");
  // The read error comes back without a wrapping message and is still recognised as "not found".
  EXPECT_TRUE(fs::IsNotExist(CopyFileAtomicRetrying(dir.Join("missing"), dir.Join("x")).error()));

  std::vector<StepResult> steps(2);
  steps[0].ID = "build";
  // The first path differs from the later step's only by a doubled slash, so the two collide after
  // cleaning. The second shows that ".." is resolved too, giving "evidence/b.txt".
  steps[0].EvidenceRefs = {"evidence//log.txt", "evidence/a/../b.txt"};
  steps[1].ID = "review";
  steps[1].EvidenceRefs = {"evidence/log.txt"};
  // The map is ordered by key, so the expected pairs stand in path order, not in step order.
  EXPECT_THAT(ProducerByEvidence(steps),
              ElementsAre(Pair("evidence/b.txt", "build"), Pair("evidence/log.txt", "review")));

  testkit::WriteFile(dir.Join("result/learning-delta.json"), "{}");
  EXPECT_EQ(ResultFileRef(dir.Join("result"), "learning-delta.json"), "result/learning-delta.json");
  EXPECT_EQ(ResultFileRef(dir.Join("result"), "handoff-proposal.json"), "");
}

TEST(DispatchDocuments, InvalidateReworkControlArtifacts) {
  testkit::TempDir dir;
  // Only the paths are computed here, so the first call below meets directories that do not exist.
  auto l = task::capsule::NewLayout(dir.Path(), "t", "w", "d", 1);
  ASSERT_TRUE(l);
  // Nothing to remove is fine.
  ASSERT_TRUE(InvalidateReworkControlArtifacts(*l));
  testkit::WriteFile(fs::Join(l->ArtifactsAcceptedDir, "handoff/summary.md"), "old");
  // A sibling of "handoff" that must survive: the removal may not reach the rest of the accepted
  // artifacts.
  testkit::WriteFile(fs::Join(l->ArtifactsAcceptedDir, "deliverables/keep.md"), "keep");
  testkit::WriteFile(fs::Join(l->ResultDir, "handoff-proposal.json"), "{}");
  ASSERT_TRUE(InvalidateReworkControlArtifacts(*l));
  EXPECT_FALSE(fs::Exists(fs::Join(l->ArtifactsAcceptedDir, "handoff")));
  EXPECT_FALSE(fs::Exists(fs::Join(l->ResultDir, "handoff-proposal.json")));
  EXPECT_TRUE(fs::Exists(fs::Join(l->ArtifactsAcceptedDir, "deliverables/keep.md")));
}

// Records the results it is given.
class RecordingUploader : public Uploader {
 public:
  // The result and the deadline are recorded before the throw or the failure, so a test can tell
  // that the call was made although it never succeeds.
  Status UploadResult(const Context& ctx, const RuntimeResult& result) override {
    Results.push_back(result);
    HadDeadline = ctx.Deadline().has_value();
    if (Throws) throw std::runtime_error("boom");
    return Fail(Error::New("refused"));
  }
  Status UploadStepAttempt(const Context&, const StepAttemptUpload&) override { return Ok(); }
  std::vector<RuntimeResult> Results;
  bool HadDeadline = false;
  bool Throws = false;
};

TEST(DispatchDocuments, TelemetryBackfill) {
  testkit::TempDir dir;
  auto l = task::capsule::NewLayout(dir.Path(), "t1", "w2", "d3", 1);
  ASSERT_TRUE(l);
  DispatchAssignment a;
  a.TenantID = "t1";
  a.WorkitemID = "w2";
  a.DispatchID = "d3";
  a.Attempt = 1;

  // Without an uploader: nothing, not even the copy.
  testkit::WriteFile(fs::Join(l->StateDir, "events.jsonl"), "{\"seq\":1}\n");
  // The ledger is already in place, so a missing copy can only mean that the null uploader ended
  // the call before the copy step.
  BestEffortTelemetryBackfill(nullptr, *l, a);
  EXPECT_FALSE(fs::Exists(fs::Join(l->ObservabilityDir, "events.jsonl")));

  // A failing or throwing uploader is ignored.
  RecordingUploader rec;
  BestEffortTelemetryBackfill(&rec, *l, a);
  // One recorded result after a refusal also shows that the backfill does not try the upload
  // again.
  ASSERT_EQ(rec.Results.size(), 1u);
  EXPECT_EQ(rec.Results[0].State, "failed");
  EXPECT_EQ(rec.Results[0].DispatchID, "d3");
  EXPECT_TRUE(rec.HadDeadline);
  rec.Throws = true;
  BestEffortTelemetryBackfill(&rec, *l, a);
  // The count rises from 1 to 2, so the throwing upload was reached and its exception did not
  // leave the backfill.
  EXPECT_EQ(rec.Results.size(), 2u);

  // The observability uploader sends the copied ledger after an early failure.
  testkit::FakeHttpServer srv;
  srv.Respond("POST", "/obs", testkit::FakeResponse::Json(200, R"({"remoteRef":"r"})"));
  ManagedUploader obs;
  obs.WorkspacesRoot = dir.Path();
  obs.Client = std::make_shared<record::upload::HTTPClient>(srv.Url() + "/obs");
  obs.ObservabilityOnly = true;
  BestEffortTelemetryBackfill(&obs, *l, a);
  auto req = srv.Last("/obs");
  ASSERT_TRUE(req);
  // The key is made of tenant, workitem, dispatch and attempt, here "t1", "w2", "d3" and 1, with
  // ":observability" at the end. Distinct values make a mixed-up order visible.
  EXPECT_EQ(req->Part("idempotencyKey")->Content, "t1:w2:d3:1:observability");
  EXPECT_EQ(testkit::ReadFile(fs::Join(l->ObservabilityDir, "events.jsonl")), "{\"seq\":1}\n");
  bool sent = false;
  // All parts are searched for the ledger's text, so the check does not depend on a part's name or
  // position.
  for (const auto& p : req->Parts) sent = sent || p.Content == "{\"seq\":1}\n";
  EXPECT_TRUE(sent);

  // No ledger: no upload.
  ASSERT_TRUE(fs::Remove(fs::Join(l->StateDir, "events.jsonl")));
  RecordingUploader none;
  // The copy made by the earlier steps still lies in the observability directory. That no result
  // arrives shows that the missing source alone ends the backfill, and that an old copy is not
  // uploaded in its place.
  BestEffortTelemetryBackfill(&none, *l, a);
  EXPECT_TRUE(none.Results.empty());
}

}  // namespace
}  // namespace qv::workflow::engine
