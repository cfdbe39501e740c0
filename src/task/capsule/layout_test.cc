/*
 * Tests the capsule layout in three groups: the path form and argument checks of NewLayout, the
 * directories and modes that Create leaves on disk, and the segments from SafeStepSegment. The
 * disk tests work in a fresh temporary root, and those that compare modes fix the umask first,
 * because the modes of ordinary directories depend on it.
 */
#include "task/capsule/layout.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"

namespace qv::task::capsule {
namespace {

namespace stdfs = std::filesystem;

// A fresh temporary directory, removed with its contents at the end of the test.
base::fs::TempDir MakeTemp() {
  // Aborts because ASSERT macros need a function that returns void.
  auto t = base::fs::TempDir::New("capsule-test-");
  if (!t) std::abort();
  return std::move(*t);
}

// Sets the umask for a scope and puts the old one back. The umask belongs to the whole process, so
// without the restore it would leak into later tests.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Returns only the permission bits, without the file type. If stat fails, the expectation is
// recorded and the result is 0.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Sha256Prefix(std::string_view s) { return base::hash::Sha256Hex(s).substr(0, 16); }

TEST(NewLayoutTest, ArgumentChecks) {
  struct Case {
    const char *Root, *Tenant, *Workitem, *Dispatch;
    int64_t Attempt;
    const char* Want;
  };
  // The first two rows leave later arguments bad as well, which pins the order of the checks; the
  // other rows have one bad argument each.
  const Case cases[] = {
      {"", "", "", "", 0, "workspaces root is required"},
      {"/w", "", "", "", 0, "tenant ID is required"},
      {"/w", "t", "", "d", 1, "workitem ID is required"},
      {"/w", "t", "w", "", 1, "dispatch ID is required"},
      {"/w", "t", "w", "d", 0, "attempt must be positive"},
      {"/w", "t", "w", "d", -3, "attempt must be positive"},
      {"/w", "..", "w", "d", 1, "tenant ID is invalid"},
      {"/w", "t", "a/../../x", "d", 1, "workitem ID is invalid"},
      {"/w", "t", "w", ".", 1, "dispatch ID is invalid"},
  };
  for (const Case& c : cases) {
    auto l = NewLayout(c.Root, c.Tenant, c.Workitem, c.Dispatch, c.Attempt);
    ASSERT_FALSE(l.has_value()) << c.Want;
    EXPECT_EQ(l.error().Message(), c.Want);
  }
  using namespace std::string_literals;
  // The string literal suffix keeps the bytes after the NUL; a plain char pointer, as in the table
  // above, would end at "d" and pass as valid.
  auto nul = NewLayout("/w", "t", "w", "d\0x"s, 1);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "dispatch ID is invalid");
}

TEST(NewLayoutTest, PathForm) {
  auto l = NewLayout("/srv/ws/", "7", "42", "1001", 3);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const std::string root = "/srv/ws/t/7/workitems/42/dispatches/1001/attempt-3";
  EXPECT_EQ(l->Root, root);
  EXPECT_EQ(l->Ref, (Ref{"7", "42", "1001", 3}));
  EXPECT_EQ(l->PackageDir, root + "/package");
  EXPECT_EQ(l->ArtifactsInputDir, root + "/artifacts/input");
  EXPECT_EQ(l->CheckpointsDir, root + "/state/checkpoints");
  EXPECT_EQ(l->SecretsDir, root + "/secrets");
  // A trailing separator or doubled separators do not change the result.
  EXPECT_EQ(*l, *NewLayout("/srv//ws", "7", "42", "1001", 3));
  // A relative root stays relative; nothing is resolved.
  EXPECT_EQ(NewLayout("./ws", "7", "42", "1001", 3)->Root,
            "ws/t/7/workitems/42/dispatches/1001/attempt-3");
}

TEST(NewLayoutTest, TouchesNothing) {
  auto tmp = MakeTemp();
  auto l = NewLayout(tmp.Path() + "/root", "t", "w", "d", 1);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(stdfs::exists(tmp.Path() + "/root"));
}

// Lists the directories apart from Create's own array, so one dropped there is noticed. SecretsDir
// is left out because its mode does not follow the umask.
std::vector<std::string> OrdinaryDirs(const Layout& l) {
  return {l.PackageDir,
          l.ContextDir,
          l.BootstrapDir,
          l.WorkspaceDir,
          l.ReposDir,
          l.ArtifactsInputDir,
          l.ArtifactsOutputDir,
          l.ArtifactsAttemptsDir,
          l.ArtifactsAcceptedDir,
          l.ArtifactsPartialDir,
          l.StateDir,
          l.CheckpointsDir,
          l.ObservabilityDir,
          l.ResultDir,
          l.LogsDir};
}

TEST(CreateTest, ModesUnderUmask) {
  struct Case {
    mode_t Umask;
    mode_t DirMode;
  };
  // The expected mode is 0755 without the umask bits: 022 removes nothing from it, while 077
  // leaves 0700.
  for (const Case c : {Case{000, 0755}, Case{022, 0755}, Case{077, 0700}}) {
    auto tmp = MakeTemp();
    ScopedUmask um(c.Umask);
    auto l = NewLayout(tmp.Path(), "t", "w", "d", 2);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(l->Create().has_value());
    for (const std::string& d : OrdinaryDirs(*l)) EXPECT_EQ(ModeOf(d), c.DirMode) << d;
    // Root and "artifacts" are made only as parents, so this checks that parents get the same
    // mode.
    EXPECT_EQ(ModeOf(l->Root), c.DirMode);
    EXPECT_EQ(ModeOf(l->Root + "/artifacts"), c.DirMode);
    EXPECT_EQ(ModeOf(l->SecretsDir), 0700u);

    int count = 0;
    // The iterator does not visit Root itself, so the count covers only what lies below it.
    for (const auto& e : stdfs::recursive_directory_iterator(l->Root)) {
      EXPECT_TRUE(e.is_directory()) << e.path();
      ++count;
    }
    // 16 directories of the layout plus "artifacts".
    EXPECT_EQ(count, 17);
  }
}

TEST(CreateTest, SecondCallRepairsOnlySecretsAndMissingDirs) {
  auto tmp = MakeTemp();
  ScopedUmask um(022);
  auto l = NewLayout(tmp.Path(), "t", "w", "d", 1);
  ASSERT_TRUE(l->Create().has_value());
  // Sets up three kinds of damage before the second call: a secrets directory that is too open, an
  // ordinary directory with another mode, and a missing one.
  ASSERT_EQ(::chmod(l->SecretsDir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(l->LogsDir.c_str(), 0711), 0);
  stdfs::remove(l->ResultDir);
  ASSERT_TRUE(l->Create().has_value());
  EXPECT_EQ(ModeOf(l->SecretsDir), 0700u);
  EXPECT_EQ(ModeOf(l->LogsDir), 0711u);  // existing directories keep their mode
  EXPECT_EQ(ModeOf(l->ResultDir), 0755u);
}

TEST(CreateTest, FailureNamesDirectory) {
  auto tmp = MakeTemp();
  auto l = NewLayout(tmp.Path(), "t", "w", "d", 1);
  // A file where the attempt directory should be stops the first mkdir.
  stdfs::create_directories(stdfs::path(l->Root).parent_path());
  {
    // Opening for writing creates an empty file at Root, so no directory can be made there.
    FILE* f = std::fopen(l->Root.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto st = l->Create();
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 tests for a prefix; the rest of the message is the system's error text
  // and is not compared. The message names PackageDir as the target and Root as the path where
  // mkdir failed.
  EXPECT_EQ(st.error().Message().rfind("create " + l->PackageDir + ": mkdir " + l->Root + ": ", 0),
            0u)
      << st.error().Message();
}

TEST(SafeStepSegmentTest, Forms) {
  struct Case {
    std::string Id;
    std::string WantPrefix;
  };
  // In the third row ": " and " (" each become one "_", and the "_" left by ")!" is trimmed. In
  // "réview" the two bytes of "é" give one "_".
  const Case cases[] = {
      {"", "step"},
      {"._-_.", "step"},
      {"Design review: v2 (final)!", "Design_review_v2_final"},
      {"..a b..", "a_b"},
      {"réview", "r_view"},
      {"步骤", "step"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeStepSegment(c.Id), c.WantPrefix + "-" + Sha256Prefix(c.Id)) << c.Id;
  }
  // Sha256Prefix uses the same hash function as the code under test, so only this literal would
  // show a change in the digest itself.
  EXPECT_EQ(Sha256Prefix(""), "e3b0c44298fc1c14");
  // Ids that clean to the same text stay distinct.
  EXPECT_NE(SafeStepSegment("步骤"), SafeStepSegment("阶段"));
  // The 500 bytes are cut to 80, and "-" with 16 hex digits makes 97.
  EXPECT_LE(SafeStepSegment(std::string(500, 'y')).size(), 97u);
}

}  // namespace
}  // namespace qv::task::capsule
