// The local road of the package source: copying a package named by a local path, and restoring
// write permission in a package directory that an earlier read-only extraction left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/unique_fd.h"
#include "task/packagesource/source.h"

namespace qv::task::packagesource {

namespace fs = base::fs;

Error PackageTooLarge(int64_t limit);

namespace {

Status CopyAll(int in, const std::string& in_path, int out, const std::string& out_path,
               int64_t max_bytes) {
  std::vector<char> buf(1 << 20);
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::MakePathError("read", in_path, errno));
    if (n == 0) return Ok();
    copied += n;
    if (copied > max_bytes) {
      return Fail(PackageTooLarge(max_bytes));
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(fs::MakePathError("write", out_path, errno));
      off += w;
    }
  }
}

void ChmodTreeBelow(const std::string& dir) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    std::string path = fs::Join(dir, e.Name);
    switch (e.Type) {
      case fs::FileType::kDir:
        (void)fs::Chmod(path, fs::kDirMode);
        ChmodTreeBelow(path);
        break;
      case fs::FileType::kSymlink:
        // chmod would follow the link out of the tree.
        break;
      default: (void)fs::Chmod(path, fs::kFileMode); break;
    }
  }
}

}  // namespace

// "package exceeds <limit> bytes", recognisable as kErrPackageTooLarge.
Error PackageTooLarge(int64_t limit) {
  return Error::WithCause(fmt::format("package exceeds {} bytes", limit),
                          Error::Of(kErrPackageTooLarge));
}

Result<std::string> CopyLocalPackage(std::string_view path, std::string_view package_dir,
                                     int64_t max_bytes) {
  const std::string source(path);
  if (auto st = fs::Stat(source); !st) return Fail(st.error().Wrap("local package not found"));
  // Non-blocking, so that a FIFO named as the package cannot hang the open.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.Get() < 0) {
    return Fail(fs::MakePathError("open", source, errno).Wrap("open local package"));
  }
  struct stat info {};
  if (::fstat(in.Get(), &info) != 0) {
    return Fail(fs::MakePathError("stat", source, errno).Wrap("open local package"));
  }
  if (!S_ISREG(info.st_mode))
    return Fail(Errorf("open local package: {}: not a regular file", source));
  // The copy is never readable by more users than the file it copies.
  const mode_t mode = info.st_mode & fs::kFileMode;
  const std::string target = fs::Join(package_dir, kPackageFileName);
  const std::string tmp = target + ".tmp";
  // A stale temporary file (or a link planted in its place) is replaced, never written through.
  (void)::unlink(tmp.c_str());
  base::UniqueFd out(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.Get() < 0) return Fail(fs::MakePathError("open", tmp, errno).Wrap("create temp package"));
  auto discard = [&](Error err, std::string_view context) {
    out.Reset();
    ::unlink(tmp.c_str());
    return Fail(err.Wrap(context));
  };
  // The umask can only narrow the mode; set it exactly.
  if (::fchmod(out.Get(), mode) != 0)
    return discard(fs::MakePathError("chmod", tmp, errno), "create temp package");
  if (Status st = CopyAll(in.Get(), source, out.Get(), tmp, max_bytes); !st) {
    return discard(st.error(), "copy local package");
  }
  if (::fsync(out.Get()) != 0)
    return discard(fs::MakePathError("sync", tmp, errno), "sync local package");
  if (out.Close() != 0) {
    return discard(fs::MakePathError("close", tmp, errno), "close local package");
  }
  if (Status st = fs::Rename(tmp, target); !st) return discard(st.error(), "replace package");
  return target;
}

Status EnsureWritable(std::string_view directory) {
  const std::string dir(directory);
  if (Status st = fs::Chmod(dir, fs::kDirMode); !st) {
    if (fs::IsNotExist(st.error())) return Ok();
    return st;
  }
  ChmodTreeBelow(dir);
  return Ok();
}

}  // namespace qv::task::packagesource
