/*
 * Checks the one-pass line decoder against the tree decoder. A case gives a line and the verdict
 * the fast decoder must return for it, and Summary flattens a decoded record into one JSON value,
 * so that two results compare in a single equality. The test runs the fast decoder alone first,
 * then DecodeSDKMessage, and holds both to what DecodeSDKMessageTree yields for the same line.
 * Because the verdict is pinned as well, a line that starts being handed back fails the test even
 * when the final result is still right.
 */
#include "pkg/agent/stream/stream_sax.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::pkg::agent {
namespace {

using nlohmann::json;

// Everything a decoded line hands on, with its message content decoded whichever way it came.
json Summary(claudeSDKMessage m) {
  // Usage, log and model usage of the line enter only as presence or size. The fast decoder never
  // fills them: their names make it hand the line back.
  json out = {{"type", m.Type},          {"subtype", m.Subtype},     {"session", m.SessionID},
              {"model", m.Model},        {"result", m.ResultText},   {"is_error", m.IsError},
              {"duration", m.DurationMs}, {"turns", m.NumTurns},     {"request_id", m.RequestID},
              {"has_usage", m.Usage.has_value()}, {"has_log", m.Log.has_value()},
              {"model_usage", m.ModelUsage.size()}, {"request", m.Request.value_or(json())}};
  std::optional<claudeMessageContent> content;
  // The fast decoder fills DecodedMessage directly, while a record carrying Message still needs
  // DecodeMessageContent, so both are brought to one form here before they are compared.
  if (m.DecodedMessage) {
    content = std::move(m.DecodedMessage);
  } else if (m.Message) {
    content = DecodeMessageContent(std::move(*m.Message));
    // Keeps a message that failed to decode apart from a line without one, for which out has no
    // message entry at all.
    if (!content) out["message"] = "undecodable";
  }
  if (content) {
    json blocks = json::array();
    for (const auto& b : content->Content) {
      // has_content tells an absent content from a null one, since both show as null under
      // content: t5 against t3 in the ToolResults case.
      blocks.push_back({{"type", b.Type},
                        {"text", b.Text},
                        {"id", b.ID},
                        {"name", b.Name},
                        {"tool_use_id", b.ToolUseID},
                        {"input", b.Input},
                        {"has_content", b.Content.has_value()},
                        {"content", b.Content.value_or(json())}});
    }
    json usage = nullptr;
    if (content->Usage) {
      usage = {content->Usage->InputTokens, content->Usage->OutputTokens,
               content->Usage->CacheReadInputTokens, content->Usage->CacheCreationInputTokens};
    }
    out["message"] = {{"role", content->Role},
                      {"model", content->Model},
                      {"blocks", blocks},
                      {"usage", usage}};
  }
  return out;
}

struct Case {
  std::string name;
  std::string line;
  FastDecode want;
};
// Makes GoogleTest show a failing case by its name instead of printing the whole value; the
// DeepSkippedMember line alone has more than 600,000 characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FastDecodeTest : public ::testing::TestWithParam<Case> {};

// The one-pass decoder either agrees with the tree decoder on every field, hands the line back,
// or finds it undecodable exactly when the tree decoder does.
TEST_P(FastDecodeTest, AgreesWithTheTreeDecoder) {
  const Case& c = GetParam();
  claudeSDKMessage fast;
  FastDecode got = decodeSDKMessageFast(c.line, fast);
  EXPECT_EQ(got, c.want);
  auto tree = DecodeSDKMessageTree(c.line);
  // A kFallback verdict compares nothing from fast, which may be half filled by then.
  if (got == FastDecode::kDecoded) {
    ASSERT_TRUE(tree);
    EXPECT_EQ(Summary(std::move(fast)), Summary(std::move(*tree)));
  } else if (got == FastDecode::kUndecodable) {
    EXPECT_FALSE(tree);
  }
  // Whichever way, DecodeSDKMessage gives what the tree decoder gives.
  auto whole = DecodeSDKMessage(c.line);
  // Decoded anew because Summary may have consumed the first tree result.
  auto again = DecodeSDKMessageTree(c.line);
  // Equal presence is asserted first, so that when whole is set, again can be dereferenced too.
  ASSERT_EQ(whole.has_value(), again.has_value());
  if (whole) {
    EXPECT_EQ(Summary(std::move(*whole)), Summary(std::move(*again)));
  }
}

// Wraps inner in depth arrays: Nested(2, "1") gives [[1]]. In the deep input cases five containers
// are already open around it (line, message, content, block, input), so 995 more make exactly
// 1000, the decoder's limit, while 997 make 1002 and go over it.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The cases fall into three groups by verdict. Decoded lines have exact names and expected types,
// with nulls and skipped members allowed. Handed-back lines hold something the tree decoder must
// judge, such as a repeated or differently cased name, a mistyped value, a count of
// 18446744073709551615, which exceeds int64_t, or a member marked kUnhandled. Undecodable lines
// are not objects, break the syntax or nest too deeply, even inside a skipped member. The case
// name doubles as the test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastDecodeTest,
    ::testing::Values(
        Case{"Assistant",
             R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[
                {"type":"text","text":"Hi \"there\"\n"},{"type":"thinking","text":"hmm"},
                {"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls","n":[1,2.5,true,null,{"a":{}}]}},
                {"type":"tool_use","id":"c2","name":"X","input":"text"},{"type":"image","source":{"data":"..."}}],
                "usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"service_tier":"x"},
                "stop_reason":null,"id":"msg_1"},"session_id":"S","parent_tool_use_id":null,"uuid":"u"})",
             FastDecode::kDecoded},
        Case{"ToolResults",
             R"({"type":"user","message":{"role":"user","content":[
                {"type":"tool_result","tool_use_id":"t1","content":"out"},
                {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"x"},{"status":"async_launched"}],"is_error":false},
                {"type":"tool_result","tool_use_id":"t3","content":null},
                {"type":"tool_result","tool_use_id":"t4","content":7},
                {"type":"tool_result","tool_use_id":"t5"}]}})",
             FastDecode::kDecoded},
        Case{"SystemWithSkippedMembers",
             R"({"type":"system","subtype":"init","session_id":"S1","model":"m","cwd":"/w",
                "tools":["Bash","Read"],"mcp_servers":[{"name":"a","status":"ok"}],"deep":[[[{}]]]})",
             FastDecode::kDecoded},
        Case{"NullsLeaveFields",
             R"({"type":"assistant","subtype":null,"message":{"role":null,"content":null,"usage":null}})",
             FastDecode::kDecoded},
        Case{"NumbersOfTheLine",
             R"({"type":"x","duration_ms":12.5,"num_turns":3,"is_error":true,"result":"r","request_id":"q"})",
             FastDecode::kDecoded},
        Case{"NoMessage", R"({"type":"assistant"})", FastDecode::kDecoded},
        Case{"EmptyObject", "{}", FastDecode::kDecoded},
        Case{"CaseInsensitiveName", R"({"TYPE":"system","Session_ID":"S2"})",
             FastDecode::kFallback},
        Case{"CaseInsensitiveBlockName",
             R"({"type":"assistant","message":{"content":[{"Type":"text","text":"a"}]}})",
             FastDecode::kFallback},
        Case{"ExactAndFoldedName", R"({"type":"a","TYPE":"b"})", FastDecode::kFallback},
        Case{"GivenTwice", R"({"type":"a","type":"b"})", FastDecode::kFallback},
        Case{"MistypedLineMember", R"({"type":"system","session_id":5})", FastDecode::kFallback},
        Case{"MistypedBlockMember",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})",
             FastDecode::kFallback},
        Case{"MistypedUsage",
             R"({"type":"assistant","message":{"usage":{"input_tokens":1.5}}})",
             FastDecode::kFallback},
        Case{"HugeUnsignedCount",
             R"({"type":"x","num_turns":18446744073709551615})", FastDecode::kFallback},
        Case{"MessageNotAnObject", R"({"type":"assistant","message":"hi"})",
             FastDecode::kFallback},
        Case{"NullMessage", R"({"type":"assistant","message":null})", FastDecode::kFallback},
        Case{"ContentNotAList", R"({"type":"assistant","message":{"content":{}}})",
             FastDecode::kFallback},
        Case{"BlockNotAnObject", R"({"type":"assistant","message":{"content":["x"]}})",
             FastDecode::kFallback},
        Case{"NullBlock", R"({"type":"assistant","message":{"content":[null]}})",
             FastDecode::kFallback},
        Case{"ResultLine",
             R"({"type":"result","session_id":"S","usage":{"input_tokens":1},"modelUsage":{}})",
             FastDecode::kFallback},
        Case{"LogLine", R"({"type":"log","log":{"level":"info","message":"m"}})",
             FastDecode::kFallback},
        Case{"ControlRequest",
             R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})",
             FastDecode::kFallback},
        Case{"NotAnObject", R"(["type","assistant"])", FastDecode::kUndecodable},
        Case{"Scalar", "42", FastDecode::kUndecodable},
        Case{"SyntaxError", R"({"type":"assistant",})", FastDecode::kUndecodable},
        Case{"TrailingText", R"({"type":"assistant"} x)", FastDecode::kUndecodable},
        Case{"Empty", "", FastDecode::kUndecodable},
        Case{"DeepInputWithinTheLimit",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"d":)" +
                 Nested(995, "1") + "}}]}}",
             FastDecode::kDecoded},
        Case{"DeepInputBeyondTheLimit",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"d":)" +
                 Nested(997, "1") + "}}]}}",
             FastDecode::kUndecodable},
        Case{"DeepSkippedMember", R"({"type":"system","x":)" + Nested(300000, "") + "}",
             FastDecode::kUndecodable}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::pkg::agent
