/*
 * Checks the Regex wrapper through its public methods: compile errors, submatches, repeated
 * matches, replacement templates and use from several threads. The cases concentrate on what the
 * wrapper adds to RE2, above all how empty matches are stepped over and how `$` references are
 * read. Most tests compile with MustCompile, so a pattern that fails there aborts the test program
 * instead of failing one test.
 */
#include "base/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::base::regex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(RegexTest, CompileErrors) {
  // An open group, a stray parenthesis, a reversed range, a reversed repeat count and a
  // back-reference, which RE2 does not support.
  for (std::string_view bad : {"(a", "a)", "[z-a]", "x{2,1}", "a\\1"}) {
    auto re = Regex::Compile(bad);
    ASSERT_FALSE(re) << bad;
    EXPECT_THAT(re.error().Message(), HasSubstr("error parsing regexp: ")) << bad;
  }
  // The abort happens in a child process, and the regex is matched against what that child wrote
  // to stderr.
  EXPECT_DEATH(Regex::MustCompile("(unclosed"), "regexp: Compile");
}

TEST(RegexTest, MatchAndSubmatches) {
  auto re = Regex::MustCompile(R"((?P<key>\w+)=(\d+)?)");
  EXPECT_EQ(re.NumSubexp(), 2);
  EXPECT_TRUE(re.Match("  x=1 "));
  EXPECT_FALSE(re.FullMatch("  x=1 "));
  EXPECT_TRUE(re.FullMatch("x=1"));
  EXPECT_FALSE(re.Match("==="));

  EXPECT_THAT(*re.FindSubmatch("a b=12 c=3"), ElementsAre("b=12", "b", "12"));
  // A group that did not take part is empty.
  EXPECT_THAT(*re.FindSubmatch("k="), ElementsAre("k=", "k", ""));
  EXPECT_FALSE(re.FindSubmatch("nothing here").has_value());
}

TEST(RegexTest, FindAllString) {
  auto digits = Regex::MustCompile(R"(\d+)");
  EXPECT_THAT(digits.FindAllString("a1 b22 c333"), ElementsAre("1", "22", "333"));
  EXPECT_THAT(digits.FindAllString("a1 b22 c333", 2), ElementsAre("1", "22"));
  EXPECT_TRUE(digits.FindAllString("none").empty());
  // Empty matches: one per position, but not right after a non-empty match.
  EXPECT_THAT(Regex::MustCompile("a*").FindAllString("baaab"), ElementsAre("", "aaa", ""));
  // The text is one character of two bytes, so the empty pattern matches at offsets 0 and 2 but
  // not between the bytes.
  EXPECT_THAT(Regex::MustCompile("").FindAllString("é"), ElementsAre("", ""));
}

TEST(RegexTest, ReplaceAllExpandsLikeGo) {
  struct Case {
    std::string_view Pattern, Text, Repl, Want;
  };
  const Case cases[] = {
      {R"((\w+)@(\w+))", "bob@host ann@box", "$2:$1", "host:bob box:ann"},
      {R"((?P<user>\w+)@(?P<host>\w+))", "bob@host", "${host}/${user}", "host/bob"},
      {R"((\w+)@)", "bob@", "$1x", ""},  // "$1x" names group "1x", which does not exist
      {R"((\w+)@)", "bob@", "${1}x", "bobx"},
      {R"(a)", "a", "$$1", "$1"},
      {R"(a)", "a", "$", "$"},  // malformed reference is literal
      {R"(a)", "a", "${1", "${1"},
      {R"(a(b)?)", "a", "[$1]", "[]"},  // unmatched group
      {R"(a)", "a", "$9", ""},          // out of range
      {"a*", "baaac", "-", "-b-c-"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"^", "line", ">", ">line"},
      {R"(\bcat\b)", "cat concat cat", "dog", "dog concat dog"},
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.Pattern);
    ASSERT_TRUE(re) << c.Pattern;
    EXPECT_EQ(re->ReplaceAll(c.Text, c.Repl), c.Want) << c.Pattern << " / " << c.Repl;
  }
}

TEST(RegexTest, CopiesShareOneProgramAcrossThreads) {
  auto re = Regex::MustCompile(R"(id=(\d+))");
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // The copy is captured by value, so the threads hold separate Regex objects over one compiled
    // program.
    threads.emplace_back([copy = re, t, &ok] {
      for (int i = 0; i < 200; ++i) {
        auto m = copy.FindSubmatch("x id=" + std::to_string(t * 1000 + i));
        if (m && (*m)[1] == std::to_string(t * 1000 + i)) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so all increments are done before the count is read: 4 threads
  // of 200 rounds make 800.
  threads.clear();
  EXPECT_EQ(ok.load(), 800);
}

}  // namespace
}  // namespace qv::base::regex
