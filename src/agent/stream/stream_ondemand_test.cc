/*
 * Holds the simdjson line reader to the results of the tree decoder. Each table case runs one line
 * through both, checks which of them accepts it, and compares the two messages through Summary, a
 * JSON form that hides whether the content was already decoded. DecodeSDKMessage, the combined
 * entry point, is then compared with the tree decoder on the same line. A separate test pins the
 * value of a duration with many digits.
 */
#include "agent/stream/stream_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace qv::agent::stream {
namespace {

using nlohmann::json;

// Everything a decoded line hands on, with its message content decoded whichever way it came.
json Summary(ClaudeSDKMessage m) {
  // For modelUsage just the number of entries is compared. A missing request shows up as null.
  json out = {{"type", m.Type},
              {"subtype", m.Subtype},
              {"session", m.SessionID},
              {"model", m.Model},
              {"result", m.ResultText},
              {"is_error", m.IsError},
              {"duration", m.DurationMs},
              {"turns", m.NumTurns},
              {"request_id", m.RequestID},
              {"has_usage", m.Usage.has_value()},
              {"has_log", m.Log.has_value()},
              {"model_usage", m.ModelUsage.size()},
              {"request", m.Request.value_or(json())}};
  std::optional<ClaudeMessageContent> content;
  if (m.DecodedMessage) {
    // The message is a by-value copy, so its content can be moved out without touching the
    // caller's object beyond what the caller moved in.
    content = std::move(m.DecodedMessage);
  } else if (m.Message) {
    content = DecodeMessageContent(std::move(*m.Message));
    // A message whose content cannot be decoded gets a marker, so that it does not look like a
    // line without a message.
    if (!content) out["message"] = "undecodable";
  }
  if (content) {
    json blocks = json::array();
    // has_content is kept beside content because a missing content and an explicit null would both
    // print as null.
    for (const auto& b : content->Content) {
      blocks.push_back({{"type", b.Type},
                        {"text", b.Text},
                        {"id", b.ID},
                        {"name", b.Name},
                        {"tool_use_id", b.ToolUseID},
                        {"input", b.Input},
                        {"has_content", b.Content.has_value()},
                        {"content", b.Content.value_or(json())}});
    }
    // Stays null when no usage was given, which differs from a usage with four zero counts.
    json usage = nullptr;
    if (content->Usage) {
      usage = {content->Usage->InputTokens, content->Usage->OutputTokens,
               content->Usage->CacheReadInputTokens, content->Usage->CacheCreationInputTokens};
    }
    out["message"] = {
        {"role", content->Role}, {"model", content->Model}, {"blocks", blocks}, {"usage", usage}};
  }
  return out;
}

// Who reads a line: the simdjson reader (and the tree agrees), only the tree, or neither (the line
// is skipped).
enum class Reads { kOnDemand, kTree, kNeither };

// Want names the reader expected to accept Line, not the values expected; those come from
// comparing the decoders.
struct Case {
  std::string Name;
  std::string Line;
  Reads Want;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class OnDemandDecodeTest : public ::testing::TestWithParam<Case> {};

// The simdjson reader either agrees with the tree decoder on every field or leaves the line to it;
// DecodeSDKMessage gives what the tree decoder gives either way.
TEST_P(OnDemandDecodeTest, AgreesWithTheTreeDecoder) {
  const Case& c = GetParam();
  // May be partly filled when the reader gives up, so it is looked at below only if read is true.
  ClaudeSDKMessage fast;
  const bool read = DecodeSDKMessageOnDemand(c.Line, fast);
  auto tree = DecodeSDKMessageTree(c.Line);
  EXPECT_EQ(read, c.Want == Reads::kOnDemand);
  // The tree decoder must accept whatever the simdjson reader accepts, so kOnDemand and kTree both
  // expect a value here.
  EXPECT_EQ(tree.has_value(), c.Want != Reads::kNeither);
  if (read && tree) {
    EXPECT_EQ(Summary(std::move(fast)), Summary(std::move(*tree)));
  }
  auto whole = DecodeSDKMessage(c.Line);
  // Decoded afresh, because the first tree result may have been moved into Summary above.
  auto again = DecodeSDKMessageTree(c.Line);
  // Stops the test on a mismatch, so that the dereferences below have a value on both sides.
  ASSERT_EQ(whole.has_value(), again.has_value());
  if (whole) {
    EXPECT_EQ(Summary(std::move(*whole)), Summary(std::move(*again)));
  }
}

// A float of more than 19 significant digits, which simdjson's own number readers get wrong
// (0.0017...), is read as the strict reader reads it.
TEST(OnDemandDecode, ALongDurationIsReadAsTheStrictReaderReadsIt) {
  const std::string line = R"({"type":"x","duration_ms":0.1234567890123456789012})";
  ClaudeSDKMessage fast;
  ASSERT_TRUE(DecodeSDKMessageOnDemand(line, fast));
  auto strict = base::json::ParseStrict(line);
  ASSERT_TRUE(strict);
  // Exact equality ties the two readers together bit for bit. The looser check after it compares
  // with the literal, so both being wrong in the same way would still fail.
  EXPECT_EQ(fast.DurationMs, (*strict)["duration_ms"].get<double>());
  EXPECT_DOUBLE_EQ(fast.DurationMs, 0.1234567890123456789012);
}

// Nested(2, "1") gives [[1]]; an empty inner gives bare nested lists.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A mistyped member inside a message is kTree, since the tree decoder accepts the line and the
// fault shows when the content is decoded; at the top level it is kNeither. Names in another case,
// repeated names, and result, log and control lines also go to the tree. For depth, the line,
// message, list, block and input make 5 levels: 995 more give 1000, which the tree takes, while
// 997 give 1002, which neither takes. Skipped members still count: a bad literal, an overflowing
// number or a lone surrogate there rejects the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnDemandDecodeTest,
    ::testing::Values(
        Case{"Assistant",
             R"({"type":"assistant","message":{"role":"assistant","model":"m1","content":[
                {"type":"text","text":"Hi \"there\"\n"},{"type":"thinking","text":"hmm"},
                {"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls","n":[1,2.5,true,null,{"a":{}}]}},
                {"type":"tool_use","id":"c2","name":"X","input":"text"},{"type":"image","source":{"data":"..."}}],
                "usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"service_tier":"x"},
                "stop_reason":null,"id":"msg_1"},"session_id":"S","parent_tool_use_id":null,"uuid":"u"})",
             Reads::kOnDemand},
        Case{"ToolResults",
             R"({"type":"user","message":{"role":"user","content":[
                {"type":"tool_result","tool_use_id":"t1","content":"out"},
                {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"x"},{"status":"async_launched"}],"is_error":false},
                {"type":"tool_result","tool_use_id":"t3","content":null},
                {"type":"tool_result","tool_use_id":"t4","content":7},
                {"type":"tool_result","tool_use_id":"t5"}]}})",
             Reads::kOnDemand},
        Case{"SystemWithSkippedMembers",
             R"({"type":"system","subtype":"init","session_id":"S1","model":"m","cwd":"/w",
                "tools":["Bash","Read"],"mcp_servers":[{"name":"a","status":"ok"}],"deep":[[[{}]]]})",
             Reads::kOnDemand},
        Case{
            "NullsLeaveFields",
            R"({"type":"assistant","subtype":null,"message":{"role":null,"content":null,"usage":null}})",
            Reads::kOnDemand},
        Case{
            "NumbersOfTheLine",
            R"({"type":"x","duration_ms":12.5,"num_turns":3,"is_error":true,"result":"r","request_id":"q"})",
            Reads::kOnDemand},
        Case{"DurationOfManyDigits",
             R"({"type":"x","duration_ms":0.1234567890123456789012,"num_turns":1})",
             Reads::kOnDemand},
        Case{"DurationAsAnInteger", R"({"type":"x","duration_ms":1500})", Reads::kOnDemand},
        Case{"NoMessage", R"({"type":"assistant"})", Reads::kOnDemand},
        Case{"EmptyObject", "{}", Reads::kOnDemand},
        Case{"CaseInsensitiveName", R"({"TYPE":"system","Session_ID":"S2"})", Reads::kTree},
        Case{"CaseInsensitiveBlockName",
             R"({"type":"assistant","message":{"content":[{"Type":"text","text":"a"}]}})",
             Reads::kTree},
        Case{"ExactAndFoldedName", R"({"type":"a","TYPE":"b"})", Reads::kTree},
        Case{"GivenTwice", R"({"type":"a","type":"b"})", Reads::kTree},
        Case{"MistypedLineMember", R"({"type":"system","session_id":5})", Reads::kNeither},
        Case{"MistypedBlockMember",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})",
             Reads::kTree},
        Case{"MistypedUsage", R"({"type":"assistant","message":{"usage":{"input_tokens":1.5}}})",
             Reads::kTree},
        Case{"HugeUnsignedCount", R"({"type":"x","num_turns":18446744073709551615})",
             Reads::kNeither},
        Case{"MessageNotAnObject", R"({"type":"assistant","message":"hi"})", Reads::kTree},
        Case{"NullMessage", R"({"type":"assistant","message":null})", Reads::kTree},
        Case{"ContentNotAList", R"({"type":"assistant","message":{"content":{}}})", Reads::kTree},
        Case{"BlockNotAnObject", R"({"type":"assistant","message":{"content":["x"]}})",
             Reads::kTree},
        Case{"NullBlock", R"({"type":"assistant","message":{"content":[null]}})", Reads::kTree},
        Case{"ResultLine",
             R"({"type":"result","session_id":"S","usage":{"input_tokens":1},"modelUsage":{}})",
             Reads::kTree},
        Case{"LogLine", R"({"type":"log","log":{"level":"info","message":"m"}})", Reads::kTree},
        Case{"ControlRequest",
             R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})",
             Reads::kTree},
        Case{"NotAnObject", R"(["type","assistant"])", Reads::kNeither},
        Case{"Scalar", "42", Reads::kNeither},
        Case{"SyntaxError", R"({"type":"assistant",})", Reads::kNeither},
        Case{"TrailingText", R"({"type":"assistant"} x)", Reads::kNeither},
        Case{"Empty", "", Reads::kNeither},
        Case{"DeepInputWithinTheLimit",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"d":)" +
                 Nested(995, "1") + "}}]}}",
             Reads::kTree},
        Case{"DeepInputBeyondTheLimit",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"d":)" +
                 Nested(997, "1") + "}}]}}",
             Reads::kNeither},
        Case{"DeepSkippedMember", R"({"type":"system","x":)" + Nested(300000, "") + "}",
             Reads::kNeither},
        Case{
            "NegativeZeroAndLargeNumbersInInput",
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"z":-0,"u":18446744073709551615,"f":-0.0,"e":1e-400}}]}})",
            Reads::kOnDemand},
        Case{
            "EscapedNames",
            R"({"typ\u0065":"assistant","message":{"content":[{"\u0074ype":"text","text":"\ud83d\ude00"}]}})",
            Reads::kOnDemand},
        Case{"IntegerBeyond64BitsInSkippedMember",
             R"({"type":"system","x":123456789012345678901234567890})", Reads::kTree},
        Case{"ByteOrderMark",
             "\xEF\xBB\xBF"
             R"({"type":"system"})",
             Reads::kTree},
        Case{"LoneSurrogate", R"({"type":"system","x":"\udc00"})", Reads::kNeither},
        Case{"ControlCharacterInText", "{\"type\":\"a\x01\"}", Reads::kNeither},
        Case{"InvalidUtf8", "{\"type\":\"a\xff\"}", Reads::kNeither},
        Case{"NumberOverflow", R"({"type":"system","x":1e400})", Reads::kNeither},
        Case{"MismatchedBrackets", R"({"type":"system","x":[1,2}})", Reads::kNeither},
        Case{"BadLiteralInSkippedMember", R"({"type":"system","x":[tru]})", Reads::kNeither}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace qv::agent::stream
