/*
 * Exercises the inbound frame decoders and the step that turns a dispatch record into an
 * assignment. JSON literals go through the string_view decoders, and the tests look at success or
 * failure, the exact error text, and which key lands in which field. Two tests carry on to
 * AssignmentFromDispatch, checking the derived values and then that the moving route through
 * ParseFrame gives the same result as the copying one. The tests share no state, so each can run
 * alone.
 */
#include "daemon/websocket/frames_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::daemon::websocket {
namespace {

// Only success or failure matters here; the wording of the errors is left to ErrorTexts.
TEST(FramesInTest, StrictIntegers) {
  struct Case {
    std::string Frame;
    bool Ok;
  };
  // The two largest numbers mark the edge of int64: 9223372036854775807 decodes and one more is
  // refused. 4.0 is refused although its value is whole, so the check is on how the number is
  // written and not only on what it equals. The candidate case shows that a bad integer inside a
  // list element fails the whole frame, and the last two cases are an array at the top and an
  // object that is not closed.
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
  // The frame text is printed on a mismatch because the cases have no names.
  for (const auto& c : cases) {
    auto r = DecodeDispatch(c.Frame);
    EXPECT_EQ(r.has_value(), c.Ok) << c.Frame;
  }
  // One wrong value for each of six other decoders. These frames carry no "type", which is
  // allowed, so the failure can only come from the key shown.
  EXPECT_FALSE(DecodePause(R"({"dispatchId":"1"})"));
  EXPECT_FALSE(DecodeGuidance(R"({"guidanceId":2.5})"));
  EXPECT_FALSE(DecodeWorkitemWorkspaceCleanup(R"({"publishedAt":"x"})"));
  EXPECT_FALSE(DecodeConversationTurn(R"({"turnId":1e2})"));
  EXPECT_FALSE(DecodeMCPConnectionTest(R"({"args":"x"})"));
  EXPECT_FALSE(DecodeHandoffResult(R"({"targetRef":"x"})"));
}

// The error of a failed decode, or "" when it succeeds.
template <class T, Result<T> (*Decoder)(std::string_view)>
std::string ErrorOf(std::string_view frame) {
  // Decoder is a template argument, so every instance is an ordinary function that fits the Decode
  // pointer of the test table. Its declared type also picks the string_view overload of decoders
  // such as DecodeDispatch, which have several.
  auto r = Decoder(frame);
  return r ? "" : r.error().Message();
}

// Pins the messages word for word, so a change to the wording or to the order in which fields are
// checked shows up here.
TEST(FramesInTest, ErrorTexts) {
  struct Case {
    std::string (*Decode)(std::string_view);
    std::string Frame;
    std::string Want;
  };
  // When two keys are wrong, the record's field order decides which one is reported, not the order
  // in the text: {"dispatchMcpToken":1,"type":2} names "type", and a bad "accepted" before a bad
  // "dispatchId" names "dispatchId". A refused number is quoted for an int64 field but not for a
  // string field, and it is printed from its parsed value, so 1e3 reads as 1000. An error inside a
  // list names the key path without an index, as in "resumeCheckpointCandidates.sha256".
  const Case cases[] = {
      {ErrorOf<std::string, DecodeFrameType>, "[]",
       "cannot unmarshal array into value of type object"},
      {ErrorOf<std::string, DecodeFrameType>, R"({"type":5})",
       R"(cannot unmarshal number into field "type" of type string)"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, "",
       "parse json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, R"({"dispatchMcpToken":1,"type":2})",
       R"(cannot unmarshal number into field "type" of type string)"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, R"({"dispatchMcpToken":1})",
       R"(cannot unmarshal number into field "dispatchMcpToken" of type string)"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, R"({"sdlcStepId":1.5})",
       R"(cannot unmarshal number 1.5 into field "sdlcStepId" of type int64)"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, R"({"size":"1"})",
       R"(cannot unmarshal string into field "size" of type int64)"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, R"({"resumeCheckpointCandidates":{}})",
       R"(cannot unmarshal object into field "resumeCheckpointCandidates" of type []object)"},
      {ErrorOf<DispatchFrame, DecodeDispatch>, R"({"resumeCheckpointCandidates":[{"sha256":1}]})",
       R"(cannot unmarshal number into field "resumeCheckpointCandidates.sha256" of type string)"},
      {ErrorOf<ConversationTurnFrame, DecodeConversationTurn>, R"({"mcpToken":1})",
       R"(cannot unmarshal number into field "mcpToken" of type string)"},
      {ErrorOf<ConversationTurnFrame, DecodeConversationTurn>, R"({"agentVersionId":"1"})",
       R"(cannot unmarshal string into field "agentVersionId" of type int64)"},
      {ErrorOf<MCPConnectionTestFrame, DecodeMCPConnectionTest>, R"({"args":["a",1]})",
       R"(cannot unmarshal number into field "args" of type string)"},
      {ErrorOf<MCPConnectionTestFrame, DecodeMCPConnectionTest>, R"({"url":true})",
       R"(cannot unmarshal bool into field "url" of type string)"},
      {ErrorOf<GuidanceFrame, DecodeGuidance>, R"({"mode":1})",
       R"(cannot unmarshal number into field "mode" of type string)"},
      {ErrorOf<GuidanceFrame, DecodeGuidance>, R"({"targetAgentId":"x"})",
       R"(cannot unmarshal string into field "targetAgentId" of type int64)"},
      {ErrorOf<PauseFrame, DecodePause>, R"({"executorId":1e3})",
       R"(cannot unmarshal number 1000 into field "executorId" of type int64)"},
      {ErrorOf<ResultAckFrame, DecodeResultAck>, R"({"accepted":"yes"})",
       R"(cannot unmarshal string into field "accepted" of type bool)"},
      {ErrorOf<ResultAckFrame, DecodeResultAck>, R"({"accepted":"yes","dispatchId":"1"})",
       R"(cannot unmarshal string into field "dispatchId" of type int64)"},
      {ErrorOf<HandoffResultFrame, DecodeHandoffResult>, R"({"message":[]})",
       R"(cannot unmarshal array into field "message" of type string)"},
      {ErrorOf<HandoffResultFrame, DecodeHandoffResult>, R"({"downstreamDispatchId":true})",
       R"(cannot unmarshal bool into field "downstreamDispatchId" of type int64)"},
      {ErrorOf<WorkitemWorkspaceCleanupFrame, DecodeWorkitemWorkspaceCleanup>,
       R"({"workitemVersion":-1.5})",
       R"(cannot unmarshal number -1.5 into field "workitemVersion" of type int64)"},
      {ErrorOf<WorkitemWorkspaceCleanupFrame, DecodeWorkitemWorkspaceCleanup>, R"("x")",
       "cannot unmarshal string into value of type object"},
  };
  // Successful decodes would yield an empty string, which no case expects, so an input that is
  // wrongly accepted fails here too.
  for (const auto& c : cases) EXPECT_EQ(c.Decode(c.Frame), c.Want) << c.Frame;
}

// Every member reaches its own field.
TEST(FramesInTest, MembersFillTheirFields) {
  // Each integer and each string in a frame has its own value, so two keys wired to each other's
  // fields would change the compared lists. Equal values would hide such a swap.
  auto turn = DecodeConversationTurn(R"({"type":"CONVERSATION_TURN","conversationId":1,
      "turnId":2,"dispatchAttempt":3,"executorId":4,"agentId":5,"agentVersionId":6,"content":"c",
      "cliSessionRef":"r","systemPrompt":"p","capabilityDownloadUrl":"d",
      "capabilityRefreshPath":"f","capabilitySha256":"s","capabilityHash":"h","mcpToken":"m"})");
  ASSERT_TRUE(turn) << turn.error().Message();
  // Comparing whole lists reports all the integers at once; the order follows the numbering in the
  // frame, 1 to 6.
  EXPECT_EQ(std::vector<int64_t>({turn->ConversationID, turn->TurnID, turn->DispatchAttempt,
                                  turn->ExecutorID, turn->AgentID, turn->AgentVersionID}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(
      std::vector<std::string>({turn->Type, turn->Content, turn->CLISessionRef, turn->SystemPrompt,
                                turn->CapabilityDownloadURL, turn->CapabilityRefreshPath,
                                turn->CapabilitySHA256, turn->CapabilityHash, turn->MCPToken}),
      std::vector<std::string>({"CONVERSATION_TURN", "c", "r", "p", "d", "f", "s", "h", "m"}));

  auto g = DecodeGuidance(R"({"type":"TASK_GUIDANCE","guidanceId":1,"dispatchId":2,
      "workitemId":3,"targetAgentId":4,"content":"c","mode":"m"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(std::vector<int64_t>({g->GuidanceID, g->DispatchID, g->WorkitemID, g->TargetAgentID}),
            std::vector<int64_t>({1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::string>({g->Type, g->Content, g->Mode}),
            std::vector<std::string>({"TASK_GUIDANCE", "c", "m"}));

  auto h = DecodeHandoffResult(R"({"type":"TASK_HANDOFF_RESULT","dispatchId":1,"workitemId":2,
      "status":"s","downstreamDispatchId":3,"targetType":"t","targetRef":4,"reasonCode":"r",
      "message":"m"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(
      std::vector<int64_t>({h->DispatchID, h->WorkitemID, h->DownstreamDispatchID, h->TargetRef}),
      std::vector<int64_t>({1, 2, 3, 4}));
  EXPECT_EQ(
      std::vector<std::string>({h->Type, h->Status, h->TargetType, h->ReasonCode, h->Message}),
      std::vector<std::string>({"TASK_HANDOFF_RESULT", "s", "t", "r", "m"}));

  auto p = DecodePause(R"({"type":"TASK_PAUSE","dispatchId":1,"executorId":2})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<int64_t>({p->DispatchID, p->ExecutorID}), std::vector<int64_t>({1, 2}));

  auto w = DecodeWorkitemWorkspaceCleanup(R"({"type":"WORKITEM_WORKSPACE_CLEANUP",
      "executorId":1,"tenantId":2,"workitemId":3,"workitemVersion":4,"publishedAt":5})");
  ASSERT_TRUE(w);
  EXPECT_EQ(std::vector<int64_t>(
                {w->ExecutorID, w->TenantID, w->WorkitemID, w->WorkitemVersion, w->PublishedAt}),
            std::vector<int64_t>({1, 2, 3, 4, 5}));
  EXPECT_EQ(w->Type, "WORKITEM_WORKSPACE_CLEANUP");

  // Args is missing from this frame; TypeAndResultAck checks it.
  auto m = DecodeMCPConnectionTest(R"({"type":"MCP_CONNECTION_TEST","testId":"t",
      "executorId":7,"transport":"stdio","command":"c","url":"u"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::vector<std::string>({m->TestID, m->Transport, m->Command, m->URL}),
            std::vector<std::string>({"t", "stdio", "c", "u"}));
  EXPECT_EQ(m->ExecutorID, 7);
}

// Covers the type-only decoder, the three readings of "accepted" and a frame with a key the record
// does not name.
TEST(FramesInTest, TypeAndResultAck) {
  EXPECT_EQ(DecodeFrameType(R"({"type":"HEARTBEAT_ACK","x":1})").value(), "HEARTBEAT_ACK");
  EXPECT_FALSE(DecodeFrameType(R"({"type":5})"));
  EXPECT_FALSE(DecodeFrameType("nope"));
  // With "accepted" absent the optional is empty and IsAccepted falls back to true, so only an
  // explicit false, two lines below, counts as a refusal.
  EXPECT_TRUE(DecodeResultAck(R"({"dispatchId":3})")->IsAccepted());
  EXPECT_TRUE(DecodeResultAck(R"({"dispatchId":3,"accepted":true})")->IsAccepted());
  EXPECT_FALSE(DecodeResultAck(R"({"dispatchId":3,"accepted":false})")->IsAccepted());
  // "unknown" holds an object, so this also shows that an ignored key may have a value of any
  // shape without failing the decode.
  auto mcp = DecodeMCPConnectionTest(
      R"({"type":"MCP_CONNECTION_TEST","testId":"t","args":["a","b"],"url":"u","unknown":{}})");
  ASSERT_TRUE(mcp);
  EXPECT_THAT(mcp->Args, ::testing::ElementsAre("a", "b"));
}

// Follows one full frame from JSON to assignment, then a record built by hand for the cases the
// frame does not reach.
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
  // Zero is not treated alike in all identifiers: the explicit executorId 0 becomes "0", while the
  // absent sdlcStepId, also zero in the record, becomes an empty string.
  EXPECT_EQ(a.DispatchID, "41");
  EXPECT_EQ(a.ExecutorID, "0");
  EXPECT_EQ(a.SDLCStepID, "");
  EXPECT_EQ(a.TenantID, "3");
  EXPECT_EQ(a.WorkitemID, "5");
  EXPECT_EQ(a.Attempt, 2);
  EXPECT_EQ(a.RuntimeID, "rt_claude_default");
  EXPECT_EQ(a.AgentSelection.Provider, "claude");
  // The lower-case prefix "sha256:" is taken off for SHA256, so "sha256:abc" gives "abc", while
  // Checksum keeps the text as sent. The path in RefreshURL is still relative at this point.
  EXPECT_EQ(a.TaskPackageRef.SHA256, "abc");
  EXPECT_EQ(a.TaskPackageRef.Checksum, "sha256:abc");
  EXPECT_EQ(a.TaskPackageRef.RefreshURL, "/api/refresh");
  EXPECT_EQ(a.Recovery.SourceDispatchID, "40");
  // This number is above 2^53, so it would lose its last digits if it passed through a double on
  // the way.
  EXPECT_EQ(a.Recovery.CheckpointSeq, 1765000000123456789);
  // Unlike the package hash, the checkpoint hash keeps its prefix.
  EXPECT_EQ(a.Recovery.CheckpointSHA256, "sha256:def");
  ASSERT_EQ(a.Recovery.CheckpointCandidates.size(), 1u);
  EXPECT_EQ(a.Recovery.CheckpointCandidates[0].CheckpointSeq, 7);
  EXPECT_EQ(a.DispatchMCPToken, "tok");
  // The frame did carry "/up" and "/cp"; both URLs stay empty because the conversion does not read
  // the upload paths.
  EXPECT_EQ(a.UploadPolicy.ArtifactUploadURL, "");
  EXPECT_EQ(a.Recovery.CheckpointUploadURL, "");

  // The prefix match is case-sensitive: "SHA256:abc" reaches SHA256 uncut. The same record shows a
  // step id of 12 becoming "12" and a source dispatch of zero becoming an empty string.
  DispatchFrame upper;
  upper.Checksum = "SHA256:abc";
  upper.SDLCStepID = 12;
  auto b = AssignmentFromDispatch(upper, "codex", "rt");
  EXPECT_EQ(b.TaskPackageRef.SHA256, "SHA256:abc");
  EXPECT_EQ(b.TaskPackageRef.Checksum, "SHA256:abc");
  EXPECT_EQ(b.SDLCStepID, "12");
  EXPECT_EQ(b.Recovery.SourceDispatchID, "");
}

// The session hands a dispatch handler the parsed frame to take apart: the record and the
// assignment made that way are the ones copying makes, and so are the errors.
TEST(FramesInTest, TakingTheFrameDecodesAsCopying) {
  // The first frame mixes what the two routes could treat differently: keys in another letter
  // case, a null list element and a token of 100000 characters. The second has nulls for a list
  // and a string, and the last three are refused by the record decoder.
  const std::string frames[] = {
      R"({"type":"TASK_DISPATCH","dispatchId":41,"executorId":7,"tenantId":3,"workitemId":5,
          "attempt":2,"downloadUrl":"https://h/p.zip","md5":"m","packageId":"pkg",
          "checksum":"sha256:abc","checksumAlgorithm":"sha256","checksumScope":"zip",
          "packageRefreshPath":"/api/refresh","resumeMode":"RECOVERY","resumeProvider":"claude",
          "resumeSessionId":"s","resumeCheckpointUrl":"https://h/c","resumeCheckpointSha256":"d",
          "resumeCheckpointCandidates":[{"downloadUrl":"u1","sha256":"d1","checkpointSeq":7},
                                        {"DOWNLOADURL":"u2","checkpointSeq":8}, null],
          "DispatchMcpToken":")" +
          std::string(100000, 't') + R"("})",
      R"({"type":"TASK_DISPATCH","resumeCheckpointCandidates":null,"md5":null})",
      R"({"dispatchMcpToken":1})",
      R"({"resumeCheckpointCandidates":[{"sha256":1}]})",
      R"({"resumeCheckpointCandidates":{}})",
  };
  for (const std::string& text : frames) {
    auto copied = DecodeDispatch(text);
    auto parsed = ParseFrame(text);
    // Parsing succeeds for all five frames, since a wrong type under a key other than "type" is
    // found only when the record is decoded.
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // The move hands over the contents, but parsed itself stays alive, so its Value can be
    // inspected afterwards.
    auto taken = DecodeDispatch(std::move(*parsed));
    EXPECT_TRUE(parsed->Value.is_null()) << text;  // the frame is freed, also when refused
    ASSERT_EQ(taken.has_value(), copied.has_value()) << text;
    // Refused frames have no record to convert; for them the matching error text is the whole
    // check.
    if (!copied) {
      EXPECT_EQ(taken.error().Message(), copied.error().Message());
      continue;
    }
    // taken and copied are separate records, so emptying one does not disturb the other, whichever
    // call runs first. The printed text is cut to 200 bytes because of the long token.
    EXPECT_EQ(AssignmentFromDispatch(std::move(*taken), "claude", "rt"),
              AssignmentFromDispatch(*copied, "claude", "rt"))
        << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace qv::daemon::websocket
