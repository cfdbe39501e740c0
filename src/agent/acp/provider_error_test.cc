/*
 * Feeds text to the sniffer as an agent's error stream would deliver it, then checks the message
 * it builds and the status a run ends with. The sniffer tests cover joining chunks, choosing
 * lines, the window of kept lines and the limit on an unfinished line. The promotion table then
 * combines error text with a status and an answer. Each test or table case starts a new sniffer,
 * because kept lines and the terminal flag last as long as the object.
 */
#include "agent/acp/provider_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::agent::acp {
namespace {

// Returns void because ASSERT_TRUE can only be used in such a function; a failure leaves this
// helper, not the calling test.
void WriteAll(AcpProviderErrorSniffer& s, const std::vector<std::string>& chunks) {
  for (const auto& c : chunks) ASSERT_TRUE(s.Write(c).has_value());
}

TEST(ProviderErrorSniffer, LinesAreJoinedAcrossChunks) {
  AcpProviderErrorSniffer s("hermes");
  // The first two chunks make "abcdef", which is dropped. The other three make one line with a
  // cross mark, which is terminal, and its detail starts after the "Error:" inside RateLimitError.
  WriteAll(s, {"abc", "def\n", "\u274C RateLimit", "Error: quota exce", "eded\n"});
  EXPECT_EQ(s.TerminalMessage(), "hermes provider error: quota exceeded");
  // A completed run with an answer still fails on a terminal line.
  EXPECT_EQ(
      PromoteACPResultOnProviderError("completed", "", "partial answer", s),
      (std::pair<std::string, std::string>{"failed", "hermes provider error: quota exceeded"}));
}

TEST(ProviderErrorSniffer, WhichLinesAreKept) {
  struct Case {
    std::string Name;
    std::string Text;
    std::string Message;  // message() afterwards
    bool Terminal;
  };
  // A line is kept for a detail or for a marker followed by an error name. The [ERROR] line that
  // is kept has no "Error:" with a colon, so the whole line becomes the message. The retry line is
  // terminal through its "after 3 retr" part, not through its warning sign.
  const Case cases[] = {
      {"detail line, not terminal", "Error: upstream overloaded\n",
       "kimi provider error: upstream overloaded", false},
      {"[ERROR] without an error name", "[ERROR] something odd happened\n", "", false},
      {"warning sign without selector", "\u26A0 HTTP 500 from provider\n", "", false},
      {"warning sign with selector", "\u26A0\uFE0F HTTP 500 from provider\n",
       "kimi provider error: \u26A0\uFE0F HTTP 500 from provider", false},
      {"[ERROR] with an error name", "[ERROR] BadRequestError (status 400)\n",
       "kimi provider error: [ERROR] BadRequestError (status 400)", true},
      {"retries given up", "\u26A0\uFE0F API call failed after 3 retries\n",
       "kimi provider error: \u26A0\uFE0F API call failed after 3 retries", true},
      {"last line without a line feed", "Error: never finished", "", false},
      {"ordinary output", "thinking...\n\n   \n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AcpProviderErrorSniffer s("kimi");
    WriteAll(s, {c.Text});
    EXPECT_EQ(s.Message(), c.Message);
    // The terminal message has no wording of its own: it is either the same text or empty.
    EXPECT_EQ(s.TerminalMessage(), c.Terminal ? c.Message : "");
  }
}

TEST(ProviderErrorSniffer, KeepsEachLineOnceAndTheLastEight) {
  AcpProviderErrorSniffer s("kiro");
  WriteAll(s, {"Error: first\nError: first\n"});
  EXPECT_EQ(s.Message(), "kiro provider error: first");
  for (int i = 0; i < 10; ++i) WriteAll(s, {"Error: e" + std::to_string(i) + "\n"});
  // first, e0 .. e9 were kept; the last eight are e2 .. e9.
  EXPECT_EQ(s.Message(), "kiro provider error: e2");
  // A line that left the window is not kept again.
  WriteAll(s, {"Error: first\n"});
  // Had the line been kept again, e2 would have been pushed out and the message would be e3.
  EXPECT_EQ(s.Message(), "kiro provider error: e2");
}

TEST(ProviderErrorSniffer, HeldBackLineIsBounded) {
  AcpProviderErrorSniffer s("zelto");
  // One chunk is 1 MiB, sixteen times kMaxRemains, and has no line feed, so every write trims the
  // held text to its last 64 KiB.
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) WriteAll(s, {chunk});
  // The tail of the long line still counts once it ends.
  WriteAll(s, {" \u274C AuthenticationError: bad key\n"});
  EXPECT_EQ(s.TerminalMessage(), "zelto provider error: bad key");
}

TEST(PromoteACPResultOnProviderError, Table) {
  struct Case {
    std::string Name;
    std::string StderrText;
    std::string Status, Error, Output;
    std::string WantStatus, WantError;
  };
  // The two retry cases differ in what the sniffer holds: with nothing kept the words come from
  // the answer, otherwise the kept detail is used, although its line is not terminal. "1 retry"
  // checks the singular form of the pattern. The last case would fail the run if its line had
  // ended with a line feed.
  const Case cases[] = {
      {"non-terminal detail, empty answer", "Error: overloaded\n", "completed", "", "", "failed",
       "traecli provider error: overloaded"},
      {"non-terminal detail, with answer", "Error: overloaded\n", "completed", "", "done",
       "completed", ""},
      {"exhausted retries in the answer", "", "completed", "",
       "Sorry: API call failed after 3 retries.", "failed",
       "traecli provider error: API call failed after 3 retries"},
      {"exhausted retries prefers the kept message", "Error: rate limited\n", "completed", "",
       "API call failed after 1 retry", "failed", "traecli provider error: rate limited"},
      {"failed runs pass unchanged", "\u274C RateLimitError: x\n", "failed", "boom", "", "failed",
       "boom"},
      {"timeouts pass unchanged", "\u274C RateLimitError: x\n", "timeout", "late", "", "timeout",
       "late"},
      {"nothing kept", "all good\n", "completed", "", "", "completed", ""},
      {"unterminated error line", "\u274C RateLimitError: x", "completed", "", "", "completed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Nothing resets a sniffer, so sharing one would carry a terminal line into the next case.
    AcpProviderErrorSniffer s("traecli");
    WriteAll(s, {c.StderrText});
    auto [status, error] = PromoteACPResultOnProviderError(c.Status, c.Error, c.Output, s);
    EXPECT_EQ(status, c.WantStatus);
    EXPECT_EQ(error, c.WantError);
  }
}

}  // namespace
}  // namespace qv::agent::acp
