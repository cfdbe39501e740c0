// Spotting model-provider failures on an ACP agent's standard error.
//
// An ACP tool can end its turn normally on the protocol while the provider behind it failed (bad
// request, refused key, rate limit, retries given up), saying so only on standard error. The
// sniffer sits beside the log writer of that stream, keeps the lines that look like provider
// errors, and notes whether one showed the provider gave up; PromoteACPResultOnProviderError then
// turns a "completed" run into a failed one with the provider's own words.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "agent/plumbing.h"

namespace qv::agent::acp {

// Write is called by the standard-error copier while Message and TerminalMessage are called by
// the driver's task; all are thread-safe. One sniffer serves one run (one turn of a warm process).
class AcpProviderErrorSniffer : public ChunkWriter {
 public:
  // Lines kept for the message, newest last.
  static constexpr size_t kMaxLines = 8;
  // The unfinished line held back for its line feed keeps at most its last this many bytes, so a
  // tool that never ends a line cannot grow it without limit.
  static constexpr size_t kMaxRemains = 64 << 10;

  // `provider` is the tool's name ("hermes", "kimi", ...), which starts every message.
  explicit AcpProviderErrorSniffer(std::string provider) : provider_(std::move(provider)) {}

  // Takes the chunk; never fails. Only complete lines (ended by a line feed) are examined.
  base::Status Write(std::string_view chunk) override;

  // "<provider> provider error: <detail>" from the kept lines, or "".
  std::string Message() const;
  // message() when a kept line was terminal, else "".
  std::string TerminalMessage() const;

  const std::string& Provider() const { return provider_; }

 private:
  std::string MessageLocked() const;
  void KeepLineLocked(std::string_view line);

  const std::string provider_;
  mutable std::mutex mu_;
  std::string remains_;
  std::vector<std::string> lines_;
  std::set<std::string, std::less<>> seen_;
  bool terminal_ = false;
};

// The (status, error) a run reports: a "completed" run becomes ("failed", message) when the
// sniffer kept a terminal line, when the answer shows retries were exhausted, or when the answer
// is empty and the sniffer kept any provider error. Other statuses pass unchanged.
std::pair<std::string, std::string> PromoteACPResultOnProviderError(
    const std::string& status, const std::string& error, std::string_view output,
    const AcpProviderErrorSniffer& sniffer);

}  // namespace qv::agent::acp
