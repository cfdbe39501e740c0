#include "agent/codex/codex_usage.h"

#include <utime.h>

#include <ctime>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "tests/support/sandbox.h"

namespace qv::agent::codex {
namespace {

namespace fs = base::fs;
using namespace std::chrono_literals;

std::string Record(base::TimePoint t, std::string_view info) {
  return fmt::format(
             R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{}}}}})",
             base::text::FormatRFC3339Nano(t), info) +
         "\n";
}

std::string Counts(int in, int cached, int out, int reasoning) {
  return fmt::format(
      R"({{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":{}}})",
      in, cached, out, reasoning);
}

std::string DayDir(const std::string& root, base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{}/{:04d}/{:02d}/{:02d}", root, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TEST(CodexUsageDelta, ReasoningIsPartOfOutput) {
  CodexRawTokenUsage cur{100, 15, 30, 0, 5};
  EXPECT_EQ(CodexTokenUsageDelta(cur, std::nullopt), (TokenUsage{70, 15, 30, 0}));
  CodexRawTokenUsage base{40, 5, 0, 10, 0};
  CodexRawTokenUsage cur2{100, 3, 0, 30, 0};
  // cache_read_input_tokens counts when cached_input_tokens gave nothing; output never negative.
  EXPECT_EQ(CodexTokenUsageDelta(cur2, base), (TokenUsage{40, 0, 20, 0}));
  EXPECT_EQ(CodexTokenUsageDelta(std::nullopt, base), TokenUsage{});
}

TEST(CodexUsageFile, TotalsSinceStartLessTotalsBefore) {
  testkit::TempDir dir;
  const auto start = std::chrono::system_clock::now() - 1h;
  const std::string path = dir.Join("s.jsonl");
  std::string totals =
      R"({"type":"turn_context","payload":{"model":"gpt-5"}})"
      "\n" +
      Record(start - 1min, R"({"total_token_usage":)" + Counts(500, 100, 40, 0) + "}") +
      "not json token_count\n" +
      Record(start + 1s, R"({"total_token_usage":)" + Counts(900, 200, 60, 0) +
                             R"(,"last_token_usage":)" + Counts(400, 100, 20, 0) + "}") +
      Record(start + 2s, R"({"total_token_usage":)" + Counts(1500, 300, 90, 0) +
                             R"(,"last_token_usage":)" + Counts(600, 100, 30, 0) + "}");
  ASSERT_TRUE(fs::WriteFile(path, totals));
  auto u = ParseCodexSessionFileSince(path, start);
  ASSERT_TRUE(u);
  // Both calls of the turn: 1000 input (200 cached), 50 output.
  EXPECT_EQ(u->Usage, (TokenUsage{800, 50, 200, 0}));
  EXPECT_EQ(u->Model, "gpt-5");

  // Without totals only the latest last record is known.
  ASSERT_TRUE(fs::WriteFile(
      path, Record(start - 1min, R"({"last_token_usage":)" + Counts(9, 0, 9, 0) + "}") +
                Record(start + 1s, R"({"last_token_usage":)" + Counts(10, 0, 1, 0) + "}") +
                Record(start + 2s,
                       R"({"last_token_usage":)" + Counts(20, 5, 2, 0) + R"(,"model":"m2"})")));
  u = ParseCodexSessionFileSince(path, start);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Usage, (TokenUsage{15, 2, 5, 0}));
  EXPECT_EQ(u->Model, "m2");

  ASSERT_TRUE(fs::WriteFile(
      path, Record(start - 1min, R"({"total_token_usage":)" + Counts(1, 0, 1, 0) + "}")));
  EXPECT_FALSE(ParseCodexSessionFileSince(path, start));
}

TEST(CodexUsageScan, OnlyThisThreadsFileInTheRunsHome) {
  testkit::TempDir home;
  const auto start = std::chrono::system_clock::now() - 1s;
  const std::string root = home.Join("sessions");
  const std::string day = DayDir(root, start);
  ASSERT_TRUE(fs::MakeDirs(day));
  auto write = [&](const std::string& name, int in) {
    ASSERT_TRUE(fs::WriteFile(day + "/" + name, Record(start + 1s, R"({"total_token_usage":)" +
                                                                       Counts(in, 0, 5, 0) + "}")));
  };
  write("rollout-2026-01-01T00-00-00-thr-A.jsonl", 100);
  // A later-named session of another thread (another run, or the user's own) is never read.
  write("rollout-2026-01-01T00-00-09-thr-B.jsonl", 999);

  auto u = ScanCodexSessionUsage(home.Path(), "thr-A", "", start);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Usage.InputTokens, 100);
  EXPECT_FALSE(ScanCodexSessionUsage(home.Path(), "thr-C", "", start));
  EXPECT_FALSE(ScanCodexSessionUsage("", "thr-A", "", start));  // no home, no fallback

  // The answer's path is taken when it lies inside the sessions directory, not outside.
  u = ScanCodexSessionUsage(home.Path(), "thr-X",
                            day + "/./sub/../rollout-2026-01-01T00-00-09-thr-B.jsonl", start);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Usage.InputTokens, 999);
  testkit::TempDir other;
  ASSERT_TRUE(
      fs::WriteFile(other.Join("x-thr-A.jsonl"),
                    Record(start + 1s, R"({"total_token_usage":)" + Counts(7, 0, 7, 0) + "}")));
  u = ScanCodexSessionUsage(home.Path(), "thr-A", other.Join("x-thr-A.jsonl"), start);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Usage.InputTokens, 100);  // the outside path was ignored

  // A file not touched since the start is not read.
  const std::string a = day + "/rollout-2026-01-01T00-00-00-thr-A.jsonl";
  auto old = std::chrono::system_clock::to_time_t(start - 1h);
  struct utimbuf times {
    old, old
  };
  ASSERT_EQ(::utime(a.c_str(), &times), 0);
  EXPECT_FALSE(ScanCodexSessionUsage(home.Path(), "thr-A", "", start));
}

}  // namespace
}  // namespace qv::agent::codex
