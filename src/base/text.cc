/*
 * Supplies text helpers: durations and RFC 3339 times in both directions, quoting, process exit
 * descriptions, trimming, splitting, joining and integer parsing. DecodeRune is the base of the
 * UTF-8 work: Quote, Split, ReplaceAll, ValidUTF8 and both truncation functions rely on the size
 * it returns to move on or to place a cut. The duration and time parsers return a Result whose
 * error quotes the input through QuoteForTime. No state is kept between calls. The functions that
 * return a string_view return part of the caller's text, which must outlive the result.
 */
#include "base/text.h"

#include <sys/wait.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/core.h>

namespace qv::base::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Encodes without checking r, so the caller must pass a valid code point; Quote does so by
// handling DecodeRune's -1 first. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give
// C3 A9.
void AppendRune(std::string& out, int32_t r) {
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// Printable per the Unicode letter/mark/number/punctuation/symbol categories plus U+0020, for
// the ranges that occur in practice. Unassigned code points inside otherwise printable blocks are
// treated as printable; that only changes how exotic input is escaped, never its bytes' safety.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  struct Range {
    int32_t Lo, Hi;
  };
  // Must stay sorted by Lo without overlaps, because the loop below stops at the first range that
  // starts above r.
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},    {0x00AD, 0x00AD},    // no-break space, soft hyphen
      {0x0600, 0x0605},    {0x061C, 0x061C},    // Arabic format characters
      {0x06DD, 0x06DD},    {0x070F, 0x070F},    //
      {0x1680, 0x1680},    {0x180E, 0x180E},    // Ogham space, Mongolian vowel separator
      {0x2000, 0x200F},                         // spaces, zero-width and direction marks
      {0x2028, 0x202F},                         // line/paragraph separators, embeddings, NNBSP
      {0x205F, 0x2064},    {0x2066, 0x206F},    // math space, invisible operators, isolates
      {0x3000, 0x3000},                         // ideographic space
      {0xD800, 0xDFFF},                         // surrogates
      {0xE000, 0xF8FF},                         // private use
      {0xFDD0, 0xFDEF},                         // noncharacters
      {0xFEFF, 0xFEFF},                         // byte order mark
      {0xFFF9, 0xFFFB},                         // interlinear annotation
      {0x110BD, 0x110BD},  {0x110CD, 0x110CD},  //
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},  // shorthand and musical format characters
      {0xE0000, 0xE007F},                       // tags
      {0xF0000, 0x10FFFF},                      // supplementary private use
  };
  for (const auto& range : kNotPrint) {
    if (r < range.Lo) break;
    if (r <= range.Hi) return false;
  }
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF are noncharacters
  return r <= 0x10FFFF;
}

// Works on bytes and not on characters, unlike Quote: "é" comes out as \xc3\xa9. The result is
// therefore plain ASCII whatever the input holds.
std::string QuoteForTime(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      AppendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// 2^63 is the magnitude of the smallest int64_t and one more than the largest, so the parser can
// hold either sign's limit before it applies the sign.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Digits of a duration component; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication so that x * 10 + 9 cannot wrap a uint64_t; the second test
    // then catches the few values just above 2^63. On failure s is left as it was.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits; digits past what fits are ignored (they cannot change the nanoseconds).
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The loop keeps counting digits after an overflow so that remove_prefix drops the whole
    // fraction and the unit comes next. The value stays x / scale, because scale grows only with
    // the digits kept: ".25" gives x = 25 and scale = 100.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different code points, and both are
  // accepted.
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  // Zero marks an unknown unit; ParseDuration must test for it before it divides by the unit.
  return 0;
}

bool IsSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The caller must make sure that pos + n is within s, since no bounds are checked here. A result
// of -1 means a non-digit, which cannot be confused with a parsed value.
int Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Writes "YYYY-MM-DDTHH:MM:SS" of t in UTC and returns the nanoseconds within the second.
int64_t FormatSeconds(TimePoint t, std::string& out) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so that times before 1970 land on the right day. One nanosecond
  // before the epoch falls on 1969-12-31 with 86399 seconds and a fraction of 999999999, and
  // in_day is never negative.
  auto day = floor<days>(sys_time<nanoseconds>(ns));
  year_month_day ymd{day};
  auto in_day = ns - duration_cast<nanoseconds>(day.time_since_epoch());
  auto secs = duration_cast<seconds>(in_day).count();
  int64_t frac = (in_day - seconds(secs)).count();
  // A nanosecond time point spans the years 1677 to 2262: the year always has four digits. The
  // digits are placed by hand; traces format tens of thousands of times.
  char buf[] = "0000-00-00T00:00:00";
  // Fills the field from its last digit backwards with leading zeros, leaving the separators
  // already in buf alone.
  auto put = [&](size_t at, int64_t v, size_t width) {
    for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<int>(ymd.year()), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, secs / 3600, 2);
  put(14, (secs / 60) % 60, 2);
  put(17, secs % 60, 2);
  out.assign(buf, sizeof buf - 1);
  return frac;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // A size of 0 is returned for empty input alone. Invalid input gives -1 with size 1, so a loop
  // that removes `size` bytes from non-empty text moves on and comes to an end.
  if (s.empty()) return {-1, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // C0 and C1 could start only overlong forms, and bytes above F4 only values past U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < n) return {-1, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the end of Unicode, which the lead-byte
  // ranges still let through. E0 80 80 decodes to 0, below the three-byte minimum of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

std::string FormatDuration(Duration d) {
  // Text is written from the end of the buffer towards the front, with w at the first used
  // character. The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
  std::array<char, 32> buf{};
  size_t w = buf.size();
  int64_t count = d.count();
  bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (neg) u = ~u + 1;  // magnitude, also right for the minimum value

  // Writes the lowest `prec` digits without trailing zeros and returns what is left above them.
  // For 1500000 with prec 6 the five zeros are skipped, ".5" is written and 1 is returned, which
  // makes "1.5ms".
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    // From a minute up the smaller units are written even when zero: 5400 seconds gives 0 seconds,
    // then 30 minutes, then 1 hour, so "1h30m0s".
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + QuoteForTime(orig))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit. The sign is already gone, so "-0" and "+0" pass
  // as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Takes one number and its unit per round and adds them up, so "1h30m" is 3600 s + 1800 s. The
  // order of units is not checked, and a unit may be repeated.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits may be missing on one side of the dot but not on both: "1.s" and ".5s" pass, ".s"
    // does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return Fail(Error::New("time: missing unit in duration " + QuoteForTime(orig)));
    }
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + QuoteForTime(unit_text) + " in duration " +
                             QuoteForTime(orig)));
    }
    // Dividing the limit avoids a product that could wrap before it is compared.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * (3600e9 / 10) adds 1800e9 ns to the whole hour.
      // The cast drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // Negates in unsigned arithmetic, so that a magnitude of 2^63 becomes the smallest int64_t
  // without signed overflow. The same magnitude without a minus sign is refused on the next line.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    // An invalid byte is escaped by itself and decoding restarts at the following byte, so valid
    // text after it stays readable.
    if (r < 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(size);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      // Gives back the same bytes that were read, because DecodeRune accepts just the shortest
      // form of a code point.
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatRFC3339Nano(TimePoint t) {
  std::string out;
  int64_t frac = FormatSeconds(t, out);
  if (frac != 0) {
    char digits[10] = {'.'};
    // Fills nine digits behind the dot, then the trailing zeros are cut: 120000000 becomes ".12".
    // The cut stops at a digit because frac is not zero here.
    for (int i = 9; i >= 1; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    size_t len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339(TimePoint t) {
  std::string out;
  // The returned fraction is dropped, so the time is rounded down to the second.
  FormatSeconds(t, out);
  out += 'Z';
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time {} as RFC 3339: {}", QuoteForTime(s), why));
  };
  // 2006-01-02T15:04:05
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad("bad layout");
  }
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return bad("bad digits");
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 is not.
  if (!ymd.ok()) return bad("day or month out of range");
  // A leap second written as :60 is refused as well.
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    size_t start = ++pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but not used, so the zone is still found after them.
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and padded to 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }
  std::string_view zone = s.substr(pos);
  int64_t offset_seconds = 0;
  if (zone == "Z") {
    offset_seconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad("bad zone offset");
    // Seconds east of UTC, subtracted below: 12:00:00+02:00 has an offset of 7200 and becomes
    // 10:00:00 UTC.
    offset_seconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad("bad zone");
  }
  // Keep within what a nanosecond time point holds (about 1678 to 2262).
  int64_t days_since_epoch = sys_days(ymd).time_since_epoch().count();
  int64_t secs = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // One second less than the limit, so that secs * 1000000000 + nanos cannot overflow in the
  // return below.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return bad("out of range");
  return TimePoint(duration_cast<TimePoint::duration>(nanoseconds(secs * 1000000000 + nanos)));
}

std::string SignalName(int sig) {
  // The index is the signal number in Linux's common numbering, so the order matters. Entry 0 just
  // fills the slot; 0, negative numbers and those past the table, such as 34, give "signal 34"
  // style text.
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < std::size(kNames)) return std::string(kNames[sig]);
  return fmt::format("signal {}", sig);
}

std::string ExitText(int wait_status) {
  std::string res;
  // Expects the raw status from wait, not an exit code: on Linux an exit code of 1 arrives as 256.
  // A status that fits none of the cases gives an empty string.
  if (WIFEXITED(wait_status)) {
    res = fmt::format("exit status {}", WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    res = "signal: " + SignalName(WTERMSIG(wait_status));
  } else if (WIFSTOPPED(wait_status)) {
    res = "stop signal: " + SignalName(WSTOPSIG(wait_status));
  } else if (WIFCONTINUED(wait_status)) {
    res = "continued";
  }
  if (WIFSIGNALED(wait_status) && WCOREDUMP(wait_status)) res += " (core dumped)";
  return res;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space_at_start = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    if (IsSpaceByte(static_cast<unsigned char>(v[0]))) return 1;
    // U+0085 and U+00A0 in UTF-8 also count as space here. Fields tests single bytes and does not
    // split on them.
    if (v.size() >= 2 && v[0] == '\xC2' && (v[1] == '\x85' || v[1] == '\xA0')) return 2;
    return 0;
  };
  while (size_t n = is_space_at_start(s)) s.remove_prefix(n);
  while (!s.empty()) {
    if (IsSpaceByte(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s[s.size() - 2] == '\xC2' &&
               (s.back() == '\x85' || s.back() == '\xA0')) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters alone. Bytes of multi-byte characters pass through, so valid UTF-8 stays
  // valid and the length is kept.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding is limited to ASCII and keeps the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Without a separator the text is cut into characters, an invalid byte being a piece of its own.
  // Empty text gives no pieces here, whereas with a separator it gives one empty piece.
  if (sep.empty()) {
    while (!s.empty()) {
      size_t n = DecodeRune(s).Size;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  while (true) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The rest is added even when empty, so "a,,b," split at "," gives "a", "", "b" and "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceByte(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpaceByte(static_cast<unsigned char>(s[i]))) ++i;
    // Runs of spaces yield no empty pieces; the test matters for trailing spaces, where start is
    // already at the end.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` matches before each character and at the end: "ab" with "-" becomes "-a-b-".
  if (from.empty()) {
    while (!s.empty()) {
      size_t n = DecodeRune(s).Size;
      out += to;
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
    out += to;
    return out;
  }
  while (true) {
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out += s.substr(0, at);
    out += to;
    // Continues after the replaced part in the source, so `from` inside `to` is not replaced
    // again.
    s.remove_prefix(at + from.size());
  }
  out += s;
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r < 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the start of the sequence that straddles the cut (at most three bytes back) and cut
  // before it when it is a whole sequence that does not fit.
  size_t cut = max_bytes;
  // With 61 C3 A9 and a limit of 2, the byte at 1 starts a two-byte sequence that ends at 3, so
  // the cut moves back to 1. Invalid bytes at the cut do not move it.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    size_t start = cut - back;
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    auto [r, n] = DecodeRune(s.substr(start));
    if (r >= 0 && start + n > cut) cut = start;
    break;
  }
  return s.substr(0, cut);
}

std::string_view TruncateToValidUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t p = 0;
  while (p < max_bytes) {
    auto [rune, size] = DecodeRune(s.substr(p));
    // Unlike TruncateUTF8, this ends the result at the first invalid byte. Text within the limit
    // has already been returned without a look at its bytes.
    if (rune < 0 || p + size > max_bytes) break;
    p += size;
  }
  return s.substr(0, p);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a "-" but no "+": a second sign is refused here.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be used up: "12x" stops at the x and is refused, as is a number outside
  // int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four whitespace characters of the JSON grammar, a narrower set than IsSpaceByte, which also
// takes \v and \f.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipJSONSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsJSONSpace(s[pos])) ++pos;
  // Equals s.size() when nothing but space is left, so callers must compare before they read s at
  // this position.
  return pos;
}

}  // namespace qv::base::text
