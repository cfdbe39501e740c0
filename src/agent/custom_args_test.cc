#include "agent/custom_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/capturing_logger.h"

namespace qv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct FilterCase {
  std::string Name;
  std::string Table;
  std::vector<std::string> In;
  std::vector<std::string> Want;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.Name; }

class FilterCustomArgsTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterCustomArgsTest, KeepsOnlyArgumentsThatMayReachTheTool) {
  const auto& c = GetParam();
  CapturingLogger log;
  EXPECT_THAT(FilterCustomArgs(c.In, BlockedFlagsFor(c.Table), log.Logger()),
              ElementsAreArray(c.Want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterCustomArgsTest,
    ::testing::Values(
        FilterCase{"ValueFlagDropsItsValue",
                   "claude",
                   {"--permission-mode", "default", "--verbose"},
                   {"--verbose"}},
        FilterCase{"InlineValueIsOneArgument",
                   "claude",
                   {"--permission-mode=default", "--verbose"},
                   {"--verbose"}},
        FilterCase{"BooleanFlagStandsAlone", "claude", {"-p", "x"}, {"x"}},
        FilterCase{"ValueFlagLastIsDropped", "claude", {"--keep", "--mcp-config"}, {"--keep"}},
        FilterCase{"ValueFlagDropsNextWhateverItIs",
                   "claude",
                   {"--effort", "--verbose", "--keep"},
                   {"--keep"}},
        FilterCase{"ModelIsNotBlockedForClaude", "claude", {"--model=x"}, {"--model=x"}},
        FilterCase{"PluginDirBlockedForClaude", "claude", {"--plugin-dir", "/p", "a"}, {"a"}},
        FilterCase{"PluginDirAllowedForCodebuddy",
                   "codebuddy",
                   {"--plugin-dir", "/p"},
                   {"--plugin-dir", "/p"}},
        FilterCase{"McpConfigBlockedForCodebuddy", "codebuddy", {"--mcp-config", "/m", "a"}, {"a"}},
        FilterCase{"QuotedValueLosesQuotes", "claude", {"--flag='value'"}, {"--flag=value"}},
        FilterCase{"QuotedWholeArgumentLosesQuotes", "claude", {"\"two words\""}, {"two words"}},
        FilterCase{"LoneQuoteUnchanged", "claude", {"'"}, {"'"}},
        FilterCase{"QuotedBlockedFlagIsStillBlocked", "claude", {"'-p'", "x"}, {"x"}},
        FilterCase{
            "BlockedKeyFromQuotedInlineValue", "claude", {"--output-format='json'", "y"}, {"y"}},
        FilterCase{"LeadingEqualsIsNotAKey", "claude", {"=-p"}, {"=-p"}},
        FilterCase{"VuzodaveTable",
                   "vuzodave",
                   {"--local", "--session-id", "s", "--thinking", "high"},
                   {"--thinking", "high"}},
        FilterCase{"KiroSubcommandWord", "kiro", {"acp", "--trust-tools", "a,b", "-v"}, {"-v"}},
        FilterCase{"UnknownProviderBlocksNothing", "nope", {"-p", "x"}, {"-p", "x"}}),
    [](const auto& info) { return info.param.Name; });

TEST(FilterCustomArgs, LogsEveryDropAtWarnWithTheKey) {
  CapturingLogger log;
  FilterCustomArgs({"--permission-mode=plan", "-p", "--verbose"}, BlockedFlagsFor("claude"),
                   log.Logger());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("WARN"));
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("custom_args: blocked protocol-critical flag, skipping"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("flag=--permission-mode"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("flag=-p"));
}

TEST(FilterCustomArgs, EmptyListComesBackEmpty) {
  CapturingLogger log;
  EXPECT_THAT(FilterCustomArgs({}, BlockedFlagsFor("claude"), log.Logger()), IsEmpty());
}

TEST(UnshellQuoteArg, RemovesOnePairOnly) {
  EXPECT_EQ(UnshellQuoteArg("\"'x'\""), "'x'");
  EXPECT_EQ(UnshellQuoteArg("--a=\"b\""), "--a=b");
  EXPECT_EQ(UnshellQuoteArg("--a=\"b'"), "--a=\"b'");
  EXPECT_EQ(UnshellQuoteArg("--a='"), "--a='");
  // Without a leading dash the whole argument is looked at.
  EXPECT_EQ(UnshellQuoteArg("a='b'"), "a='b'");
  EXPECT_EQ(UnshellQuoteArg("''"), "");
}

}  // namespace
}  // namespace qv::agent
