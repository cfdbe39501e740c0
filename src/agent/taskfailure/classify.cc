/*
 * Maps the text of a failed run to one category string through a chain of substring tests on a
 * trimmed, lower-cased copy. Each block returns as soon as it matches, so the order of the blocks
 * is part of the behaviour: moving one changes the result for texts that fit several. The only
 * test that looks at neighbouring characters is the pattern for 5xx numbers.
 */
#include "agent/taskfailure/classify.h"

#include <initializer_list>

#include "base/regex.h"
#include "base/text.h"

namespace qv::agent::taskfailure {
namespace {

using base::text::Contains;

// Matches inside longer words and numbers as well. The text is already lower-cased, so a keyword
// with a capital letter would not match.
bool AnyOf(std::string_view text, std::initializer_list<std::string_view> keywords) {
  for (auto k : keywords) {
    if (Contains(text, k)) return true;
  }
  return false;
}

// The two parts may stand in either order and any distance apart.
bool Both(std::string_view text, std::string_view a, std::string_view b) {
  return Contains(text, a) && Contains(text, b);
}

// A three-digit number from 500 to 599 with no digit directly before or after it.
const base::regex::Regex& ServerStatusPattern() {
  // The outer groups accept a non-digit or an end of the text. "status 500" matches at the end,
  // while in "5000" a digit follows "500" and in "1500" one precedes it.
  static const base::regex::Regex kRe =
      base::regex::Regex::MustCompile("(^|[^0-9])5[0-9][0-9]([^0-9]|$)");
  return kRe;
}

// Compiled when the program starts rather than on the first failure.
[[maybe_unused]] const bool kPatternReady = (ServerStatusPattern(), true);

}  // namespace

std::string Classify(std::string_view error_text) {
  std::string_view trimmed = base::text::TrimSpace(error_text);
  if (trimmed.empty()) return std::string(kUnknown);
  const std::string t = base::text::ToLower(trimmed);

  if (AnyOf(t, {"context length", "context_length_exceeded", "maximum context",
                "prompt is too long", "context size has been exceeded"}) ||
      Both(t, "token", "limit")) {
    return std::string(kContextOverflow);
  }
  if (Contains(t, "missing environment variable") || Both(t, "missing", "api_key") ||
      Both(t, "api key", "required") || Contains(t, "no llm provider configured") ||
      Contains(t, "no provider configured")) {
    return std::string(kMissingConfig);
  }
  if (AnyOf(t, {"401", "403", "unauthorized", "login required", "not logged in",
                "please login again", "refresh token", "invalid api key", "access token",
                "subscription access", "does not have access", "you may not have access"})) {
    return std::string(kProviderAuthOrAccess);
  }
  // The digits also match within a longer number: "read 14020 bytes" contains "402" and ends here.
  if (AnyOf(t, {"402", "insufficient_balance", "balance is too low", "monthly usage limit",
                "usage limit", "you've hit your limit", "you\u2019ve hit your limit", "credits",
                "quota"})) {
    return std::string(kProviderQuotaLimit);
  }
  // Has to precede the server-error block, whose pattern would also accept 529.
  if (AnyOf(t, {"429", "rate limit", "overloaded", "model busy", "model is busy", "over capacity",
                "too many requests", "529", "no capacity available"})) {
    return std::string(kProviderCapacityOrRateLimit);
  }
  if (AnyOf(t, {"server had an error", "provider returned error", "internal error",
                "service unavailable", "temporarily unavailable", "bad gateway"}) ||
      ServerStatusPattern().Match(t)) {
    return std::string(kProviderServerError);
  }
  if (AnyOf(t, {"stream disconnected", "error sending request", "unable to connect", "dial tcp",
                "connection refused", "connectionrefused", "dns", "i/o timeout"})) {
    return std::string(kProviderNetwork);
  }
  // "not found" alone is too general, so it counts only together with "model"; "file not found"
  // passes on.
  if (Both(t, "model", "not found") ||
      AnyOf(t, {"unknown model", "selected model", "http 404", "404 page not found"})) {
    return std::string(kModelNotFoundOrUnavailable);
  }
  if (AnyOf(t, {"returned empty output", "returned no parseable output"})) {
    return std::string(kEmptyOrUnparseableOutput);
  }
  if (Contains(t, "timed out after")) return std::string(kAgentTimeout);
  if (Contains(t, "executable not found")) return std::string(kRuntimeMissingExecutable);
  if (AnyOf(t, {"below the minimum supported version", "requires a newer version"})) {
    return std::string(kRuntimeVersionUnsupported);
  }
  // Kept last because an exit status often accompanies a more specific cause: "unauthorized: exit
  // status 1" is already settled by the access block.
  if (AnyOf(t, {"exit status", "signal", "panic", "sigsegv", "process exited",
                "pipe has been ended", "file already closed", "initialize failed"})) {
    return std::string(kProcessFailure);
  }
  return std::string(kUnknown);
}

}  // namespace qv::agent::taskfailure
