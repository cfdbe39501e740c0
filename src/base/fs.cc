#include "base/fs.h"
#include "base/fs_stream.h"
#include "base/atomic_temp.h"
#include "base/fs_fault.h"
#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace qv::base::fs {

namespace {

constexpr std::string_view kProductPrefix = "quorvantel-";

std::string Str(std::string_view s) { return std::string(s); }

FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDir;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.Type = TypeOf(st.st_mode);
  fi.Mode = st.st_mode & 07777;
  fi.Size = static_cast<uint64_t>(st.st_size);
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  fi.Mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
  return fi;
}

std::unexpected<Error> PathFail(std::string_view op, std::string_view path, int err) {
  return Fail(MakePathError(op, path, err));
}

// Copies the rest of `in` to `out` through a buffer. A failed read is "read <from>: ..."; a failed
// write ends the copy with Ok and its errno in `write_err`, for the caller to name its target.
Status CopyThroughBuffer(int in, int out, std::string_view from, int& write_err) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return Ok();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathFail("read", from, errno);
    write_err = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (write_err != 0) return Ok();
  }
}

std::unexpected<Error> LinkFail(std::string_view op, std::string_view from, std::string_view to,
                                int err) {
  return Fail(MakePathError(op, Str(from) + " " + Str(to), err));
}

// Opens the directory `name` of dirfd without following a symbolic link. A directory its owner
// may not read or search (a read-only cache, say) is ours to remove, so it is opened up first.
int OpenDirForRemoval(int dirfd, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirfd, name.c_str(), kFlags);
  if (fd < 0 && errno == EACCES && ::fchmodat(dirfd, name.c_str(), kPrivateDirMode, 0) == 0) {
    fd = ::openat(dirfd, name.c_str(), kFlags);
  }
  return fd;
}

// One directory being emptied by RemoveTree.
struct RemovalLevel {
  std::string Name;  // its entry in the level above ("" for the root)
  dev_t Dev = 0;     // its identity, checked when the walk comes back up to it
  ino_t Ino = 0;
  std::vector<std::string> Names;  // entries still to remove
  bool OpenedUp = false;           // its mode was widened so that entries could go
};

// The path of `name` in the deepest level (or of that level itself when name is empty), for
// error texts only.
std::string RemovalPath(const std::string& root, const std::vector<RemovalLevel>& levels,
                        std::string_view name = {}) {
  std::string out = root;
  for (size_t i = 1; i < levels.size(); ++i) out += "/" + levels[i].Name;
  if (!name.empty()) out += "/" + std::string(name);
  return out;
}

// Reads the identity and the entries of the directory open at fd into a new level. `shown`
// gives its path for an error text (built only then: it costs as much as the depth).
Result<RemovalLevel> ReadLevel(int fd, std::string name,
                               const std::function<std::string()>& shown) {
  RemovalLevel level;
  level.Name = std::move(name);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathFail("stat", shown(), errno);
  level.Dev = st.st_dev;
  level.Ino = st.st_ino;
  // The directory stream gets a descriptor of its own; fd stays for the *at calls.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return PathFail("open", shown(), errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return PathFail("open", shown(), err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") level.Names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return PathFail("readdirent", shown(), errno);
  return level;
}

// unlinkat(dirfd, name, flags), widening the mode of the directory at dirfd once when its owner
// may not write it. ENOENT counts as done.
int UnlinkForRemoval(int dirfd, RemovalLevel& level, const std::string& name, int flags) {
  for (;;) {
    if (::unlinkat(dirfd, name.c_str(), flags) == 0) return 0;
    int err = errno;
    if (err == ENOENT) return 0;
    if (err != EACCES || level.OpenedUp || ::fchmod(dirfd, kPrivateDirMode) != 0) return err;
    level.OpenedUp = true;
  }
}

// Empties and removes the directory `root`. The walk holds one descriptor (two while a level is
// read), whatever the depth: it goes down with openat(O_NOFOLLOW) and comes back up through
// "..", checking that it arrives where it left, so a directory moved meanwhile stops it instead
// of leading it elsewhere.
Status RemoveTree(const std::string& root) {
  UniqueFd cur(OpenDirForRemoval(AT_FDCWD, root));
  if (!cur.Valid()) {
    if (errno == ENOENT) return Ok();
    return PathFail("open", root, errno);
  }
  std::vector<RemovalLevel> levels;
  QV_ASSIGN_OR_RETURN(RemovalLevel top, ReadLevel(cur.Get(), "", [&] { return root; }));
  levels.push_back(std::move(top));
  while (!levels.empty()) {
    RemovalLevel& level = levels.back();
    if (!level.Names.empty()) {
      const std::string name = std::move(level.Names.back());
      level.Names.pop_back();
      int err = UnlinkForRemoval(cur.Get(), level, name, 0);
      if (err == 0) continue;
      if (err != EISDIR && err != EPERM)
        return PathFail("unlinkat", RemovalPath(root, levels, name), err);
      UniqueFd child(OpenDirForRemoval(cur.Get(), name));
      if (!child.Valid()) {
        if (errno == ENOENT) continue;
        return PathFail("open", RemovalPath(root, levels, name), errno);
      }
      QV_ASSIGN_OR_RETURN(RemovalLevel next, ReadLevel(child.Get(), name, [&] {
                            return RemovalPath(root, levels, name);
                          }));
      levels.push_back(std::move(next));
      cur.Reset(child.Release());
      continue;
    }
    // This level is empty: go back up and remove it there.
    if (levels.size() == 1) {
      cur.Reset();
      if (::unlinkat(AT_FDCWD, root.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return PathFail("unlinkat", root, errno);
      }
      return Ok();
    }
    UniqueFd parent(::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid() && errno == EACCES && ::fchmod(cur.Get(), kPrivateDirMode) == 0) {
      // Readable but not searchable, and nothing in it needed removing to find that out.
      parent.Reset(::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!parent.Valid()) return PathFail("open", RemovalPath(root, levels, ".."), errno);
    const RemovalLevel& above = levels[levels.size() - 2];
    struct stat st {};
    if (::fstat(parent.Get(), &st) != 0)
      return PathFail("stat", RemovalPath(root, levels, ".."), errno);
    if (st.st_dev != above.Dev || st.st_ino != above.Ino) {
      return Fail(
          Errorf("remove {}: directory was moved while being removed", RemovalPath(root, levels)));
    }
    const std::string name = std::move(level.Name);
    levels.pop_back();
    cur.Reset(parent.Release());
    if (int err = UnlinkForRemoval(cur.Get(), levels.back(), name, AT_REMOVEDIR); err != 0) {
      return PathFail("unlinkat", RemovalPath(root, levels, name), err);
    }
  }
  return Ok();
}

}  // namespace

// ---- Errors ----

PathError::PathError(std::string op, std::string path, int err)
    : op_(std::move(op)), path_(std::move(path)), err_(err) {
  if (err == ENOENT) cause_ = Error::Of(kErrNotExist);
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(err_); }

const Error* PathError::Unwrap() const { return cause_ ? &*cause_ : nullptr; }

std::string SyscallError::Message() const { return op_ + ": " + ErrnoText(err_); }

Error MakeSyscallError(std::string_view op, int err) {
  return Error::Make<SyscallError>(Str(op), err);
}

std::string ErrnoText(int err) {
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string s(desc);
  // System texts start with a capital ("No such file or directory"); error chains read in lower
  // case. Acronyms ("RFS specific error") keep their capitals.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error MakePathError(std::string_view op, std::string_view path, int err) {
  return Error::Make<PathError>(Str(op), Str(path), err);
}

bool IsNotExist(const Error& err) { return err.Is(kErrNotExist); }

// ---- Whole files ----

namespace {
constexpr std::string_view kAtomicTempMarker = ".tmp-";
constexpr size_t kAtomicTempRandom = 6;  // the X of a mkstemp template
}  // namespace

std::string AtomicTempTemplate(std::string_view path) {
  std::string name = ".";
  name.append(Base(path)).append(kAtomicTempMarker).append(kAtomicTempRandom, 'X');
  return Join(Dir(path), name);
}

bool IsAtomicTempName(std::string_view name) {
  const size_t tail = kAtomicTempMarker.size() + kAtomicTempRandom;
  // "." + at least one character of the base name + ".tmp-" + six random characters.
  if (name.size() < 2 + tail || name[0] != '.') return false;
  const std::string_view marker = name.substr(name.size() - tail, kAtomicTempMarker.size());
  if (marker != kAtomicTempMarker) return false;
  for (char c : name.substr(name.size() - kAtomicTempRandom)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

Result<std::vector<std::string>> RemoveAtomicTemps(
    std::string_view root, const std::function<bool(std::string_view dir)>& skip) {
  std::vector<std::string> removed;
  std::optional<Error> first_err;
  std::vector<std::string> dirs;
  if (auto info = Lstat(root); info && info->IsDir()) dirs.push_back(Str(root));
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto entries = ReadDir(dir);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      const std::string path = Join(dir, e.Name);
      if (e.Type == FileType::kDir) {
        if (!skip || !skip(path)) dirs.push_back(path);
        continue;
      }
      if (e.Type != FileType::kRegular || !IsAtomicTempName(e.Name)) continue;
      if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT && !first_err) first_err = MakePathError("remove", path, errno);
        continue;
      }
      removed.push_back(path);
    }
  }
  if (first_err) return Fail(*first_err);
  return removed;
}

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  return WriteFileAtomicStream(path, mode, [data](const AppendPiece& write) -> Status {
    write(data);
    return Ok();
  });
}

namespace {

// The frame of every atomic write: the temporary file beside `path` with `mode`, flushed, renamed
// over `path`, the directory flushed. `fill` writes the content into the descriptor and keeps the
// errno of a failed write in `write_err`; its own error is returned as it is.
Status WriteAtomicWith(std::string_view path, mode_t mode,
                       const std::function<Status(int fd, int& write_err)>& fill) {
  std::string target(path);
  QV_RETURN_IF_ERROR(CheckInjectedWriteFault("open", target));
  std::string dir = Dir(target);
  std::string tmpl = AtomicTempTemplate(target);
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Valid()) return PathFail("open", target, errno);

  auto discard = [&] {
    fd.Reset();
    ::unlink(tmpl.c_str());
  };
  auto fail = [&](std::string_view op, int err) {
    discard();
    return PathFail(op, target, err);
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod", errno);
  int write_err = 0;
  if (Status filled = fill(fd.Get(), write_err); !filled) {
    discard();
    return filled;
  }
  if (write_err != 0) return fail("write", write_err);
  if (::fsync(fd.Get()) != 0) return fail("sync", errno);
  if (int err = fd.Close(); err != 0) return fail("close", err);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return LinkFail("rename", tmpl, target, err);
  }
  // Make the rename itself durable. The new content is already in place, so a failure here is
  // not reported: there is nothing the caller could undo.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.Valid()) ::fsync(dfd.Get());
  return Ok();
}

}  // namespace

Status WriteFileAtomicStream(std::string_view path, mode_t mode,
                             const std::function<Status(const AppendPiece& write)>& produce) {
  return WriteAtomicWith(path, mode, [&](int fd, int& write_err) {
    return produce([&](std::string_view piece) {
      if (write_err == 0) write_err = WriteAll(fd, piece);
      return write_err == 0;
    });
  });
}

Status CopyFileAtomic(std::string_view src, std::string_view path, mode_t mode) {
  const std::string from(src);
  return WriteAtomicWith(path, mode, [&](int out, int& write_err) -> Status {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) return PathFail("open", from, errno);
    for (;;) {
      const ssize_t n = ::copy_file_range(in.Get(), nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      // Across file systems or where the kernel cannot: the same through a buffer. A failed
      // call copied nothing, so the offsets are where the copy stands.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        write_err = errno;
        return Ok();
      }
      return CopyThroughBuffer(in.Get(), out, from, write_err);
    }
  });
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  if (int err = WriteAll(fd, data); err != 0) return PathFail("write", path, err);
  return Ok();
}

Result<WholeLines> CutToWholeLines(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathFail("stat", path, errno);
  const off_t end = st.st_size;
  // A block at a time, the first one small: the last line is most often whole and short, but can
  // be long, and a whole file is never held.
  std::string block(4096, '\0');
  off_t whole = end;  // the bytes from here on hold no line feed
  while (whole > 0) {
    const auto n = static_cast<size_t>(std::min<off_t>(whole, static_cast<off_t>(block.size())));
    const off_t from = whole - static_cast<off_t>(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, block.data() + got, n - got, from + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return PathFail("read", path, r < 0 ? errno : EIO);
      got += static_cast<size_t>(r);
    }
    if (const size_t nl = std::string_view(block.data(), n).rfind('\n');
        nl != std::string_view::npos) {
      whole = from + static_cast<off_t>(nl) + 1;
      break;
    }
    whole = from;
    block.resize(64 * 1024);
  }
  if (whole != end && ::ftruncate(fd, whole) != 0) return PathFail("truncate", path, errno);
  return WholeLines{.Length = whole, .Cut = end - whole};
}

Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return PathFail("open", p, errno);
  if (::fchmod(fd.Get(), mode) != 0) return PathFail("chmod", p, errno);
  if (int err = WriteAll(fd.Get(), data); err != 0) return PathFail("write", p, err);
  if (int err = fd.Close(); err != 0) return PathFail("close", p, err);
  return Ok();
}

Result<std::string> ReadFile(std::string_view path, std::optional<uint64_t> max_size) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return PathFail("open", p, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return PathFail("stat", p, errno);
  auto too_big = [&] {
    return Fail(Errorf("read {}: file is larger than {} bytes", p, *max_size));
  };
  if (max_size && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > *max_size)
    return too_big();

  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathFail("read", p, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read, or be a pipe: enforce the limit on what is read too.
    if (max_size && out.size() > *max_size) return too_big();
  }
  return out;
}

// ---- Files and directories ----

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return PathFail("getwd", ".", errno);
  return Join(buf, path);
}

Result<FileInfo> Stat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return PathFail("stat", p, errno);
  return InfoOf(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return PathFail("lstat", p, errno);
  return InfoOf(st);
}

bool Exists(std::string_view path) {
  struct stat st {};
  return ::lstat(Str(path).c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string p(path);
  int raw = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return PathFail("open", p, errno);
  DIR* d = ::fdopendir(raw);
  if (d == nullptr) {
    int err = errno;
    ::close(raw);
    return PathFail("open", p, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") {
      errno = 0;
      continue;
    }
    DirEntry de{Str(n), FileType::kOther, static_cast<uint64_t>(e->d_ino)};
    switch (e->d_type) {
      case DT_REG: de.Type = FileType::kRegular; break;
      case DT_DIR: de.Type = FileType::kDir; break;
      case DT_LNK: de.Type = FileType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          de.Type = TypeOf(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  if (errno != 0) return PathFail("readdirent", p, errno);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

Status MakeDirs(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathFail("mkdir", p, ENOTDIR);
  }
  // Create the parent first (trailing separators do not make a parent).
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    QV_RETURN_IF_ERROR(MakeDirs(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Somebody else may have created it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathFail("mkdir", p, err);
  }
  return Ok();
}

Status Remove(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) == 0) return Ok();
  int err = errno;
  if (::rmdir(p.c_str()) == 0) return Ok();
  // Report the error that matches what is there: rmdir's for a directory, unlink's otherwise.
  if (errno != ENOTDIR) err = errno;
  return PathFail("remove", p, err);
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) return Ok();
  std::string p(path);
  std::string base = Base(p);
  if (base == "." || base == "..") return PathFail("RemoveAll", p, EINVAL);
  if (::unlinkat(AT_FDCWD, p.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == ENOENT) return Ok();
  if (err != EISDIR && err != EPERM) return PathFail("unlinkat", p, err);
  return RemoveTree(p);
}

Status Rename(std::string_view from, std::string_view to) {
  if (::rename(Str(from).c_str(), Str(to).c_str()) != 0) return LinkFail("rename", from, to, errno);
  return Ok();
}

Status Symlink(std::string_view target, std::string_view link) {
  if (::symlink(Str(target).c_str(), Str(link).c_str()) != 0)
    return LinkFail("symlink", target, link, errno);
  return Ok();
}

Result<std::string> ReadLink(std::string_view path) {
  std::string p(path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return PathFail("readlink", p, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status Link(std::string_view existing, std::string_view link) {
  if (::link(Str(existing).c_str(), Str(link).c_str()) != 0)
    return LinkFail("link", existing, link, errno);
  return Ok();
}

Status Chmod(std::string_view path, mode_t mode) {
  if (::chmod(Str(path).c_str(), mode) != 0) return PathFail("chmod", path, errno);
  return Ok();
}

Status CopyFile(std::string_view src, std::string_view dst, mode_t mode) {
  std::string s(src), d(dst);
  QV_RETURN_IF_ERROR(CheckInjectedWriteFault("open", d));
  UniqueFd in(::open(s.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return PathFail("open", s, errno);
  UniqueFd out(::open(d.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.Valid()) return PathFail("open", d, errno);
  if (::fchmod(out.Get(), mode) != 0) return PathFail("chmod", d, errno);
  int write_err = 0;
  QV_RETURN_IF_ERROR(CopyThroughBuffer(in.Get(), out.Get(), s, write_err));
  if (write_err != 0) return PathFail("write", d, write_err);
  if (int err = out.Close(); err != 0) return PathFail("close", d, err);
  return Ok();
}

namespace {

Status CopyEntry(const std::string& src, const std::string& dst, const FileInfo& fi) {
  switch (fi.Type) {
    case FileType::kRegular: return CopyFile(src, dst, fi.Mode);
    case FileType::kSymlink: {
      QV_ASSIGN_OR_RETURN(std::string target, ReadLink(src));
      return Symlink(target, dst);
    }
    case FileType::kDir: {
      // Created private and given its own mode only once filled, so that a read-only directory
      // can still be copied into.
      if (::mkdir(dst.c_str(), kPrivateDirMode) != 0) {
        int err = errno;
        struct stat st {};
        if (err != EEXIST || ::lstat(dst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return PathFail("mkdir", dst, err);
        }
      }
      QV_ASSIGN_OR_RETURN(auto entries, ReadDir(src));
      for (const auto& e : entries) {
        std::string s = src + "/" + e.Name;
        QV_ASSIGN_OR_RETURN(FileInfo child, Lstat(s));
        QV_RETURN_IF_ERROR(CopyEntry(s, dst + "/" + e.Name, child));
      }
      return Chmod(dst, fi.Mode);
    }
    case FileType::kOther: break;
  }
  return Fail(Errorf("copy {}: unsupported file type", src));
}

}  // namespace

Status CopyTree(std::string_view src, std::string_view dst) {
  QV_ASSIGN_OR_RETURN(FileInfo fi, Stat(src));
  return CopyEntry(Str(src), Str(dst), fi);
}

// ---- Well-known directories and temporary files ----

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail(Error::New("$HOME is not defined"));
}

std::string SystemTempDir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return std::string(t);
  return "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Fail(Errorf("mkdirtemp {}: pattern contains path separator", prefix));
  }
  std::string name =
      prefix.starts_with(kProductPrefix) ? Str(prefix) : Str(kProductPrefix) + Str(prefix);
  std::string tmpl = Join(SystemTempDir(), name + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return PathFail("mkdirtemp", tmpl, errno);
  return tmpl;
}

Result<std::string> MakeTempFile(std::string_view dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(Errorf("createtemp {}: pattern contains path separator", pattern));
  }
  std::string prefix(pattern), suffix;
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = Str(pattern.substr(0, star));
    suffix = Str(pattern.substr(star + 1));
  }
  std::string d = dir.empty() ? SystemTempDir() : Str(dir);
  std::string tmpl = Join(d, prefix + "XXXXXX" + suffix);
  UniqueFd fd(::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd.Valid()) return PathFail("createtemp", tmpl, errno);
  return tmpl;
}

Result<TempDir> TempDir::New(std::string_view prefix) {
  QV_ASSIGN_OR_RETURN(std::string path, MakeTempDir(prefix));
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

std::string TempDir::Sub(std::string_view rel) const { return Join(path_, rel); }

}  // namespace qv::base::fs
