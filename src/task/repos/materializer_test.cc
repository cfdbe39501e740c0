#include "task/repos/materializer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/context.h"
#include "base/fs.h"
#include "task/repos/object_cache.h"
#include "tests/support/git_repos.h"
#include "task/repos/ssh_key.h"

namespace qv::task::repos {
namespace {
namespace bfs = base::fs;
using testing::GitSandbox;

class MaterializerTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_ = sb_.MakeOrigin(); }

  MaterializeRequest Req(const std::string& target) const {
    MaterializeRequest r;
    r.Name = "app";
    r.URL = origin_;
    r.TargetDir = target;
    return r;
  }
  std::string Head(const std::string& dir) { return sb_.Git(dir, {"rev-parse", "HEAD"}); }
  std::string CurrentBranch(const std::string& dir) {
    return sb_.Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  }
  bool HasAlternates(const std::string& dir) {
    return bfs::Exists(bfs::Join(dir, ".git/objects/info/alternates"));
  }

  GitSandbox sb_;
  std::string origin_;
};

TEST_F(MaterializerTest, CheckoutRefsOfEveryForm) {
  struct Case {
    std::string Ref, Branch;
    std::string Want;        // commit
    std::string WantBranch;  // branch checked out afterwards ("HEAD" when detached)
  } cases[] = {
      {"", "", sb_.Main2, "main"},  // as cloned: no checkout command runs
      {"main", "", sb_.Main2, "HEAD"},
      {"release", "", sb_.Release, "HEAD"},
      {"refs/heads/release", "", sb_.Release, "HEAD"},  // only origin/release exists locally
      {"origin/release", "", sb_.Release, "HEAD"},
      {"v1", "", sb_.Main1, "HEAD"},
      {"refs/tags/v1", "", sb_.Main1, "HEAD"},
      {sb_.Main1, "", sb_.Main1, "HEAD"},
      {"  release  ", "", sb_.Release, "HEAD"},
      {"", "work", sb_.Main2, "work"},  // branch at the current HEAD
      {"release", "work", sb_.Release, "work"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("ref=" + c.Ref + " branch=" + c.Branch);
    const std::string target = sb_.Path("repos/case" + std::to_string(i++));
    MaterializeRequest req = Req(target);
    req.Ref = c.Ref;
    req.Branch = c.Branch;
    auto got = NewGitMaterializer().Materialize(req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Commit, c.Want);
    EXPECT_EQ(Head(target), c.Want);
    EXPECT_EQ(CurrentBranch(target), c.WantBranch);
  }
}

TEST_F(MaterializerTest, UnresolvableRefCarriesGitsMessageForTheRefItself) {
  MaterializeRequest req = Req(sb_.Path("repos/app"));
  req.Ref = "mian";
  auto got = NewGitMaterializer().Materialize(req);
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("checkout ref \"mian\" does not resolve to a commit: git -C " +
                              sb_.Path("repos/app") + " rev-parse --verify mian^{commit}: "))
      << msg;
}

TEST_F(MaterializerTest, ExistingCheckoutIsFetchedAndTheLocalBranchWins) {
  const std::string target = sb_.Path("repos/app");
  MaterializeRequest req = Req(target);
  ASSERT_TRUE(NewGitMaterializer().Materialize(req));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(target, "marker-untracked"), "mine"));
  const std::string main3 = sb_.CommitAndPush("main", "README", "three\n");

  req.Ref = "origin/main";  // fetched, not re-cloned: the marker survives
  auto got = NewGitMaterializer().Materialize(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commit, main3);
  EXPECT_TRUE(bfs::Exists(bfs::Join(target, "marker-untracked")));

  req.Ref = "main";  // the local branch main lags behind origin/main and is the first candidate
  got = NewGitMaterializer().Materialize(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commit, sb_.Main2);
}

TEST_F(MaterializerTest, TargetDirectoryStates) {
  auto m = NewGitMaterializer();
  {
    const std::string empty = sb_.Path("repos/empty");
    ASSERT_TRUE(bfs::MakeDirs(empty));
    auto got = m.Materialize(Req(empty));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Commit, sb_.Main2);
  }
  {
    const std::string full = sb_.Path("repos/full");
    ASSERT_TRUE(bfs::MakeDirs(full));
    ASSERT_TRUE(bfs::WriteFile(bfs::Join(full, "keep"), "x"));
    auto got = m.Materialize(Req(full));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "target dir already exists and is not a git repo: " + full);
    EXPECT_TRUE(bfs::Exists(bfs::Join(full, "keep")));
  }
  {
    const std::string file = sb_.Path("repos/file");
    ASSERT_TRUE(bfs::WriteFile(file, "x"));
    auto got = m.Materialize(Req(file));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "target path exists and is not a directory: " + file);
  }
  {
    auto got = m.Materialize(Req(""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "target dir is required");
  }
}

TEST_F(MaterializerTest, WorktreeModeAddsThenResetsTheWorktree) {
  const std::string target = sb_.Path("repos/app");
  MaterializeRequest req = Req(target);
  req.Ref = "release";
  req.WorktreeBranch = "agent/work";
  auto got = NewGitMaterializer().Materialize(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commit, sb_.Release);
  EXPECT_TRUE(bfs::Exists(target + ".repo/.git"));
  EXPECT_EQ(CurrentBranch(target), "agent/work");
  EXPECT_EQ(sb_.Git(target + ".repo", {"worktree", "list", "--porcelain"}).find(target) !=
                std::string::npos,
            true);

  // What the last attempt left behind is discarded on the second run.
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(target, "RELEASE"), "edited\n"));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(target, "scratch.txt"), "untracked\n"));
  sb_.Git(target, {"checkout", "-q", "-b", "elsewhere"});
  got = NewGitMaterializer().Materialize(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commit, sb_.Release);
  EXPECT_EQ(CurrentBranch(target), "agent/work");
  auto content = bfs::ReadFile(bfs::Join(target, "RELEASE"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "r\n");
  EXPECT_FALSE(bfs::Exists(bfs::Join(target, "scratch.txt")));
}

TEST_F(MaterializerTest, WorktreeModeWithBaseBranchAndNoRef) {
  const std::string target = sb_.Path("repos/app");
  MaterializeRequest req = Req(target);
  req.Branch = "base";
  req.WorktreeBranch = "agent/work";
  ASSERT_TRUE(bfs::MakeDirs(target));  // a pre-created empty target is replaced by the worktree
  auto got = NewGitMaterializer().Materialize(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commit, sb_.Main2);
  EXPECT_EQ(CurrentBranch(target + ".repo"), "base");
  EXPECT_EQ(CurrentBranch(target), "agent/work");
}

// A workspace placed inside someone's repository: the daemon must not mistake that repository
// for its own checkout, and the uncommitted work in it must survive.
TEST_F(MaterializerTest, NeverTouchesAnEnclosingRepository) {
  const std::string outer = sb_.Path("outer");
  sb_.Git("", {"init", "-q", "-b", "trunk", outer});
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(outer, "notes.txt"), "committed\n"));
  sb_.Git(outer, {"add", "notes.txt"});
  sb_.Git(outer, {"commit", "-q", "-m", "notes"});
  const std::string outer_head = Head(outer);
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(outer, "notes.txt"), "uncommitted edit\n"));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(outer, "draft.txt"), "untracked\n"));

  auto m = NewGitMaterializer();
  {  // checkout mode into an empty directory inside the outer tree
    const std::string target = bfs::Join(outer, "ws/repos/app");
    ASSERT_TRUE(bfs::MakeDirs(target));
    MaterializeRequest req = Req(target);
    req.Branch = "work";
    auto got = m.Materialize(req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Commit, sb_.Main2);
    EXPECT_EQ(sb_.Git(target, {"rev-parse", "--show-toplevel"}), target);
  }
  {  // worktree mode with a pre-created, empty target
    const std::string target = bfs::Join(outer, "ws/repos/wt");
    ASSERT_TRUE(bfs::MakeDirs(target));
    MaterializeRequest req = Req(target);
    req.WorktreeBranch = "agent/work";
    auto got = m.Materialize(req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(CurrentBranch(target), "agent/work");
  }
  {  // a non-empty directory of the outer tree is refused, not reset
    const std::string target = bfs::Join(outer, "ws/repos/own");
    ASSERT_TRUE(bfs::MakeDirs(target));
    ASSERT_TRUE(bfs::WriteFile(bfs::Join(target, "file"), "x"));
    MaterializeRequest req = Req(target);
    req.WorktreeBranch = "agent/work";
    EXPECT_FALSE(m.Materialize(req));
    req.WorktreeBranch.clear();
    req.Branch = "work";
    EXPECT_FALSE(m.Materialize(req));
  }
  auto notes = bfs::ReadFile(bfs::Join(outer, "notes.txt"));
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, "uncommitted edit\n");
  EXPECT_TRUE(bfs::Exists(bfs::Join(outer, "draft.txt")));
  EXPECT_EQ(Head(outer), outer_head);
  EXPECT_EQ(CurrentBranch(outer), "trunk");
}

TEST_F(MaterializerTest, ClonesBorrowFromTheObjectCache) {
  const std::string cache = sb_.Path("home/.quorvantel/git-object-cache/v1");
  auto m = NewGitMaterializerWithCache(cache);
  auto first = m.Materialize(Req(sb_.Path("a/app")));
  ASSERT_TRUE(first) << first.error().Message();
  const std::string repo = ObjectCacheRepoPath(cache, origin_);
  EXPECT_TRUE(bfs::Exists(bfs::Join(repo, "HEAD")));
  EXPECT_FALSE(bfs::Exists(repo + ".lock"));
  ASSERT_TRUE(HasAlternates(sb_.Path("a/app")));
  auto alternates = bfs::ReadFile(sb_.Path("a/app/.git/objects/info/alternates"));
  ASSERT_TRUE(alternates);
  EXPECT_NE(alternates->find(repo), std::string::npos);

  const std::string main3 = sb_.CommitAndPush("main", "README", "three\n");
  MaterializeRequest req = Req(sb_.Path("b/app"));
  req.Ref = "main";
  auto second = m.Materialize(req);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Commit, main3);
  EXPECT_EQ(sb_.Git(repo, {"rev-parse", "refs/remotes/origin/main"}), main3);
}

TEST_F(MaterializerTest, AbandonedCacheLockIsTakenOver) {
  const std::string cache = sb_.Path("home/cache");
  const std::string lock = ObjectCacheRepoPath(cache, origin_) + ".lock";
  ASSERT_TRUE(bfs::MakeDirs(lock, 0700));
  auto old = std::chrono::system_clock::now() - std::chrono::minutes(16);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);

  auto got = NewGitMaterializerWithCache(cache).Materialize(Req(sb_.Path("repos/app")));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(HasAlternates(sb_.Path("repos/app")));
  EXPECT_FALSE(bfs::Exists(lock));
}

TEST_F(MaterializerTest, FreshCacheLockFallsBackToAPlainClone) {
  const std::string cache = sb_.Path("home/cache");
  const std::string lock = ObjectCacheRepoPath(cache, origin_) + ".lock";
  ASSERT_TRUE(bfs::MakeDirs(lock, 0700));  // held by a live materialization elsewhere
  GitMaterializerOptions opts;
  opts.Lock.Wait = std::chrono::milliseconds(200);
  opts.Lock.Poll = std::chrono::milliseconds(20);
  auto got = GitMaterializer(cache, opts).Materialize(Req(sb_.Path("repos/app")));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Commit, sb_.Main2);
  EXPECT_FALSE(HasAlternates(sb_.Path("repos/app")));
  EXPECT_TRUE(bfs::Exists(lock));  // not ours to remove
}

TEST_F(MaterializerTest, OptionLikeValuesNeverReachGit) {
  struct Case {
    std::string Ref, Branch, WorktreeBranch;
  } cases[] = {
      {"--upload-pack=touch pwned", "", ""},
      {"", "-D", ""},
      {"", "", "--orphan"},
  };
  for (const auto& c : cases) {
    MaterializeRequest req = Req(sb_.Path("repos/app"));
    req.Ref = c.Ref;
    req.Branch = c.Branch;
    req.WorktreeBranch = c.WorktreeBranch;
    auto got = NewGitMaterializer().Materialize(req);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("must not begin with \"-\""), std::string::npos)
        << got.error().Message();
  }
  EXPECT_FALSE(bfs::Exists(sb_.Path("repos/app")));
  EXPECT_FALSE(bfs::Exists(sb_.Path("pwned")));

  // A URL that looks like an option is taken as a repository location, not as an option.
  MaterializeRequest req = Req(sb_.Path("repos/app"));
  req.URL = "--upload-pack=touch " + sb_.Path("pwned");
  EXPECT_FALSE(NewGitMaterializer().Materialize(req));
  EXPECT_FALSE(bfs::Exists(sb_.Path("pwned")));
}

TEST_F(MaterializerTest, CredentialsStayOutOfErrors) {
  for (const std::string& cache : {std::string(), sb_.Path("home/cache")}) {
    MaterializeRequest req = Req(sb_.Path("repos/app"));
    req.URL = "http://alice:hunter2@127.0.0.1:1/org/repo.git";
    auto got = GitMaterializer(cache).Materialize(req);
    ASSERT_FALSE(got);
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("alice"), std::string::npos) << msg;
    EXPECT_NE(msg.find("git clone -- http://127.0.0.1:1/org/repo.git"), std::string::npos) << msg;
  }
}

TEST_F(MaterializerTest, SshKeyFileExistsOnlyDuringTheOperation) {
  const std::string tmp = sb_.Path("tmp");
  MaterializeRequest req = Req(sb_.Path("repos/app"));
  req.SshPrivateKey = "-----BEGIN KEY-----\nabc\n-----END KEY-----";
  ASSERT_TRUE(NewGitMaterializer().Materialize(req));
  req.TargetDir = sb_.Path("repos/other");
  req.Ref = "no-such-ref";
  ASSERT_FALSE(NewGitMaterializer().Materialize(req));
  req.URL = sb_.Path("missing.git");
  ASSERT_FALSE(NewGitMaterializer().Materialize(req));
  auto entries = bfs::ReadDir(tmp);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST(SshKeyTest, KeyFileAndEnvironment) {
  GitSandbox sb;
  SshKeyFile file;
  auto env = SetupSshKey("KEY TEXT \t\r\n\n", {"A=1", "GIT_SSH_COMMAND=ssh -v", "B=2"}, file);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_FALSE(file.Path().empty());
  EXPECT_TRUE(bfs::Base(file.Path()).starts_with("quorvantel-ssh-key-"));
  EXPECT_EQ(bfs::Dir(file.Path()), sb.Path("tmp"));
  auto body = bfs::ReadFile(file.Path());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "KEY TEXT\n");
  auto info = bfs::Stat(file.Path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode & 0777, 0600u);
  EXPECT_EQ(*env, (GitEnv{"A=1", "B=2", "GIT_SSH_COMMAND=ssh -i '" + file.Path() + "'"}));

  const std::string path = file.Path();
  file = SshKeyFile();
  EXPECT_FALSE(bfs::Exists(path));

  SshKeyFile none;
  auto plain = SetupSshKey("", {"A=1"}, none);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, GitEnv{"A=1"});
  EXPECT_TRUE(none.Path().empty());
}

TEST_F(MaterializerTest, RemoteBranchHead) {
  const std::string target = sb_.Path("repos/app");
  ASSERT_TRUE(NewGitMaterializer().Materialize(Req(target)));
  const auto ctx = base::Context::Background();

  auto head = RemoteBranchHead(ctx, target, "release", "");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, sb_.Release);

  const std::string main3 = sb_.CommitAndPush("main", "README", "three\n");
  head = RemoteBranchHead(ctx, target, "main", "");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, main3);  // asks the remote, not the local copy

  head = RemoteBranchHead(ctx, target, "no-such-branch", "");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, "");

  auto failed = RemoteBranchHead(ctx, sb_.Path("home"), "main", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("git -C " + sb_.Path("home") +
                                                   " ls-remote --heads origin refs/heads/main: "))
      << failed.error().Message();

  auto [cancelled, cancel] = base::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(RemoteBranchHead(cancelled, target, "main", ""));
}

TEST(DefaultObjectCacheDirTest, UnderHome) {
  GitSandbox sb;
  EXPECT_EQ(DefaultObjectCacheDir(), sb.Path("home/.quorvantel/git-object-cache/v1"));
}

}  // namespace
}  // namespace qv::task::repos
