/*
 * Turns an executor id into a string fit for names such as the lock file of RuntimeLockPath, by
 * keeping letters, decimal digits, '-', '.' and '_' and putting one '-' for each other rune.
 */
#include "daemon/service/suffix.h"

#include <unicode/uchar.h>

#include "base/text.h"
#include "base/unicode.h"

namespace qv::daemon::service {

namespace {

namespace text = qv::base::text;

bool KeptInSuffix(int32_t rune) {
  if (rune == '-' || rune == '.' || rune == '_') return true;
  if (rune < 0) return false;  // an invalid byte
  switch (u_charType(rune)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string serviceInstanceSuffix(std::string_view executor_id) {
  std::string_view id = text::TrimUnicodeSpace(executor_id);
  if (id.empty()) return "default";
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    const auto decoded = text::DecodeRune(id);
    if (KeptInSuffix(decoded.rune)) {
      out.append(id.substr(0, decoded.size));
    } else {
      out.push_back('-');
    }
    id.remove_prefix(decoded.size);
  }
  // " a/b! " is trimmed to "a/b!", mapped to "a-b-" and cut to "a-b"; "//" leaves only dashes and
  // gives "", unlike a blank id, which gives "default".
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace qv::daemon::service
