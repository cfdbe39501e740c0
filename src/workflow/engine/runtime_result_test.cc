/*
 * Pins the stored JSON form of a runtime result byte by byte and checks that it can be read back.
 * Full builds one result with a non-default value in each member; the key order test compares its
 * compact text with a literal, and the round trip test writes, decodes and compares it. The other
 * two tests cover the smallest result and the wording of decode errors. A changed key, order or
 * omission rule shows up here as a text mismatch.
 */
#include "workflow/engine/runtime_result.h"

#include <gtest/gtest.h>

namespace qv::workflow::engine {
namespace {

// The members not named in the initialiser keep their empty defaults, so none of the optional keys
// may appear, not even as null or an empty list.
TEST(RuntimeResultJSON, AMinimalResultHasOnlyTheIdentityAndState) {
  RuntimeResult r{
      .TenantID = "1", .WorkitemID = "2", .DispatchID = "3", .Attempt = 1, .State = "failed"};
  EXPECT_EQ(MarshalRuntimeResult(r),
            "{\n"
            "  \"tenantId\": \"1\",\n"
            "  \"workitemId\": \"2\",\n"
            "  \"dispatchId\": \"3\",\n"
            "  \"attempt\": 1,\n"
            "  \"state\": \"failed\"\n"
            "}\n");
  // Empty identity strings are still written.
  EXPECT_EQ(json::Compact(EncodeRuntimeResult(RuntimeResult{})),
            R"({"tenantId":"","workitemId":"","dispatchId":"","attempt":0,"state":""})");
}

// Give a new member of the result a non-default value here, otherwise the round trip would pass
// even if its key were missing from the field list.
RuntimeResult Full() {
  RuntimeResult r;
  r.TenantID = "1";
  r.WorkitemID = "2";
  r.DispatchID = "3";
  r.Attempt = 2;
  r.State = "completed";
  r.SessionID = "sess";
  r.Output = "done <ok> & fine";
  r.Artifacts = {{.Path = "deliverables/a.md", .Kind = "deliverable"}};
  // The first step leaves its optional members empty, and its attempt of 0 must still be written;
  // the second fills them all. Its second checklist box shows that an empty text and a false flag
  // are kept.
  r.Steps = {
      {.ID = "plan", .Name = "Plan", .State = "completed", .Attempt = 0},
      {.ID = "build",
       .Name = "Build",
       .State = "completed",
       .Attempt = 2,
       .StartedAt = "2026-12-14T10:00:00Z",
       .CompletedAt = "2026-12-14T10:05:00Z",
       .GateVerdict = "completed",
       .EvidenceRefs = {"evidence/test.log"},
       .Checklist = {{.ID = "c1", .Text = "tests", .Checked = true},
                     {.ID = "c2", .Text = "", .Checked = false}}},
  };
  r.LearningDeltaRef = "result/learning-delta.json";
  r.HandoffProposalRef = "result/handoff-proposal.json";
  r.ObservabilityRef = "obs-ref";
  r.FailureCategory = "agent_error";
  r.FailureScope = "step";
  r.FailureMessage = "boom";
  r.Retryable = true;
  // Larger than 2^53 (9007199254740992), so a detour through a double would change the last
  // digits.
  r.CheckpointSeq = 1765706400123456789;
  r.CheckpointSHA256 = "sha256:ab";
  // Listed out of order on purpose of the check: the map writes "haiku" first, and its four zero
  // counts are written too.
  r.Usage = {
      {"opus", {.InputTokens = 1, .OutputTokens = 2, .CacheReadTokens = 3, .CacheWriteTokens = 4}},
      {"haiku", {}}};
  r.Metadata = {{"workflowChanged", "true"}, {"packageId", "p"}};
  return r;
}

TEST(RuntimeResultJSON, KeyOrderAndUpperCamelUsageKeys) {
  EXPECT_EQ(
      json::Compact(EncodeRuntimeResult(Full())),
      R"({"tenantId":"1","workitemId":"2","dispatchId":"3","attempt":2,"state":"completed",)"
      R"("sessionId":"sess","output":"done \u003cok\u003e \u0026 fine",)"
      R"("artifacts":[{"path":"deliverables/a.md","kind":"deliverable"}],)"
      R"("steps":[{"id":"plan","name":"Plan","state":"completed","attempt":0},)"
      R"({"id":"build","name":"Build","state":"completed","attempt":2,)"
      R"("startedAt":"2026-12-14T10:00:00Z","completedAt":"2026-12-14T10:05:00Z",)"
      R"("gateVerdict":"completed","evidenceRefs":["evidence/test.log"],)"
      R"("checklist":[{"id":"c1","text":"tests","checked":true},)"
      R"({"id":"c2","text":"","checked":false}]}],)"
      R"("learningDeltaRef":"result/learning-delta.json",)"
      R"("handoffProposalRef":"result/handoff-proposal.json","observabilityRef":"obs-ref",)"
      R"("failureCategory":"agent_error","failureScope":"step","failureMessage":"boom",)"
      R"("retryable":true,"checkpointSeq":1765706400123456789,"checkpointSha256":"sha256:ab",)"
      R"("usage":{"haiku":{"InputTokens":0,"OutputTokens":0,"CacheReadTokens":0,)"
      R"("CacheWriteTokens":0},"opus":{"InputTokens":1,"OutputTokens":2,"CacheReadTokens":3,)"
      R"("CacheWriteTokens":4}},"metadata":{"packageId":"p","workflowChanged":"true"}})");
}

// Equality is the defaulted member-wise one, so a single lost or altered member fails the test.
TEST(RuntimeResultJSON, ReadsBackWhatItWrites) {
  auto back = DecodeRuntimeResult(MarshalRuntimeResult(Full()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Full());
}

TEST(RuntimeResultJSON, DecodeErrorsNameTheCause) {
  struct Case {
    const char* Text;
    const char* Want;
  } cases[] = {
      {"{", "decode runtime result: "},
      {R"({"attempt":"1"})", "attempt"},
      {R"({"usage":{"m":{"InputTokens":"x"}}})", "usage.m"},
      {R"({"usage":{"m":3}})", "usage.m"},
      {R"({} trailing)", "decode runtime result: "},
  };
  // The texts are searched for as substrings, so a case fixes only the part of the message that
  // names the cause.
  for (const auto& c : cases) {
    auto r = DecodeRuntimeResult(c.Text);
    ASSERT_FALSE(r) << c.Text;
    EXPECT_NE(r.error().Message().find(c.Want), std::string::npos)
        << c.Text << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace qv::workflow::engine
