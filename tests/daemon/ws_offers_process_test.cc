// Offers a server makes over the WebSocket session that the daemon must not simply run: a
// dispatch that already ended here, and one whose server paths would send the executor token to
// another host. Driven against the built executable.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"
#include "base/process_group.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/fake_ws_server.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
namespace fs = qv::base::fs;
namespace process = qv::base::process;
using namespace qv::tests::daemon;

// How often `what` occurs in text.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The frames a session read, heartbeats and progress left out, with a way to wait for them.
class Frames {
 public:
  // Reads until `n` frames have come; false when the connection ended first.
  bool ReadUntil(qv::testkit::FakeWsSession& s, size_t n) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (got_.size() >= n) return true;
      }
      auto m = s.Read();
      if (!m) return false;
      json f = json::parse(*m);
      if (f["type"] == "HEARTBEAT" || f["type"] == "TASK_PROGRESS") continue;
      std::lock_guard lk(mu_);
      got_.push_back(std::move(f));
    }
  }
  std::vector<json> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<json> got_;
};

// A dispatch that ran to its end and whose outcome the server acknowledged, offered again, is
// answered with that outcome: it is neither prepared nor delivered a second time. What its agent
// left running outside its process group ended with the dispatch, and was reaped.
TEST(WsOffersProcess, AFinishedDispatchOfferedAgainIsAnsweredAndLeavesNothingRunning) {
  qv::testkit::Sandbox sb;
  const std::string ws_root = sb.Home() + "/quorvantel_workspaces";
  const std::string detached_pid = sb.Home() + "/detached.pid";
  qv::testkit::FakeHttpServer packages;
  const std::string offer = ServeOneStepDispatch(packages, sb).dump();
  Frames seen;
  std::promise<void> acked;
  std::shared_future<void> acked_seen = acked.get_future().share();
  std::mutex mu;
  // Whether the process the agent detached was still there (alive or a zombie) when the result
  // came.
  std::optional<bool> detached_there;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(offer);
    if (!seen.ReadUntil(s, 2)) return;  // TASK_ACK, TASK_RESULT
    {
      std::lock_guard lk(mu);
      pid_t pid = 0;
      unsigned long long start = 0;
      if (std::sscanf(fs::ReadFile(detached_pid).value_or("").c_str(), "%d %llu", &pid, &start) ==
          2) {
        auto now = process::StartTime(pid);
        detached_there = now && *now == start;
      }
    }
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    acked_seen.wait_for(kLineTimeout);
    s.Send(offer);  // the same attempt once more, after its outcome was acknowledged
    if (!seen.ReadUntil(s, 4)) return;
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    while (s.Read()) {
    }
  });
  std::vector<std::string> env = FakeClaude(sb);
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  env.push_back("FAKE_CLAUDE_DETACH=" + detached_pid);
  Daemon d(sb, env);
  const bool first_acked = d.WaitFor("ws result acknowledged dispatchId=5");
  acked.set_value();
  ASSERT_TRUE(first_acked) << d.Log();
  ASSERT_TRUE(d.WaitFor("ws dispatch already finished dispatchId=5 attempt=1")) << d.Log();
  ASSERT_TRUE(d.WaitFor("ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();

  const std::vector<json> got = seen.Got();
  ASSERT_EQ(got.size(), 4u) << d.Log();
  EXPECT_EQ(got[0], (json{{"type", "TASK_ACK"}, {"dispatchId", 5}}));
  EXPECT_EQ(got[1]["type"], "TASK_RESULT");
  EXPECT_EQ(got[1]["success"], true) << got[1];
  EXPECT_EQ(got[2], got[0]);
  // The very outcome the attempt ended with.
  EXPECT_EQ(got[3], got[1]);

  const std::string events = qv::testkit::ReadFile(
      ws_root + "/t/3/workitems/11/dispatches/5/attempt-1/state/events.jsonl");
  EXPECT_EQ(Count(events, R"("type":"dispatch.prepare_started")"), 1u) << events;
  EXPECT_EQ(Count(events, R"("type":"dispatch.completed")"), 1u) << events;
  const std::string log = d.Log();
  EXPECT_EQ(Count(log, "ws dispatch completed dispatchId=5"), 1u) << log;

  // Ended and reaped before the outcome was sent: no process, not even a zombie, was left.
  std::lock_guard lk(mu);
  ASSERT_TRUE(detached_there.has_value()) << "the agent wrote no pid";
  EXPECT_FALSE(*detached_there);
  EXPECT_TRUE(qv::base::text::Contains(log, "dispatch ended leftover processes=1 dispatchId=5"))
      << log;
}

// A server path that would carry the executor token to another host refuses the dispatch as it
// is read: the failed outcome says why, and nothing was downloaded, stored or run.
TEST(WsOffersProcess, AServerPathLeadingElsewhereIsRefusedBeforeAnythingRuns) {
  qv::testkit::Sandbox sb;
  const std::string ws_root = sb.Home() + "/quorvantel_workspaces";
  qv::testkit::FakeHttpServer packages;
  json frame = ServeOneStepDispatch(packages, sb);
  frame["artifactUploadPath"] = "@127.0.0.2:" + std::to_string(packages.Port()) + "/steal";
  const std::string offer = frame.dump();
  Frames seen;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(offer);
    if (!seen.ReadUntil(s, 1)) return;
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    while (s.Read()) {
    }
  });
  std::vector<std::string> env = FakeClaude(sb);
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  Daemon d(sb, env);
  ASSERT_TRUE(d.WaitFor("ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();

  const std::vector<json> got = seen.Got();
  ASSERT_EQ(got.size(), 1u) << d.Log();
  EXPECT_EQ(got[0]["type"], "TASK_RESULT");
  EXPECT_EQ(got[0]["success"], false);
  const std::string refused = R"(invalid dispatch: artifactUploadPath: path "@127.0.0.2:)";
  EXPECT_TRUE(qv::base::text::Contains(got[0].value("error", ""), refused)) << got[0];
  EXPECT_TRUE(packages.Requests().empty());
  EXPECT_FALSE(fs::Exists(ws_root + "/t"));
  EXPECT_FALSE(fs::Exists(ws_root + "/.server-assignments"));
  const std::string log = d.Log();
  EXPECT_FALSE(qv::base::text::Contains(log, "dispatch state=RUNNING")) << log;
  EXPECT_FALSE(qv::base::text::Contains(log, kExecutorToken)) << log;
}

}  // namespace
