/*
 * Keeps text in an unlinked temporary file and hands back offsets to read it by. Appends gather in
 * a buffer that counts as the continuation of the file, so an offset is given out before its bytes
 * are written, and a read that reaches into the buffer flushes it first. Growing texts share one
 * spill and remember their own extents in it. The first failure is kept and stops later writes and
 * reads, so callers can check for it once at the end.
 */
#include "record/observability/trace_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"

namespace qv::record::observability::internal {

namespace {

// Appends are gathered up to this size before they reach the file.
constexpr size_t kSpillBufferBytes = size_t{256} << 10;
// A growing text is written out in pieces of at least this size.
constexpr size_t kTextPieceBytes = size_t{64} << 10;

std::string StrerrorText(int err) { return std::strerror(err); }

}  // namespace

Result<std::unique_ptr<Spill>> Spill::Create(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without nameless files: a named one, unlinked once open.
    auto path = base::fs::MakeTempFile(dir, ".trace-spill-*");
    if (!path) return Fail(path.error().Wrap(fmt::format("create trace spill in {}", dir)));
    fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // The unlink may overwrite errno, which the check below needs as open left it.
    const int open_err = errno;
    ::unlink(path->c_str());
    errno = open_err;
  }
  if (fd < 0) {
    return Fail(Error::New(fmt::format("create trace spill in {}: {}", dir, StrerrorText(errno))));
  }
  return std::unique_ptr<Spill>(new Spill(fd));
}

void Spill::NoteFailure(std::string_view what, int err) {
  if (!err_) err_ = Error::New(fmt::format("{} trace spill: {}", what, StrerrorText(err)));
  buf_.clear();
  buf_.shrink_to_fit();
}

bool Spill::Flush() {
  if (err_) return false;
  std::string_view data = buf_;
  while (!data.empty()) {
    ssize_t n = ::write(fd_.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      NoteFailure("write", errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<uint64_t>(n);
  }
  buf_.clear();
  return true;
}

uint64_t Spill::Append(std::string_view text) {
  // With 1000 bytes written and 50 buffered, the text lands at offset 1050.
  const uint64_t at = written_ + buf_.size();
  if (err_) return at;
  if (buf_.size() + text.size() > kSpillBufferBytes && !Flush()) return at;
  if (text.size() >= kSpillBufferBytes) {
    buf_.assign(text);
    Flush();
    return at;
  }
  if (buf_.capacity() < kSpillBufferBytes) buf_.reserve(kSpillBufferBytes);
  buf_ += text;
  return at;
}

bool Spill::Read(uint64_t offset, size_t len, std::string& out) {
  if (err_) return false;
  if (offset + len > written_ && !Flush()) return false;
  out.resize(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_.Get(), out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // pread gives 0 at the end of the file, where errno says nothing; bytes that an offset
      // promised are missing, so this counts as EIO.
      NoteFailure("read", n < 0 ? errno : EIO);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void SpillText::Append(Spill& spill, std::string_view text) {
  size_ += text.size();
  pending_ += text;
  if (pending_.size() >= kTextPieceBytes) Flush(spill);
}

void SpillText::Flush(Spill& spill) {
  if (pending_.empty()) return;
  const uint64_t at = spill.Append(pending_);
  // Appends with nothing else between them become one extent: {0, 70000} followed by 70000 bytes
  // at offset 70000 gives {0, 140000}.
  if (!extents_.empty() && extents_.back().Offset + extents_.back().Len == at) {
    extents_.back().Len += pending_.size();
  } else {
    extents_.push_back({at, pending_.size()});
  }
  pending_.clear();
  // Many turns may hold such a text at once, so the memory is given back rather than kept for the
  // next append.
  pending_.shrink_to_fit();
}

bool SpillText::ForEach(Spill& spill, const std::function<void(std::string_view)>& each) const {
  std::string piece;
  for (const Extent& x : extents_) {
    // Long pieces are read back a slice at a time.
    for (size_t done = 0; done < x.Len;) {
      // An extent of 600 KiB comes back as 256, 256 and 88 KiB. Slices are cut by bytes, so a
      // multi-byte character may be split between two of them.
      const size_t n = std::min(x.Len - done, kSpillBufferBytes);
      if (!spill.Read(x.Offset + done, n, piece)) return false;
      each(piece);
      done += n;
    }
  }
  if (!pending_.empty()) each(pending_);
  return true;
}

}  // namespace qv::record::observability::internal
