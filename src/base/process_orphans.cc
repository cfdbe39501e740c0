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

struct OwnedChildren {
  std::shared_mutex Spawn;
  std::mutex Mu;  // guards count
  std::unordered_map<pid_t, int> Count;
};

OwnedChildren& Owned() {
  static OwnedChildren* o = new OwnedChildren();  // never destroyed: children outlive statics
  return *o;
}

// One process of the /proc scan.
struct ProcEntry {
  pid_t Pid = 0;
  internal::ProcStat Stat;
};

std::vector<ProcEntry> ScanProc() {
  std::vector<ProcEntry> out;
  auto entries = fs::ReadDir("/proc");
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    if (e.Name.empty() || e.Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e.Name));
    if (auto st = internal::ReadProcStat(pid)) out.push_back({pid, *st});
  }
  return out;
}

// What one round found: unowned descendants to ask about, and unowned children of ours that
// have ended.
struct RoundPlan {
  std::vector<ProcEntry> Live;
  std::vector<pid_t> Zombies;
};

RoundPlan PlanRound() {
  const pid_t self = ::getpid();
  // Decided under the exclusive lock: no start is between its fork and counting its child.
  std::unique_lock spawning(Owned().Spawn);
  const std::vector<ProcEntry> procs = ScanProc();
  std::set<pid_t> owned_now;
  {
    std::lock_guard lock(Owned().Mu);
    for (const auto& [pid, n] : Owned().Count) owned_now.insert(pid);
  }
  std::multimap<pid_t, const ProcEntry*> children;
  for (const ProcEntry& p : procs) children.emplace(p.Stat.Ppid, &p);
  RoundPlan plan;
  std::vector<pid_t> parents = {self};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      const ProcEntry& p = *it->second;
      if (p.Pid == self) continue;
      parents.push_back(p.Pid);
      if (parent == self && owned_now.contains(p.Pid)) continue;
      if (p.Stat.Zombie) {
        if (parent == self) plan.Zombies.push_back(p.Pid);
      } else {
        plan.Live.push_back(p);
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
    const RoundPlan plan = PlanRound();
    // Only this function reaps a child no Process owns, so each child below stays the process
    // the scan saw until it is reaped here.
    std::vector<pid_t> ours;
    size_t killed_now = 0;
    for (const ProcEntry& p : plan.Live) {
      if (!match(p.Pid) || ::kill(p.Pid, SIGKILL) != 0) continue;
      ++killed_now;
      // A descendant that left its group leads one of its own: what it started there goes too.
      if (p.Stat.Pgrp == p.Pid) (void)::kill(-p.Pid, SIGKILL);
      if (p.Stat.Ppid == self) {
        ours.push_back(p.Pid);
      } else {
        pending[p.Pid] = p.Stat.StartTime;
      }
    }
    for (pid_t pid : ours) {
      int ws;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
    }
    for (pid_t pid : plan.Zombies) {
      int ws;
      while (::waitpid(pid, &ws, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    std::erase_if(pending, [](const auto& entry) {
      auto st = internal::ReadProcStat(entry.first);
      return !st || st->StartTime != entry.second;
    });
    killed += killed_now;
    const bool quiet = killed_now == 0 && plan.Zombies.empty();
    if (quiet && pending.empty()) break;
    if (round + 1 >= kOrphanRounds && std::chrono::steady_clock::now() >= deadline) break;
    // Waiting only for the parents of what was killed to end or reap it.
    if (quiet) std::this_thread::sleep_for(kSettlePoll);
  }
  return killed;
}

namespace internal {

std::shared_mutex& SpawnLock() { return Owned().Spawn; }

void OwnChild(pid_t pid) {
  std::lock_guard lock(Owned().Mu);
  ++Owned().Count[pid];
}

void DisownChild(pid_t pid) {
  std::lock_guard lock(Owned().Mu);
  auto it = Owned().Count.find(pid);
  if (it == Owned().Count.end()) return;
  if (--it->second == 0) Owned().Count.erase(it);
}

}  // namespace internal

}  // namespace qv::base::process
