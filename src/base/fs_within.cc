/*
 * Reads, writes and copies files named by a relative path under a root, refusing names and links
 * that would lead outside it. Calls that take such a path first reject one that escapes by its
 * text alone. Reading then follows links and judges the file it ended up opening, while writing
 * walks the parents one by one, accepts only real directories and does not follow a link at the
 * last name.
 */
#include "base/fs_within.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/core.h>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qv::base::fs {

namespace {

namespace fs = qv::base::fs;

Status CheckLocal(std::string_view rel) {
  if (!fs::IsLocal(rel)) {
    return Fail(Errorf("path {} escapes its root", base::text::Quote(rel)));
  }
  return Ok();
}

// Resolves all links in path, which must exist, so that the result can be compared with the
// resolved name the kernel reports for an open descriptor.
Result<std::string> RealPath(std::string_view path) {
  char buf[PATH_MAX];
  if (::realpath(std::string(path).c_str(), buf) == nullptr) {
    return Fail(fs::MakePathError("realpath", path, errno));
  }
  return std::string(buf);
}

// Reads fd to its end, handing each chunk to sink; stops at the first failure.
Status ReadAll(int fd, std::string_view path, const std::function<Status(std::string_view)>& sink) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("read", path, errno));
    }
    if (n == 0) return Ok();
    QV_RETURN_IF_ERROR(sink(std::string_view(buf, static_cast<size_t>(n))));
  }
}

}  // namespace

// Opens first and checks afterwards, always on the descriptor, so that what was checked is what
// gets read. No content is read until the containment test has passed.
Result<std::string> ReadFileWithin(std::string_view root, std::string_view rel) {
  QV_RETURN_IF_ERROR(CheckLocal(rel));
  const std::string path = fs::Join({root, rel});
  // O_NONBLOCK keeps a planted FIFO from blocking the open; only regular files are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return Fail(fs::MakePathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(fs::MakePathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(fs::MakePathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));

  // Judge the file actually opened, so a link swapped in after a check cannot redirect the read.
  QV_ASSIGN_OR_RETURN(std::string real_root, RealPath(root));
  char opened[PATH_MAX];
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.Get());
  const ssize_t len = ::readlink(proc.c_str(), opened, sizeof(opened) - 1);
  if (len < 0) return Fail(fs::MakePathError("readlink", proc, errno));
  // readlink adds no terminator, which is why one byte of the buffer was held back.
  opened[len] = '\0';
  // If root/x links to /etc/hosts, the descriptor's name is "/etc/hosts", which is not below the
  // root; a link to another file under the root passes.
  if (!fs::IsWithin(real_root, opened)) {
    return Fail(Errorf("open {}: symbolic link leads outside {}", path, root));
  }

  std::string data;
  QV_RETURN_IF_ERROR(ReadAll(fd.Get(), path, [&](std::string_view chunk) -> Status {
    data.append(chunk);
    return Ok();
  }));
  return data;
}

// For "a/b" this checks or makes root/a, then root/a/b. lstat does not follow links, so even a
// link to a directory fails with ENOTDIR. The root itself is created if missing and is not tested
// for links here.
Status MakeDirsWithin(std::string_view root, std::string_view rel) {
  QV_RETURN_IF_ERROR(CheckLocal(rel));
  QV_RETURN_IF_ERROR(fs::MakeDirs(root, fs::kDirMode));
  std::string current(root);
  for (const std::string& seg : base::text::Split(fs::Clean(rel), "/")) {
    // Clean turns an empty path into ".", which means the root and needs no step of its own.
    if (seg.empty() || seg == ".") continue;
    current = fs::Join({current, seg});
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(fs::MakePathError("mkdir", current, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return Fail(fs::MakePathError("lstat", current, errno));
    // Another process may create the directory between lstat and mkdir, so EEXIST is no error yet;
    // the second lstat decides.
    if (::mkdir(current.c_str(), fs::kDirMode) != 0 && errno != EEXIST) {
      return Fail(fs::MakePathError("mkdir", current, errno));
    }
    // Whoever won a race must have made a real directory.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(fs::MakePathError("mkdir", current, ENOTDIR));
    }
  }
  return Ok();
}

// Splits a path into a root and the part below it: "/a" and "/a/b/../c" give "/a" and "c". A path
// outside the anchor becomes its own root with ".". Emptiness is tested on the raw anchor because
// Clean would turn it into ".".
Target SplitAt(std::string_view anchor, std::string_view path) {
  const std::string a = fs::Clean(anchor), p = fs::Clean(path);
  if (!anchor.empty() && fs::IsWithin(a, p)) {
    auto rel = fs::Rel(a, p);
    if (rel) return Target{a, *rel};
  }
  return Target{p, "."};
}

Status RefuseLinksWithin(std::string_view root, std::string_view rel) {
  QV_RETURN_IF_ERROR(CheckLocal(rel));
  std::string current(root);
  for (const std::string& seg : base::text::Split(fs::Clean(rel), "/")) {
    if (seg.empty() || seg == ".") continue;
    current = fs::Join({current, seg});
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so there are no more links to find.
      if (errno == ENOENT) return Ok();
      return Fail(fs::MakePathError("lstat", current, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(Errorf("{} is a symbolic link", current));
  }
  return Ok();
}

Status WriteFileWithin(std::string_view root, std::string_view rel, std::string_view data,
                       WriteMode mode) {
  QV_RETURN_IF_ERROR(CheckLocal(rel));
  const std::string clean_rel = fs::Clean(rel);
  // "." is the root directory itself, which cannot be written as a file.
  if (clean_rel == ".") return Fail(fs::MakePathError("open", root, EISDIR));
  QV_RETURN_IF_ERROR(MakeDirsWithin(root, fs::Dir(clean_rel)));
  const std::string path = fs::Join({root, clean_rel});
  QV_RETURN_IF_ERROR(fs::CheckInjectedWriteFault("open", path));

  // Writes in place, so a failure part way leaves the file truncated or incomplete; the other mode
  // builds the content beside the target and renames it.
  if (mode == WriteMode::kTruncate) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fs::kFileMode));
    if (fd.Get() < 0) return Fail(fs::MakePathError("open", path, errno));
    QV_RETURN_IF_ERROR(fs::WriteAll(fd.Get(), data, path));
    if (fd.Close() != 0) return Fail(fs::MakePathError("close", path, errno));
    return Ok();
  }

  const std::string tmp = path + ".tmp";
  // Clears a leftover of an earlier run, on which O_EXCL below would fail. unlink removes a link
  // itself, not its target.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Fail(fs::MakePathError("remove", tmp, errno));
  }
  UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fs::kFileMode));
  if (fd.Get() < 0) return Fail(fs::MakePathError("open", tmp, errno));
  auto st = fs::WriteAll(fd.Get(), data, tmp);
  // Each step runs only if those before it succeeded, so st keeps the first error and an
  // incomplete file is never renamed into place.
  if (st && fd.Close() != 0) st = Fail(fs::MakePathError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(fs::MakePathError("rename", tmp, errno));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// The source is opened and checked before any directory is made, so a missing or unsuitable source
// leaves the root unchanged.
Status CopyFileWithin(std::string_view source, std::string_view root, std::string_view rel,
                      mode_t mode) {
  QV_RETURN_IF_ERROR(CheckLocal(rel));
  const std::string clean_rel = fs::Clean(rel);
  if (clean_rel == ".") return Fail(fs::MakePathError("open", root, EISDIR));
  QV_RETURN_IF_ERROR(fs::CheckInjectedWriteFault("open", fs::Join({root, clean_rel})));
  const std::string src(source);
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are copied.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.Get() < 0) return Fail(fs::MakePathError("open", src, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(fs::MakePathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", src));

  QV_RETURN_IF_ERROR(MakeDirsWithin(root, fs::Dir(clean_rel)));
  const std::string path = fs::Join({root, clean_rel});
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.Get() < 0) return Fail(fs::MakePathError("open", path, errno));
  // open applies the umask to mode and ignores mode for an existing file; fchmod sets it exactly
  // in both cases.
  if (::fchmod(out.Get(), mode) != 0) return Fail(fs::MakePathError("chmod", path, errno));
  // Copies in chunks of at most 64 KiB, so memory use does not grow with the file.
  QV_RETURN_IF_ERROR(ReadAll(
      in.Get(), src, [&](std::string_view chunk) { return fs::WriteAll(out.Get(), chunk, path); }));
  if (out.Close() != 0) return Fail(fs::MakePathError("close", path, errno));
  return Ok();
}

}  // namespace qv::base::fs
