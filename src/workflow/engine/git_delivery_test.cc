/*
 * Exercises the delivery check against real git repositories in a per-test sandbox and compares
 * its complete error texts. A typical test clones repositories as prepared ones, changes them with
 * commits, file writes, pushes or resets, and then runs the check under a policy. The texts are
 * matched exactly because they are the instructions an agent receives; only where git's own
 * wording follows is a prefix enough. The last fixture puts a wrapper script in front of git
 * through PATH, so its set-up order matters: the clone is made first, then the wrapper is switched
 * on, and PATH is restored afterwards.
 */
#include "workflow/engine/git_delivery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "workflow/engine/test_util.h"

namespace qv::workflow::engine {
namespace {
namespace bfs = base::fs;
using sdlc::GitDeliveryPolicy;
using task::repos::PreparedRepo;
using task::repos::testing::GitSandbox;
using testing::CloneAsPrepared;
using testing::CommitIn;

class GitDeliveryTest : public ::testing::Test {
 protected:
  // Every test gets a new fixture object and hence its own sandbox; the origin must exist before
  // any clone is made.
  void SetUp() override { sb_.MakeOrigin(); }

  // The check's error text, or "" when it passes.
  std::string Check(const std::vector<PreparedRepo>& repos, const GitDeliveryPolicy& policy,
                    bool rework = false) {
    // The background context has no deadline, so only the check's own limit per git command
    // applies.
    Status st = ValidateGitDelivery(base::Context::Background(), repos, rework, policy);
    return st ? std::string() : st.error().Message();
  }

  // CURRENT accepts whichever branch is checked out, so the tests using this policy can vary one
  // other condition at a time. RequireRemoteHead stays off unless a test sets it.
  static GitDeliveryPolicy Current(std::vector<std::string> repos) {
    GitDeliveryPolicy p;
    p.Repositories = std::move(repos);
    p.Branch = "CURRENT";
    return p;
  }

  GitSandbox sb_;
};

TEST_F(GitDeliveryTest, RepositoriesAndScopeSelection) {
  GitDeliveryPolicy both;
  both.Repositories = {"app"};
  both.Scope = "CHANGED";
  both.Branch = "CURRENT";
  // Nothing is prepared and nothing is checked out: the policy fails before any git runs.
  EXPECT_EQ(Check({}, both), "git delivery gate must use either repositories or scope, not both");

  GitDeliveryPolicy neither;
  neither.Branch = "CURRENT";
  // A scope of blanks counts as no scope, hence the message about declaring repositories rather
  // than one about an unknown scope.
  neither.Scope = "  ";
  EXPECT_EQ(Check({}, neither), "git delivery gate must declare repositories or use scope CHANGED");

  // A name in the policy that matches no prepared repository is an error; skipping it would let an
  // undelivered repository pass.
  EXPECT_EQ(Check({}, Current({"ghost"})),
            "git delivery repository \"ghost\" is not prepared in this dispatch");
}

TEST_F(GitDeliveryTest, ChangedScopeChecksOnlyChangedRepositories) {
  PreparedRepo moved = CloneAsPrepared(sb_, "moved", "work");
  PreparedRepo still = CloneAsPrepared(sb_, "still", "main");
  // Unchanged, but in a state the check would refuse: it must not be looked at.
  sb_.Git(still.TargetDir, {"checkout", "-q", "--detach"});
  // Not prepared with a target directory: never examined.
  PreparedRepo bare{.Name = "lazy-empty"};

  GitDeliveryPolicy p;
  // The scope is recognised despite its lower case and surrounding blanks.
  p.Scope = " changed ";
  p.Branch = "CURRENT";
  EXPECT_EQ(Check({moved, still, bare}, p), "");  // nothing changed yet

  // The commit moves HEAD away from the prepared commit, which selects this repository and leaves
  // the other two out.
  CommitIn(sb_, moved.TargetDir, "feature.txt");
  // Makes the selection visible: a committed change on a named branch would otherwise pass, and
  // the result would look the same as when nothing was selected.
  p.RequireRemoteHead = true;
  EXPECT_EQ(Check({moved, still, bare}, p),
            "repo \"moved\" remote branch \"work\" does not exist; push the SDLC-selected branch "
            "and request completion again");

  // A changed working tree alone selects the repository too.
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(still.TargetDir, "scratch"), "x"));
  // HEAD has not moved here; the untracked file alone selects the repository. The detached HEAD
  // that went unnoticed above is now reported, which proves the repository was examined.
  EXPECT_EQ(Check({still}, p),
            "repo \"still\" is in detached HEAD state; create or checkout the branch required by "
            "the active SDLC step");
}

TEST_F(GitDeliveryTest, ChangedScopeFailsOnRepositoryNeverCheckedOut) {
  // Unlike a repository without a target directory, this one has a path and is therefore probed,
  // although no checkout exists there.
  PreparedRepo lazy{.Name = "lazy", .TargetDir = sb_.Path("work/lazy"), .Mode = "lazy"};
  GitDeliveryPolicy p;
  p.Scope = "CHANGED";
  p.Branch = "CURRENT";
  std::string err = Check({lazy}, p);
  // Only the prefix is compared, since what follows the exit status is git's own output.
  EXPECT_TRUE(base::text::HasPrefix(err,
                                    "resolve repo \"lazy\" local HEAD: git rev-parse HEAD: "
                                    "exit status 128: "))
      << err;
}

TEST_F(GitDeliveryTest, ProblemsOfSeveralRepositoriesAreJoined) {
  // On main with nothing to push, so this repository contributes the uncommitted change and no
  // remote problem.
  PreparedRepo dirty = CloneAsPrepared(sb_, "dirty", "main");
  PreparedRepo unpushed = CloneAsPrepared(sb_, "unpushed", "topic");
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(dirty.TargetDir, "README"), "edited\n"));
  GitDeliveryPolicy p = Current({"dirty", "unpushed"});
  p.RequireRemoteHead = true;
  EXPECT_EQ(Check({dirty, unpushed}, p),
            "repo \"dirty\" has uncommitted changes; commit or discard them according to the "
            "active SDLC step; repo \"unpushed\" remote branch \"topic\" does not exist; push the "
            "SDLC-selected branch and request completion again");

  // Pushed, then moved on locally: the remote head is stale.
  std::string pushed = CommitIn(sb_, unpushed.TargetDir, "one.txt");
  // Creates the remote branch at the first commit; the second commit then leaves the remote
  // exactly one behind.
  sb_.Git(unpushed.TargetDir, {"push", "-q", "origin", "topic"});
  std::string local = CommitIn(sb_, unpushed.TargetDir, "two.txt");
  EXPECT_EQ(Check({unpushed}, Current({"unpushed"})), "");  // without requireRemoteHead
  GitDeliveryPolicy remote = Current({"unpushed"});
  remote.RequireRemoteHead = true;
  EXPECT_EQ(Check({unpushed}, remote),
            "repo \"unpushed\" remote branch \"topic\" is at " + pushed + ", but local HEAD is " +
                local + "; push the SDLC-selected branch and request completion again");
  sb_.Git(unpushed.TargetDir, {"push", "-q", "origin", "topic"});
  EXPECT_EQ(Check({unpushed}, remote), "");
}

TEST_F(GitDeliveryTest, DetachedHeadEndsTheCheckWithoutEarlierProblems) {
  // Listed first, so its uncommitted change has been found by the time the detached repository is
  // reached. The detached HEAD is a hard error and replaces the gathered problems: neither README
  // edit appears in the text.
  PreparedRepo dirty = CloneAsPrepared(sb_, "dirty", "main");
  PreparedRepo detached = CloneAsPrepared(sb_, "detached", "main");
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(dirty.TargetDir, "README"), "edited\n"));
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(detached.TargetDir, "README"), "edited\n"));
  sb_.Git(detached.TargetDir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(Check({dirty, detached}, Current({"dirty", "detached"})),
            "repo \"detached\" is in detached HEAD state; create or checkout the branch required "
            "by the active SDLC step");
}

TEST_F(GitDeliveryTest, BranchModes) {
  // Checked out on main at origin's main (the prepared commit).
  PreparedRepo base = CloneAsPrepared(sb_, "app", "main");
  // The same commit in other letter case, to show that the base commit comparison ignores case.
  const std::string upper_commit = base::text::ToUpper(base.Commit);
  // One row of the table: Mode becomes the policy's branch mode, the two delivery fields go into
  // the prepared repository, and an empty Want means the check passes. Name only labels a failure.
  struct Case {
    const char* Name;
    std::string Mode;
    std::string DeliveryBranch;
    std::string DeliveryBase;
    bool Rework;
    std::string Want;
  } cases[] = {
      {"current any case", "  current ", "", "", false, ""},
      {"empty mode", "", "", "", false,
       "repo \"app\" git delivery branch mode \"\" is unsupported; use CURRENT, SOURCE_DELIVERY, "
       "or SOURCE_DELIVERY_OR_CURRENT"},
      {"unknown mode", " Latest ", "", "", false,
       "repo \"app\" git delivery branch mode \" Latest \" is unsupported; use CURRENT, "
       "SOURCE_DELIVERY, or SOURCE_DELIVERY_OR_CURRENT"},
      {"source without delivery branch", "SOURCE_DELIVERY", "  ", "", true,
       "repo \"app\" has no direct-predecessor delivery branch"},
      {"source on another branch", "source_delivery", "release", "", true,
       "repo \"app\" is on branch \"main\", but the SDLC requires source delivery branch "
       "\"release\""},
      {"source on its branch", "SOURCE_DELIVERY", " main ", base.Commit, true, ""},
      {"or-current on another branch", "SOURCE_DELIVERY_OR_CURRENT", "release", "", false,
       "repo \"app\" is on branch \"main\", but this rework must continue source delivery branch "
       "\"release\""},
      {"or-current on its branch", "SOURCE_DELIVERY_OR_CURRENT", "main", "", true, ""},
      {"or-current, no rework", "SOURCE_DELIVERY_OR_CURRENT", "", "", false, ""},
      {"or-current, rework at base", "SOURCE_DELIVERY_OR_CURRENT", "", upper_commit, true, ""},
      {"or-current, rework without base", "SOURCE_DELIVERY_OR_CURRENT", "", "", true,
       "repo \"app\" is part of a rework dispatch but has no direct-predecessor delivery branch"},
      {"or-current, rework off base", "SOURCE_DELIVERY_OR_CURRENT", "", sb_.Main1, true,
       "repo \"app\" is part of a rework dispatch but has no direct-predecessor delivery branch"},
  };
  // With SOURCE_DELIVERY_OR_CURRENT a given delivery branch binds even when the rework flag is
  // off, as the "release" row shows. Without one, a rework passes only from the delivery base: the
  // upper-case form of the prepared commit is accepted, while Main1 and an empty base are refused.
  for (const auto& c : cases) {
    // A fresh copy per row keeps the delivery fields of one case out of the next.
    PreparedRepo r = base;
    r.DeliveryBranch = c.DeliveryBranch;
    r.DeliveryBaseCommit = c.DeliveryBase;
    GitDeliveryPolicy p;
    p.Repositories = {"app"};
    p.Branch = c.Mode;
    EXPECT_EQ(Check({r}, p, c.Rework), c.Want) << c.Name;
  }
}

TEST_F(GitDeliveryTest, BranchPattern) {
  PreparedRepo r = CloneAsPrepared(sb_, "app", "feature/a/b");
  GitDeliveryPolicy p = Current({"app"});
  p.BranchPattern = "feature/*";
  EXPECT_EQ(Check({r}, p),
            "repo \"app\" branch \"feature/a/b\" does not match SDLC branch pattern \"feature/*\"");
  p.BranchPattern = "feature/*/*";
  EXPECT_EQ(Check({r}, p), "");
  // The unclosed bracket must be reported as a broken pattern, not as a branch that fails to
  // match.
  p.BranchPattern = "feature/[a";
  EXPECT_EQ(Check({r}, p),
            "repo \"app\" git delivery branch pattern \"feature/[a\" is invalid: syntax error in "
            "pattern");
}

TEST_F(GitDeliveryTest, ReworkMustContinueTheDeliveredHistory) {
  PreparedRepo r = CloneAsPrepared(sb_, "app", "main");
  // The branch requirement is met throughout this test, so the outcome depends on ancestry alone.
  r.DeliveryBranch = "main";
  r.DeliveryBaseCommit = r.Commit;
  GitDeliveryPolicy p;
  p.Repositories = {"app"};
  p.Branch = "SOURCE_DELIVERY";

  // The new commit is a child of the prepared one, so the delivered history is still contained in
  // HEAD.
  CommitIn(sb_, r.TargetDir, "fix.txt");
  EXPECT_EQ(Check({r}, p, true), "");

  // The branch is right, but its history was rebuilt without the delivered commit.
  sb_.Git(r.TargetDir, {"reset", "-q", "--hard", sb_.Main1});
  // This commit grows from Main1, so the prepared commit is no longer among its ancestors although
  // the branch name is unchanged.
  std::string rebuilt = CommitIn(sb_, r.TargetDir, "other.txt");
  EXPECT_EQ(Check({r}, p, true),
            "repo \"app\" local HEAD " + rebuilt + " does not contain direct-predecessor commit " +
                r.Commit +
                "; continue from the authoritative source delivery instead of replacing its "
                "history");

  // A prepared commit the repository does not know: the ancestry query itself fails.
  r.Commit = std::string(40, 'e');
  // Only the prepared commit was changed, not the delivery base, so the different error shows that
  // ancestry is measured from the prepared commit. A failed query must not be taken for the answer
  // "not an ancestor".
  std::string err = Check({r}, p, true);
  EXPECT_TRUE(
      base::text::HasPrefix(err, "verify repo \"app\" source delivery ancestry: exit status "))
      << err;
}

TEST_F(GitDeliveryTest, IsAncestorNeedsBothCommits) {
  PreparedRepo r = CloneAsPrepared(sb_, "app", "main");
  auto ctx = base::Context::Background();
  auto missing = GitDeliveryIsAncestor(ctx, r.TargetDir, " ", r.Commit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "source or local commit is missing");
  // Both directions are tried because git reports them by exit status: 0 gives true, and 1 gives
  // false rather than an error.
  EXPECT_EQ(GitDeliveryIsAncestor(ctx, r.TargetDir, sb_.Main1, sb_.Main2), true);
  EXPECT_EQ(GitDeliveryIsAncestor(ctx, r.TargetDir, sb_.Main2, sb_.Main1), false);
}

TEST_F(GitDeliveryTest, GitOutputIsTrimmedAndFailuresNameTheCommand) {
  PreparedRepo r = CloneAsPrepared(sb_, "app", "main");
  auto ctx = base::Context::Background();
  // Git ends its output with a newline; equality with the bare branch name shows that it was
  // removed.
  EXPECT_EQ(GitDeliveryOutput(ctx, r.TargetDir, {"branch", "--show-current"}), "main");
  auto bad = GitDeliveryOutput(ctx, r.TargetDir, {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(bad.has_value());
  // The "fatal:" line comes from standard error, so this also shows that both streams end up in
  // the message.
  EXPECT_EQ(bad.error().Message(),
            "git rev-parse --verify nope: exit status 128: fatal: Needed a single revision");
}

// A git that prints the commits of rev-parse in upper case, as a tool on another platform might;
// ls-remote still answers in lower case.
class UpperCaseGitTest : public GitDeliveryTest {
 protected:
  // From here on, the test's own git commands go through the wrapper too.
  void UseUpperCaseGit() {
    const std::string bin = sb_.Path("bin");
    ASSERT_TRUE(bfs::MakeDirs(bin));
    // The real git is looked up before PATH changes and written into the script by its full path;
    // otherwise the wrapper would find and start itself.
    auto real = base::process::LookPath("git");
    ASSERT_TRUE(real.has_value()) << real.error().Message();
    // The blanks around the arguments make rev-parse match only as a whole word. Its output is
    // captured before tr runs because a pipeline would return the status of tr and hide a git
    // failure. Other commands replace the shell with the real git, and mode 0755 makes the script
    // executable.
    ASSERT_TRUE(bfs::WriteFile(bfs::Join(bin, "git"),
                               "#!/bin/sh\n"
                               "case \" $* \" in *' rev-parse '*)\n"
                               "  out=$('" +
                                   *real +
                                   "' \"$@\") || exit $?\n"
                                   "  printf '%s\\n' \"$out\" | tr a-f A-F\n"
                                   "  exit 0 ;;\n"
                                   "esac\n"
                                   "exec '" +
                                   *real + "' \"$@\"\n",
                               0755));
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. A set value also tells
    // TearDown that PATH was replaced.
    old_path_ = path == nullptr ? "" : path;
    ::setenv("PATH", (bin + ":" + *old_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so a PATH left changed would send the git
  // commands of later tests through the wrapper.
  void TearDown() override {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }

  std::optional<std::string> old_path_;
};

TEST_F(UpperCaseGitTest, CommitsCompareWithoutRegardToCase) {
  PreparedRepo r = CloneAsPrepared(sb_, "app", "main");  // prepared commit in lower case
  UseUpperCaseGit();
  // Proves the wrapper is in force; without this the test could pass using plain git and show
  // nothing.
  ASSERT_EQ(sb_.Git(r.TargetDir, {"rev-parse", "HEAD"}), base::text::ToUpper(r.Commit));
  GitDeliveryPolicy p = Current({"app"});
  // Brings in the remote comparison: HEAD arrives in upper case from rev-parse, the remote head in
  // lower case from ls-remote.
  p.RequireRemoteHead = true;
  EXPECT_EQ(Check({r}, p), "");
  // An unchanged repository is not selected by scope CHANGED either.
  GitDeliveryPolicy changed;
  // A comparison that respected case would see the upper-case HEAD as moved from the prepared
  // commit and select the repository.
  changed.Scope = "CHANGED";
  changed.Branch = "bogus";  // would fail if the repository were checked
  EXPECT_EQ(Check({r}, changed), "");
}

}  // namespace
}  // namespace qv::workflow::engine
