#include "base/line_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace qv::base {
namespace {

Error SysError(std::string_view op, int err) {
  std::string reason = std::strerror(err);
  return Errorf("{}: {}", op, text::ToLower(reason));
}

}  // namespace

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) sticky_ = SysError("eventfd", errno);
}

LineReader::LineReader(std::shared_ptr<Pipe> pipe, size_t max_line)
    : pipe_(std::move(pipe)), max_line_(max_line) {}

LineReader::~LineReader() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<size_t> LineReader::Fill(const Context& ctx) {
  // Make room: move the partial line to the front, or grow when it fills the buffer. The buffer
  // never needs more than the longest allowed line plus "\r\n".
  const size_t limit = max_line_ + 2;
  if (!buf_) {
    cap_ = std::min(kInitialBuffer, limit);
    buf_.reset(new char[cap_]);  // no zero fill: only read bytes are looked at
  }
  // Moving a short partial line to the front before every read keeps the reads landing in the
  // same few cache-warm pages instead of cycling through the whole buffer. Only called when no
  // "\n" is left in the buffer, so the scan state after the move is just scan_ == end_.
  if (start_ > 0 && (end_ == cap_ || end_ - start_ <= 4096)) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scan_ = end_;
    start_ = 0;
  }
  if (end_ == cap_) {
    size_t grown = std::min(std::max(cap_ * 2, cap_ + 1), limit);
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = grown;
  }
  std::span<char> room(buf_.get() + end_, cap_ - end_);
  if (pipe_) return pipe_->Read(ctx, room);

  ContextCallback on_done;
  bool registered = false;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, registered ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (fds[1].revents != 0) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
      continue;
    }
    if (fds[0].revents != 0) {
      ssize_t r = ::read(fd_, room.data(), room.size());
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("read", errno));
    }
    if (!registered) {
      // Nothing ready yet: from now on the wait must be interruptible by the context.
      on_done = ctx.OnDone([w = wake_fd_] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(w, &one, sizeof one);
      });
      registered = true;
    }
  }
}

size_t LineReader::FindNewline() {
  const void* nl = scan_ < end_ ? std::memchr(buf_.get() + scan_, '\n', end_ - scan_) : nullptr;
  if (nl == nullptr) {
    scan_ = end_;
    return std::string_view::npos;
  }
  const size_t pos = static_cast<const char*>(nl) - buf_.get();
  scan_ = pos + 1;
  return pos;
}

Result<std::optional<std::string_view>> LineReader::NextView(const Context& ctx) {
  if (sticky_) [[unlikely]]
    return Fail(*sticky_);
  for (;;) {
    size_t nl = FindNewline();
    if (nl != std::string_view::npos) [[likely]] {
      std::string_view line(buf_.get() + start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line_) [[unlikely]]
        break;
      return line;
    }
    // The buffer holds no "\n" after scan_ (== end_); the next search starts where the next read
    // lands, so every byte is looked at once.
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(buf_.get() + start_, end_ - start_);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line_) break;
      return line;
    }
    if (end_ - start_ >= max_line_ + 2) break;  // full buffer and still no "\n"
    QV_ASSIGN_OR_RETURN(size_t n, Fill(ctx));
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
    }
  }
  sticky_ = Error::WithCause(fmt::format("line too long: exceeds {} bytes", max_line_),
                             Error::Of(kErrLineTooLong));
  return Fail(*sticky_);
}

Result<std::optional<std::string>> LineReader::Next(const Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto view, NextView(ctx));
  if (!view) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*view));
}

}  // namespace qv::base
