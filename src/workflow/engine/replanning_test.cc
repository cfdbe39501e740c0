#include "workflow/engine/replanning.h"

#include <gtest/gtest.h>

namespace qv::workflow::engine {
namespace {

namespace json = base::json;

sdlc::WorkflowStep step(std::string id, std::string state, int64_t attempt) {
  sdlc::WorkflowStep s;
  s.ID = id;
  s.Name = "Step " + id;
  s.State = std::move(state);
  s.Attempt = attempt;
  if (s.State != "pending") {
    s.StartedAt = "t0";
    s.GateVerdict = "completed";
    s.EvidenceRefs = {"ev-" + id};
  }
  return s;
}

sdlc::Progress abcd() {
  sdlc::Progress p;
  p.SDLCID = "sdlc";
  p.CurrentStepID = "D";
  p.Steps = {step("A", "completed", 1), step("B", "failed", 2), step("C", "completed", 1),
             step("D", "pending", 0)};
  p.PlanRevision = 4;
  return p;
}

TEST(WorkflowPlanTargetTest, OnlyASingleReworkMarker) {
  auto found = workflowPlanTarget(
      "done\n<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetAgentId\":7,"
      "\"targetStepId\":\" C \",\"targetStepHint\":\" the build \",\"reason\":\" tests \"} -->");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (workflowPlanRequest{7, "C", "the build", "tests", {}, ""}));
  for (const char* reply :
       {"no marker", "<!-- quorvantel-workflow-effect: {\"effect\":\"NO_WORKFLOW_CHANGE\"} -->",
        "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"C\"} -->\n"
        "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"C\"} -->"}) {
    EXPECT_FALSE(workflowPlanTarget(reply).has_value()) << reply;
  }
}

TEST(ApplyStepExecutionPlanTest, EffectiveTargetIsTheFirstUnfinishedStep) {
  workflowPlanRequest req;
  req.TargetStepID = "C";
  req.Reason = "rework";
  req.SourceGuidanceIDs = {11, 12};
  stepExecutionPlan plan = applyStepExecutionPlan(abcd(), req);
  ASSERT_TRUE(plan.Applied);
  const sdlc::Progress& p = plan.Progress;
  EXPECT_EQ(p.CurrentStepID, "B");
  EXPECT_EQ(p.PlanRevision, 5);
  EXPECT_EQ(p.PlanDispatchID, "");
  EXPECT_EQ(p.Steps[0].PlanStatus, "REUSED");
  EXPECT_EQ(p.Steps[0].State, "completed");
  EXPECT_EQ(p.Steps[0].EvidenceRefs, std::vector<std::string>{"ev-A"});
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(p.Steps[i].PlanStatus, "RUN") << i;
    EXPECT_EQ(p.Steps[i].State, "pending") << i;
    EXPECT_TRUE(p.Steps[i].StartedAt.empty()) << i;
    EXPECT_TRUE(p.Steps[i].GateVerdict.empty()) << i;
    EXPECT_TRUE(p.Steps[i].EvidenceRefs.empty()) << i;
  }
  EXPECT_EQ(p.Steps[1].Attempt, 2);  // the next run counts on
  EXPECT_EQ(p.Steps[1].SourceAttempt, 2);

  const json::Value want = json::Value::parse(R"([
    {"type":"step.reused","payload":{"stepId":"A","stepKey":"A","sourceAttempt":1,"planStatus":"REUSED"}},
    {"type":"step.stale","payload":{"stepId":"B","stepKey":"B","sourceAttempt":2,"planStatus":"STALE"}},
    {"type":"step.stale","payload":{"stepId":"C","stepKey":"C","sourceAttempt":1,"planStatus":"STALE"}},
    {"type":"workflow.plan_applied","payload":{"revision":5,"targetStepId":"B",
      "requestedTargetStepId":"C","reason":"rework","sourceGuidanceIds":[11,12],"steps":[
      {"stepKey":"A","name":"Step A","planStatus":"REUSED","sourceAttempt":1},
      {"stepKey":"B","name":"Step B","planStatus":"RUN","sourceAttempt":2},
      {"stepKey":"C","name":"Step C","planStatus":"RUN","sourceAttempt":1},
      {"stepKey":"D","name":"Step D","planStatus":"RUN","sourceAttempt":0}]}}])");
  json::Value got = json::Value::array();
  for (const stepPlanEvent& e : plan.Events) {
    got.push_back({{"type", e.Type}, {"payload", e.Payload}});
  }
  EXPECT_EQ(got, want) << got.dump();
}

TEST(ApplyStepExecutionPlanTest, NotApplied) {
  const sdlc::Progress p = abcd();
  workflowPlanRequest hintOnly;
  hintOnly.TargetStepHint = "the B step";
  workflowPlanRequest unknown;
  unknown.TargetStepID = "Z";
  for (const workflowPlanRequest& req : {hintOnly, unknown}) {
    stepExecutionPlan plan = applyStepExecutionPlan(p, req);
    EXPECT_FALSE(plan.Applied);
    EXPECT_EQ(plan.Progress, p);
    EXPECT_TRUE(plan.Events.empty());
  }
}

TEST(ApplyStepExecutionPlanTest, RepeatedApplication) {
  workflowPlanRequest req;
  req.TargetStepID = "C";
  req.PlanDispatchID = "d7";
  stepExecutionPlan first = applyStepExecutionPlan(abcd(), req);
  ASSERT_TRUE(first.Applied);
  EXPECT_EQ(first.Progress.PlanDispatchID, "d7");
  stepExecutionPlan again = applyStepExecutionPlan(first.Progress, req);
  EXPECT_FALSE(again.Applied);
  EXPECT_EQ(again.Progress, first.Progress);

  // Without a plan dispatch: a target already pending with "RUN" is not planned again, and an
  // empty id clears the stored one when a plan is applied.
  workflowPlanRequest anon;
  anon.TargetStepID = "C";
  EXPECT_FALSE(applyStepExecutionPlan(first.Progress, anon).Applied);
  sdlc::Progress pending = abcd();
  pending.Steps[1].State = "completed";
  pending.Steps[2].State = "pending";
  pending.PlanDispatchID = "d7";
  stepExecutionPlan planned = applyStepExecutionPlan(pending, anon);
  ASSERT_TRUE(planned.Applied);
  EXPECT_EQ(planned.Progress.PlanRevision, 5);
  EXPECT_EQ(planned.Progress.PlanDispatchID, "");
  EXPECT_EQ(planned.Progress.CurrentStepID, "C");
}

TEST(ApplyStepExecutionPlanTest, SkippedSteps) {
  sdlc::Progress p;
  p.Steps = {step("A", "skipped", 3), step("B", "completed", 1), step("C", "completed", 2),
             step("D", "skipped", 4)};
  p.Steps[3].SourceAttempt = 9;
  workflowPlanRequest req;
  req.TargetStepID = "C";
  stepExecutionPlan plan = applyStepExecutionPlan(p, req);
  ASSERT_TRUE(plan.Applied);
  const auto& s = plan.Progress.Steps;
  EXPECT_EQ(s[0].PlanStatus, "SKIPPED");
  EXPECT_EQ(s[0].SourceAttempt, 3);
  EXPECT_EQ(s[1].PlanStatus, "REUSED");
  EXPECT_EQ(s[2].PlanStatus, "RUN");
  EXPECT_EQ(s[3].PlanStatus, "SKIPPED");
  EXPECT_EQ(s[3].State, "skipped");
  EXPECT_EQ(s[3].SourceAttempt, 9);
  ASSERT_EQ(plan.Events.size(), 3u);  // B reused, C stale, the plan
  EXPECT_EQ(plan.Events[0].Type, "step.reused");
  EXPECT_EQ(plan.Events[1].Type, "step.stale");
}

TEST(WorkflowPlanRequestTest, JSONFormOmitsEmptyKeys) {
  workflowPlanRequest r;
  r.TargetStepID = "C";
  r.SourceGuidanceIDs = {5};
  EXPECT_EQ(json::Value(r).dump(), R"({"sourceGuidanceIds":[5],"targetStepId":"C"})");
  workflowPlanRequest back;
  ASSERT_TRUE(json::FieldsFor<workflowPlanRequest>().Decode(json::Value(r), back));
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace qv::workflow::engine
