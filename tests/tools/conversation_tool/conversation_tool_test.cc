// The tool's command-line contract, with a fake claude tool on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace {

namespace process = qv::base::process;
namespace json = qv::base::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Checks what conversation_tool prints, logs and leaves on disk when it runs turns against a
// scripted claude. The script below waits for a user message, records the call, then prints a
// session start, one text and a successful result, so each turn that reaches it gives the same
// reply. The fixture installs it, writes a test's frames to a file and runs the real binary on
// that file. The tests then compare the output lines, and where it matters the recorded calls and
// the history file.
constexpr const char* kScenario = R"(expect "type":"user"
record
stdout {"type":"system","subtype":"init","session_id":"sess-A","model":"m1"}
stdout {"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":"Hi there"}]}}
stdout {"type":"result","subtype":"success","session_id":"sess-A","result":"Hi there","is_error":false}
)";

struct ToolRun {
  int Code;
  std::vector<std::string> Lines;
  std::string Err;
};

class ConversationToolTest : public ::testing::Test {
 protected:
  ConversationToolTest() {
    // The tests may run as root, where claude's unattended mode needs a sandbox marker.
    sandbox_.Env().Set("IS_SANDBOX", "1");
    tool_ = qv::testkit::InstallFakeTool(sandbox_.Bin(), "claude", kScenario);
  }

  // Puts the binary in front of the flags and the frames file behind them, so a test passes only
  // the flags it cares about.
  ToolRun Tool(std::vector<std::string> args, const std::string& frames) {
    const std::string path = sandbox_.Join("frames.jsonl");
    qv::testkit::WriteFile(path, frames);
    args.insert(args.begin(), QV_CONVERSATION_TOOL);
    args.push_back(path);
    process::Command cmd;
    cmd.Argv = args;
    auto out = process::Output(qv::base::Context::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Message();
    ToolRun r{out->Status.Code, {}, out->Err};
    for (auto& l : qv::base::text::Split(out->Out, "\n")) {
      if (!l.empty()) r.Lines.push_back(l);
    }
    return r;
  }
  std::string Workspace() const { return sandbox_.Join("ws"); }

  qv::testkit::Sandbox sandbox_;
  qv::testkit::FakeTool tool_;
};

TEST_F(ConversationToolTest, RunsTurnsOneAfterAnother) {
  // Four lines: a turn, text that isn't JSON, a blank line and a second turn that names the first
  // one's session. The bad line must not stop the turn after it.
  auto r = Tool(
      {"--workspace-root", Workspace(), "--model", "m1"},
      R"({"type":"CONVERSATION_TURN","conversationId":5,"turnId":1,"content":"hello","systemPrompt":"You are A.","agentVersionId":7})"
      "\nnot json\n\n"
      R"({"type":"CONVERSATION_TURN","conversationId":5,"turnId":2,"content":"again","cliSessionRef":"sess-A","dispatchAttempt":2})"
      "\n");
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::vector<std::string> kinds;
  for (const std::string& line : r.Lines) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    // A decodeError line has no "type", so it needs a label of its own to take its place in the
    // order.
    kinds.push_back(v->contains("decodeError") ? "decodeError" : (*v)["type"].get<std::string>());
  }
  // Seven lines in all: two events and an ack for each turn with one decode error between them.
  // The blank line leaves no trace.
  EXPECT_THAT(kinds, ElementsAre("CONVERSATION_TURN_EVENT", "CONVERSATION_TURN_EVENT",
                                 "CONVERSATION_TURN_ACK", "decodeError", "CONVERSATION_TURN_EVENT",
                                 "CONVERSATION_TURN_EVENT", "CONVERSATION_TURN_ACK"));
  // The comma after the 1 keeps the check from also matching 10 or 11.
  EXPECT_THAT(r.Lines[0], HasSubstr(R"("eventSeq":1,)"));
  // Compared as text, so key order and spacing are checked along with the values. There is no
  // dispatchAttempt, because the first frame had none; the second ack below returns the 2 it was
  // sent.
  EXPECT_EQ(
      r.Lines[2],
      R"({"conversationId":5,"error":"","replyMarkdown":"Hi there","sessionId":"sess-A","status":"SUCCESS","turnId":1,"type":"CONVERSATION_TURN_ACK"})");
  EXPECT_EQ(
      r.Lines[6],
      R"({"conversationId":5,"dispatchAttempt":2,"error":"","replyMarkdown":"Hi there","sessionId":"sess-A","status":"SUCCESS","turnId":2,"type":"CONVERSATION_TURN_ACK"})");
  EXPECT_THAT(r.Err, HasSubstr("conversation turn (fresh) conversationId=5 turnId=1"));
  // The second frame's cliSessionRef is what turns a fresh start into a resume.
  EXPECT_THAT(r.Err, HasSubstr("conversation turn (resume=sess-A) conversationId=5 turnId=2"));

  auto records = qv::testkit::ReadFakeToolRecords(tool_);
  ASSERT_EQ(records.size(), 2u);
  // The turns ran one after another, so the second record belongs to the second turn.
  EXPECT_THAT(records[1].Argv, Contains("--resume"));
  EXPECT_EQ(records[0].Cwd, Workspace() + "/conversations/conv_5");
  // Both turns belong to conversation 5 and add to the same file, one line each, oldest first.
  EXPECT_EQ(qv::testkit::ReadFile(Workspace() +
                                  "/conversations/conv_5/.quorvantel-conversation-history.jsonl"),
            "{\"user\":\"hello\",\"assistant\":\"Hi there\"}\n"
            "{\"user\":\"again\",\"assistant\":\"Hi there\"}\n");
}

// With a limit of 2 and slot 9 held, one slot is free for two turns that start together. Both must
// still succeed rather than be turned away.
TEST_F(ConversationToolTest, ParallelTurnsWaitForAHeldSlot) {
  auto r = Tool(
      {"--workspace-root", Workspace(), "--pool-limit", "2", "--hold-slot", "9", "--hold-ms", "100",
       "--parallel"},
      R"({"type":"CONVERSATION_TURN","conversationId":1,"turnId":11,"content":"a","systemPrompt":"P"})"
      "\n"
      R"({"type":"CONVERSATION_TURN","conversationId":2,"turnId":12,"content":"b","systemPrompt":"P"})"
      "\n");
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::vector<std::string> acks;
  for (const std::string& line : r.Lines) {
    // Event lines from the two turns may be mixed in any order, so only the acks are kept.
    if (line.find("CONVERSATION_TURN_ACK") == std::string::npos) continue;
    auto v = json::Parse(line);
    ASSERT_TRUE(v);
    acks.push_back(std::to_string((*v)["turnId"].get<int64_t>()) + ":" +
                   (*v)["status"].get<std::string>());
  }
  // Either turn may finish first, so the order is left open.
  EXPECT_THAT(acks, UnorderedElementsAre("11:SUCCESS", "12:SUCCESS"));
}

TEST_F(ConversationToolTest, UsageErrors) {
  // The helper still appends a frames file, so the missing workspace root is the only thing to
  // complain about.
  auto r = Tool({}, "");
  EXPECT_EQ(r.Code, 1);
  EXPECT_THAT(r.Lines, ElementsAre(R"({"error":"--workspace-root is required"})"));
  auto unknown = Tool(
      {"--workspace-root", Workspace(), "--provider", "no-such-agent"},
      R"({"type":"CONVERSATION_TURN","conversationId":1,"turnId":3,"content":"a","systemPrompt":"P"})"
      "\n");
  // An unknown provider is not a usage error: the turn gets a FAILED ack and the tool exits with
  // 0. The agent isn't started, so no event comes before that single line.
  EXPECT_EQ(unknown.Code, 0);
  ASSERT_EQ(unknown.Lines.size(), 1u);
  EXPECT_THAT(unknown.Lines[0], HasSubstr(R"("status":"FAILED")"));
}

}  // namespace
