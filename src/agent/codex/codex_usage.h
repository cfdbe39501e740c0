// Token usage of a codex run read back from the tool's own session file, for runs whose protocol
// reported none.
//
// Only the session file of the run's own thread, inside the run's own codex home, is read: the
// shared sessions directory also holds every other run's and the user's own sessions.
//
// All functions are reentrant and never fail the run: anything unreadable gives no result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "agent/backend.h"

namespace qv::agent::codex {

// The raw counts of one session record.
struct CodexRawTokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t ReasoningOutputTokens = 0;
};

struct CodexSessionUsage {
  TokenUsage Usage;
  std::string Model;
};

// "sessions" in codex_home when codex_home (trimmed) names a directory; else nullopt.
std::optional<std::string> CodexSessionRoot(const std::string& codex_home);

// The session file of the thread: thread_path when it lies inside root after lexical cleaning,
// else the file of the start day's directory (local time) named "...-<ThreadID>.jsonl".
std::optional<std::string> CodexSessionFileFor(const std::string& root,
                                               const std::string& thread_id,
                                               const std::string& thread_path,
                                               base::TimePoint start);

// The usage of the thread's file since start, when it has input or output tokens.
std::optional<CodexSessionUsage> ScanCodexSessionUsage(const std::string& codex_home,
                                                       const std::string& thread_id,
                                                       const std::string& thread_path,
                                                       base::TimePoint start);

// One file: with totals, the latest total since start less the latest total before it; without
// totals, the latest last-call record since start.
std::optional<CodexSessionUsage> ParseCodexSessionFileSince(const std::string& path,
                                                            base::TimePoint since);

// Counts of current less baseline (none: zeros), negatives as zero. Reasoning tokens are part of
// the output count already and are not added again.
TokenUsage CodexTokenUsageDelta(const std::optional<CodexRawTokenUsage>& current,
                                const std::optional<CodexRawTokenUsage>& baseline);

}  // namespace qv::agent::codex
