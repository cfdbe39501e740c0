/*
 * Feeds literal JSON to the frame decoders and checks which texts they accept, then follows one
 * full dispatch frame through to the assignment built from it. The cases pin the strict reading of
 * numbers, the meaning of a missing accepted key and the treatment of zero ids and checksum
 * prefixes. No test depends on another.
 */
#include "daemon/wsclient/frames_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::daemon::wsclient {
namespace {

TEST(FramesInTest, StrictIntegers) {
  struct Case {
    std::string frame;
    bool ok;
  };
  // Both sides of the 64-bit limit are covered: 9223372036854775807 passes and the next integer
  // fails. A null passes, unlike a quoted number. The last two rows fail for different reasons: an
  // array is valid JSON but not an object, and the final text lacks its closing brace.
  std::vector<Case> cases = {
      {R"({"type":"TASK_DISPATCH","dispatchId":9223372036854775807})", true},
      {R"({"type":"TASK_DISPATCH","dispatchId":null})", true},
      {R"({"type":"TASK_DISPATCH","dispatchId":"7"})", false},
      {R"({"type":"TASK_DISPATCH","dispatchId":1e3})", false},
      {R"({"type":"TASK_DISPATCH","dispatchId":1.5})", false},
      {R"({"type":"TASK_DISPATCH","dispatchId":4.0})", false},
      {R"({"type":"TASK_DISPATCH","dispatchId":9223372036854775808})", false},
      {R"({"type":"TASK_DISPATCH","attempt":true})", false},
      {R"({"type":"TASK_DISPATCH","resumeCheckpointCandidates":[{"checkpointSeq":"1"}]})", false},
      {R"({"type":"TASK_DISPATCH","downloadUrl":5})", false},
      {R"([1])", false},
      {R"({"type":"TASK_DISPATCH")", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeDispatch(c.frame);
    EXPECT_EQ(r.has_value(), c.ok) << c.frame;
  }
  // One bad value for each of these decoders shows that the strictness is not special to dispatch
  // frames. The type key is left out, so the failure has to come from the value given.
  EXPECT_FALSE(DecodePause(R"({"dispatchId":"1"})"));
  EXPECT_FALSE(DecodeGuidance(R"({"guidanceId":2.5})"));
  EXPECT_FALSE(DecodeWorkitemWorkspaceCleanup(R"({"publishedAt":"x"})"));
  EXPECT_FALSE(DecodeConversationTurn(R"({"turnId":1e2})"));
  EXPECT_FALSE(DecodeMCPConnectionTest(R"({"args":"x"})"));
  EXPECT_FALSE(DecodeHandoffResult(R"({"targetRef":"x"})"));
}

TEST(FramesInTest, TypeAndResultAck) {
  EXPECT_EQ(DecodeFrameType(R"({"type":"HEARTBEAT_ACK","x":1})").value(), "HEARTBEAT_ACK");
  EXPECT_FALSE(DecodeFrameType(R"({"type":5})"));
  EXPECT_FALSE(DecodeFrameType("nope"));
  // The first frame has no accepted key and still counts as accepted; only an explicit false
  // refuses.
  EXPECT_TRUE(DecodeResultAck(R"({"dispatchId":3})")->IsAccepted());
  EXPECT_TRUE(DecodeResultAck(R"({"dispatchId":3,"accepted":true})")->IsAccepted());
  EXPECT_FALSE(DecodeResultAck(R"({"dispatchId":3,"accepted":false})")->IsAccepted());
  // The key named unknown must not fail the decode, so a sender may add keys without breaking this
  // reader.
  auto mcp = DecodeMCPConnectionTest(
      R"({"type":"MCP_CONNECTION_TEST","testId":"t","args":["a","b"],"url":"u","unknown":{}})");
  ASSERT_TRUE(mcp);
  EXPECT_THAT(mcp->Args, ::testing::ElementsAre("a", "b"));
}

TEST(FramesInTest, AssignmentFromDispatch) {
  auto f = DecodeDispatch(R"({"type":"TASK_DISPATCH","dispatchId":41,"executorId":0,"tenantId":3,
      "workitemId":5,"attempt":2,"downloadUrl":"https://h/p.zip","md5":"m","size":10,
      "packageId":"pkg","checksum":"sha256:abc","checksumAlgorithm":"sha256","checksumScope":"zip",
      "packageRefreshPath":"/api/refresh","artifactUploadPath":"/up","checkpointUploadPath":"/cp",
      "resumeMode":"RECOVERY","resumeSessionBehavior":"RESUME","resumeFromDispatchId":40,
      "resumeProvider":"claude","resumeSessionId":"s","resumeCheckpointUrl":"https://h/c",
      "resumeCheckpointSha256":"sha256:def","resumeCheckpointSeq":1765000000123456789,
      "resumeCheckpointCandidates":[{"downloadUrl":"u1","sha256":"d1","checkpointSeq":7}],
      "dispatchMcpToken":"tok"})");
  ASSERT_TRUE(f) << f.error().Message();
  auto a = AssignmentFromDispatch(*f, "claude", "rt_claude_default");
  EXPECT_EQ(a.DispatchID, "41");
  EXPECT_EQ(a.ExecutorID, "0");
  // The frame has no sdlcStepId, so the text is empty, whereas the executor id of 0 given
  // explicitly becomes "0".
  EXPECT_EQ(a.SDLCStepID, "");
  EXPECT_EQ(a.TenantID, "3");
  EXPECT_EQ(a.WorkitemID, "5");
  EXPECT_EQ(a.Attempt, 2);
  EXPECT_EQ(a.RuntimeID, "rt_claude_default");
  EXPECT_EQ(a.AgentSelection.Provider, "claude");
  EXPECT_EQ(a.TaskPackageRef.SHA256, "abc");
  EXPECT_EQ(a.TaskPackageRef.Checksum, "sha256:abc");
  EXPECT_EQ(a.TaskPackageRef.RefreshURL, "/api/refresh");
  EXPECT_EQ(a.Recovery.SourceDispatchID, "40");
  // This number is above 2^53 (9007199254740992), so a reader that passed it through a double
  // would lose its last digits.
  EXPECT_EQ(a.Recovery.CheckpointSeq, 1765000000123456789);
  EXPECT_EQ(a.Recovery.CheckpointSHA256, "sha256:def");
  ASSERT_EQ(a.Recovery.CheckpointCandidates.size(), 1u);
  EXPECT_EQ(a.Recovery.CheckpointCandidates[0].CheckpointSeq, 7);
  EXPECT_EQ(a.DispatchMCPToken, "tok");
  // The frame does carry "/up" and "/cp"; these two checks pin that they are not copied into the
  // assignment.
  EXPECT_EQ(a.UploadPolicy.ArtifactUploadURL, "");
  EXPECT_EQ(a.Recovery.CheckpointUploadURL, "");

  // Built by hand instead of decoded, this frame covers the opposite branches: an upper-case
  // prefix that is not stripped, a step id above zero and no source dispatch.
  DispatchFrame upper;
  upper.Checksum = "SHA256:abc";
  upper.SDLCStepID = 12;
  auto b = AssignmentFromDispatch(upper, "codex", "rt");
  EXPECT_EQ(b.TaskPackageRef.SHA256, "SHA256:abc");
  EXPECT_EQ(b.TaskPackageRef.Checksum, "SHA256:abc");
  EXPECT_EQ(b.SDLCStepID, "12");
  EXPECT_EQ(b.Recovery.SourceDispatchID, "");
}

}  // namespace
}  // namespace qv::daemon::wsclient
