/*
 * Pins down what a recovery summary contains and when it is replaced. The first test feeds
 * progress text and repository snapshots straight to BuildRecoverySummary and compares the whole
 * document; the second goes through WriteRecoverySummary with a real repository and layout.
 * Documents are parsed and compacted before the comparison, so whitespace is free but key order
 * and omitted keys count.
 */
#include "record/checkpoint/recovery_summary.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "record/checkpoint/test_util.h"

namespace qv::record::checkpoint {
namespace {

namespace fs = base::fs;
using testing::RepoSandbox;

// One step for each of five states. The cases below expect "plan" and "lint" as completed, so
// skipped counts as done while running, failed and cancelled do not.
constexpr const char* kProgress = R"({"currentStepId":"build","steps":[
  {"id":"plan","state":"completed","attempt":1},
  {"id":"lint","state":"skipped"},
  {"id":"build","state":"running","attempt":2},
  {"id":"test","state":"failed","attempt":1},
  {"id":"ship","state":"cancelled"}]})";

TEST(RecoverySummaryTest, Build) {
  struct Case {
    const char* Name;
    std::string Progress;
    std::string Active;
    std::string Want;
  };
  // Left without its closing brace so that each case can append the fields it expects; the empty
  // case adds just "}".
  const std::string head = R"({"schemaVersion":"quorvantel.recoverySummary.v1","createdAt":"T")";
  for (
      const Case& c : {
          Case{"empty", "", "", head + "}"},
          Case{
              "progress", kProgress, "",
              head +
                  R"(,"activeStepId":"build","activeStepAttempt":2,"completedStepIds":["plan","lint"]})"},
          Case{"unknown active step", kProgress, "nope",
               head + R"(,"activeStepId":"nope","completedStepIds":["plan","lint"]})"},
          Case{
              "named active step", kProgress, "test",
              head +
                  R"(,"activeStepId":"test","activeStepAttempt":1,"completedStepIds":["plan","lint"]})"},
      }) {
    // An explicit active step wins over currentStepId: "test" gives attempt 1 although the
    // progress says "build". An id with no matching step, "nope", is still reported, but without
    // activeStepAttempt.
    auto doc = BuildRecoverySummary(c.Progress, {}, c.Active, "T");
    ASSERT_TRUE(doc.has_value()) << c.Name << ": " << doc.error().Message();
    EXPECT_EQ(doc->back(), '\n') << c.Name;
    EXPECT_EQ(base::json::Compact(*base::json::ParseOrdered(*doc)), c.Want) << c.Name;
  }

  // Dirty means uncommitted work: "a" has only a bundle of commits and is clean, "b" is dirty
  // through an untracked file and "c" through a patch. Empty branch and head values are left out
  // of the output.
  std::vector<RepoSnapshot> snaps{
      {.Name = "a", .HeadCommit = "h", .Branch = "main", .BundlePath = "repos/a/commits.bundle"},
      {.Name = "b", .Untracked = {"x"}},
      {.Name = "c", .PatchPath = "repos/c/working.patch"}};
  auto doc = BuildRecoverySummary("", snaps, "", "T");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(base::json::Compact(*base::json::ParseOrdered(*doc)),
            head + R"(,"repos":[{"name":"a","branch":"main","headCommit":"h","dirty":false},)"
                   R"({"name":"b","dirty":true},{"name":"c","dirty":true}]})");

  // Broken syntax, a top-level array and a wrongly typed "steps" must all fail with the same
  // prefix.
  for (const char* bad : {"{", "[1]", R"({"steps":"x"})"}) {
    auto summary = BuildRecoverySummary(bad, {}, "", "T");
    ASSERT_FALSE(summary.has_value()) << bad;
    EXPECT_TRUE(summary.error().Message().starts_with("decode recovery progress: "))
        << summary.error().Message();
  }
}

TEST(RecoverySummaryTest, WriteReplacesTheFile) {
  RepoSandbox sb;
  auto repo = sb.MakeRepo("app", "app");
  sb.Put(repo.TargetDir, "f", "f\n");
  sb.CommitAll(repo.TargetDir, "unpushed work");  // committed, clean tree: not dirty
  auto layout = sb.MakeLayout();
  ASSERT_TRUE(fs::WriteFile(layout.StateDir + "/sdlc-progress.json", kProgress));

  auto path = WriteRecoverySummary({repo}, "", layout);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, layout.StateDir + "/recovery-summary.json");
  // The mask drops the file-type bits, leaving the permissions: owner read and write only.
  EXPECT_EQ(fs::Stat(*path)->Mode & 0777, 0600u);
  auto doc = base::json::ParseOrdered(*fs::ReadFile(*path));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["activeStepId"], "build");
  EXPECT_EQ((*doc)["repos"][0]["dirty"], false);
  EXPECT_EQ((*doc)["repos"][0]["branch"], "main");

  // A progress file that does not decode keeps the earlier summary and leaves no temporary file.
  const std::string before = *fs::ReadFile(*path);
  // The summary from the first call is still in place, so the failing second call has something it
  // could damage.
  ASSERT_TRUE(fs::WriteFile(layout.StateDir + "/sdlc-progress.json", "not json"));
  auto failed = WriteRecoverySummary({repo}, "", layout);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("decode recovery progress: "));
  EXPECT_EQ(*fs::ReadFile(*path), before);
  auto entries = fs::ReadDir(layout.StateDir);
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) EXPECT_FALSE(e.Name.ends_with(".tmp")) << e.Name;
}

}  // namespace
}  // namespace qv::record::checkpoint
