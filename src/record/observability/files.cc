/*
 * Replaces a destination only after its whole content is written and synced. CopyIfExists opens
 * the source and gives WriteStreamed a producer that reads it in chunks; WriteStreamed owns the
 * temporary file and lends the producer a sink that appends to it. The rename comes last, so an
 * earlier failure leaves the destination alone.
 */
#include "record/observability/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/atomic_temp.h"
#include "base/fs.h"
#include "base/unique_fd.h"

namespace qv::record::observability::internal {

namespace fs = base::fs;

Status WriteStreamed(
    const std::string& dst,
    const std::function<Status(const std::function<Status(std::string_view)>& sink)>& produce) {
  std::string tmpl = fs::AtomicTempTemplate(dst);
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("create", dst, errno));
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, fs::kSecretMode) != 0) return fail(fs::MakePathError("chmod", dst, errno));
  Status st = produce([&](std::string_view chunk) { return fs::WriteAll(fd, chunk, dst); });
  if (!st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(fs::MakePathError("sync", dst, errno));
  int rc = ::close(fd);
  // Cleared before rc is tested, so that fail skips a second close, which could hit a descriptor
  // since given to another thread.
  fd = -1;
  if (rc != 0) return fail(fs::MakePathError("close", dst, errno));
  if (::rename(tmpl.c_str(), dst.c_str()) != 0)
    return fail(fs::MakePathError("rename", dst, errno));
  return Ok();
}

Result<bool> CopyIfExists(const std::string& src, const std::string& dst) {
  // O_NONBLOCK keeps the open from waiting for a writer when src names a FIFO.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    if (errno == ENOENT) return false;
    return Fail(fs::MakePathError("open", src, errno));
  }
  base::UniqueFd closer(in);
  // Reached only with src open, so a missing source creates no directory.
  if (Status st = fs::MakeDirs(fs::Dir(dst), fs::kDirMode); !st) {
    return Fail(st.error().Wrap(fmt::format("create {} dir", dst)));
  }
  Status st = WriteStreamed(dst, [&](const auto& sink) -> Status {
    std::string buf(size_t{1} << 16, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::MakePathError("read", src, errno));
      }
      // An empty source ends here on the first read and yields an empty dst.
      if (n == 0) return Ok();
      QV_RETURN_IF_ERROR(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
  });
  if (!st) return Fail(st.error().Wrap(fmt::format("copy {} to {}", src, dst)));
  return true;
}

}  // namespace qv::record::observability::internal
