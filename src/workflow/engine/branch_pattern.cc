#include "workflow/engine/branch_pattern.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"

namespace qv::workflow::engine {
namespace {

struct Range {
  int32_t lo;
  int32_t hi;
};

struct Token {
  enum class Kind { kLiteral, kAny, kStar, kClass };
  Kind kind = Kind::kLiteral;
  int32_t rune = 0;           // kLiteral
  bool negated = false;       // kClass
  std::vector<Range> ranges;  // kClass
};

Error badPattern() { return Error::New("syntax error in pattern"); }

std::vector<int32_t> decodeRunes(std::string_view s) {
  std::vector<int32_t> runes;
  while (!s.empty()) {
    auto r = base::text::DecodeRune(s);
    size_t width = r.size == 0 ? 1 : r.size;
    runes.push_back(r.rune);
    s.remove_prefix(width);
  }
  return runes;
}

// One class member end: a plain character or an escaped one; "-" and "]" must be escaped.
std::optional<int32_t> classChar(const std::vector<int32_t>& p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

// The whole pattern is parsed before anything is matched, so that a malformed pattern is
// reported for every name, not only for the names that happen to reach the bad part.
Result<std::vector<Token>> parse(std::string_view pattern) {
  std::vector<int32_t> p = decodeRunes(pattern);
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < p.size()) {
    Token t;
    switch (p[i]) {
      case '*':
        t.kind = Token::Kind::kStar;
        ++i;
        break;
      case '?':
        t.kind = Token::Kind::kAny;
        ++i;
        break;
      case '\\':
        ++i;
        if (i >= p.size()) return Fail(badPattern());
        t.rune = p[i++];
        break;
      case '[': {
        t.kind = Token::Kind::kClass;
        ++i;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        while (true) {
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          auto lo = classChar(p, i);
          if (!lo) return Fail(badPattern());
          int32_t hi = *lo;
          if (i < p.size() && p[i] == '-') {
            ++i;
            auto end = classChar(p, i);
            if (!end) return Fail(badPattern());
            hi = *end;
          }
          t.ranges.push_back({*lo, hi});
        }
        break;
      }
      default: t.rune = p[i++]; break;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool matchOne(const Token& t, int32_t c) {
  switch (t.kind) {
    case Token::Kind::kLiteral: return c == t.rune;
    case Token::Kind::kAny: return c != '/';
    case Token::Kind::kClass: {
      bool in = false;
      for (const auto& r : t.ranges) {
        if (r.lo <= c && c <= r.hi) in = true;
      }
      return in != t.negated;
    }
    case Token::Kind::kStar: break;
  }
  return false;
}

}  // namespace

Result<bool> matchBranchPattern(std::string_view pattern, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, parse(pattern));
  std::vector<int32_t> s = decodeRunes(name);
  // can[j]: the tokens processed so far match exactly the first j characters of the name.
  std::vector<char> can(s.size() + 1, 0);
  can[0] = 1;
  for (const Token& t : tokens) {
    std::vector<char> next(s.size() + 1, 0);
    if (t.kind == Token::Kind::kStar) {
      for (size_t j = 0; j <= s.size(); ++j) {
        if (can[j]) next[j] = 1;
        if (j > 0 && next[j - 1] && s[j - 1] != '/') next[j] = 1;
      }
    } else {
      for (size_t j = 0; j < s.size(); ++j) {
        if (can[j] && matchOne(t, s[j])) next[j + 1] = 1;
      }
    }
    can = std::move(next);
  }
  return can[s.size()] != 0;
}

}  // namespace qv::workflow::engine
