/*
 * Tests how ACPClient handles session notifications, together with the free functions that
 * normalise update kinds and read token counts. The fixture feeds whole JSON lines to HandleLine
 * and checks what comes out: messages and prompt outcomes gathered in got_, reported kinds in
 * activity_, and the client's merged usage. Requests the client writes land in sink_, which lets a
 * test wait for a request before it feeds the reply. The table tests without the fixture call the
 * parsers directly.
 */
#include "agent/acp/session_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/acp/test_util.h"

namespace qv::agent::acp {
namespace {

// The client's callbacks hold pointers into the other members. It is declared last, so it is
// destroyed first and its callbacks do not outlive what they write to.
class SessionUpdateTest : public ::testing::Test {
 protected:
  // Everything is attached before the first line is fed, since a callback set later would miss
  // earlier notifications.
  void SetUp() override {
    client_.StdinWriter = sink_.Writer();
    got_.Attach(client_);
    client_.OnActivity = [this](const std::string& kind) { activity_.push_back(kind); };
  }
  StdinSink sink_;
  Collected got_;
  std::vector<std::string> activity_;
  ACPClient client_;
};

// Spellings of one kind must give the same message, and a thought chunk must come out as
// "thinking". An empty Type marks input that is dropped without a message: empty text, content
// that is not an object, or another method.
TEST_F(SessionUpdateTest, ChunksBecomeMessages) {
  struct Case {
    std::string Name;
    std::string Line;
    std::string Type;  // "" when no message is expected
    std::string Content;
  };
  const Case cases[] = {
      {"camel case",
       UpdateLine(R"({"sessionUpdate":"AgentMessageChunk","content":{"type":"text","text":"hi"}})"),
       "text", "hi"},
      {"dashes",
       UpdateLine(
           R"({"sessionUpdate":"agent-message-chunk","content":{"type":"text","text":"hi"}})"),
       "text", "hi"},
      {"canonical",
       UpdateLine(
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})"),
       "text", "hi"},
      {"type member",
       UpdateLine(R"({"type":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"),
       "thinking", "hmm"},
      {"single member form",
       UpdateLine(R"({"agentMessageChunk":{"content":{"type":"text","text":"hi"}}})"), "text",
       "hi"},
      {"content type not examined",
       UpdateLine(
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"alt"}})"),
       "text", "alt"},
      {"session/notification method",
       UpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"n"}})", "s1",
                  "session/notification"),
       "text", "n"},
      {"empty text",
       UpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})"),
       "", ""},
      {"mistyped content", UpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":"hi"})"),
       "", ""},
      {"other method",
       UpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"}})", "s1",
                  "session/other"),
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // One client serves all the cases, so messages left from the last one would spoil the count
    // below.
    got_.Messages.clear();
    client_.HandleLine(c.Line);
    if (c.Type.empty()) {
      EXPECT_TRUE(got_.Messages.empty());
      continue;
    }
    ASSERT_EQ(got_.Messages.size(), 1u);
    EXPECT_EQ(got_.Messages[0].Type, c.Type);
    EXPECT_EQ(got_.Messages[0].Content, c.Content);
    EXPECT_EQ(got_.Messages[0].SessionID, "s1");
  }
}

// The gate is asked with the canonical kind before anything else happens. A refused update must
// leave no trace: no outcome, no usage, no message and no activity.
TEST_F(SessionUpdateTest, GateAndActivity) {
  std::vector<std::string> gated;
  bool accept = false;
  // Captures by reference, so setting accept below changes the answer without installing a new
  // gate.
  client_.AcceptNotification = [&](const std::string& kind) {
    gated.push_back(kind);
    return accept;
  };
  client_.HandleLine(UpdateLine(R"({"sessionUpdate":"turn_end","stopReason":"end_turn"})"));
  client_.HandleLine(UpdateLine(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":9}})"));
  client_.HandleLine(
      UpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"}})"));
  EXPECT_TRUE(got_.Outcomes.empty());
  EXPECT_EQ(client_.Usage(), TokenUsage{});
  EXPECT_TRUE(got_.Messages.empty());
  EXPECT_TRUE(activity_.empty());
  EXPECT_EQ(gated, (std::vector<std::string>{"turn_end", "usage_update", "agent_message_chunk"}));

  accept = true;
  gated.clear();
  client_.HandleLine(UpdateLine(R"({"sessionUpdate":"plan","entries":[]})"));  // unknown kind
  // "end-turn" has its words in the other order from "turn_end", yet maps to the same kind.
  client_.HandleLine(UpdateLine(R"({"sessionUpdate":"end-turn","stopReason":"end_turn"})"));
  // An unknown kind reaches the gate as an empty string. Even when accepted it is not reported as
  // activity, which is why activity_ holds one entry and gated holds two.
  EXPECT_EQ(gated, (std::vector<std::string>{"", "turn_end"}));
  EXPECT_EQ(activity_, (std::vector<std::string>{"turn_end"}));
  ASSERT_EQ(got_.Outcomes.size(), 1u);
  EXPECT_EQ(got_.Outcomes[0].StopReason, "end_turn");

  // A notification without an update never reaches the gate.
  gated.clear();
  client_.HandleLine(R"({"method":"session/update","params":{"sessionId":"s1"}})");
  client_.HandleLine(R"({"method":"session/update"})");
  EXPECT_TRUE(gated.empty());
}

// Each count keeps the largest value seen, not the sum: input 100 then 80 stays 100, where adding
// would give 180. Output stays 5 although the second report omits it, and a null usage changes
// nothing.
TEST_F(SessionUpdateTest, UsageIsMergedByMaximum) {
  client_.HandleLine(UpdateLine(
      R"({"sessionUpdate":"usage_update","usage":{"inputTokens":100,"outputTokens":5}})"));
  client_.HandleLine(UpdateLine(
      R"({"sessionUpdate":"usage_update","usage":{"input_tokens":80,"cache_read_input_tokens":3}})"));
  client_.HandleLine(UpdateLine(R"({"sessionUpdate":"usage_update","usage":null})"));
  EXPECT_EQ(client_.Usage(), (TokenUsage{100, 5, 3, 0}));
  // UpdateUsage hands out the stored counts themselves, so unlike a merged report it can lower
  // them, here to zero.
  client_.UpdateUsage([](TokenUsage& u) { u = {}; });
  EXPECT_EQ(client_.Usage(), TokenUsage{});
}

// Presence says that a member was there, not that it held a usable count: "lots" and true give 0
// but still mark the input as present. A null member is passed over, so the next spelling supplies
// the 5.
TEST(ParseACPTokenUsage, Table) {
  struct Case {
    std::string Raw;
    TokenUsage Usage;
    AcpUsagePresence Presence;
  };
  // Fractions are cut toward zero, so 3.7 gives 3 and -2.9 gives -2, not -3. Both 1e30 and
  // 18446744073709551615, which is 2^64 - 1, are beyond int64_t and stop at INT64_MAX.
  const Case cases[] = {
      {R"({"input_tokens":"120","cacheReadTokens":3.7})",
       {120, 0, 3, 0},
       {true, false, true, false}},
      {R"({"inputTokens":null,"input_tokens":5})", {5, 0, 0, 0}, {true, false, false, false}},
      {R"({"outputTokens":" 42 ","cache_creation_input_tokens":"1e3"})",
       {0, 42, 0, 1000},
       {false, true, false, true}},
      {R"({"inputTokens":"lots","input_tokens":true})", {0, 0, 0, 0}, {true, false, false, false}},
      {R"({"inputTokens":1e30,"outputTokens":-2.9})",
       {INT64_MAX, -2, 0, 0},
       {true, true, false, false}},
      {R"({"cachedWriteTokens":18446744073709551615})",
       {0, 0, 0, INT64_MAX},
       {false, false, false, true}},
      {"null", {}, {}},
      {"", {}, {}},
      {"[1]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    auto [usage, presence] = ParseACPTokenUsageWithPresence(c.Raw);
    EXPECT_EQ(usage, c.Usage);
    EXPECT_EQ(presence, c.Presence);
  }
}

// The result of a "session/prompt" request yields an outcome when it is an object or null. A
// string, a number or a stopReason of the wrong type yields none.
TEST_F(SessionUpdateTest, PromptOutcomes) {
  struct Case {
    std::string Result;
    bool Reported;
    std::string StopReason;
    AcpUsagePresence Presence;
  };
  const Case cases[] = {
      {R"({"stopReason":"cancelled"})", true, "cancelled", {}},
      {R"({"stopReason":"end_turn","usage":{"outputTokens":4}})",
       true,
       "end_turn",
       {false, true, false, false}},
      {"null", true, "", {}},
      {R"("done")", false, "", {}},
      {"3", false, "", {}},
      {R"({"stopReason":1})", false, "", {}},
  };
  // Must match the id the client gives each request: they count up from 0, one per case. A reply
  // with another id would leave Request waiting and the join below hanging.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Result);
    got_.Outcomes.clear();
    // Request blocks until its reply arrives, so it runs on a thread of its own while this one
    // plays the agent.
    std::thread t([&] { (void)client_.Request(Context::Background(), "session/prompt", nullptr); });
    // Waits until the request is written; a reply fed earlier could arrive before the client
    // expects one.
    sink_.Next();
    client_.HandleLine(R"({"id":)" + std::to_string(id++) + R"(,"result":)" + c.Result + "}");
    t.join();
    ASSERT_EQ(got_.Outcomes.size(), c.Reported ? 1u : 0u);
    if (!c.Reported) continue;
    EXPECT_EQ(got_.Outcomes[0].StopReason, c.StopReason);
    EXPECT_EQ(got_.Outcomes[0].UsagePresence, c.Presence);
  }
}

TEST(NormalizeACPUpdateType, Table) {
  struct Case {
    std::string In, Want;
  };
  // The dashed spelling has 33 characters but folds to the 17 letters of "agentmessagechunk", so
  // it matches. The doubled name folds to 34 letters and gives an empty kind, as does a kind that
  // has no constant.
  const Case cases[] = {
      {"endTurn", "turn_end"},
      {" TURN_END ", "turn_end"},
      {"tool-call", "tool_call"},
      {"ToolCallUpdate", "tool_call_update"},
      {"usage_update", "usage_update"},
      {"AGENT-THOUGHT-CHUNK", "agent_thought_chunk"},
      {"user_message_chunk", ""},
      {"", ""},
      // Separators are dropped before the length counts; a longer folded text matches nothing.
      {"a-g-e-n-t-m-e-s-s-a-g-e-c-h-u-n-k", "agent_message_chunk"},
      {"agent_message_chunk_agent_message_chunk", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeACPUpdateType(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace qv::agent::acp
