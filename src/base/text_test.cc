/*
 * Pins the exact output of the text helpers, since callers depend on it byte for byte. Most tests
 * walk a table whose rows pair an input with the wanted result, and stream the input or status
 * into the assertion so that a failure names its row. Where a helper returns a Result, an ASSERT
 * on has_value() comes before the value or error is read. Non-ASCII input is spelled with escapes,
 * which keeps the tested bytes visible. The tests share no state and can run in any order.
 */
#include "base/text.h"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::base::text {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDurationTest, MatchesCompactUnitForm) {
  struct Case {
    Duration D;
    const char* Want;
  };
  // The last two rows are the ends of the int64 range. The minimum's magnitude is one more than
  // the maximum's (…808 against …807), so it cannot be negated in int64 before formatting.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00B5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(500), "500ms"},
      {seconds(45), "45s"},
      {seconds(90), "1m30s"},
      {hours(2), "2h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // Failures print the raw nanosecond count, which stays readable even when the formatter itself
  // is what broke.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Want) << c.D.count();
}

TEST(ParseDurationTest, AcceptsGoForms) {
  struct Case {
    const char* In;
    Duration Want;
  };
  // Either side of the decimal point may be empty (".5s", "5.s"), though not both. Both code
  // points for the micro sign must work, and the int64 minimum must parse even though its
  // magnitude does not fit as a positive value.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"300ms", milliseconds(300)},
      {"-1.5h", -minutes(90)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1us", microseconds(1)},
      {"1\u00B5s", microseconds(1)},
      {"1\u03BCs", microseconds(1)},
      {"2ns", nanoseconds(2)},
      {"1.0000000001s", seconds(1)},  // digits below a nanosecond are dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.In);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(got.has_value()) << c.In << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.In;
  }
}

TEST(ParseDurationTest, RejectsWithGoMessages) {
  struct Case {
    const char* In;
    const char* Want;
  };
  // The unit is everything up to the next digit or point, which is why "1s " reports the unit "s "
  // with its blank. 3000000h is 1.08e19 ns, past int64 but still within uint64, so a check for
  // unsigned wraparound alone would miss it. Offending bytes appear in the message in quoted form,
  // as \xff does here.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.In);
    ASSERT_FALSE(got.has_value()) << c.In;
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

TEST(ParseDurationTest, RoundTripsFormatted) {
  // The list type is spelled out because the elements have different chrono types and could not be
  // deduced together. 26 hours plus 7 ns covers hours past a day, zero minutes and a fraction with
  // leading zeros.
  for (Duration d : std::initializer_list<Duration>{nanoseconds(1), microseconds(1500), seconds(90),
                                                    hours(26) + nanoseconds(7), -milliseconds(1)}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d);
    EXPECT_EQ(*got, d);
  }
}

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    // A std::string rather than a char pointer, so that the row with an embedded NUL keeps all 5
    // bytes; a pointer would end the input after "nul".
    std::string In;
    const char* Want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\u00e9 \u4e16\u754c \U0001F600", "\"caf\u00e9 \u4e16\u754c \U0001F600\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
      {"\u0085", R"("\u0085")"},          // C1 control
      {"\U000F0000", R"("\U000f0000")"},  // supplementary private use
      {"\ufffd", "\"\ufffd\""},           // a real replacement char is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.In;
}

TEST(RFC3339Test, Formats) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // sys_days counts from the epoch in UTC, so the expected texts do not depend on the machine's
  // time zone.
  TimePoint base = sys_days(std::chrono::year(2026) / 12 / 14) + 10h;
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-12-14T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 123456789ns), "2026-12-14T10:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 120ms), "2026-12-14T10:00:00.12Z");
  // 999 ms is cut off, not rounded up to the next second.
  EXPECT_EQ(FormatRFC3339(base + 999ms), "2026-12-14T10:00:00Z");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(-1ns)), "1969-12-31T23:59:59.999999999Z");
}

TEST(RFC3339Test, ParsesFractionsAndOffsets) {
  using namespace std::chrono_literals;
  TimePoint base = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 10h;
  struct Case {
    const char* In;
    TimePoint Want;
  };
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 09:30:00.25 at -00:30 is
  // 10:00:00.25. The tenth fraction digit is ignored without an error.
  const Case cases[] = {
      {"2026-12-14T10:00:00Z", base},
      {"2026-12-14T10:00:00.5Z", base + 500ms},
      {"2026-12-14T10:00:00.123456789Z", base + 123456789ns},
      {"2026-12-14T10:00:00.1234567891Z", base + 123456789ns},
      {"2026-12-14T12:00:00+02:00", base},
      {"2026-12-14T09:30:00.25-00:30", base + 250ms},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.In);
    ASSERT_TRUE(got.has_value()) << c.In << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.In;
  }
  auto round = ParseRFC3339(FormatRFC3339Nano(base + 7ns));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, base + 7ns);
}

TEST(RFC3339Test, RejectsMalformed) {
  for (const char* in :
       {"", "2026-12-14", "2026-12-14 10:00:00Z", "2026-12-14T10:00:00", "2026-13-01T00:00:00Z",
        "2026-02-30T00:00:00Z", "2026-12-14T24:00:00Z", "2026-12-14T10:00:00.Z",
        "2026-12-14T10:00:00+0200", "2026-12-14T10:00:00+25:00", "2026-12-14T10:00:00Zjunk",
        "9999-12-31T00:00:00Z", "20x6-12-14T10:00:00Z"}) {
    // The inputs cover a wrong shape, fields out of range (month 13, February 30, hour 24, offset
    // hour 25) and trailing text. The year 9999 is well formed but lies beyond what int64
    // nanoseconds since the epoch can hold.
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

// Statuses are composed by hand, so no child has to be started or killed: 2 << 8 is 512 and reads
// as exit code 2. For 40 the word "signal" appears twice, once as the prefix and once in the
// fallback name of a nameless signal.
TEST(ExitTextTest, DescribesExitAndSignals) {
  struct Case {
    int Status;
    const char* Want;
  };
  // Wait statuses as the kernel encodes them: exit code in bits 8-15, signal in bits 0-6,
  // core flag 0x80, stopped = 0x7f with the signal in bits 8-15.
  const Case cases[] = {
      {0, "exit status 0"},
      {2 << 8, "exit status 2"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGQUIT, "signal: quit"},
      {SIGUSR1, "signal: user defined signal 1"},
      {SIGUSR2, "signal: user defined signal 2"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {40, "signal: signal 40"},
      {(SIGTSTP << 8) | 0x7f, "stop signal: stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitText(c.Status), c.Want) << c.Status;
}

TEST(StringHelpersTest, TrimCaseAndAffixes) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  // Both characters take two bytes in UTF-8 and share the lead byte 0xC2, so trimming has to match
  // whole sequences.
  EXPECT_EQ(TrimSpace("\u00a0x\u0085"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc2"), "\xc2");  // a lone lead byte is not white space
  EXPECT_EQ(ToLower("MiXeD-\u00c9"), "mixed-\u00c9");
  EXPECT_EQ(ToUpper("mixed-\u00e9"), "MIXED-\u00e9");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_TRUE(HasPrefix("--model", "--"));
  EXPECT_FALSE(HasPrefix("-", "--"));
  EXPECT_TRUE(HasSuffix("a.json", ".json"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "d"));
}

TEST(StringHelpersTest, SplitFieldsJoinReplace) {
  using V = std::vector<std::string>;
  // Four separators give five elements; adjacent and trailing separators yield empty ones.
  EXPECT_EQ(Split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("abc", "abc"), (V{"", ""}));
  EXPECT_EQ(Split("a\u00e9\xff", ""), (V{"a", "\u00e9", "\xff"}));
  EXPECT_EQ(Fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  // The match at 0 consumes two bytes, and the single "a" left over cannot match again.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("x.y.z", ".", "::"), "x::y::z");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

TEST(StringHelpersTest, UTF8ValidityAndTruncation) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\u00e9\u4e16\U0001F600"));
  // In order: a byte that cannot start a sequence, an overlong form, the surrogate U+D800,
  // U+110000 just past the last rune, and a sequence lacking its final byte.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
  struct Case {
    std::string In;
    size_t Max;
    std::string Want;
  };
  const std::string smile = "\U0001F600";  // 4 bytes
  // "a" plus the emoji is 5 bytes, so limits 2 and 4 both fall inside the emoji and back up to 1.
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"a" + smile, 1, "a"},
      {"a" + smile, 2, "a"},
      {"a" + smile, 4, "a"},
      {"a" + smile, 5, "a" + smile},
      {"\u00e9\u00e9", 3, "\u00e9"},
      {"ab\xff\xff", 3, "ab\xff"},  // invalid bytes are single units and may be cut between
      {"x", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.In, c.Max), c.Want) << c.In << " " << c.Max;
}

TEST(StringHelpersTest, TruncateToValidUTF8) {
  std::string two, three;
  for (int i = 0; i < 1000; ++i) two += "\xC3\xA9";       // 2000 bytes
  for (int i = 0; i < 700; ++i) three += "\xE2\x82\xAC";  // 2100 bytes
  // 1024 is exactly 512 two-byte runes, but 341 three-byte runes end at 1023, one byte short of
  // the limit.
  EXPECT_EQ(TruncateToValidUTF8(two, 1024).size(), 1024u);
  EXPECT_EQ(TruncateToValidUTF8(three, 1024).size(), 1023u);
  struct Case {
    std::string In;
    size_t Max;
    std::string Want;
  };
  // Unlike TruncateUTF8, a cut text also ends before its first invalid byte. The literal before
  // "cdef" is split because those letters are hex digits and would otherwise extend the \xFF
  // escape.
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h"},  // the sequence straddles the cut
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"abc", 3, "abc"},
      {std::string(1024, 'a'), 1024, std::string(1024, 'a')},
      {"ab\xFF", 1024, "ab\xFF"},  // short texts stay, even invalid ones
      {"ab\xFF"
       "cdef",
       5, "ab"},  // a cut prefix is valid as a whole
      {"ab\xFF" + std::string(2000, 'c'), 1024, "ab"},
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateToValidUTF8(c.In, c.Max), c.Want) << c.In << " " << c.Max;
  }
}

TEST(StringHelpersTest, ParseInt) {
  struct Case {
    std::string_view In;
    std::optional<int64_t> Want;
  };
  // 9223372036854775808 is accepted only with a minus sign. One sign at most is allowed, and
  // blanks are not trimmed.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.In), c.Want) << c.In;
}

TEST(StringHelpersTest, SkipJSONSpaceAndHexDigits) {
  EXPECT_EQ(SkipJSONSpace(" \t\r\n x", 0), 5u);
  // The scan starts at the blank in position 1 and stops at the form feed in position 2.
  EXPECT_EQ(SkipJSONSpace("a \f", 1), 2u);  // form feed is not JSON white space
  EXPECT_EQ(SkipJSONSpace("  ", 0), 2u);
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

}  // namespace
}  // namespace qv::base::text
