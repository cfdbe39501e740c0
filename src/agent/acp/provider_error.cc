/*
 * Collects provider failures from a chunked error stream and decides whether a run that ended as
 * "completed" has to be reported as failed. Write joins chunks into whole lines, and
 * KeepLineLocked sorts each line with the patterns below, filling a short window of distinct lines
 * and a terminal flag. MessageLocked words the error from that window.
 * PromoteACPResultOnProviderError weighs the flag, the answer text and the window, in that order.
 */
#include "agent/acp/provider_error.h"

#include "base/regex.h"
#include "base/text.h"

namespace qv::agent::acp {

namespace {

using base::regex::Regex;

// U+26A0 U+FE0F (warning sign with its emoji selector), U+274C (cross mark) or "[ERROR]",
// followed somewhere by a provider error name.
const Regex& ErrorMarker() {
  static const Regex kRe = Regex::MustCompile(
      "(?:\u26A0\uFE0F|\u274C|\\[ERROR\\]).*(?:BadRequestError|AuthenticationError|"
      "RateLimitError|HTTP [0-9]{3}|Non-retryable|API call failed)");
  return kRe;
}

// Not anchored to a word start, so "RateLimitError: slow down" matches at its inner "Error:" and
// gives "slow down".
const Regex& Detail() {
  static const Regex kRe = Regex::MustCompile(R"((?:Error:|detail:|Details:)\s*(.+))");
  return kRe;
}

// Tried only on lines that were already kept, so a bare "[ERROR]" line with no error name or
// detail never gets this far.
const Regex& Terminal() {
  static const Regex kRe = Regex::MustCompile(
      "(?:\u274C|\\[ERROR\\]|after \\d+ retr|Non-retryable|BadRequestError|AuthenticationError)");
  return kRe;
}

// Searched for in the agent's answer, not in its error stream.
const Regex& ExhaustedRetries() {
  static const Regex kRe = Regex::MustCompile(R"(API call failed after \d+ retr(?:y|ies))");
  return kRe;
}

// Compile the patterns when the program starts, not on the first stderr chunk of some run.
[[maybe_unused]] const bool kCompiled = [] {
  ErrorMarker();
  Detail();
  Terminal();
  ExhaustedRetries();
  return true;
}();

}  // namespace

base::Status AcpProviderErrorSniffer::Write(std::string_view chunk) {
  std::lock_guard lk(mu_);
  remains_.append(chunk);
  size_t last = remains_.rfind('\n');
  if (last == std::string::npos) {
    if (remains_.size() > kMaxRemains) remains_.erase(0, remains_.size() - kMaxRemains);
    return base::Ok();
  }
  // The copy leaves out the final line feed, so the loop below ends on a piece without one. With
  // "abc" held back, the chunk "def\nxy" yields the line "abcdef" and holds back "xy". The size
  // limit is applied only to the new remainder, so no complete line is cut by it here.
  std::string complete = remains_.substr(0, last);
  remains_.erase(0, last + 1);
  if (remains_.size() > kMaxRemains) remains_.erase(0, remains_.size() - kMaxRemains);

  std::string_view rest = complete;
  for (;;) {
    size_t nl = rest.find('\n');
    KeepLineLocked(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return base::Ok();
}

// The caller holds mu_.
void AcpProviderErrorSniffer::KeepLineLocked(std::string_view raw) {
  std::string_view line = base::text::TrimSpace(raw);
  if (line.empty()) return;
  if (!ErrorMarker().Match(line) && !Detail().Match(line)) return;
  // Never cleared, so the run stays terminal even after this line has left the window.
  if (Terminal().Match(line)) terminal_ = true;
  if (seen_.contains(line)) return;
  seen_.emplace(line);
  lines_.emplace_back(line);
  if (lines_.size() > kMaxLines) lines_.erase(lines_.begin(), lines_.end() - kMaxLines);
}

// The caller holds mu_. Oldest line first, in two passes: a detail on a later line is preferred to
// an earlier line that has only a marker.
std::string AcpProviderErrorSniffer::MessageLocked() const {
  const std::string prefix = provider_ + " provider error: ";
  for (const auto& line : lines_) {
    if (auto m = Detail().FindSubmatch(line)) {
      std::string_view detail = base::text::TrimSpace((*m)[1]);
      if (!detail.empty()) return prefix + std::string(detail);
    }
  }
  for (const auto& line : lines_) {
    if (ErrorMarker().Match(line)) return prefix + line;
  }
  return "";
}

std::string AcpProviderErrorSniffer::Message() const {
  std::lock_guard lk(mu_);
  return MessageLocked();
}

std::string AcpProviderErrorSniffer::TerminalMessage() const {
  std::lock_guard lk(mu_);
  return terminal_ ? MessageLocked() : "";
}

std::pair<std::string, std::string> PromoteACPResultOnProviderError(
    const std::string& status, const std::string& error, std::string_view output,
    const AcpProviderErrorSniffer& sniffer) {
  if (status != "completed") return {status, error};
  // A terminal line fails the run even when there is an answer.
  if (std::string msg = sniffer.TerminalMessage(); !msg.empty()) return {"failed", msg};
  if (auto m = ExhaustedRetries().FindSubmatch(output)) {
    if (std::string msg = sniffer.Message(); !msg.empty()) return {"failed", msg};
    // Only the matched words are quoted, not the rest of the answer.
    return {"failed", sniffer.Provider() + " provider error: " + (*m)[0]};
  }
  // A kept line that is not terminal counts only when the answer has no bytes at all; with any
  // output the run stays completed.
  if (output.empty()) {
    if (std::string msg = sniffer.Message(); !msg.empty()) return {"failed", msg};
  }
  return {status, error};
}

}  // namespace qv::agent::acp
