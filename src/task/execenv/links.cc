/*
 * Places the user's shared files and directories into a per-task home, either as symbolic links or
 * as fresh copies. The link functions look at what already stands at the destination, keep a link
 * whose text is right and otherwise replace it, while a directory link spares a real directory.
 * SyncCopiedFile clears the destination and hands over to CopyToNewFile, which insists on creating
 * the file itself. Failures come back as errors that name the operation and the path.
 */
#include "task/execenv/links.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "task/execenv/sys.h"

namespace qv::task::execenv {

namespace fs = base::fs;

namespace {

// The link error names the operation and both paths: "symlink <target> <link>: <reason>".
base::Status MakeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::Fail(fs::MakePathError("symlink", target + " " + link, errno));
  }
  return base::Ok();
}

}  // namespace

base::Status EnsureDirSymlink(const std::string& shared, const std::string& link) {
  // Comes before the link, so that the link does not dangle and a blocked shared path fails before
  // anything at link is touched.
  if (auto st = fs::MakeDirs(shared, fs::kDirMode); !st) {
    return base::Fail(base::Wrapf(st.error(), "create shared dir {}: {}", shared, st.error()));
  }
  // Lstat looks at the entry itself, so a dangling link is still found here and replaced.
  if (auto info = fs::Lstat(link)) {
    if (!info->IsSymlink()) return base::Ok();  // the run's own directory: keep it
    auto text = fs::ReadLink(link);
    if (text && *text == shared) return base::Ok();
    // A failure to remove shows up as the symlink error below.
    (void)fs::Remove(link);
  }
  return MakeSymlink(shared, link);
}

base::Status EnsureSymlink(const std::string& shared, const std::string& link) {
  // Only "not exist" ends the call early; after another stat failure the link is still made.
  if (auto st = fs::Stat(shared); !st && fs::IsNotExist(st.error())) return base::Ok();
  if (auto info = fs::Lstat(link)) {
    if (info->IsSymlink()) {
      auto text = fs::ReadLink(link);
      if (text && *text == shared) return base::Ok();
    }
    // Removes a regular file or a wrong link. A non-empty directory cannot be removed this way,
    // and its error is returned with the directory left in place.
    if (auto rm = fs::Remove(link); !rm) {
      return base::Fail(OpError("remove stale dst", link, rm.error()));
    }
  }
  return MakeSymlink(shared, link);
}

base::Status SyncCopiedFile(const std::string& src, const std::string& dst) {
  bool src_exists = true;
  if (auto st = fs::Stat(src); !st) {
    // Returns before dst is touched: when it is unclear whether src exists, the earlier copy
    // stays.
    if (!fs::IsNotExist(st.error())) return base::Fail(OpError("stat src", src, st.error()));
    src_exists = false;
  }
  // Needed even when src exists, because CopyToNewFile opens dst with O_EXCL and fails on a
  // leftover. src and dst must be different files, or this would delete the source.
  if (auto rm = fs::Remove(dst); !rm && !fs::IsNotExist(rm.error())) {
    return base::Fail(OpError("remove stale dst", dst, rm.error()));
  }
  if (!src_exists) return base::Ok();
  return CopyToNewFile(src, dst);
}

base::Status CopyToNewFile(const std::string& src, const std::string& dst) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Fail(fs::MakePathError("open", src, errno));
  // O_EXCL also refuses a symbolic link at dst, so the copy cannot be written through a link into
  // the shared home.
  base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return base::Fail(fs::MakePathError("create", dst, errno));
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    // write may accept fewer bytes than asked: with n = 100 and a first write of 60, off becomes
    // 60 and the next pass sends the last 40. A read error sets err first and skips the loop.
    for (ssize_t off = 0; err == 0 && off < n;) {
      ssize_t w = ::write(out.Get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += w;
    }
    if (err != 0) {
      // A truncated copy would pass for the user's configuration: the run goes without it.
      ::unlink(dst.c_str());
      return base::Fail(fs::MakePathError("copy", src + " \u2192 " + dst, err));
    }
    // A read of 0 bytes is the end of the file; an empty src gets here on the first pass and
    // leaves an empty dst.
    if (n == 0) return base::Ok();
  }
}

// The comparison is by text and does not resolve symbolic links, so two names that meet only
// through a link count as different.
bool SameCleanPath(const std::string& a, const std::string& b) {
  auto abs = [](const std::string& p) {
    auto r = fs::Abs(p);
    return r ? *r : p;
  };
  return fs::Clean(abs(a)) == fs::Clean(abs(b));
}

void LogLinkState(const std::string& path, const base::log::Logger& logger,
                  std::string_view absent_msg, std::string_view link_msg,
                  std::string_view file_msg) {
  auto info = fs::Lstat(path);
  if (!info) {
    logger.Info(absent_msg, {{"path", path}, {"error", info.error()}});
    return;
  }
  if (info->IsSymlink()) {
    auto target = fs::ReadLink(path);
    logger.Info(link_msg, {{"path", path}, {"target", target ? *target : std::string()}});
    return;
  }
  logger.Info(file_msg, {{"path", path},
                         {"size", static_cast<int64_t>(info->Size)},
                         {"mtime", base::text::FormatRFC3339Nano(info->Mtime)}});
}

}  // namespace qv::task::execenv
