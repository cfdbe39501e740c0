/*
 * Takes flock locks without blocking and builds the waiting variant by polling. TryLock does the
 * system calls and marks contention with kErrLocked; Lock repeats it for as long as that mark
 * comes back. A descriptor of -1 means nothing is held, which Unlock, the moves and the destructor
 * rely on.
 */
#include "base/fs_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qv::base::fs {

Result<FileLock> FileLock::TryLock(std::string_view path, mode_t mode) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(MakePathError("open", p, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    Error e = MakePathError("flock", p, err);
    // Keeps the message but makes kErrLocked the cause, which is what Lock tests for.
    if (err == EWOULDBLOCK) e = Error::WithCause(e.Message(), Error::Of(kErrLocked));
    return Fail(e);
  }
  return FileLock(fd, std::move(p));
}

Result<FileLock> FileLock::Lock(const Context& ctx, std::string_view path, mode_t mode,
                                std::chrono::milliseconds poll) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto lock = TryLock(path, mode);
    if (lock || !lock.error().Is(kErrLocked)) return lock;
    ctx.WaitFor(poll);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source empty, so its destructor can't release the lock that moved here.
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go before its descriptor is overwritten.
    Unlock();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Status SyncDir(std::string_view dir) {
  std::string d(dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", d, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(MakePathError("sync", d, err));
  return Ok();
}

}  // namespace qv::base::fs
