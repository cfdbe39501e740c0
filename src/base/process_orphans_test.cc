#include "base/process_orphans.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc_stat.h"
#include "base/process.h"

namespace qv::base::process {
namespace {

using namespace std::chrono_literals;

// Polls a state the kernel reaches on its own (a SIGKILL taking effect), bounded only so that a
// broken kill cannot hang the suite.
template <class F>
bool Eventually(F&& ok) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool Exists(pid_t pid) { return fs::Exists("/proc/" + std::to_string(pid)); }

bool Zombie(pid_t pid) {
  auto st = internal::ReadProcStat(pid);
  return st && st->Zombie;
}

// Starts `sh -c script` with `marker` in its environment, waits for it to exit and returns what
// it printed: the pid of the descendant it left in a session of its own.
Result<pid_t> LeaveDescendant(const std::string& script, const std::string& marker) {
  Command cmd;
  cmd.Argv = {"/bin/sh", "-c", script};
  cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", marker};
  cmd.NewProcessGroup = true;
  QV_ASSIGN_OR_RETURN(Captured out, Output(Context::Background(), std::move(cmd)));
  return static_cast<pid_t>(std::stol(out.Out));
}

// The scenario runs in a process of its own (a subreaper for its whole life), reporting the first
// failed expectation on stderr and in its exit code.
std::string OrphansScenario() {
  if (auto st = BecomeSubreaper(); !st) return st.error().Message();
  const std::string left = "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!";
  auto mine = LeaveDescendant(left, "QV_ORPHAN_TEST=mine");
  auto other = LeaveDescendant(left, "QV_ORPHAN_TEST=other");
  if (!mine || !other) return "start descendants";
  // Their parent has ended: they are this process's children now.
  for (pid_t pid : {*mine, *other}) {
    auto st = internal::ReadProcStat(pid);
    if (!st || st->Ppid != ::getpid()) return "descendant " + std::to_string(pid) + " not adopted";
  }
  // A child a Process owns, with the same environment, is left to its Process.
  Command cmd;
  cmd.Argv = {"/bin/sleep", "1000"};
  cmd.Env = std::vector<std::string>{"QV_ORPHAN_TEST=mine"};
  auto owned = Start(std::move(cmd));
  if (!owned) return "start owned child";

  if (size_t n = EndOrphans(EnvironHas("QV_ORPHAN_TEST=mine")); n != 1) {
    return "killed " + std::to_string(n) + " instead of 1";
  }
  // Killed and reaped: no zombie is left behind.
  if (Exists(*mine)) return "matching descendant left (as a zombie?)";
  if (!Exists(*other) || Zombie(*other)) return "descendant of another marker ended";
  if (!Exists((*owned)->Pid()) || Zombie((*owned)->Pid())) return "owned child ended";

  // An orphan that ends on its own is reaped by the next pass, whatever it matches.
  ::kill(*other, SIGKILL);
  if (!Eventually([&] { return Zombie(*other); })) return "orphan did not die";
  (void)EndOrphans([](pid_t) { return false; });
  if (Exists(*other)) return "ended orphan left a zombie";

  // The owned child's exit status is still its Process's to read.
  (void)(*owned)->Signal(SIGKILL);
  ExitStatus status = (*owned)->Wait();
  if (!status.WaitError.empty() || status.Signal != SIGKILL) {
    return "owned child's status taken: " + status.Text() + status.WaitError;
  }
  return "";
}

TEST(EndOrphansTest, KillsAndReapsAdoptedDescendantsNeverOwnedChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = OrphansScenario();
        if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
        _exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EnvironTest, ReadsTheEnvironmentAProcessStartedWith) {
  Command cmd;
  cmd.Argv = {"/bin/sleep", "1000"};
  cmd.Env = std::vector<std::string>{"A=1", "B=two words"};
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p);
  // Start returns once the exec has begun; the kernel sets the new environment up a moment
  // later, and until then the process shows none.
  auto env = Environ((*p)->Pid());
  for (int i = 0; i < 10000 && env && env->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    env = Environ((*p)->Pid());
  }
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_THAT(*env, ::testing::ElementsAre("A=1", "B=two words"));
  EXPECT_TRUE(EnvironHas("B=two words")((*p)->Pid()));
  EXPECT_FALSE(EnvironHas("B=two")((*p)->Pid()));
  EXPECT_FALSE(Environ(-1).has_value());
}

}  // namespace
}  // namespace qv::base::process
