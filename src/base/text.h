// Text helpers shared by the whole daemon: durations, quoting, RFC 3339 times, child exit texts
// and a few generic string functions.
//
// The formats match what the daemon's peers and stored documents expect byte for byte: durations
// in compact unit form ("1m30s", "1.5ms"), strings quoted with escapes ("\"a\\tb\""), times in
// RFC 3339 with nanoseconds. Every function here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qv::base::text {

// ---- Durations ----

// Compact unit form: "0s", "1ns", "1.5µs" (U+00B5), "1.5ms", "500ms", "45s", "1m30s",
// "2h0m0s", "-1.5s". Fractions carry no trailing zeros.
std::string FormatDuration(Duration d);

// Reads a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("300ms", "-1.5h", "1h2m3.5s"). Units: ns, us, µs (U+00B5 or U+03BC), ms, s, m, h. "0" alone
// is accepted without a unit. Errors: `time: invalid duration "x"`, `time: missing unit in
// duration "x"`, `time: unknown unit "u" in duration "x"`; values past the int64 range of
// nanoseconds are invalid.
Result<Duration> ParseDuration(std::string_view s);

// ---- Quoting ----

// Double-quoted form with escapes: \a \b \f \n \r \t \v \\ \" for those characters, printable
// UTF-8 kept as is, other control bytes and bytes of invalid UTF-8 as \xNN, other non-printable
// runes as \uNNNN or \UNNNNNNNN. Printability follows the Unicode categories for the ranges that
// matter in practice (controls, spaces other than U+0020, format characters, line and paragraph
// separators, private use, noncharacters); other assigned or unassigned runes are kept.
std::string Quote(std::string_view s);

// ---- Times ----

// "2026-12-14T10:00:00.123456789Z" in UTC; trailing zeros of the fraction dropped, no fraction
// when it is zero.
std::string FormatRFC3339Nano(TimePoint t);
// "2026-12-14T10:00:00Z" in UTC (sub-second part dropped).
std::string FormatRFC3339(TimePoint t);
// Accepts "YYYY-MM-DDTHH:MM:SS" with an optional fraction ("." or "," and up to nine digits
// kept, further digits ignored) and a zone of "Z" or "+HH:MM"/"-HH:MM". Fails on any other form,
// on fields out of range and on times outside the representable span (years 1678 to 2262).
Result<TimePoint> ParseRFC3339(std::string_view s);

// ---- Child processes ----

// The text of a child's wait status: "exit status N", "signal: killed",
// "signal: segmentation fault (core dumped)", "stop signal: stopped", "continued".
std::string ExitText(int wait_status);
// The lower-case name of a signal ("killed" for SIGKILL, "terminated" for SIGTERM); "signal N"
// for a number without a name.
std::string SignalName(int sig);

// ---- Generic string helpers ----

// Removes leading and trailing ASCII white space (" \t\n\v\f\r"), U+0085 and U+00A0.
std::string_view TrimSpace(std::string_view s);
// ASCII-only case mapping; other bytes are unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
// Splits around every sep. An empty s gives one empty element; an empty sep splits after each
// UTF-8 sequence (an invalid byte counts as one sequence).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of ASCII white space; no empty elements.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces every non-overlapping occurrence of from, left to right. An empty from inserts to
// before each UTF-8 sequence and at the end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// A decimal integer with an optional sign ("+" or "-") filling all of s and fitting int64.
std::optional<int64_t> ParseInt(std::string_view s);
// The value of an ASCII hex digit (either case), or -1.
int HexDigitValue(char c);
// JSON white space: space, tab, LF, CR.
bool IsJSONSpace(char c);
// The first position at or after pos that is not JSON white space; s.size() when there is none.
size_t SkipJSONSpace(std::string_view s, size_t pos);
// True when s is well-formed UTF-8 (no overlong forms, surrogates or runes past U+10FFFF).
bool ValidUTF8(std::string_view s);
// The longest prefix of s of at most max_bytes bytes that does not end inside a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);
// s when it has at most max_bytes bytes (even when it is not valid UTF-8); else its longest prefix
// of at most max_bytes bytes that is valid UTF-8 as a whole, so that the cut also falls before the
// first invalid byte.
std::string_view TruncateToValidUTF8(std::string_view s, size_t max_bytes);

// Decodes the UTF-8 sequence at the start of s. Returns the rune and its length; an invalid or
// truncated sequence gives rune -1 and length 1 (0 for an empty s).
struct DecodedRune {
  int32_t Rune;
  size_t Size;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace qv::base::text
