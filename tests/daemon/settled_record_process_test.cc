// The record of settled workitems and the workspace root, as the built daemon uses them: whatever
// sits at the record's path, work goes on; one daemon per root; a claim left for recovery is
// settled; a new attempt makes the next start publish its outcome alone.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/archive.h"
#include "base/fs.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/testkit/fake_ws_server.h"

namespace {

using nlohmann::json;
namespace fs = qv::base::fs;
using namespace qv::tests::daemon;
using namespace std::chrono_literals;

std::string RecordPath(const qv::testkit::Sandbox& sb) {
  return sb.Home() + "/quorvantel_workspaces/.recovery/settled";
}

// Waits until the record holds a line containing every one of `parts`; false after the suite's
// line timeout (a guard, not a bound on the daemon).
bool WaitForRecordLine(const qv::testkit::Sandbox& sb, const std::vector<std::string>& parts) {
  const auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::string_view line :
         qv::base::text::Split(fs::ReadFile(RecordPath(sb)).value_or(""), "\n")) {
      if (std::ranges::all_of(
              parts, [&](const std::string& p) { return qv::base::text::Contains(line, p); })) {
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A FIFO, a directory or a link to a directory at the record's path neither wedges nor fails
// anything: dispatches publish their trees and run, the start records what it settled, and the
// stop completes. The thing is moved aside and a fresh record begun.
TEST(SettledRecordProcess, SomethingOtherThanAFileAtTheRecordsPathStopsNothing) {
  struct Case {
    std::string Name;
    std::function<void(const std::string& path, const std::string& scratch)> Make;
  };
  const std::vector<Case> cases = {
      {"fifo",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << fs::ErrnoText(errno);
       }},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_TRUE(fs::MakeDirs(p + "/inside")); }},
      {"link to a directory",
       [](const std::string& p, const std::string& scratch) {
         ASSERT_TRUE(fs::MakeDirs(scratch));
         ASSERT_EQ(::symlink(scratch.c_str(), p.c_str()), 0) << fs::ErrnoText(errno);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Scenario s;
    const std::string path = RecordPath(s.Sb);
    const std::string scratch = s.Sb.Join("elsewhere");
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)));
    c.Make(path, scratch);
    {
      // A dispatch publishes its tree (forgetting it in the record) and runs.
      Daemon d(s.Sb, s.Env());
      ASSERT_FALSE(d.Listening().empty()) << d.Log();
      qv::testkit::DropFile(s.QueueDir() + "/q-1.json", s.Dispatch("q-1", false).dump());
      ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=q-1")) << d.Log();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    }
    ASSERT_TRUE(fs::RemoveAll(path));
    c.Make(path, scratch);
    {
      // The start records the settled workitem, then a second dispatch runs beside it.
      Daemon d(s.Sb, s.Env());
      ASSERT_FALSE(d.Listening().empty()) << d.Log();
      ASSERT_TRUE(WaitForRecordLine(s.Sb, {"W\tt-1\tw-1\t", "\tq-1\t1\tcompleted\t"})) << d.Log();
      qv::testkit::DropFile(s.QueueDir() + "/q-2.json", s.Dispatch("q-2", false).dump());
      ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=q-2")) << d.Log();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait().Code, 0) << d.Log();
      EXPECT_TRUE(qv::base::text::Contains(d.Log(), "was not a regular file: moved aside"))
          << d.Log();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/q-1.done"));
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/q-2.done"));
    EXPECT_EQ(ResultState(s.Sb, "q-2"), "completed");
  }
}

// A second daemon, of another executor, on the root a running daemon holds is refused before it
// touches anything there; the first one's running dispatch goes on untouched.
TEST(SettledRecordProcess, ASecondDaemonOnTheSameWorkspaceRootIsRefused) {
  Scenario s;
  s.Hold(true);
  Daemon first(s.Sb, s.Env());
  ASSERT_FALSE(first.Listening().empty()) << first.Log();
  qv::testkit::DropFile(s.QueueDir() + "/h-1.json", s.Dispatch("h-1", false).dump());
  ASSERT_TRUE(s.WaitForStarts(1)) << first.Log();
  const pid_t agent = s.Started()[0]["pid"].get<pid_t>();

  std::vector<std::string> env = s.Env();
  env.push_back("QUORVANTEL_EXECUTOR_ID=exec-2");
  Daemon second(s.Sb, env);
  const qv::base::process::ExitStatus refused = second.Wait();
  EXPECT_EQ(refused.Code, 1) << second.Log();
  const std::string root = s.Sb.Home() + "/quorvantel_workspaces";
  EXPECT_TRUE(qv::base::text::Contains(
      second.Log(), "workspace root " + root +
                        " is in use by the daemon of executor exec-1; give this executor a "
                        "workspace root of its own with QUORVANTEL_WORKSPACE_ROOT"))
      << second.Log();
  EXPECT_FALSE(qv::base::text::Contains(second.Log(), "left by an earlier daemon"));

  EXPECT_EQ(::kill(agent, 0), 0) << "the first daemon's agent was ended";
  EXPECT_EQ(States(first, s.Sb), (std::map<std::string, std::string>{{"h-1", "running"}}));
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/h-1.claimed"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().Code, 0) << first.Log();
}

// A queue file dropped again for a finished attempt whose workitem is recorded settled, claimed by
// a daemon killed before it published anything, is settled by the next start.
TEST(SettledRecordProcess, AClaimLeftForRecoveryIsSettledAfterARestart) {
  Scenario s;
  const json assignment = s.Dispatch("r-1", false);
  {
    Daemon d(s.Sb, s.Env());
    qv::testkit::DropFile(s.QueueDir() + "/r-1.json", assignment.dump());
    ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=r-1")) << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
  {
    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    ASSERT_TRUE(WaitForRecordLine(s.Sb, {"W\tt-1\tw-1\t", "\tr-1\t1\tcompleted\t"})) << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
  // What a kill right after the claim's rename leaves.
  qv::testkit::DropFile(s.QueueDir() + "/r-1.claimed", assignment.dump());
  ASSERT_TRUE(fs::Remove(s.QueueDir() + "/r-1.done"));
  Daemon d(s.Sb, s.Env());
  ASSERT_TRUE(d.SawOrWaitFor("assignment queue claim settled by recovery path=" + s.QueueDir() +
                             "/r-1.claimed marker=done"))
      << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/r-1.done"));
  EXPECT_FALSE(fs::Exists(s.QueueDir() + "/r-1.claimed"));
  EXPECT_EQ(s.Started().size(), 1u) << "the finished attempt ran again";
}

// Whether a start looked at the attempt: it marks each one it finds at rest and clean.
bool LookedAt(const std::string& attempt_dir) {
  return fs::Exists(attempt_dir + "/state/.leftovers-checked");
}

// Dispatches finished during a run, from the queue and from the local start route, are named in
// the record before any restart, and the next start has nothing of them to read: it looks at
// neither attempt and records nothing anew, while its table still shows both as they ended.
TEST(SettledRecordProcess, DispatchesFinishedDuringARunAreRecordedBeforeTheNextStart) {
  Scenario s;
  std::string recorded;
  {
    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    qv::testkit::DropFile(s.QueueDir() + "/q-1.json", s.Dispatch("q-1", false).dump());
    ASSERT_TRUE(WaitForRecordLine(s.Sb, {"W\tt-1\tw-1\t", "\tq-1\t1\tcompleted\t"})) << d.Log();
    auto res = d.Client().Post("/dispatches/local", Bearer(ControlToken(s.Sb)),
                               s.Dispatch("l-1", false).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << res->body;
    // One line names both attempts of the workitem.
    ASSERT_TRUE(WaitForRecordLine(
        s.Sb, {"W\tt-1\tw-1\t", "\tq-1\t1\tcompleted\t", "\tl-1\t1\tcompleted\t"}))
        << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    recorded = fs::ReadFile(RecordPath(s.Sb)).value_or("");
  }
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  EXPECT_EQ(States(d, s.Sb),
            (std::map<std::string, std::string>{{"l-1", "completed"}, {"q-1", "completed"}}));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  EXPECT_FALSE(LookedAt(AttemptDir(s.Sb, "q-1")));
  EXPECT_FALSE(LookedAt(AttemptDir(s.Sb, "l-1")));
  // Once it served, the start rewrote the record without the lines that no longer vouch for
  // anything (the forgets of the run, the first entry); it added nothing.
  const std::string entry = recorded.substr(recorded.rfind("\nW\t"));
  EXPECT_EQ(fs::ReadFile(RecordPath(s.Sb)).value_or(""), entry);
  EXPECT_EQ(s.Started().size(), 2u);
}

// How many events of this type the ledger of attempt 1 of `id` (t-1/w-1) holds.
size_t CountEvents(const qv::testkit::Sandbox& sb, const std::string& id, std::string_view type) {
  size_t n = 0;
  for (std::string_view line : qv::base::text::Split(
           fs::ReadFile(AttemptDir(sb, id) + "/state/events.jsonl").value_or(""), "\n")) {
    if (!line.empty() && json::parse(line).value("type", "") == type) ++n;
  }
  return n;
}

// A full disk took all of the append of a workitem's entry but its last byte, the line feed. The
// next start passes the piece over; a local start of a new dispatch in that workitem then runs,
// and another workitem's entry is appended after it, whose leading line feed would complete the
// piece into an entry vouching for the workitem. Cut short by a stop or a kill, the dispatch is
// resumed by the start after, once, to one closing event.
TEST(SettledRecordProcess, AnEntryCutAtItsLastByteNeverVouchesForALaterRun) {
#ifndef QV_CRASH_POINTS
  GTEST_SKIP() << "injected write faults are not compiled into this build";
#endif
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    Scenario s;
    {
      Daemon d(s.Sb, s.Env());
      ASSERT_FALSE(d.Listening().empty()) << d.Log();
      qv::testkit::DropFile(s.QueueDir() + "/q-1.json", s.Dispatch("q-1", false).dump());
      ASSERT_TRUE(WaitForRecordLine(s.Sb, {"W\tt-1\tw-1\t", "\tq-1\t1\tcompleted\t"})) << d.Log();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    }
    std::string record = fs::ReadFile(RecordPath(s.Sb)).value_or("");
    ASSERT_TRUE(record.ends_with("\t$\n") &&
                record.substr(record.rfind("\nW\t")).starts_with("\nW\tt-1\tw-1\t"))
        << record;
    record.pop_back();
    ASSERT_TRUE(fs::WriteFile(RecordPath(s.Sb), record));
    // The disk stays too full for the next start to record the workitem again or to rewrite the
    // record: a file beside the finished attempt keeps the start from recording the workitem, and
    // the rewrite fails.
    ASSERT_TRUE(fs::WriteFile(fs::Dir(AttemptDir(s.Sb, "q-1")) + "/notes", "kept\n"));
    std::vector<std::string> full = s.Env();
    full.push_back("QV_TEST_DISK_FULL=.recovery/settled");
    {
      Daemon d(s.Sb, full);
      ASSERT_FALSE(d.Listening().empty()) << d.Log();
      s.Hold(true);
      auto answer = std::async(std::launch::async, [&d, token = ControlToken(s.Sb),
                                                    body = s.Dispatch("l-1", false).dump()] {
        auto r = d.Client().Post("/dispatches/local", Bearer(token), body, "application/json");
        return r ? std::pair{r->status, r->body} : std::pair{-1, std::string()};
      });
      ASSERT_TRUE(s.WaitForStarts(2)) << d.Log();
      s.Hold(false);
      qv::testkit::DropFile(s.QueueDir() + "/q-2.json",
                            s.Dispatch("q-2", false, kOneStepSDLC, "w-2").dump());
      ASSERT_TRUE(WaitForRecordLine(s.Sb, {"W\tt-1\tw-2\t", "\tq-2\t1\tcompleted\t"})) << d.Log();
      d.Signal(sig);
      const qv::base::process::ExitStatus st = d.Wait();
      ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
      if (sig == SIGTERM) {
        EXPECT_EQ(st.Code, 0) << d.Log();
        EXPECT_EQ(
            answer.get(),
            std::pair(503,
                      std::string(
                          R"({"error":"daemon stopping: dispatch l-1 is left for the next start"})"
                          "\n")))
            << d.Log();
      } else {
        EXPECT_EQ(st.Signal, SIGKILL) << d.Log();
      }
    }
    EXPECT_EQ(CountEvents(s.Sb, "l-1", "dispatch.completed"), 0u);
    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=l-1")) << d.Log();
    const std::map<std::string, std::string> states = States(d, s.Sb);
    EXPECT_TRUE(states.contains("l-1") && states.at("l-1") == "completed") << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
    EXPECT_EQ(ResultState(s.Sb, "l-1"), "completed");
    EXPECT_EQ(CountEvents(s.Sb, "l-1", "dispatch.completed"), 1u);
    // q-1 in the first run, l-1 cut short and q-2 in the second, l-1 once in the third.
    EXPECT_EQ(s.Started().size(), 4u);
  }
}

// Many dispatches in few workitems, as steps and roles give them, from the queue and from two
// local callers at once: attempts of a workitem settle while others of it run or are being put in
// place. Before the stop each workitem is recorded with all its attempts; the next start opens
// none of them, and the record it leaves holds one line per workitem and nothing else.
TEST(SettledRecordProcess, ManyDispatchesInFewWorkitemsLeaveTheNextStartNothingToOpen) {
  Scenario s;
  const std::vector<std::string> workitems = {"w-1", "w-2"};
  std::map<std::string, std::vector<std::string>> ids;  // by workitem
  std::vector<std::pair<std::string, json>> queued;
  std::vector<std::vector<std::string>> callers(2);  // local start bodies, one list per caller
  for (int i = 0; i < 18; ++i) {
    const std::string& w = workitems[i % workitems.size()];
    const std::string id = (i % 3 == 0 ? "q-" : "l-") + std::to_string(i);
    ids[w].push_back(id);
    const json a = s.Dispatch(id, false, kOneStepSDLC, w);
    if (i % 3 == 0) {
      queued.emplace_back(id, a);
    } else {
      callers[i % 2].push_back(a.dump());
    }
  }
  const std::string workspaces = s.Sb.Home() + "/quorvantel_workspaces";
  auto attempt_dir = [&](const std::string& w, const std::string& id) {
    return workspaces + "/t/t-1/workitems/" + w + "/dispatches/" + id + "/attempt-1";
  };
  {
    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    std::atomic<int> refused{0};
    std::vector<std::thread> starts;
    for (const std::vector<std::string>& bodies : callers) {
      starts.emplace_back([&, token = ControlToken(s.Sb)] {
        for (const std::string& body : bodies) {
          auto res = d.Client().Post("/dispatches/local", Bearer(token), body, "application/json");
          if (!res || res->status != 202) ++refused;
        }
      });
    }
    for (const auto& [id, a] : queued) {
      qv::testkit::DropFile(s.QueueDir() + "/" + id + ".json", a.dump());
    }
    for (std::thread& t : starts) t.join();
    EXPECT_EQ(refused.load(), 0);
    for (const auto& [id, a] : queued) {
      ASSERT_TRUE(d.SawOrWaitFor("dispatch state=completed dispatchId=" + id)) << d.Log();
    }
    for (const auto& [w, of] : ids) {
      std::vector<std::string> parts = {"W\tt-1\t" + w + "\t"};
      for (const std::string& id : of) parts.push_back("\t" + id + "\t1\tcompleted\t");
      ASSERT_TRUE(WaitForRecordLine(s.Sb, parts)) << w << "\n" << d.Log();
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  EXPECT_EQ(States(d, s.Sb).size(), 18u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  for (const auto& [w, of] : ids) {
    for (const std::string& id : of) EXPECT_FALSE(LookedAt(attempt_dir(w, id))) << id;
  }
  size_t lines = 0;
  for (std::string_view line :
       qv::base::text::Split(fs::ReadFile(RecordPath(s.Sb)).value_or(""), "\n")) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_TRUE(line.starts_with("W\tt-1\tw-")) << line;
  }
  EXPECT_EQ(lines, workitems.size());
  EXPECT_EQ(s.Started().size(), 18u);
}

// The zip of a one-step package for dispatch `id` of tenant 3, workitem 11.
std::string PackageOf(const std::string& path, int id) {
  const json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                         {"packageId", "pkg-" + std::to_string(id)},
                         {"tenantId", "3"},
                         {"workitemId", "11"},
                         {"dispatchId", std::to_string(id)},
                         {"attempt", 1}};
  std::vector<qv::base::archive::WriteEntry> entries;
  for (auto [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"manifest.json", manifest.dump()},
           {"workitem.md", "# Task\nBuild the thing.\n"},
           {"worker-profile.md", "# Worker\nYou build things.\n"},
           {"sdlc.json", std::string(kOneStepSDLC)}}) {
    entries.push_back({.Name = name, .Mode = 0644, .Data = data});
  }
  EXPECT_TRUE(fs::MakeDirs(fs::Dir(path)));
  EXPECT_TRUE(qv::base::archive::WriteZip(path, entries));
  return fs::ReadFile(path).value_or("");
}

// A workitem with several finished attempts, recorded delivered during the run that finished
// them, gets a new one in a later run: no start publishes the finished outcomes again, and the
// start after the new attempt publishes its outcome alone.
TEST(SettledRecordProcess, ANewAttemptMakesTheNextStartPublishOnlyItsOutcome) {
  qv::testkit::Sandbox sb;
  qv::testkit::FakeHttpServer packages;
  std::mutex mu;
  std::vector<std::vector<int>> offers = {{5, 6, 7}, {}, {8}, {}};  // per session
  std::vector<std::vector<int64_t>> results(offers.size());         // TASK_RESULT per session
  size_t sessions = 0;
  for (int id : {5, 6, 7, 8}) {
    const std::string name = "/pkg/" + std::to_string(id) + ".zip";
    packages.Respond("GET", name,
                     qv::testkit::FakeResponse{
                         200, {}, "application/zip", PackageOf(sb.Home() + name, id), {}, false});
  }
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    size_t session;
    {
      std::lock_guard lk(mu);
      session = sessions++;
    }
    if (session >= offers.size()) return;
    for (int id : offers[session]) {
      s.Send(json{{"type", "TASK_DISPATCH"},
                  {"dispatchId", id},
                  {"executorId", 7},
                  {"tenantId", 3},
                  {"workitemId", 11},
                  {"attempt", 1},
                  {"packageId", "pkg-" + std::to_string(id)},
                  {"downloadUrl", packages.Url() + "/pkg/" + std::to_string(id) + ".zip"}}
                 .dump());
    }
    while (auto m = s.Read()) {
      json f = json::parse(*m);
      if (f["type"] != "TASK_RESULT") continue;
      {
        std::lock_guard lk(mu);
        results[session].push_back(f["dispatchId"].get<int64_t>());
      }
      s.Send(json{{"type", "TASK_RESULT_ACK"}, {"dispatchId", f["dispatchId"]}}.dump());
    }
  });
  std::vector<std::string> env = FakeClaude(sb);
  for (std::string e : WebSocketEnv(server)) env.push_back(std::move(e));
  auto acked = [](Daemon& d, std::vector<int> ids) {
    for (int id : ids) {
      if (!d.SawOrWaitFor("ws result acknowledged dispatchId=" + std::to_string(id))) return false;
    }
    return true;
  };
  auto run = [&](const std::function<void(Daemon&)>& body) {
    Daemon d(sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    body(d);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  };
  // Three dispatches of workitem 11 finish; the run records the workitem delivered.
  run([&](Daemon& d) {
    ASSERT_TRUE(acked(d, {5, 6, 7})) << d.Log();
    ASSERT_TRUE(WaitForRecordLine(sb, {"W\t3\t11\t", "\t1\t3\t5\t1\t", "\t7\t1\tcompleted"}))
        << d.Log();
  });
  // The next start sends nothing again. A new dispatch of the same workitem runs in the run after
  // it, which knows nothing of the earlier attempts; then a start publishes its outcome, and only
  // its.
  run([&](Daemon& d) { ASSERT_TRUE(d.SawOrWaitFor("ws connected executorId=7")) << d.Log(); });
  run([&](Daemon& d) { ASSERT_TRUE(acked(d, {8})) << d.Log(); });
  run([&](Daemon& d) {
    ASSERT_TRUE(WaitForRecordLine(sb, {"W\t3\t11\t", "\t1\t4\t5\t1\t", "\t8\t1\tcompleted"}))
        << d.Log();
    ASSERT_TRUE(acked(d, {8})) << d.Log();
  });
  std::lock_guard lk(mu);
  // Which outcomes each start published: an outcome stored in the outbox while the session
  // connects can go out twice (sent, then resent with the rest of the outbox), which the server
  // takes as one.
  for (std::vector<int64_t>& r : results) {
    std::ranges::sort(r);
    r.erase(std::ranges::unique(r).begin(), r.end());
  }
  EXPECT_EQ(results[0], (std::vector<int64_t>{5, 6, 7}));
  EXPECT_EQ(results[1], (std::vector<int64_t>{}));
  EXPECT_EQ(results[2], (std::vector<int64_t>{8}));
  EXPECT_EQ(results[3], (std::vector<int64_t>{8}));
}

}  // namespace
