// The owner of one file descriptor, closed when the owner goes away.
//
// Thread-safety: like an int; one owner is used by one thread at a time.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace qv::base {

// Owns one descriptor (-1: none) and closes it on destruction, on Reset and on assignment. A
// close error there is ignored and errno is kept as it was, so a failure being reported with
// errno is not disturbed by the clean-up; where the result of close matters, call Close().
// Move-only: a descriptor has exactly one owner, so it is never closed twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor held, or -1; the owner keeps it.
  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any), ignoring the result, and takes fd instead.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old < 0) return;
    const int saved = errno;
    ::close(old);
    errno = saved;
  }

  // Closes now and holds none: 0, or the errno of a failed close (errno is set as well). The
  // descriptor is gone either way, so it is never closed again. 0 when none is held.
  int Close() noexcept {
    const int old = std::exchange(fd_, -1);
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace qv::base
