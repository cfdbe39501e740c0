// The tool's command-line contract, driven as scripts outside the test suite drive it.
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/fake_ws_server.h"

namespace {

namespace process = qv::base::process;
namespace fs = qv::base::fs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the built tool as a child process and compares what it prints with literal lines, so key
// order and spacing are part of the check. Most tests go through RunTool, which hands over all
// input at once and returns when the process has ended. The dial test needs a live exchange: it
// starts the process itself, keeps the input pipe open and plays the server in this process. The
// HTTP tests likewise point the tool at a fake server running here.
struct Run {
  int Code;
  std::vector<std::string> Lines;
};

Run RunTool(std::vector<std::string> args, std::string input) {
  // The path set by the build becomes argv[0], so callers list only the subcommand and its flags.
  args.insert(args.begin(), QV_SERVER_PROTO_TOOL);
  process::Command cmd;
  cmd.Argv = args;
  cmd.StdIn = process::Stdio::Bytes(std::move(input));
  auto out = process::Output(qv::base::Context::Background(), cmd);
  EXPECT_TRUE(out) << out.error().Message();
  Run r{out->Status.Code, {}};
  for (auto& l : qv::base::text::Split(out->Out, "\n")) {
    // The newline after the last line leaves an empty piece when splitting; dropping it keeps the
    // line count equal to the lines printed.
    if (!l.empty()) r.Lines.push_back(l);
  }
  return r;
}

// Feeds one request per line and expects the answers in the same order. The last request names no
// known builder and has no args, which checks that the error concerns the name.
TEST(ServerProtoToolTest, Frames) {
  auto r = RunTool(
      {"frame"},
      R"({"builder":"AckFrame","args":[7]})"
      "\n"
      R"({"builder":"HeartbeatFrameWithFeatures","args":[2,[],[],["WORKITEM_WORKSPACE_CLEANUP"]]})"
      "\n"
      R"({"builder":"ResultFrameWithHandoffAndCheckpoint","args":[5,9,true,"ok","",{"to":"a","toType":"HUMAN"},3,"sha256:x"]})"
      "\n"
      R"({"builder":"NormalizeResultFrame","args":[{"type":"TASK_RESULT","success":true,"checkpointReceiptVersion":1}]})"
      "\n"
      R"({"builder":"ConversationTurnEventFrames","args":[1,2,0,3,"t","{}"]})"
      "\n"
      R"({"builder":"HandoffPayloadFromFile","args":["/nonexistent/p.json","/nonexistent/r.json"]})"
      "\n"
      R"({"builder":"Nope"})"
      "\n");
  // The status is 0 although the last line failed: errors in frame mode belong to their line.
  EXPECT_EQ(r.Code, 0);
  // Frames have their keys in alphabetical order, while "payload" before "exists" shows the
  // insertion order of the tool's own lines.
  EXPECT_THAT(
      r.Lines,
      ElementsAre(
          R"({"dispatchId":7,"type":"TASK_ACK"})",
          R"({"maxConcurrentDispatches":2,"protocolFeatures":["WORKITEM_WORKSPACE_CLEANUP"],"runningConversationTurnIds":[],"runningDispatchIds":[],"type":"HEARTBEAT"})",
          R"({"checkpointReceiptVersion":1,"checkpointSeq":3,"checkpointSha256":"sha256:x","dispatchId":5,"error":"","handoff":{"to":"a","toType":"HUMAN"},"resultSummary":"ok","success":true,"type":"TASK_RESULT","workitemId":9})",
          R"({"changed":true,"frame":{"success":true,"type":"TASK_RESULT"}})",
          R"({"chunkCount":1,"chunkIndex":0,"conversationId":1,"dispatchAttempt":0,"eventSeq":3,"eventType":"t","payloadFragment":"{}","turnId":2,"type":"CONVERSATION_TURN_EVENT"})",
          R"({"payload":null,"exists":false})", R"({"error":"unknown builder Nope"})"));
}

TEST(ServerProtoToolTest, Outbox) {
  auto tmp = fs::TempDir::New("outbox-tool").value();
  // The same script runs against a directory and against the empty root, so both modes must give
  // identical answers.
  for (std::string root : {tmp.Path(), std::string()}) {
    // Id 12 is put before id 7, yet the list must show 7 first, which pins ordering by id. The
    // refused put with id 0 must leave no record behind.
    auto r =
        RunTool({"outbox", "--root", root}, R"({"op":"put","id":12,"frame":{"type":"TASK_RESULT"}})"
                                            "\n"
                                            R"({"op":"put","id":7,"frame":{"type":"TASK_PAUSED"}})"
                                            "\n"
                                            R"({"op":"put","id":0,"frame":{}})"
                                            "\n"
                                            R"({"op":"list"})"
                                            "\n"
                                            R"({"op":"delete","id":12})"
                                            "\n"
                                            R"({"op":"has","id":12})"
                                            "\n");
    EXPECT_THAT(
        r.Lines,
        ElementsAre(
            R"({"ok":true})", R"({"ok":true})", R"({"error":"dispatch id must be positive"})",
            R"({"records":[{"dispatchId":7,"frame":{"type":"TASK_PAUSED"}},{"dispatchId":12,"frame":{"type":"TASK_RESULT"}}]})",
            R"({"ok":true})", R"({"has":false})"))
        << root;
  }
}

TEST(ServerProtoToolTest, ServerAPI) {
  qv::testkit::FakeHttpServer server;
  server.Respond("POST", "/api/daemon/runtimes/register",
                 qv::testkit::FakeResponse::Json(200, R"({"runtimeId":"rt_9"})"));
  // A 204 without a body is the server's way to say that no dispatch is waiting; the tool must
  // turn it into "dispatch":null.
  server.Respond("POST", "/api/daemon/runtimes/rt/dispatches/claim",
                 qv::testkit::FakeResponse::Text(204, ""));
  // The two extra slashes exercise the trimming of the base URL.
  auto reg = RunTool({"serverapi", "--base", server.Url() + "//", "--op", "register", "--body",
                      R"({"executorId":"9"})"},
                     "");
  EXPECT_EQ(reg.Code, 0);
  EXPECT_THAT(reg.Lines, ElementsAre(R"({"ok":true,"runtimeId":"rt_9"})"));
  auto claim = RunTool(
      {"serverapi", "--base", server.Url(), "--op", "claim", "--body", R"({"runtimeId":"rt"})"},
      "");
  EXPECT_THAT(claim.Lines, ElementsAre(R"({"ok":true,"dispatch":null})"));
  // No route is registered for this path, so the fake server answers 404. The error must name the
  // method, the path with dispatch id 4 taken from the assignment, the status and the reply text.
  auto fail = RunTool({"serverapi", "--base", server.Url(), "--op", "complete", "--body",
                       R"({"assignment":{"dispatchId":"4"},"state":"completed"})"},
                      "");
  EXPECT_EQ(fail.Code, 1);
  EXPECT_THAT(
      fail.Lines,
      ElementsAre(R"({"error":"POST /api/daemon/dispatches/4/complete returned 404: no route"})"));
}

TEST(ServerProtoToolTest, Dial) {
  // Carries what the server read over to the test thread; get() below blocks until it has arrived.
  std::promise<std::string> echoed;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(
        R"({"type":"TASK_DISPATCH","dispatchId":41,"tenantId":1,"workitemId":2,"checksum":"sha256:ab"})");
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":41})");
    // The id is a string where the decoder wants a number, so this message has a readable type but
    // fails to decode.
    s.Send(R"({"type":"TASK_PAUSE","dispatchId":"41"})");
    s.Send(R"({"type":"SOMETHING_NEW"})");
    s.Send(R"(not json)");
    auto msg = s.Read();
    // If the read fails, an empty string is delivered, so the test fails on the comparison instead
    // of waiting forever.
    echoed.set_value(msg.value_or(""));
    // Closing with code 4001 is what makes the tool's last line say "replaced":true.
    s.Close(4001, "replaced");
  });
  process::Command cmd;
  cmd.Argv = {QV_SERVER_PROTO_TOOL, "dial", "--url",   server.Url(),
              "--executor-id",      "7",    "--token", "tok"};
  // The pipe is never closed before Wait, so the session has to end through the server's close and
  // not through the end of input.
  cmd.StdIn = process::Stdio::MakePipe();
  std::mutex mu;
  std::string out;
  // A chunk need not end at a line break, so chunks are only appended here and split into lines
  // after the process has ended.
  cmd.StdOut = process::Stdio::Writer([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
  });
  auto proc = process::Start(std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE((*proc)->Stdin()->Write("{\"type\":\"HEARTBEAT\"}\n"));
  // The message arrives with a newline after the JSON, so SendJSON adds one on the wire.
  EXPECT_EQ(echoed.get_future().get(), "{\"type\":\"HEARTBEAT\"}\n");
  auto status = (*proc)->Wait();
  // The tool ends although its input is still open, which checks that it does not wait for its
  // input thread.
  EXPECT_EQ(status.Code, 0);
  std::vector<std::string> lines;
  for (auto& l : qv::base::text::Split(out, "\n")) {
    if (!l.empty()) lines.push_back(l);
  }
  // One line for the connection, five for the messages and one for the close.
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], R"({"connected":true})");
  EXPECT_THAT(lines[1],
              HasSubstr(R"({"type":"TASK_DISPATCH","assignment":{"dispatchId":"41","attempt":0,)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("sha256":"ab")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("provider":"claude")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("runtimeId":"rt_claude_default")"));
  // The server sent no "accepted" key, and that counts as accepted.
  EXPECT_EQ(lines[2], R"({"type":"TASK_RESULT_ACK","dispatchId":41,"accepted":true})");
  EXPECT_THAT(lines[3], HasSubstr(R"({"type":"TASK_PAUSE","error":)"));
  EXPECT_EQ(lines[4], R"({"type":"SOMETHING_NEW"})");
  EXPECT_THAT(lines[5], HasSubstr(R"({"type":"","error":)"));
  EXPECT_EQ(lines[6], R"({"closed":true,"replaced":true})");
}

TEST(ServerProtoToolTest, DialFailure) {
  // Nothing is expected to listen on port 1. Only the start of the message is compared, since the
  // reason after it comes from the system; it also shows that /ws/executor is appended to the URL.
  auto r =
      RunTool({"dial", "--url", "ws://127.0.0.1:1", "--executor-id", "7", "--token", "tok"}, "");
  EXPECT_EQ(r.Code, 1);
  ASSERT_EQ(r.Lines.size(), 1u);
  EXPECT_THAT(r.Lines[0], HasSubstr(R"({"error":"dial ws://127.0.0.1:1/ws/executor: )"));
}

}  // namespace
