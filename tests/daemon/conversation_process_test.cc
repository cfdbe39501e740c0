// Conversation turns that the server sends over the WebSocket session, run by the built
// executable with a fake agent tool.
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"
#include "tests/testkit/fake_ws_server.h"

namespace {

using nlohmann::json;
namespace fs = qv::base::fs;
using namespace qv::tests::daemon;
using ::testing::HasSubstr;

constexpr const char* kReplyScenario = R"(expect "type":"user"
record
stdout {"type":"system","subtype":"init","session_id":"sess-A","model":"m1"}
stdout {"type":"assistant","message":{"role":"assistant","model":"m1","content":[{"type":"text","text":"Reply from fake agent"}]}}
stdout {"type":"result","subtype":"success","session_id":"sess-A","result":"Reply from fake agent","is_error":false}
)";

json Turn(int turn_id, const std::string& prompt, const std::string& content) {
  return {{"type", "CONVERSATION_TURN"}, {"conversationId", 7},    {"turnId", turn_id},
          {"content", content},          {"systemPrompt", prompt}, {"agentVersionId", 3}};
}

// A history whose last append was cut short (a full disk, a kill) keeps the conversation going:
// the next turn's line is not glued onto the piece, and a turn whose system prompt changed starts
// a fresh session carrying the exchanges that survived.
TEST(ConversationProcess, AHistoryAppendCutShortBreaksNoLaterTurn) {
  qv::testkit::Sandbox sb;
  const std::string dir = sb.Home() + "/quorvantel_workspaces/conversations/conv_7";
  ASSERT_TRUE(fs::MakeDirs(dir, 0755));
  qv::testkit::WriteFile(dir + "/.quorvantel-system-prompt", "You are A.", 0600);
  const std::string history = dir + "/.quorvantel-conversation-history.jsonl";
  const std::string first = R"({"user":"message 1","assistant":"Reply from fake agent"})"
                            "\n";
  qv::testkit::WriteFile(history, first + R"({"user":"message 2","assistant":"Reply from fake age)",
                         0600);
  const qv::testkit::FakeTool tool =
      qv::testkit::InstallFakeTool(sb.Bin(), "claude", kReplyScenario);

  std::vector<json> acks;
  std::promise<void> answered;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    auto ack_of = [&](int turn_id) {
      while (auto m = s.Read()) {
        json f = json::parse(*m);
        if (f["type"] == "CONVERSATION_TURN_ACK" && f["turnId"] == turn_id) {
          acks.push_back(f);
          return true;
        }
      }
      return false;
    };
    s.Send(Turn(1, "You are A.", "message 3").dump());
    if (!ack_of(1)) return;
    s.Send(Turn(2, "You are B.", "message 4").dump());
    if (!ack_of(2)) return;
    answered.set_value();
    while (s.Read()) {
    }
  });
  std::vector<std::string> env = {"IS_SANDBOX=1"};
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  Daemon d(sb, env);
  ASSERT_EQ(answered.get_future().wait_for(kLineTimeout), std::future_status::ready) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();

  ASSERT_EQ(acks.size(), 2u) << d.Log();
  for (const json& ack : acks) EXPECT_EQ(ack["status"], "SUCCESS") << ack;
  EXPECT_EQ(qv::testkit::ReadFile(history),
            first + R"({"user":"message 3","assistant":"Reply from fake agent"})"
                    "\n"
                    R"({"user":"message 4","assistant":"Reply from fake agent"})"
                    "\n");
  // The fresh session of the changed prompt was told the surviving exchanges.
  const auto runs = qv::testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(runs.size(), 2u);
  std::string told;
  for (const std::string& line : runs[1].StdinLines) told += line;
  EXPECT_THAT(told, HasSubstr("User: message 1"));
  EXPECT_THAT(told, HasSubstr("User: message 3"));
}

}  // namespace
