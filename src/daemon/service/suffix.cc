#include "daemon/service/suffix.h"

#include <unicode/uchar.h>

#include "base/text.h"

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

bool IsSpaceRune(int32_t rune) { return rune >= 0 && u_isUWhiteSpace(rune); }

// The byte length of the trailing code point of s (an invalid trailing byte counts as one).
size_t LastRuneSize(std::string_view s) {
  size_t start = s.size() - 1;
  for (size_t back = 1; back < 4 && start > 0; ++back) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    --start;
  }
  const auto decoded = text::DecodeRune(s.substr(start));
  return decoded.rune >= 0 && decoded.size == s.size() - start ? decoded.size : 1;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const auto decoded = text::DecodeRune(s);
    if (!IsSpaceRune(decoded.rune)) break;
    s.remove_prefix(decoded.size);
  }
  while (!s.empty()) {
    const size_t n = LastRuneSize(s);
    if (!IsSpaceRune(text::DecodeRune(s.substr(s.size() - n)).rune)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::string serviceInstanceSuffix(std::string_view executor_id) {
  std::string_view id = TrimUnicodeSpace(executor_id);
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
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace qv::daemon::service
