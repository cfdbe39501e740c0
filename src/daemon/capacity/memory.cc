/*
 * Scans a meminfo-style file line by line and returns the first usable figure in bytes, with 0
 * standing for no answer.
 */
#include "daemon/capacity/memory.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace qv::daemon::capacity {

uint64_t AvailableMemoryBytes(std::string_view path) {
  // meminfo is a few kilobytes; the cap only guards against being pointed at something huge.
  auto content = base::fs::ReadFile(path, uint64_t{1} << 20);
  if (!content) return 0;
  for (const std::string& line : base::text::Split(*content, "\n")) {
    std::vector<std::string> fields = base::text::Fields(line);
    if (fields.size() < 2 || fields[0] != "MemAvailable:") continue;
    const std::string& figure = fields[1];
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(figure.data(), figure.data() + figure.size(), kib, 10);
    // A figure counts only if it is digits to its end; a line with "-4" or "4kB" is skipped, and a
    // later line may still match.
    if (ec != std::errc() || end != figure.data() + figure.size()) continue;
    // Dividing the limit keeps the test itself from wrapping.
    if (kib > std::numeric_limits<uint64_t>::max() / 1024) return 0;
    return kib * 1024;
  }
  return 0;
}

}  // namespace qv::daemon::capacity
