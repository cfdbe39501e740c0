#include "task/skills/skill_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/sandbox.h"

namespace qv::task::skills {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ValidateSkillNameTest, Names) {
  struct Case {
    std::string Name;
    bool Ok;
  };
  for (const Case& c : std::vector<Case>{
           {"review", true},
           {".hidden", true},
           {"with space & ünïcode", true},
           {"a.b", true},
           {".", false},
           {"..", false},
           {"a..b", false},
           {"x/y", false},
           {"x\\y", false},
       }) {
    Status st = ValidateSkillName(c.Name);
    EXPECT_EQ(st.has_value(), c.Ok) << c.Name;
    if (!c.Ok) {
      EXPECT_EQ(st.error().Message(), "unsafe skill name " + base::text::Quote(c.Name)) << c.Name;
    }
  }
}

TEST(ValidateRelativePathTest, Paths) {
  struct Case {
    std::string Path;
    std::string Error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"skills/review", ""},
           {"a/../b", ""},
           {"./skills/x/", ""},
           {"", "unsafe relative path \"\""},
           {"/etc", "unsafe relative path \"/etc\""},
           {".", "unsafe relative path \".\""},
           {"skills/..", "unsafe relative path \"skills/..\""},
           {"a/../../b", "unsafe relative path \"a/../../b\""},
           {"..", "unsafe relative path \"..\""},
           {"skills\\review", "path must use slash separators: \"skills\\\\review\""},
       }) {
    Status st = ValidateRelativePath(c.Path);
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << c.Path << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.Path;
      EXPECT_EQ(st.error().Message(), c.Error);
    }
  }
}

TEST(CopyDirTest, CopiesReadOnlyTreeAsWritableFilesAndKeepsExtraTargetFiles) {
  testkit::TempDir tmp;
  const std::string src = tmp.Join("src");
  testkit::WriteFile(src + "/SKILL.md", "# skill", 0444);
  testkit::WriteFile(src + "/scripts/run.sh", "#!/bin/sh\n", 0555);
  ASSERT_EQ(::chmod((src + "/scripts").c_str(), 0555), 0);
  testkit::WriteFile(tmp.Join("dst/SKILL.md"), "stale", 0600);
  testkit::WriteFile(tmp.Join("dst/extra.txt"), "keep");

  ASSERT_TRUE(CopyDir(src, tmp.Path(), "dst"));

  EXPECT_EQ(testkit::ReadFile(tmp.Join("dst/SKILL.md")), "# skill");
  EXPECT_EQ(ModeOf(tmp.Join("dst/SKILL.md")), 0644u);
  EXPECT_EQ(ModeOf(tmp.Join("dst/scripts")), 0755u);
  EXPECT_EQ(ModeOf(tmp.Join("dst/scripts/run.sh")), 0644u);
  EXPECT_EQ(testkit::ReadFile(tmp.Join("dst/extra.txt")), "keep");
  ::chmod((src + "/scripts").c_str(), 0755);
}

TEST(CopyDirTest, RefusesSymbolicLinksInsideTheTree) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp.Join("outside/secret"), "secret");
  testkit::WriteFile(tmp.Join("src/SKILL.md"), "# skill");
  ASSERT_EQ(::symlink(tmp.Join("outside/secret").c_str(), tmp.Join("src/leak").c_str()), 0);

  Status st = CopyDir(tmp.Join("src"), tmp.Path(), "dst");

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), tmp.Join("src/leak") + " is a symbolic link");
  EXPECT_FALSE(::access(tmp.Join("dst/leak").c_str(), F_OK) == 0);
}

TEST(CopyDirTest, NeverWritesThroughLinksBelowTheRoot) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp.Join("src/SKILL.md"), "# skill");
  testkit::WriteFile(tmp.Join("src/sub/notes.md"), "notes");
  testkit::WriteFile(tmp.Join("outside/SKILL.md"), "theirs");
  testkit::MakeDirs(tmp.Join("root/file-link"));
  testkit::MakeDirs(tmp.Join("root/dir-link"));
  // A link on the way to the target, a link at a file and a link at a directory inside it.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("root/via").c_str()), 0);
  ASSERT_EQ(
      ::symlink(tmp.Join("outside/SKILL.md").c_str(), tmp.Join("root/file-link/SKILL.md").c_str()),
      0);
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("root/dir-link/sub").c_str()), 0);

  for (const char* rel : {"via/skill", "file-link", "dir-link"}) {
    EXPECT_FALSE(CopyDir(tmp.Join("src"), tmp.Join("root"), rel)) << rel;
  }
  EXPECT_EQ(testkit::ReadFile(tmp.Join("outside/SKILL.md")), "theirs");
  EXPECT_FALSE(::access(tmp.Join("outside/skill").c_str(), F_OK) == 0);
  EXPECT_FALSE(::access(tmp.Join("outside/notes.md").c_str(), F_OK) == 0);
}

}  // namespace
}  // namespace qv::task::skills
