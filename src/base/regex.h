// Regular expressions in RE2 syntax: linear-time matching with no back-references, so outside
// text cannot make a match run away.
//
// A Regex is immutable once compiled, cheap to copy (the compiled program is shared) and safe to
// use from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace qv::base::regex {

class Regex {
 public:
  // Compiles `pattern`; a syntax error reads "error parsing regexp: <reason>".
  static Result<Regex> Compile(std::string_view pattern);
  // For patterns written into the program: a pattern that does not compile is a programming error
  // and aborts with a message.
  static Regex MustCompile(std::string_view pattern);

  // True when the pattern matches anywhere in `text`.
  bool Match(std::string_view text) const;
  // True when the pattern matches the whole of `text`.
  bool FullMatch(std::string_view text) const;

  // The leftmost match followed by its groups ("" for a group that did not take part), or nullopt.
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view text) const;
  // Successive non-overlapping matches, at most `n` of them (all when n < 0). An empty match right
  // after a previous match is skipped.
  std::vector<std::string> FindAllString(std::string_view text, int n = -1) const;
  // Every match replaced by `repl`, in which "$1", "${1}", "$name" and "${name}" stand for the
  // group's text ("" for an unknown or unmatched group), "$$" for a "$". A name is the longest
  // run of letters, digits and '_' ("$1x" is the group named "1x"; write "${1}x").
  std::string ReplaceAll(std::string_view text, std::string_view repl) const;

  const std::string& Pattern() const;
  // Number of parenthesised groups.
  int NumSubexp() const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace qv::base::regex
