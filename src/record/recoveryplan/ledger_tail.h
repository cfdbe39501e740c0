// Reading an attempt's ledger from its end.
//
// A settled attempt is decided from the last lines of "events.jsonl" alone, so that a start-up
// costs the same however long the finished attempts' ledgers are. The reader goes backwards in
// blocks and hands out one event at a time, from the last to the first, reading what Rebuild would
// read: a final line without a line feed that does not decode is an interrupted append and is
// passed over; any other line that does not decode is an error, and so is a line longer than the
// ledger's limit.
//
// Thread-safety: one reader belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "record/events/event.h"

namespace qv::record::recoveryplan::internal {

class LedgerTail {
 public:
  // Opens "events.jsonl" at path. A missing file is a ledger without events; other failures:
  // "open events: <cause>".
  static Result<LedgerTail> Open(const std::string& path);

  LedgerTail(LedgerTail&& other) noexcept;
  LedgerTail& operator=(LedgerTail&&) = delete;
  LedgerTail(const LedgerTail&) = delete;
  ~LedgerTail();

  // The event before the last one handed out (the last event of the file at first); nullopt at
  // the start of the file. Errors: "scan events: <cause>", "decode event: <cause>".
  Result<std::optional<events::RuntimeEvent>> Previous();

 private:
  explicit LedgerTail(int fd, uint64_t size) : fd_(fd), start_(size) {}
  // The line before the ones handed out, without its line feed, and whether it had one; nullopt
  // at the start of the file.
  Result<std::optional<std::pair<std::string, bool>>> PreviousLine();

  int fd_ = -1;
  uint64_t start_ = 0;  // the file offset of buf_'s first byte
  std::string buf_;     // the bytes from start_ up to the end of the next line to hand out
  bool at_end_ = true;  // nothing handed out yet
  bool done_ = false;
};

}  // namespace qv::record::recoveryplan::internal
