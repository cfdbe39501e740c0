// Drives the quorvantel-daemon executable: mode selection, start-up failures, the local API with
// its control token, the queue directory, and orderly stops.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/support/recovery_attempts.h"
#include "tests/support/git_repos.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/fake_ws_server.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
namespace process = qv::base::process;
namespace fs = qv::base::fs;
using namespace std::chrono_literals;

using namespace qv::tests::daemon;

TEST(DaemonProcess, SelfCheckModes) {
  qv::testkit::Sandbox sb;
  const struct {
    std::vector<std::string> Args;
    int Code;
    std::string Log;
  } cases[] = {
      {{"--self-check"}, 0, ""},
      {{"service", "install", "--self-check"}, 0, ""},
      {{"--self-check", "--expected-version", "0.0.0"}, 1, "self-check failed: expected version"},
      {{"--expected-version"}, 1, "self-check failed: --expected-version requires a value"},
      {{"service"}, 1, "Usage: quorvantel-daemon service <command>"},
  };
  for (const auto& c : cases) {
    process::Command cmd;
    cmd.Argv = {QV_DAEMON_BIN};
    cmd.Argv.insert(cmd.Argv.end(), c.Args.begin(), c.Args.end());
    cmd.Env = std::vector<std::string>{"HOME=" + sb.Home(), "PATH=/usr/bin:/bin"};
    auto out = process::Output(qv::Context::Background(), std::move(cmd));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Status.Code, c.Code) << out->Err;
    if (c.Code == 0) {
      json id = json::parse(out->Out);
      EXPECT_EQ(id["package"], "quorvantel");
      EXPECT_EQ(id.size(), 5u);
    } else {
      EXPECT_TRUE(qv::base::text::Contains(out->Err, c.Log)) << out->Err;
    }
  }
  // The self-check won over "service install": no unit file, no lock, no token.
  EXPECT_FALSE(fs::Exists(sb.Home() + "/.config"));
  EXPECT_FALSE(fs::Exists(sb.Home() + "/.quorvantel"));
}

TEST(DaemonProcess, PortZeroIsTheRealPortEverywhere) {
  qv::testkit::Sandbox sb;
  // Listing the runtimes runs the agent tool's version probe: a child of the daemon.
  qv::testkit::WriteFile(
      sb.Bin() + "/claude",
      "#!/bin/sh\nprintf '%s' \"$QUORVANTEL_LOCAL_API_ADDR\" > \"$HOME/child-addr\"\n"
      "echo '2.1.0 (Claude Code)'\n",
      0755);
  Daemon d(sb);
  const std::string addr = d.Listening();
  ASSERT_FALSE(addr.empty()) << d.Log();
  EXPECT_NE(addr, "127.0.0.1:0");

  auto health = d.Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  json h = json::parse(health->body);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["updateState"], "disabled");

  auto rt = d.Client().Get("/runtimes", Bearer(ControlToken(sb)));
  ASSERT_TRUE(rt);
  ASSERT_EQ(rt->status, 200) << rt->body;
  json runtimes = json::parse(rt->body);
  ASSERT_EQ(runtimes.size(), 1u);
  EXPECT_EQ(runtimes[0]["provider"], "claude");
  EXPECT_EQ(runtimes[0]["available"], true);
  EXPECT_EQ(qv::testkit::ReadFile(sb.Home() + "/child-addr"), addr);

  d.Signal(SIGTERM);
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();
}

TEST(DaemonProcess, ControlRoutesNeedTheControlToken) {
  qv::testkit::Sandbox sb;
  Daemon d(sb);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  const std::string token = ControlToken(sb);
  ASSERT_EQ(token.size(), 64u);
  const struct {
    std::string Method;
    std::string Path;
  } routes[] = {
      {"GET", "/runtimes"},
      {"GET", "/dispatches"},
      {"GET", "/dispatches/7"},
      {"GET", "/dispatches/7/events"},
      {"GET", "/dispatches/7/artifacts"},
      {"POST", "/dispatches/7/cancel"},
      {"POST", "/dispatches/local"},
  };
  for (const auto& r : routes) {
    // A wrong token of the same length: its first character differs from the real one's.
    std::string wrong = (token[0] == '0' ? "1" : "0") + token.substr(1);
    for (const httplib::Headers& h : {httplib::Headers{}, Bearer(wrong)}) {
      auto res = r.Method == "GET" ? d.Client().Get(r.Path, h)
                                   : d.Client().Post(r.Path, h, "{}", "application/json");
      ASSERT_TRUE(res) << r.Path;
      EXPECT_EQ(res->status, 401) << r.Method << " " << r.Path;
    }
  }
  auto ok = d.Client().Get("/dispatches", Bearer(token));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "[]\n");
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// Assignments without a tenant cannot be given an attempt tree: the engine refuses them.
TEST(DaemonProcess, WorkThatCannotRunFailsClearly) {
  qv::testkit::Sandbox sb;
  const std::string queue = sb.Home() + "/quorvantel_workspaces/assignments";
  // A claim left by a stopped daemon, named so that its log line carries the executor token.
  qv::testkit::WriteFile(queue + "/" + kExecutorToken + ".claimed", R"({"dispatchId":"s1"})");
  Daemon d(sb, {"QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  // The assignment loop starts before the listening line is logged, so the requeue may come
  // first.
  if (!qv::base::text::Contains(d.Log(), "assignment queue claim requeued")) {
    ASSERT_TRUE(d.WaitFor("assignment queue claim requeued")) << d.Log();
  }
  EXPECT_TRUE(qv::base::text::Contains(d.Log(), "/[REDACTED].claimed")) << d.Log();
  qv::testkit::DropFile(queue + "/q1.json", R"({"dispatchId":"q1","attempt":1})");
  ASSERT_TRUE(d.WaitFor("dispatch state=FAILED dispatchId=q1")) << d.Log();
  EXPECT_TRUE(qv::base::text::Contains(d.Last(), "tenant ID is required"));

  auto local = d.Client().Post("/dispatches/local", Bearer(ControlToken(sb)),
                               R"({"dispatchId":"l1","attempt":1})", "application/json");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 500);
  EXPECT_TRUE(qv::base::text::Contains(local->body, "tenant ID is required")) << local->body;

  auto list = d.Client().Get("/dispatches/l1", Bearer(ControlToken(sb)));
  ASSERT_TRUE(list);
  EXPECT_EQ(json::parse(list->body)["state"], "failed");
  // The per-dispatch routes reach the daemon's sink: a cancel of the finished dispatch keeps
  // its final state; a dispatch this process never saw is not known.
  const struct {
    std::string Method, Path;
    int Status;
    std::string Body;
  } sink_routes[] = {
      {"GET", "/dispatches/zz/events", 500,
       R"({"error":"dispatch zz is not known locally"})"
       "\n"},
      {"POST", "/dispatches/l1/cancel", 202,
       R"({"status":"accepted"})"
       "\n"},
      {"GET", "/dispatches/l1", 200,
       R"({"dispatchId":"l1","state":"failed","attempt":1})"
       "\n"},
  };
  for (const auto& r : sink_routes) {
    auto res = r.Method == "GET"
                   ? d.Client().Get(r.Path, Bearer(ControlToken(sb)))
                   : d.Client().Post(r.Path, Bearer(ControlToken(sb)), "{}", "application/json");
    ASSERT_TRUE(res) << r.Path;
    EXPECT_EQ(res->status, r.Status) << r.Method << " " << r.Path;
    EXPECT_EQ(res->body, r.Body) << r.Method << " " << r.Path;
  }
  // The pass logs its error after renaming the file.
  ASSERT_TRUE(d.WaitFor("assignment loop: execute dispatch: tenant ID is required")) << d.Log();
  EXPECT_TRUE(fs::Exists(queue + "/q1.failed"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), kExecutorToken));
}

TEST(DaemonProcess, StartUpFailures) {
  // A second daemon of the same executor leaves the first serving.
  {
    qv::testkit::Sandbox sb;
    Daemon first(sb);
    ASSERT_FALSE(first.Listening().empty()) << first.Log();
    Daemon second(sb);
    const process::ExitStatus st = second.Wait();
    EXPECT_EQ(st.Code, 1);
    EXPECT_TRUE(
        qv::base::text::Contains(second.Log(), "start runtime: runtime for executor exec-1"))
        << second.Log();
    auto health = first.Client().Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait().Code, 0);
  }
  // A taken port.
  {
    qv::testkit::Sandbox sb;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Daemon d(sb, {"QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    EXPECT_EQ(d.Wait().Code, 1);
    EXPECT_TRUE(qv::base::text::Contains(d.Log(), "listen local api: ")) << d.Log();
    ::close(fd);
  }
}

TEST(DaemonProcess, AdaptiveCapacityIsClamped) {
  qv::testkit::Sandbox sb;
  Daemon d(sb, {"QUORVANTEL_ADAPTIVE_CONCURRENCY=true", "QUORVANTEL_MAX_CONCURRENT_DISPATCHES=25"});
  ASSERT_TRUE(d.WaitFor("runtime capacity ")) << d.Log();
  EXPECT_TRUE(qv::base::text::Contains(
      d.Last(), "runtime capacity effective=10 configuredMax=25 adaptive=true"))
      << d.Last();
  ASSERT_FALSE(d.Listening().empty());
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0);
}

TEST(DaemonProcess, WebSocketSessionReplaysTakesAcknowledgementsAndStopsWhenReplaced) {
  qv::testkit::Sandbox sb;
  const std::string record = sb.Home() + "/quorvantel_workspaces/.outbox/task-results/7.json";
  qv::testkit::WriteFile(
      record,
      R"({"dispatchId":7,"frame":{"dispatchId":7,"resultSummary":"done","success":true,"type":"TASK_RESULT"}})",
      0600);
  std::promise<void> acked;
  std::shared_future<void> acked_seen = acked.get_future().share();
  std::mutex mu;
  std::vector<std::string> first;
  int pongs = 0;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) got.push_back(s.Read().value_or("<none>"));
    for (const char* junk : {"not json", "[1,2]", R"({"dispatchId":7})", R"({"type":7})",
                             R"({"type":"TASK_RESULT_ACK","dispatchId":"7"})"}) {
      s.Send(junk);
    }
    s.Ping();
    s.SendFragmented(R"({"type":"TASK_RESULT_ACK","dispatchId":7})", 12);
    // Heartbeats come every 100 ms; the pong is seen while reading them.
    for (int i = 0; i < 1200 && s.Pongs() == 0 && s.Read(); ++i) {
    }
    {
      std::lock_guard lk(mu);
      first = got;
      pongs = s.Pongs();
    }
    acked_seen.wait_for(kLineTimeout);
    s.Close(4001, "replaced");
  });
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=" + server.Url(),
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken,
                "QUORVANTEL_SERVER_HEARTBEAT_INTERVAL_MS=100"});
  const bool saw_ack = d.WaitFor("ws result acknowledged dispatchId=7");
  acked.set_value();
  ASSERT_TRUE(saw_ack) << d.Log();
  EXPECT_FALSE(fs::Exists(record));
  ASSERT_TRUE(d.WaitFor("ws executor connection replaced; stopping runtime executorId=exec-1"))
      << d.Log();
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();

  std::lock_guard lk(mu);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(json::parse(first[0])["dispatchId"], 7);
  EXPECT_EQ(json::parse(first[1])["type"], "HEARTBEAT");
  EXPECT_EQ(json::parse(first[1])["protocolFeatures"], json::array({"WORKITEM_WORKSPACE_CLEANUP"}));
  EXPECT_GE(pongs, 1);
  const std::string log = d.Log();
  EXPECT_TRUE(qv::base::text::Contains(log, "ws frame received type= size=16")) << log;
  EXPECT_TRUE(qv::base::text::Contains(log, "ws result ack decode: ")) << log;
  // One connection only: no redial after the replacement.
  ASSERT_EQ(server.Targets().size(), 1u);
  EXPECT_TRUE(qv::base::text::Contains(server.Targets()[0], "token=exec-tok%2Ben1"));
  EXPECT_FALSE(qv::base::text::Contains(log, kExecutorToken));
  EXPECT_FALSE(qv::base::text::Contains(log, "exec-tok%2Ben1"));
}

// A dispatch offered over the session is acknowledged, runs the agent with live progress, ends
// with one outcome that is kept until the server acknowledges it, and is not run again when
// offered again meanwhile.
TEST(DaemonProcess, WebSocketDispatchEndsWithOneDurableOutcome) {
  qv::testkit::Sandbox sb;
  const std::string ws_root = sb.Home() + "/quorvantel_workspaces";
  const std::string record = ws_root + "/.outbox/task-results/5.json";
  const std::string stored = ws_root + "/.server-assignments/5-attempt-1.json";
  qv::testkit::FakeHttpServer packages;
  json frame = ServeOneStepDispatch(packages, sb);
  frame["packageRefreshPath"] = "/api/packages/5/refresh";
  const std::string offer = frame.dump();
  std::promise<void> acked;
  std::shared_future<void> acked_seen = acked.get_future().share();
  std::mutex mu;
  std::vector<json> got;  // every frame but heartbeats and progress
  int progress = 0;
  std::string record_before_ack;
  // Reads until `n` frames other than heartbeats and progress have come.
  auto read_until = [&](qv::testkit::FakeWsSession& s, size_t n) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (got.size() >= n) return true;
      }
      auto m = s.Read();
      if (!m) return false;
      json f = json::parse(*m);
      std::lock_guard lk(mu);
      if (f["type"] == "TASK_PROGRESS") ++progress;
      if (f["type"] == "HEARTBEAT" || f["type"] == "TASK_PROGRESS") continue;
      got.push_back(std::move(f));
    }
  };
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(offer);
    if (!read_until(s, 2)) return;  // TASK_ACK, TASK_RESULT
    {
      std::lock_guard lk(mu);
      record_before_ack = qv::testkit::ReadFile(record);
    }
    s.Send(offer);                  // the same attempt again
    if (!read_until(s, 4)) return;  // TASK_ACK, the stored TASK_RESULT again
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    acked_seen.wait_for(kLineTimeout);
    s.Close(4001, "replaced");
  });
  std::vector<std::string> env = FakeClaude(sb);
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  Daemon d(sb, env);
  const bool saw_ack = d.WaitFor("ws result acknowledged dispatchId=5");
  acked.set_value();
  ASSERT_TRUE(saw_ack) << d.Log();
  EXPECT_FALSE(fs::Exists(record));
  ASSERT_TRUE(d.WaitFor("ws executor connection replaced")) << d.Log();
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();

  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 4u) << d.Log();
  EXPECT_EQ(got[0], (json{{"type", "TASK_ACK"}, {"dispatchId", 5}}));
  EXPECT_EQ(got[1]["type"], "TASK_RESULT");
  EXPECT_EQ(got[1]["success"], true) << got[1] << d.Log();
  EXPECT_EQ(got[1]["workitemId"], 11);
  // The agent's own words reach the server.
  EXPECT_TRUE(qv::base::text::Contains(got[1].value("resultSummary", ""), "Step build is done."))
      << got[1];
  EXPECT_GE(progress, 1);
  // The agent ran in the attempt's tree.
  EXPECT_TRUE(fs::Exists(ws_root + "/t/3/workitems/11")) << d.Log();
  EXPECT_EQ(got[2]["type"], "TASK_ACK");
  EXPECT_EQ(got[3], got[1]);
  EXPECT_TRUE(qv::base::text::Contains(record_before_ack, R"("attempt":1)")) << record_before_ack;
  // Ran once, though offered twice.
  const std::string log = d.Log();
  const std::string ran = "ws dispatch completed dispatchId=5 success=true";
  ASSERT_TRUE(qv::base::text::Contains(log, ran)) << log;
  EXPECT_EQ(log.find(ran), log.rfind(ran)) << log;

  // The stored copy carries the absolute refresh URL with the token, for the owner's eyes only;
  // the log never shows the token.
  EXPECT_TRUE(qv::base::text::Contains(qv::testkit::ReadFile(stored),
                                       "http://127.0.0.1:" + std::to_string(server.Port()) +
                                           "/api/packages/5/refresh?token=exec-tok%2Ben1"));
  EXPECT_EQ(fs::Stat(stored).value().Mode, 0600u);
  EXPECT_FALSE(qv::base::text::Contains(log, kExecutorToken)) << log;
  EXPECT_FALSE(qv::base::text::Contains(log, "exec-tok%2Ben1")) << log;
}

// A disk that is full for a moment when a WebSocket dispatch stores its assignment and its
// outcome: both writes wait it out, and the server gets the one successful result.
TEST(DaemonProcess, WebSocketDispatchWaitsOutAFullDiskAtItsStoredFiles) {
  qv::testkit::Sandbox sb;
  qv::testkit::FakeHttpServer packages;
  const std::string offer = ServeOneStepDispatch(packages, sb).dump();
  std::mutex mu;
  std::vector<json> got;  // TASK_ACK and TASK_RESULT
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(offer);
    while (auto m = s.Read()) {
      json f = json::parse(*m);
      if (f["type"] != "TASK_ACK" && f["type"] != "TASK_RESULT") continue;
      std::lock_guard lk(mu);
      got.push_back(f);
      if (f["type"] == "TASK_RESULT") break;
    }
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    while (s.Read()) {
    }
  });
  std::vector<std::string> env = FakeClaude(sb);
  for (auto& e : WebSocketEnv(server)) env.push_back(std::move(e));
  env.push_back("QV_TEST_DISK_FULL=.server-assignments/:3,.outbox/task-results/:3:0:EMFILE");
  Daemon d(sb, env);
  ASSERT_TRUE(d.WaitFor("ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 2u) << d.Log();
  EXPECT_EQ(got[1]["success"], true) << got[1] << d.Log();
  const std::string log = d.Log();
  for (const char* path : {".server-assignments/5-attempt-1.json", ".outbox/task-results/5.json"}) {
    EXPECT_TRUE(qv::base::text::Contains(log, path)) << path << "\n" << log;
  }
  EXPECT_TRUE(qv::base::text::Contains(log, "durable write waits for resources")) << log;
}

// Whether pid is gone: no such process, or one that has ended and waits for its reaping.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat;
  try {
    stat = qv::testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;  // reaped since the check above
  }
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// A stop in the middle of a WebSocket dispatch ends the agent and what it started, and the daemon
// exits cleanly.
TEST(DaemonProcess, StopDuringAWebSocketDispatchLeavesNoAgentBehind) {
  qv::testkit::Sandbox sb;
  qv::testkit::FakeHttpServer packages;
  const std::string offer = ServeOneStepDispatch(packages, sb).dump();
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(offer);
    while (s.Read()) {
    }
  });
  const std::string pids = sb.Home() + "/agent.pids";
  const std::string detached_pid = sb.Home() + "/detached.pid";
  std::vector<std::string> env = FakeClaude(sb);
  env.push_back("FAKE_CLAUDE_HANG=" + pids);
  // The agent also leaves a child in a session of its own, out of reach of its group's kill.
  env.push_back("FAKE_CLAUDE_DETACH=" + detached_pid);
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  Daemon d(sb, env);
  ASSERT_TRUE(d.WaitFor("dispatch state=RUNNING dispatchId=5")) << d.Log();
  // The agent announces itself once its child runs; the bound only guards a broken run.
  const auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
  while (!fs::Exists(pids) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::Exists(pids)) << d.Log();
  pid_t agent = 0, child = 0, detached = 0;
  ASSERT_EQ(std::sscanf(qv::testkit::ReadFile(pids).c_str(), "%d %d", &agent, &child), 2);
  ASSERT_EQ(std::sscanf(qv::testkit::ReadFile(detached_pid).c_str(), "%d", &detached), 1);

  d.Signal(SIGTERM);
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();
  EXPECT_TRUE(ProcessGone(agent)) << agent;
  EXPECT_TRUE(ProcessGone(child)) << child;
  EXPECT_TRUE(ProcessGone(detached)) << detached;
  if (!ProcessGone(detached)) ::kill(detached, SIGKILL);
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
  if (!ProcessGone(agent)) ::kill(agent, SIGKILL);
}

// A daemon that dies the moment its "TASK_ACK" is out had stored the dispatch before writing it:
// the next daemon resumes the dispatch once the server grants its recovery claim, runs it once,
// and the result reaches the server.
TEST(DaemonProcess, AnAcknowledgedWebSocketDispatchSurvivesADeathAtItsAcknowledgement) {
#ifndef QV_CRASH_POINTS
  GTEST_SKIP() << "crash points are not compiled into this build";
#endif
  qv::testkit::Sandbox sb;
  const std::string ws_root = sb.Home() + "/quorvantel_workspaces";
  qv::testkit::FakeHttpServer packages;
  const std::string offer = ServeOneStepDispatch(packages, sb).dump();
  std::mutex mu;
  std::vector<std::vector<json>> lives;  // per connection: every frame but heartbeats and progress
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    size_t life = 0;
    {
      std::lock_guard lk(mu);
      life = lives.size();
      lives.emplace_back();
    }
    if (life == 0) s.Send(offer);
    while (auto m = s.Read()) {
      json f = json::parse(*m);
      const std::string type = f.value("type", "");
      if (type == "HEARTBEAT" || type == "TASK_PROGRESS") continue;
      {
        std::lock_guard lk(mu);
        lives[life].push_back(f);
      }
      if (type == "TASK_RESULT") s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    }
  });
  std::atomic<int> claims{0};
  server.AnswerHttp([&](const std::string& method, const std::string& target) {
    if (method == "POST" && target.starts_with("/api/daemon/dispatches/5/recovery-claim?")) {
      ++claims;
      return qv::testkit::FakeWsServer::HttpAnswer{200, R"({"allowed":true})"};
    }
    return qv::testkit::FakeWsServer::HttpAnswer{404, "{}"};
  });
  std::vector<std::string> env = FakeClaude(sb);
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  {
    std::vector<std::string> armed = env;
    armed.push_back("QV_TEST_CRASH_AT=ws.acked");
    Daemon d(sb, armed);
    const process::ExitStatus st = d.Wait();
    EXPECT_EQ(st.Signal, SIGKILL) << st.Text() << d.Log();
    ASSERT_TRUE(qv::base::text::Contains(d.Log(), "crash point ws.acked")) << d.Log();
  }
  Daemon d(sb, env);
  ASSERT_TRUE(d.WaitFor("ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();

  std::lock_guard lk(mu);
  ASSERT_EQ(lives.size(), 2u);
  EXPECT_EQ(lives[0], (std::vector<json>{{{"type", "TASK_ACK"}, {"dispatchId", 5}}}));
  // The outcome, possibly sent again before its acknowledgement arrived.
  ASSERT_FALSE(lives[1].empty()) << d.Log();
  for (const json& f : lives[1]) {
    EXPECT_EQ(f["type"], "TASK_RESULT") << f;
    EXPECT_EQ(f["success"], true) << f;
  }
  EXPECT_EQ(claims.load(), 1);
  // Run once: one agent run, one closing event.
  const std::string events = qv::testkit::ReadFile(
      ws_root + "/t/3/workitems/11/dispatches/5/attempt-1/state/events.jsonl");
  size_t completed = 0;
  for (size_t at = events.find("\"type\":\"dispatch.completed\""); at != std::string::npos;
       at = events.find("\"type\":\"dispatch.completed\"", at + 1)) {
    ++completed;
  }
  EXPECT_EQ(completed, 1u) << events;
}

// An MCP connection test offered over the session is probed and answered through the sender.
TEST(DaemonProcess, WebSocketMCPConnectionTestIsAnswered) {
  qv::testkit::Sandbox sb;
  const std::string server_script =
      std::string(QV_SOURCE_DIR) + "/tests/fixtures/mcp/fake_mcp_server.sh";
  std::mutex mu;
  std::vector<json> results;
  std::promise<void> answered;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Send(json{{"type", "MCP_CONNECTION_TEST"},
                {"testId", "ok-1"},
                {"executorId", 1},
                {"transport", " STDIO "},
                {"command", server_script},
                {"args", {"ok"}}}
               .dump());
    s.Send(json{{"type", "MCP_CONNECTION_TEST"},
                {"testId", "missing-1"},
                {"executorId", 1},
                {"transport", "stdio"},
                {"command", sb.Home() + "/no-such-server"}}
               .dump());
    while (auto m = s.Read()) {
      json f = json::parse(*m);
      if (f["type"] != "MCP_CONNECTION_TEST_RESULT") continue;
      std::lock_guard lk(mu);
      results.push_back(std::move(f));
      if (results.size() == 2) answered.set_value();
    }
  });
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=" + server.Url(),
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_EQ(answered.get_future().wait_for(kLineTimeout), std::future_status::ready) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  std::lock_guard lk(mu);
  std::map<std::string, json> by_id;
  for (const auto& r : results) by_id[r["testId"]] = r;
  EXPECT_EQ(by_id["ok-1"]["success"], true) << by_id["ok-1"];
  EXPECT_EQ(by_id["missing-1"]["success"], false) << by_id["missing-1"];
}

// A frame header declaring 2^35 bytes (then cut short) or a length with its top bit set (on a
// connection the server then holds open) ends that connection only: the daemon dials again, the
// dispatch running meanwhile delivers its one outcome on the new connection, and a stop still
// ends the daemon cleanly.
TEST(DaemonProcess, AHugeFrameHeaderEndsOnlyItsConnection) {
  struct Case {
    uint64_t Len;
    bool Hold;  // the server keeps the connection open after the bytes
  };
  // With the top bit set the daemon refuses the frame at once; as the server then never answers
  // its close, the read ends at the closing handshake's bound.
  const std::vector<Case> cases = {{uint64_t{1} << 35, false}, {uint64_t{1} << 63, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Len);
    qv::testkit::Sandbox sb;
    qv::testkit::FakeHttpServer packages;
    const std::string offer = ServeOneStepDispatch(packages, sb).dump();
    std::atomic<int> conns{0};
    std::mutex mu;
    std::vector<json> results;  // every TASK_RESULT read
    qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
      if (++conns == 1) {
        s.Send(offer);
        while (auto m = s.Read()) {
          if (json::parse(*m)["type"] == "TASK_ACK") break;
        }
        s.SendTextHeader(c.Len);
        s.SendRaw(std::string(64 << 10, 'x'));
        if (c.Hold) {
          s.WaitUntilStopped();
        } else {
          s.Drop();
        }
        return;
      }
      while (auto m = s.Read()) {
        json f = json::parse(*m);
        if (f["type"] != "TASK_RESULT") continue;
        {
          std::lock_guard lk(mu);
          results.push_back(f);
        }
        s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
      }
    });
    std::vector<std::string> env = FakeClaude(sb);
    for (auto& e : WebSocketEnv(server)) env.push_back(std::move(e));
    Daemon d(sb, env);
    ASSERT_TRUE(d.WaitFor("ws read: read: ")) << d.Log();
    ASSERT_TRUE(d.WaitFor("ws result acknowledged dispatchId=5")) << d.Log();
    d.Signal(SIGTERM);
    const process::ExitStatus st = d.Wait();
    EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();
    const std::string log = d.Log();
    EXPECT_FALSE(qv::base::text::Contains(log, "unexpected failure")) << log;
    const std::string ran = "ws dispatch completed dispatchId=5 success=true";
    ASSERT_TRUE(qv::base::text::Contains(log, ran)) << log;
    EXPECT_EQ(log.find(ran), log.rfind(ran)) << log;
    EXPECT_GE(server.Targets().size(), 2u);
    std::lock_guard lk(mu);
    ASSERT_EQ(results.size(), 1u) << log;
    EXPECT_EQ(results[0]["success"], true) << results[0];
  }
}

// A stop while a read waits for the rest of a frame that never comes still ends the daemon.
TEST(DaemonProcess, AStopEndsAReadStuckInAHugeFrame) {
  qv::testkit::Sandbox sb;
  std::promise<void> sent;
  auto sent_seen = sent.get_future();
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    s.Read();  // the first heartbeat
    s.SendTextHeader(uint64_t{1} << 35);
    s.SendRaw("partial");
    sent.set_value();
    s.WaitUntilStopped();
  });
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=" + server.Url(),
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_TRUE(d.WaitFor("ws connected executorId=exec-1")) << d.Log();
  ASSERT_EQ(sent_seen.wait_for(kLineTimeout), std::future_status::ready);
  d.Signal(SIGTERM);
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();
}

// A path that forwards nothing any more (the server neither reads nor answers pings) is noticed:
// the daemon closes the connection after three heartbeat intervals of silence and dials again.
TEST(DaemonProcess, ASilentConnectionIsDialledAgain) {
  qv::testkit::Sandbox sb;
  std::atomic<int> conns{0};
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    if (++conns == 1) {
      s.Read();  // the first heartbeat, then nothing at all
      s.WaitUntilStopped();
      return;
    }
    while (s.Read()) {
    }
  });
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=" + server.Url(),
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken,
                "QUORVANTEL_SERVER_HEARTBEAT_INTERVAL_MS=200"});
  ASSERT_TRUE(d.WaitFor("ws connection silent for ")) << d.Log();
  ASSERT_TRUE(d.WaitFor("ws connected executorId=exec-1")) << d.Log();
  EXPECT_GE(server.Targets().size(), 2u);
  d.Signal(SIGTERM);
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();
}

TEST(DaemonProcess, WebSocketServerDownKeepsTheTokenOutOfTheLogAndStopsAtOnce) {
  qv::testkit::Sandbox sb;
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(FreePort()) + "/?token=" + kExecutorToken;
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=" + url, "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_TRUE(d.WaitFor("ws dial: ")) << d.Log();
  // The first wait is 1 s give or take its jitter.
  const std::string& line = d.Last();
  const size_t at = line.find("(retry in ");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string wait = line.substr(at + 10, line.find(')', at) - at - 10);
  auto parsed = qv::base::text::ParseDuration(wait);
  ASSERT_TRUE(parsed) << line;
  EXPECT_GE(*parsed, 800ms) << line;
  EXPECT_LE(*parsed, 1200ms) << line;
  d.Signal(SIGTERM);  // during the back-off
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Code, 0) << st.Text() << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), kExecutorToken)) << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), "exec-tok%2Ben1")) << d.Log();
}

TEST(DaemonProcess, PollingModeCarriesAClaimToExactlyOneOutcome) {
  qv::testkit::Sandbox sb;
  // The first claim gets the dispatch; the next one, made once its outcome was reported, nothing.
  std::promise<void> next_claim;
  std::atomic<int> claims{0};
  qv::testkit::FakeHttpServer server;
  server.Respond("POST", "/api/daemon/runtimes/register",
                 qv::testkit::FakeResponse::Json(200, R"({"runtimeId":"rt_srv"})"));
  server.Handle("POST", "/api/daemon/runtimes/rt_srv/dispatches/claim", [&](const auto&) {
    if (++claims == 1) {
      return qv::testkit::FakeResponse::Json(200,
                                             R"({"dispatch":{"dispatchId":"p1","attempt":2}})");
    }
    if (claims == 2) next_claim.set_value();
    return qv::testkit::FakeResponse::Text(204, "");
  });
  server.HandlePrefix("POST", "/api/daemon/",
                      [](const auto&) { return qv::testkit::FakeResponse::Json(200, "{}"); });
  Daemon d(sb, {"QUORVANTEL_SERVER_URL=" + server.Url() + "/"});
  ASSERT_TRUE(d.WaitFor("dispatch state=FAILED dispatchId=p1")) << d.Log();
  ASSERT_EQ(next_claim.get_future().wait_for(kLineTimeout), std::future_status::ready) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();

  std::vector<std::string> p1;
  for (const auto& r : server.Requests()) {
    if (r.Path.starts_with("/api/daemon/dispatches/p1/")) p1.push_back(r.Path.substr(23));
  }
  EXPECT_EQ(p1, (std::vector<std::string>{"p1/ack", "p1/start", "p1/fail"})) << d.Log();
  const json fail = json::parse(server.Last("/api/daemon/dispatches/p1/fail")->Body);
  EXPECT_EQ(fail["state"], "failed");
  // The claimed assignment names no tenant, so the engine refuses it before anything runs.
  EXPECT_EQ(fail["error"], "execute dispatch: tenant ID is required");
  EXPECT_EQ(fail["assignment"]["runtimeId"], "rt_srv");
  EXPECT_GE(server.Count("/api/daemon/runtimes/rt_srv/heartbeat"), 1);
  EXPECT_TRUE(
      fs::Exists(sb.Home() + "/quorvantel_workspaces/.server-assignments/p1-attempt-2.json"));
}

// Against a server that fails every request, the polling daemon waits longer after each failed
// pass instead of keeping its 50 ms poll, and logs only the head of the server's error page.
TEST(DaemonProcess, PollingModeBacksOffFromAFailingServer) {
  qv::testkit::Sandbox sb;
  constexpr int kClaims = 6;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> claims;
  std::promise<void> enough;
  const std::string page(4096, 'z');
  qv::testkit::FakeHttpServer server;
  server.Handle("POST", "/api/daemon/runtimes/rt_claude_default/dispatches/claim",
                [&](const auto&) {
                  std::lock_guard lock(mu);
                  claims.push_back(std::chrono::steady_clock::now());
                  if (claims.size() == kClaims) enough.set_value();
                  return qv::testkit::FakeResponse::Text(500, page);
                });
  server.HandlePrefix("POST", "/api/daemon/",
                      [&](const auto&) { return qv::testkit::FakeResponse::Text(500, page); });
  Daemon d(sb, {"QUORVANTEL_SERVER_URL=" + server.Url()});
  ASSERT_EQ(enough.get_future().wait_for(kLineTimeout), std::future_status::ready) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();

  // The n-th wait is at least the poll period doubled n-1 times, less the jitter's fifth. A busy
  // machine only makes the gaps longer.
  std::lock_guard lock(mu);
  for (size_t n = 1; n < kClaims; ++n) {
    const auto gap = claims[n] - claims[n - 1];
    const auto least = 50ms * (1 << (n - 1)) * 4 / 5;
    EXPECT_GE(gap, least) << "wait " << n << d.Log();
  }
  EXPECT_TRUE(qv::base::text::Contains(d.Log(), "server loop backing off")) << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), std::string(513, 'z'))) << d.Log();
}

// An attempt a killed daemon left running: the start marks it, keeps new work out until the
// server answered its recovery claim, and then lets work in although the claim was refused.
TEST(DaemonProcess, RecoveryKeepsWorkOutUntilTheClaimIsAnswered) {
  qv::testkit::Sandbox sb;
  const std::string root = sb.Home() + "/quorvantel_workspaces";
  qv::daemon::recoveryrun::testing::AttemptTrees::Plant(root, "101", "running");
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  qv::testkit::FakeHttpServer server;
  server.Handle("POST", "/api/daemon/dispatches/101/recovery-claim",
                [answered](const qv::testkit::FakeRequest&) {
                  answered.wait_for(kLineTimeout);
                  return qv::testkit::FakeResponse::Text(404, "gone\n");
                });
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws",
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  const std::string token = ControlToken(sb);
  auto state_of = [&](const std::string& id) {
    auto r = d.Client().Get("/dispatches/" + id, Bearer(token));
    return r ? json::parse(r->body).value("state", "") : "<no answer>";
  };
  EXPECT_EQ(state_of("101"), "recovering");

  for (int i = 0; i < 12000 && server.Count("/api/daemon/dispatches/101/recovery-claim") == 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.Count("/api/daemon/dispatches/101/recovery-claim"), 1);
  auto busy = d.Client().Post("/dispatches/local", Bearer(token),
                              R"({"dispatchId":"l1","attempt":1})", "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  // Queued before the answer: its run is logged only after the claim's failure line below.
  qv::testkit::DropFile(root + "/assignments/q1.json", R"({"dispatchId":"q1","attempt":1})");

  answer.set_value();
  ASSERT_TRUE(
      d.WaitFor("recover dispatch=101 action=resume_agent: claim local recovery: server "
                "returned HTTP 404: gone"))
      << d.Log();
  ASSERT_TRUE(d.WaitFor("dispatch state=FAILED dispatchId=q1")) << d.Log();
  EXPECT_EQ(state_of("101"), "recovering");
  auto local = d.Client().Post("/dispatches/local", Bearer(token),
                               R"({"dispatchId":"l2","attempt":1})", "application/json");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 500);  // admitted, then refused by the engine: it names no tenant

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_EQ(server.Last("/api/daemon/dispatches/101/recovery-claim")->Param("token"),
            kExecutorToken);
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), kExecutorToken)) << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), "exec-tok%2Ben1")) << d.Log();
}

TEST(DaemonProcess, AStopDuringTheClaimBackOffEndsTheRecoveryAtOnce) {
  qv::testkit::Sandbox sb;
  qv::daemon::recoveryrun::testing::AttemptTrees::Plant(sb.Home() + "/quorvantel_workspaces", "102",
                                                        "assigned");
  qv::testkit::FakeHttpServer server;
  server.Respond("POST", "/api/daemon/dispatches/102/recovery-claim",
                 qv::testkit::FakeResponse::Text(503, "busy"));
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws",
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  for (int i = 0; i < 12000 && server.Count("/api/daemon/dispatches/102/recovery-claim") == 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(server.Count("/api/daemon/dispatches/102/recovery-claim"), 1);
  d.Signal(SIGTERM);
  // The stop may also find a claim request on its way ("POST \"<url>\": context canceled").
  ASSERT_TRUE(d.WaitFor("recover dispatch=102 action=restart_prepare: claim local recovery: "))
      << d.Log();
  EXPECT_TRUE(d.Last().ends_with("context canceled")) << d.Last();
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// An outcome stored on disk before the stop is published again at the start, without a rerun.
TEST(DaemonProcess, FinishedAttemptsArePublishedAgainAtStart) {
  qv::testkit::Sandbox sb;
  const std::string root = sb.Home() + "/quorvantel_workspaces";
  qv::daemon::recoveryrun::testing::AttemptTrees::Plant(
      root, "201", "completed", true, R"({"state":"completed","output":"all done"})");
  std::promise<std::string> result;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    bool sent = false;
    while (auto frame = s.Read()) {
      auto v = json::parse(*frame);
      if (v.value("type", "") != "TASK_RESULT" || sent) continue;
      sent = true;
      result.set_value(*frame);
      s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":201})");
    }
  });
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=" + server.Url(),
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken});
  ASSERT_TRUE(d.WaitFor("ws result acknowledged dispatchId=201")) << d.Log();
  auto frame = json::parse(result.get_future().get());
  EXPECT_EQ(frame["success"], true);
  EXPECT_EQ(frame["resultSummary"], "all done");
  EXPECT_EQ(frame["workitemId"], 70);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), "dispatch state=RUNNING dispatchId=201"));
}

// An agent of a running dispatch calls every callback route: only its own dispatch's token opens
// them, and with it the daemon forwards the comment and the status to the server with the
// executor token, writes the hand-off and checks out the repository it asks for.
TEST(DaemonProcess, AgentCallbacksThroughTheLocalAPI) {
  qv::testkit::Sandbox sb;
  qv::task::repos::testing::GitSandbox git;
  const std::string origin = git.MakeOrigin();
  qv::testkit::FakeHttpServer server;
  server.Respond(
      "GET", "/pkg/task.zip",
      qv::testkit::FakeResponse{
          200, {}, "application/zip", TaskPackage(sb.Join("task.zip"), "d-1", origin), {}, false});
  for (const char* path : {"/up", "/obs"}) {
    server.Respond("POST", path, qv::testkit::FakeResponse::Json(200, R"({"remoteRef":"r"})"));
  }
  server.HandlePrefix("POST", "/api/daemon/dispatches/", [](const qv::testkit::FakeRequest&) {
    return qv::testkit::FakeResponse::Text(204, "");
  });
  qv::testkit::WriteFile(
      sb.Bin() + "/claude",
      qv::testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/callbacks/claude"), 0755);
  const std::string record = sb.Join("calls.jsonl");
  const std::string control_file = sb.Home() + "/.quorvantel/run/local-api-exec-1.token";
  // The WebSocket URL only names the server whose HTTP base gets the workitem actions; its
  // session never comes up here.
  Daemon d(sb, {"QUORVANTEL_SERVER_WS_URL=ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws",
                "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken,
                // The claude backend refuses its permission bypass to root outside a sandbox.
                "IS_SANDBOX=1", "FAKE_CLAUDE_RECORD=" + record,
                "FAKE_CLAUDE_CONTROL_TOKEN=" + control_file});
  ASSERT_FALSE(d.Listening().empty()) << d.Log();

  const json assignment = {
      {"dispatchId", "d-1"},
      {"attempt", 1},
      {"tenantId", "t-1"},
      {"workitemId", "w-1"},
      {"workType", "sdlc"},
      {"taskPackageRef", {{"packageId", "pkg-1"}, {"downloadUrl", server.Url() + "/pkg/task.zip"}}},
      {"agentSelection", {{"provider", "claude"}}},
      {"uploadPolicy",
       {{"artifactUploadUrl", server.Url() + "/up"},
        {"observabilityUploadUrl", server.Url() + "/obs"}}}};
  auto run = d.Client().Post("/dispatches/local", Bearer(ControlToken(sb)), assignment.dump(),
                             "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 202) << run->body << d.Log();

  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> answers;
  std::istringstream lines(qv::testkit::ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    const json call = json::parse(line);
    answers[{call["route"], call["auth"]}] = {call["status"].get<int>(), call["body"]};
  }
  // Seven routes, each called without a token, with a wrong one, the control token, its own
  // token on another dispatch and its own token.
  ASSERT_EQ(answers.size(), 35u) << qv::testkit::ReadFile(record);
  using Answer = std::pair<int, std::string>;
  const Answer missing{401, R"({"error":"dispatch bearer token is required"})"
                            "\n"};
  const Answer refused{401, R"({"error":"invalid dispatch token"})"
                            "\n"};
  const Answer accepted{202, R"({"status":"accepted"})"
                             "\n"};
  for (const char* route : {"agent-events", "subagents", "comment", "workitem-status", "handoff",
                            "repo-checkout", "step-events"}) {
    EXPECT_EQ((answers[{route, "none"}]), missing) << route;
    EXPECT_EQ((answers[{route, "wrong"}]), refused) << route;
    EXPECT_EQ((answers[{route, "control"}]), refused) << route;
    EXPECT_EQ((answers[{route, "other-dispatch"}]), refused) << route;
    if (std::string_view(route) != "repo-checkout") {
      EXPECT_EQ((answers[{route, "own"}]), accepted) << route;
    }
  }
  const auto checkout = answers[{"repo-checkout", "own"}];
  ASSERT_EQ(checkout.first, 202) << checkout.second;
  const json checked_out = json::parse(checkout.second);
  EXPECT_EQ(checked_out["repoId"], "api");
  EXPECT_EQ(checked_out["commit"], git.Main1);

  // Forwarded once each, with the executor token in the query.
  const auto comments = server.RequestsTo("/api/daemon/dispatches/d-1/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Param("token"), kExecutorToken);
  EXPECT_EQ(comments[0].Body, R"({"contentMd":"**progress** made"})");
  const auto statuses = server.RequestsTo("/api/daemon/dispatches/d-1/workitem-status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Param("token"), kExecutorToken);
  EXPECT_EQ(statuses[0].Body, R"({"status":"IN_PROGRESS"})");

  auto detail = d.Client().Get("/dispatches/d-1", Bearer(ControlToken(sb)));
  ASSERT_TRUE(detail);
  EXPECT_EQ(json::parse(detail->body)["state"], "completed") << detail->body;
  auto events = d.Client().Get("/dispatches/d-1/events", Bearer(ControlToken(sb)));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200);
  EXPECT_TRUE(qv::base::text::Contains(events->body, "\"dispatch.completed\"")) << events->body;
  auto artifacts = d.Client().Get("/dispatches/d-1/artifacts", Bearer(ControlToken(sb)));
  ASSERT_TRUE(artifacts);
  EXPECT_EQ(artifacts->status, 200);
  EXPECT_TRUE(qv::base::text::Contains(artifacts->body, R"({"path":"deliverables/plan.md",)"))
      << artifacts->body;

  // The hand-off the agent submitted went into the dispatch's accepted output.
  const std::string attempt =
      sb.Home() + "/quorvantel_workspaces/t/t-1/workitems/w-1/dispatches/d-1/attempt-1";
  EXPECT_EQ(qv::testkit::ReadFile(attempt + "/artifacts/accepted/handoff/metadata.json"),
            R"({"nextOwner":"reviewer","nextRole":"reviewer"})");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_FALSE(qv::base::text::Contains(d.Log(), kExecutorToken));
}

}  // namespace
