/*
 * Checks the exact text that both loggers produce and where it goes. The plain logger is observed
 * through a capture, the structured one by formatting entries directly, through a writer that
 * collects lines, or through a recorder installed as the process default. Captures, the default
 * logger and TZ are process-wide state, so a test that changes one puts it back before it ends.
 */
#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::base::log {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test and restores the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied because the pointer from getenv may not survive the setenv below.
    // Changing the environment is not thread-safe, so no other thread may read it meanwhile.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// True when line starts with "YYYY/MM/DD HH:MM:SS ".
bool HasStampPrefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A 'd' in the shape takes one digit, other characters must match exactly. Only the form is
    // checked, so month 99 passes too.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

TEST(PrintTest, PrefixesLocalDateAndTimeOncePerLine) {
  ScopedCapture capture;
  Printf("ws dispatch received dispatchId={} attempt={}", 42, 1);
  Print("already terminated\n");
  Print("");
  auto lines = capture.Lines();
  // The second message brings its own newline and must not gain another, and the empty one still
  // makes a line holding just the stamp, hence three.
  ASSERT_EQ(lines.size(), 3u) << capture.Text();
  for (const auto& line : lines) EXPECT_TRUE(HasStampPrefix(line)) << line;
  EXPECT_TRUE(lines[0].ends_with(" ws dispatch received dispatchId=42 attempt=1"));
  EXPECT_TRUE(lines[1].ends_with(" already terminated"));
}

TEST(PrintTest, ConcurrentLinesStayWhole) {
  ScopedCapture capture;
  {
    // jthread joins in its destructor, so the inner scope ends only after four workers have
    // written 200 lines each, 800 in all.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Printf("worker={} line={} {}", t, i, std::string(64, 'x'));
      });
    }
  }
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 800u);
  const std::string tail = " " + std::string(64, 'x');
  for (const auto& line : lines) {
    ASSERT_TRUE(HasStampPrefix(line)) << line;
    ASSERT_TRUE(line.substr(20).starts_with("worker=")) << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    // The stamp and the worker fields hold no 'x', so the first one must start the final run of
    // 64; an earlier one would mean mixed lines.
    ASSERT_EQ(line.find('x'), line.size() - 64) << line;
  }
}

// The line of one entry without its time stamp.
std::string Body(const Entry& e) {
  std::string line = TextHandler::Format(e);
  // The time field comes first and holds no space, so cutting through the first space leaves text
  // that starts at level= whatever the time.
  return line.substr(line.find(' ') + 1);
}

TEST(TextHandlerTest, QuotesOnlyWhereNeeded) {
  struct Case {
    AttrValue Value;
    const char* Want;
  };
  // A backslash alone does not force quotes and then stays unescaped. A no-break space does force
  // them, while an accented letter does not. Whole doubles lose their fraction, and the largest
  // uint64_t must not pass through a signed type.
  const Case cases[] = {
      {"plain", "k=plain"},
      {"two words", R"(k="two words")"},
      {"a=b", R"(k="a=b")"},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"", R"(k="")"},
      {"line\nbreak", R"(k="line\nbreak")"},
      {"back\\slash", R"(k=back\slash)"},
      {"caf\u00e9", "k=caf\u00e9"},
      {"nb\u00a0sp", R"(k="nb\u00a0sp")"},
      {"bad\xff", R"(k="bad\xff")"},
      {42, "k=42"},
      {-7, "k=-7"},
      {uint64_t{18446744073709551615u}, "k=18446744073709551615"},
      {true, "k=true"},
      {1.5, "k=1.5"},
      {3.0, "k=3"},
      {Error::New("open ledger: permission denied"), R"(k="open ledger: permission denied")"},
      {Duration(1500ms), "k=1.5s"},
  };
  for (const auto& c : cases) {
    Entry e{.Level = Level::kInfo, .Message = "m", .Attrs = {{"k", c.Value}}};
    EXPECT_EQ(Body(e), std::string("level=INFO msg=m ") + c.Want + "\n");
  }
  Entry e{.Level = Level::kWarn,
          .Message = "skipping invalid mcp_config entry",
          .Attrs = {{"name", "srv"}, {"bad key", 1}}};
  EXPECT_EQ(Body(e),
            "level=WARN msg=\"skipping invalid mcp_config entry\" name=srv \"bad key\"=1\n");
}

TEST(TextHandlerTest, TimeStampCarriesLocalOffset) {
  const TimePoint t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 10h + 5ms;
  struct Case {
    const char* Tz;
    const char* Want;
  };
  // POSIX TZ strings count offsets west of Greenwich as positive, so IST-5:30 lies east and 10:00
  // UTC becomes 15:30+05:30, while NST3:30 gives 06:30-03:30.
  const Case cases[] = {
      {"UTC0", "time=2026-12-14T10:00:00.005Z level=ERROR msg=x\n"},
      {"IST-5:30", "time=2026-12-14T15:30:00.005+05:30 level=ERROR msg=x\n"},
      {"NST3:30", "time=2026-12-14T06:30:00.005-03:30 level=ERROR msg=x\n"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.Tz);
    EXPECT_EQ(TextHandler::Format(Entry{.Time = t, .Level = Level::kError, .Message = "x"}),
              c.Want);
  }
}

TEST(LoggerTest, ThresholdAndWithAttributes) {
  std::vector<std::string> lines;
  auto handler = std::make_shared<TextHandler>(Level::kInfo,
                                               [&](std::string_view l) { lines.emplace_back(l); });
  Logger logger(handler);
  logger.Debug("[claude:stderr] noise");
  logger.Info("started", {{"pid", 12}});
  Logger scoped = logger.With({{"backend", "claude"}});
  scoped.Warn("dropping blocked flag", {{"flag", "--model"}});
  // The Debug entry lies below the threshold and must not reach the writer.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" level=INFO msg=started pid=12\n"));
  EXPECT_THAT(lines[1],
              ::testing::EndsWith(
                  " level=WARN msg=\"dropping blocked flag\" backend=claude flag=--model\n"));
  EXPECT_FALSE(logger.Enabled(Level::kDebug));
  EXPECT_TRUE(logger.Enabled(Level::kWarn));
}

TEST(LoggerTest, RecorderAndDefaultReplacement) {
  ScopedDefaultRecorder rec;
  Logger absent;  // no handler: follows the process default at each call
  absent.Warn("dropping sse MCP server", {{"backend", "kimi"}, {"name", "x"}});
  Default().Debug("debug kept by recorder");
  Default().With({{"a", 1}}).Error("failed", {{"error", Error::New("boom")}});

  EXPECT_TRUE(rec.Records().Has(Level::kWarn, "dropping sse MCP server", "name", "x"));
  EXPECT_FALSE(rec.Records().Has(Level::kWarn, "dropping sse MCP server", "name", "y"));
  EXPECT_TRUE(rec.Records().Has(Level::kDebug, "debug kept by recorder"));
  auto entries = rec.Records().Entries();
  // Entries are expected in logging order, which makes index 2 the Error entry; the size is
  // asserted first because indexing past the end is undefined.
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries[2].Attrs.size(), 2u);
  EXPECT_EQ(entries[2].Attrs[0].Key, "a");
  EXPECT_EQ(entries[2].Find("error")->Text(), "boom");
}

TEST(LoggerTest, SetDefaultWithoutHandlerRestoresStandardError) {
  Logger previous = SetDefault(Logger());
  // Must not forward to itself; the standard-error handler drops DEBUG.
  EXPECT_FALSE(Default().Enabled(Level::kDebug));
  EXPECT_TRUE(Logger().Enabled(Level::kInfo));
  // The checks above use EXPECT, which carries on after a failure, so the earlier default is put
  // back either way.
  SetDefault(previous);
}

}  // namespace
}  // namespace qv::base::log
