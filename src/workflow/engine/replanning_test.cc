/*
 * Checks replanning on small progress documents built in memory, with no files or server involved.
 * One group reads requests from reply text, the main group applies them and compares steps,
 * revision and events, and the last test covers the JSON form. Most cases start from the four-step
 * document of Abcd(), whose failed second step lies before the usual target C and so pulls the
 * restart point forward.
 */
#include "workflow/engine/replanning.h"

#include <gtest/gtest.h>

namespace qv::workflow::engine {
namespace {

namespace json = base::json;

// Builds a step that carries traces of an earlier run unless it is pending, so the tests can see
// whether a plan cleared or kept them.
sdlc::WorkflowStep Step(std::string id, std::string state, int64_t attempt) {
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

// States are completed, failed, completed, pending and the revision is 4, so an applied plan must
// show revision 5.
sdlc::Progress Abcd() {
  sdlc::Progress p;
  p.SDLCID = "sdlc";
  p.CurrentStepID = "D";
  p.Steps = {Step("A", "completed", 1), Step("B", "failed", 2), Step("C", "completed", 1),
             Step("D", "pending", 0)};
  p.PlanRevision = 4;
  return p;
}

// The ids, hint and reason in the marker are padded with spaces to show the trimming. A reply with
// no marker, with another effect, or with two identical valid markers yields no request.
TEST(WorkflowPlanTargetTest, OnlyASingleReworkMarker) {
  auto found = WorkflowPlanTarget(
      "done\n<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetAgentId\":7,"
      "\"targetStepId\":\" C \",\"targetStepHint\":\" the build \",\"reason\":\" tests \"} -->");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (WorkflowPlanRequest{7, "C", "the build", "tests", {}, ""}));
  for (const char* reply :
       {"no marker", "<!-- quorvantel-workflow-effect: {\"effect\":\"NO_WORKFLOW_CHANGE\"} -->",
        "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"C\"} -->\n"
        "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"C\"} -->"}) {
    EXPECT_FALSE(WorkflowPlanTarget(reply).has_value()) << reply;
  }
}

// The request names C, but B failed before it, so B becomes the current step and A alone is
// reused. The plan event reports both: B as the target and C as the requested one.
TEST(ApplyStepExecutionPlanTest, EffectiveTargetIsTheFirstUnfinishedStep) {
  WorkflowPlanRequest req;
  req.TargetStepID = "C";
  req.Reason = "rework";
  req.SourceGuidanceIDs = {11, 12};
  StepExecutionPlan plan = ApplyStepExecutionPlan(Abcd(), req);
  ASSERT_TRUE(plan.Applied);
  const sdlc::Progress& p = plan.Progress;
  EXPECT_EQ(p.CurrentStepID, "B");
  EXPECT_EQ(p.PlanRevision, 5);
  EXPECT_EQ(p.PlanDispatchID, "");
  EXPECT_EQ(p.Steps[0].PlanStatus, "REUSED");
  EXPECT_EQ(p.Steps[0].State, "completed");
  EXPECT_EQ(p.Steps[0].EvidenceRefs, std::vector<std::string>{"ev-A"});
  // B, C and D all end up the same, although D was pending from the start and has no stale event
  // in the list below.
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
  for (const StepPlanEvent& e : plan.Events) {
    got.push_back({{"type", e.Type}, {"payload", e.Payload}});
  }
  EXPECT_EQ(got, want) << got.dump();
}

// A hint without an id and an id that names no step both return the progress as it was, without
// events.
TEST(ApplyStepExecutionPlanTest, NotApplied) {
  const sdlc::Progress p = Abcd();
  WorkflowPlanRequest hint_only;
  hint_only.TargetStepHint = "the B step";
  WorkflowPlanRequest unknown;
  unknown.TargetStepID = "Z";
  for (const WorkflowPlanRequest& req : {hint_only, unknown}) {
    StepExecutionPlan plan = ApplyStepExecutionPlan(p, req);
    EXPECT_FALSE(plan.Applied);
    EXPECT_EQ(plan.Progress, p);
    EXPECT_TRUE(plan.Events.empty());
  }
}

// Applies the same request twice. The second time its id "d7" equals the one stored by the first,
// so the revision does not rise again.
TEST(ApplyStepExecutionPlanTest, RepeatedApplication) {
  WorkflowPlanRequest req;
  req.TargetStepID = "C";
  req.PlanDispatchID = "d7";
  StepExecutionPlan first = ApplyStepExecutionPlan(Abcd(), req);
  ASSERT_TRUE(first.Applied);
  EXPECT_EQ(first.Progress.PlanDispatchID, "d7");
  StepExecutionPlan again = ApplyStepExecutionPlan(first.Progress, req);
  EXPECT_FALSE(again.Applied);
  EXPECT_EQ(again.Progress, first.Progress);

  // Without a plan dispatch: a target already pending with "RUN" is not planned again, and an
  // empty id clears the stored one when a plan is applied.
  WorkflowPlanRequest anon;
  anon.TargetStepID = "C";
  // Here the restart point is B again, which the first plan left pending with "RUN", so the
  // anonymous request has nothing to add.
  EXPECT_FALSE(ApplyStepExecutionPlan(first.Progress, anon).Applied);
  // Now A and B are completed, so the restart point is C itself. It is pending but has no plan
  // status yet, and being pending alone does not count as planned: the plan is applied, revision 4
  // becomes 5 and the stored "d7" is cleared.
  sdlc::Progress pending = Abcd();
  pending.Steps[1].State = "completed";
  pending.Steps[2].State = "pending";
  pending.PlanDispatchID = "d7";
  StepExecutionPlan planned = ApplyStepExecutionPlan(pending, anon);
  ASSERT_TRUE(planned.Applied);
  EXPECT_EQ(planned.Progress.PlanRevision, 5);
  EXPECT_EQ(planned.Progress.PlanDispatchID, "");
  EXPECT_EQ(planned.Progress.CurrentStepID, "C");
}

// Skipped steps keep their state on both sides of the target and produce no event. They also do
// not count as unfinished, so A does not pull the restart point back from C.
TEST(ApplyStepExecutionPlanTest, SkippedSteps) {
  sdlc::Progress p;
  p.Steps = {Step("A", "skipped", 3), Step("B", "completed", 1), Step("C", "completed", 2),
             Step("D", "skipped", 4)};
  // A value unlike the step's attempt of 4 shows which one survives: a skipped step after the
  // target keeps its old SourceAttempt (9), while one before it takes its attempt, as A does with
  // 3.
  p.Steps[3].SourceAttempt = 9;
  WorkflowPlanRequest req;
  req.TargetStepID = "C";
  StepExecutionPlan plan = ApplyStepExecutionPlan(p, req);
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
  WorkflowPlanRequest r;
  r.TargetStepID = "C";
  r.SourceGuidanceIDs = {5};
  // The keys come out in alphabetical order, not in the order in which the fields are declared.
  EXPECT_EQ(json::Value(r).dump(), R"({"sourceGuidanceIds":[5],"targetStepId":"C"})");
  WorkflowPlanRequest back;
  // Decoding has to accept absent keys and leave those fields at their defaults, or the shortened
  // form could not be read back as an equal request.
  ASSERT_TRUE(json::FieldsFor<WorkflowPlanRequest>().Decode(json::Value(r), back));
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace qv::workflow::engine
