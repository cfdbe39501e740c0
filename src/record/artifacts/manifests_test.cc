/*
 * Runs the manifest functions on files in a temporary directory. The Manifests fixture puts input
 * under "art", writes into "result" with a fixed identity and parses the JSON back for comparison.
 * Several tests change the input and call Write again in the same directory, so they depend on
 * each call removing the manifests of the one before. FirstParagraph is tested on plain strings.
 */
#include "record/artifacts/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/sandbox.h"

namespace qv::record::artifacts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// GoogleTest constructs a new fixture object for each test, so each has its own dir_ and no files
// carry over between tests.
class Manifests : public ::testing::Test {
 protected:
  void Put(const std::string& rel, std::string_view content) {
    testkit::WriteFile(dir_.Join("art/" + rel), content);
  }
  Status Write(std::optional<bool> keep_memory = std::nullopt) {
    // The three neighbouring string arguments have different values, so passing two in the wrong
    // order would show up in the "dispatch" comparison.
    return WriteResultManifests(dir_.Join("art"), dir_.Join("result"), "t1", "w2", "d3", 4,
                                keep_memory);
  }
  bool Exists(std::string_view name) const {
    return base::fs::Exists(dir_.Join("result/" + std::string(name)));
  }
  base::json::Value Read(std::string_view name) const {
    // Meant for a manifest that a successful Write has just produced, since the parse result is
    // used without a check.
    return *base::json::ParseStrict(testkit::ReadFile(dir_.Join("result/" + std::string(name))));
  }
  std::string Art() const { return dir_.Join("art"); }
  testkit::TempDir dir_;
};

TEST_F(Manifests, LearningDeltaListsFilesAndCategories) {
  Put("learning_delta/memory_delta.json", "{}");
  Put("learning_delta/skills_delta.json", "{}");
  Put("learning_delta/notes/extra.md", "x");
  // One text covers CR LF, leading blank lines, padding, joining and the stop at the second
  // paragraph; the expected summary is "First line second line".
  Put("learning_delta/summary.md",
      "\r\n\r\n  First line  \r\nsecond line\r\n\r\nlater paragraph\r\n");
  // Loses to summary.md as the source of the summary, yet must still appear in "files".
  Put("learning_delta/README.md", "not used");
  ASSERT_TRUE(Write());
  auto v = Read(kLearningDeltaFile);
  EXPECT_EQ(v["dispatch"],
            base::json::Value::parse(
                R"({"tenantId":"t1","workitemId":"w2","dispatchId":"d3","attempt":4})"));
  // Byte order puts "README.md" first, because 'R' (0x52) is below 'm' (0x6D). The nested notes
  // file sorts by its whole path.
  EXPECT_EQ(v["files"], base::json::Value::parse(
                            R"(["learning_delta/README.md","learning_delta/memory_delta.json",
    "learning_delta/notes/extra.md","learning_delta/skills_delta.json","learning_delta/summary.md"])"));
  EXPECT_EQ(v["summary"], "First line second line");
  EXPECT_EQ(v["categories"],
            base::json::Value::parse(R"({"memory":"learning_delta/memory_delta.json",
    "skills":"learning_delta/skills_delta.json"})"));
  EXPECT_FALSE(Exists(kHandoffProposalFile));
  EXPECT_EQ(base::fs::Stat(dir_.Join("result/learning-delta.json"))->Mode, 0644u);
}

TEST_F(Manifests, MemoryDeltasDroppedWhenNotKept) {
  Put("learning_delta/memory_delta.json", "{}");
  ASSERT_TRUE(Write(false));
  // The memory delta was the only file, so dropping it leaves the list empty and no manifest is
  // written.
  EXPECT_FALSE(Exists(kLearningDeltaFile));
  ASSERT_TRUE(Write(true));
  EXPECT_EQ(Read(kLearningDeltaFile)["categories"]["memory"], "learning_delta/memory_delta.json");
  // Write removes the previous manifest first, so finding one afterwards proves that this call,
  // with no keep_memory given, wrote it.
  ASSERT_TRUE(Write());
  EXPECT_TRUE(Exists(kLearningDeltaFile));
}

TEST_F(Manifests, StaleManifestsGoWhenSectionsAreEmpty) {
  testkit::WriteFile(dir_.Join("result/learning-delta.json"), "old");
  testkit::WriteFile(dir_.Join("result/handoff-proposal.json"), "old");
  // The artifact directory exists but has neither section, so the old files can vanish only
  // through the explicit removal, not by being overwritten.
  testkit::MakeDirs(Art());
  ASSERT_TRUE(Write());
  EXPECT_FALSE(Exists(kLearningDeltaFile));
  EXPECT_FALSE(Exists(kHandoffProposalFile));

  // The argument checks come before any disk access, so "r" and "a" need not exist.
  EXPECT_EQ(WriteResultManifests("", "r", "", "", "", 0).error().Message(),
            "output dir is required");
  EXPECT_EQ(WriteResultManifests("a", "", "", "", "", 0).error().Message(),
            "result dir is required");
}

TEST_F(Manifests, HandoffOwnerDecoding) {
  // For a refused case Role is unused and Owner is compared as a prefix, because "decode handoff
  // metadata: " is followed by the decoder's own detail.
  struct Case {
    std::string Metadata;
    std::string Owner;  // or the error text
    std::string Role;
    bool Ok;
  } cases[] = {
      {R"({"nextOwner":1024,"nextRole":"reviewer"})", "1024", "reviewer", true},
      {R"({"nextOwner":"alice","nextRole":"dev"})", "alice", "dev", true},
      {R"({"nextOwner":"   ","nextRole":"  qa lead "})", "qa lead", "  qa lead ", true},
      {R"({"nextRole":"dev"})", "dev", "dev", true},
      {R"({"nextOwner":-1,"nextRole":"dev"})",
       "decode handoff metadata nextOwner: must be a JSON string or unsigned integer", "", false},
      {R"({"nextOwner":null})",
       "decode handoff metadata nextOwner: must be a JSON string or unsigned integer", "", false},
      {R"({"nextOwner":1.5})",
       "decode handoff metadata nextOwner: must be a JSON string or unsigned integer", "", false},
      {R"({"nextOwner":true})",
       "decode handoff metadata nextOwner: must be a JSON string or unsigned integer", "", false},
      {R"({"nextRole":5})", "decode handoff metadata: ", "", false},
      {"not json", "decode handoff metadata: ", "", false},
  };
  // The cases share one directory: each overwrites metadata.json, and a refused one moves on
  // before any manifest is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Metadata);
    Put("handoff/metadata.json", c.Metadata);
    Put("handoff/summary.md", "Needs review.\n");
    Status st = Write();
    if (!c.Ok) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.Owner));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto v = Read(kHandoffProposalFile);
    EXPECT_EQ(v["nextOwner"], c.Owner);
    EXPECT_EQ(v["nextRole"], c.Role);
    EXPECT_EQ(v["summary"], "Needs review.");
    EXPECT_EQ(v["files"],
              base::json::Value::parse(R"(["handoff/metadata.json","handoff/summary.md"])"));
  }
}

TEST_F(Manifests, EmptySummaryBeatsReadme) {
  Put("handoff/metadata.json", R"({"nextOwner":"a","nextRole":"b"})");
  // An empty file is present, not missing, so it settles the summary as "" and README.md is
  // ignored.
  Put("handoff/summary.md", "");
  Put("handoff/README.md", "Readme reason");
  ASSERT_TRUE(Write());
  // The two entry points differ here: the writer accepts an empty summary, the validator refuses
  // it as a missing reason.
  EXPECT_EQ(Read(kHandoffProposalFile)["summary"], "");
  EXPECT_EQ(ValidateHandoffOutput(Art()).error().Message(), "handoff: reason is required");
  // Without summary.md, README.md gives the reason.
  ASSERT_TRUE(base::fs::Remove(dir_.Join("art/handoff/summary.md")));
  EXPECT_TRUE(ValidateHandoffOutput(Art()));
}

// Each step adds just the piece the previous error asked for, which fixes the order of the checks
// as owner, role, reason.
TEST_F(Manifests, ValidateHandoffOutputOrder) {
  testkit::MakeDirs(Art());
  // Without metadata both owner and role are blank, and the owner is reported first.
  EXPECT_EQ(ValidateHandoffOutput(Art()).error().Message(), "handoff: nextOwner is required");
  Put("handoff/metadata.json", R"({"nextOwner":"alice"})");
  EXPECT_EQ(ValidateHandoffOutput(Art()).error().Message(), "handoff: nextRole is required");
  Put("handoff/metadata.json", R"({"nextOwner":"alice","nextRole":"dev"})");
  EXPECT_EQ(ValidateHandoffOutput(Art()).error().Message(), "handoff: reason is required");
  Put("handoff/summary.md", "\n\nBecause.\n");
  EXPECT_TRUE(ValidateHandoffOutput(Art()));
}

TEST_F(Manifests, LinksAreNeverFollowed) {
  // The link target is valid metadata, so following the link would show up as owner "mallory"
  // instead of failing for some other reason.
  testkit::WriteFile(dir_.Join("host/meta.json"), R"({"nextOwner":"mallory","nextRole":"x"})");
  testkit::WriteFile(dir_.Join("host/summary.md"), "host secret");
  testkit::MakeDirs(dir_.Join("art/handoff"));
  ASSERT_EQ(::symlink(dir_.Join("host/meta.json").c_str(),
                      dir_.Join("art/handoff/metadata.json").c_str()),
            0);
  ASSERT_EQ(
      ::symlink(dir_.Join("host/summary.md").c_str(), dir_.Join("art/handoff/summary.md").c_str()),
      0);
  Put("handoff/README.md", "Own reason.");
  Put("handoff/notes.md", "n");
  // The linked metadata reads as missing; the linked summary too, so README.md gives the reason.
  EXPECT_EQ(ValidateHandoffOutput(Art()).error().Message(), "handoff: nextOwner is required");
  // Writing succeeds where validation has just failed, because the writer accepts a missing owner.
  ASSERT_TRUE(Write());
  auto v = Read(kHandoffProposalFile);
  // Only the two regular files are listed; the linked metadata.json and summary.md are left out.
  EXPECT_EQ(v["files"], base::json::Value::parse(R"(["handoff/README.md","handoff/notes.md"])"));
  EXPECT_EQ(v["summary"], "Own reason.");
  EXPECT_EQ(v["nextOwner"], "");

  // A section that is itself a link has no files.
  ASSERT_EQ(::symlink(dir_.Join("host").c_str(), dir_.Join("art/learning_delta").c_str()), 0);
  // The linked directory holds regular files, so following the link would have produced a
  // learning-delta manifest.
  ASSERT_TRUE(Write());
  EXPECT_FALSE(Exists(kLearningDeltaFile));
}

TEST(FirstParagraph, Cases) {
  struct Case {
    // The second case shows that lines of spaces or tabs count as blank; the fourth, that each
    // line is trimmed before joining.
    std::string In, Want;
  } cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"one", "one"},
      {"  a  \n  b\n\nc", "a b"},
      {"\r\n\r\nx\r\ny\r\n\r\nz", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstParagraph(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace qv::record::artifacts
