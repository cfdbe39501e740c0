// What the server hears of a WebSocket dispatch across stops, kills and full disks: the daemon's
// own stop tells nothing of a run it cuts short, an outcome counts as delivered only once it is
// on disk or acknowledged, every finished outcome (failed ones too) is published again at a start
// when it may not have reached the server, and a stop ends within its bounds whatever the disk
// does. Driven against the built executable with the fake server.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"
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
using namespace std::chrono_literals;
using qv::base::text::Contains;

constexpr std::string_view kAttempt = "/t/3/workitems/11/dispatches/5/attempt-1";

// The fake server over every daemon of a test: each connection ("life") offers the one-step
// dispatch when told to, keeps every frame but heartbeats and progress, and acknowledges each
// outcome unless told not to; the recovery claims are granted.
class Server {
 public:
  Server(qv::testkit::Sandbox& sb) : offer_(ServeOneStepDispatch(Packages, sb).dump()) {
    ws_.AnswerHttp([](const std::string& method, const std::string& target) {
      if (method == "POST" && target.starts_with("/api/daemon/dispatches/5/recovery-claim?")) {
        return qv::testkit::FakeWsServer::HttpAnswer{200, R"({"allowed":true})"};
      }
      return qv::testkit::FakeWsServer::HttpAnswer{404, "{}"};
    });
  }

  // The next connection offers the dispatch (once); acknowledge says whether outcomes read from
  // now on are acknowledged.
  void OfferNext() { offer_next_ = true; }
  void Acknowledge(bool on) { ack_ = on; }

  // The outcome frames ("TASK_RESULT") each connection read.
  std::vector<std::vector<json>> Results() {
    std::lock_guard lk(mu_);
    std::vector<std::vector<json>> out;
    for (const auto& life : lives_) {
      out.emplace_back();
      for (const json& f : life) {
        if (f["type"] == "TASK_RESULT") out.back().push_back(f);
      }
    }
    return out;
  }
  std::vector<std::vector<json>> Lives() {
    std::lock_guard lk(mu_);
    return lives_;
  }
  std::vector<std::string> Env(const qv::testkit::Sandbox& sb) const {
    std::vector<std::string> e = FakeClaude(sb);
    for (std::string v : WebSocketEnv(ws_)) e.push_back(std::move(v));
    return e;
  }

  qv::testkit::FakeHttpServer Packages;

 private:
  void Serve(qv::testkit::FakeWsSession& s) {
    size_t life = 0;
    {
      std::lock_guard lk(mu_);
      life = lives_.size();
      lives_.emplace_back();
    }
    if (offer_next_.exchange(false)) s.Send(offer_);
    while (auto m = s.Read()) {
      json f = json::parse(*m);
      const std::string type = f.value("type", "");
      if (type == "HEARTBEAT" || type == "TASK_PROGRESS") continue;
      {
        std::lock_guard lk(mu_);
        lives_[life].push_back(f);
      }
      if (type == "TASK_RESULT" && ack_) s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":5})");
    }
  }

  const std::string offer_;
  std::atomic<bool> offer_next_{false};
  std::atomic<bool> ack_{true};
  std::mutex mu_;
  std::vector<std::vector<json>> lives_;
  qv::testkit::FakeWsServer ws_{[this](qv::testkit::FakeWsSession& s) { Serve(s); }};
};

std::string OutboxRecord(const qv::testkit::Sandbox& sb) {
  return sb.Home() + "/quorvantel_workspaces/.outbox/task-results/5.json";
}

// Whether the settled record holds workitem 11 of tenant 3 as delivered.
bool RecordedDelivered(const qv::testkit::Sandbox& sb) {
  const std::string record =
      fs::ReadFile(sb.Home() + "/quorvantel_workspaces/.recovery/settled").value_or("");
  for (const std::string& line : qv::base::text::Split(record, "\n")) {
    const std::vector<std::string> f = qv::base::text::Split(line, "\t");
    if (f.size() > 4 && f[0] == "W" && f[1] == "3" && f[2] == "11" && f[4] == "1") return true;
  }
  return false;
}

// WaitFor with a bound on the whole wait, not only on each line: a daemon that keeps logging other
// lines (its retries) without ever logging `what` is killed, and the wait fails.
bool WaitForWithin(Daemon& d, std::string_view what) {
  auto found = std::async(std::launch::async, [&d, what] { return d.WaitFor(what); });
  if (found.wait_for(kLineTimeout) != std::future_status::ready) ::kill(d.Pid(), SIGKILL);
  return found.get();
}

// The first daemon dies of a SIGKILL at the armed crash point; its log.
std::string CrashAt(const qv::testkit::Sandbox& sb, std::vector<std::string> env,
                    std::string_view point) {
  env.push_back("QV_TEST_CRASH_AT=" + std::string(point));
  Daemon d(sb, env);
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Signal, SIGKILL) << st.Text() << d.Log();
  EXPECT_TRUE(Contains(d.Log(), "crash point " + std::string(point))) << d.Log();
  return d.Log();
}

// SIGTERM while the agent of a WebSocket dispatch works: the stop is not the dispatch's outcome,
// so no outcome frame goes out (nor into the outbox). The next start resumes the attempt and the
// server hears its one outcome, completed.
TEST(StopOutcome, AStopTellsNothingOfTheRunItCutsShort) {
  qv::testkit::Sandbox sb;
  Server srv(sb);
  const std::vector<std::string> env = srv.Env(sb);
  const std::string hang = sb.Home() + "/hang.pids";
  srv.OfferNext();
  {
    std::vector<std::string> held = env;
    held.push_back("FAKE_CLAUDE_HANG=" + hang);
    Daemon d(sb, held);
    for (int i = 0; i < 6000 && !fs::Exists(hang); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::Exists(hang)) << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    EXPECT_TRUE(Contains(d.Log(), "ws dispatch left for recovery dispatchId=5")) << d.Log();
  }
  EXPECT_FALSE(fs::Exists(OutboxRecord(sb)));
  ASSERT_EQ(srv.Lives().size(), 1u);
  EXPECT_EQ(srv.Lives()[0], (std::vector<json>{{{"type", "TASK_ACK"}, {"dispatchId", 5}}}));

  Daemon d(sb, env);
  ASSERT_TRUE(WaitForWithin(d, "ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  const auto results = srv.Results();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[1].empty()) << d.Log();
  // One outcome, possibly sent again before its acknowledgement came.
  for (const json& f : results[1]) {
    EXPECT_EQ(f, results[1][0]);
    EXPECT_EQ(f["success"], true) << f;
  }
  const std::string events = qv::testkit::ReadFile(sb.Home() + "/quorvantel_workspaces" +
                                                   std::string(kAttempt) + "/state/events.jsonl");
  EXPECT_FALSE(Contains(events, "\"type\":\"dispatch.failed\"")) << events;
  EXPECT_FALSE(Contains(events, "\"type\":\"dispatch.cancelled\"")) << events;
}

// A finished attempt whose outcome a kill kept out of the outbox, then a start on a disk where the
// outbox cannot write: the outcome is held in memory and sent, but the server does not
// acknowledge it, so the workitem is not recorded as delivered. The next start, with room on the
// disk, publishes it again and the server has it.
TEST(StopOutcome, AnOutcomeHeldInMemoryIsNotRecordedDelivered) {
#ifndef QV_CRASH_POINTS
  GTEST_SKIP() << "crash points are not compiled into this build";
#endif
  qv::testkit::Sandbox sb;
  Server srv(sb);
  const std::vector<std::string> env = srv.Env(sb);
  srv.OfferNext();
  CrashAt(sb, env, "outbox.write");
  ASSERT_FALSE(fs::Exists(OutboxRecord(sb)));

  srv.Acknowledge(false);
  {
    std::vector<std::string> full = env;
    full.push_back("QV_TEST_DISK_FULL=.outbox/");
    full.push_back("QV_DURABLE_RETRY_WINDOW=200ms");
    Daemon d(sb, full);
    ASSERT_TRUE(WaitForWithin(d, "persist recovered TASK_RESULT dispatchId=5: held in memory only"))
        << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
  EXPECT_FALSE(RecordedDelivered(sb));
  EXPECT_FALSE(fs::Exists(OutboxRecord(sb)));

  srv.Acknowledge(true);
  Daemon d(sb, env);
  ASSERT_TRUE(WaitForWithin(d, "ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  const auto results = srv.Results();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[2].empty());
  EXPECT_EQ(results[2].back()["success"], true) << results[2].back();
}

// A dispatch that failed (its package is refused), killed before its outcome reached the
// outbox: the next start publishes the failure, as it would a completed outcome.
TEST(StopOutcome, AFailedOutcomeThatMissedTheOutboxIsPublishedAtTheNextStart) {
#ifndef QV_CRASH_POINTS
  GTEST_SKIP() << "crash points are not compiled into this build";
#endif
  qv::testkit::Sandbox sb;
  Server srv(sb);
  srv.Packages.Respond("GET", "/pkg/task.zip", qv::testkit::FakeResponse::Text(403, "expired"));
  const std::vector<std::string> env = srv.Env(sb);
  srv.OfferNext();
  CrashAt(sb, env, "outbox.write");
  ASSERT_EQ(srv.Lives().size(), 1u);
  EXPECT_EQ(srv.Lives()[0], (std::vector<json>{{{"type", "TASK_ACK"}, {"dispatchId", 5}}}));

  Daemon d(sb, env);
  ASSERT_TRUE(WaitForWithin(d, "ws result acknowledged dispatchId=5")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  const auto results = srv.Results();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[1].empty());
  EXPECT_EQ(results[1].back()["success"], false) << results[1].back();
  EXPECT_FALSE(results[1].back().value("error", "").empty()) << results[1].back();
}

// Whether a start looked at the attempt: it marks each one it finds at rest and clean.
bool LookedAt(const qv::testkit::Sandbox& sb) {
  return fs::Exists(sb.Home() + "/quorvantel_workspaces" + std::string(kAttempt) +
                    "/state/.leftovers-checked");
}

// An outcome stored on disk in the outbox is recorded delivered during the run that finished it:
// the next start has nothing of it to read and sends nothing again. One that a full disk kept in
// memory, and that the server did not acknowledge, is not recorded: the next start, with room on
// the disk, looks at the attempt and publishes its outcome.
TEST(StopOutcome, OnlyAnOutcomeThatOutlivesTheRunIsRecordedDuringIt) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "room on the disk");
    qv::testkit::Sandbox sb;
    Server srv(sb);
    const std::vector<std::string> env = srv.Env(sb);
    srv.OfferNext();
    srv.Acknowledge(!full);
    {
      std::vector<std::string> first = env;
      if (full) {
        first.push_back("QV_TEST_DISK_FULL=.outbox/");
        first.push_back("QV_DURABLE_RETRY_WINDOW=200ms");
      }
      Daemon d(sb, first);
      ASSERT_TRUE(WaitForWithin(d, "ws result sent dispatchId=5")) << d.Log();
      if (!full) {
        // The reader may log the acknowledgement before the writer logs the send.
        ASSERT_TRUE(Contains(d.Log(), "ws result acknowledged dispatchId=5") ||
                    WaitForWithin(d, "ws result acknowledged dispatchId=5"))
            << d.Log();
        // Recorded once the result is handed over and found on disk.
        for (int i = 0; i < 6000 && !RecordedDelivered(sb); ++i) std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(RecordedDelivered(sb), !full) << d.Log();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait().Code, 0) << d.Log();
      EXPECT_EQ(Contains(d.Log(), "ws result persist dispatchId=5"), full) << d.Log();
    }
    EXPECT_EQ(RecordedDelivered(sb), !full);

    srv.Acknowledge(true);
    Daemon d(sb, env);
    ASSERT_TRUE(WaitForWithin(d, "ws connected executorId=7")) << d.Log();
    if (full) {
      ASSERT_TRUE(WaitForWithin(d, "ws result acknowledged dispatchId=5")) << d.Log();
    }
    // The start records what it published once the publication is done.
    for (int i = 0; i < 6000 && !RecordedDelivered(sb); ++i) std::this_thread::sleep_for(20ms);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    EXPECT_EQ(LookedAt(sb), full);
    const auto results = srv.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].empty(), !full) << d.Log();
    EXPECT_TRUE(RecordedDelivered(sb));
  }
}

// SIGTERM while a start republishes a finished outcome onto a full disk, with a durable write
// wait far longer than any stop may take: the wait ends with the stop, and the daemon exits
// within its shutdown bounds (a local API grace and a dispatch grace of seconds; the bound below
// only keeps a broken daemon from holding the suite).
TEST(StopOutcome, AStopOnAFullDiskEndsWithinItsBounds) {
  qv::testkit::Sandbox sb;
  Server srv(sb);
  const std::vector<std::string> env = srv.Env(sb);
  srv.OfferNext();
  {
    Daemon d(sb, env);
    ASSERT_TRUE(WaitForWithin(d, "ws result acknowledged dispatchId=5")) << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
  // The run recorded the workitem delivered; without the record, as after a crash before it was
  // written, the next start publishes the outcome again.
  ASSERT_TRUE(fs::RemoveAll(sb.Home() + "/quorvantel_workspaces/.recovery"));
  std::vector<std::string> full = env;
  full.push_back("QV_TEST_DISK_FULL=.outbox/");
  full.push_back("QV_DURABLE_RETRY_WINDOW=30m");
  Daemon d(sb, full);
  ASSERT_TRUE(WaitForWithin(d, "durable write waits for resources")) << d.Log();
  EXPECT_TRUE(Contains(d.Last(), ".outbox")) << d.Last();
  const auto stopped = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 60s) << d.Log();
  EXPECT_FALSE(Contains(d.Log(), "durable write gave up")) << d.Log();
  EXPECT_FALSE(RecordedDelivered(sb));
}

}  // namespace
