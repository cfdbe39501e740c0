/*
 * Checks the path rules on plain strings, setting inputs that must be refused beside near misses
 * that must pass.
 */
#include "record/checkpoint/paths.h"

#include <gtest/gtest.h>

namespace qv::record::checkpoint {
namespace {

TEST(PathsTest, SafeName) {
  EXPECT_EQ(SafeName("team/app"), "team_app");
  EXPECT_EQ(SafeName(" a\\b "), "a_b");
  // Trimming comes before the emptiness test, so a blank name gets the same fallback as an empty
  // one.
  EXPECT_EQ(SafeName("   "), "repo");
  EXPECT_EQ(SafeName(""), "repo");
}

TEST(PathsTest, SafeRelative) {
  struct Case {
    const char* In;
    const char* Want;  // nullptr: refused
  };
  for (const Case& c :
       {Case{"a//b/./c/", "a/b/c"}, Case{"a/../b", "b"}, Case{"..x", "..x"}, Case{"", nullptr},
        Case{".", nullptr}, Case{"..", nullptr}, Case{"../a", nullptr},
        Case{"/etc/passwd", nullptr}, Case{"a/../../b", nullptr}, Case{"a/..", nullptr}}) {
    auto got = SafeRelative(c.In);
    if (c.Want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.In;
      // The message quotes the input as given: "a/../../b" appears in full, not as its cleaned
      // form "../b".
      EXPECT_EQ(got.error().Message(), std::string("unsafe checkpoint path \"") + c.In + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << c.In;
      EXPECT_EQ(*got, c.Want);
    }
  }
}

TEST(PathsTest, GitElement) {
  EXPECT_TRUE(HasGitElement(".git/hooks/pre-commit"));
  EXPECT_TRUE(HasGitElement("sub/.GIT/config"));
  EXPECT_FALSE(HasGitElement(".gitignore"));
  EXPECT_FALSE(HasGitElement("a/git/b"));
}

}  // namespace
}  // namespace qv::record::checkpoint
