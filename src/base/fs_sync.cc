/*
 * Writes a file in place and syncs it before reporting success. The whole-buffer form hands its
 * data as one piece to the streaming form, which opens, writes, syncs and closes the file, then
 * syncs its directory.
 */
#include "base/fs_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/unique_fd.h"

namespace qv::base::fs {

Status WriteFileDurable(std::string_view path, std::string_view data, mode_t mode) {
  return WriteFileDurableStream(path, mode, [data](const AppendPiece& write) -> Status {
    write(data);
    return Ok();
  });
}

Status WriteFileDurableStream(std::string_view path, mode_t mode,
                              const std::function<Status(const AppendPiece& write)>& produce) {
  const std::string p(path);
  QV_RETURN_IF_ERROR(CheckInjectedWriteFault("open", p));
  UniqueFd g(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // O_EXCL separates creation from reuse: when the name exists, this second open truncates it
  // without touching its mode.
  if (!g && errno == EEXIST)
    g.Reset(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!g) return Fail(MakePathError("open", p, errno));
  // Keeps the errno that stopped writing; later pieces then write nothing, and it is reported even
  // if produce ignored the false.
  int write_err = 0;
  QV_RETURN_IF_ERROR(produce([&](std::string_view data) {
    size_t done = 0;
    while (write_err == 0 && done < data.size()) {
      const ssize_t n = ::write(g.Get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) write_err = errno;
      if (n > 0) done += static_cast<size_t>(n);
    }
    return write_err == 0;
  }));
  if (write_err != 0) return Fail(MakePathError("write", p, write_err));
  if (::fsync(g.Get()) != 0) return Fail(MakePathError("sync", p, errno));
  if (g.Close() != 0) return Fail(MakePathError("close", p, errno));
  return SyncDir(Dir(p));
}

}  // namespace qv::base::fs
