#include "task/capsule/nofollow_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qv::task::capsule {

namespace {

namespace fs = qv::base::fs;

Error LinkError(const std::string& path) {
  return Error::WithCause(fmt::format("open {}: {}", path, kErrPathHasSymlink.Text),
                          Error::Of(kErrPathHasSymlink));
}

// The error for a failed openat of `name` in `dir`: a symbolic link is named as such, whatever
// errno O_NOFOLLOW and O_DIRECTORY chose for it.
Error OpenError(int dir, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR || err == ENXIO) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return LinkError(path);
  }
  return fs::MakePathError("open", path, err);
}

struct Walked {
  base::UniqueFd Dir;  // the parent directory of the file
  std::string Name;    // the file's own element
  std::string Path;    // root joined with the cleaned relative path
};

// Opens every directory element of `rel` below `root`, creating missing ones when `create`.
Result<Walked> WalkParents(std::string_view root, std::string_view rel, bool create) {
  if (!fs::IsLocal(rel)) {
    return Fail(Errorf("path {} escapes its root", base::text::Quote(rel)));
  }
  const std::string clean = fs::Clean(rel);
  Walked w;
  w.Path = fs::Join({root, clean});
  if (clean == ".") return Fail(fs::MakePathError("open", w.Path, EISDIR));
  if (create) QV_RETURN_IF_ERROR(fs::MakeDirs(root, fs::kDirMode));
  const std::string root_str(root);
  w.Dir.Reset(::open(root_str.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (w.Dir.Get() < 0) return Fail(fs::MakePathError("open", root_str, errno));

  std::vector<std::string> segs = base::text::Split(clean, "/");
  w.Name = segs.back();
  segs.pop_back();
  std::string current = root_str;
  for (const std::string& seg : segs) {
    current = fs::Join({current, seg});
    int next = ::openat(w.Dir.Get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(w.Dir.Get(), seg.c_str(), fs::kDirMode) != 0 && errno != EEXIST) {
        return Fail(fs::MakePathError("mkdir", current, errno));
      }
      // Whoever made it, it must be a real directory: open it again without following.
      next = ::openat(w.Dir.Get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return Fail(OpenError(w.Dir.Get(), seg, current, errno));
    w.Dir.Reset(next);
  }
  return w;
}

}  // namespace

NoFollowFile::NoFollowFile(NoFollowFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

NoFollowFile& NoFollowFile::operator=(NoFollowFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

NoFollowFile::~NoFollowFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> NoFollowFile::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(fs::MakePathError("read", path_, errno));
  }
}

Result<std::string> NoFollowFile::ReadAll() {
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  char buf[64 * 1024];
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Status NoFollowFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status NoFollowFile::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(fs::MakePathError("close", path_, errno));
  return Ok();
}

Result<NoFollowFile> OpenFileNoFollow(std::string_view root, std::string_view rel) {
  QV_ASSIGN_OR_RETURN(Walked w, WalkParents(root, rel, /*create=*/false));
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
  base::UniqueFd fd(
      ::openat(w.Dir.Get(), w.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(OpenError(w.Dir.Get(), w.Name, w.Path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(fs::MakePathError("stat", w.Path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", w.Path));
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return NoFollowFile(fd.Release(), std::move(w.Path), static_cast<uint64_t>(st.st_size));
}

Result<NoFollowFile> CreateFileNoFollow(std::string_view root, std::string_view rel, mode_t mode) {
  QV_ASSIGN_OR_RETURN(Walked w, WalkParents(root, rel, /*create=*/true));
  // O_NONBLOCK: a FIFO planted at the target fails or opens at once instead of waiting for a
  // reader; it is then refused below like any other non-regular file.
  base::UniqueFd fd(::openat(w.Dir.Get(), w.Name.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.Get() < 0) return Fail(OpenError(w.Dir.Get(), w.Name, w.Path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(fs::MakePathError("stat", w.Path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", w.Path));
  // Truncate only once the target is known to be a regular file.
  if (::ftruncate(fd.Get(), 0) != 0) return Fail(fs::MakePathError("truncate", w.Path, errno));
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return NoFollowFile(fd.Release(), std::move(w.Path), 0);
}

}  // namespace qv::task::capsule
