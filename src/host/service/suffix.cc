/*
 * Walks the trimmed identifier one code point at a time, copies the kept ones byte for byte, puts
 * "-" for each other, then cuts the outer dashes: "--a b--" gives "a-b".
 */
#include "host/service/suffix.h"

#include "base/text.h"
#include "base/unicode.h"

namespace qv::host::service {

namespace {

namespace text = qv::base::text;

bool KeptInSuffix(int32_t rune) {
  // An invalid byte (a negative rune) is no letter.
  return rune == '-' || rune == '.' || rune == '_' || text::IsLetterOrDigit(rune);
}

}  // namespace

std::string ServiceInstanceSuffix(std::string_view executor_id) {
  std::string_view id = text::TrimUnicodeSpace(executor_id);
  if (id.empty()) return "default";
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    const auto decoded = text::DecodeRune(id);
    if (KeptInSuffix(decoded.Rune)) {
      out.append(id.substr(0, decoded.Size));
    } else {
      out.push_back('-');
    }
    id.remove_prefix(decoded.Size);
  }
  const size_t first = out.find_first_not_of('-');
  // "///" has become "---" here; going on with npos as the start would make substr throw.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace qv::host::service
