/*
 * Pins down which lines ReadChunkLine accepts and which it refuses. One table pairs accepted lines
 * with the session id, kind and text they must yield; the other holds lines that must give
 * nullopt, which sends the caller to its full parse. Most rows share one envelope helper, and rows
 * that break the envelope itself spell out the whole line.
 */
#include "agent/acp/chunk_line.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::agent::acp {
namespace {

// `params` is pasted in as raw JSON, unescaped and unchecked, so a row can pass a bare string or
// unbalanced braces.
std::string Line(const std::string& params, const std::string& method = "session/update") {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

TEST(ReadChunkLine, ReadsThePlainShape) {
  struct Case {
    std::string Name;
    std::string Line;
    std::string Session, Kind, Text;
  };
  const Case cases[] = {
      {"answer",
       Line(
           R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi \u00e9"}}})"),
       "s1", "agent_message_chunk", "hi \xc3\xa9"},
      {"reasoning, other spelling, members in any order and skipped ones",
       Line(
           R"({"update":{"content":{"text":"hmm","extra":[1,{"a":null}]},"sessionUpdate":"AgentThoughtChunk","x":true},"sessionId":"s2"})",
           "session/notification"),
       "s2", "agent_thought_chunk", "hmm"},
      {"null content and session",
       Line(
           R"({"sessionId":null,"update":{"sessionUpdate":"agent_message_chunk","content":null}})"),
       "", "agent_message_chunk", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadChunkLine(c.Line);
    // Must be an ASSERT: the lines below dereference `got`.
    ASSERT_TRUE(got.has_value()) << c.Name;
    EXPECT_EQ(got->SessionID, c.Session) << c.Name;
    EXPECT_EQ(got->Kind, c.Kind) << c.Name;
    EXPECT_EQ(got->Text, c.Text) << c.Name;
  }
}

// Everything but the plain shape is left to the general reading.
TEST(ReadChunkLine, HandsBackEverythingElse) {
  // Members without their enclosing braces, so each row closes them itself. The "malformed" row
  // supplies one brace too few: the helper's final brace then closes `params` and the outer object
  // stays open.
  const std::string chunk =
      R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"t"})";
  const std::pair<std::string, std::string> cases[] = {
      {"another kind",
       Line(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c"}})")},
      {"kind in type",
       Line(R"({"sessionId":"s","update":{"type":"agent_message_chunk","content":{"text":"t"}}})")},
      {"empty kind",
       Line(R"({"sessionId":"s","update":{"sessionUpdate":"","content":{"text":"t"}}})")},
      {"with an id", R"({"id":3,"method":"session/update","params":{"update":{)" + chunk + "}}}"},
      {"other method", Line(R"({"update":{)" + chunk + "}}", "session/other")},
      {"no method", R"({"params":{"update":{)" + chunk + "}}}"},
      {"method twice",
       R"({"method":"session/update","method":"session/update","params":{"update":{)" + chunk +
           "}}}"},
      {"update twice", Line(R"({"update":{)" + chunk + R"(},"update":{)" + chunk + "}}")},
      {"update named in another case", Line(R"({"Update":{)" + chunk + "}}")},
      {"session id named in another case", Line(R"({"sessionid":"s","update":{)" + chunk + "}}")},
      {"text named in another case",
       Line(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"Text":"t"}}})")},
      {"text not a string",
       Line(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":5}}})")},
      {"content not an object",
       Line(R"({"update":{"sessionUpdate":"agent_message_chunk","content":["t"]}})")},
      {"session id not a string", Line(R"({"sessionId":7,"update":{)" + chunk + "}}")},
      {"update null", Line(R"({"sessionId":"s","update":null})")},
      {"params not an object", Line(R"("p")")},
      {"not an object", "[1]"},
      {"malformed", Line(R"({"update":{)" + chunk + "}")},
      {"trailing text", Line(R"({"update":{)" + chunk + "}}") + " x"},
  };
  // A refusal carries no reason, so a new row should differ from an accepted line in one respect
  // only, or it may pass for the wrong cause.
  for (const auto& [name, line] : cases) EXPECT_FALSE(ReadChunkLine(line).has_value()) << name;
}

}  // namespace
}  // namespace qv::agent::acp
