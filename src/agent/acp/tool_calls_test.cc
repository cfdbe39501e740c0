/*
 * Tests the path from tool-call notifications to messages, and the free functions it is built on.
 * The fixture feeds update lines to an ACPClient and reads the tool-use and tool-result messages
 * it hands to OnMessage. Several cases differ only in when the input arrives: with the start, in a
 * progress update, with the end, as content text, or not at all. HasPendingTools shows whether a
 * call is still tracked between the steps.
 */
#include "agent/acp/tool_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/acp/test_util.h"

namespace qv::agent::acp {
namespace {

using nlohmann::json;

class ToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override { got_.Attach(client_); }
  // The messages are read right after this returns, so the tests rely on HandleLine delivering
  // them before it comes back.
  void Feed(std::string_view update, std::string_view session = "s1") {
    client_.HandleLine(UpdateLine(update, session));
  }
  std::vector<Message>& Msgs() { return got_.Messages; }

  // Declared before the client, whose callbacks point to it, so that it is destroyed after the
  // client.
  Collected got_;
  ACPClient client_;
};

// A non-empty input object in the starting notification is enough to announce the call at once.
// The cases cover which member supplies the input and which source supplies the name.
TEST_F(ToolCallTest, AnnouncedOnArrivalWhenInputIsKnown) {
  struct Case {
    std::string Name;
    std::string Update;
    std::string Tool;
    json Input;
  };
  const Case cases[] = {
      {"empty rawInput falls through to input",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read: /a","rawInput":{},"input":{"p":"/a"}})",
       "read_file", json{{"p", "/a"}}},
      {"null rawInput falls through to input",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"x","kind":"execute","rawInput":null,"input":{"cmd":"ls"}})",
       "terminal", json{{"cmd", "ls"}}},
      {"meta tool name wins, trimmed",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read: /a","parameters":{"p":1},"_meta":{"zelto":{"toolName":"  Bash  "}}})",
       "Bash", json{{"p", 1}}},
      {"name when title and kind give nothing",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"grep","rawInput":{"q":"x"}})",
       "grep", json{{"q", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case reuses the id "c1" while the call before it is still tracked. The new start
    // replaces that record, so it is announced again.
    Msgs().clear();
    Feed(c.Update);
    ASSERT_EQ(Msgs().size(), 1u);
    EXPECT_EQ(Msgs()[0].Type, "tool-use");
    EXPECT_EQ(Msgs()[0].Tool, c.Tool);
    EXPECT_EQ(Msgs()[0].CallID, "c1");
    EXPECT_EQ(Msgs()[0].Input, c.Input);
    EXPECT_EQ(Msgs()[0].SessionID, "s1");
    // Announcing a call does not end it: the record stays until a final status arrives.
    EXPECT_TRUE(client_.HasPendingTools());
  }
}

// When no input object ever comes, the call is announced at its end with what its content text
// gave: the parsed object, the text wrapped as {"text": ...}, or null.
TEST_F(ToolCallTest, LateAnnouncementTakesInputFromContentText) {
  struct Case {
    std::string Name;
    std::string Content;  // the tool_call's content list
    json Input;
  };
  const Case cases[] = {
      {"JSON object text",
       R"([{"type":"content","content":{"type":"text","text":" {\"path\":\"/x\"} "}}])",
       json{{"path", "/x"}}},
      {"plain text", R"([{"type":"content","content":{"type":"text","text":"  ls -la  "}}])",
       json{{"text", "ls -la"}}},
      {"no content", "[]", json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Msgs().clear();
    // The start names the session "s-start" and the end an empty one, which shows that both
    // messages fall back to the stored session.
    Feed(R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Shell: ls","content":)" +
             c.Content + "}",
         "s-start");
    // Content text alone does not announce a call, since a real input may still follow.
    EXPECT_TRUE(Msgs().empty());
    Feed(
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"completed","rawOutput":"done"})",
        "");
    // One end notification gives two messages, and the announcement has to come before the result.
    ASSERT_EQ(Msgs().size(), 2u);
    EXPECT_EQ(Msgs()[0].Type, "tool-use");
    // The title prefix "Shell" is not in the name table, so it is used as it stands.
    EXPECT_EQ(Msgs()[0].Tool, "Shell");
    EXPECT_EQ(Msgs()[0].Input, c.Input);
    EXPECT_EQ(Msgs()[0].SessionID, "s-start");
    EXPECT_EQ(Msgs()[1].Type, "tool-result");
    EXPECT_EQ(Msgs()[1].CallID, "c2");
    EXPECT_EQ(Msgs()[1].Output, "done");
    EXPECT_EQ(Msgs()[1].Status, "completed");
    EXPECT_EQ(Msgs()[1].SessionID, "s-start");  // the notification carried none
    EXPECT_FALSE(client_.HasPendingTools());
  }
}

// Some agents open a call with an empty input and send the real one in a progress update: the
// call is announced then, with that input, and only once.
TEST_F(ToolCallTest, LateInputFromAProgressUpdateAnnouncesTheCall) {
  // An empty rawInput counts as no input, so the call is tracked but stays silent.
  Feed(R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"write: /f","rawInput":{}})");
  EXPECT_TRUE(Msgs().empty());
  // The text is stored as a fallback, although it holds a JSON object. The rawInput that follows
  // must win over it, hence "/f" and not "/text" below.
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"in_progress",
           "content":[{"type":"content","content":{"type":"text","text":"{\"path\":\"/text\"}"}}]})");
  EXPECT_TRUE(Msgs().empty());
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"in_progress","rawInput":{"path":"/f"}})");
  ASSERT_EQ(Msgs().size(), 1u);
  EXPECT_EQ(Msgs()[0].Type, "tool-use");
  EXPECT_EQ(Msgs()[0].Tool, "write_file");
  EXPECT_EQ(Msgs()[0].Input, (json{{"path", "/f"}}));
  // The call is already announced, so this second input must neither change it nor send another
  // message.
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"in_progress","rawInput":{"path":"/later"}})");
  Feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"Completed"})");  // not
                                                                                           // final
  EXPECT_EQ(Msgs().size(), 1u);
  // There is no rawOutput here, so the result comes from "output".
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"failed","output":{"b": 2,  "a": "x y"}})");
  ASSERT_EQ(Msgs().size(), 2u);
  EXPECT_EQ(Msgs()[1].Status, "failed");
  EXPECT_EQ(Msgs()[1].Output, R"({"b":2,"a":"x y"})");  // compacted, order kept
}

// An input that first comes with the call's end is the input announced.
TEST_F(ToolCallTest, InputArrivingWithTheEnd) {
  Feed(R"({"sessionUpdate":"tool_call","toolCallId":"c4","title":"read: /a","rawInput":{}})");
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c4","status":"completed","rawInput":{"path":"/a"}})");
  // The single end notification yields the announcement with its input first, and then the result.
  ASSERT_EQ(Msgs().size(), 2u);
  EXPECT_EQ(Msgs()[0].Input, (json{{"path", "/a"}}));
}

// Covers calls whose start was not seen and notifications without an id, where the client must
// decide what to track.
TEST_F(ToolCallTest, UnseenCallsAndMissingIds) {
  // An end for a call never seen: announced from title and kind, then its result; nothing tracked.
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"completed","title":"","kind":"read","rawInput":{"p":"/r"},
           "content":[{"type":"content","content":{"type":"text","text":"file body"}}]})");
  ASSERT_EQ(Msgs().size(), 2u);
  EXPECT_EQ(Msgs()[0].Tool, "read_file");
  EXPECT_EQ(Msgs()[0].Input, (json{{"p", "/r"}}));
  // With neither rawOutput nor output in the update, the content text becomes the output.
  EXPECT_EQ(Msgs()[1].Output, "file body");
  EXPECT_FALSE(client_.HasPendingTools());

  // A progress update without an id tracks nothing; a tool_call without one is tracked under "".
  Feed(R"({"sessionUpdate":"tool_call_update","status":"in_progress","rawInput":{}})");
  EXPECT_FALSE(client_.HasPendingTools());
  // No input comes with this start, so it is tracked without a message.
  Feed(R"({"sessionUpdate":"tool_call","title":"think"})");
  EXPECT_TRUE(client_.HasPendingTools());

  // A progress update with a new id and an input tracks and announces the call.
  Msgs().clear();
  // Title and input come together with a new id, so the update does the work of a start: the
  // prefix "search" gives "search_files" and the call is tracked.
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c10","status":"in_progress","title":"search: foo","rawInput":{"q":"foo"}})");
  ASSERT_EQ(Msgs().size(), 1u);
  EXPECT_EQ(Msgs()[0].Tool, "search_files");
  // This end finds the tracked record with its announcement done, and so adds just the result.
  Feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"c10","status":"completed"})");
  ASSERT_EQ(Msgs().size(), 2u);  // no second announcement
  EXPECT_EQ(Msgs()[1].Type, "tool-result");
}

// One member of the wrong type drops the whole notification: an input that is a string, an id that
// is a number, a content that is an object.
TEST_F(ToolCallTest, MistypedPayloadsAreIgnoredWhole) {
  Feed(R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":"ls"})");
  Feed(R"({"sessionUpdate":"tool_call","toolCallId":5,"rawInput":{}})");
  // The status is valid and final, yet no result is sent, because the payload is rejected before
  // the status is looked at.
  Feed(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":{}})");
  EXPECT_TRUE(Msgs().empty());
  EXPECT_FALSE(client_.HasPendingTools());
}

TEST(HermesToolNameFromTitle, Table) {
  struct Case {
    std::string Title, Kind, Want;
  };
  // "execute code" is matched as a whole before the kind is used, or "execute" would make it
  // "terminal". " terminal : ls" shows that the prefix is trimmed, and "Read" that case matters.
  const Case cases[] = {
      {"read: /etc/hosts", "", "read_file"},
      {"Read: /etc/hosts", "", "Read"},
      {"patch_apply: x", "", "patch"},
      {"Shell: ls -la", "", "Shell"},
      {"run tests", "execute", "terminal"},
      {"", "weird", "weird"},
      {"execute code", "execute", "execute_code"},
      {":odd", "edit", "write_file"},
      {"web search: q", "", "web_search"},
      {"analyze image: a.png", "", "vision_analyze"},
      {"delegate: sub", "", "delegate_task"},
      {"extract: url", "", "web_extract"},
      {" terminal : ls", "", "terminal"},
      {"something: x", "", "something"},
      {"plain title", "other", "plain title"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HermesToolNameFromTitle(c.Title, c.Kind), c.Want) << c.Title << " / " << c.Kind;
  }
}

// Three of the eight items yield text. The others are skipped without affecting their neighbours:
// a diff without a path, an image, an unknown type, a type that is not a string, and an item that
// is not an object.
TEST(ExtractACPToolCallText, DiffsAndText) {
  auto items = json::parse(R"([
    {"type":"diff","path":"/a.txt","oldText":"abc","newText":"abcd"},
    {"type":"diff","path":"/new.txt","oldText":"","newText":"abcd"},
    {"type":"diff","path":"","oldText":"x","newText":"y"},
    {"type":"content","content":{"type":"text","text":"hello"}},
    {"type":"content","content":{"type":"image","text":"skip"}},
    {"type":"terminal","terminalId":"t"},
    {"type":5},
    "junk"
  ])");
  // The summaries give byte counts in place of the file texts: 3 for "abc" and 4 for "abcd". An
  // empty old text makes the second diff a new file.
  EXPECT_EQ(ExtractACPToolCallText(items),
            "--- /a.txt\n+++ /a.txt\n(edited: 3 \u2192 4 bytes)\n"
            "--- /new.txt\n+++ /new.txt\n(new file, 4 bytes)\n"
            "hello");
}

TEST(StringifyACPValue, Table) {
  struct Case {
    std::string Raw, Want;
  };
  // The object keeps "b" before "a" and the space inside "x y", while the spaces between tokens
  // go. 12.50 keeps its zero because the raw text is used, not the parsed number.
  const Case cases[] = {
      {R"("line\nnext")", "line\nnext"},
      {R"({ "b" : [1, 2] ,"a":"x y" })", R"({"b":[1,2],"a":"x y"})"},
      {"null", ""},
      {"", ""},
      {"12.50", "12.50"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringifyACPValue(c.Raw), c.Want) << c.Raw;
}

TEST(ParseToolArgsJSON, Table) {
  // Blank text and "null" both mean no input, which is a null value and not an empty object.
  EXPECT_EQ(ParseToolArgsJSON("  "), json());
  EXPECT_EQ(ParseToolArgsJSON("null"), json());
  EXPECT_EQ(ParseToolArgsJSON(R"( {"a":1} )"), (json{{"a", 1}}));
  // An array is valid JSON but cannot be an input, so its text is wrapped like any other.
  EXPECT_EQ(ParseToolArgsJSON("[1]"), (json{{"text", "[1]"}}));
  EXPECT_EQ(ParseToolArgsJSON(" echo hi "), (json{{"text", "echo hi"}}));
}

}  // namespace
}  // namespace qv::agent::acp
