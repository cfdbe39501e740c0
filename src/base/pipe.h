// Our end of an OS pipe, with reads and writes that can be interrupted.
//
// A blocked read on a pipe cannot be ended safely by closing its fd from another thread (the fd
// number may be reused by then, and the reader may end up reading someone else's file). A Pipe
// instead waits in poll() on its fd and on a wake-up eventfd: Close() and the end of the caller's
// Context wake the waiter, and the fd itself is closed only when no call is using it.
//
// Thread-safety: one thread reads (or writes) at a time; Close() may be called from any thread at
// any time, also while another thread is blocked in Read or Write.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qv::base {

// Returned by Write after our own Close.
inline constexpr Sentinel kErrPipeClosed{"file already closed"};

class Pipe {
 public:
  // Takes ownership of fd and puts it in non-blocking mode (only our end: the child's end of the
  // pipe is a different open file and keeps blocking I/O). Fails when the wake-up fd cannot be
  // made; fd is closed in that case.
  static Result<std::shared_ptr<Pipe>> Adopt(int fd);

  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads up to buf.size() bytes, blocking until some are available. Returns the count, 0 at end
  // of file or once the pipe was closed with Close(), or an error: the context's error when ctx
  // ends first, or the system error of read() ("read: ...").
  Result<size_t> Read(const Context& ctx, std::span<char> buf);

  // Writes all of data, blocking while the pipe is full. Errors: "write: broken pipe" when the
  // reading side is gone (SIGPIPE is ignored process-wide, see process.h), kErrPipeClosed after
  // Close(), or the context's error; on an error an unknown prefix of data may have been written.
  Status Write(const Context& ctx, std::string_view data);
  Status Write(std::string_view data);

  // Closes our end. Idempotent. A call blocked in Read or Write on another thread wakes up
  // (Read returns 0, Write kErrPipeClosed) and the fd is released once that call has left.
  void Close();
  bool Closed() const;

  // From now on Read returns 0 (end of input) instead of waiting when the pipe holds no data;
  // data already in the pipe is still delivered. For a pipe whose writer has gone while a
  // grandchild still holds the write end open. Idempotent, from any thread.
  void StopWaiting();
  // True once Read has returned 0, or after Close.
  bool Finished() const;

  // The fd while open (-1 after Close). Only for poll()-style integration: never read or close it
  // directly.
  int Fd() const;

 private:
  Pipe(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // Registers a call as using fd_; false once closed.
  bool Enter();
  void Leave();
  enum class Ready { kYes, kClosed, kStopped };
  // Waits until fd_ is ready for `events`, ctx ends (its error), Close() or StopWaiting().
  Result<Ready> WaitReady(const Context& ctx, short events);

  mutable std::mutex mu_;
  int fd_;
  int wake_fd_;
  bool closed_ = false;
  bool stop_waiting_ = false;
  bool eof_ = false;
  int active_ = 0;
};

}  // namespace qv::base
