// A writer of a stored assignment copy killed at random moments leaves the copy it had or the one
// it was writing, never an empty or torn one: recovery reads this copy when the attempt's own is
// unreadable.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/intake/dispatch_run.h"

namespace qv::daemon::intake {
namespace {

namespace fs = qv::base::fs;

TEST(StoredAssignmentCrashTest, SigkillDuringRewritesLeavesOldOrNewCopy) {
  auto tmp = fs::TempDir::New("assignment-crash").value();
  const std::string path = fs::Join(tmp.Path(), "42-attempt-1.json");
  // Large enough that one write takes many pages: an in-place write shows its empty or half
  // written file for a while.
  const std::string versions[2] = {std::string(1 << 20, 'a') + "\n",
                                   std::string(1 << 19, 'b') + "\n"};
  ASSERT_TRUE(WriteStoredAssignment(path, versions[0]));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (size_t i = 1;; ++i) {
        if (!WriteStoredAssignment(path, versions[i % 2])) ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
    auto copy = fs::ReadFile(path);
    ASSERT_TRUE(copy) << copy.error().Message();
    ASSERT_TRUE(*copy == versions[0] || *copy == versions[1])
        << "round " << round << ": a copy of " << copy->size() << " bytes";
  }
}

}  // namespace
}  // namespace qv::daemon::intake
