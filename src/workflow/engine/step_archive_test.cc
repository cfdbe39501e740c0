/*
 * These tests run SealStepAttempt, PromoteMisplacedWorkspaceHandoff and the artifact tree helpers
 * on real files below a temporary directory. A test fills the output, accepted or workspace tree,
 * makes the call, and then compares the trees through Files, which lists what lies on disk.
 * Sealing is expected to take the output tree through a prune, a move into the step's attempt
 * directory and, when the attempt is accepted, a copy into the accepted tree. Links and a named
 * pipe are planted on the way to show that such entries are neither kept nor followed.
 */
#include "workflow/engine/step_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "task/capsule/layout.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every entry below root that is not a directory, "rel" for files and "rel@" for anything else.
std::vector<std::string> Files(const std::string& root) {
  // Paths stay in the order the walk gives them, so the ElementsAre checks below also pin that
  // order. The walk's own result is dropped: a missing root and an empty one both give an empty
  // list.
  std::vector<std::string> out;
  (void)WalkArtifactTree(
      root,
      [&](const std::string&, const std::string& rel, fs::FileType type) -> Result<WalkAction> {
        if (type == fs::FileType::kRegular) out.push_back(rel);
        // The "@" keeps a surviving link or pipe from passing as a file: an expected list without
        // it fails if one is left.
        if (type != fs::FileType::kRegular && type != fs::FileType::kDir) out.push_back(rel + "@");
        return WalkAction::kContinue;
      },
      true);
  return out;
}

class StepArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = task::capsule::NewLayout(dir_.Path(), "t1", "w2", "d3", 1);
    // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use layout_
    // without checking it.
    ASSERT_TRUE(l);
    layout_ = *l;
    ASSERT_TRUE(layout_.Create());
  }
  std::string Out(const std::string& rel) const {
    return fs::Join(layout_.ArtifactsOutputDir, rel);
  }
  std::string Accepted(const std::string& rel) const {
    return fs::Join(layout_.ArtifactsAcceptedDir, rel);
  }

  testkit::TempDir dir_;
  task::capsule::Layout layout_;
};

// Zero is refused before the prune and the move, so the output file is still in place and no
// attempt directory has received anything.
TEST_F(StepArchive, AttemptZeroTouchesNothing) {
  testkit::WriteFile(Out("deliverables/a.md"), "a");
  auto sealed = SealStepAttempt("build", 0, true, layout_);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), "step attempt must be positive");
  EXPECT_THAT(Files(layout_.ArtifactsOutputDir), ElementsAre("deliverables/a.md"));
  EXPECT_THAT(Files(layout_.ArtifactsAttemptsDir), IsEmpty());
}

TEST_F(StepArchive, FirstSealingPrunesMovesAndPromotes) {
  // Accepted starts with one file the output also has and one it lacks. Afterwards a.md must hold
  // the new text and keep.md must still exist, since promotion lays files over the tree instead of
  // replacing it.
  testkit::WriteFile(Accepted("deliverables/a.md"), "old");
  testkit::WriteFile(Accepted("deliverables/keep.md"), "keep");
  testkit::WriteFile(Out("deliverables/a.md"), "new");
  testkit::WriteFile(Out("notes.txt"), "n");
  // Excluded directories sit at the top, two levels down and below patches, so a prune that looks
  // at top-level names alone would fail.
  testkit::WriteFile(Out("node_modules/x.js"), "x");
  testkit::WriteFile(Out("deliverables/deep/node_modules/y.js"), "y");
  testkit::WriteFile(Out("patches/.git/HEAD"), "h");
  // The target lies outside the output tree. Its content is read back at the end to show that
  // removing the links left what they point to untouched.
  testkit::WriteFile(dir_.Join("secret"), "s");
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(), Out("deliverables/link.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path().c_str(), Out("evidence").c_str()), 0);
  // A pipe is neither file, directory nor link, and opening one to copy it could block until a
  // writer appears.
  ASSERT_EQ(::mkfifo(Out("deliverables/pipe").c_str(), 0644), 0);

  auto sealed = SealStepAttempt("build", 2, true, layout_);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(*sealed, fs::Join(layout_.ArtifactsAttemptsDir, task::capsule::SafeStepSegment("build"),
                              "attempt-2"));
  EXPECT_THAT(Files(*sealed), ElementsAre("deliverables/a.md", "notes.txt"));
  // Only node_modules was removed from "deep". The parent it leaves empty is still moved along
  // with the rest.
  EXPECT_TRUE(fs::Stat(fs::Join(*sealed, "deliverables/deep"))->IsDir());
  // ReadDir is used here because Files doesn't report directories: the output must exist again and
  // hold nothing at all, not even an empty directory.
  auto out = fs::ReadDir(layout_.ArtifactsOutputDir);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, IsEmpty());
  EXPECT_THAT(Files(layout_.ArtifactsAcceptedDir),
              ElementsAre("deliverables/a.md", "deliverables/keep.md", "notes.txt"));
  EXPECT_EQ(testkit::ReadFile(Accepted("deliverables/a.md")), "new");
  EXPECT_EQ(testkit::ReadFile(dir_.Join("secret")), "s");
}

TEST_F(StepArchive, NotAcceptedLeavesAcceptedAlone) {
  testkit::WriteFile(Accepted("deliverables/a.md"), "old");
  testkit::WriteFile(Out("deliverables/a.md"), "new");
  ASSERT_TRUE(SealStepAttempt("build", 1, false, layout_));
  EXPECT_EQ(testkit::ReadFile(Accepted("deliverables/a.md")), "old");
}

// Sealing attempt 1 twice must give the same path, with the second output merged over the first:
// a.md is overwritten and log.txt is added.
TEST_F(StepArchive, RepeatedSealingMergesNewerOutputs) {
  testkit::WriteFile(Out("deliverables/a.md"), "first");
  auto first = SealStepAttempt("build", 1, false, layout_);
  ASSERT_TRUE(first);
  // The resumed attempt wrote again, including a link that must not survive.
  testkit::WriteFile(Out("deliverables/a.md"), "second");
  testkit::WriteFile(Out("evidence/log.txt"), "log");
  testkit::WriteFile(dir_.Join("secret"), "s");
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(), Out("evidence/link").c_str()), 0);
  auto second = SealStepAttempt("build", 1, true, layout_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, *first);
  EXPECT_THAT(Files(*second), ElementsAre("deliverables/a.md", "evidence/log.txt"));
  EXPECT_EQ(testkit::ReadFile(fs::Join(*second, "deliverables/a.md")), "second");
  EXPECT_THAT(Files(layout_.ArtifactsAcceptedDir),
              ElementsAre("deliverables/a.md", "evidence/log.txt"));
  EXPECT_THAT(Files(layout_.ArtifactsOutputDir), IsEmpty());
  // Files can't tell an empty directory from a missing one, so the directory itself is checked
  // too.
  EXPECT_TRUE(fs::Stat(layout_.ArtifactsOutputDir)->IsDir());

  // With an empty output the third sealing only prunes, re-promotes and recreates the output.
  ASSERT_TRUE(fs::RemoveAll(layout_.ArtifactsAcceptedDir));
  // The link goes straight into the sealed attempt, so the prune has to cover that tree as well as
  // the output. With accepted removed beforehand, its files can come only from the attempt
  // directory.
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(), fs::Join(*first, "planted").c_str()), 0);
  ASSERT_TRUE(SealStepAttempt("build", 1, true, layout_));
  EXPECT_THAT(Files(*first), ElementsAre("deliverables/a.md", "evidence/log.txt"));
  EXPECT_THAT(Files(layout_.ArtifactsAcceptedDir),
              ElementsAre("deliverables/a.md", "evidence/log.txt"));
}

// Only the prefix is compared, as the rest of the message comes from the underlying failure.
TEST_F(StepArchive, MissingOutputFailsThePrune) {
  ASSERT_TRUE(fs::RemoveAll(layout_.ArtifactsOutputDir));
  auto sealed = SealStepAttempt("build", 1, true, layout_);
  ASSERT_FALSE(sealed);
  EXPECT_THAT(sealed.error().Message(), ::testing::StartsWith("prune attempt artifacts: "));
}

// Both ids read as "build_x" once made fit for a path, so what follows the hyphen has to tell them
// apart. Without it the second sealing would merge b.md into the first one's directory.
TEST_F(StepArchive, StepIdsWithOneReadableSegmentStayApart) {
  testkit::WriteFile(Out("deliverables/a.md"), "a");
  auto a = SealStepAttempt("build/x", 1, false, layout_);
  testkit::WriteFile(Out("deliverables/b.md"), "b");
  auto b = SealStepAttempt("build x", 1, false, layout_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Dir drops "attempt-1" and Base leaves the step's segment, whose first 8 characters are the 7
  // of "build_x" and the hyphen.
  EXPECT_EQ(fs::Base(fs::Dir(*a)).substr(0, 8), "build_x-");
  EXPECT_THAT(Files(*a), ElementsAre("deliverables/a.md"));
  EXPECT_THAT(Files(*b), ElementsAre("deliverables/b.md"));
}

TEST(ArtifactTree, HasFiles) {
  testkit::TempDir dir;
  // A missing root is an answer of false and not an error. Directories alone also give false,
  // while a link counts as a file even though its target isn't looked for.
  EXPECT_FALSE(*ArtifactTreeHasFiles(dir.Join("missing")));
  testkit::MakeDirs(dir.Join("t/a/b"));
  EXPECT_FALSE(*ArtifactTreeHasFiles(dir.Join("t")));
  ASSERT_EQ(::symlink("/nowhere", dir.Join("t/a/b/l").c_str()), 0);
  EXPECT_TRUE(*ArtifactTreeHasFiles(dir.Join("t")));
  EXPECT_TRUE(IsExcludedArtifactDir("node_modules"));
  // Names are matched whole and by case: ".gitignore" isn't caught by the rule for ".git".
  EXPECT_FALSE(IsExcludedArtifactDir("Node_Modules"));
  EXPECT_FALSE(IsExcludedArtifactDir(".gitignore"));
}

class Promote : public StepArchive {
 protected:
  std::string Misplaced(const std::string& rel) const {
    return fs::Join(layout_.WorkspaceDir, "artifacts/output/handoff", rel);
  }
};

TEST_F(Promote, OnlyWhenAcceptedHandoffHoldsNoFile) {
  testkit::WriteFile(Misplaced("summary.md"), "why");
  testkit::WriteFile(Misplaced("metadata.json"), "{}");
  // An empty directory below the accepted hand-off doesn't count as content, so the promotion
  // still goes ahead.
  testkit::MakeDirs(Accepted("handoff/empty"));
  ASSERT_TRUE(PromoteMisplacedWorkspaceHandoff(layout_));
  EXPECT_THAT(Files(Accepted("handoff")), ElementsAre("metadata.json", "summary.md"));
  // The files are copied, so the workspace keeps its own. The second call then finds files in
  // accepted and leaves "why" there despite the changed source.
  EXPECT_TRUE(fs::Exists(Misplaced("summary.md")));

  testkit::WriteFile(Misplaced("summary.md"), "changed");
  ASSERT_TRUE(PromoteMisplacedWorkspaceHandoff(layout_));
  EXPECT_EQ(testkit::ReadFile(Accepted("handoff/summary.md")), "why");
}

TEST_F(Promote, NothingThroughALinkOnTheWay) {
  // A hand-off directory elsewhere, reached through a linked "output" in the workspace.
  testkit::WriteFile(dir_.Join("elsewhere/handoff/summary.md"), "stolen");
  testkit::MakeDirs(fs::Join(layout_.WorkspaceDir, "artifacts"));
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(),
                      fs::Join(layout_.WorkspaceDir, "artifacts/output").c_str()),
            0);
  // A link on the path is no error: the call succeeds and promotes nothing, so the accepted
  // hand-off directory isn't even created.
  ASSERT_TRUE(PromoteMisplacedWorkspaceHandoff(layout_));
  EXPECT_FALSE(fs::Exists(Accepted("handoff")));
  // Nor the hand-off directory itself as a link.
  ASSERT_TRUE(fs::Remove(fs::Join(layout_.WorkspaceDir, "artifacts/output")));
  // The parent is now a real directory, which leaves the last path component as the one link to be
  // noticed.
  testkit::MakeDirs(fs::Join(layout_.WorkspaceDir, "artifacts/output"));
  ASSERT_EQ(::symlink(dir_.Join("elsewhere/handoff").c_str(), Misplaced("").c_str()), 0);
  ASSERT_TRUE(PromoteMisplacedWorkspaceHandoff(layout_));
  EXPECT_FALSE(fs::Exists(Accepted("handoff")));
}

}  // namespace
}  // namespace qv::workflow::engine
