// The daemon binary meeting a passing shortage of disk space or descriptors while it runs
// dispatches: each durable write waits the shortage out and the dispatch completes; a shortage
// that outlasts the wait fails the dispatch with its error. The test build's injected write
// failures (QV_TEST_DISK_FULL) pick the write; a real descriptor limit and a real small tmpfs show
// the same without them.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "cmd/quorvantel-daemon/daemon_process_test_util.h"
#include "cmd/quorvantel-daemon/intake_scenario_test_util.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using namespace qv::cmd::testing;
using namespace std::chrono_literals;
namespace fs = qv::base::fs;
using qv::base::text::Contains;

constexpr std::string_view kWaits = "durable write waits for resources";

// Runs dispatch `id` through POST /dispatches/local on a task of its own; its answer's status.
std::future<int> StartLocal(Daemon& d, Scenario& s, const std::string& id) {
  const std::string token = ControlToken(s.sb);
  const std::string body = s.Dispatch(id).dump();
  return std::async(std::launch::async, [&d, token, body] {
    auto r = d.Client().Post("/dispatches/local", Bearer(token), body, "application/json");
    return r ? r->status : -1;
  });
}

// A short shortage at each durable write of a dispatch, chosen by the path it writes: the write
// fails a few times, the daemon says once that it waits, and the dispatch completes.
TEST(ResourceFaults, EachDurableWriteWaitsOutAShortShortage) {
  struct Case {
    const char* write;
    std::string rule;  // QV_TEST_DISK_FULL
  } cases[] = {
      {"stored assignment", ".local-api-assignments/:3:0:ENFILE"},
      {"ledger append", "events.jsonl:3"},
      {"ledger append after the agent started", "events.jsonl:3:6:EMFILE"},
      {"ledger snapshot", "current.json:3:0:EMFILE"},
      {"progress file", "sdlc-progress.json:3:1"},
      {"artifact promotion", "artifacts/accepted/:3:0:EDQUOT"},
      {"upload state", "upload-state.json:3:0:ENOMEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    Scenario s;
    std::vector<std::string> env = s.Env();
    env.push_back("QV_TEST_DISK_FULL=" + c.rule);
    Daemon d(s.sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    auto answer = StartLocal(d, s, "r-1");
    ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
    EXPECT_EQ(answer.get(), 202);
    EXPECT_EQ(States(d, s.sb)["r-1"], "completed");
    EXPECT_EQ(ResultState(s.sb, "r-1"), "completed");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().code, 0);
    const std::string log = d.Log();
    const std::string substring = c.rule.substr(0, c.rule.find(':'));
    size_t warned = 0;
    for (const std::string& line : qv::base::text::Split(log, "\n")) {
      if (Contains(line, kWaits) && Contains(line, substring)) ++warned;
    }
    EXPECT_GE(warned, 1u) << log;
    EXPECT_FALSE(Contains(log, "append event failed")) << log;
    EXPECT_FALSE(Contains(log, "durable write gave up")) << log;
  }
}

// A disk that stays full past the daemon's wait (shortened here) fails the dispatch with the
// disk's error as its reason, however far it had come. When even the failure cannot go into the
// ledger, no outcome is told: the attempt is left for start-up recovery.
TEST(ResourceFaults, AShortageOutlastingTheWaitFailsTheDispatchWithItsError) {
  // Past the wait: a ledger that stays full, a progress file that does, and a ledger full for
  // longer than the wait of one write (the write that gave up loses its events; the dispatch must
  // notice).
  const struct {
    const char* rule;
    const char* state;
  } cases[] = {
      {"events.jsonl:*:8", "recovering"},
      {"sdlc-progress.json:*:1:EMFILE", "failed"},
      {"events.jsonl:6:5", "failed"},
  };
  for (const auto& [rule, state] : cases) {
    SCOPED_TRACE(rule);
    Scenario s;
    std::vector<std::string> env = s.Env();
    env.push_back(std::string("QV_TEST_DISK_FULL=") + rule);
    env.push_back("QV_DURABLE_RETRY_WINDOW=300ms");
    Daemon d(s.sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    auto answer = StartLocal(d, s, "r-1");
    ASSERT_TRUE(d.WaitFor("dispatch state=" + qv::base::text::ToUpper(state) + " dispatchId=r-1"))
        << d.Log();
    const std::string reason = qv::base::text::Contains(rule, "EMFILE") ? "too many open files"
                                                                        : "no space left on device";
    EXPECT_TRUE(Contains(d.last(), reason)) << d.last();
    ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
    EXPECT_EQ(States(d, s.sb)["r-1"], state);
    EXPECT_NE(ResultState(s.sb, "r-1"), "completed");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().code, 0);
    EXPECT_TRUE(Contains(d.Log(), "durable write gave up")) << d.Log();
  }
}

// The descriptor numbers process pid holds.
std::set<rlim_t> HeldDescriptors(pid_t pid) {
  std::set<rlim_t> held;
  if (auto entries = fs::ReadDir("/proc/" + std::to_string(pid) + "/fd")) {
    for (const fs::DirEntry& e : *entries) held.insert(std::stoul(e.name));
  }
  return held;
}

// A real descriptor shortage of a few seconds, met when the agents of three dispatches end: once
// their completion requests are answered, the daemon's descriptor limit is lowered below every
// descriptor it opened for them, so that it can open none at all (those it closes free no room
// either); once a durable write has met the shortage, the limit is raised again, and lowered and
// raised a few times more. Every dispatch completes and keeps every event.
//
// A first dispatch runs to its end before, as in a daemon that has been up a while; what the
// daemon holds once it is idle again tells the descriptors it keeps from those of the three.
TEST(ResourceFaults, EveryDispatchCompletesThroughADescriptorShortage) {
  Scenario s;
  Daemon d(s.sb, s.EnvGatedAfterPost());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  auto warm = StartLocal(d, s, "n-0");
  ASSERT_EQ(warm.wait_for(kLineTimeout), std::future_status::ready);
  ASSERT_EQ(warm.get(), 202) << d.Log();
  ASSERT_TRUE(d.WaitFor("dispatch state=completed dispatchId=n-0")) << d.Log();
  const std::set<rlim_t> idle = HeldDescriptors(d.Pid());

  s.GateAfterPost(true);
  std::vector<std::future<int>> answers;
  for (int i = 1; i <= 3; ++i) answers.push_back(StartLocal(d, s, "n-" + std::to_string(i)));
  ASSERT_TRUE(s.WaitForPosts(4)) << d.Log();

  // The first descriptor number not held all along: everything below it stays open.
  const std::set<rlim_t> now = HeldDescriptors(d.Pid());
  rlim_t lowest = 0;
  while (idle.contains(lowest) && now.contains(lowest)) ++lowest;
  rlimit before{};
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = lowest;
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  s.GateAfterPost(false);
  const bool met = d.WaitFor(kWaits);
  // The shortage lasts a little longer, so that the waiting writes try again in it; then it comes
  // and goes for a while, well within the daemon's wait, so that the rest of each delivery meets
  // it too wherever it opens something.
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 20; ++i) {
    if (i > 0) {
      ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << d.Log();
      std::this_thread::sleep_for(300ms);
    }
    if (::prlimit(d.Pid(), RLIMIT_NOFILE, &before, nullptr) != 0) {
      const int err = errno;
      const auto ended = d.Wait();
      FAIL() << "restore the limit: " << fs::ErrnoText(err) << "; the daemon ended with code "
             << ended.code << ", signal " << ended.signal << "\n" << d.Log();
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(met) << d.Log();

  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
    EXPECT_EQ(answer.get(), 202);
  }
  auto states = States(d, s.sb);
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "n-" + std::to_string(i);
    EXPECT_EQ(states[id], "completed") << id;
    EXPECT_EQ(ResultState(s.sb, id), "completed") << id;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0);
  const std::string log = d.Log();
  EXPECT_FALSE(Contains(log, "append event failed")) << log;
  EXPECT_FALSE(Contains(log, "durable write gave up")) << log;
  if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << log;
}

// A real full disk: the workspace root on a small tmpfs, filled up by the test before a local
// start, so that the start's first durable write finds no space; once the daemon says it waits,
// the test frees the space and the dispatch completes. Needs root for the mount.
TEST(ResourceFaults, ADispatchWaitsOutARealFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Scenario s;
  const std::string root = s.sb.home() + "/quorvantel_workspaces";
  ASSERT_TRUE(fs::MakeDirs(root));
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << fs::ErrnoText(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};

  Daemon d(s.sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  // A first dispatch makes the directories the next one writes into.
  auto first = StartLocal(d, s, "t-1");
  ASSERT_EQ(first.wait_for(kLineTimeout), std::future_status::ready);
  ASSERT_EQ(first.get(), 202) << d.Log();

  // Fill the file system to its last byte.
  const std::string ballast = root + "/ballast";
  {
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'x');
    for (size_t n = block.size(); n > 0;) {
      const ssize_t w = ::write(fd, block.data(), n);
      if (w < 0 && errno == ENOSPC) {
        n /= 2;  // the last pages, in ever smaller pieces
        continue;
      }
      ASSERT_GT(w, 0) << fs::ErrnoText(errno);
    }
    ::close(fd);
  }
  auto second = StartLocal(d, s, "t-2");
  ASSERT_TRUE(d.WaitFor(kWaits)) << d.Log();
  EXPECT_TRUE(Contains(d.last(), "no space left on device")) << d.last();
  ASSERT_TRUE(fs::Remove(ballast));
  ASSERT_EQ(second.wait_for(kLineTimeout), std::future_status::ready);
  EXPECT_EQ(second.get(), 202) << d.Log();
  EXPECT_EQ(States(d, s.sb)["t-2"], "completed");
  EXPECT_EQ(ResultState(s.sb, "t-2"), "completed");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0);
}

}  // namespace
