#include "base/line_blocks.h"

namespace qv::base::text {

std::string RemoveLineBlocks(std::string_view s, std::string_view begin, std::string_view end) {
  // Finds the next occurrence of `what` at the start of a line, from `from` on.
  auto find_at_line_start = [&s](std::string_view what, size_t from) -> size_t {
    for (size_t i = s.find(what, from); i != std::string_view::npos; i = s.find(what, i + 1)) {
      if (i == 0 || s[i - 1] == '\n') return i;
    }
    return std::string_view::npos;
  };
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t b = find_at_line_start(begin, pos);
    if (b == std::string_view::npos) break;
    size_t e = find_at_line_start(end, b + begin.size());
    // Without an end after this begin, no later begin has one either.
    if (e == std::string_view::npos) break;
    size_t after = e + end.size();
    while (after < s.size() && s[after] == '\n') ++after;
    out.append(s.substr(pos, b - pos));
    pos = after;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace qv::base::text
