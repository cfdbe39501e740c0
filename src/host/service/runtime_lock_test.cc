// The runtime lock within one process. Exclusion between processes (a second daemon, SIGKILL,
// exec) is tested through tests/tools/service_tool.
#include "host/service/runtime_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/sandbox.h"

namespace qv::host::service {
namespace {

namespace fs = qv::base::fs;

TEST(RuntimeLock, EmptyIdentifierTouchesNothing) {
  testkit::Sandbox sandbox;
  auto first = AcquireRuntimeLock("");
  auto second = AcquireRuntimeLock("");
  ASSERT_TRUE(first && second);
  (*first)();
  EXPECT_FALSE(fs::Exists(sandbox.home() + "/.quorvantel"));
}

TEST(RuntimeLock, HoldsThePidAndRefusesASecondAcquisitionInTheSameProcess) {
  testkit::Sandbox sandbox;
  const std::string path = sandbox.home() + "/.quorvantel/run/executor-abc.lock";
  testkit::WriteFile(path, "a much longer text left by an earlier holder\n", 0644);
  ASSERT_EQ(RuntimeLockPath(sandbox.home(), " abc "), path);

  auto held = AcquireRuntimeLock(" abc ");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(testkit::ReadFile(path), std::to_string(::getpid()) + "\n");

  // The lock belongs to the open file: a second open in this process is refused too, with the
  // identifier as it was passed.
  auto again = AcquireRuntimeLock("abc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "runtime for executor abc is already running on this machine");

  (*held)();
  (*held)();  // a second release must not close a descriptor that is someone else's by now
  auto after = AcquireRuntimeLock("abc");
  ASSERT_TRUE(after) << after.error().Message();
  (*after)();
  EXPECT_TRUE(fs::Exists(path));  // the file is never deleted
}

// A pid that no process has any more.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The lock as a killed daemon can leave it: held by a child it had just forked (here one that lets
// go of it after a moment), with the daemon's pid in the file. When that pid is dead the next start
// waits for the lock instead of refusing; when it lives, the start is refused at once.
TEST(RuntimeLock, ALockLeftToTheChildOfADeadHolderIsWaitedFor) {
  for (const bool holder_dead : {true, false}) {
    SCOPED_TRACE(holder_dead ? "holder dead" : "holder alive");
    testkit::Sandbox sandbox;
    const std::string path = RuntimeLockPath(sandbox.home(), "abc");
    const pid_t holder = holder_dead ? DeadPid() : ::getpid();
    testkit::WriteFile(path, std::to_string(holder) + "\n", 0600);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    ::close(fd);  // the child's copy holds the lock now

    auto got = AcquireRuntimeLock("abc");
    if (holder_dead) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(testkit::ReadFile(path), std::to_string(::getpid()) + "\n");
      (*got)();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "runtime for executor abc is already running on this machine");
    }
    ::waitpid(child, nullptr, 0);
  }
}

TEST(RuntimeLock, PrivateDirectory) {
  testkit::Sandbox sandbox;
  auto held = AcquireRuntimeLock("x");
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat((sandbox.home() + "/.quorvantel/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sandbox.home() + "/.quorvantel/run/executor-x.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*held)();
}

TEST(RuntimeLock, UnusableLockDirectoryIsReported) {
  testkit::Sandbox sandbox;
  testkit::WriteFile(sandbox.home() + "/.quorvantel/run", "a file in the way");
  auto held = AcquireRuntimeLock("x");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Message().starts_with("create runtime lock directory: "))
      << held.error().Message();
}

// The workspace root's lock names its holder to a start it refuses, whatever that start's
// executor, and the setting that gives it a root of its own; an empty root takes no lock.
TEST(WorkspaceRootLock, RefusesASecondHolderNamingTheFirst) {
  testkit::Sandbox sandbox;
  const std::string root = sandbox.home() + "/ws";
  auto held = AcquireWorkspaceRootLock(root, "exec-1");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(testkit::ReadFile(WorkspaceRootLockPath(root)),
            std::to_string(::getpid()) + "\nexec-1\n");
  for (const char* other : {"exec-2", "exec-1"}) {
    auto again = AcquireWorkspaceRootLock(root, other);
    ASSERT_FALSE(again) << other;
    EXPECT_EQ(again.error().Message(),
              "workspace root " + root +
                  " is in use by the daemon of executor exec-1; give this executor a workspace "
                  "root of its own with QUORVANTEL_WORKSPACE_ROOT");
  }
  // Another root is another lock.
  auto elsewhere = AcquireWorkspaceRootLock(sandbox.home() + "/ws2", "exec-2");
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  (*elsewhere)();
  (*held)();
  auto after = AcquireWorkspaceRootLock(root, "exec-2");
  ASSERT_TRUE(after) << after.error().Message();
  (*after)();
  auto none = AcquireWorkspaceRootLock("", "exec-1");
  ASSERT_TRUE(none);
  (*none)();
}

}  // namespace
}  // namespace qv::host::service
