// A child process running Swap is killed at random moments; Recover then settles whatever it left.
// Afterwards the installed executable is byte for byte the old or the new one, the phase says
// "swapped" exactly when it is the new one, and otherwise the transaction is "rolled_back" or
// still the one recorded before the swap began. Runs in a binary of its own, so that the forked
// child inherits no other test's threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "host/updater/installer.h"
#include "tests/support/round_budget.h"

namespace qv::host::updater {
namespace {

namespace fs = base::fs;
using Clock = std::chrono::steady_clock;

std::string Pattern(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs Swap in a child; kills it after `kill_after` unless it is negative. Returns how long the
// child lived.
Clock::duration RunChild(const std::string& bin, const std::string& candidate, const Transaction& t,
                         Clock::duration kill_after) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    UnixInstaller inst(bin);
    auto r = inst.Swap(candidate, t);
    ::_exit(r ? 0 : 1);
  }
  EXPECT_GT(pid, 0);
  if (kill_after >= Clock::duration::zero()) {
    std::this_thread::sleep_for(kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (kill_after < Clock::duration::zero()) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an uninterrupted swap failed";
  }
  return Clock::now() - start;
}

TEST(InstallerCrashTest, SigkillDuringSwapLeavesTheOldOrTheNewExecutable) {
  auto tmp = fs::TempDir::New("installer-crash-").value();
  std::string bin = tmp.Sub(".quorvantel/bin");
  ASSERT_TRUE(fs::MakeDirs(bin));
  const std::string old_exe = Pattern(4 << 20, 1);
  const std::string new_exe = Pattern(16 << 20, 2);
  std::string candidate = tmp.Sub("candidate");
  ASSERT_TRUE(fs::WriteFile(candidate, new_exe, fs::kExecMode));
  UnixInstaller inst(bin);

  // What was recorded before each swap: nothing, or a settled earlier transaction.
  Transaction settled;
  settled.Id = "1";
  settled.SourceVersion = "0.9.0";
  settled.TargetVersion = "1.0.0";
  settled.CandidateSHA256 = base::hash::Sha256Hex(old_exe);
  settled.Phase = "committed";
  settled.StartedAt = base::TimePoint(std::chrono::seconds(1700000000));

  auto reset = [&](int round) {
    ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), old_exe, fs::kExecMode));
    (void)fs::Remove(inst.PreviousPath());
    (void)fs::Remove(inst.Store.Path);
    if (round % 2 == 1) {
      settled.Phase = round % 4 == 1 ? "committed" : "rolled_back";
      ASSERT_TRUE(inst.Store.Write(settled));
    }
  };
  auto tx = [&](int round) {
    Transaction t;
    t.Id = std::to_string(1000 + round);
    t.SourceVersion = "1.0.0";
    t.TargetVersion = "1.1.0";
    t.CandidateSHA256 = base::hash::Sha256Hex(new_exe);
    t.StartedAt = base::TimePoint(std::chrono::seconds(1700000000 + round));
    return t;
  };

  // How long one whole swap takes here, so that the kills spread over all of it.
  Clock::duration full{};
  for (int i = 0; i < 3; ++i) {
    reset(0);
    full = std::max(full, RunChild(bin, candidate, tx(0), Clock::duration(-1)));
  }

  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> when(
      0, std::chrono::duration_cast<std::chrono::microseconds>(full).count() * 6 / 5);
  std::map<std::string, int> outcomes;
  // Each round writes and syncs 20 MiB: a busy disk runs fewer rounds, never fewer than 24.
  const testkit::RoundBudget budget(24, 120, std::chrono::seconds(90));
  for (int round = 0; budget.Runs(round); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reset(round);
    auto before = inst.Store.Read();
    RunChild(bin, candidate, tx(round), std::chrono::microseconds(when(rng)));

    ASSERT_TRUE(inst.Recover()) << inst.Recover().error().Message();
    auto installed = fs::ReadFile(inst.InstalledPath());
    ASSERT_TRUE(installed) << installed.error().Message();
    bool is_new = *installed == new_exe;
    ASSERT_TRUE(is_new || *installed == old_exe)
        << "installed executable is neither the old nor the new one";
    EXPECT_EQ(fs::Stat(inst.InstalledPath())->Mode, fs::kExecMode);

    auto after = inst.Store.Read();
    if (is_new) {
      ASSERT_TRUE(after) << after.error().Message();
      EXPECT_EQ(after->Phase, "swapped");
      EXPECT_EQ(after->Id, tx(round).Id);
      outcomes["swapped"]++;
    } else if (after && after->Id == tx(round).Id) {
      EXPECT_EQ(after->Phase, "rolled_back");
      outcomes["rolled_back"]++;
    } else {
      // The child died before it recorded anything: the earlier record is untouched.
      ASSERT_EQ(after.has_value(), before.has_value());
      if (after) {
        EXPECT_EQ(*after, *before);
      } else {
        EXPECT_TRUE(fs::IsNotExist(after.error()));
      }
      outcomes["untouched"]++;
    }
  }
  std::string summary;
  for (const auto& [k, n] : outcomes) summary += k + "=" + std::to_string(n) + " ";
  RecordProperty("outcomes", summary);
  std::printf("outcomes: %s\n", summary.c_str());
}

// ---- Deterministic stops at every step of a swap and of a rollback ----

enum class Stop { kKill, kFail };

struct StepBed {
  fs::TempDir Tmp = fs::TempDir::New("installer-steps-").value();
  std::string Bin = Tmp.Sub(".quorvantel/bin");
  std::string OldExe = Pattern(64 << 10, 11);
  std::string NewExe = NewExeBytes();
  std::string NewerExe = Pattern(80 << 10, 13);
  std::string Candidate = Tmp.Sub("candidate");
  std::string Newer = Tmp.Sub("newer");

  StepBed() {
    EXPECT_TRUE(fs::MakeDirs(Bin));
    EXPECT_TRUE(fs::WriteFile(Candidate, NewExe, fs::kExecMode));
    EXPECT_TRUE(fs::WriteFile(Newer, NewerExe, fs::kExecMode));
    EXPECT_TRUE(fs::WriteFile(UnixInstaller(Bin).InstalledPath(), OldExe, fs::kExecMode));
  }
  static Transaction Tx(std::string id, std::string target, const std::string& exe) {
    Transaction t;
    t.Id = std::move(id);
    t.SourceVersion = "1.0.0";
    t.TargetVersion = std::move(target);
    t.CandidateSHA256 = base::hash::Sha256Hex(exe);
    t.StartedAt = base::TimePoint(std::chrono::seconds(1700000000));
    return t;
  }
  static std::string NewExeBytes() { return Pattern(96 << 10, 12); }
  static Transaction First() { return Tx("100", "1.1.0", NewExeBytes()); }
  // A swapped transaction to 1.1.0 whose restart failed: the rollback comes next.
  void Swapped() {
    auto r = UnixInstaller(Bin).Swap(Candidate, First());
    ASSERT_TRUE(r && r->Changed);
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    auto entries = fs::ReadDir(Bin);
    if (!entries) return {"<unreadable>"};
    for (const auto& e : *entries) {
      if (e.Name.ends_with(".tmp")) out.push_back(e.Name);
    }
    return out;
  }
};

using Op = std::function<Status(UnixInstaller&)>;

// The names of the steps `op` passes on a fresh setup prepared by `prepare`.
std::vector<std::string> Steps(const std::function<void(StepBed&)>& prepare, const Op& op) {
  StepBed s;
  prepare(s);
  UnixInstaller inst(s.Bin);
  std::vector<std::string> steps;
  inst.AtStep = [&](std::string_view step) -> Status {
    steps.emplace_back(step);
    return Ok();
  };
  EXPECT_TRUE(op(inst));
  return steps;
}

// Runs `op` and stops it right after its step number `n` (0-based): SIGKILL in a child process,
// or an error returned in this one.
void RunStopped(StepBed& s, const Op& op, size_t n, Stop how) {
  size_t seen = 0;
  auto stop_at = [&](std::string_view step) -> Status {
    if (seen++ != n) return Ok();
    if (how == Stop::kFail) return Fail(Errorf("injected failure after {}", step));
    ::kill(::getpid(), SIGKILL);
    return Ok();
  };
  if (how == Stop::kFail) {
    UnixInstaller inst(s.Bin);
    inst.AtStep = stop_at;
    EXPECT_FALSE(op(inst)) << "the injected failure was not reported";
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    UnixInstaller inst(s.Bin);
    inst.AtStep = stop_at;
    (void)op(inst);
    ::_exit(3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not stopped";
}

// After Recover: no temporary file is left, the installed executable is exactly the old or the new
// one, the transaction says which, and once the start of whichever runs has settled it, the next
// update installs 1.2.0.
void ExpectSettledAndUpdatable(StepBed& s) {
  UnixInstaller inst(s.Bin);
  auto rec = inst.Recover();
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_TRUE(s.Leftovers().empty()) << s.Leftovers().front();
  auto installed = fs::ReadFile(inst.InstalledPath());
  ASSERT_TRUE(installed);
  ASSERT_TRUE(*installed == s.OldExe || *installed == s.NewExe)
      << "neither the old nor the new executable";
  EXPECT_EQ(fs::Stat(inst.InstalledPath())->Mode, fs::kExecMode);
  auto t = inst.Store.Read();
  if (*installed == s.NewExe) {
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Phase, "swapped");
    // 1.1.0 starts and commits (its start-up rollback would do as well).
    ASSERT_TRUE(inst.Commit("1.1.0"));
  } else if (t) {
    EXPECT_TRUE(t->Phase == "rolled_back" || t->Phase == "committed") << t->Phase;
  }
  auto next = inst.Swap(s.Newer, StepBed::Tx("200", "1.2.0", s.NewerExe));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->Changed);
  EXPECT_EQ(*fs::ReadFile(inst.InstalledPath()), s.NewerExe);
  EXPECT_EQ(inst.Store.Read()->Phase, "swapped");
}

TEST(InstallerStepTest, RollbackStoppedAtEveryStepSettles) {
  const auto prepare = [](StepBed& s) { s.Swapped(); };
  const Op rollback = [](UnixInstaller& inst) { return inst.Rollback("100"); };
  const std::vector<std::string> steps = Steps(prepare, rollback);
  ASSERT_EQ(steps,
            (std::vector<std::string>{"restore: copied", "restore: renamed",
                                      "state rolled_back: written", "state rolled_back: renamed"}));
  for (Stop how : {Stop::kKill, Stop::kFail}) {
    for (size_t n = 0; n < steps.size(); ++n) {
      SCOPED_TRACE((how == Stop::kKill ? "killed after " : "failed after ") + steps[n]);
      StepBed s;
      prepare(s);
      RunStopped(s, rollback, n, how);
      ExpectSettledAndUpdatable(s);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(InstallerStepTest, RolledBackByRecoverCountsItsAttempt) {
  StepBed s;
  s.Swapped();
  RunStopped(
      s, [](UnixInstaller& inst) { return inst.Rollback("100"); }, 1,
      Stop::kKill);  // after the rename
  UnixInstaller inst(s.Bin);
  ASSERT_EQ(inst.Store.Read()->Phase, "swapped");
  ASSERT_TRUE(inst.Recover());
  Transaction t = inst.Store.Read().value();
  EXPECT_EQ(t.Phase, "rolled_back");
  EXPECT_EQ(t.RollbackAttempts, 1);
  EXPECT_EQ(*fs::ReadFile(inst.InstalledPath()), s.OldExe);
  // Nothing of it is attempted again: the start-up rollback and the commit leave it alone.
  EXPECT_FALSE(inst.Rollback("100"));
  EXPECT_FALSE(inst.Commit("1.1.0"));
}

TEST(InstallerStepTest, SwapStoppedAtEveryStepLeavesNoTemporaryFiles) {
  const auto prepare = [](StepBed&) {};
  // The candidate lies two levels above each setup's bin directory.
  const Op swap = [](UnixInstaller& inst) -> Status {
    auto r = inst.Swap(inst.BinDir + "/../../candidate", StepBed::First());
    if (!r) return Fail(r.error());
    return Ok();
  };
  const std::vector<std::string> steps = Steps(prepare, swap);
  ASSERT_EQ(steps, (std::vector<std::string>{"swap: copied", "state prepared: written",
                                             "state prepared: renamed", "swap: previous removed",
                                             "swap: previous linked", "state swapping: written",
                                             "state swapping: renamed", "swap: renamed",
                                             "state swapped: written", "state swapped: renamed"}));
  for (Stop how : {Stop::kKill, Stop::kFail}) {
    for (size_t n = 0; n < steps.size(); ++n) {
      SCOPED_TRACE((how == Stop::kKill ? "killed after " : "failed after ") + steps[n]);
      StepBed s;
      RunStopped(s, swap, n, how);
      if (how == Stop::kKill && n < 7) {
        EXPECT_FALSE(s.Leftovers().empty()) << "no temporary file to clean";
      }
      ExpectSettledAndUpdatable(s);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::host::updater
