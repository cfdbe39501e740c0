/*
 * Carries a file from a temporary name to its final one, and offers streamed reading, hashing and
 * locking. The order is Create, Write, SyncAndClose, RenameTo; after an early return the
 * destructor closes what is still open and unlinks what was not renamed.
 */
#include "host/updater/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/fs_lock.h"

namespace qv::host::updater {

namespace fs = base::fs;

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view pattern, mode_t mode) {
  QV_ASSIGN_OR_RETURN(std::string path, fs::MakeTempFile(dir, pattern));
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Saved before unlink can overwrite errno. No TempFile owns the path yet, so it is removed by
    // hand.
    int err = errno;
    ::unlink(path.c_str());
    return Fail(fs::MakePathError("open", path, err));
  }
  TempFile f(fd, std::move(path));
  // fchmod ignores the umask, so the mode is exact.
  QV_RETURN_IF_ERROR(f.Chmod(mode));
  return f;
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("write", path_, errno));
    }
    // A write may take only part of the data: 3 of 10 bytes written leaves 7 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status TempFile::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(fs::MakePathError("chmod", path_, errno));
  return Ok();
}

Status TempFile::SyncAndClose() {
  if (::fsync(fd_) != 0) return Fail(fs::MakePathError("sync", path_, errno));
  int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor cannot close a number that may have been
  // reused.
  fd_ = -1;
  if (rc != 0) return Fail(fs::MakePathError("close", path_, errno));
  return Ok();
}

Status TempFile::RenameTo(const std::string& target) {
  QV_RETURN_IF_ERROR(fs::Rename(path_, target));
  // Cleared only on success: after a failed rename the destructor still has a path to remove.
  path_.clear();
  return Ok();
}

Status ReadAllFd(int fd, const std::string& path,
                 const std::function<Status(std::string_view)>& sink) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("read", path, errno));
    }
    if (n == 0) return Ok();
    QV_RETURN_IF_ERROR(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

Result<std::string> Sha256File(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string hex, base::hash::Sha256FileHex(path));
  return base::hash::HexDecode(hex);
}

Status WithFileLock(const Context& ctx, const std::string& lock_path,
                    const std::function<Status()>& fn) {
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(lock_path), fs::kPrivateDirMode));
  QV_ASSIGN_OR_RETURN(fs::FileLock lock, fs::FileLock::Lock(ctx, lock_path, fs::kSecretMode));
  return fn();
}

}  // namespace qv::host::updater
