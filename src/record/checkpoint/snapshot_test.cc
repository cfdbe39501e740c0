/*
 * Runs SnapshotRepo against real git repositories built in a sandbox and compares the record, the
 * JSON and the blob names with what each repository state should give. The cases cover a clean
 * tree, a tree with every kind of change, a detached HEAD without a base, and directories that are
 * no working tree. The last test calls ReadCheckpointFile directly, because its way of leaving
 * files out decides which untracked files a snapshot holds.
 */
#include "record/checkpoint/snapshot.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "record/checkpoint/test_util.h"
#include "record/checkpoint/read_file.h"

namespace qv::record::checkpoint {
namespace {

using testing::RepoSandbox;

std::vector<std::string> Keys(const Blobs& blobs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : blobs) out.push_back(k);
  return out;
}

TEST(SnapshotTest, CleanRepositoryAtItsBase) {
  RepoSandbox sb;
  auto repo = sb.MakeRepo("app", "app");
  // The sandbox's .gitignore holds *.log, so this file must not turn up as an untracked blob.
  sb.Put(repo.TargetDir, "debug.log", "ignored\n");
  auto snap = SnapshotRepo(repo);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_TRUE(snap->Blobs.empty());
  EXPECT_EQ(snap->Record.HeadCommit, repo.Commit);
  EXPECT_EQ(snap->Record.Branch, "main");
  // The exact text also pins the key order and shows that the empty patch, bundle and untracked
  // members are omitted.
  EXPECT_EQ(base::json::Compact(ToJSON(snap->Record)), R"({"name":"app","baseCommit":")" +
                                                           repo.Commit + R"(","headCommit":")" +
                                                           repo.Commit + R"(","branch":"main"})");
}

TEST(SnapshotTest, WorkSinceTheBase) {
  RepoSandbox sb;
  auto repo = sb.MakeRepo("team/app", "app");
  sb.Put(repo.TargetDir, "feature.txt", "new\n");
  // The commit comes before the later edits, so feature.txt belongs to the bundle while the README
  // change stays uncommitted and belongs to the patch.
  const std::string head = sb.CommitAll(repo.TargetDir, "feature");
  sb.Put(repo.TargetDir, "README", "changed\n");
  // Written before a.txt, in the opposite of the expected order.
  sb.Put(repo.TargetDir, "notes/b.txt", "b\n");
  sb.Put(repo.TargetDir, "a.txt", "a\n");
  sb.Put(repo.TargetDir, "build.log", "ignored\n");
  sb.Put(sb.Path("outside"), "secret", "secret\n");
  // git lists the link itself as untracked, so leaving it out is up to the snapshot code and not
  // to the ignore rules.
  ASSERT_TRUE(base::fs::Symlink(sb.Path("outside/secret"), repo.TargetDir + "/link"));

  auto snap = SnapshotRepo(repo);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  const RepoSnapshot& r = snap->Record;
  EXPECT_EQ(r.Name, "team/app");
  EXPECT_EQ(r.HeadCommit, head);
  EXPECT_EQ(r.PatchPath, "repos/team_app/working.patch");
  EXPECT_EQ(r.BundlePath, "repos/team_app/commits.bundle");
  // The link is never read; the ignored file is never listed.
  EXPECT_EQ(r.Untracked, (std::vector<std::string>{"a.txt", "notes/b.txt"}));
  // The slash in "team/app" became an underscore, which keeps the repository's entries under a
  // single directory level.
  EXPECT_EQ(Keys(snap->Blobs),
            (std::vector<std::string>{
                "repos/team_app/commits.bundle", "repos/team_app/untracked/a.txt",
                "repos/team_app/untracked/notes/b.txt", "repos/team_app/working.patch"}));
  EXPECT_NE(snap->Blobs.at(r.PatchPath).find("+changed"), std::string::npos);

  // The bundle holds exactly the commits the base lacks: it needs the base and names the head.
  const std::string bundle = sb.Path("check.bundle");
  ASSERT_TRUE(base::fs::WriteFile(bundle, snap->Blobs.at(r.BundlePath)));
  const std::string heads = sb.Git(repo.TargetDir, {"bundle", "list-heads", bundle});
  EXPECT_NE(heads.find(head), std::string::npos);
  // Verification fails if the repository lacks a commit the bundle requires; with -q a good bundle
  // prints nothing.
  EXPECT_EQ(sb.Git("", {"-C", repo.TargetDir, "bundle", "verify", "-q", bundle}), "");
}

TEST(SnapshotTest, DetachedHeadAndNoBundleWithoutBase) {
  RepoSandbox sb;
  auto repo = sb.MakeRepo("app", "app");
  sb.Put(repo.TargetDir, "x", "x\n");
  sb.CommitAll(repo.TargetDir, "x");
  sb.Git(repo.TargetDir, {"checkout", "-q", "--detach"});
  // HEAD is one commit past the old base, so only the emptied base explains the missing bundle.
  // Everything is committed, so there is no patch or untracked file either.
  repo.Commit.clear();
  auto snap = SnapshotRepo(repo);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Record.Branch, "");
  EXPECT_EQ(snap->Record.BundlePath, "");
  EXPECT_TRUE(snap->Blobs.empty());
}

TEST(SnapshotTest, NoWorkingTreeIsNoFailure) {
  RepoSandbox sb;
  ASSERT_TRUE(base::fs::MakeDirs(sb.Path("plain")));
  for (const std::string& dir : {sb.Path("plain"), std::string()}) {
    // The name is two blanks: it must come back unchanged, and the record must still carry the
    // base commit although no git data could be read.
    task::repos::PreparedRepo repo{.Name = "  ", .TargetDir = dir, .Commit = "abc"};
    auto snap = SnapshotRepo(repo);
    ASSERT_TRUE(snap.has_value()) << snap.error().Message();
    EXPECT_EQ(base::json::Compact(ToJSON(snap->Record)), R"({"name":"  ","baseCommit":"abc"})");
    EXPECT_TRUE(snap->Blobs.empty());
  }
}

TEST(SnapshotTest, ReadCheckpointFileLeavesOutWhatCannotBeTaken) {
  RepoSandbox sb;
  const std::string root = sb.Path("tree");
  sb.Put(root, "ok.txt", "12345");
  sb.Put(sb.Path("outside"), "f", "secret");
  ASSERT_TRUE(base::fs::Symlink(sb.Path("outside"), root + "/dirlink"));

  // The file has five bytes and the limit is five, so the limit is inclusive.
  auto ok = ReadCheckpointFile(root, "ok.txt", 5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value_or("?"), "12345");
  // The second path ends in a regular file but passes through a linked directory, so checking just
  // the last path component would miss it. Both results are a success holding no data, not an
  // error.
  for (const char* rel : {"gone.txt", "dirlink/f"}) {
    auto got = ReadCheckpointFile(root, rel, 100);
    ASSERT_TRUE(got.has_value()) << rel;
    EXPECT_FALSE(got->has_value()) << rel;
  }
  auto big = ReadCheckpointFile(root, "ok.txt", 4);  // one byte over the limit
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(big->has_value());
}

}  // namespace
}  // namespace qv::record::checkpoint
