#include "daemon/service/runtime_lock.h"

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
#include "daemon/service/suffix.h"

namespace qv::daemon::service {

namespace fs = qv::base::fs;

namespace {

std::string LockDir(std::string_view home) { return fs::Join(home, ".quorvantel", "run"); }

// Writes "<pid>\n" over whatever the file held. Best effort: the lock is what counts, the content
// only tells a person who holds it.
void WriteHolderPid(int fd) {
  if (::ftruncate(fd, 0) != 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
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

Result<RuntimeLockRelease> AcquireRuntimeLock(std::string_view executor_id) {
  if (executor_id.empty()) return RuntimeLockRelease([] {});
  QV_ASSIGN_OR_RETURN(const std::string home, fs::HomeDir(), "resolve runtime lock home");
  QV_RETURN_IF_ERROR(fs::MakeDirs(LockDir(home), fs::kPrivateDirMode),
                     "create runtime lock directory");
  const std::string path = RuntimeLockPath(home, executor_id);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fs::kSecretMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("open runtime lock"));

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
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(Errorf("runtime for executor {} is already running on this machine",
                         executor_id));
    }
    return Fail(Error::New(fs::ErrnoText(err)).Wrap("acquire runtime lock"));
  }
  WriteHolderPid(fd);

  auto released = std::make_shared<std::atomic<bool>>(false);
  return RuntimeLockRelease([fd, released] {
    if (released->exchange(true)) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

}  // namespace qv::daemon::service
