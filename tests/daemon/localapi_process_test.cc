// The daemon binary's local API under clients that would wedge or exhaust it: header floods,
// clients trickling their headers, local starts waiting for the one slot, a duplicate dispatch id,
// and the listening socket failing under the daemon.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"

namespace {

using namespace qv::tests::daemon;
using namespace std::chrono_literals;
using qv::base::text::Contains;
namespace fs = qv::base::fs;

// The resident set of a process in bytes.
size_t Rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The number of threads of a process.
size_t Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

// Waits until GET /dispatches lists n dispatches; false after the suite's line timeout.
bool WaitForDispatches(Daemon& d, const qv::testkit::Sandbox& sb, size_t n) {
  const auto end = std::chrono::steady_clock::now() + kLineTimeout;
  while (std::chrono::steady_clock::now() < end) {
    if (States(d, sb).size() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Header lines that never end are cut off at the header limit: the daemon's memory stays where it
// was and every flooding connection is closed, while /health still answers.
TEST(LocalAPIProcess, AHeaderFloodIsCutOff) {
  qv::testkit::Sandbox sb;
  Daemon d(sb);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  ASSERT_EQ(d.Client().Get("/health")->status, 200);
  const size_t before = Rss(d.Pid());

  constexpr size_t kPerConnection = size_t{16} << 20;
  std::vector<std::future<bool>> floods;
  for (int i = 0; i < 4; ++i) {
    floods.push_back(std::async(std::launch::async, [&] {
      const int fd = Connect(d.Port());
      if (fd < 0) return false;
      std::string chunk = "GET /health HTTP/1.1\r\nX-Flood: ";
      chunk.resize(64 << 10, 'f');
      bool closed = false;
      for (size_t sent = 0; sent < kPerConnection && !closed; sent += chunk.size()) {
        closed = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
        chunk.assign(chunk.size(), 'f');
      }
      ::close(fd);
      return closed;
    }));
  }
  for (auto& f : floods) EXPECT_TRUE(f.get()) << "a flooding connection stayed open";
  const size_t after = Rss(d.Pid());
  EXPECT_LT(after, before + (size_t{32} << 20)) << "RSS " << before << " -> " << after;
  auto health = d.Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// 300 clients that each trickle one header byte a second, always sooner than any per-read timeout
// and reconnecting when closed, hold no thread: while they keep going, /health is answered and a
// dispatch whose agent posts its completion runs to its end. Neither waits for as long as the
// clients go on.
TEST(LocalAPIProcess, SlowHeaderClientsDoNotStarveTheAgents) {
  Scenario s;
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();

  constexpr int kSlow = 300;
  constexpr auto kByteEvery = 1s;
  // The clients go on for this long unless the checks end sooner. The checks' bounds below are far
  // above what a served request takes, also on a loaded machine, and far below this: a server
  // whose threads the clients hold fails them while the clients still trickle.
  constexpr auto kTrickleFor = 180s;
  constexpr int kHealthBoundSeconds = 10;
  constexpr int kDispatchBoundSeconds = 30;
  constexpr auto kConnectGap = 10ms;

  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::atomic<int> passes{0};
  std::atomic<bool> trickling{true};
  std::jthread trickle([&] {
    std::vector<int> fds(kSlow, -1);
    const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    const auto until = std::chrono::steady_clock::now() + kTrickleFor;
    while (!done && std::chrono::steady_clock::now() < until) {
      const auto next = std::chrono::steady_clock::now() + kByteEvery;
      for (int& fd : fds) {
        if (fd >= 0 && ::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          ::close(fd);  // closed by the server (or its buffer full): a new client takes its place
          fd = -1;
        }
        if (fd < 0) {
          fd = Connect(d.Port());
          if (fd >= 0) {
            (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++opened;
          }
          // Clients arrive one after another, as real ones do, not as one burst that overflows
          // the listen backlog (a server may shed such a burst before it holds a thread for any).
          std::this_thread::sleep_for(kConnectGap);
        }
      }
      ++passes;
      std::this_thread::sleep_until(next);
    }
    trickling = false;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  // Stops the clients on every way out of the test, before the thread is joined.
  struct Stopper {
    std::atomic<bool>& Done;
    ~Stopper() { Done = true; }
  } stop_clients{done};
  // Every client has connected and sent its first trickled byte.
  while (opened < kSlow || passes < 2) std::this_thread::sleep_for(10ms);

  auto h = d.Client();
  h.set_read_timeout(kHealthBoundSeconds, 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto health = h.Get("/health");
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(health) << "GET /health unanswered in " << kHealthBoundSeconds << " s";
  EXPECT_EQ(health->status, 200);
  // The agent's completion post must be answered for the dispatch to complete.
  auto c = d.Client();
  c.set_read_timeout(kDispatchBoundSeconds, 0);
  auto run = c.Post("/dispatches/local", Bearer(ControlToken(s.Sb)), s.Dispatch("l-1").dump(),
                    "application/json");
  const auto t2 = std::chrono::steady_clock::now();
  RecordProperty("health_ms", static_cast<int>((t1 - t0) / 1ms));
  RecordProperty("dispatch_ms", static_cast<int>((t2 - t1) / 1ms));
  ASSERT_TRUE(run) << "local start unanswered in " << kDispatchBoundSeconds << " s";
  EXPECT_EQ(run->status, 202) << run->body;
  EXPECT_EQ(States(d, s.Sb)["l-1"], "completed") << d.Log();
  EXPECT_TRUE(trickling.load()) << "the clients had stopped before the checks ended";
  done = true;
  trickle.join();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// Local starts waiting for the one slot hold no thread at all: the daemon's thread count stays
// near what it was before they came, and the slot's holder's agent callbacks get through and it
// completes.
TEST(LocalAPIProcess, LocalStartsWaitingForTheSlotDoNotStopItsHolder) {
  Scenario s;
  std::vector<std::string> env = s.Env();
  env.push_back("QUORVANTEL_MAX_CONCURRENT_DISPATCHES=1");
  Daemon d(s.Sb, env);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  const std::string token = ControlToken(s.Sb);

  // The holder's agent waits at its start until every other start waits for the slot.
  s.Gate(true);
  auto holder = std::async(std::launch::async, [&] {
    auto c = d.Client();
    c.set_read_timeout(120, 0);
    auto r =
        c.Post("/dispatches/local", Bearer(token), s.Dispatch("holder").dump(), "application/json");
    return r ? r->status : -1;
  });
  ASSERT_TRUE(s.WaitForStarts(1)) << d.Log();
  const size_t threads_before = Threads(d.Pid());

  constexpr int kWaiting = 300;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    nlohmann::json a = s.Dispatch("holder");
    a["dispatchId"] = "w-" + std::to_string(i);
    a["taskPackageRef"]["downloadUrl"] = s.Server.Url() + "/missing.zip";
    const int fd = SendLocalStart(d.Port(), token, a.dump());
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  // Listed once each has been taken in (they wait for the slot as "running").
  ASSERT_TRUE(WaitForDispatches(d, s.Sb, kWaiting + 1)) << d.Log();
  // The tasks that took the starts in may take a moment to end; a thread parked per waiter never
  // does. The margin is far below one per waiter.
  constexpr size_t kMargin = 40;
  size_t threads = Threads(d.Pid());
  for (const auto end = std::chrono::steady_clock::now() + kLineTimeout;
       threads > threads_before + kMargin && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    threads = Threads(d.Pid());
  }
  EXPECT_LE(threads, threads_before + kMargin)
      << threads_before << " threads before " << kWaiting << " starts waited";

  // Their clients hang up while they wait: each leaves the wait and never runs (one that ran would
  // fail on its missing package instead).
  for (int fd : waiting) ::close(fd);
  for (const auto end = std::chrono::steady_clock::now() + kLineTimeout;
       std::chrono::steady_clock::now() < end;) {
    auto states = States(d, s.Sb);
    if (std::ranges::count(states | std::views::values, "cancelled") == kWaiting) break;
    std::this_thread::sleep_for(50ms);
  }
  s.Gate(false);
  ASSERT_EQ(holder.wait_for(kLineTimeout), std::future_status::ready) << d.Log();
  EXPECT_EQ(holder.get(), 202);
  EXPECT_EQ(ResultState(s.Sb, "holder"), "completed");
  auto states = States(d, s.Sb);
  EXPECT_EQ(states["holder"], "completed");
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(states["w-" + std::to_string(i)], "cancelled") << "w-" << i;
  }

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// A local start or a queue file whose dispatch id is already running is refused before anything
// of the running dispatch is touched: its state, its events, its stored assignment and its cancel
// stay as they were.
TEST(LocalAPIProcess, ADuplicateDispatchIdLeavesTheRunningDispatchAlone) {
  Scenario s;
  Daemon d(s.Sb, s.Env());
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  const std::string token = ControlToken(s.Sb);

  s.Hold(true);
  const int running = SendLocalStart(d.Port(), token, s.Dispatch("dup", false).dump());
  ASSERT_GE(running, 0);
  ASSERT_TRUE(s.WaitForStarts(1)) << d.Log();
  const std::string stored =
      s.Sb.Home() + "/quorvantel_workspaces/.local-api-assignments/dup-attempt-1.json";
  const std::string stored_before = qv::testkit::ReadFile(stored);
  ASSERT_FALSE(stored_before.empty());
  auto events_before = d.Client().Get("/dispatches/dup/events", Bearer(token));
  ASSERT_TRUE(events_before);

  nlohmann::json again = s.Dispatch("dup", false);
  again["workitemId"] = "w-2";
  auto dup = d.Client().Post("/dispatches/local", Bearer(token), again.dump(), "application/json");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 409);
  EXPECT_EQ(dup->body, R"({"error":"dispatch dup is already running"})"
                       "\n");

  qv::testkit::DropFile(s.QueueDir() + "/dup.json", again.dump());
  ASSERT_TRUE(d.SawOrWaitFor("assignment loop: dispatch dup is already running")) << d.Log();
  EXPECT_TRUE(fs::Exists(s.QueueDir() + "/dup.failed"));

  EXPECT_EQ(States(d, s.Sb), (std::map<std::string, std::string>{{"dup", "running"}}));
  auto events_after = d.Client().Get("/dispatches/dup/events", Bearer(token));
  ASSERT_TRUE(events_after);
  EXPECT_EQ(events_after->body, events_before->body);
  EXPECT_EQ(qv::testkit::ReadFile(stored), stored_before);
  EXPECT_EQ(s.Started().size(), 1u);

  auto cancel = d.Client().Post("/dispatches/dup/cancel", Bearer(token), "{}", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 202);
  ASSERT_TRUE(d.WaitFor("dispatch state=CANCELLED dispatchId=dup")) << d.Log();
  const pid_t agent = s.Started()[0]["pid"].get<pid_t>();
  EXPECT_EQ(::kill(agent, 0), -1);
  ::close(running);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// The daemon's listening socket, taken out of the daemon; -1 when it cannot be had.
int DaemonListeningSocket(pid_t pid, int port) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (int fd = 0; fd < 256 && found < 0; ++fd) {
    const int got = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (got < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockname(got, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(got, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) {
      found = got;
    } else {
      ::close(got);
    }
  }
  ::close(pidfd);
  return found;
}

// Serving the local API ending without a stop is fatal: logged, and the daemon exits 1.
TEST(LocalAPIProcess, AnUnexpectedEndOfServingIsFatal) {
  qv::testkit::Sandbox sb;
  Daemon d(sb);
  const std::string addr = d.Listening();
  ASSERT_FALSE(addr.empty()) << d.Log();
  const int listening = DaemonListeningSocket(d.Pid(), d.Port());
  if (listening < 0) GTEST_SKIP() << "cannot reach the daemon's socket: " << std::strerror(errno);
  // Shut down under the daemon: its accept fails from here on.
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  ::close(listening);
  if (!d.WaitFor("serve local api: accept tcp " + addr + ": invalid argument")) {
    d.Signal(SIGKILL);
    (void)d.Wait();
    FAIL() << "the daemon ran on without its local API: " << d.Log();
  }
  EXPECT_EQ(d.Wait().Code, 1) << d.Log();
}

}  // namespace
