// The runtime lock within one process. Exclusion between processes (a second daemon, SIGKILL,
// exec) is tested through tests/tools/service_tool.
#include "host/service/runtime_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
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
  EXPECT_FALSE(fs::Exists(sandbox.Home() + "/.quorvantel"));
}

TEST(RuntimeLock, HoldsThePidAndRefusesASecondAcquisitionInTheSameProcess) {
  testkit::Sandbox sandbox;
  const std::string path = sandbox.Home() + "/.quorvantel/run/executor-abc.lock";
  testkit::WriteFile(path, "a much longer text left by an earlier holder\n", 0644);
  ASSERT_EQ(RuntimeLockPath(sandbox.Home(), " abc "), path);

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

// Locks `path` (opened with `flags`) and leaves the lock to a child that lets go of it after a
// moment, as a daemon killed right after a fork leaves it; the child's pid, or -1.
pid_t LeaveLockToAChild(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  ::close(fd);  // the child's copy holds the lock now
  return child;
}

// The lock as a killed daemon can leave it: held by a child it had just forked (here one that lets
// go of it after a moment), with the daemon's pid in the file. When that pid is dead the next start
// waits for the lock instead of refusing; when it lives, the start is refused at once.
TEST(RuntimeLock, ALockLeftToTheChildOfADeadHolderIsWaitedFor) {
  for (const bool holder_dead : {true, false}) {
    SCOPED_TRACE(holder_dead ? "holder dead" : "holder alive");
    testkit::Sandbox sandbox;
    const std::string path = RuntimeLockPath(sandbox.Home(), "abc");
    const pid_t holder = holder_dead ? DeadPid() : ::getpid();
    testkit::WriteFile(path, std::to_string(holder) + "\n", 0600);
    const pid_t child = LeaveLockToAChild(path, O_RDWR);
    ASSERT_GT(child, 0);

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
  ASSERT_EQ(::stat((sandbox.Home() + "/.quorvantel/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sandbox.Home() + "/.quorvantel/run/executor-x.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*held)();
}

TEST(RuntimeLock, UnusableLockDirectoryIsReported) {
  testkit::Sandbox sandbox;
  testkit::WriteFile(sandbox.Home() + "/.quorvantel/run", "a file in the way");
  auto held = AcquireRuntimeLock("x");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Message().starts_with("create runtime lock directory: "))
      << held.error().Message();
}

// The workspace root's lock names its holder to a start it refuses, whatever that start's
// executor, and the setting that gives it a root of its own; an empty root takes no lock.
TEST(WorkspaceRootLock, RefusesASecondHolderNamingTheFirst) {
  testkit::Sandbox sandbox;
  const std::string root = sandbox.Home() + "/ws";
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
  auto elsewhere = AcquireWorkspaceRootLock(sandbox.Home() + "/ws2", "exec-2");
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  elsewhere->Release();
  held->Release();
  held->Release();  // a second release must not close a descriptor that is someone else's by now
  auto after = AcquireWorkspaceRootLock(root, "exec-2");
  ASSERT_TRUE(after) << after.error().Message();
  after->Release();
  auto none = AcquireWorkspaceRootLock("", "exec-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Check().empty());
  none->Release();
}

// Restores the working directory when it goes.
struct ScopedCwd {
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    Before = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)::chdir(Before.c_str()); }
  std::string Before;
};

// The directory itself is what is held: every path that leads to it meets the lock, and removing
// the holder file takes nothing away from it (the refusal can then only name no one).
TEST(WorkspaceRootLock, EveryWayToTheHeldRootIsRefused) {
  testkit::Sandbox sandbox;
  const std::string root = sandbox.Home() + "/ws";
  auto held = AcquireWorkspaceRootLock(root, "exec-1");
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(::symlink(root.c_str(), (sandbox.Home() + "/link").c_str()), 0);
  ScopedCwd cwd(sandbox.Home());
  struct Case {
    std::string Name;
    std::string Path;
    std::string Holder;
  };
  const Case cases[] = {
      {"trailing slash", root + "/", "exec-1"},
      {"link", sandbox.Home() + "/link", "exec-1"},
      {"relative path", "ws", "exec-1"},
      {"dot dot", sandbox.Home() + "/ws/../ws", "exec-1"},
      {"holder file removed", root, "(unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Name == "holder file removed") {
      ASSERT_TRUE(fs::Remove(WorkspaceRootLockPath(root)));
    }
    auto again = AcquireWorkspaceRootLock(c.Path, "exec-2");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "workspace root " + c.Path +
                                           " is in use by the daemon of executor " + c.Holder +
                                           "; give this executor a workspace root of its own with "
                                           "QUORVANTEL_WORKSPACE_ROOT");
    EXPECT_TRUE(held->Holds(c.Path));
  }
  EXPECT_FALSE(fs::Exists(WorkspaceRootLockPath(root))) << "a refused start wrote the file";
  EXPECT_FALSE(held->Holds(sandbox.Home()));
  held->Release();
  EXPECT_FALSE(held->Holds(root));
}

// The queue directory is held as the root is, with its own setting in the refusal; inside the
// root it is a lock of its own, which the root's holder takes beside the root's.
TEST(AssignmentQueueLock, RefusesASecondHolderNamingTheFirst) {
  testkit::Sandbox sandbox;
  const std::string root = sandbox.Home() + "/ws";
  const std::string queue = root + "/assignments";
  auto root_held = AcquireWorkspaceRootLock(root, "exec-1");
  ASSERT_TRUE(root_held) << root_held.error().Message();
  EXPECT_FALSE(root_held->Holds(queue));
  auto held = AcquireAssignmentQueueLock(queue, "exec-1");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(testkit::ReadFile(queue + "/.daemon.lock"), std::to_string(::getpid()) + "\nexec-1\n");

  auto again = AcquireAssignmentQueueLock(queue + "/", "exec-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "assignment queue " + queue +
                "/ is in use by the daemon of executor exec-1; give this executor an assignment "
                "queue of its own with QUORVANTEL_ASSIGNMENT_QUEUE_DIR");
  // Another daemon's root is no queue of one's own either.
  auto their_root = AcquireAssignmentQueueLock(root, "exec-2");
  ASSERT_FALSE(their_root);
  EXPECT_TRUE(their_root.error().Message().starts_with("assignment queue " + root +
                                                       " is in use by the daemon of executor "
                                                       "exec-1;"))
      << their_root.error().Message();
  held->Release();
  root_held->Release();
  auto none = AcquireAssignmentQueueLock("", "exec-1");
  ASSERT_TRUE(none);
}

// What a holder finds when it looks after its hold: a holder file removed or replaced is written
// again (and said once), a directory removed from under it is said once, and a hold left alone
// says nothing.
TEST(DirectoryLock, CheckSaysWhatBecameOfTheHold) {
  testkit::Sandbox sandbox;
  const std::string root = sandbox.Home() + "/ws";
  const std::string file = WorkspaceRootLockPath(root);
  const std::string holder = std::to_string(::getpid()) + "\nexec-1\n";
  auto held = AcquireWorkspaceRootLock(root, "exec-1");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->Check(), "");

  const std::string written_again =
      "workspace root " + root +
      " stays held; its holder file .daemon.lock was removed or replaced and is written again";
  ASSERT_TRUE(fs::Remove(file));
  EXPECT_EQ(held->Check(), written_again);
  EXPECT_EQ(testkit::ReadFile(file), holder);
  EXPECT_EQ(held->Check(), "");
  // Replaced by a file of the same name: the new one is written too.
  ASSERT_TRUE(fs::Remove(file));
  testkit::WriteFile(file, "someone else\n", 0644);
  EXPECT_EQ(held->Check(), written_again);
  EXPECT_EQ(testkit::ReadFile(file), holder);
  // Something that is not a regular file cannot be written; said once.
  ASSERT_TRUE(fs::Remove(file));
  ASSERT_TRUE(fs::MakeDirs(file));
  const std::string found = held->Check();
  EXPECT_TRUE(found.starts_with("workspace root " + root +
                                " stays held, but its holder file cannot be written: "))
      << found;
  EXPECT_EQ(held->Check(), "");
  ASSERT_TRUE(fs::RemoveAll(file));
  EXPECT_EQ(held->Check(), written_again);

  held->Release();
  EXPECT_EQ(held->Check(), "");
}

// A holder whose directory is removed, renamed or replaced stops standing at once and makes
// nothing at the path; it takes up the directory found there only as a start would, so another
// daemon that holds it keeps it. The directories it held before stay held, and one back at the
// path is its own again.
TEST(DirectoryLock, CheckTakesUpOnlyADirectoryItCanHold) {
  testkit::Sandbox sandbox;
  const std::string root = sandbox.Home() + "/ws";
  const std::string old_root = root + ".old";
  const std::string holder = std::to_string(::getpid()) + "\nexec-1\n";
  auto held = AcquireWorkspaceRootLock(root, "exec-1");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(held->Stands());
  const std::string taken_up = "workspace root " + root +
                               " was removed or replaced: this daemon holds the directory now at "
                               "that path and uses it from now on";
  auto refused_naming = [](const std::string& dir, std::string_view executor) {
    auto other = AcquireWorkspaceRootLock(dir, "exec-9");
    return !other && other.error().Message().find("executor " + std::string(executor) + ";") !=
                         std::string::npos;
  };

  ASSERT_EQ(::rename(root.c_str(), old_root.c_str()), 0);
  EXPECT_FALSE(held->Stands());
  EXPECT_EQ(held->Check(), "workspace root " + root +
                               " is no longer the directory this daemon holds (removed or "
                               "replaced): this daemon uses that path for no new work until it "
                               "holds a directory there");
  EXPECT_EQ(held->Check(), "");
  EXPECT_FALSE(fs::Exists(root));
  EXPECT_FALSE(held->Stands());

  // Made again, and held by another daemon first: that one keeps it.
  auto other = AcquireWorkspaceRootLock(root, "exec-2");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(held->Check(), "workspace root " + root +
                               " was removed or replaced, and the directory now at that path is "
                               "in use by the daemon of executor exec-2: this daemon uses that "
                               "path for no new work until it can hold it");
  EXPECT_EQ(held->Check(), "");
  EXPECT_FALSE(held->Stands());
  EXPECT_EQ(testkit::ReadFile(WorkspaceRootLockPath(root)),
            std::to_string(::getpid()) + "\nexec-2\n");
  // What it held stays held where it went.
  EXPECT_TRUE(refused_naming(old_root, "exec-1"));

  // Once the other lets go, the directory at the path is taken up and named.
  other->Release();
  EXPECT_EQ(held->Check(), taken_up);
  EXPECT_EQ(held->Check(), "");
  EXPECT_TRUE(held->Stands());
  EXPECT_EQ(testkit::ReadFile(WorkspaceRootLockPath(root)), holder);
  EXPECT_TRUE(refused_naming(root, "exec-1"));
  EXPECT_TRUE(refused_naming(old_root, "exec-1"));

  // The directory held first, back at its path, is held again at once; the one it replaces stays.
  ASSERT_EQ(::rename(root.c_str(), (root + ".new").c_str()), 0);
  ASSERT_EQ(::rename(old_root.c_str(), root.c_str()), 0);
  EXPECT_FALSE(held->Stands());
  EXPECT_EQ(held->Check(), taken_up);
  EXPECT_TRUE(held->Stands());
  EXPECT_TRUE(refused_naming(root + ".new", "exec-1"));

  // Released, it holds nothing anywhere.
  held->Release();
  EXPECT_EQ(held->Check(), "");
  EXPECT_FALSE(held->Stands());
  for (const std::string& dir : {root, root + ".new"}) {
    auto again = AcquireWorkspaceRootLock(dir, "exec-3");
    EXPECT_TRUE(again) << again.error().Message();
  }
}

// A root lock left to a child of a holder that died is waited for, as the runtime lock is; a
// live holder is refused at once. The lock is never inherited across an exec: a child that runs
// another program keeps nothing.
TEST(DirectoryLock, ADeadHoldersChildIsWaitedForAndAnExecKeepsNothing) {
  for (const bool holder_dead : {true, false}) {
    SCOPED_TRACE(holder_dead ? "holder dead" : "holder alive");
    testkit::Sandbox sandbox;
    const std::string root = sandbox.Home() + "/ws";
    ASSERT_TRUE(fs::MakeDirs(root));
    const pid_t holder = holder_dead ? DeadPid() : ::getpid();
    testkit::WriteFile(WorkspaceRootLockPath(root), std::to_string(holder) + "\nexec-0\n", 0600);
    const pid_t child = LeaveLockToAChild(root, O_RDONLY | O_DIRECTORY);
    ASSERT_GT(child, 0);

    auto got = AcquireWorkspaceRootLock(root, "exec-1");
    if (holder_dead) {
      ASSERT_TRUE(got) << got.error().Message();
      got->Release();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().find("executor exec-0;") != std::string::npos)
          << got.error().Message();
    }
    ::waitpid(child, nullptr, 0);
  }

  testkit::Sandbox sandbox;
  const std::string root = sandbox.Home() + "/ws";
  auto held = AcquireWorkspaceRootLock(root, "exec-1");
  ASSERT_TRUE(held) << held.error().Message();
  // The pipe's write end closes when the child's exec succeeds: from then on it runs sleep.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  EXPECT_EQ(::read(exec_done[0], &byte, 1), 0);
  ::close(exec_done[0]);
  held->Release();
  auto again = AcquireWorkspaceRootLock(root, "exec-2");
  EXPECT_TRUE(again) << again.error().Message();
  if (again) again->Release();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qv::host::service
