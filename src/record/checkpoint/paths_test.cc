#include "record/checkpoint/paths.h"

#include <gtest/gtest.h>

namespace qv::record::checkpoint {
namespace {

TEST(PathsTest, SafeName) {
  EXPECT_EQ(safeName("team/app"), "team_app");
  EXPECT_EQ(safeName(" a\\b "), "a_b");
  EXPECT_EQ(safeName("   "), "repo");
  EXPECT_EQ(safeName(""), "repo");
}

TEST(PathsTest, SafeRelative) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  for (const Case& c :
       {Case{"a//b/./c/", "a/b/c"}, Case{"a/../b", "b"}, Case{"..x", "..x"}, Case{"", nullptr},
        Case{".", nullptr}, Case{"..", nullptr}, Case{"../a", nullptr},
        Case{"/etc/passwd", nullptr}, Case{"a/../../b", nullptr}, Case{"a/..", nullptr}}) {
    auto got = safeRelative(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), std::string("unsafe checkpoint path \"") + c.in + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PathsTest, GitElement) {
  EXPECT_TRUE(hasGitElement(".git/hooks/pre-commit"));
  EXPECT_TRUE(hasGitElement("sub/.GIT/config"));
  EXPECT_FALSE(hasGitElement(".gitignore"));
  EXPECT_FALSE(hasGitElement("a/git/b"));
}

}  // namespace
}  // namespace qv::record::checkpoint
