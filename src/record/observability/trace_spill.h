// Where the streaming trace keeps what grows with the ledger (closed tool calls and thinking
// spans, each already in its final text, the turns' output and the events of no session) until
// the document is written: a private temporary file, unlinked at once, beside the trace.
//
// Thread-safety: used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qv::record::observability::internal {

class Spill {
 public:
  // A new, empty, nameless file (0600) in `dir`. Errors: "create trace spill in <dir>: ...".
  static Result<std::unique_ptr<Spill>> Create(const std::string& dir);
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Appends text and returns its offset. After a failure nothing more is written; FirstError() says
  // why, and the offsets returned since mean nothing.
  uint64_t Append(std::string_view text);
  // Replaces `out` with the `len` bytes at `offset`; false after any failure.
  bool Read(uint64_t offset, size_t len, std::string& out);
  const std::optional<Error>& FirstError() const { return err_; }

 private:
  explicit Spill(int fd) : fd_(fd) {}
  bool Flush();
  void NoteFailure(std::string_view what, int err);

  base::UniqueFd fd_;
  uint64_t written_ = 0;  // bytes in the file; buf_ follows them
  std::string buf_;
  std::optional<Error> err_;
};

// A text that grows by appends, kept in the spill piece by piece once its unwritten part passes
// a few tens of kilobytes.
class SpillText {
 public:
  void Append(Spill& spill, std::string_view text);
  // Writes the unwritten part to the spill.
  void Flush(Spill& spill);
  size_t size() const { return size_; }
  size_t Pending() const { return pending_.size(); }
  // Gives the whole text to `each` in order, in pieces; false when the spill cannot be read.
  bool ForEach(Spill& spill, const std::function<void(std::string_view)>& each) const;

 private:
  struct Extent {
    uint64_t Offset;
    size_t Len;
  };
  std::vector<Extent> extents_;
  std::string pending_;
  size_t size_ = 0;
};

}  // namespace qv::record::observability::internal
