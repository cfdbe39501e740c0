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
  void SetUp() override {
    tmp_ = std::make_unique<fs::TempDir>(fs::TempDir::New("completion").value());
    resultDir_ = tmp_->Sub("result");
    packageDir_ = tmp_->Sub("package");
    ASSERT_TRUE(fs::MakeDirs(resultDir_));
    ASSERT_TRUE(fs::MakeDirs(packageDir_));
  }
  void proposal(std::string_view body) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(resultDir_, "handoff-proposal.json"), body));
  }
  void roster(std::string_view body) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(packageDir_, "roster.json"), body));
  }
  Result<json::Value> build(bool success, const RuntimeResult* r) {
    return completionFrame(41, 9, success, "summary", success ? "" : "boom", resultDir_,
                           packageDir_, r);
  }

  std::unique_ptr<fs::TempDir> tmp_;
  std::string resultDir_, packageDir_;
};

TEST_F(CompletionFrameTest, SuccessCarriesHandoffReceiptAndWorkflow) {
  proposal(R"({"nextOwner":" alice ","nextRole":"reviewer","summary":"please review"})");
  roster(R"({"humanTeammates":[{"name":"alice"}]})");
  RuntimeResult r;
  r.State = "completed";
  r.CheckpointSeq = 3;
  r.CheckpointSHA256 = "abc";
  r.Metadata = {{"workflowChanged", "true"},
                {"workflowPlan", R"({"effect":"REWORK","targetStepId":"s2"})"},
                {"interactionMode", ""}};
  auto f = build(true, &r);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)["type"], "TASK_RESULT");
  EXPECT_EQ((*f)["dispatchId"], 41);
  EXPECT_EQ((*f)["workitemId"], 9);
  EXPECT_EQ((*f)["success"], true);
  EXPECT_EQ((*f)["resultSummary"], "summary");
  EXPECT_EQ((*f)["checkpointReceiptVersion"], 1);
  EXPECT_EQ((*f)["checkpointSeq"], 3);
  EXPECT_EQ((*f)["checkpointSha256"], "abc");
  EXPECT_EQ((*f)["handoff"], (json::Value{{"to", "alice"},
                                          {"toType", "HUMAN"},
                                          {"nextRole", "reviewer"},
                                          {"reason", "please review"}}));
  EXPECT_EQ((*f)["workflowChanged"], true);
  EXPECT_EQ((*f)["workflowPlan"], (json::Value{{"effect", "REWORK"}, {"targetStepId", "s2"}}));
  EXPECT_FALSE(f->contains("failureCategory"));
}

// Success cases that differ only in the result's metadata, receipt and the proposal on disk.
TEST_F(CompletionFrameTest, SuccessTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> metadata;
    int64_t seq = 0;
    std::string sha;
    bool handoff, workflowChanged, workflowPlan, receipt;
  };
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
  proposal(R"({"nextRole":"qa"})");
  for (const auto& c : cases) {
    RuntimeResult r;
    r.State = "completed";
    r.Metadata = c.metadata;
    r.CheckpointSeq = c.seq;
    r.CheckpointSHA256 = c.sha;
    auto f = build(true, &r);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    EXPECT_EQ(f->contains("handoff"), c.handoff) << c.name;
    EXPECT_EQ(f->contains("workflowChanged"), c.workflowChanged) << c.name;
    EXPECT_EQ(f->contains("workflowPlan"), c.workflowPlan) << c.name;
    EXPECT_EQ(f->contains("checkpointSeq"), c.receipt) << c.name;
    EXPECT_EQ(f->contains("checkpointReceiptVersion"), c.receipt) << c.name;
  }
}

TEST_F(CompletionFrameTest, WithoutProposalOrResultThereIsNoHandoff) {
  auto f = build(true, nullptr);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->contains("handoff"));
  EXPECT_FALSE(f->contains("checkpointSeq"));
  EXPECT_EQ((*f)["workitemId"], 9);

  // A proposal naming neither owner nor role hands nothing on.
  proposal(R"({"summary":"nothing to do"})");
  f = build(true, nullptr);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->contains("handoff"));
}

TEST_F(CompletionFrameTest, AnUndecodableProposalIsAnError) {
  proposal("{\"nextRole\":");
  auto f = build(true, nullptr);
  ASSERT_FALSE(f);
  EXPECT_FALSE(f.error().Message().empty());

  // An interaction never reads the proposal, so a broken one does not matter there.
  RuntimeResult r;
  r.Metadata = {{"interactionMode", "SIDE_INTERACTION"}};
  EXPECT_TRUE(build(true, &r));
}

TEST_F(CompletionFrameTest, FailureCarriesCategoryScopeAndRetryable) {
  proposal(R"({"nextRole":"qa"})");  // never read on failure
  RuntimeResult r;
  r.State = "failed";
  r.FailureCategory = "upload_failed";
  r.FailureScope = "dispatch";
  r.Retryable = true;
  r.Metadata = {{"workflowChanged", "true"}};
  auto f = build(false, &r);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)["success"], false);
  EXPECT_EQ((*f)["error"], "boom");
  EXPECT_EQ((*f)["failureCategory"], "upload_failed");
  EXPECT_EQ((*f)["failureScope"], "dispatch");
  EXPECT_EQ((*f)["retryable"], true);
  for (const char* key : {"handoff", "workitemId", "workflowChanged", "checkpointSeq"}) {
    EXPECT_FALSE(f->contains(key)) << key;
  }

  // Without a category the flag stays out too; without a result nothing of the kind appears.
  r.FailureCategory.clear();
  f = build(false, &r);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->contains("failureCategory"));
  EXPECT_FALSE(f->contains("retryable"));
  EXPECT_EQ((*f)["failureScope"], "dispatch");
  f = build(false, nullptr);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->contains("failureScope"));
}

}  // namespace
}  // namespace qv::daemon::serversession
