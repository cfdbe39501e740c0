// A child process running Swap is killed at random moments; Recover then settles whatever it left.
// Afterwards the installed executable is byte for byte the old or the new one, the phase says
// "swapped" exactly when it is the new one, and otherwise the transaction is "rolled_back" or
// still the one recorded before the swap began. Runs in a binary of its own, so that the forked
// child inherits no other test's threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "daemon/updater/installer.h"

namespace qv::daemon::updater {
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
  settled.id = "1";
  settled.sourceVersion = "0.9.0";
  settled.targetVersion = "1.0.0";
  settled.candidateSHA256 = base::hash::Sha256Hex(old_exe);
  settled.phase = "committed";
  settled.startedAt = base::TimePoint(std::chrono::seconds(1700000000));

  auto reset = [&](int round) {
    ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), old_exe, fs::kExecMode));
    (void)fs::Remove(inst.PreviousPath());
    (void)fs::Remove(inst.Store.Path);
    if (round % 2 == 1) {
      settled.phase = round % 4 == 1 ? "committed" : "rolled_back";
      ASSERT_TRUE(inst.Store.Write(settled));
    }
  };
  auto tx = [&](int round) {
    Transaction t;
    t.id = std::to_string(1000 + round);
    t.sourceVersion = "1.0.0";
    t.targetVersion = "1.1.0";
    t.candidateSHA256 = base::hash::Sha256Hex(new_exe);
    t.startedAt = base::TimePoint(std::chrono::seconds(1700000000 + round));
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
  std::uniform_int_distribution<int64_t> when(0, std::chrono::duration_cast<std::chrono::microseconds>(full).count() * 6 / 5);
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reset(round);
    auto before = inst.Store.Read();
    RunChild(bin, candidate, tx(round), std::chrono::microseconds(when(rng)));

    ASSERT_TRUE(inst.Recover()) << inst.Recover().error().Message();
    auto installed = fs::ReadFile(inst.InstalledPath());
    ASSERT_TRUE(installed) << installed.error().Message();
    bool is_new = *installed == new_exe;
    ASSERT_TRUE(is_new || *installed == old_exe) << "installed executable is neither the old nor the new one";
    EXPECT_EQ(fs::Stat(inst.InstalledPath())->mode, fs::kExecMode);

    auto after = inst.Store.Read();
    if (is_new) {
      ASSERT_TRUE(after) << after.error().Message();
      EXPECT_EQ(after->phase, "swapped");
      EXPECT_EQ(after->id, tx(round).id);
      outcomes["swapped"]++;
    } else if (after && after->id == tx(round).id) {
      EXPECT_EQ(after->phase, "rolled_back");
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

}  // namespace
}  // namespace qv::daemon::updater
