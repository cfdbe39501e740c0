/*
 * Tests the step state machine through its public functions, comparing exact error texts as well
 * as the resulting records. Small helpers build definitions, controllers and intents, and most
 * tests then walk a step to the status they need and apply one action at a time. Where a check is
 * expected to refuse, several tests go on with the same controller, relying on the refusal having
 * changed nothing. Actions and statuses are spelled out as literals instead of using the header's
 * constants, so a changed constant makes a test fail.
 */
#include "workflow/sdlc/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qv::workflow::sdlc {
namespace {

// The budget of 1 lets fix_required succeed once from verifying, which the transition table test
// depends on. An empty status leaves the choice to NewController, which starts the step as
// pending.
ControllerStep Def(std::string id, std::string status = "", std::vector<std::string> deps = {}) {
  ControllerStep s;
  s.ID = std::move(id);
  s.InitialStatus = std::move(status);
  s.DependsOn = std::move(deps);
  s.RetryBudget = 1;
  return s;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns a Controller.
Controller Make(std::vector<ControllerStep> steps) {
  auto c = NewController(steps);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(*c);
}

Intent Act(std::string action, std::string step = "s") {
  Intent in;
  in.StepID = std::move(step);
  in.Action = std::move(action);
  return in;
}

// Success becomes an empty string, so comparing with "" both checks for success and prints the
// error text when the check fails.
std::string ErrorOf(const Status& st) { return st ? "" : st.error().Message(); }

// Walks a fresh step from pending to verifying.
void ToVerifying(Controller& c, const std::string& id = "s") {
  for (const char* a : {"ready", "execute", "request_completion", "verify"}) {
    ASSERT_EQ(ErrorOf(c.Apply(Act(a, id))), "") << a;
  }
}

// Tries each of the ten actions from each of the eleven statuses, 110 pairs in all, of which 26
// are accepted. The expected table is written out separately from the one in the controller, so a
// new or changed transition has to be entered in both.
TEST(ControllerTest, TransitionTable) {
  const std::vector<std::string> statuses = {
      "pending",   "ready",     "executing",    "completion_requested",
      "verifying", "completed", "fix_required", "blocked",
      "failed",    "cancelled", "skipped"};
  struct Row {
    std::string Action;
    std::set<std::string> From;
    std::string To;
    std::string Refusal;
  };
  const std::set<std::string> non_terminal = {
      "pending", "ready", "executing", "completion_requested", "verifying", "fix_required"};
  const std::vector<Row> rows = {
      {"ready", {"pending"}, "ready", "cannot ready step \"s\" from "},
      {"execute", {"ready", "fix_required"}, "executing", "cannot execute step \"s\" from "},
      {"request_completion",
       {"executing"},
       "completion_requested",
       "cannot request completion of step \"s\" from "},
      {"verify", {"completion_requested"}, "verifying", "cannot verify step \"s\" from "},
      {"complete", {"verifying"}, "completed", "cannot complete step \"s\" from "},
      {"fix_required",
       {"verifying"},
       "fix_required",
       "cannot mark fix_required for step \"s\" from "},
      {"block",
       {"pending", "ready", "executing", "completion_requested", "verifying"},
       "blocked",
       "cannot block step \"s\" from "},
      {"fail", non_terminal, "failed", "cannot fail step \"s\" from "},
      {"cancel", non_terminal, "cancelled", "cannot cancel step \"s\" from "},
      {"skip", {"pending", "ready"}, "skipped", "cannot skip step \"s\" from "},
  };
  for (const auto& row : rows) {
    for (const auto& status : statuses) {
      // A fresh controller per pair keeps an accepted action from influencing the next case. The
      // step is neither required nor dependent on others, so the status decides the outcome.
      Controller c = Make({Def("s", status)});
      Status st = c.Apply(Act(row.Action));
      const StepRecord* s = c.Step("s");
      if (row.From.contains(status)) {
        EXPECT_EQ(ErrorOf(st), "") << row.Action << " from " << status;
        EXPECT_EQ(s->Status, row.To) << row.Action << " from " << status;
        EXPECT_EQ(s->Version, 2);
      } else {
        EXPECT_EQ(ErrorOf(st), row.Refusal + status) << row.Action;
        EXPECT_EQ(s->Status, status);
        EXPECT_EQ(s->Version, 1);
      }
    }
  }
}

TEST(ControllerTest, UnknownStepAndAction) {
  Controller c = Make({Def("s")});
  // Both the step and the action are unknown here; the step is reported because it is looked up
  // first.
  EXPECT_EQ(ErrorOf(c.Apply(Act("bogus", "nope"))), "unknown step \"nope\"");
  EXPECT_EQ(ErrorOf(c.Apply(Act("Ready"))), "unknown action \"Ready\"");
  EXPECT_EQ(c.Step("nope"), nullptr);
  EXPECT_EQ(c.Step("s")->Version, 1);
}

TEST(ControllerTest, NewControllerChecks) {
  EXPECT_EQ(NewController({}).error().Message(), "at least one step is required");
  EXPECT_EQ(NewController({Def("a"), Def("")}).error().Message(), "step ID is required");
  EXPECT_EQ(NewController({Def("a"), Def("a")}).error().Message(), "duplicate step ID \"a\"");
  // The known dependency "b" is passed over although it is defined later, and the error names
  // "zz".
  EXPECT_EQ(NewController({Def("a", "", {"b", "zz"}), Def("b")}).error().Message(),
            "step \"a\" depends on unknown step \"zz\"");
  // A later dependency is fine; so is one on itself.
  EXPECT_TRUE(NewController({Def("a", "", {"b"}), Def("b", "", {"b"})}).has_value());

  // Initial values are taken over with little checking: an unknown status is kept, an attempt of
  // -3 becomes 1, and 4 used retries stay even though the budget is 1.
  ControllerStep odd = Def("x", "whatever");
  odd.InitialStepAttempt = -3;
  odd.InitialRetriesUsed = 4;
  Controller c = Make({odd});
  EXPECT_EQ(c.Step("x")->Status, "whatever");
  EXPECT_EQ(c.Step("x")->StepAttempt, 1);
  EXPECT_EQ(c.Step("x")->RetriesUsed, 4);
}

TEST(ControllerTest, ReadyNeedsCompletedOrSkippedDependencies) {
  // "a" is satisfied from the start because it is skipped, so "b" is what holds "c" back. "d"
  // waits for itself: it would have to be completed or skipped before it could become ready.
  Controller c =
      Make({Def("a", "skipped"), Def("b"), Def("c", "", {"a", "b"}), Def("d", "", {"d"})});
  EXPECT_EQ(ErrorOf(c.Apply(Act("ready", "c"))),
            "step \"c\" dependency \"b\" not satisfied (status=pending)");
  EXPECT_EQ(c.Step("c")->Version, 1);
  EXPECT_EQ(ErrorOf(c.Apply(Act("ready", "d"))),
            "step \"d\" dependency \"d\" not satisfied (status=pending)");
  ToVerifying(c, "b");
  ASSERT_EQ(ErrorOf(c.Apply(Act("complete", "b"))), "");
  // The same request that was refused above now passes, since dependency statuses are read at the
  // time of the call and not stored.
  EXPECT_EQ(ErrorOf(c.Apply(Act("ready", "c"))), "");
}

TEST(ControllerTest, StatusIsCheckedBeforeActorAndRequired) {
  Controller c = Make({Def("s", "executing")});
  // The same agent intent goes to two controllers. From executing the status refusal wins; from
  // verifying the status is acceptable and the actor check is reached.
  Intent in = Act("complete");
  in.Actor = "agent";
  EXPECT_EQ(ErrorOf(c.Apply(in)), "cannot complete step \"s\" from executing");

  Controller v = Make({Def("s", "verifying")});
  EXPECT_EQ(ErrorOf(v.Apply(in)), "agent cannot directly complete step \"s\"");

  ControllerStep req = Def("r", "executing");
  req.Required = true;
  ControllerStep opt = Def("o", "executing");
  Controller k = Make({req, opt});
  // The required check comes first for skip.
  EXPECT_EQ(ErrorOf(k.Apply(Act("skip", "r"))), "cannot skip required step \"r\"");
  EXPECT_EQ(ErrorOf(k.Apply(Act("skip", "o"))), "cannot skip step \"o\" from executing");
}

TEST(ControllerTest, StaleVersionAndAttempt) {
  Controller c = Make({Def("s")});
  ToVerifying(c);  // version 5
  // The four actions have brought the version from 1 to 5, so 4 is the nearest value that counts
  // as stale.
  Intent in = Act("complete");
  in.ExpectedVersion = 4;
  EXPECT_EQ(ErrorOf(c.Apply(in)), "stale version for step \"s\": got 4, current 5");
  in.ExpectedVersion = 5;
  in.StepAttempt = 0;

  Intent fix = Act("fix_required");
  fix.ExpectedVersion = 3;
  EXPECT_EQ(ErrorOf(c.Apply(fix)), "stale version for step \"s\": got 3, current 5");
  fix.ExpectedVersion = 5;
  ASSERT_EQ(ErrorOf(c.Apply(fix)), "");  // attempt 2, version 6
  // Three more accepted actions after fix_required take the version from 6 to 9, while the attempt
  // stays at 2.
  for (const char* a : {"execute", "request_completion", "verify"}) ASSERT_TRUE(c.Apply(Act(a)));
  EXPECT_EQ(c.Step("s")->Version, 9);

  // ExpectedVersion is left at 0, which skips the version check and lets the older attempt number
  // be the reason for the refusal.
  Intent done = Act("complete");
  done.StepAttempt = 1;
  EXPECT_EQ(ErrorOf(c.Apply(done)), "stale step attempt for step \"s\": got 1, current 2");
  done.StepAttempt = 0;
  done.ExpectedVersion = 100;  // above the current version passes
  done.EvidenceRefs = {"ev"};
  EXPECT_EQ(ErrorOf(c.Apply(done)), "");
  EXPECT_EQ(c.Step("s")->EvidenceRefs, std::vector<std::string>{"ev"});
}

TEST(ControllerTest, FixBudget) {
  ControllerStep s = Def("s");
  s.RetryBudget = 2;
  Controller c = Make({s});
  ToVerifying(c);
  // Each round uses one retry and returns the step to verifying, the one status fix_required is
  // accepted from. Two rounds take the attempt from 1 to 3 and the retries to 2, which is the
  // whole budget.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ErrorOf(c.Apply(Act("fix_required"))), "");
    for (const char* a : {"execute", "request_completion", "verify"}) ASSERT_TRUE(c.Apply(Act(a)));
  }
  EXPECT_EQ(c.Step("s")->StepAttempt, 3);
  EXPECT_EQ(c.Step("s")->RetriesUsed, 2);
  EXPECT_EQ(ErrorOf(c.Apply(Act("fix_required"))), "fix budget exhausted for step \"s\" (2/2)");

  // Retries used before a restart count against the budget: starting with 2 of 2 refuses the very
  // first request.
  ControllerStep resumed = Def("s", "verifying");
  resumed.RetryBudget = 2;
  resumed.InitialStepAttempt = 3;
  resumed.InitialRetriesUsed = 2;
  Controller r = Make({resumed});
  EXPECT_EQ(ErrorOf(r.Apply(Act("fix_required"))), "fix budget exhausted for step \"s\" (2/2)");

  ControllerStep none = Def("s", "verifying");
  none.RetryBudget = 0;
  Controller z = Make({none});
  EXPECT_EQ(ErrorOf(z.Apply(Act("fix_required"))), "fix budget exhausted for step \"s\" (0/0)");
}

TEST(ControllerTest, ChecklistUpdateRaisesVersion) {
  ControllerStep s = Def("s");
  s.GatePolicy.ChecklistRequired = true;
  Controller c = Make({s});
  ToVerifying(c);
  // No checklist has been set yet, and an empty one does not meet the requirement.
  EXPECT_EQ(ErrorOf(c.Apply(Act("complete"))), "step \"s\" gate: checklist not fully checked");
  // The refused completion did not raise the version, so this is still 5. The two checklist
  // updates below bring it to 7, although the first of them leaves an item unchecked.
  const int64_t before = c.Step("s")->Version;
  ASSERT_EQ(ErrorOf(c.UpdateChecklist("s", {{"1", "one", true}, {"2", "two", false}})), "");
  EXPECT_EQ(ErrorOf(c.Apply(Act("complete"))), "step \"s\" gate: checklist not fully checked");
  ASSERT_EQ(ErrorOf(c.UpdateChecklist("s", {{"1", "one", true}, {"2", "two", true}})), "");
  EXPECT_EQ(c.Step("s")->Version, before + 2);

  // The checklist is complete by now, but the intent carries the version from before the updates.
  // The version check runs ahead of the gate and refuses it.
  Intent stale = Act("complete");
  stale.ExpectedVersion = before;
  EXPECT_EQ(ErrorOf(c.Apply(stale)), "stale version for step \"s\": got " + std::to_string(before) +
                                         ", current " + std::to_string(before + 2));
  Intent fresh = Act("complete");
  fresh.ExpectedVersion = before + 2;
  ASSERT_EQ(ErrorOf(c.Apply(fresh)), "");

  // Takes a copy, because Step returns a pointer to the live record and comparing that record with
  // itself would not show whether the refused update had changed it.
  const auto checklist = c.Step("s")->Checklist;
  EXPECT_EQ(ErrorOf(c.UpdateChecklist("s", {})),
            "cannot update checklist for step \"s\" from completed");
  EXPECT_EQ(c.Step("s")->Checklist, checklist);
  EXPECT_EQ(ErrorOf(c.UpdateChecklist("x", {})), "unknown step \"x\"");
}

// Starts with every gate requirement unmet and satisfies them one by one, so each refusal shows
// which check comes next. Reordering the checks in the gate changes the messages expected here.
TEST(ControllerTest, GateOrder) {
  ControllerStep def = Def("s", "verifying");
  def.GatePolicy.ChecklistRequired = true;
  def.GatePolicy.EvidenceRequired = true;
  def.GatePolicy.RequiredArtifacts = {"report.md", "patch.diff"};
  def.GatePolicy.ReviewRequired = true;
  Controller c = Make({def});
  Intent in = Act("complete");
  EXPECT_EQ(ErrorOf(c.Apply(in)), "step \"s\" gate: checklist not fully checked");
  ASSERT_TRUE(c.UpdateChecklist("s", {{"a", "a", true}}));
  EXPECT_EQ(ErrorOf(c.Apply(in)), "step \"s\" gate: evidence required but none provided");
  // One artifact differs in case only, which shows that names are matched exactly and that the
  // error names the missing one.
  in.EvidenceRefs = {"report.md", "PATCH.diff"};
  EXPECT_EQ(ErrorOf(c.Apply(in)), "step \"s\" gate: required artifact \"patch.diff\" not provided");
  in.EvidenceRefs = {"report.md", "patch.diff"};
  EXPECT_EQ(ErrorOf(c.Apply(in)), "step \"s\" gate: review verdict required");
  in.Review = ReviewVerdict{false, "abc"};
  EXPECT_EQ(ErrorOf(c.Apply(in)), "step \"s\" gate: review not approved");
  // An approved verdict without a reviewed head still fails once the current head is known, which
  // is why the message has nothing after "reviewed".
  in.Review = ReviewVerdict{true, ""};
  in.CurrentHead = "def";
  EXPECT_EQ(ErrorOf(c.Apply(in)),
            "step \"s\" gate: review verdict invalidated by head change (reviewed , current def)");
  EXPECT_EQ(c.Step("s")->Status, "verifying");
  // Several refused intents carried evidence, but the record takes it over only when the
  // completion is accepted.
  EXPECT_TRUE(c.Step("s")->EvidenceRefs.empty());
  in.CurrentHead = "";  // unknown head: no comparison
  EXPECT_EQ(ErrorOf(c.Apply(in)), "");
  EXPECT_EQ(c.Step("s")->Status, "completed");
}

}  // namespace
}  // namespace qv::workflow::sdlc
