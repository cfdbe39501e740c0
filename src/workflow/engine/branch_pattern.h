// Shell-style patterns for branch names.
//
// "*" matches any run of characters other than "/", "?" one character other than "/",
// "[...]" one character of a class ("[^...]" negated, "a-z" ranges), and "\" makes the next
// character literal; everything else matches itself. Characters are UTF-8 code points.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::workflow::engine {

// Whether name matches pattern as a whole. A malformed pattern (an unterminated or empty class, a
// range end missing, a trailing "\") fails with "syntax error in pattern", whatever the name.
Result<bool> MatchBranchPattern(std::string_view pattern, std::string_view name);

}  // namespace qv::workflow::engine
