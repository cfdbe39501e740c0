// Reading text lines from a pipe or any readable fd.
//
// Lines end at "\n"; the "\n" and a "\r" just before it are dropped, and a last line without a
// final "\n" is still returned (so "a\r\nb" gives "a", "b"). The buffer starts at 1 MiB (or at the
// limit when that is smaller) and grows up to the limit, so that ordinary output costs no large
// allocation and one huge line cannot exhaust memory. A line longer than the limit ends reading
// with kErrLineTooLong; every later call returns that error again.
//
// Thread-safety: a LineReader is used by one thread at a time. Reading can be ended from another
// thread by ending the Context passed to Next (or by closing the Pipe it reads from); the fd is
// never closed behind the reader's back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/pipe.h"

namespace qv::base {

// The error for a line longer than the reader's limit. The full text is
// "line too long: exceeds N bytes".
inline constexpr Sentinel kErrLineTooLong{"line too long"};

class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = size_t{10} << 20;
  static constexpr size_t kInitialBuffer = size_t{1} << 20;

  // Reads from fd, which the caller keeps open (and closes) for the reader's lifetime. The fd may
  // be blocking: the reader waits in poll() before each read. Construction cannot fail; when the
  // wake-up fd cannot be made, the first Next returns that error.
  explicit LineReader(int fd, size_t max_line = kDefaultMaxLine);
  // Reads from a Pipe; Close() on the pipe makes Next report end of input.
  explicit LineReader(std::shared_ptr<Pipe> pipe, size_t max_line = kDefaultMaxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its ending, nullopt at end of input, or an error: kErrLineTooLong (a
  // line of more than max_line bytes, not counting "\n" and the "\r" before it — a line of exactly
  // max_line bytes is fine), the context's error when ctx ends while waiting (reading may resume
  // with another context; no data is lost), or a read error. Lines already buffered are returned
  // without waiting, even when ctx has ended.
  Result<std::optional<std::string>> Next(const Context& ctx);

  // As Next, without copying: the view stays valid until the next call on this reader.
  Result<std::optional<std::string_view>> NextView(const Context& ctx);

  size_t MaxLine() const { return max_line_; }

 private:
  // Reads more bytes into buf_; 0 at end of input.
  Result<size_t> Fill(const Context& ctx);
  // The position of the next "\n" at or after start_, or npos when the buffer holds none.
  size_t FindNewline();

  int fd_ = -1;                 // when reading a plain fd
  int wake_fd_ = -1;            // eventfd for cancelling a plain-fd wait
  std::shared_ptr<Pipe> pipe_;  // when reading a Pipe
  size_t max_line_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last buffered byte
  size_t scan_ = 0;   // bytes before it have been searched for "\n"
  bool eof_ = false;
  std::optional<Error> sticky_;
};

}  // namespace qv::base
