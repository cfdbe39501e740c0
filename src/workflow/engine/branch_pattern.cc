/*
 * Matches a name against a shell-style pattern in two stages. Parse turns the pattern into tokens,
 * and MatchBranchPattern then carries a set of reachable name positions from token to token. Since
 * all positions advance together there is no backtracking, and the work grows with the number of
 * tokens times the length of the name, even with several stars. Both strings are decoded to code
 * points first, so a position counts characters and not bytes.
 */
#include "workflow/engine/branch_pattern.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"

namespace qv::workflow::engine {
namespace {

// Both ends are included. A single character is stored with Lo equal to Hi, and a reversed range
// such as "z-a" is accepted but matches nothing.
struct Range {
  int32_t Lo;
  int32_t Hi;
};

struct Token {
  enum class Kind { kLiteral, kAny, kStar, kClass };
  Kind Kind = Kind::kLiteral;
  int32_t Rune = 0;           // kLiteral
  bool Negated = false;       // kClass
  std::vector<Range> Ranges;  // kClass
};

Error BadPattern() { return Error::New("syntax error in pattern"); }

std::vector<int32_t> DecodeRunes(std::string_view s) {
  std::vector<int32_t> runes;
  while (!s.empty()) {
    auto r = base::text::DecodeRune(s);
    // At least one byte is taken each time, otherwise a decode of size 0 would keep the loop from
    // ending.
    size_t width = r.Size == 0 ? 1 : r.Size;
    runes.push_back(r.Rune);
    s.remove_prefix(width);
  }
  return runes;
}

// One class member end: a plain character or an escaped one; "-" and "]" must be escaped.
std::optional<int32_t> ClassChar(const std::vector<int32_t>& p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  // i moves past the character only on success; for an escaped one such as "\]" it has moved by
  // two in total.
  return p[i++];
}

// The whole pattern is parsed before anything is matched, so that a malformed pattern is
// reported for every name, not only for the names that happen to reach the bad part.
Result<std::vector<Token>> Parse(std::string_view pattern) {
  std::vector<int32_t> p = DecodeRunes(pattern);
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < p.size()) {
    Token t;
    switch (p[i]) {
      case '*':
        t.Kind = Token::Kind::kStar;
        ++i;
        break;
      case '?':
        t.Kind = Token::Kind::kAny;
        ++i;
        break;
      case '\\':
        ++i;
        if (i >= p.size()) return Fail(BadPattern());
        t.Rune = p[i++];
        break;
      case '[': {
        t.Kind = Token::Kind::kClass;
        ++i;
        if (i < p.size() && p[i] == '^') {
          t.Negated = true;
          ++i;
        }
        while (true) {
          // "]" closes the class only after a first member. In "[]" and "[^]" it reaches ClassChar
          // instead, which refuses it, so an empty class is an error.
          if (i < p.size() && p[i] == ']' && !t.Ranges.empty()) {
            ++i;
            break;
          }
          auto lo = ClassChar(p, i);
          if (!lo) return Fail(BadPattern());
          int32_t hi = *lo;
          // "[a-z]" gives Lo 'a' and Hi 'z'. In "[a-]" the end would be "]", which ClassChar
          // refuses.
          if (i < p.size() && p[i] == '-') {
            ++i;
            auto end = ClassChar(p, i);
            if (!end) return Fail(BadPattern());
            hi = *end;
          }
          t.Ranges.push_back({*lo, hi});
        }
        break;
      }
      default: t.Rune = p[i++]; break;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Tests one character against one token; stars are handled by the caller. Unlike "?" and "*", a
// class does not exclude "/": "[^m]" matches it.
bool MatchOne(const Token& t, int32_t c) {
  switch (t.Kind) {
    case Token::Kind::kLiteral: return c == t.Rune;
    case Token::Kind::kAny: return c != '/';
    case Token::Kind::kClass: {
      bool in = false;
      for (const auto& r : t.Ranges) {
        if (r.Lo <= c && c <= r.Hi) in = true;
      }
      return in != t.Negated;
    }
    case Token::Kind::kStar: break;
  }
  return false;
}

}  // namespace

Result<bool> MatchBranchPattern(std::string_view pattern, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, Parse(pattern));
  std::vector<int32_t> s = DecodeRunes(name);
  // can[j]: the tokens processed so far match exactly the first j characters of the name.
  std::vector<char> can(s.size() + 1, 0);
  // Before the first token only the empty prefix is matched, so an empty pattern fits just the
  // empty name.
  can[0] = 1;
  for (const Token& t : tokens) {
    std::vector<char> next(s.size() + 1, 0);
    if (t.Kind == Token::Kind::kStar) {
      for (size_t j = 0; j <= s.size(); ++j) {
        if (can[j]) next[j] = 1;
        if (j > 0 && next[j - 1] && s[j - 1] != '/') next[j] = 1;
      }
    } else {
      for (size_t j = 0; j < s.size(); ++j) {
        if (can[j] && MatchOne(t, s[j])) next[j + 1] = 1;
      }
    }
    can = std::move(next);
  }
  return can[s.size()] != 0;
}

}  // namespace qv::workflow::engine
