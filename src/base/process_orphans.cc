#include "base/process_orphans.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/fs.h"
#include "base/proc_stat.h"
#include "base/text.h"

namespace qv::base::process {
namespace {

// Rounds of EndOrphans: each kills and reaps what the last one's victims left behind. Past them,
// it goes on only until the bound, and only for victims whose parents have yet to reap them or
// to end and hand them here.
constexpr int kOrphanRounds = 8;
constexpr auto kSettleBound = std::chrono::seconds(2);
constexpr auto kSettlePoll = std::chrono::milliseconds(5);
// An environment is small; a bigger one is read no further.
constexpr uint64_t kMaxEnvironBytes = 4ull << 20;

struct ownedChildren {
  std::shared_mutex spawn;
  std::mutex mu;  // guards count
  std::unordered_map<pid_t, int> count;
};

ownedChildren& owned() {
  static ownedChildren* o = new ownedChildren();  // never destroyed: children outlive statics
  return *o;
}

// One process of the /proc scan.
struct procEntry {
  pid_t pid = 0;
  internal::ProcStat stat;
};

std::vector<procEntry> scanProc() {
  std::vector<procEntry> out;
  auto entries = fs::ReadDir("/proc");
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e.name));
    if (auto st = internal::ReadProcStat(pid)) out.push_back({pid, *st});
  }
  return out;
}

// What one round found: unowned descendants to ask about, and unowned children of ours that
// have ended.
struct roundPlan {
  std::vector<procEntry> live;
  std::vector<pid_t> zombies;
};

roundPlan planRound() {
  const pid_t self = ::getpid();
  // Decided under the exclusive lock: no start is between its fork and counting its child.
  std::unique_lock spawning(owned().spawn);
  const std::vector<procEntry> procs = scanProc();
  std::set<pid_t> ownedNow;
  {
    std::lock_guard lock(owned().mu);
    for (const auto& [pid, n] : owned().count) ownedNow.insert(pid);
  }
  std::multimap<pid_t, const procEntry*> children;
  for (const procEntry& p : procs) children.emplace(p.stat.Ppid, &p);
  roundPlan plan;
  std::vector<pid_t> parents = {self};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      const procEntry& p = *it->second;
      if (p.pid == self) continue;
      parents.push_back(p.pid);
      if (parent == self && ownedNow.contains(p.pid)) continue;
      if (p.stat.Zombie) {
        if (parent == self) plan.zombies.push_back(p.pid);
      } else {
        plan.live.push_back(p);
      }
    }
  }
  return plan;
}

}  // namespace

Status BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Fail(Errorf("set child subreaper: {}", text::ToLower(std::strerror(errno))));
  }
  return Ok();
}

Result<std::vector<std::string>> Environ(pid_t pid) {
  auto data = fs::ReadFile("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironBytes);
  if (!data) return Fail(Errorf("read environment of {}: {}", pid, data.error().Message()));
  std::vector<std::string> out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

std::function<bool(pid_t)> EnvironHas(std::string entry) {
  return [entry = std::move(entry)](pid_t pid) {
    auto env = Environ(pid);
    if (!env) return false;
    for (const std::string& e : *env) {
      if (e == entry) return true;
    }
    return false;
  };
}

size_t EndOrphans(const std::function<bool(pid_t)>& match) {
  const pid_t self = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
  size_t killed = 0;
  // Killed descendants that were not children of ours: their parent may be ending too, and then
  // they come to us to be reaped. pid -> start time, so that a pid given again is not waited for.
  std::map<pid_t, uint64_t> pending;
  for (int round = 0;; ++round) {
    const roundPlan plan = planRound();
    // Only this function reaps a child no Process owns, so each child below stays the process
    // the scan saw until it is reaped here.
    std::vector<pid_t> ours;
    size_t killed_now = 0;
    for (const procEntry& p : plan.live) {
      if (!match(p.pid) || ::kill(p.pid, SIGKILL) != 0) continue;
      ++killed_now;
      // A descendant that left its group leads one of its own: what it started there goes too.
      if (p.stat.Pgrp == p.pid) (void)::kill(-p.pid, SIGKILL);
      if (p.stat.Ppid == self) {
        ours.push_back(p.pid);
      } else {
        pending[p.pid] = p.stat.StartTime;
      }
    }
    for (pid_t pid : ours) {
      int ws;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
    }
    for (pid_t pid : plan.zombies) {
      int ws;
      while (::waitpid(pid, &ws, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    std::erase_if(pending, [](const auto& entry) {
      auto st = internal::ReadProcStat(entry.first);
      return !st || st->StartTime != entry.second;
    });
    killed += killed_now;
    const bool quiet = killed_now == 0 && plan.zombies.empty();
    if (quiet && pending.empty()) break;
    if (round + 1 >= kOrphanRounds && std::chrono::steady_clock::now() >= deadline) break;
    // Waiting only for the parents of what was killed to end or reap it.
    if (quiet) std::this_thread::sleep_for(kSettlePoll);
  }
  return killed;
}

namespace internal {

std::shared_mutex& SpawnLock() { return owned().spawn; }

void OwnChild(pid_t pid) {
  std::lock_guard lock(owned().mu);
  ++owned().count[pid];
}

void DisownChild(pid_t pid) {
  std::lock_guard lock(owned().mu);
  auto it = owned().count.find(pid);
  if (it == owned().count.end()) return;
  if (--it->second == 0) owned().count.erase(it);
}

}  // namespace internal

}  // namespace qv::base::process
