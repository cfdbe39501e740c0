/*
 * Finds the session file of one thread and works out the tokens that a single run used.
 * ScanCodexSessionUsage chains the steps: session root, file, a check of type and modification
 * time, then the parse. The parser reads the file once from top to bottom and leaves the
 * subtraction to CodexTokenUsageDelta. Lookup and parse steps answer nullopt when they have
 * nothing, which ends the scan, and no state is kept between calls.
 */
#include "agent/codex/codex_usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "base/fs.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/text.h"

namespace qv::agent::codex {

namespace json = base::json;
namespace fs = base::fs;
namespace text = base::text;

namespace {

// A missing key or a value that is not an integer, such as 12.5 or a string, counts as 0.
int64_t CountAt(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

// Nullopt means that the record has no such object, which the parser must tell apart from an
// object full of zeros.
std::optional<CodexRawTokenUsage> RawUsageAt(const json::Value& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_object()) return std::nullopt;
  CodexRawTokenUsage u;
  u.InputTokens = CountAt(*it, "input_tokens");
  u.OutputTokens = CountAt(*it, "output_tokens");
  u.CachedInputTokens = CountAt(*it, "cached_input_tokens");
  u.CacheReadInputTokens = CountAt(*it, "cache_read_input_tokens");
  u.ReasoningOutputTokens = CountAt(*it, "reasoning_output_tokens");
  return u;
}

std::string StringAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string DayDir(const std::string& root, base::TimePoint start) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(start));
  std::tm tm{};
  // The re-entrant form fills the caller's own tm, which the header's promise of reentrancy
  // depends on.
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 becomes "03".
  return fmt::format("{}/{:04d}/{:02d}/{:02d}", root, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// Example: totals of 1600 input with 300 cached, less a baseline of 500 with 100 cached, give 1100
// input and 200 cached. The cached part is taken out of the input, so the result is 900 input and
// 200 cache read.
TokenUsage CodexTokenUsageDelta(const std::optional<CodexRawTokenUsage>& current,
                                const std::optional<CodexRawTokenUsage>& baseline) {
  if (!current) return {};
  CodexRawTokenUsage b = baseline.value_or(CodexRawTokenUsage{});
  auto d = [](int64_t a, int64_t c) { return a - c < 0 ? 0 : a - c; };
  int64_t input = d(current->InputTokens, b.InputTokens);
  int64_t output = d(current->OutputTokens, b.OutputTokens);
  int64_t cached = d(current->CachedInputTokens, b.CachedInputTokens);
  // The second counter is an alternative for the same figure, used when the first shows no growth;
  // the two are never added.
  if (cached == 0) cached = d(current->CacheReadInputTokens, b.CacheReadInputTokens);
  TokenUsage u;
  u.InputTokens = input - cached < 0 ? 0 : input - cached;
  u.OutputTokens = output;
  u.CacheReadTokens = cached;
  return u;
}

std::optional<std::string> CodexSessionRoot(const std::string& codex_home) {
  auto home = text::TrimSpace(codex_home);
  if (home.empty()) return std::nullopt;
  // Cleaning also removes doubled slashes, so a home with a trailing slash still gives a root that
  // fits the prefix test in CodexSessionFileFor.
  std::string root = fs::Clean(std::string(home) + "/sessions");
  auto st = fs::Stat(root);
  if (!st || !st->IsDir()) return std::nullopt;
  return root;
}

std::optional<std::string> CodexSessionFileFor(const std::string& root,
                                               const std::string& thread_id,
                                               const std::string& thread_path,
                                               base::TimePoint start) {
  if (!thread_path.empty()) {
    std::string p = fs::Clean(thread_path);
    // The added slash keeps out a sibling such as "sessions-old". The path is returned without a
    // check that it exists, which the scan does later; a path outside root falls through to the
    // day lookup.
    if (text::HasPrefix(p, root + "/") && text::HasSuffix(p, ".jsonl")) return p;
  }
  if (thread_id.empty()) return std::nullopt;
  std::string dir = DayDir(root, start);
  auto entries = fs::ReadDir(dir);
  if (!entries) return std::nullopt;
  // The leading dash stops the ID "b1" from matching a name that ends in "ab1.jsonl".
  std::string suffix = "-" + thread_id + ".jsonl";
  std::optional<std::string> found;
  for (const auto& e : *entries) {
    if (e.Type == fs::FileType::kRegular && text::HasSuffix(e.Name, suffix)) {
      // If several names match, the last one listed wins.
      found = dir + "/" + e.Name;
    }
  }
  return found;
}

std::optional<CodexSessionUsage> ParseCodexSessionFileSince(const std::string& path,
                                                            base::TimePoint since) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<CodexRawTokenUsage> baseline, latest_total, latest_last;
  std::string model;
  {
    // The reader lives in its own block so that it is gone before its descriptor is closed.
    base::LineReader reader(fd, size_t{1} << 20);
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;
      std::string_view l = **line;
      // A cheap text test that spares most parsing. The words may also occur inside other content,
      // so the types are still checked below.
      if (!text::Contains(l, "token_count") && !text::Contains(l, "turn_context")) continue;
      auto rec = json::Parse(l);
      if (!rec || !rec->is_object()) continue;
      auto payload = rec->find("payload");
      if (payload == rec->end() || !payload->is_object()) continue;
      if (StringAt(*rec, "type") == "turn_context") {
        // Taken whatever the timestamp, since a model set before the run's start may still be in
        // use.
        if (auto m = StringAt(*payload, "model"); !m.empty()) model = m;
      }
      if (StringAt(*payload, "type") != "token_count") continue;
      auto info = payload->find("info");
      if (info == payload->end() || !info->is_object()) continue;
      auto total = RawUsageAt(*info, "total_token_usage");
      auto last = RawUsageAt(*info, "last_token_usage");
      auto ts = text::ParseRFC3339(StringAt(*rec, "timestamp"));
      // Totals are cumulative, so the last one before since is the baseline: 100 and 400 before it
      // and 900 after it give 500. A record without a readable timestamp counts as later.
      if (ts && *ts < since) {
        if (total) baseline = total;
        continue;
      }
      if (total) latest_total = total;
      if (last) latest_last = last;
      if ((total || last)) {
        if (auto m = StringAt(*info, "model"); !m.empty()) model = m;
      }
    }
  }
  ::close(fd);
  if (latest_total) return CodexSessionUsage{CodexTokenUsageDelta(latest_total, baseline), model};
  // Without totals only the last call's figures are known.
  if (latest_last) return CodexSessionUsage{CodexTokenUsageDelta(latest_last, std::nullopt), model};
  return std::nullopt;
}

std::optional<CodexSessionUsage> ScanCodexSessionUsage(const std::string& codex_home,
                                                       const std::string& thread_id,
                                                       const std::string& thread_path,
                                                       base::TimePoint start) {
  auto root = CodexSessionRoot(codex_home);
  if (!root) return std::nullopt;
  auto file = CodexSessionFileFor(*root, thread_id, thread_path, start);
  if (!file) return std::nullopt;
  auto st = fs::Stat(*file);
  // A file last modified before the start can hold nothing from this run, so it is not parsed.
  if (!st || !st->IsRegular() || st->Mtime < start) return std::nullopt;
  auto r = ParseCodexSessionFileSince(*file, start);
  // Cached tokens alone do not count as a result.
  if (!r || (r->Usage.InputTokens <= 0 && r->Usage.OutputTokens <= 0)) return std::nullopt;
  return r;
}

}  // namespace qv::agent::codex
