/*
 * Exercises the file lock and the directory flush on real files in temporary directories.
 * Contention is produced inside one process by opening the same file twice, which works because an
 * flock lock belongs to the open file and not to the process.
 */
#include "base/fs_lock.h"

#include <fcntl.h>

#include <thread>

#include <gtest/gtest.h>

namespace qv::base::fs {
namespace {

TEST(FileLockTest, ExcludesOtherOpensUntilUnlocked) {
  auto dir = TempDir::New("fslock-").value();
  std::string path = dir.Sub("x.lock");
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Stat(path)->Mode, kSecretMode);
  EXPECT_NE(::fcntl(first->Fd(), F_GETFD) & FD_CLOEXEC, 0);

  // A second open of the same file is refused like a foreign process would be.
  auto second = FileLock::TryLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrLocked));
  EXPECT_EQ(second.error().Message(), "flock " + path + ": resource temporarily unavailable");

  first->Unlock();
  first->Unlock();  // harmless
  // The temporary FileLock dies at the end of this statement, which releases the lock again.
  EXPECT_TRUE(FileLock::TryLock(path));
  EXPECT_TRUE(Exists(path)) << "the lock file is never removed";
}

TEST(FileLockTest, MissingDirectoryIsAnOpenError) {
  auto dir = TempDir::New("fslock-").value();
  auto lock = FileLock::TryLock(dir.Sub("none/x.lock"));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(IsNotExist(lock.error()));
  // Lock retries on kErrLocked alone, so a missing directory must not carry it, or Lock would poll
  // on.
  EXPECT_FALSE(lock.error().Is(kErrLocked));
}

TEST(FileLockTest, LockWaitsForTheHolderAndEndsWithTheContext) {
  auto dir = TempDir::New("fslock-").value();
  std::string path = dir.Sub("x.lock");
  auto held = FileLock::TryLock(path);
  ASSERT_TRUE(held);

  // Already ended: the context's error, without waiting.
  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  auto refused = FileLock::Lock(done, path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrCanceled));

  // Ends while waiting.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A placeholder error, so the checks below can't pass unless the thread stored a result.
  Result<FileLock> waited = Fail(Error::New("not run"));
  std::jthread waiter([&, c = ctx] { waited = FileLock::Lock(c, path); });
  // May run before or after the waiter's first attempt; as the lock stays held, both orders end in
  // kErrCanceled.
  cancel();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(kErrCanceled));

  // Gets the lock once the holder lets go.
  Result<FileLock> got = Fail(Error::New("not run"));
  std::jthread taker([&] { got = FileLock::Lock(Context::Background(), path); });
  // Both orders are fine here too: the taker succeeds at once or at a later poll.
  held->Unlock();
  taker.join();
  EXPECT_TRUE(got) << got.error().Message();
}

TEST(FileLockTest, SyncDir) {
  auto dir = TempDir::New("fslock-").value();
  EXPECT_TRUE(SyncDir(dir.Path()));
  // Fails when the directory is opened, before any fsync.
  auto missing = SyncDir(dir.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace qv::base::fs
