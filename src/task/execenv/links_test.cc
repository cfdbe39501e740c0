/*
 * Checks the link and copy primitives on real files in temporary directories. Each test sets up
 * what stands at the source and destination, calls one primitive, and reads back the link text,
 * content, mode or error message. Repeated calls show that a finished state is left as it is.
 * Error texts are compared closely because the operation and path in them are part of the
 * contract.
 */
#include "task/execenv/links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {
namespace {

namespace fs = base::fs;
using testkit::TempDir;

std::string LinkText(const std::string& path) {
  auto t = fs::ReadLink(path);
  return t ? *t : "<not a link>";
}

// Returns 0 when the path cannot be examined, which no expected mode here equals, so a missing
// file fails the check.
mode_t ModeOf(const std::string& path) {
  auto info = fs::Lstat(path);
  return info ? info->Mode : 0;
}

TEST(EnsureDirSymlink, CreatesSharedDirAndLinksOrKeepsWhatIsThere) {
  TempDir tmp;
  const std::string shared = tmp.Join("shared/plugins");
  struct Case {
    const char* Name;
    // A plain function pointer is enough because the setup lambdas capture nothing; the link path
    // is handed in.
    void (*Setup)(const std::string& link);
    bool WantLink;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"link elsewhere is replaced",
       [](const std::string& link) { ASSERT_EQ(::symlink("/nonexistent/other", link.c_str()), 0); },
       true},
      {"real directory stays",
       [](const std::string& link) { testkit::WriteFile(link + "/own.txt", "mine"); }, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own home but all use one shared directory: the first call has to create
    // it, the later ones find it there.
    const std::string link = tmp.Join("home" + std::to_string(i++) + "/plugins");
    testkit::MakeDirs(fs::Dir(link));
    c.Setup(link);
    auto st = EnsureDirSymlink(shared, link);
    ASSERT_TRUE(st) << c.Name << ": " << st.error().Message();
    if (c.WantLink) {
      EXPECT_EQ(LinkText(link), shared) << c.Name;
    } else {
      // Lstat is used so that a link to a directory would not pass for the run's own directory.
      EXPECT_TRUE(fs::Lstat(link)->IsDir()) << c.Name;
      EXPECT_EQ(testkit::ReadFile(link + "/own.txt"), "mine");
    }
    // A second call changes nothing.
    ASSERT_TRUE(EnsureDirSymlink(shared, link)) << c.Name;
    EXPECT_EQ(fs::Lstat(link)->IsSymlink(), c.WantLink) << c.Name;
  }
  EXPECT_EQ(ModeOf(shared), 0755u);
  // The parent did not exist either, so this checks the mode of an intermediate directory.
  EXPECT_EQ(ModeOf(tmp.Join("shared")), 0755u);
}

TEST(EnsureDirSymlink, SharedPathBlockedByFile) {
  TempDir tmp;
  // "shared" is a regular file, so "shared/sessions" cannot be created below it.
  testkit::WriteFile(tmp.Join("shared"), "not a dir");
  auto st = EnsureDirSymlink(tmp.Join("shared/sessions"), tmp.Join("link"));
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message().rfind("create shared dir " + tmp.Join("shared/sessions") + ": ", 0), 0u)
      << st.error().Message();
  // The shared directory is created first, so its failure leaves no dangling link behind.
  EXPECT_FALSE(fs::Exists(tmp.Join("link")));
}

TEST(EnsureDirSymlink, LinkErrorNamesOperationAndBothPaths) {
  TempDir tmp;
  // The parent of the link is missing while the shared directory can be created, so the failure
  // comes from the symlink call itself.
  const std::string link = tmp.Join("missing-parent/link");
  auto st = EnsureDirSymlink(tmp.Join("shared"), link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "symlink " + tmp.Join("shared") + " " + link + ": no such file or directory");
}

TEST(EnsureSymlink, LinksOnlyExistingFilesAndReplacesAnythingElse) {
  TempDir tmp;
  const std::string shared = tmp.Join("shared/auth.json");
  const std::string link = tmp.Join("home/auth.json");
  testkit::MakeDirs(tmp.Join("home"));

  // Shared file missing: nothing happens, even a stale file at the link stays.
  testkit::WriteFile(link, "stale");
  ASSERT_TRUE(EnsureSymlink(shared, link));
  EXPECT_EQ(testkit::ReadFile(link), "stale");

  testkit::WriteFile(shared, "{}");
  ASSERT_TRUE(EnsureSymlink(shared, link));
  EXPECT_EQ(LinkText(link), shared);
  ASSERT_TRUE(EnsureSymlink(shared, link));
  EXPECT_EQ(LinkText(link), shared);

  ASSERT_TRUE(fs::Remove(link));
  // The replaced link points to nothing. It is still noticed, because the destination is examined
  // without following it.
  ASSERT_EQ(::symlink("elsewhere", link.c_str()), 0);
  ASSERT_TRUE(EnsureSymlink(shared, link));
  EXPECT_EQ(LinkText(link), shared);

  // A non-empty directory cannot be removed.
  ASSERT_TRUE(fs::Remove(link));
  // Writing a file below the link path turns that path into a non-empty directory.
  testkit::WriteFile(link + "/x", "x");
  auto st = EnsureSymlink(shared, link);
  ASSERT_FALSE(st);
  // The path appears once: OpError keeps the reason of the failed removal and drops its operation
  // and path.
  EXPECT_EQ(st.error().Message(), "remove stale dst " + link + ": directory not empty");
}

TEST(SyncCopiedFile, FreshCopyOrAbsent) {
  TempDir tmp;
  const std::string src = tmp.Join("shared/settings.json");
  const std::string dst = tmp.Join("home/settings.json");
  testkit::MakeDirs(tmp.Join("home"));
  // The source is 0600 and the copy is expected to be 0644, which shows that the source's mode is
  // not carried over.
  testkit::WriteFile(src, "{\"a\":1}", 0600);
  // The old content is longer than the new, so writing over it without removing or truncating
  // would leave a tail behind.
  testkit::WriteFile(dst, "old copy, longer than the new one");

  // The umask belongs to the whole process and narrows the mode of the new file: 0644 less 022
  // stays 0644, whereas 077 would give 0600.
  mode_t old_umask = ::umask(022);
  ASSERT_TRUE(SyncCopiedFile(src, dst));
  ::umask(old_umask);
  EXPECT_EQ(testkit::ReadFile(dst), "{\"a\":1}");
  EXPECT_EQ(ModeOf(dst), 0644u);
  EXPECT_EQ(testkit::ReadFile(src), "{\"a\":1}");

  // The shared file went away: so does the copy, without an error.
  ASSERT_TRUE(fs::Remove(src));
  ASSERT_TRUE(SyncCopiedFile(src, dst));
  EXPECT_FALSE(fs::Exists(dst));
  // With both files missing, the failed removal counts as success.
  ASSERT_TRUE(SyncCopiedFile(src, dst));
}

TEST(SyncCopiedFile, UnreadableSourceLeavesNoCopy) {
  TempDir tmp;
  // A directory where the file should be cannot be read as a file.
  const std::string src = tmp.Join("shared/settings.json");
  testkit::MakeDirs(src);
  const std::string dst = tmp.Join("home/settings.json");
  testkit::WriteFile(dst, "old copy");
  auto st = SyncCopiedFile(src, dst);
  ASSERT_FALSE(st);
  // Stat and a read-only open both succeed on a directory; the first read fails. The error is
  // therefore "copy" and not "open", and by then dst has been created and must be removed again.
  EXPECT_EQ(st.error().Message(), "copy " + src + " \u2192 " + dst + ": is a directory");
  EXPECT_FALSE(fs::Exists(dst));
}

TEST(CopyToNewFile, RefusesExistingDestination) {
  TempDir tmp;
  testkit::WriteFile(tmp.Join("src"), "new");
  testkit::WriteFile(tmp.Join("dst"), "old");
  auto st = CopyToNewFile(tmp.Join("src"), tmp.Join("dst"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create " + tmp.Join("dst") + ": file exists");
  // The refusal happens at open, before a byte is written, so the old content is intact.
  EXPECT_EQ(testkit::ReadFile(tmp.Join("dst")), "old");

  // The source is opened before the destination is created, so a missing source is reported as
  // "open".
  st = CopyToNewFile(tmp.Join("missing"), tmp.Join("dst2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + tmp.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(fs::IsNotExist(st.error()));
}

TEST(SameCleanPath, ComparesAbsoluteCleanedForms) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string A, B;
    bool Same;
  };
  // The last two cases depend on the working directory: "rel/x" equals "/rel/x" only when the
  // tests run in "/".
  const Case cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a/./b", "/a/c/../b", true},
      {"/a//b", "/a/b", true},
      {"/a/b", "/a/bb", false},
      {"rel/x", std::string(cwd) + "/rel/x", true},
      {"rel/x", "/rel/x", std::string(cwd) == "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SameCleanPath(c.A, c.B), c.Same) << c.A << " vs " << c.B;
}

}  // namespace
}  // namespace qv::task::execenv
