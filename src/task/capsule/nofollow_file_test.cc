#include "task/capsule/nofollow_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::task::capsule {
namespace {

namespace fs = qv::base::fs;

class NoFollowFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = fs::TempDir::New("nofollow-test-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    root_ = tmp_->Sub("root");
    outside_ = tmp_->Sub("outside");
    ASSERT_TRUE(fs::MakeDirs(root_ + "/sub").has_value());
    ASSERT_TRUE(fs::MakeDirs(outside_).has_value());
    ASSERT_TRUE(fs::WriteFile(root_ + "/sub/in.txt", "inside").has_value());
    ASSERT_TRUE(fs::WriteFile(outside_ + "/secret", "secret").has_value());
    ASSERT_TRUE(fs::Symlink(outside_, root_ + "/dirlink").has_value());
    ASSERT_TRUE(fs::Symlink(outside_ + "/secret", root_ + "/sub/filelink").has_value());
    ASSERT_TRUE(fs::Symlink("in.txt", root_ + "/sub/innerlink").has_value());
    ASSERT_EQ(::mkfifo((root_ + "/sub/fifo").c_str(), 0600), 0);
  }

  std::optional<fs::TempDir> tmp_;
  std::string root_;
  std::string outside_;
};

TEST_F(NoFollowFileTest, ReadsRegularFilesOnly) {
  auto f = OpenFileNoFollow(root_, "sub/./in.txt");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->size(), 6u);
  EXPECT_EQ(*f->ReadAll(), "inside");

  struct Case {
    const char* Rel;
    bool IsLink;
  };
  for (const Case& c : {Case{"dirlink/secret", true}, Case{"sub/filelink", true},
                        Case{"sub/innerlink", true}, Case{"sub/fifo", false}, Case{"sub", false},
                        Case{"../outside/secret", false}, Case{"sub/in.txt/x", false}}) {
    auto got = OpenFileNoFollow(root_, c.Rel);
    ASSERT_FALSE(got.has_value()) << c.Rel;
    EXPECT_EQ(got.error().Is(kErrPathHasSymlink), c.IsLink)
        << c.Rel << ": " << got.error().Message();
  }
  auto missing = OpenFileNoFollow(root_, "sub/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST_F(NoFollowFileTest, CreatesWithoutWritingThroughLinks) {
  auto f = CreateFileNoFollow(root_, "new/deep/file.txt", 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(f->Write("hello").has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(*fs::ReadFile(root_ + "/new/deep/file.txt"), "hello");
  EXPECT_EQ(fs::Stat(root_ + "/new/deep/file.txt")->Mode & 0777, 0600u);
  EXPECT_EQ(fs::Stat(root_ + "/new/deep")->Mode & 0777, 0755u & ~0022u);

  // An existing file is truncated.
  auto again = CreateFileNoFollow(root_, "sub/in.txt", 0600);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->Write("x").has_value());
  ASSERT_TRUE(again->Close().has_value());
  EXPECT_EQ(*fs::ReadFile(root_ + "/sub/in.txt"), "x");

  for (const char* rel : {"dirlink/secret", "dirlink/new", "sub/filelink", "sub/fifo"}) {
    auto got = CreateFileNoFollow(root_, rel, 0600);
    EXPECT_FALSE(got.has_value()) << rel;
  }
  EXPECT_EQ(*fs::ReadFile(outside_ + "/secret"), "secret");
  EXPECT_FALSE(fs::Exists(outside_ + "/new"));
}

}  // namespace
}  // namespace qv::task::capsule
