// Reading the server's wish to be left alone for a while, and which answers are worth retrying.
#include <charconv>
#include <ctime>
#include <limits>
#include <optional>

#include "base/http.h"
#include "base/text.h"

namespace qv::base::http {
namespace {

// The three date forms of HTTP/1.1, in order: IMF-fixdate, the obsolete RFC 850 form (any zone
// name, read as UTC) and asctime.
std::optional<TimePoint> ParseHTTPDate(std::string_view value) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S %Z",
      "%a %b %e %H:%M:%S %Y",
  };
  std::string v(value);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(v.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1) && tm.tm_year != 69) continue;
    return TimePoint(std::chrono::seconds(t));
  }
  return std::nullopt;
}

Duration SecondsOrMax(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

bool IsTransientStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Duration ParseRetryAfter(std::string_view raw, TimePoint now) {
  std::string_view v = text::TrimSpace(raw);
  if (v.empty()) return Duration{0};
  if (auto seconds = text::ParseInt(v)) {
    return *seconds > 0 ? SecondsOrMax(*seconds) : Duration{0};
  }
  auto date = ParseHTTPDate(v);
  if (!date || *date <= now) return Duration{0};
  return std::chrono::duration_cast<Duration>(*date - now);
}

}  // namespace qv::base::http
