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

int64_t countAt(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

std::optional<codexRawTokenUsage> rawUsageAt(const json::Value& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_object()) return std::nullopt;
  codexRawTokenUsage u;
  u.input_tokens = countAt(*it, "input_tokens");
  u.output_tokens = countAt(*it, "output_tokens");
  u.cached_input_tokens = countAt(*it, "cached_input_tokens");
  u.cache_read_input_tokens = countAt(*it, "cache_read_input_tokens");
  u.reasoning_output_tokens = countAt(*it, "reasoning_output_tokens");
  return u;
}

std::string stringAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dayDir(const std::string& root, base::TimePoint start) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(start));
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}/{:04d}/{:02d}/{:02d}", root, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

TokenUsage codexTokenUsageDelta(const std::optional<codexRawTokenUsage>& current,
                                const std::optional<codexRawTokenUsage>& baseline) {
  if (!current) return {};
  codexRawTokenUsage b = baseline.value_or(codexRawTokenUsage{});
  auto d = [](int64_t a, int64_t c) { return a - c < 0 ? 0 : a - c; };
  int64_t input = d(current->input_tokens, b.input_tokens);
  int64_t output = d(current->output_tokens, b.output_tokens);
  int64_t cached = d(current->cached_input_tokens, b.cached_input_tokens);
  if (cached == 0) cached = d(current->cache_read_input_tokens, b.cache_read_input_tokens);
  TokenUsage u;
  u.InputTokens = input - cached < 0 ? 0 : input - cached;
  u.OutputTokens = output;
  u.CacheReadTokens = cached;
  return u;
}

std::optional<std::string> codexSessionRoot(const std::string& codexHome) {
  auto home = text::TrimSpace(codexHome);
  if (home.empty()) return std::nullopt;
  std::string root = fs::Clean(std::string(home) + "/sessions");
  auto st = fs::Stat(root);
  if (!st || !st->IsDir()) return std::nullopt;
  return root;
}

std::optional<std::string> codexSessionFileFor(const std::string& root, const std::string& threadID,
                                               const std::string& threadPath,
                                               base::TimePoint start) {
  if (!threadPath.empty()) {
    std::string p = fs::Clean(threadPath);
    if (text::HasPrefix(p, root + "/") && text::HasSuffix(p, ".jsonl")) return p;
  }
  if (threadID.empty()) return std::nullopt;
  std::string dir = dayDir(root, start);
  auto entries = fs::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::string suffix = "-" + threadID + ".jsonl";
  std::optional<std::string> found;
  for (const auto& e : *entries) {
    if (e.type == fs::FileType::kRegular && text::HasSuffix(e.name, suffix)) {
      found = dir + "/" + e.name;
    }
  }
  return found;
}

std::optional<codexSessionUsage> parseCodexSessionFileSince(const std::string& path,
                                                            base::TimePoint since) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<codexRawTokenUsage> baseline, latestTotal, latestLast;
  std::string model;
  {
    base::LineReader reader(fd, size_t{1} << 20);
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;
      std::string_view l = **line;
      if (!text::Contains(l, "token_count") && !text::Contains(l, "turn_context")) continue;
      auto rec = json::Parse(l);
      if (!rec || !rec->is_object()) continue;
      auto payload = rec->find("payload");
      if (payload == rec->end() || !payload->is_object()) continue;
      if (stringAt(*rec, "type") == "turn_context") {
        if (auto m = stringAt(*payload, "model"); !m.empty()) model = m;
      }
      if (stringAt(*payload, "type") != "token_count") continue;
      auto info = payload->find("info");
      if (info == payload->end() || !info->is_object()) continue;
      auto total = rawUsageAt(*info, "total_token_usage");
      auto last = rawUsageAt(*info, "last_token_usage");
      auto ts = text::ParseRFC3339(stringAt(*rec, "timestamp"));
      if (ts && *ts < since) {
        if (total) baseline = total;
        continue;
      }
      if (total) latestTotal = total;
      if (last) latestLast = last;
      if ((total || last)) {
        if (auto m = stringAt(*info, "model"); !m.empty()) model = m;
      }
    }
  }
  ::close(fd);
  if (latestTotal) return codexSessionUsage{codexTokenUsageDelta(latestTotal, baseline), model};
  // Without totals only the last call's figures are known.
  if (latestLast) return codexSessionUsage{codexTokenUsageDelta(latestLast, std::nullopt), model};
  return std::nullopt;
}

std::optional<codexSessionUsage> scanCodexSessionUsage(const std::string& codexHome,
                                                       const std::string& threadID,
                                                       const std::string& threadPath,
                                                       base::TimePoint start) {
  auto root = codexSessionRoot(codexHome);
  if (!root) return std::nullopt;
  auto file = codexSessionFileFor(*root, threadID, threadPath, start);
  if (!file) return std::nullopt;
  auto st = fs::Stat(*file);
  if (!st || !st->IsRegular() || st->mtime < start) return std::nullopt;
  auto r = parseCodexSessionFileSince(*file, start);
  if (!r || (r->usage.InputTokens <= 0 && r->usage.OutputTokens <= 0)) return std::nullopt;
  return r;
}

}  // namespace qv::agent::codex
