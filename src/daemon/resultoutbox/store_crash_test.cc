// A writer killed at random moments loses no record whose Put returned, and leaves nothing that
// lists as a record without being one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/resultoutbox/store.h"

namespace qv::daemon::resultoutbox {
namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

// Each of the 30 rounds forks a writer on the same directory, kills it within 20 ms and checks a
// new Store against the ids reported in this and all earlier rounds.
TEST(StoreCrashTest, SigkillAtRandomMomentsLosesNothingReported) {
  auto tmp = fs::TempDir::New("outbox-crash").value();
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<int64_t> reported;
  int64_t next = 1;
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Store store(tmp.Path());
      for (int64_t id = next;; ++id) {
        // The summary runs from 0 to 3000 characters, so kills meet files of different lengths: id
        // 8 gives 500.
        json::Value frame{{"type", "TASK_RESULT"},
                          {"dispatchId", id},
                          {"resultSummary", std::string(size_t(id % 7) * 500, 'x')}};
        if (!store.Put(id, 1, frame)) ::_exit(2);
        // The id enters the pipe after Put has returned, and what is in the pipe outlives the
        // killed child.
        if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(3);
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int64_t id;
    // The parent has closed its own write end, so once the child is dead and the pipe is drained,
    // read returns 0 and the loop ends.
    while (::read(fds[0], &id, sizeof id) == sizeof id) {
      reported.insert(id);
      next = std::max(next, id + 1);
    }
    ::close(fds[0]);
    next += 1;  // the id being written at the kill may or may not have landed

    base::log::ScopedCapture quiet;
    Store store(tmp.Path());
    auto recs = store.List();
    ASSERT_TRUE(recs) << recs.error().Message();
    std::set<int64_t> listed;
    for (const auto& r : *recs) {
      listed.insert(r.DispatchID);
      ASSERT_EQ(r.Frame["dispatchId"], r.DispatchID);
    }
    // Checked one way only: a record may have landed without its id being reported.
    for (int64_t r : reported) ASSERT_TRUE(listed.contains(r)) << "lost record " << r;
    // List logs a WARN for a record it cannot read, so empty text means none was moved aside.
    EXPECT_EQ(quiet.Text(), "") << "a torn record was found";
  }
}

}  // namespace
}  // namespace qv::daemon::resultoutbox
