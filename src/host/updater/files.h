// File helpers of the update path: temporary files that become a target by rename, streamed
// copies and digests of open files, and the advisory lock the installer and the stager run under.
//
// Thread-safety: a TempFile is used by one thread; the functions may run on any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"

namespace qv::host::updater {

// A new file "<dir>/<pattern>" ("*" replaced by a random part) on its way to becoming another
// file. The file is removed when the object is destroyed, unless RenameTo moved it into place.
class TempFile {
 public:
  // Creates the file with exactly `mode`. Errors are the platform's, naming the path.
  static Result<TempFile> Create(const std::string& dir, std::string_view pattern, mode_t mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  Status Write(std::string_view data);
  Status Chmod(mode_t mode);
  // Flushes the content to disk and closes the descriptor.
  Status SyncAndClose();
  // Renames the (closed) file over `target`; afterwards there is nothing left to remove.
  Status RenameTo(const std::string& target);

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // empty once renamed
};

// Reads `fd` from its current offset to the end into `sink`, in large blocks. Read errors name
// `path`.
Status ReadAllFd(int fd, const std::string& path,
                 const std::function<Status(std::string_view)>& sink);

// The raw SHA-256 of the file at `path`, streamed. A missing file gives an error recognisable
// with fs::IsNotExist.
Result<std::string> Sha256File(const std::string& path);

// Runs `fn` under the exclusive advisory lock on `lock_path`: creates the lock file's directory
// when missing (0700) and the file itself (0600), waits for the lock in 25 ms steps until ctx
// ends (then ctx's error), and releases the lock and closes the file on every way out. Errors of
// the directory, the open and the lock are returned unchanged; otherwise fn's result.
Status WithFileLock(const Context& ctx, const std::string& lock_path,
                    const std::function<Status()>& fn);

}  // namespace qv::host::updater
