/*
 * Checks the frame builders by calling them with fixed inputs and comparing either the exact wire
 * text or single members of the returned JSON. The size tests use '<', which is written as six
 * bytes, so that a text well within its length limit still pushes a frame over its byte budget.
 * Expected sizes are literal numbers, so changing a limit or a halving floor in the builders means
 * changing them here too. The hand-off test writes a roster and then a series of proposal files
 * into a temporary directory, and each read sees the latest proposal.
 */
#include "daemon/websocket/frames_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::daemon::websocket {
namespace {

namespace json = base::json;
namespace fs = base::fs;
using ::testing::ElementsAre;

// Repeats a whole byte sequence, which the fill constructor of std::string cannot do for
// characters longer than one byte.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FramesOutTest, GoldenFrames) {
  struct Case {
    // The member bears the name of its type, so the type is written qualified; a plain Frame would
    // change its meaning inside the struct.
    websocket::Frame Frame;
    std::string Wire;
  };
  // Several pairs differ in one input to pin when a member is left out. An empty feature list
  // drops protocolFeatures, an empty category and scope drop retryable as well, a checkpoint
  // receipt needs both success and a non-empty hash, an empty plan is not written, and attempt 0
  // is omitted from the turn acknowledgement. Running ids keep the caller's order (10, 9). The
  // long checkpointSeq is above 2^53, so it would lose digits if it passed through a double.
  std::vector<Case> cases = {
      {AckFrame(7), R"({"dispatchId":7,"type":"TASK_ACK"})"},
      {BusyFrame(7, "AT_CAPACITY"),
       R"({"dispatchId":7,"reason":"AT_CAPACITY","type":"TASK_BUSY"})"},
      {HeartbeatFrameWithFeatures(2, {}, {}, {}),
       R"({"maxConcurrentDispatches":2,"runningConversationTurnIds":[],"runningDispatchIds":[],"type":"HEARTBEAT"})"},
      {HeartbeatFrameWithFeatures(3, {10, 9}, {4}, {"WORKITEM_WORKSPACE_CLEANUP"}),
       R"({"maxConcurrentDispatches":3,"protocolFeatures":["WORKITEM_WORKSPACE_CLEANUP"],"runningConversationTurnIds":[4],"runningDispatchIds":[10,9],"type":"HEARTBEAT"})"},
      {ResultFrame(5, false, "a<b>&c\xE2\x80\xA8", "bad \xFF"),
       R"({"dispatchId":5,"error":"bad \ufffd","resultSummary":"a\u003cb\u003e\u0026c\u2028","success":false,"type":"TASK_RESULT"})"},
      {ResultFrameWithFailure(5, false, "", "", "network", "provider", true),
       R"({"dispatchId":5,"error":"","failureCategory":"network","failureScope":"provider","resultSummary":"","retryable":true,"success":false,"type":"TASK_RESULT"})"},
      {ResultFrameWithFailure(5, false, "", "", "", "", true),
       R"({"dispatchId":5,"error":"","resultSummary":"","success":false,"type":"TASK_RESULT"})"},
      {ResultFrameWithHandoffAndCheckpoint(
           5, 9, true, "ok", "", HandoffPayload{"alice", "HUMAN", "", ""}, 3, "sha256:ab"),
       R"({"checkpointReceiptVersion":1,"checkpointSeq":3,"checkpointSha256":"sha256:ab","dispatchId":5,"error":"","handoff":{"to":"alice","toType":"HUMAN"},"resultSummary":"ok","success":true,"type":"TASK_RESULT","workitemId":9})"},
      {ResultFrameWithHandoffAndCheckpoint(5, 9, true, "", "", std::nullopt, 3, ""),
       R"({"dispatchId":5,"error":"","resultSummary":"","success":true,"type":"TASK_RESULT","workitemId":9})"},
      {ResultFrameWithHandoffAndCheckpoint(5, 9, false, "", "x", std::nullopt, 3, "sha256:ab"),
       R"({"dispatchId":5,"error":"x","resultSummary":"","success":false,"type":"TASK_RESULT","workitemId":9})"},
      {PausedFrame(5, 1765000000123456789, "sha256:cd"),
       R"({"checkpointSeq":1765000000123456789,"checkpointSha256":"sha256:cd","dispatchId":5,"type":"TASK_PAUSED"})"},
      {GuidanceAckFrameWithWorkflowPlan(8, 5, "APPLIED", "", "done", json::Value::object()),
       R"({"dispatchId":5,"error":"","guidanceId":8,"replyMarkdown":"done","status":"APPLIED","type":"TASK_GUIDANCE_ACK"})"},
      {GuidanceAckFrameWithWorkflowPlan(8, 5, "APPLIED", "", "", json::Value{{"mode", "x"}}),
       R"({"dispatchId":5,"error":"","guidanceId":8,"replyMarkdown":"","status":"APPLIED","type":"TASK_GUIDANCE_ACK","workflowPlan":{"mode":"x"}})"},
      {ConversationTurnAckFrameWithAttempt(1, 2, "COMPLETED", "", "hi", "s1", 0),
       R"({"conversationId":1,"error":"","replyMarkdown":"hi","sessionId":"s1","status":"COMPLETED","turnId":2,"type":"CONVERSATION_TURN_ACK"})"},
      {ConversationTurnAckFrameWithAttempt(1, 2, "COMPLETED", "", "hi", "s1", 3),
       R"({"conversationId":1,"dispatchAttempt":3,"error":"","replyMarkdown":"hi","sessionId":"s1","status":"COMPLETED","turnId":2,"type":"CONVERSATION_TURN_ACK"})"},
      {MCPConnectionTestResultFrame("t1", true, "ok", 12),
       R"({"durationMs":12,"message":"ok","success":true,"testId":"t1","type":"MCP_CONNECTION_TEST_RESULT"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeFrame(c.Frame), c.Wire);
}

TEST(FramesOutTest, Truncation) {
  // The limit counts characters, not bytes: two characters of three bytes each leave six bytes.
  EXPECT_EQ(TruncateRunes("\xE4\xB8\xAD\xE6\x96\x87x", 2), "\xE4\xB8\xAD\xE6\x96\x87");
  // An invalid byte counts as one character and becomes U+FFFD once the text is cut. The literal
  // is split because a hex escape would otherwise swallow the following 'b' and 'c' as digits.
  EXPECT_EQ(TruncateRunes("a\xFF"
                          "bc",
                          3),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(TruncateRunes("a\xFF"
                          "b",
                          3),
            "a\xFF"
            "b");  // not over: unchanged

  // The two limits use different units: the summary is cut at 32768 bytes, the error at 512
  // characters, here 1536 bytes.
  auto f = ResultFrame(1, false, std::string(40000, 's'), Repeat("\xE4\xB8\xAD", 600));
  EXPECT_EQ(f["resultSummary"].get<std::string>().size(), 32768u);
  EXPECT_EQ(f["error"].get<std::string>(), Repeat("\xE4\xB8\xAD", 512));
  // The two-byte character occupies bytes 32768 and 32769, so a cut at the limit would split it;
  // the whole character goes and 32767 bytes stay.
  auto straddle = ResultFrame(1, false, std::string(32767, 's') + "\xC3\xA9", "");
  EXPECT_EQ(straddle["resultSummary"].get<std::string>().size(), 32767u);

  EXPECT_EQ(GuidanceAckFrame(1, "APPLIED", "", std::string(9000, 'r'))["replyMarkdown"]
                .get<std::string>()
                .size(),
            8192u);
  // A conversation reply is not cut, unlike the guidance reply above, which stops at 8192 bytes.
  EXPECT_EQ(ConversationTurnAckFrame(1, 2, "", "", std::string(90000, 'r'), "")["replyMarkdown"]
                .get<std::string>()
                .size(),
            90000u);
  EXPECT_EQ(PauseFailedFrame(1, std::string(600, 'e'))["error"].get<std::string>().size(), 512u);
}

TEST(FramesOutTest, ResultFittingOrder) {
  // '<' is written as six bytes, so a cut summary still holds the frame far over its budget.
  std::string summary(40000, '<');
  // Uncut, these three texts encode to (5000 + 2000 + 9000) * 6 = 96000 bytes, above the 65536
  // budget even without a summary.
  HandoffPayload h{std::string(5000, '&'), "AGENT", std::string(2000, '>'), std::string(9000, '<')};
  auto f =
      ResultFrameWithHandoffAndCheckpoint(1, 2, true, summary, std::string(512, '<'), h, 0, "");
  EXPECT_LE(EncodedLen(f), kResultFrameBudget);
  // The summary went first, down to its floor, before anything of the hand-off shrank.
  EXPECT_EQ(f["resultSummary"].get<std::string>().size(), 256u);
  // The reason is checked against an upper bound only, while toType must come through whole
  // because the receiver reads it as a kind, not as prose.
  EXPECT_LT(f["handoff"]["reason"].get<std::string>().size(), 8192u);
  EXPECT_EQ(f["handoff"]["toType"], "AGENT");

  // Only the summary needs to shrink: it halves until the frame fits.
  auto g = ResultFrame(1, true, std::string(32768, '<'), "");
  EXPECT_LE(EncodedLen(g), kResultFrameBudget);
  // Encoded, 32768 characters take 196608 bytes, 16384 take 98304 and 8192 take 49152, so the
  // second halving is the first that fits in 65536.
  EXPECT_EQ(g["resultSummary"].get<std::string>().size(), 8192u);
}

TEST(FramesOutTest, ProgressFrameKeepsOrCompactsTheEvent) {
  // An event that fits is passed on unchanged, nested payload included.
  json::Value small{{"eventType", "agent.message"}, {"payload", {{"list", {1, 2, 3}}}}};
  auto f = ProgressFrameWithRuntimeEvent(3, "agent.message", small);
  EXPECT_EQ(f["runtimeEvent"], small);

  // The 20000-byte output alone breaks the 16384 budget, which forces compaction. The other
  // members probe what compaction keeps: null and boolean values under known names, an unknown
  // name, and a known name holding an array.
  json::Value big{{"eventId", "e1"},
                  {"seq", 12},
                  {"eventType", "tool.result"},
                  {"stepName", nullptr},
                  {"state", true},
                  {"message", std::string(5000, 'm')},
                  {"payload", {{"output", std::string(20000, 'o')}}},
                  {"extra", "x"},
                  {"name", json::Value::array()}};
  auto g = ProgressFrameWithRuntimeEvent(3, "tool.result", big);
  // Known names with scalar values survive, null included; payload, extra and the array under name
  // are dropped. The message is cut from 5000 to 2048 bytes, and truncated marks the event as
  // shortened.
  EXPECT_EQ(g["runtimeEvent"], (json::Value{{"eventId", "e1"},
                                            {"seq", 12},
                                            {"eventType", "tool.result"},
                                            {"stepName", nullptr},
                                            {"state", true},
                                            {"message", std::string(2048, 'm')},
                                            {"truncated", true}}));
  EXPECT_LE(EncodedLen(g), kProgressFrameBudget);

  // The event is kept exactly while the whole frame fits its budget.
  for (size_t pad = 16250; pad < 16400; ++pad) {
    json::Value ev{{"message", std::string(pad, 'p')}, {"list", {1}}};
    // The expected answer is worked out separately, by adding the event to a plain progress frame
    // and measuring its real encoding, so an error in the builder's own length count would show.
    Frame whole = ProgressFrame(3, "x");
    whole["runtimeEvent"] = ev;
    bool fits = EncodeFrame(whole).size() <= kProgressFrameBudget;
    EXPECT_EQ(ProgressFrameWithRuntimeEvent(3, "x", ev)["runtimeEvent"] == ev, fits) << pad;
  }

  // Still over after compaction: the summary halves down to its floor, then the event texts.
  json::Value many{{"message", std::string(2048, '<')},
                   {"error", std::string(2048, '<')},
                   {"stepName", std::string(2048, '<')},
                   {"name", std::string(2048, '<')}};
  // The four event texts encode to 4 * 2048 * 6 = 49152 bytes, so even an empty summary would not
  // bring the frame under 16384 and the event has to shrink too.
  auto h = ProgressFrameWithRuntimeEvent(3, std::string(8192, '<'), many);
  EXPECT_LE(EncodedLen(h), kProgressFrameBudget);
  EXPECT_EQ(h["resultSummary"].get<std::string>().size(), 128u);
}

TEST(FramesOutTest, ConversationEventChunks) {
  // Exactly 32768 bytes is still one frame; the split starts one byte later.
  auto one = ConversationTurnEventFrames(1, 2, 0, 5, "agent.message", std::string(32768, 'a'));
  ASSERT_EQ(one.size(), 1u);
  // Attempt 0 is written here, whereas the turn acknowledgement leaves it out.
  EXPECT_EQ(
      EncodeFrame(ConversationTurnEventFrames(1, 2, 0, 5, "t", "{}")[0]),
      R"({"chunkCount":1,"chunkIndex":0,"conversationId":1,"dispatchAttempt":0,"eventSeq":5,"eventType":"t","payloadFragment":"{}","turnId":2,"type":"CONVERSATION_TURN_EVENT"})");

  auto two = ConversationTurnEventFrames(1, 2, 0, 5, "t", std::string(32769, 'a'));
  // The count is asserted, not just expected, because the lines below index both frames.
  ASSERT_EQ(two.size(), 2u);
  // Chunks are smaller than the limit that triggers them: 32769 bytes split into 32512 + 257.
  EXPECT_EQ(two[0]["payloadFragment"].get<std::string>().size(), 32512u);
  EXPECT_EQ(two[1]["payloadFragment"].get<std::string>().size(), 257u);
  EXPECT_EQ(two[1]["chunkIndex"], 1);
  EXPECT_EQ(two[1]["chunkCount"], 2);

  // The three-byte character starts at offset 32511, so a cut at 32512 would fall inside it. The
  // first chunk ends before it and the second carries 3 + 1000 bytes.
  std::string payload = std::string(32511, 'a') + "\xE4\xB8\xAD" + std::string(1000, 'b');
  auto split = ConversationTurnEventFrames(1, 2, 0, 5, "t", payload);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0]["payloadFragment"].get<std::string>(), std::string(32511, 'a'));
  EXPECT_EQ(split[1]["payloadFragment"].get<std::string>(),
            "\xE4\xB8\xAD" + std::string(1000, 'b'));
}

TEST(FramesOutTest, NormalizeResultFrame) {
  struct Case {
    std::string Stored;
    bool Changed;
    // Left empty where nothing changes, since those cases are compared with a copy of the input
    // instead.
    std::string After;
  };
  // A receipt counts as complete with a whole-number checkpointSeq, 4.0 included, and a non-empty
  // hash. An absent sequence, one far beyond int64_t (1e300) or an empty hash removes all three
  // receipt members together. Failed results, other frame types and frames without
  // checkpointReceiptVersion stay as they are.
  std::vector<Case> cases = {
      {R"({"type":"TASK_RESULT","success":true,"checkpointReceiptVersion":1,"checkpointSha256":"x"})",
       true, R"({"success":true,"type":"TASK_RESULT"})"},
      {R"({"type":"TASK_RESULT","success":true,"checkpointReceiptVersion":1,"checkpointSeq":4.0,"checkpointSha256":"x"})",
       false, ""},
      {R"({"type":"TASK_RESULT","success":true,"checkpointReceiptVersion":1,"checkpointSeq":1e300,"checkpointSha256":"x"})",
       true, R"({"success":true,"type":"TASK_RESULT"})"},
      {R"({"type":"TASK_RESULT","success":true,"checkpointReceiptVersion":1,"checkpointSeq":4,"checkpointSha256":""})",
       true, R"({"success":true,"type":"TASK_RESULT"})"},
      {R"({"type":"TASK_RESULT","success":false,"checkpointReceiptVersion":1})", false, ""},
      {R"({"type":"TASK_RESULT","success":true,"checkpointSeq":0})", false, ""},
      {R"({"type":"TASK_PAUSED","success":true,"checkpointReceiptVersion":1})", false, ""},
  };
  for (const auto& c : cases) {
    Frame f = json::Parse(c.Stored).value();
    // The function edits its argument in place, so a copy is needed to prove that an unchanged
    // frame really is untouched.
    Frame before = f;
    EXPECT_EQ(NormalizeResultFrame(f), c.Changed) << c.Stored;
    if (c.Changed) {
      EXPECT_EQ(EncodeFrame(f), c.After);
    } else {
      EXPECT_EQ(f, before);
    }
  }
}

TEST(FramesOutTest, HandoffPayloadFromFile) {
  auto tmp = fs::TempDir::New("handoff").value();
  std::string proposal = tmp.Sub("handoff-proposal.json");
  std::string roster = tmp.Sub("roster.json");
  // User ids appear as a number, as a string and as the largest unsigned 64-bit number, which a
  // signed conversion could not hold.
  ASSERT_TRUE(fs::WriteFile(
      roster,
      R"({"humanTeammates":[{"name":"Alice","userId":1234567},{"name":"Bob","userId":"u-9"},{"name":"C","userId":18446744073709551615}]})"));

  auto missing = HandoffPayloadFromFile(proposal, roster);
  // No proposal file is an ordinary outcome: no payload and no problem either.
  EXPECT_FALSE(missing.Payload || missing.Exists || missing.Problem);

  struct Case {
    std::string Proposal;
    std::optional<HandoffPayload> Want;
  };
  // A blank nextOwner falls back to the trimmed nextRole. An owner equal to a roster userId is
  // HUMAN, compared as text, so "1234567.0" does not match 1234567; "alice" does not match the
  // name "Alice" and becomes AGENT. A toType given in the proposal is kept as written, leading
  // space included. With neither owner nor role there is no payload, though the file exists and
  // decoded.
  std::vector<Case> cases = {
      {R"({"nextOwner":"  ","nextRole":" reviewer ","summary":"why"})",
       HandoffPayload{"reviewer", "AGENT", "reviewer", "why"}},
      {R"({"nextOwner":"1234567"})", HandoffPayload{"1234567", "HUMAN", "", ""}},
      {R"({"nextOwner":"18446744073709551615"})",
       HandoffPayload{"18446744073709551615", "HUMAN", "", ""}},
      {R"({"nextOwner":"1234567.0"})", HandoffPayload{"1234567.0", "AGENT", "", ""}},
      {R"({"nextOwner":"u-9"})", HandoffPayload{"u-9", "HUMAN", "", ""}},
      {R"({"nextOwner":"alice"})", HandoffPayload{"alice", "AGENT", "", ""}},
      {R"({"nextOwner":"Alice","toType":" AGENT"})", HandoffPayload{"Alice", " AGENT", "", ""}},
      {R"({"nextOwner":"","nextRole":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(proposal, c.Proposal));
    auto got = HandoffPayloadFromFile(proposal, roster);
    EXPECT_TRUE(got.Exists);
    EXPECT_FALSE(got.Problem) << c.Proposal;
    EXPECT_EQ(got.Payload, c.Want) << c.Proposal;
  }

  // A nextOwner of the wrong type is a decode problem; Exists stays true, which tells it apart
  // from an absent file.
  ASSERT_TRUE(fs::WriteFile(proposal, R"({"nextOwner":5})"));
  auto bad = HandoffPayloadFromFile(proposal, roster);
  EXPECT_TRUE(bad.Exists);
  EXPECT_TRUE(bad.Problem);
  EXPECT_FALSE(bad.Payload);

  // An absent roster does not stop the hand-off: the payload is still built, with the kind AGENT.
  ASSERT_TRUE(fs::WriteFile(proposal, R"({"nextOwner":"Alice"})"));
  EXPECT_EQ(HandoffPayloadFromFile(proposal, tmp.Sub("none.json")).Payload->ToType, "AGENT");
}

}  // namespace
}  // namespace qv::daemon::websocket
