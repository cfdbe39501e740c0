/*
 * Each delta joins the caller's pending text, and one left-to-right scan splits the result into
 * text that can go out and a tail that has to wait. The scan copies prose up to the earliest
 * markup prefix, skips the markup when its braces close, and otherwise keeps everything from the
 * prefix on. Control tokens are stripped only from the collected prose, so the tail stays raw and
 * a token split over two deltas is still recognised once it is whole.
 */
#include "agent/cli/pi_sanitize.h"

#include <algorithm>

#include "base/regex.h"

namespace qv::agent::cli {

namespace {

constexpr std::string_view kMarkupPrefixes[] = {"call:", "response:"};
constexpr std::string_view kStringDelimiter = "<|\"|>";
constexpr std::string_view kClosingToken = "<tool_call|>";
// Limits how long a tail starting with "<" can delay output; a longer one is emitted as prose.
constexpr size_t kMaxTokenPrefix = 64;

bool IsNameOrDashChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string StripPiControlTokens(std::string_view s) {
  static const base::regex::Regex kToken =
      base::regex::Regex::MustCompile(R"(<\|[A-Za-z0-9_-]+>[A-Za-z0-9_-]*|<[A-Za-z0-9_-]+\|>)");
  if (s.find('<') == std::string_view::npos) return std::string(s);
  return kToken.ReplaceAll(s, "");
}

bool LooksLikePiControlTokenPrefix(std::string_view t) {
  if (t.empty() || t.size() > kMaxTokenPrefix || t[0] != '<') return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [](char c) { return IsNameOrDashChar(c) || c == '|' || c == '>'; });
}

std::pair<long, size_t> NextPiToolMarkupPrefix(std::string_view s, size_t start) {
  long best = -1;
  size_t len = 0;
  for (auto prefix : kMarkupPrefixes) {
    size_t pos = s.find(prefix, start);
    if (pos == std::string_view::npos) continue;
    if (best < 0 || static_cast<long>(pos) < best) {
      best = static_cast<long>(pos);
      len = prefix.size();
    }
  }
  return {best, len};
}

std::pair<size_t, bool> ScanPiToolMarkupEnd(std::string_view s, size_t i0) {
  size_t i = i0;
  while (i < s.size() && IsNameOrDashChar(s[i])) ++i;
  if (i == i0 || i >= s.size() || s[i] != '{') return {0, false};
  int depth = 0;
  bool in_string = false;
  for (size_t j = i; j < s.size();) {
    if (s.substr(j, kStringDelimiter.size()) == kStringDelimiter) {
      in_string = !in_string;
      j += kStringDelimiter.size();
      continue;
    }
    if (!in_string) {
      if (s[j] == '{') {
        ++depth;
      } else if (s[j] == '}') {
        // At depth 1 this brace closes the outermost one: in "{cmd:{nested}}" the depth goes 1, 2,
        // 1 and the scan ends at the last brace.
        if (depth == 1) {
          size_t end = j + 1;
          // The closing token is taken only when complete. After "call:t{}<tool_c" the markup ends
          // at the brace, and "<tool_c" stays behind as ordinary text.
          if (s.size() - end >= kClosingToken.size() &&
              s.substr(end, kClosingToken.size()) == kClosingToken) {
            end += kClosingToken.size();
          }
          return {end, true};
        }
        --depth;
      }
    }
    ++j;
  }
  return {0, false};
}

size_t SafePiTextEmitLen(std::string_view t) {
  size_t prefix_hold = 0;
  for (auto prefix : kMarkupPrefixes) {
    for (size_t j = prefix.size() - 1; j >= 1; --j) {
      if (t.ends_with(prefix.substr(0, j))) {
        prefix_hold = std::max(prefix_hold, j);
        break;
      }
    }
  }
  size_t token_hold = 0;
  if (size_t lt = t.rfind('<'); lt != std::string_view::npos) {
    std::string_view tail = t.substr(lt);
    if (LooksLikePiControlTokenPrefix(tail)) token_hold = tail.size();
  }
  // Both holds are suffixes of the same text, so the longer one covers the shorter.
  return t.size() - std::max(prefix_hold, token_hold);
}

std::pair<std::string, std::string> DrainPiSanitizedText(std::string_view s) {
  std::string out;
  size_t p = 0;
  while (p < s.size()) {
    auto [b, len] = NextPiToolMarkupPrefix(s, p);
    if (b < 0) {
      size_t n = SafePiTextEmitLen(s.substr(p));
      out.append(s.substr(p, n));
      return {StripPiControlTokens(out), std::string(s.substr(p + n))};
    }
    const size_t start = static_cast<size_t>(b);
    out.append(s.substr(p, start - p));
    auto [end, found] = ScanPiToolMarkupEnd(s, start + len);
    if (!found) return {StripPiControlTokens(out), std::string(s.substr(start))};
    p = end;  // the whole markup is dropped
  }
  return {StripPiControlTokens(out), ""};
}

std::string DrainPiTextBuffer(std::string& pending, std::string_view delta) {
  pending.append(delta);
  auto [emit, rest] = DrainPiSanitizedText(pending);
  pending = std::move(rest);
  return emit;
}

std::string FlushPiTextBuffer(std::string& pending) {
  std::string taken = std::move(pending);
  // A moved-from string has no specified content, so it is emptied explicitly.
  pending.clear();
  auto [emit, rest] = DrainPiSanitizedText(taken);
  return emit + StripPiControlTokens(rest);
}

}  // namespace qv::agent::cli
