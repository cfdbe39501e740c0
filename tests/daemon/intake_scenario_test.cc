// Work given to the daemon binary through its two local intakes, run end to end by the workflow
// engine: the task packages and upload endpoints on a loopback server in the test, a fake claude
// first on PATH that reports its start (and its environment) to that server, then either works its
// step and asks for the step's completion through the daemon's local API, or stays in a long tool
// call when the test tells it to hold.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using namespace qv::tests::daemon;
namespace fs = qv::base::fs;
using qv::base::text::Contains;
using qv::testkit::FakeResponse;

// A queue file runs to its end: renamed ".done", "completed" in the table and in the result the
// engine wrote. The agent got the bound local API address although port 0 was configured, and
// never the executor token.
TEST(IntakeScenario, QueueFileRunsEndToEnd) {
  Scenario s;
  qv::testkit::DropFile(s.QueueDir() + "/q-1.json", s.Dispatch("q-1").dump());
  // Claimed after q-1 in name order: its failure is logged once q-1's pass has renamed q-1.
  qv::testkit::DropFile(s.QueueDir() + "/q-2.json", "{not json");
  Daemon d(s.Sb, s.Env());
  const std::string addr = d.Listening();
  ASSERT_FALSE(addr.empty()) << d.Log();
  ASSERT_TRUE(d.SawOrWaitFor("assignment loop: decode claimed assignment: ")) << d.Log();

  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/q-1.done")) << d.Log();
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/q-2.failed"));
  EXPECT_EQ(States(d, s.Sb), (std::map<std::string, std::string>{{"q-1", "completed"}}));
  EXPECT_EQ(ResultState(s.Sb, "q-1"), "completed");

  const auto started = s.Started();
  ASSERT_EQ(started.size(), 1u);
  const json& env = started[0]["env"];
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_EQ(env.value("QUORVANTEL_LOCAL_API_ADDR", ""), addr) << env.dump();
  EXPECT_FALSE(env.contains("QUORVANTEL_EXECUTOR_TOKEN")) << env.dump();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_FALSE(Contains(d.Log(), kExecutorToken));
}

// A local start answers 202 only once its dispatch has ended; a caller that hangs up while the
// dispatch runs cancels it. A port given in the configuration is the one the agent sees.
TEST(IntakeScenario, LocalStartRunsToItsEndAndAHangUpCancelsIt) {
  Scenario s;
  const int port = FreePort();
  std::vector<std::string> env = s.Env();
  env.push_back("QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:" + std::to_string(port));
  Daemon d(s.Sb, env);
  ASSERT_EQ(d.Listening(), "127.0.0.1:" + std::to_string(port)) << d.Log();
  const std::string token = ControlToken(s.Sb);

  auto run = d.Client().Post("/dispatches/local", Bearer(token), s.Dispatch("l-1").dump(),
                             "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 202) << run->body << d.Log();
  // Everything of the run is there when the answer comes.
  EXPECT_EQ(States(d, s.Sb)["l-1"], "completed");
  EXPECT_EQ(ResultState(s.Sb, "l-1"), "completed");
  ASSERT_EQ(s.Started().size(), 1u);
  EXPECT_EQ(s.Started()[0]["env"].value("QUORVANTEL_LOCAL_API_ADDR", ""),
            "127.0.0.1:" + std::to_string(port));

  s.Hold(true);
  // Without upload URLs nothing of the delivery fails on the ended context: the cancellation
  // alone must make the dispatch "cancelled".
  const int fd = SendLocalStart(d.Port(), token, s.Dispatch("l-2", false).dump());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(s.WaitForStarts(2)) << d.Log();
  EXPECT_EQ(States(d, s.Sb)["l-2"], "running");
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered while the dispatch runs";
  ::close(fd);
  ASSERT_TRUE(d.WaitFor("dispatch state=CANCELLED dispatchId=l-2")) << d.Log();
  // The dispatch ended with its agent: nothing of it is left running.
  const pid_t agent = s.Started()[1]["pid"].get<pid_t>();
  EXPECT_EQ(::kill(agent, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(States(d, s.Sb),
            (std::map<std::string, std::string>{{"l-1", "completed"}, {"l-2", "cancelled"}}));
  EXPECT_EQ(ResultState(s.Sb, "l-2"), "<no result>");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// A daemon killed or stopped while a queue dispatch runs leaves the claim and its attempt tree,
// with no result: the dispatch was interrupted, it did not fail. The next daemon on the same HOME
// leaves that claim to start-up recovery, which runs the attempt once more to its end and marks
// the claim done; the queue neither runs it again nor drops it.
TEST(IntakeScenario, AnInterruptedQueueDispatchIsNeitherLostNorRepeated) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    Scenario s;
    s.Hold(true);
    qv::testkit::DropFile(s.QueueDir() + "/k-1.json", s.Dispatch("k-1", false).dump());
    {
      Daemon d(s.Sb, s.Env());
      ASSERT_TRUE(s.WaitForStarts(1)) << d.Log();
      d.Signal(sig);
      const process::ExitStatus st = d.Wait();
      if (sig == SIGTERM) {
        EXPECT_EQ(st.Code, 0) << d.Log();
      }
    }
    ASSERT_TRUE(fs::Exists(s.QueueDir() + "/k-1.claimed"));
    ASSERT_TRUE(fs::Exists(AttemptDir(s.Sb, "k-1")));
    EXPECT_EQ(ResultState(s.Sb, "k-1"), "<no result>");

    s.Hold(false);
    // Claimed after k-1 would be in name order: its failure shows the queue has had a pass after
    // the restart.
    qv::testkit::DropFile(s.QueueDir() + "/z-1.json", "{not json");
    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    ASSERT_TRUE(d.SawOrWaitFor("assignment queue claim left for recovery path=" + s.QueueDir() +
                               "/k-1.claimed dispatchId=k-1"))
        << d.Log();
    ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=k-1")) << d.Log();
    ASSERT_TRUE(d.SawOrWaitFor("assignment loop: decode claimed assignment: ")) << d.Log();
    ASSERT_TRUE(d.SawOrWaitFor("assignment queue claim settled by recovery path=" + s.QueueDir() +
                               "/k-1.claimed marker=done"))
        << d.Log();

    EXPECT_EQ(States(d, s.Sb), (std::map<std::string, std::string>{{"k-1", "completed"}}));
    EXPECT_EQ(ResultState(s.Sb, "k-1"), "completed");
    EXPECT_EQ(s.Started().size(), 2u) << "the interrupted run and the recovered one";
    // Settled by recovery as the queue would have settled it.
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/k-1.done")) << d.Log();
    for (const char* suffix : {".json", ".claimed", ".failed"}) {
      EXPECT_FALSE(fs::Exists(s.QueueDir() + "/k-1" + suffix)) << suffix;
    }

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    EXPECT_EQ(s.Started().size(), 2u);
  }
}

// The events of attempt 1 of `id`, in ledger order.
std::vector<json> Events(const qv::testkit::Sandbox& sb, const std::string& id) {
  std::vector<json> out;
  auto data = fs::ReadFile(AttemptDir(sb, id) + "/state/events.jsonl");
  if (!data) return out;
  for (std::string_view line : qv::base::text::Split(*data, "\n")) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

size_t Count(const std::vector<json>& events, std::string_view type) {
  return static_cast<size_t>(
      std::ranges::count_if(events, [&](const json& e) { return e.value("type", "") == type; }));
}

// The steps started again after their completion was recorded, one entry per start.
std::vector<std::string> StepsRunAgain(const std::vector<json>& events) {
  std::set<std::string> completed;
  std::vector<std::string> again;
  for (const json& e : events) {
    const std::string step = e.contains("payload") ? e["payload"].value("stepId", "") : "";
    if (e["type"] == "step.completed") completed.insert(step);
    if (e["type"] == "step.started" && completed.contains(step)) again.push_back(step);
  }
  return again;
}

#ifdef QV_CRASH_POINTS
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

// Runs one daemon of the scenario armed to die at `point` and returns once it has died there.
void RunUntilCrash(Scenario& s, const std::string& point) {
  std::vector<std::string> env = s.Env();
  env.push_back("QV_TEST_CRASH_AT=" + point);
  Daemon d(s.Sb, env);
  const process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.Signal, SIGKILL) << st.Text() << d.Log();
  ASSERT_TRUE(Contains(d.Log(), "crash point " + point)) << d.Log();
}

// Runs one daemon of the scenario until the queue claim of dispatch `id` is done, then stops it.
void RunUntilClaimDone(Scenario& s, const std::string& id) {
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  const auto limit = std::chrono::steady_clock::now() + kLineTimeout;
  while (!fs::Exists(s.QueueDir() + "/" + id + ".done") &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/" + id + ".done")) << d.Log();
}

// A queue dispatch whose daemon dies at any point of its way (its attempt staged but not yet in
// place, in place with nothing else in it, in preparation, run but its claim not yet renamed) runs
// to its end exactly once after the restart, and its claim ends ".done".
TEST(IntakeScenario, AQueueDispatchKilledAnywhereCompletesOnceAndItsClaimEndsDone) {
  if (!kCrashPoints) GTEST_SKIP() << "crash points are not compiled into this build";
  struct Case {
    std::string Point;
    size_t AgentRuns;  // agents started over both lives
  };
  for (const Case& c : {Case{"attempt.staged", 1}, Case{"attempt.published", 1},
                        Case{"prepare.started", 1}, Case{"queue.executed", 1}}) {
    SCOPED_TRACE(c.Point);
    Scenario s;
    qv::testkit::DropFile(s.QueueDir() + "/c-1.json", s.Dispatch("c-1", false).dump());
    RunUntilCrash(s, c.Point);
    if (c.Point == "attempt.staged") {
      // Only the staging name exists: no tree without its assignment is ever visible.
      EXPECT_FALSE(fs::Exists(AttemptDir(s.Sb, "c-1")));
    } else {
      EXPECT_TRUE(fs::Exists(AttemptDir(s.Sb, "c-1") + "/state/assignment.json"));
    }
    RunUntilClaimDone(s, "c-1");

    const std::vector<json> events = Events(s.Sb, "c-1");
    EXPECT_EQ(Count(events, "dispatch.completed"), 1u);
    EXPECT_EQ(ResultState(s.Sb, "c-1"), "completed");
    EXPECT_EQ(s.Started().size(), c.AgentRuns);
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/c-1.done"));
    for (const char* suffix : {".json", ".claimed", ".failed"}) {
      EXPECT_FALSE(fs::Exists(s.QueueDir() + "/c-1" + suffix)) << suffix;
    }
  }
}

// A local start whose daemon dies while its attempt tree appears: with the tree still staged,
// nothing of the start was stored and the next start removes the staged tree; with the tree in
// place, the restart carries the dispatch through once. Either way nothing is left half-stored.
TEST(IntakeScenario, ALocalStartKilledWhileItsTreeAppearsIsUnseenOrCarriedThrough) {
  if (!kCrashPoints) GTEST_SKIP() << "crash points are not compiled into this build";
  for (const std::string point : {"attempt.staged", "attempt.published"}) {
    SCOPED_TRACE(point);
    Scenario s;
    {
      std::vector<std::string> env = s.Env();
      env.push_back("QV_TEST_CRASH_AT=" + point);
      Daemon d(s.Sb, env);
      ASSERT_FALSE(d.Listening().empty()) << d.Log();
      const int fd = SendLocalStart(d.Port(), ControlToken(s.Sb), s.Dispatch("l-1", false).dump());
      ASSERT_GE(fd, 0);
      const process::ExitStatus st = d.Wait();
      ::close(fd);
      EXPECT_EQ(st.Signal, SIGKILL) << st.Text() << d.Log();
      ASSERT_TRUE(Contains(d.Log(), "crash point " + point)) << d.Log();
    }
    const std::string staged = fs::Dir(AttemptDir(s.Sb, "l-1")) + "/.attempt-1.staging";
    if (point == "attempt.staged") {
      ASSERT_TRUE(fs::Exists(staged));
    }

    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    EXPECT_FALSE(fs::Exists(staged));
    EXPECT_FALSE(fs::Exists(s.Sb.Home() +
                            "/quorvantel_workspaces/.local-api-assignments/l-1-attempt-1.json"));
    if (point == "attempt.staged") {
      EXPECT_TRUE(Contains(d.Log(), "removed 1 attempt trees staged by an earlier daemon"))
          << d.Log();
      EXPECT_FALSE(fs::Exists(AttemptDir(s.Sb, "l-1")));
      EXPECT_EQ(States(d, s.Sb), (std::map<std::string, std::string>{}));
      EXPECT_EQ(s.Started().size(), 0u);
    } else {
      ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=l-1")) << d.Log();
      EXPECT_EQ(Count(Events(s.Sb, "l-1"), "dispatch.completed"), 1u);
      EXPECT_EQ(ResultState(s.Sb, "l-1"), "completed");
      EXPECT_EQ(s.Started().size(), 1u);
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
}

// Killed in preparation and then again once its first step has completed, a two-step dispatch
// never runs its first step again: the snapshot followed the run past "preparing", and the restart
// keeps the recorded progress.
TEST(IntakeScenario, ACompletedStepIsNeverRunAgainAfterRestarts) {
  if (!kCrashPoints) GTEST_SKIP() << "crash points are not compiled into this build";
  Scenario s;
  constexpr std::string_view kTwoSteps =
      R"({"sdlcId":"sdlc-2","steps":[{"id":"plan","name":"Plan","required":true},)"
      R"({"id":"build","name":"Build","required":true,"dependsOn":["plan"]}]})";
  qv::testkit::DropFile(s.QueueDir() + "/r-1.json", s.Dispatch("r-1", false, kTwoSteps).dump());
  RunUntilCrash(s, "prepare.started");
  RunUntilCrash(s, "step.completed");
  const std::vector<json> before = Events(s.Sb, "r-1");
  ASSERT_EQ(Count(before, "step.completed"), 1u);
  EXPECT_EQ(json::parse(qv::testkit::ReadFile(AttemptDir(s.Sb, "r-1") + "/state/current.json"))
                .value("runState", ""),
            "running");
  RunUntilClaimDone(s, "r-1");

  const std::vector<json> events = Events(s.Sb, "r-1");
  EXPECT_EQ(StepsRunAgain(events), std::vector<std::string>{});
  EXPECT_EQ(Count(events, "step.completed"), 2u);
  EXPECT_EQ(Count(events, "dispatch.completed"), 1u);
  EXPECT_EQ(ResultState(s.Sb, "r-1"), "completed");
  EXPECT_EQ(s.Started().size(), 2u) << "one agent run per step";
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/r-1.done"));
}

// The ledger refuses the closing event of a queue dispatch, and so the failure the engine then
// wants to record, as a full disk would. Nothing tells an outcome the ledger does not hold: the
// claim stays, the table says "recovering". Once the disk takes writes again the next daemon's
// start-up recovery carries the attempt to one outcome, and every place says the same.
TEST(IntakeScenario, AnOutcomeTheLedgerCannotRecordIsToldOnlyOnceRecoveryHasSettledIt) {
  if (!kCrashPoints) GTEST_SKIP() << "fault points are not compiled into this build";
  struct Case {
    std::string Name;
    bool PackageRefused;  // in the first life, so that the dispatch fails before its agent
  };
  for (const Case& c : {Case{"a completed run", false}, Case{"a refused package", true}}) {
    SCOPED_TRACE(c.Name);
    Scenario s;
    qv::testkit::DropFile(s.QueueDir() + "/u-1.json", s.Dispatch("u-1", false).dump());
    if (c.PackageRefused) {
      s.Server.Respond("GET", "/pkg/u-1.zip", FakeResponse::Text(403, "expired"));
    }
    {
      std::vector<std::string> env = s.Env();
      env.push_back("QV_TEST_FAIL_AT=dispatch.outcome_event");
      Daemon d(s.Sb, env);
      ASSERT_FALSE(d.Listening().empty()) << d.Log();
      ASSERT_TRUE(d.SawOrWaitFor("dispatch state=RECOVERING dispatchId=u-1")) << d.Log();
      // The pass is over once it has logged the dispatch's error.
      ASSERT_TRUE(d.SawOrWaitFor("assignment loop: ")) << d.Log();
      EXPECT_TRUE(Contains(d.Log(), "outcome not recorded: write event: no space left on device"))
          << d.Log();
      EXPECT_EQ(States(d, s.Sb), (std::map<std::string, std::string>{{"u-1", "recovering"}}));
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    }
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/u-1.claimed"));
    for (const char* closing : {"dispatch.completed", "dispatch.failed", "dispatch.cancelled"}) {
      EXPECT_EQ(Count(Events(s.Sb, "u-1"), closing), 0u) << closing;
    }
    EXPECT_EQ(s.Started().size(), c.PackageRefused ? 0u : 1u);

    if (c.PackageRefused) s.Dispatch("u-1", false);  // served again
    RunUntilClaimDone(s, "u-1");
    const std::vector<json> events = Events(s.Sb, "u-1");
    EXPECT_EQ(Count(events, "dispatch.completed"), 1u);
    EXPECT_EQ(Count(events, "dispatch.failed"), 0u);
    EXPECT_EQ(ResultState(s.Sb, "u-1"), "completed");
    EXPECT_EQ(s.Started().size(), 1u) << "one agent run over both lives";
    for (const char* suffix : {".json", ".claimed", ".failed"}) {
      EXPECT_FALSE(fs::Exists(s.QueueDir() + "/u-1" + suffix)) << suffix;
    }
  }
}

// The trace runs out of memory after "dispatch.completed" is in the ledger: the dispatch stays
// completed everywhere, and the ledger notes why it has no trace.
TEST(IntakeScenario, AnExceptionAfterTheClosingEventLeavesTheDispatchCompleted) {
  if (!kCrashPoints) GTEST_SKIP() << "fault points are not compiled into this build";
  Scenario s;
  qv::testkit::DropFile(s.QueueDir() + "/m-1.json", s.Dispatch("m-1").dump());
  std::vector<std::string> env = s.Env();
  env.push_back("QV_TEST_FAIL_AT=deliver.trace");
  Daemon d(s.Sb, env);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=m-1")) << d.Log();
  const auto limit = std::chrono::steady_clock::now() + kLineTimeout;
  while (!fs::Exists(s.QueueDir() + "/m-1.done") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/m-1.done")) << d.Log();
  EXPECT_EQ(States(d, s.Sb), (std::map<std::string, std::string>{{"m-1", "completed"}}));
  EXPECT_EQ(ResultState(s.Sb, "m-1"), "completed");
  const std::vector<json> events = Events(s.Sb, "m-1");
  EXPECT_EQ(Count(events, "dispatch.completed"), 1u);
  EXPECT_EQ(Count(events, "dispatch.failed"), 0u);
  bool noted = false;
  for (const json& e : events) {
    if (e["type"] == "agent.message" && e.contains("payload") &&
        e["payload"].value("traceError", "") == "std::bad_alloc") {
      noted = true;
    }
  }
  EXPECT_TRUE(noted);
  EXPECT_EQ(json::parse(qv::testkit::ReadFile(AttemptDir(s.Sb, "m-1") + "/state/current.json"))
                .value("runState", ""),
            "completed");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// A turn that outlives runtimePolicy.agentTurnTimeoutSeconds ends the dispatch failed, with the
// timeout as the stored result's reason.
TEST(IntakeScenario, ATurnTimeoutGivesTheFailureItsReason) {
  Scenario s;
  s.Hold(true);
  json a = s.Dispatch("t-9", false);
  a["runtimePolicy"] = {{"agentTurnTimeoutSeconds", 1}};
  qv::testkit::DropFile(s.QueueDir() + "/t-9.json", a.dump());
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  ASSERT_TRUE(d.SawOrWaitFor("dispatch state=failed dispatchId=t-9")) << d.Log();
  const json result =
      json::parse(qv::testkit::ReadFile(AttemptDir(s.Sb, "t-9") + "/result/runtime-result.json"));
  EXPECT_EQ(result.value("state", ""), "failed");
  EXPECT_EQ(result.value("failureMessage", ""), "agent turn timed out after 1s") << result.dump();
  EXPECT_EQ(result.value("failureCategory", ""), "agent_error.agent_timeout") << result.dump();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// Two executors of one user, run as an operator is told to run them: the second, given a root of
// its own, gets the queue inside it and leaves the first's running claim alone. A daemon pointed at
// the first's queue, or started on the first's root, is refused before it touches anything, also
// once the lock files have been removed; the first says so and writes them again. The first's
// dispatch runs once, to one closing event and ".done".
TEST(IntakeScenario, OneDaemonPerQueueDirectory) {
  Scenario s;
  s.Gate(true);
  Daemon first(s.Sb, s.Env());
  ASSERT_FALSE(first.Listening().empty()) << first.Log();
  const std::string root = s.Sb.Home() + "/quorvantel_workspaces";
  const std::string queue = s.QueueDir();
  qv::testkit::DropFile(queue + "/q9701.json", s.Dispatch("q9701", false).dump());
  ASSERT_TRUE(s.WaitForStarts(1)) << first.Log();
  const pid_t agent = s.Started()[0]["pid"].get<pid_t>();

  // An empty own_queue leaves the queue where the root alone puts it: the default one.
  auto env_of = [&](const std::string& id, const std::string& own_root,
                    const std::string& own_queue) {
    std::vector<std::string> env = s.Env();
    env.push_back("QUORVANTEL_EXECUTOR_ID=" + id);
    if (!own_root.empty()) env.push_back("QUORVANTEL_WORKSPACE_ROOT=" + own_root);
    if (!own_queue.empty()) env.push_back("QUORVANTEL_ASSIGNMENT_QUEUE_DIR=" + own_queue);
    return env;
  };
  // Its queue's first pass (over a file it fails) comes after its claims were recovered.
  const std::string own = s.Sb.Home() + "/ws-8";
  qv::testkit::DropFile(own + "/assignments/z.json", "{not json");
  Daemon second(s.Sb, env_of("exec-8", own, own + "/assignments"));
  ASSERT_FALSE(second.Listening().empty()) << second.Log();
  EXPECT_TRUE(Contains(second.Last(), "assignment queue=" + own + "/assignments")) << second.Log();
  ASSERT_TRUE(second.SawOrWaitFor("assignment loop: decode claimed assignment: ")) << second.Log();

  struct Refusal {
    std::string Name;
    std::vector<std::string> Env;
    std::string InUse;  // the refusal up to the holder's name
    std::string Rest;   // after it
  };
  const std::string queue_in_use = "assignment queue " + queue + " is in use by the daemon of";
  const std::string own_queue_please =
      "; give this executor an assignment queue of its own with QUORVANTEL_ASSIGNMENT_QUEUE_DIR";
  const std::vector<Refusal> refusals = {
      // A root of its own alone leaves the queue at its default, the first's.
      {"a root of its own only", env_of("exec-9", s.Sb.Home() + "/ws-9", ""), queue_in_use,
       own_queue_please},
      {"the first's queue named outright", env_of("exec-9", s.Sb.Home() + "/ws-9", queue),
       queue_in_use, own_queue_please},
      {"the first's root", env_of("exec-9", "", ""),
       "workspace root " + root + " is in use by the daemon of",
       "; give this executor a workspace root of its own with QUORVANTEL_WORKSPACE_ROOT"},
  };
  for (const bool removed : {false, true}) {
    if (removed) {
      ASSERT_TRUE(fs::Remove(root + "/.daemon.lock"));
      ASSERT_TRUE(fs::Remove(queue + "/.daemon.lock"));
    }
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.Name + (removed ? ", lock files removed" : ""));
      Daemon refused(s.Sb, r.Env);
      EXPECT_EQ(refused.Wait().Code, 1) << refused.Log();
      const std::string log = refused.Log();
      // The holder file names the first again soon after it was removed.
      EXPECT_TRUE(removed || Contains(log, r.InUse + " executor exec-1" + r.Rest)) << log;
      EXPECT_TRUE(Contains(log, r.InUse + " executor ") && Contains(log, r.Rest)) << log;
      EXPECT_FALSE(Contains(log, "listening")) << log;
    }
  }
  for (const auto& [what, dir] : {std::pair{"workspace root", root}, {"assignment queue", queue}}) {
    ASSERT_TRUE(first.SawOrWaitFor(std::string(what) + " " + dir +
                                   " stays held; its holder file .daemon.lock was removed or "
                                   "replaced and is written again"))
        << first.Log();
    EXPECT_EQ(qv::testkit::ReadFile(dir + "/.daemon.lock"),
              std::to_string(first.Pid()) + "\nexec-1\n");
  }

  // Nothing of the first's run was touched.
  EXPECT_EQ(::kill(agent, 0), 0) << "the first daemon's agent was ended";
  EXPECT_TRUE(fs::Exists(queue + "/q9701.claimed"));
  EXPECT_EQ(States(first, s.Sb), (std::map<std::string, std::string>{{"q9701", "running"}}));
  s.Gate(false);
  ASSERT_TRUE(first.SawOrWaitFor("dispatch state=completed dispatchId=q9701")) << first.Log();
  for (Daemon* d : {&second, &first}) {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait().Code, 0) << d->Log();
  }
  EXPECT_EQ(s.Started().size(), 1u) << "the dispatch ran twice";
  EXPECT_EQ(Count(Events(s.Sb, "q9701"), "dispatch.completed"), 1u);
  EXPECT_TRUE(fs::Exists(queue + "/q9701.done")) << first.Log();
  EXPECT_FALSE(fs::Exists(own + "/t")) << "the second daemon ran the first's dispatch";
  for (Daemon* d : {&second, &first}) {
    EXPECT_FALSE(Contains(d->Log(), "requeued")) << d->Log();
    EXPECT_FALSE(Contains(d->Log(), "rename assignment marker")) << d->Log();
  }
}

// The environment of a second executor beside the scenario's first: its own id, and the root
// and queue given (an empty one keeps the default).
std::vector<std::string> SecondExecutorEnv(const Scenario& s, const std::string& own_root,
                                           const std::string& own_queue) {
  std::vector<std::string> env = s.Env();
  env.push_back("QUORVANTEL_EXECUTOR_ID=exec-8");
  if (!own_root.empty()) env.push_back("QUORVANTEL_WORKSPACE_ROOT=" + own_root);
  if (!own_queue.empty()) env.push_back("QUORVANTEL_ASSIGNMENT_QUEUE_DIR=" + own_queue);
  return env;
}

// The queue directory removed while a queue dispatch runs: the daemon says so, leaves the run's
// claim alone and makes nothing at the path. Made again by someone else, the directory is held
// before it is used, so a second daemon (a root of its own, the default queue) is refused while
// a dispatch claimed from it runs; that dispatch runs once, to one closing event.
TEST(IntakeScenario, AQueueDirectoryMadeAgainIsHeldBeforeItIsUsed) {
  Scenario s;
  s.Gate(true);
  std::vector<std::string> env = s.Env();
  env.push_back("QV_HOLD_CHECK_INTERVAL=20ms");
  Daemon first(s.Sb, env);
  ASSERT_FALSE(first.Listening().empty()) << first.Log();
  const std::string queue = s.QueueDir();
  qv::testkit::DropFile(queue + "/r-1.json", s.Dispatch("r-1", false).dump());
  ASSERT_TRUE(s.WaitForStarts(1)) << first.Log();

  ASSERT_TRUE(fs::RemoveAll(queue));
  ASSERT_TRUE(first.WaitFor("assignment queue " + queue +
                            " is no longer the directory this daemon holds (removed or "
                            "replaced): this daemon uses that path for no new work until it "
                            "holds a directory there"))
      << first.Log();
  // The run ends; its claim, gone with the directory, is not looked for in another.
  s.Gate(false);
  ASSERT_TRUE(first.WaitFor("assignment loop: assignment queue " + queue +
                            " is no longer held by this daemon: claim " + queue +
                            "/r-1.claimed left as it is"))
      << first.Log();
  EXPECT_FALSE(fs::Exists(queue)) << "the queue directory was made again";

  s.Gate(true);
  ASSERT_TRUE(fs::MakeDirs(queue));
  ASSERT_TRUE(first.WaitFor("assignment queue " + queue +
                            " was removed or replaced: this daemon holds the directory now at "
                            "that path and uses it from now on"))
      << first.Log();
  qv::testkit::DropFile(queue + "/r-2.json", s.Dispatch("r-2", false).dump());
  ASSERT_TRUE(s.WaitForStarts(2)) << first.Log();

  const std::string own = s.Sb.Home() + "/ws-8";
  Daemon second(s.Sb, SecondExecutorEnv(s, own, ""));
  EXPECT_EQ(second.Wait().Code, 1) << second.Log();
  EXPECT_TRUE(Contains(second.Log(), "assignment queue " + queue +
                                         " is in use by the daemon of executor exec-1; give this "
                                         "executor an assignment queue of its own with "
                                         "QUORVANTEL_ASSIGNMENT_QUEUE_DIR"))
      << second.Log();

  s.Gate(false);
  ASSERT_TRUE(first.SawOrWaitFor("dispatch state=completed dispatchId=r-2")) << first.Log();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().Code, 0) << first.Log();
  EXPECT_EQ(s.Started().size(), 2u) << "a dispatch ran twice";
  EXPECT_EQ(Count(Events(s.Sb, "r-2"), "dispatch.completed"), 1u);
  EXPECT_TRUE(fs::Exists(queue + "/r-2.done")) << first.Log();
  EXPECT_FALSE(fs::Exists(own + "/t")) << "the second daemon ran a dispatch";
}

// The workspace root removed while a queue dispatch runs: the daemon says so, takes no new work
// and makes nothing at the path (a local start is refused). Made again by someone else, the root
// is held before new work goes into it, so a second daemon on that root is refused while a
// dispatch started there runs; that dispatch runs once, to one closing event.
TEST(IntakeScenario, AWorkspaceRootMadeAgainIsHeldBeforeItIsUsed) {
  Scenario s;
  s.Gate(true);
  const std::string root = s.Sb.Home() + "/quorvantel_workspaces";
  const std::string queue = s.Sb.Home() + "/queue-1";
  std::vector<std::string> env = s.Env();
  env.push_back("QV_HOLD_CHECK_INTERVAL=20ms");
  env.push_back("QUORVANTEL_ASSIGNMENT_QUEUE_DIR=" + queue);
  Daemon first(s.Sb, env);
  ASSERT_FALSE(first.Listening().empty()) << first.Log();
  const std::string token = ControlToken(s.Sb);
  qv::testkit::DropFile(queue + "/r-1.json", s.Dispatch("r-1", false).dump());
  ASSERT_TRUE(s.WaitForStarts(1)) << first.Log();

  // Moved away rather than removed: the running agent still writes in its tree.
  ASSERT_EQ(::rename(root.c_str(), (root + ".gone").c_str()), 0);
  ASSERT_TRUE(first.WaitFor("workspace root " + root +
                            " is no longer the directory this daemon holds (removed or "
                            "replaced): this daemon uses that path for no new work until it "
                            "holds a directory there"))
      << first.Log();
  auto refused = first.Client().Post("/dispatches/local", Bearer(token),
                                     s.Dispatch("r-0", false).dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_TRUE(Contains(refused->body, "workspace root is no longer held by this daemon"))
      << refused->body;
  EXPECT_FALSE(fs::Exists(root)) << "the workspace root was made again" << first.Log();

  ASSERT_TRUE(fs::MakeDirs(root));
  ASSERT_TRUE(first.WaitFor("workspace root " + root +
                            " was removed or replaced: this daemon holds the directory now at "
                            "that path and uses it from now on"))
      << first.Log();
  auto started = std::async(std::launch::async, [&first, token, body = s.Dispatch("r-2", false)] {
    auto r =
        first.Client().Post("/dispatches/local", Bearer(token), body.dump(), "application/json");
    return r ? r->status : -1;
  });
  ASSERT_TRUE(s.WaitForStarts(2)) << first.Log();

  Daemon second(s.Sb, SecondExecutorEnv(s, "", s.Sb.Home() + "/queue-8"));
  EXPECT_EQ(second.Wait().Code, 1) << second.Log();
  EXPECT_TRUE(Contains(second.Log(), "workspace root " + root +
                                         " is in use by the daemon of executor exec-1; give this "
                                         "executor a workspace root of its own with "
                                         "QUORVANTEL_WORKSPACE_ROOT"))
      << second.Log();

  s.Gate(false);
  ASSERT_EQ(started.wait_for(kLineTimeout), std::future_status::ready);
  EXPECT_EQ(started.get(), 202) << first.Log();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().Code, 0) << first.Log();
  EXPECT_EQ(s.Started().size(), 2u) << "a dispatch ran twice";
  EXPECT_EQ(Count(Events(s.Sb, "r-2"), "dispatch.completed"), 1u);
  EXPECT_EQ(ResultState(s.Sb, "r-2"), "completed");
}

// SIGTERM while one local start runs and another waits for the one slot: neither is answered as a
// success, since neither ended; both are answered 503, saying the dispatch is left for the next
// start, and the next start carries each to one closing event.
TEST(IntakeScenario, ALocalStartCutShortByTheStopIsLeftForTheNextStart) {
  Scenario s;
  s.Hold(true);
  std::vector<std::string> env = s.Env();
  env.push_back("QUORVANTEL_MAX_CONCURRENT_DISPATCHES=1");
  using Answer = std::pair<int, std::string>;
  {
    Daemon d(s.Sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    const std::string token = ControlToken(s.Sb);
    auto start = [&](const std::string& id) {
      return std::async(std::launch::async, [&d, token, body = s.Dispatch(id, false).dump()] {
        auto r = d.Client().Post("/dispatches/local", Bearer(token), body, "application/json");
        return r ? Answer{r->status, r->body} : Answer{-1, ""};
      });
    };
    auto running = start("c-1");
    ASSERT_TRUE(s.WaitForStarts(1)) << d.Log();
    auto waiting = start("c-2");
    // Listed once taken in; it waits for the slot.
    for (const auto end = std::chrono::steady_clock::now() + kLineTimeout;
         !States(d, s.Sb).contains("c-2") && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(States(d, s.Sb).contains("c-2")) << d.Log();

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    for (auto& [answer, id] : {std::pair{&running, "c-1"}, {&waiting, "c-2"}}) {
      ASSERT_EQ(answer->wait_for(kLineTimeout), std::future_status::ready);
      EXPECT_EQ(answer->get(),
                (Answer{503, R"({"error":"daemon stopping: dispatch )" + std::string(id) +
                                 " is left for the next start\"}\n"}))
          << d.Log();
    }
  }
  EXPECT_EQ(s.Started().size(), 1u);

  s.Hold(false);
  Daemon d(s.Sb, env);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  for (const char* id : {"c-1", "c-2"}) {
    ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=" + std::string(id)))
        << d.Log();
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  for (const char* id : {"c-1", "c-2"}) {
    EXPECT_EQ(ResultState(s.Sb, id), "completed") << id;
    EXPECT_EQ(Count(Events(s.Sb, id), "dispatch.completed"), 1u) << id;
  }
  EXPECT_EQ(s.Started().size(), 3u) << "the interrupted run and one run of each at the restart";
}

}  // namespace
