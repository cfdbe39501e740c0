/*
 * Checks session staging on a temporary directory tree with real files, links, modes and
 * modification times. The fixture derives target_ from cwd_ through ZeltoProjectKey; a staging
 * test fills the projects, stages "s1" and reads the target back. File times are set by hand, so
 * which copy is newest does not depend on how fast the files are written.
 */
#include "agent/acpdrivers/zelto_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/fs.h"

namespace qv::agent::acpdrivers {
namespace {

namespace fs = base::fs;

class ZeltoStagingTest : public ::testing::Test {
 protected:
  // Only the paths are formed here. NoProjectsDirCreatesNothing needs config_ to be absent until a
  // test writes below it.
  void SetUp() override {
    auto d = fs::TempDir::New("zelto-stage-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    config_ = dir_->Sub("config");
    projects_ = fs::Join(config_, "projects");
    // The underscore makes the staging tests cover its replacement in the key as well.
    cwd_ = dir_->Sub("work/my_repo");
    target_ = fs::Join(projects_, ZeltoProjectKey(cwd_));
  }
  // Writes a file under projects/<project>/<rel> with the given modification time (seconds).
  void Put(const std::string& project, const std::string& rel, const std::string& body,
           long mtime = 1000) {
    std::string path = fs::Join(projects_, project, rel);
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)).has_value());
    ASSERT_TRUE(fs::WriteFile(path, body).has_value());
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    // Set after the write, which would otherwise leave the current time on the file.
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  // A file that cannot be read gives a marker text, so one comparison covers both content and
  // absence.
  std::string Read(const std::string& path) {
    auto r = fs::ReadFile(path);
    return r ? *r : "<missing>";
  }
  mode_t Mode(const std::string& path) {
    auto fi = fs::Stat(path);
    return fi ? fi->Mode : 0;
  }
  // Walks the whole tree. With start position 0, rfind can match only at the beginning of the
  // name, so npos means the prefix is not there.
  void ExpectNoTempFiles(const std::string& dir) {
    auto entries = fs::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.Name.rfind(".zelto-session-", 0), std::string::npos) << e.Name;
      if (e.Type == fs::FileType::kDir) ExpectNoTempFiles(fs::Join(dir, e.Name));
    }
  }

  std::optional<fs::TempDir> dir_;
  std::string config_, projects_, cwd_, target_;
};

TEST(ZeltoProjectKeyTest, AbsoluteCleanedAndDashed) {
  EXPECT_EQ(ZeltoProjectKey("/home/dev/my_repo/"), "-home-dev-my-repo");
  // Cleaning drops the doubled slash and "." and lets ".." cancel "x", leaving
  // "/home/dev/my_repo".
  EXPECT_EQ(ZeltoProjectKey("/home//dev/./x/../my_repo"), "-home-dev-my-repo");
  auto abs = fs::Abs("rel_dir");
  ASSERT_TRUE(abs.has_value());
  // The expected key is built from the absolute path because the directory the test runs in is not
  // known beforehand.
  std::string want = *abs;
  for (char& c : want) {
    if (c == '/' || c == '_') c = '-';
  }
  EXPECT_EQ(ZeltoProjectKey("rel_dir"), want);
}

TEST_F(ZeltoStagingTest, InvalidAndBlankIds) {
  // No projects directory exists in this test, so getting the error also shows that the id is
  // checked before the listing.
  for (std::string id : {".", "..", "a/b", "a\\b", "/abs"}) {
    auto r = StageZeltoResumeSession(config_, cwd_, id);
    ASSERT_FALSE(r.has_value()) << id;
    // The message quotes the id, which doubles the backslash of a\b.
    EXPECT_EQ(r.error().Message(),
              "invalid zelto session id \"" + std::string(id == "a\\b" ? "a\\\\b" : id) + "\"");
  }
  for (auto [cwd, id] :
       {std::pair{cwd_, std::string("  ")}, std::pair{std::string(" "), std::string("s1")}}) {
    auto r = StageZeltoResumeSession(config_, cwd, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
}

TEST_F(ZeltoStagingTest, NoProjectsDirCreatesNothing) {
  auto r = StageZeltoResumeSession(config_, cwd_, "s1");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::Exists(config_));
}

TEST_F(ZeltoStagingTest, AlreadyInTargetCopiesNothing) {
  const std::string key = ZeltoProjectKey(cwd_);
  for (std::string rel : {"s1.jsonl", "s1", "transcript/s1.jsonl"}) {
    // Clears the previous round, so that each form is tried as the only one in the target.
    ASSERT_TRUE(fs::RemoveAll(projects_).has_value());
    Put(key, rel, "here");
    // Newer than the target's copy (5000 against 1000), and still it must not be taken.
    Put("-other", "s1.jsonl", "other", 5000);
    auto r = StageZeltoResumeSession(config_, cwd_, "s1");
    ASSERT_TRUE(r.has_value()) << rel;
    EXPECT_FALSE(*r) << rel;
    // For the other two forms s1.jsonl must stay missing, which shows that nothing came over from
    // "-other".
    EXPECT_EQ(rel == "s1.jsonl" ? "here" : "<missing>", Read(fs::Join(target_, "s1.jsonl")));
  }
}

TEST_F(ZeltoStagingTest, NewestCandidateWinsAndTiesGoToFirstName) {
  // "-a" sorts first but is older, so it loses on time; "-b" and "-c" tie at 2000 and the name
  // decides for "-b".
  Put("-b", "s1.jsonl", "b-new", 2000);
  Put("-a", "s1.jsonl", "a-old", 1000);
  Put("-c", "s1.jsonl", "c-new", 2000);
  // A plain file in the projects directory is never a candidate.
  ASSERT_TRUE(fs::WriteFile(fs::Join(projects_, "s1.jsonl"), "file").has_value());
  auto r = StageZeltoResumeSession(config_, cwd_, "s1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(fs::Join(target_, "s1.jsonl")), "b-new");
  EXPECT_EQ(Mode(target_), 0700u);
  EXPECT_EQ(Mode(fs::Join(target_, "s1.jsonl")), 0600u);
  ExpectNoTempFiles(target_);
}

TEST_F(ZeltoStagingTest, TranscriptAndTreeFormsCopiedPrivately) {
  // The source has no s1.jsonl, so the other two forms must be enough to make it a candidate.
  Put("-src", "transcript/s1.jsonl", "t");
  Put("-src", "s1/sub/deep.txt", "deep");
  Put("-src", "s1/top.txt", "top");
  auto r = StageZeltoResumeSession(config_, cwd_, "s1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(fs::Join(target_, "transcript/s1.jsonl")), "t");
  EXPECT_EQ(Mode(fs::Join(target_, "transcript")), 0700u);
  EXPECT_EQ(Mode(fs::Join(target_, "transcript/s1.jsonl")), 0600u);
  EXPECT_EQ(Read(fs::Join(target_, "s1/sub/deep.txt")), "deep");
  EXPECT_EQ(Read(fs::Join(target_, "s1/top.txt")), "top");
  EXPECT_EQ(Mode(fs::Join(target_, "s1")), 0700u);
  EXPECT_EQ(Mode(fs::Join(target_, "s1/sub")), 0700u);
  EXPECT_EQ(Mode(fs::Join(target_, "s1/sub/deep.txt")), 0600u);
  ExpectNoTempFiles(target_);
}

TEST_F(ZeltoStagingTest, SymlinkedProjectNotFollowed) {
  std::string outside = dir_->Sub("outside");
  ASSERT_TRUE(fs::MakeDirs(outside).has_value());
  ASSERT_TRUE(fs::MakeDirs(projects_).has_value());
  ASSERT_TRUE(fs::WriteFile(fs::Join(outside, "s1.jsonl"), "outside").has_value());
  // The link leads to a directory that does hold the session, so only the entry type keeps it from
  // being a candidate.
  ASSERT_TRUE(fs::Symlink(outside, fs::Join(projects_, "-link")).has_value());
  auto r = StageZeltoResumeSession(config_, cwd_, "s1");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::Exists(target_));
}

TEST_F(ZeltoStagingTest, ExistingDestinationFileReplacedWhole) {
  Put("-src", "s1.jsonl", "new");
  Put("-src", "s1/a.txt", "fresh");
  ASSERT_TRUE(fs::MakeDirs(fs::Join(target_, "s1")).has_value());
  // Longer than the new content: writing over it in place without truncating would leave a tail
  // behind.
  ASSERT_TRUE(fs::WriteFile(fs::Join(target_, "s1/a.txt"), "stale-and-longer").has_value());
  // Called directly, because staging would stop at the "s1" already in the target.
  ASSERT_TRUE(CopyZeltoSession(fs::Join(projects_, "-src"), target_, "s1").has_value());
  EXPECT_EQ(Read(fs::Join(target_, "s1/a.txt")), "fresh");
  EXPECT_EQ(Read(fs::Join(target_, "s1.jsonl")), "new");
  ExpectNoTempFiles(target_);
}

TEST_F(ZeltoStagingTest, UnreadableProjectsAndUncreatableTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  Put("-src", "s1.jsonl", "x");
  // Write and search permission without read: names inside can still be looked up, but the
  // directory cannot be listed.
  ASSERT_TRUE(fs::Chmod(projects_, 0300).has_value());
  auto r = StageZeltoResumeSession(config_, cwd_, "s1");
  // Restored before the assertions, so that a failing one does not leave the directory locked.
  ASSERT_TRUE(fs::Chmod(projects_, 0755).has_value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("read zelto projects: ", 0), 0u) << r.error().Message();

  // Now listing works and writing does not, so staging finds "-src" and fails only when it creates
  // the target.
  ASSERT_TRUE(fs::Chmod(projects_, 0555).has_value());
  r = StageZeltoResumeSession(config_, cwd_, "s1");
  ASSERT_TRUE(fs::Chmod(projects_, 0755).has_value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("create zelto target project: ", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace qv::agent::acpdrivers
