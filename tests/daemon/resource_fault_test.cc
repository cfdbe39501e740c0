// The daemon binary meeting a passing shortage of disk space or descriptors while it runs
// dispatches: each durable write waits the shortage out and the dispatch completes; a shortage
// that outlasts the wait fails the dispatch with its error. The test build's injected write
// failures (QV_TEST_DISK_FULL) pick the write; a real descriptor limit and a real small tmpfs show
// the same without them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/fs.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using namespace qv::tests::daemon;
using namespace std::chrono_literals;
namespace fs = qv::base::fs;
using qv::base::text::Contains;

constexpr std::string_view kWaits = "durable write waits for resources";
// Room for the files a dispatch opens a few at a time, not for an agent's start (its three pipes
// and the pipe that reports the spawn).
constexpr size_t kFewDescriptors = 6;

// Runs the assignment `body` through POST /dispatches/local on a task of its own; its answer's
// status.
std::future<int> StartLocalBody(Daemon& d, Scenario& s, const std::string& body) {
  const std::string token = ControlToken(s.Sb);
  return std::async(std::launch::async, [&d, token, body] {
    auto r = d.Client().Post("/dispatches/local", Bearer(token), body, "application/json");
    return r ? r->status : -1;
  });
}

// StartLocalBody of dispatch `id`, its package served as it is.
std::future<int> StartLocal(Daemon& d, Scenario& s, const std::string& id) {
  return StartLocalBody(d, s, s.Dispatch(id).dump());
}

// A short shortage at each durable write of a dispatch, chosen by the path it writes: the write
// fails a few times, the daemon says once that it waits, and the dispatch completes.
TEST(ResourceFaults, EachDurableWriteWaitsOutAShortShortage) {
  struct Case {
    const char* Write;
    std::string Rule;  // QV_TEST_DISK_FULL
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
    SCOPED_TRACE(c.Write);
    Scenario s;
    std::vector<std::string> env = s.Env();
    env.push_back("QV_TEST_DISK_FULL=" + c.Rule);
    Daemon d(s.Sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    auto answer = StartLocal(d, s, "r-1");
    ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
    EXPECT_EQ(answer.get(), 202);
    EXPECT_EQ(States(d, s.Sb)["r-1"], "completed");
    EXPECT_EQ(ResultState(s.Sb, "r-1"), "completed");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0);
    const std::string log = d.Log();
    const std::string substring = c.Rule.substr(0, c.Rule.find(':'));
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
    const char* Rule;
    const char* State;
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
    Daemon d(s.Sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    auto answer = StartLocal(d, s, "r-1");
    ASSERT_TRUE(d.WaitFor("dispatch state=" + qv::base::text::ToUpper(state) + " dispatchId=r-1"))
        << d.Log();
    const std::string reason = qv::base::text::Contains(rule, "EMFILE") ? "too many open files"
                                                                        : "no space left on device";
    EXPECT_TRUE(Contains(d.Last(), reason)) << d.Last();
    ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
    EXPECT_EQ(States(d, s.Sb)["r-1"], state);
    EXPECT_NE(ResultState(s.Sb, "r-1"), "completed");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0);
    EXPECT_TRUE(Contains(d.Log(), "durable write gave up")) << d.Log();
  }
}

// The descriptor numbers process pid holds.
std::set<rlim_t> HeldDescriptors(pid_t pid) {
  std::set<rlim_t> held;
  if (auto entries = fs::ReadDir("/proc/" + std::to_string(pid) + "/fd")) {
    for (const fs::DirEntry& e : *entries) held.insert(std::stoul(e.Name));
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
  Daemon d(s.Sb, s.EnvGatedAfterPost());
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
             << ended.Code << ", signal " << ended.Signal << "\n"
             << d.Log();
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(met) << d.Log();

  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
    EXPECT_EQ(answer.get(), 202);
  }
  auto states = States(d, s.Sb);
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "n-" + std::to_string(i);
    EXPECT_EQ(states[id], "completed") << id;
    EXPECT_EQ(ResultState(s.Sb, id), "completed") << id;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0);
  const std::string log = d.Log();
  EXPECT_FALSE(Contains(log, "append event failed")) << log;
  EXPECT_FALSE(Contains(log, "durable write gave up")) << log;
  if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << log;
}

// The daemon's descriptor limit, read from outside.
rlimit LimitOf(pid_t pid) {
  rlimit rl{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &rl), 0) << fs::ErrnoText(errno);
  return rl;
}

// The first descriptor number the daemon did not hold both when idle and now: below it
// everything stays open, so that a limit there leaves it no descriptor at all.
rlim_t LowestFree(const std::set<rlim_t>& idle, pid_t pid) {
  const std::set<rlim_t> now = HeldDescriptors(pid);
  rlim_t lowest = 0;
  while (idle.contains(lowest) && now.contains(lowest)) ++lowest;
  return lowest;
}

// The limit under which the daemon can open exactly `room` more descriptors than it holds now,
// counted from LowestFree.
rlim_t RoomFor(const std::set<rlim_t>& idle, pid_t pid, size_t room) {
  const std::set<rlim_t> now = HeldDescriptors(pid);
  rlim_t limit = LowestFree(idle, pid);
  for (size_t free = 0; free < room; ++limit) {
    if (!now.contains(limit)) ++free;
  }
  return limit;
}

// A crowd of local clients that each open a connection to the daemon's local API, send half a
// request and, whenever the daemon closes theirs, open a new one at once.
class HalfRequestCrowd {
 public:
  HalfRequestCrowd(int port, size_t clients) : port_(port), fds_(clients, -1) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~HalfRequestCrowd() {
    thread_.request_stop();
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  size_t Reopened() const { return reopened_.load(); }

 private:
  void Open(size_t i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = Connect(port_);
    if (fds_[i] < 0) return;
    constexpr std::string_view kHalf = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    (void)::send(fds_[i], kHalf.data(), kHalf.size(), MSG_NOSIGNAL);
    ++reopened_;
  }
  void Run(const std::stop_token& stop) {
    for (size_t i = 0; i < fds_.size(); ++i) Open(i);
    std::vector<pollfd> polled(fds_.size());
    while (!stop.stop_requested()) {
      for (size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 20) < 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          Open(i);
          continue;
        }
        if (polled[i].revents == 0) continue;
        char buf[512];
        if (::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) Open(i);
      }
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<size_t> reopened_{0};
  std::jthread thread_;
};

// Whether GET /health is answered 200 within a few tries, each on a connection of its own.
bool HealthAnswers(int port) {
  for (int i = 0; i < 20; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    if (auto r = c.Get("/health"); r && r->status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The daemon runs with its soft descriptor limit raised to the hard one, and says so. A limit far
// below the usual one, with a crowd of local clients holding every connection they can and
// reopening each one the daemon closes, still leaves the dispatches what they need: the local
// API keeps its connections within a cap that leaves a reserve free. Every dispatch completes,
// and /health still answers.
TEST(ResourceFaults, ALocalClientCrowdLeavesTheDispatchesTheirDescriptors) {
  Scenario s;
  std::vector<std::string> env = s.Env();
  env.push_back("QUORVANTEL_MAX_CONCURRENT_DISPATCHES=2");
  Daemon d(s.Sb, env);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  const rlimit raised = LimitOf(d.Pid());
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
  EXPECT_TRUE(Contains(
      d.Log(), "runtime descriptors limit=" + std::to_string(raised.rlim_cur) + " reserved=96 "))
      << d.Log();

  constexpr rlim_t kLimit = 128;
  const std::set<rlim_t> held = HeldDescriptors(d.Pid());
  ASSERT_FALSE(held.empty());
  ASSERT_LT(*held.rbegin(), kLimit) << "the idle daemon already holds more than the limit";
  const rlimit tight{kLimit, kLimit};
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << fs::ErrnoText(errno);

  HalfRequestCrowd crowd(d.Port(), 200);
  const std::vector<std::string> ids = {"c-1", "c-2", "c-3", "c-4", "c-5", "c-6"};
  for (const std::string& id : ids) {
    qv::testkit::DropFile(s.QueueDir() + "/" + id + ".json", s.Dispatch(id).dump());
  }
  EXPECT_TRUE(HealthAnswers(d.Port())) << "while the dispatches run";
  const auto give_up = std::chrono::steady_clock::now() + kLineTimeout;
  auto settled = [&] {
    for (const std::string& id : ids) {
      if (!fs::Exists(s.QueueDir() + "/" + id + ".done") &&
          !fs::Exists(s.QueueDir() + "/" + id + ".failed")) {
        return false;
      }
    }
    return true;
  };
  while (!settled() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(HealthAnswers(d.Port())) << "once they ended";
  EXPECT_GT(crowd.Reopened(), 200u) << "the crowd never had a connection closed";
  for (const std::string& id : ids) {
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/" + id + ".done")) << id;
    EXPECT_EQ(ResultState(s.Sb, id), "completed") << id;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0);
  const std::string log = d.Log();
  EXPECT_FALSE(Contains(log, "durable write gave up")) << log;
  if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << log;
}

// Serves the package of dispatch `id` only once the test lets it: the first request is reported
// on `asked`, and every answer waits for Release.
struct GatedPackage {
  GatedPackage(Scenario& s, const std::string& id) {
    const std::string zip = qv::testkit::ReadFile(s.Sb.Join(id + ".zip"));
    s.Server.Handle("GET", "/pkg/" + id + ".zip", [this, zip](const qv::testkit::FakeRequest&) {
      (void)Asked.TrySend(1);
      std::unique_lock lk(Mu);
      Cv.wait_for(lk, kLineTimeout, [&] { return Released; });
      return qv::testkit::FakeResponse{200, {}, "application/zip", zip, {}, false};
    });
  }
  ~GatedPackage() { Release(); }
  void Release() {
    std::lock_guard lk(Mu);
    Released = true;
    Cv.notify_all();
  }
  qv::Chan<int> Asked{16};
  std::mutex Mu;
  std::condition_variable Cv;
  bool Released = false;
};

// Reads log lines until one says a wait began for a failure whose line holds one of `what`.
bool WaitForWaitOn(Daemon& d, std::initializer_list<std::string_view> what) {
  while (d.WaitFor(kWaits)) {
    for (std::string_view w : what) {
      if (Contains(d.Last(), w)) return true;
    }
  }
  return false;
}

// A real descriptor shortage met first by the package fetch (its temporary file), then by the
// agent's start (its pipes and the spawn): each waits the shortage out, and the dispatch
// completes. The package's answer is held until the limit leaves the daemon no descriptor at all;
// once the fetch waits, the limit leaves a few descriptors, enough for the files the dispatch
// opens one at a time but not for the agent's pipes; once the start waits, the limit is restored.
TEST(ResourceFaults, ThePackageFetchAndTheAgentsStartWaitOutAShortage) {
  Scenario s;
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  // A first dispatch runs to its end before, so that what the daemon keeps afterwards counts as
  // held when idle.
  auto warm = StartLocal(d, s, "a-0");
  ASSERT_EQ(warm.wait_for(kLineTimeout), std::future_status::ready);
  ASSERT_EQ(warm.get(), 202) << d.Log();
  const std::set<rlim_t> idle = HeldDescriptors(d.Pid());
  const rlimit before = LimitOf(d.Pid());

  const std::string body = s.Dispatch("a-1").dump();
  GatedPackage package(s, "a-1");
  auto answer = StartLocalBody(d, s, body);
  {
    auto [ctx, cancel] = qv::Context::WithTimeout(qv::Context::Background(), kLineTimeout);
    ASSERT_TRUE(package.Asked.Recv(ctx).has_value()) << d.Log();
    cancel();
  }
  rlimit tight = before;
  tight.rlim_cur = LowestFree(idle, d.Pid());
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  package.Release();
  EXPECT_TRUE(WaitForWaitOn(d, {"task-package.zip.tmp"})) << d.Log();
  std::this_thread::sleep_for(1s);

  rlimit some = before;
  some.rlim_cur = RoomFor(idle, d.Pid(), kFewDescriptors);
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &some, nullptr), 0);
  // Out of descriptors for a pipe, or for the spawn's own.
  EXPECT_TRUE(WaitForWaitOn(d, {"pipe: too many open files", "fork/exec"})) << d.Log();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &before, nullptr), 0);

  ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
  EXPECT_EQ(answer.get(), 202);
  EXPECT_EQ(States(d, s.Sb)["a-1"], "completed");
  EXPECT_EQ(ResultState(s.Sb, "a-1"), "completed");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0);
  const std::string log = d.Log();
  EXPECT_FALSE(Contains(log, "durable write gave up")) << log;
  if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << log;
}

// SIGTERM while a dispatch waits out a descriptor shortage that would outlast any stop (the wait
// here is ten minutes): the daemon stops within its shutdown bound and exits 0, leaving the
// dispatch to recovery.
TEST(ResourceFaults, AStopDuringAShortageEndsTheWaits) {
  Scenario s;
  std::vector<std::string> env = s.Env();
  env.push_back("QV_DURABLE_RETRY_WINDOW=10m");
  Daemon d(s.Sb, env);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  auto warm = StartLocal(d, s, "s-0");
  ASSERT_EQ(warm.wait_for(kLineTimeout), std::future_status::ready);
  ASSERT_EQ(warm.get(), 202) << d.Log();
  const std::set<rlim_t> idle = HeldDescriptors(d.Pid());

  const std::string body = s.Dispatch("s-1").dump();
  GatedPackage package(s, "s-1");
  auto answer = StartLocalBody(d, s, body);
  {
    auto [ctx, cancel] = qv::Context::WithTimeout(qv::Context::Background(), kLineTimeout);
    ASSERT_TRUE(package.Asked.Recv(ctx).has_value()) << d.Log();
    cancel();
  }
  rlimit tight = LimitOf(d.Pid());
  tight.rlim_cur = LowestFree(idle, d.Pid());
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  package.Release();
  ASSERT_TRUE(WaitForWaitOn(d, {"task-package.zip.tmp"})) << d.Log();

  const auto stopped = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  const auto ended = d.Wait();
  // The bound is the local API's 5 s and the dispatches' 15 s; the rest is a margin for a busy
  // machine, far below the wait the stop cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 60s) << d.Log();
  EXPECT_EQ(ended.Code, 0) << d.Log();
  EXPECT_FALSE(Contains(d.Log(), "dispatches still running")) << d.Log();
  ASSERT_EQ(answer.wait_for(kLineTimeout), std::future_status::ready);
  EXPECT_NE(ResultState(s.Sb, "s-1"), "completed");
}

// A real full disk: the workspace root on a small tmpfs, filled up by the test before a local
// start, so that the start's first durable write finds no space; once the daemon says it waits,
// the test frees the space and the dispatch completes. Needs root for the mount.
TEST(ResourceFaults, ADispatchWaitsOutARealFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Scenario s;
  const std::string root = s.Sb.Home() + "/quorvantel_workspaces";
  ASSERT_TRUE(fs::MakeDirs(root));
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << fs::ErrnoText(errno);
  }
  struct Unmount {
    std::string Path;
    ~Unmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{root};

  Daemon d(s.Sb, s.Env());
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
  EXPECT_TRUE(Contains(d.Last(), "no space left on device")) << d.Last();
  ASSERT_TRUE(fs::Remove(ballast));
  ASSERT_EQ(second.wait_for(kLineTimeout), std::future_status::ready);
  EXPECT_EQ(second.get(), 202) << d.Log();
  EXPECT_EQ(States(d, s.Sb)["t-2"], "completed");
  EXPECT_EQ(ResultState(s.Sb, "t-2"), "completed");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0);
}

// Waits until the queue claim of dispatch `id` ends ".done" or ".failed"; true for ".done".
bool ClaimEndsDone(Scenario& s, const std::string& id) {
  const std::string base = s.QueueDir() + "/" + id;
  const auto give_up = std::chrono::steady_clock::now() + kLineTimeout;
  while (!fs::Exists(base + ".done") && !fs::Exists(base + ".failed") &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  return fs::Exists(base + ".done") && !fs::Exists(base + ".failed");
}

// A queue dispatch whose attempt's start or preparation meets a full disk for a while: the write
// fails a dozen times in a row, far more than the daemon's first waits would cover (the test caps
// each wait, so that it does not sit out the real schedule). The step waits the shortage out and
// the dispatch completes; its claim ends ".done", never ".failed".
TEST(ResourceFaults, AQueueDispatchWaitsOutAFullDiskWhileItsAttemptStarts) {
  const struct {
    const char* Step;
    const char* Rule;  // QV_TEST_DISK_FULL
  } cases[] = {
      {"the attempt's staged tree", ".attempt-1.staging:12"},
      {"the package's extraction", "/package/workitem.md:12"},
      {"the context", "/context/index.json:12"},
      {"the runtime contract", "runtime-contract.md:12:0:EDQUOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Step);
    Scenario s;
    std::vector<std::string> env = s.Env();
    env.push_back(std::string("QV_TEST_DISK_FULL=") + c.Rule);
    env.push_back("QV_DURABLE_RETRY_MAX_DELAY=5ms");
    qv::testkit::DropFile(s.QueueDir() + "/q-1.json", s.Dispatch("q-1").dump());
    Daemon d(s.Sb, env);
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    EXPECT_TRUE(ClaimEndsDone(s, "q-1")) << d.Log();
    EXPECT_EQ(ResultState(s.Sb, "q-1"), "completed");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0);
    const std::string log = d.Log();
    const std::string rule = c.Rule;
    const std::string substring = rule.substr(0, rule.find(':'));
    size_t warned = 0;
    for (const std::string& line : qv::base::text::Split(log, "\n")) {
      if (Contains(line, kWaits) && Contains(line, substring)) ++warned;
    }
    EXPECT_GE(warned, 1u) << log;
    EXPECT_FALSE(Contains(log, "durable write gave up")) << log;
    EXPECT_FALSE(Contains(log, "package_checksum_mismatch")) << log;
  }
}

// SIGTERM while a queue dispatch waits for room to start its attempt (before its tree is in place)
// or to prepare it (its tree and ledger there): the stop is not the dispatch's outcome. Its claim
// is not marked failed and its ledger holds no end; the next start, with room on the disk, runs
// it to its end.
TEST(ResourceFaults, AStopWhileAnAttemptWaitsForRoomLeavesItToTheNextStart) {
  const struct {
    const char* Rule;  // QV_TEST_DISK_FULL: a disk that stays full
    bool Tree;         // the attempt's tree is in place when the stop comes
  } cases[] = {{".attempt-1.staging", false}, {"runtime-contract.md", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    Scenario s;
    qv::testkit::DropFile(s.QueueDir() + "/q-1.json", s.Dispatch("q-1").dump());
    {
      std::vector<std::string> env = s.Env();
      env.push_back(std::string("QV_TEST_DISK_FULL=") + c.Rule);
      env.push_back("QV_DURABLE_RETRY_WINDOW=10m");
      Daemon d(s.Sb, env);
      ASSERT_TRUE(WaitForWaitOn(d, {c.Rule})) << d.Log();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait().Code, 0) << d.Log();
      EXPECT_FALSE(Contains(d.Log(), "dispatch state=FAILED")) << d.Log();
    }
    EXPECT_TRUE(fs::Exists(s.QueueDir() + "/q-1.claimed"));
    EXPECT_FALSE(fs::Exists(s.QueueDir() + "/q-1.failed"));
    EXPECT_EQ(fs::Exists(AttemptDir(s.Sb, "q-1")), c.Tree);
    const std::string events =
        fs::ReadFile(AttemptDir(s.Sb, "q-1") + "/state/events.jsonl").value_or("");
    for (const char* end : {"dispatch.failed", "dispatch.cancelled", "dispatch.completed"}) {
      EXPECT_FALSE(Contains(events, std::string("\"type\":\"") + end + "\"")) << events;
    }

    Daemon d(s.Sb, s.Env());
    ASSERT_FALSE(d.Listening().empty()) << d.Log();
    EXPECT_TRUE(ClaimEndsDone(s, "q-1")) << d.Log();
    EXPECT_EQ(ResultState(s.Sb, "q-1"), "completed");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().Code, 0) << d.Log();
  }
}

}  // namespace
