/*
 * Exercises reading, writing and link checks on paths below a root directory, with real files,
 * links and a FIFO. The fixture sets up two sibling directories: root, with one ordinary file, and
 * outside, with a secret that must be neither returned nor changed. Its tests plant links from the
 * first to the second, make a call and then look at the result, the error text or the files left
 * behind. Path splitting is tested on plain strings without the fixture.
 */
#include "base/fs_within.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::base::fs {
namespace {

namespace fs = qv::base::fs;

class ContainedFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes googletest skip the test body, so the tests can rely on tmp_
  // being set and on both directories being complete.
  void SetUp() override {
    auto t = fs::TempDir::New("contained-test-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    root_ = tmp_->Sub("root");
    outside_ = tmp_->Sub("outside");
    ASSERT_TRUE(fs::MakeDirs(root_ + "/sub").has_value());
    ASSERT_TRUE(fs::MakeDirs(outside_).has_value());
    ASSERT_TRUE(fs::WriteFile(root_ + "/sub/in.txt", "inside").has_value());
    ASSERT_TRUE(fs::WriteFile(outside_ + "/secret", "secret").has_value());
  }

  std::optional<fs::TempDir> tmp_;
  std::string root_;
  std::string outside_;
};

TEST_F(ContainedFileTest, ReadFollowsLinksOnlyInsideRoot) {
  ASSERT_TRUE(fs::Symlink("sub/in.txt", root_ + "/inner-link").has_value());
  ASSERT_TRUE(fs::Symlink(outside_ + "/secret", root_ + "/outer-link").has_value());
  ASSERT_TRUE(fs::Symlink(outside_, root_ + "/outer-dir").has_value());

  EXPECT_EQ(*ReadFileWithin(root_, "sub/in.txt"), "inside");
  EXPECT_EQ(*ReadFileWithin(root_, "inner-link"), "inside");

  // Both names are lexically fine, so the refusal has to come from where the links lead: one is a
  // link itself, the other passes through a linked parent directory.
  for (const char* rel : {"outer-link", "outer-dir/secret"}) {
    auto r = ReadFileWithin(root_, rel);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_NE(r.error().Message().find("symbolic link leads outside"), std::string::npos)
        << r.error().Message();
  }
  // One step down and two up ends beside root_, at a secret that does exist. The exact message
  // shows that the name itself was refused, not that an open failed.
  auto esc = ReadFileWithin(root_, "sub/../../outside/secret");
  ASSERT_FALSE(esc.has_value());
  EXPECT_EQ(esc.error().Message(), R"(path "sub/../../outside/secret" escapes its root)");
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  auto fifo = ReadFileWithin(root_, "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "read " + root_ + "/fifo: not a regular file");
  EXPECT_FALSE(ReadFileWithin(root_, "sub").has_value());
  auto missing = ReadFileWithin(root_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST_F(ContainedFileTest, WritesNeverFollowLinks) {
  // A planted link as a parent directory, as the target, or as the stale temporary file.
  ASSERT_TRUE(fs::Symlink(outside_, root_ + "/linkdir").has_value());
  ASSERT_TRUE(fs::Symlink(outside_ + "/secret", root_ + "/target").has_value());
  // kReplace writes to this name before the rename, so following the link would put the new data
  // into the secret.
  ASSERT_TRUE(fs::Symlink(outside_ + "/secret", root_ + "/brief.md.tmp").has_value());

  EXPECT_FALSE(WriteFileWithin(root_, "linkdir/x", "x", WriteMode::kReplace).has_value());
  EXPECT_FALSE(WriteFileWithin(root_, "target", "x", WriteMode::kTruncate).has_value());
  ASSERT_TRUE(WriteFileWithin(root_, "brief.md", "new", WriteMode::kReplace).has_value());
  EXPECT_EQ(*fs::ReadFile(root_ + "/brief.md"), "new");
  EXPECT_FALSE(fs::Exists(root_ + "/brief.md.tmp"));
  // Replacing a link at the target swaps the link itself, not what it points to.
  ASSERT_TRUE(WriteFileWithin(root_, "target", "y", WriteMode::kReplace).has_value());
  EXPECT_EQ(*fs::ReadFile(outside_ + "/secret"), "secret");
  EXPECT_FALSE(fs::Exists(outside_ + "/x"));
  EXPECT_FALSE(WriteFileWithin(root_, "../escape", "x", WriteMode::kReplace).has_value());
}

TEST_F(ContainedFileTest, RefuseLinksWithinLooksAtEveryComponentBelowTheRoot) {
  ASSERT_TRUE(fs::Symlink(outside_, root_ + "/sub/linkdir").has_value());
  ASSERT_TRUE(fs::Symlink(outside_, tmp_->Sub("root-link")).has_value());
  struct Case {
    std::string Root;
    std::string Rel;
    std::string Want;  // empty: passes
  };
  // The fifth row reaches the link by way of .. and expects the shortened path in the message.
  const Case cases[] = {
      {root_, "sub/in.txt", ""},
      {root_, "sub/missing/deeper", ""},
      {root_, "sub/linkdir", root_ + "/sub/linkdir is a symbolic link"},
      {root_, "sub/linkdir/secret", root_ + "/sub/linkdir is a symbolic link"},
      {root_, "sub/../sub/linkdir", root_ + "/sub/linkdir is a symbolic link"},
      {root_, "../outside", R"(path "../outside" escapes its root)"},
      // The root itself is the caller's and trusted.
      {tmp_->Sub("root-link"), "secret", ""},
  };
  for (const auto& c : cases) {
    auto st = RefuseLinksWithin(c.Root, c.Rel);
    if (c.Want.empty()) {
      // googletest evaluates the streamed text only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st.has_value()) << c.Rel << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.Rel;
      EXPECT_EQ(st.error().Message(), c.Want);
    }
  }
}

TEST(SplitAtTest, BelowTheAnchorOrTrustedAsItIs) {
  struct Case {
    std::string Anchor, Path, Root, Rel;
  };
  // The attempt-2 row shares the anchor's text but is not a component below it. In the row after
  // it, .. is resolved before the comparison, so the path becomes /a/home and falls outside the
  // anchor.
  const Case cases[] = {
      {"/a/attempt", "/a/attempt/workspace/.claude/skills", "/a/attempt",
       "workspace/.claude/skills"},
      {"/a/attempt/", "/a/attempt/bootstrap", "/a/attempt", "bootstrap"},
      {"/a/attempt", "/a/attempt", "/a/attempt", "."},
      {"/a/attempt", "/a/attempt-2/skills", "/a/attempt-2/skills", "."},
      {"/a/attempt", "/a/attempt/../home", "/a/home", "."},
      {"", "/x/skills", "/x/skills", "."},
  };
  for (const auto& c : cases) {
    Target t = SplitAt(c.Anchor, c.Path);
    EXPECT_EQ(t.Root, c.Root) << c.Path;
    EXPECT_EQ(t.Rel, c.Rel) << c.Path;
  }
}

TEST_F(ContainedFileTest, WriteCreatesParentsAndModes) {
  // The umask filters the modes of new files and directories. Under 022, both 0755 and 0644 come
  // through unchanged, so the checks below do not depend on the caller's setting.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFileWithin(root_, "a/b/c.txt", "c", WriteMode::kReplace).has_value());
  // 0700 differs from the 0644 of a newly created file, so the last check can tell truncation from
  // re-creation.
  ASSERT_TRUE(fs::WriteFile(root_ + "/exec.sh", "old", 0700).has_value());
  ASSERT_TRUE(WriteFileWithin(root_, "exec.sh", "new", WriteMode::kTruncate).has_value());
  ::umask(old);
  EXPECT_EQ(fs::Stat(root_ + "/a/b")->Mode, 0755u);
  EXPECT_EQ(fs::Stat(root_ + "/a/b/c.txt")->Mode, 0644u);
  EXPECT_EQ(*fs::ReadFile(root_ + "/exec.sh"), "new");
  EXPECT_EQ(fs::Stat(root_ + "/exec.sh")->Mode, 0700u);  // truncation keeps an existing mode
}

}  // namespace
}  // namespace qv::base::fs
