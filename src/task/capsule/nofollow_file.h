// Files beneath a root reached one path element at a time, never through a symbolic link.
//
// Checkpoints are read from working trees the agent controls and played back into trees whose
// checked-out content came from elsewhere, so any directory below the root may have been swapped
// for a link. These helpers open every element below the root relative to its parent's
// descriptor with O_NOFOLLOW: a link at any element is refused (kErrPathHasSymlink) instead of
// being followed, and no check can be raced between looking and opening. The root itself is
// trusted and may be reached through links.
//
// Thread-safe. A NoFollowFile is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::task::capsule {

// An element of the path below the root is a symbolic link.
inline constexpr Sentinel kErrPathHasSymlink{"path passes through a symbolic link"};

// An open regular file. Move-only; the descriptor is closed on destruction (without reporting
// a failure: call Close to see it).
class NoFollowFile {
 public:
  NoFollowFile(NoFollowFile&& other) noexcept;
  NoFollowFile& operator=(NoFollowFile&& other) noexcept;
  NoFollowFile(const NoFollowFile&) = delete;
  NoFollowFile& operator=(const NoFollowFile&) = delete;
  ~NoFollowFile();

  // root joined with the cleaned relative path, for messages.
  const std::string& Path() const { return path_; }
  // The size when the file was opened.
  uint64_t size() const { return size_; }

  // Up to n bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the file.
  Result<std::string> ReadAll();
  // All of data.
  Status Write(std::string_view data);
  // Closes the descriptor; the close error of a written file matters.
  Status Close();

 private:
  friend Result<NoFollowFile> OpenFileNoFollow(std::string_view, std::string_view);
  friend Result<NoFollowFile> CreateFileNoFollow(std::string_view, std::string_view, mode_t);
  NoFollowFile(int fd, std::string path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
};

// Opens the existing regular file `rel` below `root` for reading. Errors: `rel` not local
// ("path \"<rel>\" escapes its root"); a missing element (fs::IsNotExist holds); a symbolic link
// at any element ("open <path>: path passes through a symbolic link", kErrPathHasSymlink); an
// element that is no directory, or a final element that is no regular file ("open <path>: not a
// regular file"; FIFOs and devices are refused without blocking); other system errors.
Result<NoFollowFile> OpenFileNoFollow(std::string_view root, std::string_view rel);

// Creates or truncates the file `rel` below `root` for writing (a new file gets `mode` as the
// umask filters it; an existing one keeps its mode). `root` is created with its parents when
// missing; missing directories below it are created with mode 0755. Every existing element must
// be a real directory and the file itself a regular file; a symbolic link anywhere below the root
// fails with kErrPathHasSymlink, other kinds of file with "not a directory" / "not a regular
// file". Directories made before a failure stay.
Result<NoFollowFile> CreateFileNoFollow(std::string_view root, std::string_view rel, mode_t mode);

}  // namespace qv::task::capsule
