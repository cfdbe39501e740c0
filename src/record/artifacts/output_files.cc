/*
 * Lists and reads files of an output tree while refusing symbolic links at the places it checks.
 * ReadOutputFile inspects the directory and then the file with Lstat, and only then opens it
 * through RegularFile, which checks again on the open descriptor. RegularFile owns that descriptor
 * until it is destroyed or moved from. WalkFiles only reports paths and types and opens no file.
 */
#include "record/artifacts/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
#include "base/fs_retry.h"

namespace qv::record::artifacts {
namespace fs = base::fs;

Result<RegularFile> RegularFile::Open(std::string_view path) {
  std::string p(path);
  // O_NOFOLLOW guards only the last path element; links in earlier directories are still followed.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", p, errno));
  struct stat st {};
  // Examining the descriptor instead of the path means the file checked is the file read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fs::MakePathError("stat", p, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open {}: not a regular file", p));
  }
  return RegularFile(fd, static_cast<int64_t>(st.st_size), std::move(p));
}

RegularFile::RegularFile(RegularFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), path_(std::move(o.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing and the descriptor is closed
    // once.
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    path_ = std::move(o.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RegularFile::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // Reading goes on from the current position, so a second call gives "" unless the file has
    // grown. size_ is not relied on, and an interrupted read is tried again.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return Fail(fs::MakePathError("read", path_, errno));
    }
  }
}

Status WalkFiles(std::string_view root, const std::string& rel_dir,
                 const std::function<Status(const std::string& rel, fs::FileType type)>& visit) {
  QV_ASSIGN_OR_RETURN(auto entries,
                      fs::ReadDir(rel_dir.empty() ? std::string(root) : fs::Join(root, rel_dir)));
  for (const fs::DirEntry& e : entries) {
    const std::string rel = rel_dir.empty() ? e.Name : rel_dir + "/" + e.Name;
    // A link to a directory has its own type, not kDir, so it goes to visit and is not entered.
    if (e.Type == fs::FileType::kDir) {
      QV_RETURN_IF_ERROR(WalkFiles(root, rel, visit));
    } else {
      QV_RETURN_IF_ERROR(visit(rel, e.Type));
    }
  }
  return Ok();
}

Result<std::optional<std::string>> ReadOutputFile(std::string_view root, std::string_view dir,
                                                  std::string_view name) {
  auto dir_info = fs::Lstat(fs::Join(root, dir));
  if (!dir_info) {
    if (fs::IsNotExist(dir_info.error())) return std::optional<std::string>();
    return Fail(dir_info.error());
  }
  if (dir_info->IsSymlink()) return std::optional<std::string>();
  const std::string path = fs::Join(root, dir, name);
  // Tells a missing file or a link, which give nullopt, from real failures. If a link is put in
  // place after this check, Open still refuses it.
  auto info = fs::Lstat(path);
  if (!info) {
    if (fs::IsNotExist(info.error())) return std::optional<std::string>();
    return Fail(info.error());
  }
  if (info->IsSymlink()) return std::optional<std::string>();
  // What the agent left decides the attempt's manifests and checks: a passing shortage of
  // descriptors is waited out, so that it cannot read as a missing file.
  return fs::RetryTransientResult<std::optional<std::string>>(
      Context::Background(), [&]() -> Result<std::optional<std::string>> {
        // Opening and reading are repeated together, so a failed try leaves no partial content
        // behind.
        QV_ASSIGN_OR_RETURN(RegularFile f, RegularFile::Open(path));
        QV_ASSIGN_OR_RETURN(std::string content, f.ReadAll());
        return std::optional<std::string>(std::move(content));
      });
}

}  // namespace qv::record::artifacts
