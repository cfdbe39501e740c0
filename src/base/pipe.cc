/*
 * Wraps a descriptor in reads and writes that a context, Close or StopWaiting can interrupt. Read
 * and Write try the system call first and enter WaitReady only on EAGAIN; there poll watches the
 * descriptor together with an eventfd that the interrupters write. Enter and Leave count running
 * calls under mu_, which decides when the descriptor may be closed.
 */
#include "base/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/scope_guard.h"
#include "base/text.h"

namespace qv::base {
namespace {

// System error text in lower case: "read: broken pipe".
Error SysError(std::string_view op, int err) {
  std::string reason = std::strerror(err);
  return Errorf("{}: {}", op, text::ToLower(reason));
}

void Wake(int wake_fd) {
  uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write leaves an earlier wake-up pending.
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void DrainWake(int wake_fd) {
  uint64_t v;
  // One read resets the counter to zero however many wakes were added; with none pending it fails
  // at once instead of blocking.
  [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
}

}  // namespace

Result<std::shared_ptr<Pipe>> Pipe::Adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // errno is saved because close may overwrite it. Adopt owns the descriptor from the start, so
    // failure closes it too.
    int err = errno;
    ::close(fd);
    return Fail(SysError("set non-blocking", err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("eventfd", err));
  }
  return std::shared_ptr<Pipe>(new Pipe(fd, wake));
}

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Pipe::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void Pipe::Leave() {
  std::lock_guard lock(mu_);
  // The last running call closes after Close, because the system may reuse a freed number and a
  // call still using it would touch another file. With one reader in poll, Close finds active_ at
  // 1 and leaves the closing to that reader.
  if (--active_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Pipe::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (active_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // closed_ must be set before this wake; a waiter woken earlier would find it false, drain the
  // eventfd and sleep again.
  Wake(wake_fd_);
}

bool Pipe::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Pipe::StopWaiting() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || stop_waiting_) return;
    stop_waiting_ = true;
  }
  Wake(wake_fd_);
}

bool Pipe::Finished() const {
  std::lock_guard lock(mu_);
  return closed_ || eof_;
}

int Pipe::Fd() const {
  std::lock_guard lock(mu_);
  return fd_;
}

Result<Pipe::Ready> Pipe::WaitReady(const Context& ctx, short events) {
  // Only a call that has to block pays for the context registration.
  ContextCallback on_done = ctx.OnDone([w = wake_fd_] { Wake(w); });
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ready::kClosed;
      if (stop_waiting_) return Ready::kStopped;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (fds[1].revents != 0) {
      // Close() and a context end both write the eventfd; both are re-checked above. Draining
      // also clears a wake-up left behind by the context of an earlier call.
      std::lock_guard lock(mu_);
      // After Close or StopWaiting the wake-up stays pending, so a reader and a writer waiting
      // together both see it.
      if (!closed_ && !stop_waiting_) DrainWake(wake_fd_);
      continue;
    }
    // poll also reports errors and hang-ups unasked; they count as ready, and the caller's next
    // read or write finds the actual outcome.
    if (fds[0].revents != 0) return Ready::kYes;
  }
}

Result<size_t> Pipe::Read(const Context& ctx, std::span<char> buf) {
  if (!Enter()) return size_t{0};
  ScopeGuard guard([this] { Leave(); });
  bool last_try = false;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno == EAGAIN && last_try)) {
      std::lock_guard lock(mu_);
      // This is also reached after StopWaiting once the pipe is empty, so Finished does not prove
      // that the other end closed.
      eof_ = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SysError("read", errno));
    QV_ASSIGN_OR_RETURN(Ready ready, WaitReady(ctx, POLLIN));
    if (ready == Ready::kClosed) return size_t{0};
    // Stopped: one more read picks up what arrived meanwhile, then end of input.
    last_try = ready == Ready::kStopped;
  }
}

Status Pipe::Write(std::string_view data) { return Write(Context::Background(), data); }

Status Pipe::Write(const Context& ctx, std::string_view data) {
  if (!Enter()) return Fail(kErrPipeClosed);
  ScopeGuard guard([this] { Leave(); });
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      // A write may take only part: 4 of 10 bytes leave 6 for the next turn.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SysError("write", errno));
    QV_ASSIGN_OR_RETURN(Ready ready, WaitReady(ctx, POLLOUT));
    if (ready != Ready::kYes) return Fail(kErrPipeClosed);
  }
  return Ok();
}

}  // namespace qv::base
