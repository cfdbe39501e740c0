#include "base/unique_fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/scope_guard.h"

namespace qv::base {
namespace {

// True while fd names an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor number no test opens (far above any descriptor limit in use): closing it fails
// with EBADF without touching a descriptor another thread may have opened meanwhile.
constexpr int kNeverOpen = 1 << 24;

int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  int raw = -1;
  {
    UniqueFd fd(OpenNull());
    raw = fd.Get();
    EXPECT_TRUE(fd.Valid());
    EXPECT_TRUE(static_cast<bool>(fd));

    UniqueFd moved(std::move(fd));
    EXPECT_EQ(moved.Get(), raw);
    EXPECT_EQ(fd.Get(), -1);  // a moved-from owner holds none
    EXPECT_FALSE(fd.Valid());

    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFd, AssignmentAndResetCloseTheOldDescriptor) {
  UniqueFd a(OpenNull());
  const int first = a.Get();
  UniqueFd b(OpenNull());
  const int second = b.Get();
  a = std::move(b);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(a.Get(), second);

  const int third = OpenNull();
  a.Reset(third);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_EQ(a.Get(), third);
  a.Reset();
  EXPECT_FALSE(IsOpen(third));
  EXPECT_FALSE(a.Valid());
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  int raw = -1;
  {
    UniqueFd fd(OpenNull());
    raw = fd.Release();
    EXPECT_FALSE(fd.Valid());
  }
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(UniqueFd, CloseReportsOnceAndTheDestructorDoesNotCloseAgain) {
  UniqueFd fd(OpenNull());
  const int raw = fd.Get();
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(fd.Close(), 0);  // nothing held: nothing closed, even if raw was reused meanwhile

  // A descriptor that is not open: close fails and says why.
  UniqueFd stale(kNeverOpen);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.Valid());
}

TEST(UniqueFd, ImplicitClosesKeepErrno) {
  {
    UniqueFd stale(kNeverOpen);  // its close fails with EBADF
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  UniqueFd reset(kNeverOpen);
  errno = EIO;
  reset.Reset();
  EXPECT_EQ(errno, EIO);
}

TEST(ScopeGuard, RunsOnceAtTheEndOfItsScopeUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, RunsWhenAnExceptionLeavesTheScope) {
  int runs = 0;
  try {
    ScopeGuard guard([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qv::base
