#include "task/repos/prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "tests/support/git_repos.h"
#include "task/repos/single_target.h"

namespace qv::task::repos {
namespace {
namespace bfs = base::fs;
using testing::GitSandbox;

// Records requests and answers with a fixed commit.
class FakeMaterializer : public Materializer {
 public:
  Result<MaterializeResult> Materialize(const MaterializeRequest& req) const override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    return MaterializeResult{"c0ffee"};
  }
  std::vector<MaterializeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<MaterializeRequest> requests_;
};

TEST(PrepareTest, NoDocumentNoRepositories) {
  auto got = Prepare("", "/w/repos", "eager", nullptr, "", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ReposDir, "/w/repos");
  EXPECT_TRUE(got->Repos.empty());
  auto missing_dir = Prepare("", "", "", nullptr, "", false);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Message(), "repos dir is required");
}

TEST(PrepareTest, RejectsBadEntries) {
  struct Case {
    const char* Doc;
    const char* DefaultMode;
    const char* Error;
  } cases[] = {
      {R"({"repos":[{"url":"u"}]})", "", "repo name is required"},
      {R"({"repos":[{"name":"a"}]})", "", "repo a url is required"},
      {R"({"repos":[{"name":"a\\b","url":"u"}]})", "",
       R"(repo a\b path: path must use slash separators: "a\\b")"},
      {R"({"repos":[{"name":"a","url":"u","path":"a/../../b"}]})", "",
       R"(repo a path: unsafe relative path "a/../../b")"},
      {R"({"repos":[{"name":"a","url":"u","path":"/b"}]})", "",
       R"(repo a path: unsafe relative path "/b")"},
      {R"({"repos":[{"name":"..","url":"u"}]})", "", R"(repo .. path: unsafe relative path "..")"},
      {R"({"repos":[{"name":"a","url":"u","path":"./"}]})", "",
       R"(repo a path: unsafe relative path "./")"},
      {R"({"repos":[{"name":"a","url":"u"}]})", "EAGER",
       R"(repo a mode: unsupported mode "EAGER")"},
      {R"({"repos":[{"name":"a","url":"u","mode":"Lazy"}]})", "",
       R"(repo a mode: unsupported mode "Lazy")"},
  };
  FakeMaterializer fake;
  for (const auto& c : cases) {
    auto got = Prepare(c.Doc, "/w/repos", c.DefaultMode, &fake, "", false);
    ASSERT_FALSE(got) << c.Doc;
    EXPECT_EQ(got.error().Message(), c.Error);
  }
  EXPECT_TRUE(fake.Requests().empty());

  for (const char* doc : {"{", "[1]", R"({"repos":{}})", R"({"repos":[{"name":1,"url":"u"}]})"}) {
    auto got = Prepare(doc, "/w/repos", "", &fake, "", false);
    ASSERT_FALSE(got) << doc;
    EXPECT_TRUE(got.error().Message().starts_with("decode repos.json: ")) << got.error().Message();
  }
}

TEST(PrepareTest, RecordsPathsModesAndFields) {
  FakeMaterializer fake;
  const char* doc = R"({"repos":[
    {"name":"api","url":"https://h/api.git","ref":"main","deliveryBaseCommit":"abc",
     "deliveryBranch":"feat","branch":"work","worktreeBranch":"wt","sshPrivateKey":"KEY",
     "authType":"ssh","unknownKey":[1,2]},
    {"name":"web","url":"https://h/web.git","path":"a/../b","mode":"lazy"},
    {"NAME":"docs","Url":"https://h/docs.git","path":"./c"}
  ]})";
  auto got = Prepare(doc, "/w/repos", "eager", &fake, "", false);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Repos.size(), 3u);

  const PreparedRepo& api = got->Repos[0];
  EXPECT_EQ(api.Path, "api");
  EXPECT_EQ(api.TargetDir, "/w/repos/api");
  EXPECT_EQ(api.Mode, "eager");
  EXPECT_EQ(api.Commit, "c0ffee");
  EXPECT_EQ(api.SshPrivateKey, "KEY");
  EXPECT_EQ(got->Repos[1].TargetDir, "/w/repos/b");
  EXPECT_EQ(got->Repos[1].Mode, "lazy");
  EXPECT_EQ(got->Repos[1].Commit, "");
  EXPECT_EQ(got->Repos[2].Name, "docs");
  EXPECT_EQ(got->Repos[2].TargetDir, "/w/repos/c");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the lazy entry is only recorded
  EXPECT_EQ(reqs[0].Name, "api");
  EXPECT_EQ(reqs[0].URL, "https://h/api.git");
  EXPECT_EQ(reqs[0].Ref, "main");
  EXPECT_EQ(reqs[0].Path, "api");
  EXPECT_EQ(reqs[0].TargetDir, "/w/repos/api");
  EXPECT_EQ(reqs[0].Branch, "work");
  EXPECT_EQ(reqs[0].WorktreeBranch, "wt");
  EXPECT_EQ(reqs[0].SshPrivateKey, "KEY");

  nlohmann::json j = got->Repos[0];
  EXPECT_EQ(j, nlohmann::json::parse(R"({"name":"api","url":"https://h/api.git","ref":"main",
      "deliveryBaseCommit":"abc","deliveryBranch":"feat","path":"api","targetDir":"/w/repos/api",
      "mode":"eager","commit":"c0ffee","branch":"work","worktreeBranch":"wt"})"));
  nlohmann::json lazy = got->Repos[1];
  EXPECT_EQ(lazy, nlohmann::json::parse(R"({"name":"web","url":"https://h/web.git",
      "path":"a/../b","targetDir":"/w/repos/b","mode":"lazy"})"));
  EXPECT_EQ(lazy.get<PreparedRepo>().TargetDir, "/w/repos/b");
}

TEST(PrepareTest, DefaultModeIsLazy) {
  FakeMaterializer fake;
  auto got = Prepare(R"({"repos":[{"name":"a","url":"u"}]})", "/w/repos", "", &fake, "", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Repos[0].Mode, "lazy");
  EXPECT_TRUE(fake.Requests().empty());
}

// Holds every materialization until released.
class GatedMaterializer : public Materializer {
 public:
  Result<MaterializeResult> Materialize(const MaterializeRequest&) const override {
    Calls.fetch_add(1);
    Entered.count_down();
    Release.wait();
    return MaterializeResult{"shared-commit"};
  }
  mutable std::atomic<int> Calls{0};
  mutable std::latch Entered{1};
  mutable std::latch Release{1};
};

TEST(PrepareTest, ConcurrentPreparesOfOneTargetShareOneMaterialization) {
  GatedMaterializer gated;
  const std::string doc = R"({"repos":[{"name":"app","url":"u","mode":"eager"}]})";
  const std::string repos_dir = "/w/concurrent-" + std::to_string(::getpid());
  std::optional<Result<PrepareResult>> first, second;
  std::jthread a([&] { first.emplace(Prepare(doc, repos_dir, "", &gated, "", false)); });
  gated.Entered.wait();
  std::jthread b([&] { second.emplace(Prepare(doc, repos_dir, "", &gated, "", false)); });
  while (ProcessTargetGroup().Waiters(repos_dir + "/app") == 0) std::this_thread::yield();
  gated.Release.count_down();
  a.join();
  b.join();
  EXPECT_EQ(gated.Calls.load(), 1);
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*first)->Repos[0].Commit, "shared-commit");
  EXPECT_EQ((*second)->Repos[0].Commit, "shared-commit");
}

TEST(SingleTargetGroupTest, WaitersShareErrorsAndFinishedCallsLeave) {
  SingleTargetGroup group;
  std::latch entered(1), release(1);
  std::atomic<int> runs{0};
  auto failing = [&]() -> Result<std::string> {
    runs.fetch_add(1);
    entered.count_down();
    release.wait();
    return Fail(Error::New("boom"));
  };
  std::optional<Result<std::string>> r1, r2;
  std::jthread a([&] { r1.emplace(group.Do("/t", failing)); });
  entered.wait();
  std::jthread b([&] { r2.emplace(group.Do("/t", failing)); });
  while (group.Waiters("/t") == 0) std::this_thread::yield();
  auto other = group.Do("/other", [] { return Result<std::string>("x"); });  // not blocked
  ASSERT_TRUE(other);
  release.count_down();
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
  ASSERT_FALSE(*r1);
  ASSERT_FALSE(*r2);
  EXPECT_EQ(r2->error().Message(), "boom");

  auto again = group.Do("/t", [] { return Result<std::string>("second"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "second");

  auto thrown = group.Do("/t", []() -> Result<std::string> { throw std::runtime_error("bad"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "materialize: bad");
}

class PrepareGitTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_ = sb_.MakeOrigin(); }
  GitSandbox sb_;
  std::string origin_;
};

TEST_F(PrepareGitTest, EagerEntriesAreMaterialized) {
  const std::string doc = R"({"repos":[{"name":"app","url":")" + origin_ +
                          R"(","ref":"release"},{"name":"lib","url":")" + origin_ +
                          R"(","path":"nested/lib","mode":"lazy"}]})";
  const std::string repos = sb_.Path("attempt/repos");
  auto got = Prepare(doc, repos, "eager", nullptr, sb_.Path("home/cache"), false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Repos[0].Commit, sb_.Release);
  EXPECT_EQ(sb_.Git(bfs::Join(repos, "app"), {"rev-parse", "HEAD"}), sb_.Release);
  EXPECT_TRUE(bfs::Exists(bfs::Join(repos, "app/.git/objects/info/alternates")));
  EXPECT_FALSE(bfs::Exists(bfs::Join(repos, "nested/lib")));

  const std::string bad =
      R"({"repos":[{"name":"app2","url":")" + origin_ + R"(","ref":"nope","mode":"eager"}]})";
  auto failed = Prepare(bad, repos, "", nullptr, "", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "materialize repo app2: checkout ref \"nope\" does not resolve to a commit: "))
      << failed.error().Message();
}

TEST_F(PrepareGitTest, PreserveUsesTheExistingWorkingTree) {
  const std::string repos = sb_.Path("attempt/repos");
  const std::string missing = R"({"repos":[{"name":"app","url":")" + origin_ +
                              R"(","mode":"eager","deliveryBaseCommit":")" + sb_.Main1 + R"("}]})";
  auto got = Prepare(missing, repos, "", nullptr, "", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "preserve repo app: existing git working tree is required");

  // A working tree whose HEAD has moved past the delivery base: nothing is fetched or checked out.
  const std::string target = bfs::Join(repos, "app");
  sb_.Git("", {"clone", "-q", "--", origin_, target});
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(target, "work.txt"), "agent work\n"));
  sb_.Git(target, {"add", "work.txt"});
  sb_.Git(target, {"commit", "-q", "-m", "agent work"});
  const std::string moved = sb_.Git(target, {"rev-parse", "HEAD"});

  got = Prepare(missing, repos, "", nullptr, "", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Repos[0].Commit, sb_.Main1);
  EXPECT_EQ(sb_.Git(target, {"rev-parse", "HEAD"}), moved);

  const std::string by_ref =
      R"({"repos":[{"name":"app","url":")" + origin_ + R"(","mode":"eager","ref":"v1"}]})";
  got = Prepare(by_ref, repos, "", nullptr, "", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Repos[0].Commit, sb_.Main1);

  const std::string head =
      R"({"repos":[{"name":"app","url":")" + origin_ + R"(","mode":"eager"}]})";
  got = Prepare(head, repos, "", nullptr, "", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Repos[0].Commit, moved);

  const std::string unknown = R"({"repos":[{"name":"app","url":")" + origin_ +
                              R"(","mode":"eager","deliveryBaseCommit":"deadbeef"}]})";
  got = Prepare(unknown, repos, "", nullptr, "", true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "materialize repo app: resolve preserved base \"deadbeef\": git -C " + target))
      << got.error().Message();
}

// A symbolic link among the target directories, planted to lead to the user's own repository, is
// refused before git runs: that repository keeps its uncommitted edit, its untracked file, its
// branch and its HEAD.
TEST_F(PrepareGitTest, LinkedTargetsAreRefusedAndTheLinkedRepositoryStaysUntouched) {
  const std::string mine = sb_.Path("mine");
  sb_.Git("", {"clone", "-q", "--", origin_, mine});
  sb_.Git(mine, {"checkout", "-q", "-b", "feature"});
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(mine, "README"), "my uncommitted edit\n"));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(mine, "draft.txt"), "untracked\n"));
  const std::string head = sb_.Git(mine, {"rev-parse", "HEAD"});

  const std::string repos = sb_.Path("attempt/repos");
  ASSERT_TRUE(bfs::MakeDirs(repos));
  ASSERT_TRUE(bfs::Symlink(mine, bfs::Join(repos, "app")));
  ASSERT_TRUE(bfs::Symlink(sb_.Root(), bfs::Join(repos, "up")));  // up/mine is the user's repo
  ASSERT_TRUE(bfs::Symlink(mine, bfs::Join(repos, "wt.repo")));

  auto entry = [&](std::string extra) {
    return R"({"repos":[{"name":"r","url":")" + origin_ + R"(","mode":"eager")" + extra + "}]}";
  };
  struct Case {
    const char* Name;
    std::string Doc;
    bool Preserve;
    std::string Want;
  };
  const Case cases[] = {
      {"target is a link", entry(R"(,"path":"app","branch":"work")"), false,
       "materialize repo r: " + repos + "/app is a symbolic link"},
      {"worktree target is a link", entry(R"(,"path":"app","worktreeBranch":"agent/w")"), false,
       "materialize repo r: " + repos + "/app is a symbolic link"},
      {"a directory above the target is a link", entry(R"(,"path":"up/mine","branch":"work")"),
       false, "materialize repo r: " + repos + "/up is a symbolic link"},
      {"base clone of a worktree is a link", entry(R"(,"path":"wt","worktreeBranch":"agent/w")"),
       false, "materialize repo r: " + repos + "/wt.repo is a symbolic link"},
      {"preserved target is a link", entry(R"(,"path":"app")"), true,
       "preserve repo r: " + repos + "/app is a symbolic link"},
  };
  for (const auto& c : cases) {
    auto got = Prepare(c.Doc, repos, "", nullptr, "", c.Preserve);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Message(), c.Want) << c.Name;
  }
  // The materializer refuses a linked target on its own too.
  MaterializeRequest req{.Name = "r", .URL = origin_, .TargetDir = bfs::Join(repos, "app")};
  req.Branch = "work";
  auto direct = NewGitMaterializer().Materialize(req);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), repos + "/app is a symbolic link");

  EXPECT_EQ(*bfs::ReadFile(bfs::Join(mine, "README")), "my uncommitted edit\n");
  EXPECT_TRUE(bfs::Exists(bfs::Join(mine, "draft.txt")));
  EXPECT_EQ(sb_.Git(mine, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(sb_.Git(mine, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  EXPECT_EQ(sb_.Git(mine, {"branch", "--list", "work", "agent/w"}), "");
}

}  // namespace
}  // namespace qv::task::repos
