#include "record/recoveryplan/ledger_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "record/ledger/ledger.h"

namespace qv::record::recoveryplan::internal {

namespace fs = base::fs;

namespace {

constexpr size_t kBlockBytes = size_t{64} << 10;
// A line and its line feed must fit into the ledger's limit, as for Rebuild.
constexpr size_t kMaxLineContent = ledger::kMaxLineBytes - 1;

Error TailLineTooLong() {
  return Error::New("scan events: a line is longer than the ledger reads");
}

}  // namespace

Result<LedgerTail> LedgerTail::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LedgerTail(-1, 0);
    return Fail(fs::MakePathError("open", path, errno).Wrap("open events"));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(fs::MakePathError("stat", path, err).Wrap("open events"));
  }
  return LedgerTail(fd, static_cast<uint64_t>(st.st_size));
}

LedgerTail::LedgerTail(LedgerTail&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      start_(other.start_),
      buf_(std::move(other.buf_)),
      at_end_(other.at_end_),
      done_(other.done_) {}

LedgerTail::~LedgerTail() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::pair<std::string, bool>>> LedgerTail::PreviousLine() {
  while (!done_) {
    const size_t nl = buf_.rfind('\n');
    std::optional<std::string> line;
    if (nl != std::string::npos) {
      line = buf_.substr(nl + 1);
      buf_.resize(nl);
    } else if (start_ == 0) {
      line = std::move(buf_);
      buf_.clear();
      done_ = true;
    } else {
      if (buf_.size() > kMaxLineContent) return Fail(TailLineTooLong());
      // Blocks grow with the line being read, so a long line costs a few reads, not one per block.
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(start_, std::max(kBlockBytes, buf_.size())));
      std::string block(want, '\0');
      const uint64_t at = start_ - want;
      size_t got = 0;
      while (got < want) {
        const ssize_t n =
            ::pread(fd_, block.data() + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Error::New("scan events: " + fs::ErrnoText(errno)));
        if (n == 0) return Fail(Error::New("scan events: the file shrank while it was read"));
        got += static_cast<size_t>(n);
      }
      buf_.insert(0, block);
      start_ = at;
      continue;
    }
    if (line->size() > kMaxLineContent) return Fail(TailLineTooLong());
    // Only the piece after the file's last line feed lacks one; an empty piece is no line.
    const bool terminated = !at_end_;
    at_end_ = false;
    if (!terminated && line->empty()) continue;
    return std::make_optional(std::make_pair(std::move(*line), terminated));
  }
  return std::optional<std::pair<std::string, bool>>();
}

Result<std::optional<events::RuntimeEvent>> LedgerTail::Previous() {
  if (fd_ < 0) return std::optional<events::RuntimeEvent>();
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto line, PreviousLine());
    if (!line) return std::optional<events::RuntimeEvent>();
    events::RuntimeEvent e;
    Status st = ledger::internal::DecodeLine(line->first, e, nullptr);
    if (st) return std::make_optional(std::move(e));
    // A final line cut off by a crash is not an event yet.
    if (!line->second) continue;
    return Fail(st.error().Wrap("decode event"));
  }
}

}  // namespace qv::record::recoveryplan::internal
