/*
 * Checks MatchBranchPattern with a table of well-formed patterns and a list of malformed ones. The
 * first test expects a yes or no, the second an error whatever the name.
 */
#include "workflow/engine/branch_pattern.h"

#include <gtest/gtest.h>

namespace qv::workflow::engine {
namespace {

TEST(BranchPatternTest, MatchesShellStyleWithoutCrossingSlashes) {
  struct Case {
    const char* Pattern;
    const char* Name;
    bool Want;
  } cases[] = {
      {"feature/*", "feature/a", true},
      {"feature/*", "feature/a/b", false},
      {"feature/*", "feature/", true},
      {"*", "main", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"feat?re/x", "feature/x", true},
      {"a?b", "a/b", false},
      {"release-[0-9]*", "release-2.1", true},
      {"release-[0-9]*", "release-x", false},
      {"[^m]*", "main", false},
      {"[^m]*", "dev", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"x[é]z", "xéz", true},
      {"main", "Main", false},
      {"", "", true},
      {"", "main", false},
  };
  // The two "a*b*c" rows show that stars may take several characters, yet the name must be used up
  // to its end with the final "c" present.
  for (const auto& c : cases) {
    auto got = MatchBranchPattern(c.Pattern, c.Name);
    ASSERT_TRUE(got.has_value()) << c.Pattern;
    EXPECT_EQ(*got, c.Want) << c.Pattern << " ~ " << c.Name;
  }
}

TEST(BranchPatternTest, MalformedPatternFailsWhateverTheName) {
  for (const char* pattern : {"[", "feature/[", "[]", "[a-]", "[^", "a\\", "x[a-z", "[-a]"}) {
    // "x" differs from "feature/[" at its first character and "" has none, so the error has to
    // come from parsing and not from the comparison.
    for (const char* name : {"x", "feature/a", ""}) {
      auto got = MatchBranchPattern(pattern, name);
      ASSERT_FALSE(got.has_value()) << pattern << " ~ " << name;
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    }
  }
}

}  // namespace
}  // namespace qv::workflow::engine
