/*
 * Wraps a compiled RE2 program so that callers pass string_view text and get owned strings back.
 * Compile builds the program and turns a syntax error into a Result, and the matching methods then
 * read the shared program without changing it. FindAllString and ReplaceAll run their own scan
 * loops, with RuneWidth keeping an empty match from stalling them. ReplaceAll also expands group
 * references, which ExtractName parses. Both loops hand RE2 the whole text plus a start offset, so
 * `^` and `\b` still see what comes before the offset.
 */
#include "base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace qv::base::regex {

namespace {

// Bytes taken by the UTF-8 sequence starting at s[pos] (1 for an invalid or truncated one), so
// that an empty match advances by whole characters.
size_t RuneWidth(std::string_view s, size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte matches no case and counts as 1.
  size_t w = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (pos + w > s.size()) return 1;
  for (size_t i = 1; i < w; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xc0) != 0x80) return 1;
  }
  return w;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Parses a group reference after a '$': "name", "{name}". Returns false when malformed.
bool ExtractName(std::string_view s, std::string_view& name, int& num, std::string_view& rest) {
  bool brace = false;
  if (!s.empty() && s[0] == '{') {
    brace = true;
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  if (i == 0) return false;
  name = s.substr(0, i);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  num = 0;
  for (char c : name) {
    // Checking before the multiplication keeps num at 999999999 or less, within an int. A longer
    // number becomes -1 and is looked up as a name instead.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // "0" alone is the whole match, but "01" is treated as a name.
  if (name[0] == '0' && name.size() > 1) num = -1;
  rest = s.substr(i);
  return true;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // RE2 builds an object even for a bad pattern, so this check is what keeps an unusable program
  // out of a Regex.
  if (!re->ok()) return Fail(Errorf("error parsing regexp: {}", re->error()));
  return Regex(std::move(re));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    // The precision argument bounds the print, because a string_view need not end in a NUL.
    std::fprintf(stderr, "regexp: Compile(`%.*s`): %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), re.error().Message().c_str());
    std::abort();
  }
  return *std::move(re);
}

bool Regex::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view text) const {
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  re2::StringPiece sp(text.data(), text.size());
  // The pieces in m point into `text`; the copies made below let the result outlive it.
  if (!re_->Match(sp, 0, sp.size(), RE2::UNANCHORED, m.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& g : m)
    out.emplace_back(g.data() == nullptr ? std::string() : std::string(g.data(), g.size()));
  return out;
}

std::vector<std::string> Regex::FindAllString(std::string_view text, int n) const {
  std::vector<std::string> out;
  re2::StringPiece sp(text.data(), text.size());
  size_t pos = 0;
  std::optional<size_t> prev_end;
  while ((n < 0 || static_cast<int>(out.size()) < n) && pos <= text.size()) {
    re2::StringPiece m;
    if (!re_->Match(sp, pos, sp.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    bool accept = true;
    // An empty match further on than pos takes the other branch and is found again from there: "$"
    // on "ab" matches at 2, pos becomes 2, and the repeat at 2 is dropped because prev_end is 2.
    if (end == pos) {
      // An empty match: never right after the previous match, and step past one character.
      if (prev_end && start == *prev_end) accept = false;
      pos += pos < text.size() ? RuneWidth(text, pos) : 1;
    } else {
      pos = end;
    }
    prev_end = end;
    if (accept) out.emplace_back(m.data(), m.size());
  }
  return out;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view repl) const {
  const int ngroups = re_->NumberOfCapturingGroups() + 1;
  const auto& names = re_->NamedCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(ngroups));
  re2::StringPiece sp(text.data(), text.size());

  // Reads the groups from m, so it must run after a successful Match and before the next one
  // overwrites them.
  auto expand = [&](std::string& dst) {
    std::string_view tmpl = repl;
    while (!tmpl.empty()) {
      size_t dollar = tmpl.find('$');
      if (dollar == std::string_view::npos) break;
      dst.append(tmpl.substr(0, dollar));
      tmpl.remove_prefix(dollar + 1);
      if (!tmpl.empty() && tmpl[0] == '$') {
        dst.push_back('$');
        tmpl.remove_prefix(1);
        continue;
      }
      std::string_view name, rest;
      int num = -1;
      if (!ExtractName(tmpl, name, num, rest)) {
        dst.push_back('$');  // malformed: the '$' is plain text
        continue;
      }
      tmpl = rest;
      int idx = num;
      if (idx < 0) {
        auto it = names.find(std::string(name));
        idx = it == names.end() ? -1 : it->second;
      }
      if (idx >= 0 && idx < ngroups && m[static_cast<size_t>(idx)].data() != nullptr) {
        const auto& g = m[static_cast<size_t>(idx)];
        dst.append(g.data(), g.size());
      }
    }
    dst.append(tmpl);
  };

  std::string out;
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re_->Match(sp, pos, sp.size(), RE2::UNANCHORED, m.data(), ngroups)) break;
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    out.append(text.substr(last_end, start - last_end));
    // No replacement for an empty match right after a previous match: a pattern that matches
    // both empty and non-empty text would otherwise replace twice.
    if (end > last_end || start == 0) expand(out);
    last_end = end;
    const size_t width = pos < text.size() ? RuneWidth(text, pos) : 1;
    // The scan resumes at the match's end or one character past pos, whichever is further. With
    // "a*" on "baaac", pos goes 0, 1, 4, 5, 6; the empty match at 4 touches "aaa" and adds
    // nothing, which gives "-b-c-" for "-".
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

const std::string& Regex::Pattern() const { return re_->pattern(); }

int Regex::NumSubexp() const { return re_->NumberOfCapturingGroups(); }

}  // namespace qv::base::regex
