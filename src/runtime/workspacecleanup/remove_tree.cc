#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "runtime/workspacecleanup/cleanup.h"

namespace qv::runtime::workspacecleanup {

namespace fs = base::fs;

namespace {

// Empties the directory `name` inside `parent_fd` and removes it. `path` is only for messages.
// Opening with O_NOFOLLOW and working through descriptors keeps every step inside the tree, even
// when something swaps a directory for a link meanwhile.
Status removeDirAt(int parent_fd, const std::string& name, const std::string& path) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A directory without read permission for its owner: open it after granting it.
    if (::fchmodat(parent_fd, name.c_str(), 0700, 0) == 0) {
      fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) {
    // Extraction leaves package trees read-only; their owner may still make them writable.
    (void)::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(fs::MakePathError("open", path, err));
  }
  std::vector<std::pair<std::string, bool>> children;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string child = d->d_name;
    if (child == "." || child == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat cst {};
      is_dir = ::fstatat(::dirfd(dir), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
    }
    children.emplace_back(std::move(child), is_dir);
  }
  Status result = Ok();
  if (errno != 0) result = Fail(fs::MakePathError("readdir", path, errno));
  for (const auto& [child, is_dir] : children) {
    if (!result) break;
    const std::string child_path = path + "/" + child;
    if (is_dir) {
      result = removeDirAt(::dirfd(dir), child, child_path);
    } else if (::unlinkat(::dirfd(dir), child.c_str(), 0) != 0 && errno != ENOENT) {
      result = Fail(fs::MakePathError("unlink", child_path, errno));
    }
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(fs::MakePathError("remove", path, errno));
  }
  return Ok();
}

}  // namespace

Status RemoveTree(std::string_view path) {
  const std::string p = fs::Clean(path);
  auto info = fs::Lstat(p);
  if (!info) return fs::IsNotExist(info.error()) ? Ok() : Fail(info.error());
  if (!info->IsDir()) {
    Status st = fs::Remove(p);
    return (!st && fs::IsNotExist(st.error())) ? Ok() : st;
  }
  const std::string parent = fs::Dir(p);
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return Fail(fs::MakePathError("open", parent, errno));
  Status st = removeDirAt(parent_fd, fs::Base(p), p);
  ::close(parent_fd);
  return st;
}

}  // namespace qv::runtime::workspacecleanup
