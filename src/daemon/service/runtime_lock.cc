#include "daemon/service/runtime_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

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

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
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
