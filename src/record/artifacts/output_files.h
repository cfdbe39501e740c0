// Walking and reading an agent's output tree without following symbolic links.
//
// The output tree is written by the agent, which could plant a link to a host file (a key, a
// token) in the hope that the daemon reads or uploads it. These helpers open only what lies at
// the path itself: a symbolic link or anything but a regular file is never opened for reading,
// and a walk never descends through a link.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace qv::record::artifacts {

// An open regular file, closed on destruction. Move-only.
class RegularFile {
 public:
  // Opens path for reading without following a final symbolic link and without blocking on a
  // FIFO. Fails with the system's error ("open <path>: too many levels of symbolic links" for a
  // link) or "open <path>: not a regular file".
  static Result<RegularFile> Open(std::string_view path);

  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int Fd() const { return fd_; }
  int64_t size() const { return size_; }
  // The whole content; the system's error on a failed read.
  Result<std::string> ReadAll();

 private:
  RegularFile(int fd, int64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  int64_t size_ = 0;
  std::string path_;
};

// Visits every entry below root/rel_dir that is not a directory, depth first with each
// directory's entries in lexical order, passing its path relative to root ("/" between elements)
// and its own type (links are reported as links, never followed). rel_dir is "" for root itself.
// Stops at the first error of reading a directory or of visit.
Status WalkFiles(
    std::string_view root, const std::string& rel_dir,
    const std::function<Status(const std::string& rel, base::fs::FileType type)>& visit);

// The content of name in the directory dir below root (dir itself must be a real directory,
// not a link), or nullopt when either is missing or is a symbolic link. Other failures (a
// directory or FIFO in the file's place, a read error) are errors.
Result<std::optional<std::string>> ReadOutputFile(std::string_view root, std::string_view dir,
                                                  std::string_view name);

}  // namespace qv::record::artifacts
