/*
 * Checks the loading of declared resources on a real task layout in a temporary directory, with a
 * real event ledger and, for recovery, a real git repository. Load runs the whole sequence for
 * whatever a test put into ctx_, and Events reads the ledger back to show what was reported and in
 * which order. The projection tests skip that path: they call ProjectPreparedRepos with hand-made
 * repositories, so nothing has to be cloned.
 */
#include "workflow/engine/declared_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "record/ledger/ledger.h"
#include "tests/support/git_repos.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using task::repos::testing::Git;

class DeclaredResourcesTest : public ::testing::Test {
 protected:
  // The order matters: the layout must exist before the ledger is opened in its state directory,
  // and the assignment is filled in before the emitter is built from it.
  void SetUp() override {
    auto l = task::capsule::NewLayout(dir_.Path(), "t", "w", "d", 1);
    ASSERT_TRUE(l);
    layout_ = *l;
    ASSERT_TRUE(layout_.Create());
    assignment_.TenantID = "t";
    assignment_.WorkitemID = "w";
    assignment_.DispatchID = "d";
    assignment_.Attempt = 1;
    assignment_.AgentSelection.Provider = "claude";
    auto opened = record::ledger::Open(layout_.StateDir);
    ASSERT_TRUE(opened);
    emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, assignment_, nullptr);
  }

  // The plugin root is empty and the skill root names a directory that no test creates. Tests
  // steer the outcome through ctx_, the recovery flag and the user configuration path.
  Result<DeclaredResources> Load(bool local_recovery = false, std::string user_mcp = "") {
    return LoadPackageDeclaredResources(dir_.Join("native-skills"), "", user_mcp, *emitter_,
                                        local_recovery, ctx_, layout_, assignment_);
  }

  // type + the payload's "name" of every event.
  std::vector<std::string> Events() {
    // Rebuilt from the state directory and not asked of the emitter, so an event counts only once
    // it has reached the ledger.
    auto r = record::ledger::Rebuild(layout_.StateDir);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& e : r->Events) {
      auto p = json::Value::parse(e.Payload.Text);
      // A payload without a "name" gives just the type and the colon, so it still shows up in the
      // list.
      out.push_back(e.Type + ":" + p.value("name", ""));
    }
    return out;
  }

  // Only describes the repository; the target directory is not created. A first projection works
  // all the same, since a symlink may point at nothing, but projecting twice needs the directory
  // to exist.
  task::repos::PreparedRepo Eager(const std::string& name) {
    return task::repos::PreparedRepo{.Name = name,
                                     .TargetDir = fs::Join(layout_.ReposDir, name),
                                     .Mode = "eager",
                                     .Commit = "c-" + name,
                                     .Branch = "main"};
  }

  // Declared first and so destroyed last: the emitter is gone before the directory is.
  testkit::TempDir dir_;
  task::capsule::Layout layout_;
  task::dispatch::DispatchAssignment assignment_;
  // Left empty it declares nothing; tests fill in only the JSON they need.
  task::context::NormalizedContext ctx_;
  std::shared_ptr<EventEmitter> emitter_;
};

TEST_F(DeclaredResourcesTest, NothingDeclared) {
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Repos, IsEmpty());
  EXPECT_EQ(r->MCPConfigPath, "");
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_FALSE(fs::Exists(fs::Join(layout_.ContextDir, "repos.json")));
  EXPECT_FALSE(fs::Exists(fs::Join(layout_.WorkspaceDir, "repos")));
}

TEST_F(DeclaredResourcesTest, LazyRepositoriesAndAnMCPServer) {
  // Neither entry names a mode, and both come out as "lazy", so there is nothing to link and no
  // repos.json.
  ctx_.ReposJSON = R"({"repos":[{"name":"api","url":"https://example.com/api.git","ref":"v1"},
                                {"name":"web","url":"https://example.com/web.git"}]})";
  ctx_.MCPJSON = R"({"servers":{"docs":{"url":"https://docs.example/mcp"}}})";
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Repos.size(), 2u);
  EXPECT_EQ(r->Repos[0].Mode, "lazy");
  EXPECT_EQ(r->Repos[0].WorkspacePath, "");
  EXPECT_EQ(r->MCPConfigPath, fs::Join(layout_.BootstrapDir, "mcp.json"));
  EXPECT_THAT(Events(), ElementsAre("repo.prepared:api", "repo.prepared:web", "mcp.loaded:docs"));
  auto stored = record::ledger::Rebuild(layout_.StateDir);
  // Servers are loaded after everything else, so the last event is the one for "docs".
  auto mcp = json::Value::parse(stored->Events.back().Payload.Text);
  EXPECT_EQ(mcp["source"], "task");
  EXPECT_FALSE(fs::Exists(fs::Join(layout_.ContextDir, "repos.json")));
}

TEST_F(DeclaredResourcesTest, EagerRepositoryIsLinkedOnLocalRecovery) {
  // The checkout is put in place beforehand with one commit, as if left by an earlier attempt.
  // With local recovery on it is taken over, which is why the reported commit can be compared with
  // its HEAD.
  const std::string target = fs::Join(layout_.ReposDir, "app");
  testkit::MakeDirs(target);
  Git(target, {"init", "-q", "-b", "main"});
  testkit::WriteFile(fs::Join(target, "a"), "a");
  Git(target, {"add", "a"});
  Git(target, {"commit", "-q", "-m", "one"});
  const std::string head = Git(target, {"rev-parse", "HEAD"});
  ctx_.ReposJSON = R"({"repos":[{"name":"app","url":"https://example.com/app.git","mode":"eager"},
                                {"name":"lib","url":"https://example.com/lib.git"}]})";
  auto r = Load(/*local_recovery=*/true);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string link = fs::Join(layout_.WorkspaceDir, "repos/app");
  ASSERT_EQ(r->Repos.size(), 2u);
  EXPECT_EQ(r->Repos[0].WorkspacePath, link);
  EXPECT_EQ(r->Repos[0].Commit, head);
  // The lazy repository keeps its place in the result but gets no workspace path.
  EXPECT_EQ(r->Repos[1].WorkspacePath, "");
  // The link holds the absolute target path.
  EXPECT_EQ(*fs::ReadLink(link), target);
  // Compared byte for byte, which fixes the key order, the indent of two blanks and the final line
  // break.
  EXPECT_EQ(testkit::ReadFile(fs::Join(layout_.ContextDir, "repos.json")),
            "[\n  {\n    \"name\": \"app\",\n    \"path\": \"" + link +
                "\",\n    \"resolvedCommit\": \"" + head + "\",\n    \"branch\": \"" +
                r->Repos[0].Branch + "\",\n    \"mode\": \"eager\"\n  }\n]\n");
  // Running again over the same tree accepts the link it made.
  ASSERT_TRUE(Load(true));
}

TEST_F(DeclaredResourcesTest, MissingUserMCPConfig) {
  auto r = Load(false, dir_.Join("nope/.claude.json"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("read user mcp config: "));
  // The added prefix must not hide the cause: callers can still tell a missing file from other
  // errors.
  EXPECT_TRUE(fs::IsNotExist(r.error()));
}

TEST_F(DeclaredResourcesTest, ProjectionNamesAndBranches) {
  // Each name breaks the rule in its own way: "tools/api" is nested, ".." climbs out, the empty
  // name is the repos directory itself, and "a/" changes when the path is cleaned. The message for
  // the empty name therefore has two blanks in a row.
  struct Case {
    std::string Name;
    std::string Want;
  } cases[] = {
      {"tools/api", "workspace repo tools/api name must be one path segment"},
      {"..", "workspace repo .. path escapes workspace repos dir"},
      {"", "workspace repo  path escapes workspace repos dir"},
      {"a/", "workspace repo a/ name must be one path segment"},
  };
  for (const Case& c : cases) {
    auto r = ProjectPreparedRepos({Eager(c.Name)}, layout_);
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Want);
  }
  auto dup = ProjectPreparedRepos({Eager("x"), Eager("x")}, layout_);
  EXPECT_EQ(dup.error().Message(), "duplicate workspace repo path for x");
  // The first of the two was valid by itself, yet it was not linked either: names are checked
  // before links are made.
  EXPECT_FALSE(fs::Exists(fs::Join(layout_.WorkspaceDir, "repos/x")));

  // Eager sets Branch to "main", so finding "qv/d-1" in the result and in the file shows that the
  // worktree branch replaced it.
  task::repos::PreparedRepo wt = Eager("app");
  wt.WorktreeBranch = "qv/d-1";
  task::repos::PreparedRepo other = Eager("EAGER");
  other.Mode = "Eager";  // not exactly "eager": skipped
  auto r = ProjectPreparedRepos({wt, other}, layout_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Branch, "qv/d-1");
  auto doc = json::Value::parse(testkit::ReadFile(fs::Join(layout_.ContextDir, "repos.json")));
  EXPECT_EQ(doc[0]["branch"], "qv/d-1");
}

TEST_F(DeclaredResourcesTest, ReprojectionOverWhatIsThere) {
  // Both targets must exist, because an existing link is accepted by comparing the files that the
  // two paths reach, and that fails for a missing one.
  testkit::MakeDirs(fs::Join(layout_.ReposDir, "app"));
  testkit::MakeDirs(fs::Join(layout_.ReposDir, "other"));
  ASSERT_TRUE(ProjectPreparedRepos({Eager("app")}, layout_));
  ASSERT_TRUE(ProjectPreparedRepos({Eager("app")}, layout_));
  // Same name, other directory: the old link is refused, not redirected.
  task::repos::PreparedRepo moved = Eager("app");
  moved.TargetDir = fs::Join(layout_.ReposDir, "other");
  EXPECT_EQ(ProjectPreparedRepos({moved}, layout_).error().Message(),
            "project repo app into workspace: existing symlink has a different target");
  // A real directory already occupies the path, so it is left alone and reported.
  testkit::MakeDirs(fs::Join(layout_.WorkspaceDir, "repos/real"));
  EXPECT_EQ(ProjectPreparedRepos({Eager("real")}, layout_).error().Message(),
            "project repo real into workspace: path already exists and is not a symlink");
  // A "repos" in the workspace that is a link leads nowhere.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(layout_.WorkspaceDir, "repos")));
  // The planted link leads to the root of the temporary directory, a place outside the workspace
  // where a new link would be noticed.
  ASSERT_EQ(::symlink(dir_.Path().c_str(), fs::Join(layout_.WorkspaceDir, "repos").c_str()), 0);
  auto r = ProjectPreparedRepos({Eager("app")}, layout_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("create workspace repos dir: "));
  // Had the planted link been followed, the repository's link would have appeared here.
  EXPECT_FALSE(fs::Exists(dir_.Join("app")));
}

TEST(MemoryDelta, FilteredOnlyAtItsExactPath) {
  // Only the second entry has the filtered path. The third has the same file name one directory
  // deeper, and the fourth has the same directory but another file name.
  std::vector<Artifact> in = {{"deliverables/a.md", "deliverable"},
                              {"learning_delta/memory_delta.json", "learning_delta"},
                              {"learning_delta/sub/memory_delta.json", "learning_delta"},
                              {"learning_delta/repo_delta.json", "learning_delta"}};
  // The function receives a copy, so the list is still whole for the second call.
  EXPECT_EQ(FilterMemoryDeltaArtifacts(in, true), in);
  auto out = FilterMemoryDeltaArtifacts(in, false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Path, "deliverables/a.md");
  EXPECT_EQ(out[1].Path, "learning_delta/sub/memory_delta.json");
  EXPECT_EQ(out[2].Path, "learning_delta/repo_delta.json");
}

}  // namespace
}  // namespace qv::workflow::engine
