/*
 * Runs the source revision writer against temporary directories and real git repositories, then
 * reads the document back. The cases cover targets that were never checked out, checkouts whose
 * HEAD and branch move between calls, and a directory where git fails. Within a test the steps
 * build on each other: later calls rewrite the same file and rely on the repository state left by
 * earlier ones.
 */
#include "workflow/engine/source_revision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/git_repos.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
namespace json = base::json;

using task::repos::testing::Git;

class SourceRevision : public ::testing::Test {
 protected:
  // A repository on branch "main" with one commit; returns its commit.
  std::string MakeRepo(const std::string& dir) {
    testkit::MakeDirs(dir);
    // Naming the branch keeps the test independent of the init.defaultBranch setting of the
    // machine.
    Git(dir, {"init", "-q", "-b", "main"});
    testkit::WriteFile(fs::Join(dir, "a.txt"), "a");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-q", "-m", "one"});
    return Git(dir, {"rev-parse", "HEAD"});
  }
  std::string DocPath() const {
    return dir_.Join("accepted/" + std::string(kRuntimeSourceRevisionFile));
  }
  json::Value Doc() const { return json::Value::parse(testkit::ReadFile(DocPath())); }

  testkit::TempDir dir_;
};

TEST_F(SourceRevision, LazyRepositoryNeedsADeliveryBase) {
  task::repos::PreparedRepo with{.Name = "api",
                                 .Ref = "abc123",
                                 .DeliveryBaseCommit = "base1",
                                 .DeliveryBranch = "feature/x",
                                 .TargetDir = dir_.Join("repos/api"),
                                 .Mode = "lazy"};
  // This one has a ref but no delivery base, and the next has a base but no target directory, so
  // both must be missing from the result.
  task::repos::PreparedRepo without{
      .Name = "web", .Ref = "def456", .TargetDir = dir_.Join("repos/web"), .Mode = "lazy"};
  task::repos::PreparedRepo no_target{.Name = "none", .Ref = "x", .DeliveryBaseCommit = "y"};
  ASSERT_TRUE(
      WriteRuntimeSourceRevisionArtifact(dir_.Join("accepted"), "d9", {with, without, no_target}));
  EXPECT_EQ(Doc(), json::Value::parse(R"({"dispatchId":"d9","repositories":[
      {"name":"api","branch":"feature/x","baseCommit":"base1","headCommit":"abc123"}]})"));
  // Parsing hides layout, so the two-space indent and the final newline are checked on the raw
  // text.
  std::string raw = testkit::ReadFile(DocPath());
  EXPECT_TRUE(raw.starts_with("{\n  \"dispatchId\": \"d9\",\n  \"repositories\""));
  EXPECT_TRUE(raw.ends_with("}\n"));

  // Nothing recorded: no file, also none replaced.
  ASSERT_TRUE(fs::Remove(DocPath()));
  // The earlier document was removed first, so a file found after this call could only come from
  // it.
  ASSERT_TRUE(WriteRuntimeSourceRevisionArtifact(dir_.Join("accepted"), "d9", {without}));
  EXPECT_FALSE(fs::Exists(DocPath()));
}

TEST_F(SourceRevision, CheckedOutRepositories) {
  const std::string repo = dir_.Join("repos/api");
  const std::string commit = MakeRepo(repo);
  // The new branch points at the same commit, so HEAD still equals the prepared commit while the
  // current branch is "other".
  Git(repo, {"checkout", "-q", "-b", "other"});
  // Still at the prepared commit on another branch: the delivery branch.
  task::repos::PreparedRepo r{.Name = "api",
                              .DeliveryBranch = "feature/x",
                              .TargetDir = repo,
                              .Mode = "eager",
                              .Commit = base::text::ToUpper(commit),
                              .Branch = "main"};
  // Commit is in upper case and git prints lower case, so "feature/x" is chosen only if case is
  // ignored. With no delivery base, baseCommit keeps the upper-case spelling of Commit, while
  // headCommit is git's own.
  ASSERT_TRUE(WriteRuntimeSourceRevisionArtifact(dir_.Join("accepted"), "d9", {r}));
  EXPECT_EQ(
      Doc()["repositories"][0],
      json::Value::parse(R"({"name":"api","branch":"feature/x","baseCommit":")" +
                         base::text::ToUpper(commit) + R"(","headCommit":")" + commit + "\"}"));

  // A commit on top: the current branch, and the delivery base as base when there is one.
  testkit::WriteFile(fs::Join(repo, "b.txt"), "b");
  Git(repo, {"add", "b.txt"});
  Git(repo, {"commit", "-q", "-m", "two"});
  const std::string head = Git(repo, {"rev-parse", "HEAD"});
  r.DeliveryBaseCommit = "base0";
  // HEAD has now moved past Commit, so "other" wins although DeliveryBranch is still "feature/x".
  ASSERT_TRUE(WriteRuntimeSourceRevisionArtifact(dir_.Join("accepted"), "d9", {r}));
  EXPECT_EQ(Doc()["repositories"][0],
            json::Value::parse(R"({"name":"api","branch":"other","baseCommit":"base0",
                                   "headCommit":")" +
                               head + "\"}"));

  // Detached HEAD without a delivery branch: the prepared branch.
  Git(repo, {"checkout", "-q", "--detach"});
  // HEAD is still the second commit and no branch is current; clearing DeliveryBranch leaves only
  // Branch, which is "main".
  r.DeliveryBranch.clear();
  r.DeliveryBaseCommit.clear();
  ASSERT_TRUE(WriteRuntimeSourceRevisionArtifact(dir_.Join("accepted"), "d9", {r}));
  EXPECT_EQ(Doc()["repositories"][0]["branch"], "main");
}

TEST_F(SourceRevision, GitFailureEndsTheOperation) {
  // Git also searches parent directories for a repository, so this fails as intended only while
  // the temporary directory lies outside one.
  testkit::MakeDirs(dir_.Join("repos/notgit"));
  task::repos::PreparedRepo r{
      .Name = "notgit", .TargetDir = dir_.Join("repos/notgit"), .Mode = "eager"};
  Status st = WriteRuntimeSourceRevisionArtifact(dir_.Join("accepted"), "d9", {r});
  ASSERT_FALSE(st);
  // Only the start is compared, since the exit status and git's own message follow it.
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("resolve repo notgit head: git rev-parse HEAD: exit status "));
  // The error returns from inside the loop, before the document is built or its directory created.
  EXPECT_FALSE(fs::Exists(DocPath()));
}

}  // namespace
}  // namespace qv::workflow::engine
