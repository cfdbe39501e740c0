// Advisory whole-file locks and directory flushes.
//
// A FileLock is an exclusive flock(2) lock on a lock file, held through one open descriptor. The
// lock belongs to that open file: it lapses by itself when the descriptor is closed, also when the
// process ends however it ends, and a second open of the same file (in this process or another)
// cannot take it meanwhile. The descriptor is close-on-exec, so children never inherit the lock and
// a process that replaces its image drops it.
//
// Thread-safety: the functions may be called from any thread; a FileLock object is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace qv::base::fs {

// The identity of "another open file holds the lock" (the platform's EWOULDBLOCK), in the chain
// of TryLock's error.
inline constexpr Sentinel kErrLocked{"resource temporarily unavailable"};

// How often Lock tries again while the lock is held elsewhere.
inline constexpr std::chrono::milliseconds kLockPollInterval{25};

class FileLock {
 public:
  // Opens `path` for reading and writing (created with `mode` when missing; its directory must
  // exist) and tries once to take the lock without waiting. Errors: the open's PathError; a lock
  // held elsewhere gives "flock <path>: resource temporarily unavailable", recognisable with
  // kErrLocked; other lock failures their PathError. The file is closed on every failure.
  static Result<FileLock> TryLock(std::string_view path, mode_t mode = kSecretMode);

  // Like TryLock, but while the lock is held elsewhere waits `poll` (or until ctx ends) and tries
  // again. When ctx has ended before an attempt, returns ctx's error. Other failures are returned
  // at once.
  static Result<FileLock> Lock(const Context& ctx, std::string_view path, mode_t mode = kSecretMode,
                               std::chrono::milliseconds poll = kLockPollInterval);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlocks and closes.
  ~FileLock();

  // The locked open file, for a holder that writes into it (a process id, say). Valid until
  // Unlock or destruction; the FileLock keeps ownership.
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Unlocks and closes now; later calls do nothing. The file stays on disk.
  void Unlock();

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Flushes the directory itself to disk (its entries: a rename or link made in it becomes
// durable). Errors name the directory ("open <dir>: ...", "sync <dir>: ...").
Status SyncDir(std::string_view dir);

}  // namespace qv::base::fs
