/*
 * Exercises cache paths, the lock and the cache update against real directories and git
 * repositories in a sandbox. The timing tests drive AcquireCacheLock with a fake clock and set the
 * lock directory's mtime from that same clock, since the code subtracts one from the other. The
 * remaining tests run real git commands and then inspect what is left on disk.
 */
#include "task/repos/object_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "task/repos/git_tree.h"
#include "tests/support/git_repos.h"

namespace qv::task::repos {
namespace {
namespace bfs = base::fs;
using testing::GitSandbox;

// Sets access and modification time alike. The count is split for timespec: 1,500,000,000 ns
// becomes 1 s and 500,000,000 ns. A failed assertion here leaves only this helper, and the calling
// test goes on.
void SetMtime(const std::string& path, base::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ObjectCacheRepoPathTest, CredentialsDoNotSplitTheCache) {
  const std::string a = ObjectCacheRepoPath("/c", "https://u:pw@h.example/org/r.git");
  const std::string b = ObjectCacheRepoPath("/c", "https://h.example/org/r.git");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, ObjectCacheRepoPath("/c", "https://h.example/org/other.git"));
  // The user part of the scp-like form doesn't count towards the identity either.
  EXPECT_EQ(ObjectCacheRepoPath("/c", "git@h.example:org/r.git"),
            ObjectCacheRepoPath("/c", "h.example:org/r.git"));
  // 64 hex digits and ".git" under the cache directory.
  ASSERT_EQ(b.size(), std::string("/c/").size() + 64 + 4);
  EXPECT_TRUE(b.starts_with("/c/"));
  EXPECT_TRUE(b.ends_with(".git"));
}

TEST(AcquireCacheLockTest, HeldLockTimesOutAfterTheWaitLimit) {
  GitSandbox sb;
  base::FakeClock clock;
  const std::string lock = sb.Path("x.git.lock");
  ASSERT_TRUE(bfs::MakeDirs(lock, 0700));
  SetMtime(lock, clock.Now() - std::chrono::minutes(1));  // held, not abandoned

  CacheLockOptions opts;
  opts.Clock = &clock;
  std::optional<Result<CacheLock>> got;
  std::atomic<bool> done{false};
  // AcquireCacheLock blocks until the clock moves, so it needs a thread of its own while the test
  // advances time.
  std::jthread waiter([&] {
    got.emplace(AcquireCacheLock(lock, opts));
    done = true;
  });
  // Waits until the waiter has armed its poll timer. Advancing earlier could happen before it
  // computes its deadline, which would then lie a minute later than the test assumes.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock.WaitForTimers(1));  // still waiting after one minute
  EXPECT_FALSE(done.load());
  // Together with the first advance this makes 2 min 100 ms, past the default wait limit.
  clock.Advance(std::chrono::minutes(1) + std::chrono::milliseconds(100));
  // The waiter may have read the clock just before the advance ended and armed one more poll.
  while (!done.load()) {
    // The 10 ms bound lets the loop look at done again when the waiter has finished and arms no
    // further timer.
    if (clock.WaitForTimers(1, std::chrono::milliseconds(10))) clock.Advance(opts.Poll);
  }
  waiter.join();
  // Read only after the join, so the waiter no longer touches the result.
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "timeout waiting for git object cache lock " + lock);
  EXPECT_TRUE(bfs::Exists(lock));  // someone else's lock is left alone
}

TEST(AcquireCacheLockTest, AbandonedLockIsTakenOverAndReleased) {
  GitSandbox sb;
  base::FakeClock clock;
  const std::string lock = sb.Path("x.git.lock");
  ASSERT_TRUE(bfs::MakeDirs(lock, 0700));
  // A file inside shows that takeover removes a whole tree, not just an empty directory.
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(lock, "junk"), "x"));
  // Sixteen minutes is beyond the default stale age, while the one minute used in the timeout test
  // is within it.
  SetMtime(lock, clock.Now() - std::chrono::minutes(16));

  CacheLockOptions opts;
  opts.Clock = &clock;
  {
    auto held = AcquireCacheLock(lock, opts);  // at once: no timer is armed
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_FALSE(bfs::Exists(bfs::Join(lock, "junk")));
    auto info = bfs::Stat(lock);
    ASSERT_TRUE(info);
    // The directory was made anew by mkdir, with private permissions.
    EXPECT_EQ(info->Mode & 0777, 0700u);
  }
  EXPECT_FALSE(bfs::Exists(lock));  // released
}

TEST(AcquireCacheLockTest, OtherMkdirFailuresAreReturnedAtOnce) {
  GitSandbox sb;
  // The parent directory doesn't exist, so mkdir fails with ENOENT. Only EEXIST leads to waiting.
  auto got = AcquireCacheLock(sb.Path("missing/x.git.lock"), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "mkdir " + sb.Path("missing/x.git.lock") + ": no such file or directory");
}

TEST(EnsureObjectCacheTest, FetchesBranchesAndTagsIntoABareRepository) {
  GitSandbox sb;
  const std::string origin = sb.MakeOrigin();
  const std::string cache = sb.Path("home/cache");
  auto repo = EnsureObjectCache(cache, origin, DaemonEnv(), {}, kGitCommandTimeout);
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(*repo, ObjectCacheRepoPath(cache, origin));
  EXPECT_EQ(BareRepositoryState(*repo, DaemonEnv(), kGitCommandTimeout), BareState::kBare);
  EXPECT_EQ(sb.Git(*repo, {"rev-parse", "refs/remotes/origin/release"}), sb.Release);
  // The suffix peels an annotated tag down to its commit; a lightweight tag resolves to the same
  // commit without it.
  EXPECT_EQ(sb.Git(*repo, {"rev-parse", "refs/tags/v1^{commit}"}), sb.Main1);
  EXPECT_FALSE(bfs::Exists(*repo + ".lock"));
  auto info = bfs::Stat(cache);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode & 0777, 0700u);
}

TEST(EnsureObjectCacheTest, ReplacesWhatIsPositivelyNoBareRepository) {
  GitSandbox sb;
  const std::string origin = sb.MakeOrigin();
  const std::string cache = sb.Path("home/cache");
  const std::string repo = ObjectCacheRepoPath(cache, origin);
  // A plain directory with a stray file stands where the repository belongs, so git can answer
  // that it isn't bare.
  ASSERT_TRUE(bfs::MakeDirs(repo));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(repo, "junk"), "x"));
  auto got = EnsureObjectCache(cache, origin, DaemonEnv(), {}, kGitCommandTimeout);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(bfs::Exists(bfs::Join(repo, "junk")));
  EXPECT_EQ(BareRepositoryState(repo, DaemonEnv(), kGitCommandTimeout), BareState::kBare);
}

TEST(EnsureObjectCacheTest, KeepsTheCacheWhenTheCheckCannotRun) {
  GitSandbox sb;
  const std::string cache = sb.Path("home/cache");
  // The URL is never contacted, because the state check fails before the fetch.
  const std::string url = "/nowhere/repo.git";
  const std::string repo = ObjectCacheRepoPath(cache, url);
  ASSERT_TRUE(bfs::MakeDirs(repo));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(repo, "objects-borrowed-by-clones"), "x"));
  // A broken configuration makes every git command fail before it looks at the repository.
  const std::string bad_config = sb.Path("home/broken.gitconfig");
  ASSERT_TRUE(bfs::WriteFile(bad_config, "garbage[[[\n"));
  GitEnv broken;
  // Copies the environment without its global config entry, so the broken file added below is the
  // only value for that variable.
  for (const std::string& kv : DaemonEnv()) {
    if (!kv.starts_with("GIT_CONFIG_GLOBAL=")) broken.push_back(kv);
  }
  broken.push_back("GIT_CONFIG_GLOBAL=" + bad_config);
  // Confirms the setup: the state must be unknown, not "not bare", or the next call would delete
  // the directory.
  EXPECT_EQ(BareRepositoryState(repo, broken, kGitCommandTimeout), BareState::kUnknown);
  auto got = EnsureObjectCache(cache, url, broken, {}, kGitCommandTimeout);
  ASSERT_FALSE(got);
  EXPECT_TRUE(bfs::Exists(bfs::Join(repo, "objects-borrowed-by-clones")));
  EXPECT_FALSE(bfs::Exists(repo + ".lock"));  // released after the failure too
}

}  // namespace
}  // namespace qv::task::repos
