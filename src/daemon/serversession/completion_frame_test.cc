/*
 * Checks which keys a completion frame holds for success and failure, using real proposal and
 * roster files in a temporary directory. Each case writes the files it needs, fills a
 * RuntimeResult and goes through Build, which fixes the ids and texts the expectations name. The
 * success cases cover hand-off, receipt and workflow keys, both present and absent. The failure
 * cases show that the proposal and the metadata have no influence once success is false.
 */
#include "daemon/serversession/completion_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::daemon::serversession {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::HasSubstr;
using workflow::engine::RuntimeResult;

// A result directory and a package directory; the proposal and roster are written per case.
class CompletionFrameTest : public ::testing::Test {
 protected:
  // Creates the directories but neither file, so a test that writes nothing runs the case of a
  // missing proposal.
  void SetUp() override {
    tmp_ = std::make_unique<fs::TempDir>(fs::TempDir::New("completion").value());
    result_dir_ = tmp_->Sub("result");
    package_dir_ = tmp_->Sub("package");
    ASSERT_TRUE(fs::MakeDirs(result_dir_));
    ASSERT_TRUE(fs::MakeDirs(package_dir_));
  }
  // A test may call this again between two Build calls to change what the next one reads from
  // disk.
  void Proposal(std::string_view body) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(result_dir_, "handoff-proposal.json"), body));
  }
  void Roster(std::string_view body) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(package_dir_, "roster.json"), body));
  }
  // Passes dispatch 41 and workitem 9, and gives the error text "boom" only on failure, as a
  // success has none to report.
  Result<json::Value> Build(bool success, const RuntimeResult* r) {
    return CompletionFrame(41, 9, success, "summary", success ? "" : "boom", result_dir_,
                           package_dir_, r);
  }

  // Holds the temporary directory for as long as the test runs; both paths below lie inside it.
  std::unique_ptr<fs::TempDir> tmp_;
  std::string result_dir_, package_dir_;
};

TEST_F(CompletionFrameTest, SuccessCarriesHandoffReceiptAndWorkflow) {
  // The spaces around "alice" are deliberate: the owner has to be trimmed to match the roster
  // name, and that match is what gives toType HUMAN below.
  Proposal(R"({"nextOwner":" alice ","nextRole":"reviewer","summary":"please review"})");
  Roster(R"({"humanTeammates":[{"name":"alice"}]})");
  RuntimeResult r;
  r.State = "completed";
  r.CheckpointSeq = 3;
  r.CheckpointSHA256 = "abc";
  // An empty interactionMode counts as no interaction, so the hand-off is still expected.
  r.Metadata = {{"workflowChanged", "true"},
                {"workflowPlan", R"({"effect":"REWORK","targetStepId":"s2"})"},
                {"interactionMode", ""}};
  auto f = Build(true, &r);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)["type"], "TASK_RESULT");
  EXPECT_EQ((*f)["dispatchId"], 41);
  EXPECT_EQ((*f)["workitemId"], 9);
  EXPECT_EQ((*f)["success"], true);
  EXPECT_EQ((*f)["resultSummary"], "summary");
  EXPECT_EQ((*f)["checkpointReceiptVersion"], 1);
  EXPECT_EQ((*f)["checkpointSeq"], 3);
  EXPECT_EQ((*f)["checkpointSha256"], "abc");
  // Compares the whole object, so an extra or renamed key fails too. The proposal's "summary"
  // arrives as "reason" and its "nextOwner" as "to".
  EXPECT_EQ((*f)["handoff"], (json::Value{{"to", "alice"},
                                          {"toType", "HUMAN"},
                                          {"nextRole", "reviewer"},
                                          {"reason", "please review"}}));
  EXPECT_EQ((*f)["workflowChanged"], true);
  EXPECT_EQ((*f)["workflowPlan"], (json::Value{{"effect", "REWORK"}, {"targetStepId", "s2"}}));
  // A success has no failure keys, not even empty ones.
  EXPECT_FALSE(f->contains("failureCategory"));
}

// Success cases that differ only in the result's metadata, receipt and the proposal on disk.
TEST_F(CompletionFrameTest, SuccessTable) {
  // The four flags say which keys the frame must contain; values are not compared here. Rows list
  // them in declaration order: hand-off, workflow change, workflow plan, receipt.
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Metadata;
    int64_t Seq = 0;
    std::string Sha;
    bool Handoff, WorkflowChanged, WorkflowPlan, Receipt;
  };
  // Each row changes one thing. The two receipt rows set only one half of the pair, 5 with no
  // digest and "abc" with sequence 0, to show that neither half is enough alone.
  const std::vector<Case> cases = {
      {"lower-case comment interaction has no hand-off",
       {{"interactionMode", "comment_interaction"}},
       0,
       "",
       false,
       false,
       false,
       false},
      {"side interaction has no hand-off",
       {{"interactionMode", "Side_Interaction"}},
       0,
       "",
       false,
       false,
       false,
       false},
      {"other modes hand off",
       {{"interactionMode", "COMMENT_REWORK"}},
       0,
       "",
       true,
       false,
       false,
       false},
      {"TRUE in capitals is not a workflow change",
       {{"workflowChanged", "TRUE"}},
       0,
       "",
       true,
       false,
       false,
       false},
      {"undecodable plan is left out",
       {{"workflowPlan", "{not json"}},
       0,
       "",
       true,
       false,
       false,
       false},
      {"a plan that is no object is left out",
       {{"workflowPlan", "[1]"}},
       0,
       "",
       true,
       false,
       false,
       false},
      {"sequence without digest has no receipt", {}, 5, "", true, false, false, false},
      {"digest without sequence has no receipt", {}, 0, "abc", true, false, false, false},
  };
  // One proposal serves every row, so a missing hand-off can come only from the row's interaction
  // mode. Naming a role without an owner is enough for a hand-off, and no roster file is written.
  Proposal(R"({"nextRole":"qa"})");
  for (const auto& c : cases) {
    RuntimeResult r;
    r.State = "completed";
    r.Metadata = c.Metadata;
    r.CheckpointSeq = c.Seq;
    r.CheckpointSHA256 = c.Sha;
    auto f = Build(true, &r);
    ASSERT_TRUE(f) << c.Name << ": " << f.error().Message();
    EXPECT_EQ(f->contains("handoff"), c.Handoff) << c.Name;
    EXPECT_EQ(f->contains("workflowChanged"), c.WorkflowChanged) << c.Name;
    EXPECT_EQ(f->contains("workflowPlan"), c.WorkflowPlan) << c.Name;
    // Both receipt keys are checked against the same flag because they must appear or stay out
    // together.
    EXPECT_EQ(f->contains("checkpointSeq"), c.Receipt) << c.Name;
    EXPECT_EQ(f->contains("checkpointReceiptVersion"), c.Receipt) << c.Name;
  }
}

TEST_F(CompletionFrameTest, WithoutProposalOrResultThereIsNoHandoff) {
  // Neither a proposal nor a roster exists at this point, and that is a success, not an error.
  auto f = Build(true, nullptr);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->contains("handoff"));
  EXPECT_FALSE(f->contains("checkpointSeq"));
  EXPECT_EQ((*f)["workitemId"], 9);

  // A proposal naming neither owner nor role hands nothing on.
  Proposal(R"({"summary":"nothing to do"})");
  // Only the file on disk has changed since the first call, so this checks the content of the
  // proposal, not its absence.
  f = Build(true, nullptr);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->contains("handoff"));
}

TEST_F(CompletionFrameTest, AnUndecodableProposalIsAnError) {
  // The JSON stops after the colon, so the file can be read but not decoded.
  Proposal("{\"nextRole\":");
  auto f = Build(true, nullptr);
  ASSERT_FALSE(f);
  // Checks only that there is some text, as the wording belongs to the decoder.
  EXPECT_FALSE(f.error().Message().empty());

  // An interaction never reads the proposal, so a broken one does not matter there.
  RuntimeResult r;
  // The broken proposal is still on disk. The mode alone makes the same call succeed.
  r.Metadata = {{"interactionMode", "SIDE_INTERACTION"}};
  EXPECT_TRUE(Build(true, &r));
}

TEST_F(CompletionFrameTest, FailureCarriesCategoryScopeAndRetryable) {
  Proposal(R"({"nextRole":"qa"})");  // never read on failure
  RuntimeResult r;
  r.State = "failed";
  r.FailureCategory = "upload_failed";
  r.FailureScope = "dispatch";
  r.Retryable = true;
  // Set so that the check below proves a failure drops the workflow flag even when the metadata
  // holds it.
  r.Metadata = {{"workflowChanged", "true"}};
  auto f = Build(false, &r);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)["success"], false);
  EXPECT_EQ((*f)["error"], "boom");
  EXPECT_EQ((*f)["failureCategory"], "upload_failed");
  EXPECT_EQ((*f)["failureScope"], "dispatch");
  EXPECT_EQ((*f)["retryable"], true);
  // These keys belong to a success; a failure frame does not even name the workitem.
  for (const char* key : {"handoff", "workitemId", "workflowChanged", "checkpointSeq"}) {
    EXPECT_FALSE(f->contains(key)) << key;
  }

  // Without a category the flag stays out too; without a result nothing of the kind appears.
  r.FailureCategory.clear();
  // Retryable is still true in r here, so its absence from the frame comes from the empty category
  // alone, while the scope is sent regardless.
  f = Build(false, &r);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->contains("failureCategory"));
  EXPECT_FALSE(f->contains("retryable"));
  EXPECT_EQ((*f)["failureScope"], "dispatch");
  f = Build(false, nullptr);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->contains("failureScope"));
}

}  // namespace
}  // namespace qv::daemon::serversession
