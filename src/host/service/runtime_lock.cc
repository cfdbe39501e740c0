#include "host/service/runtime_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "host/service/suffix.h"

namespace qv::host::service {

namespace fs = qv::base::fs;

namespace {

std::string LockDir(std::string_view home) { return fs::Join(home, ".quorvantel", "run"); }

// Writes "<pid>\n", then `more`, over whatever the file held. Best effort: the lock is what
// counts, the content only tells a person (or a refused start) who holds it.
void WriteHolderPid(int fd, std::string_view more = {}) {
  if (::ftruncate(fd, 0) != 0) return;
  const std::string text = std::to_string(::getpid()) + "\n" + std::string(more);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The pid the holder wrote into the file; 0 when it wrote none that reads as one.
pid_t HolderPid(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    if (pid > 100000000) return 0;
    pid = pid * 10 + (buf[i] - '0');
  }
  return pid;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// How long a lock whose holder has died may still be held. A daemon killed while it had just
// forked a child leaves the lock with that child until it execs or dies of its parent-death signal,
// which on a busy machine can be a moment after the daemon itself is gone.
constexpr auto kDeadHolderWait = std::chrono::seconds(5);
constexpr auto kDeadHolderPoll = std::chrono::milliseconds(10);

}  // namespace

std::string RuntimeLockPath(std::string_view home, std::string_view executor_id) {
  return fs::Join(LockDir(home), "executor-" + serviceInstanceSuffix(executor_id) + ".lock");
}

namespace {

// The open lock file, locked; or the file still open and the errno of the refused lock (EWOULDBLOCK
// when someone else holds it), which the caller reports and closes.
struct lockAttempt {
  int fd = -1;
  int err = 0;
};

// Opens (creating) the lock file at path and takes its lock. A lock held by a live process (or by
// one that wrote no pid) is refused at once; one whose recorded holder has died is waited for up
// to kDeadHolderWait, since a child the dead holder had just forked keeps it until that child
// execs or dies. `flags` are added to the open's. Errors: "<open error>" (nothing open).
Result<lockAttempt> tryLockFile(const std::string& path, int flags = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, fs::kSecretMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno));

  // 0, or the errno of the failed attempt.
  auto tryLock = [fd] {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  int err = tryLock();
  if (err == EWOULDBLOCK) {
    // A holder that is alive (or that never said who it is) refuses at once; one that died leaves
    // the lock only to what it forked last, which follows it shortly.
    const pid_t holder = HolderPid(fd);
    if (holder > 0 && !Alive(holder)) {
      const auto deadline = std::chrono::steady_clock::now() + kDeadHolderWait;
      while (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kDeadHolderPoll);
        err = tryLock();
      }
    }
  }
  return lockAttempt{fd, err};
}

RuntimeLockRelease releaseOf(int fd) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  return RuntimeLockRelease([fd, released] {
    if (released->exchange(true)) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

// The executor id a workspace root's holder wrote after its pid; empty when it wrote none.
std::string HolderExecutor(int fd) {
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first + 1);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

Result<RuntimeLockRelease> AcquireRuntimeLock(std::string_view executor_id) {
  if (executor_id.empty()) return RuntimeLockRelease([] {});
  QV_ASSIGN_OR_RETURN(const std::string home, fs::HomeDir(), "resolve runtime lock home");
  QV_RETURN_IF_ERROR(fs::MakeDirs(LockDir(home), fs::kPrivateDirMode),
                     "create runtime lock directory");
  QV_ASSIGN_OR_RETURN(const lockAttempt got, tryLockFile(RuntimeLockPath(home, executor_id)),
                      "open runtime lock");
  if (got.err != 0) {
    ::close(got.fd);
    if (got.err == EWOULDBLOCK) {
      return Fail(
          Errorf("runtime for executor {} is already running on this machine", executor_id));
    }
    return Fail(Error::New(fs::ErrnoText(got.err)).Wrap("acquire runtime lock"));
  }
  WriteHolderPid(got.fd);
  return releaseOf(got.fd);
}

std::string WorkspaceRootLockPath(std::string_view workspace_root) {
  return fs::Join(workspace_root, kWorkspaceRootLockFile);
}

Result<RuntimeLockRelease> AcquireWorkspaceRootLock(std::string_view workspace_root,
                                                    std::string_view executor_id) {
  if (workspace_root.empty()) return RuntimeLockRelease([] {});
  QV_RETURN_IF_ERROR(fs::MakeDirs(workspace_root, fs::kDirMode), "create workspace root");
  QV_ASSIGN_OR_RETURN(const lockAttempt got,
                      tryLockFile(WorkspaceRootLockPath(workspace_root), O_NOFOLLOW | O_NONBLOCK),
                      "open workspace root lock");
  if (got.err != 0) {
    const std::string holder = got.err == EWOULDBLOCK ? HolderExecutor(got.fd) : std::string();
    ::close(got.fd);
    if (got.err == EWOULDBLOCK) {
      return Fail(
          Errorf("workspace root {} is in use by the daemon of executor {}; give this executor a "
                 "workspace root of its own with {}",
                 workspace_root, holder.empty() ? std::string("(unknown)") : holder,
                 kWorkspaceRootSetting));
    }
    return Fail(Error::New(fs::ErrnoText(got.err)).Wrap("acquire workspace root lock"));
  }
  WriteHolderPid(got.fd, std::string(executor_id) + "\n");
  return releaseOf(got.fd);
}

}  // namespace qv::host::service
