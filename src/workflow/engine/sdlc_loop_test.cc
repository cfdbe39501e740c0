/*
 * Drives RunSDLCWorkflow end to end against a scripted agent, with a real step-event broker as
 * waiter and a real ledger in a temporary directory. A test queues turns on the agent, and a
 * turn's hook posts step events into the broker while the run waits, which is how a step gets
 * judged. Results are read back from three places: the returned SdlcRunResult, the events and
 * progress file on disk, and the lists the fixture's callbacks fill. Turns must be queued before
 * the run starts and hooks must name the step attempt that will be running.
 */
#include "workflow/engine/sdlc_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/turn_agent.h"
#include "workflow/engine/session_continuity.h"
#include "record/ledger/ledger.h"
#include "workflow/pause/pause.h"
#include "workflow/progress/broker.h"

namespace qv::workflow::engine {
namespace {

using stepevent::StepEvent;
using testing::ScriptedAgent;
using testing::ScriptedTurn;

struct RecordedEvent {
  std::string Type;
  json::Value Payload;
};

// A budget of 0 means the first refused completion fails the step; a budget of 1 allows one more
// attempt before that.
sdlc::WorkflowStep Step(std::string id, std::vector<std::string> deps = {}, int64_t budget = 0) {
  sdlc::WorkflowStep s;
  s.ID = std::move(id);
  s.Required = true;
  s.State = "pending";
  s.DependsOn = std::move(deps);
  s.RetryBudget = budget;
  return s;
}

sdlc::Progress Plan(std::vector<sdlc::WorkflowStep> steps) {
  sdlc::Progress p;
  p.SDLCID = "sdlc";
  p.Steps = std::move(steps);
  // The guard matters because one test passes an empty list to check that the run rejects it.
  if (!p.Steps.empty()) p.CurrentStepID = p.Steps.front().ID;
  return p;
}

class SdlcLoopTest : public ::testing::Test {
 protected:
  // Some tests call this again in mid-body to get an empty directory and ledger. It replaces the
  // directory, assignment and emitter, but broker_, agent_, finalized_, observed_ and flushes_
  // keep what they have gathered, so counts taken afterwards include the earlier run unless the
  // test clears them or uses its own agent.
  void SetUp() override {
    dir_ = std::make_unique<base::fs::TempDir>(*base::fs::TempDir::New("sdlc-loop-test-"));
    auto opened = record::ledger::Open(dir_->Sub("state"));
    ASSERT_TRUE(opened) << opened.error().Message();
    task::dispatch::DispatchAssignment a;
    a.TenantID = "1";
    a.WorkitemID = "2";
    // Complete posts its events under this same dispatch id, "7"; the two must stay equal for a
    // request to reach the step that waits for it.
    a.DispatchID = "7";
    a.Attempt = 1;
    a.Recovery.SourceDispatchID = "5";
    assignment_ = a;
    emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, a, nullptr);
  }

  // The callbacks capture the fixture and the pointers refer to its members, so the inputs must
  // not be used after the test object is gone.
  SdlcRunInputs Inputs() {
    SdlcRunInputs in;
    in.ProgressPath = dir_->Sub("state/sdlc-progress.json");
    in.ArtifactsOutputDir = dir_->Sub("out");
    in.ArtifactsAcceptedDir = dir_->Sub("accepted");
    in.Assignment = std::make_shared<const task::dispatch::DispatchAssignment>(assignment_);
    in.Waiter = &broker_;
    in.Backend = &agent_;
    in.BaseOptions.Cwd = dir_->Path();
    // Five short delays allow one call plus five retries, six in all, while keeping the tests
    // quick.
    in.RetrySchedule = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                        std::chrono::milliseconds(3), std::chrono::milliseconds(4),
                        std::chrono::milliseconds(5)};
    in.BootstrapPrompt = "BOOTSTRAP";
    // Both renderers echo their arguments after a distinct first word, so a prompt shows which
    // renderer was used, for which step and attempt, and with what feedback.
    in.StepPrompt = [](const std::string& id, const std::string& fb, int64_t n) {
      return "STEP " + id + " ATTEMPT " + std::to_string(n) + "\n" + fb;
    };
    in.ResumePrompt = [](const std::string& id, const std::string& fb, int64_t n) {
      return "RESUME " + id + " ATTEMPT " + std::to_string(n) + "\n" + fb;
    };
    in.SessionObserver = [this](const std::string& s) { observed_.push_back(s); };
    in.FinalizeAttempt = [this](const Context&, const std::string& id, int64_t n,
                                const std::string& verdict) -> Status {
      finalized_.push_back(id + "/" + std::to_string(n) + "/" + verdict);
      return {};
    };
    in.FlushCheckpoint = [this](const Context&) -> Status {
      ++flushes_;
      return {};
    };
    in.Emitter = emitter_.get();
    return in;
  }

  // A hook that posts the step's completion request while the agent works.
  std::function<void()> Complete(std::string step, int64_t attempt,
                                 std::vector<StepEvent> before = {}) {
    // Step, attempt and events are captured by value because the hook runs later, during the turn,
    // when the arguments of Complete are gone. The events in `before` are posted first and in
    // order, so they are already part of the step's history when the completion request arrives. A
    // failed assertion in here leaves just the hook, not the test.
    return [this, step, attempt, before] {
      for (StepEvent ev : before) {
        // Overwrites whatever id and attempt the caller put in the event, which is why callers can
        // leave them as "" and 0.
        ev.StepID = step;
        ev.StepAttempt = attempt;
        ASSERT_TRUE(broker_.AppendStepEvent(Context::Background(), "7", ev));
      }
      StepEvent ev;
      ev.StepID = step;
      ev.StepAttempt = attempt;
      ev.Type = "completion_requested";
      ev.EvidenceRefs = {"ev-" + step};
      Status s = broker_.AppendStepEvent(Context::Background(), "7", ev);
      ASSERT_TRUE(s) << s.error().Message();
    };
  }

  // Reads the events back from the ledger directory instead of from the emitter, so the tests
  // check what was really recorded, in recorded order.
  std::vector<RecordedEvent> Events() {
    auto rebuilt = record::ledger::Rebuild(dir_->Sub("state"));
    EXPECT_TRUE(rebuilt);
    std::vector<RecordedEvent> out;
    for (const auto& e : rebuilt->Events) {
      json::Value p = e.Payload;
      out.push_back({e.Type, p});
    }
    return out;
  }

  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Type);
    return out;
  }

  sdlc::Progress Written() {
    auto p = ReadProgress(dir_->Sub("state/sdlc-progress.json"));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : sdlc::Progress{};
  }

  // Members are destroyed in reverse order, so the emitter goes before the directory that its
  // ledger was opened in.
  std::unique_ptr<base::fs::TempDir> dir_;
  task::dispatch::DispatchAssignment assignment_;
  progress::Broker broker_;
  ScriptedAgent agent_;
  std::shared_ptr<EventEmitter> emitter_;
  std::vector<std::string> finalized_;
  std::vector<std::string> observed_;
  int flushes_ = 0;
};

TEST_F(SdlcLoopTest, TwoStepsCompleteInOrderAndCarryTheSession) {
  ScriptedTurn first;
  first.SessionID = "s1";
  first.During = Complete("a", 1, {StepEvent{"", 0, "progress", "working", "", "half", {}, {}}});
  ScriptedTurn second;
  // This turn reports no session id, yet the result must still carry "s1": an empty id does not
  // replace a known one.
  second.During = Complete("b", 1);
  agent_.Add(first);
  agent_.Add(second);

  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({Step("a"), Step("b", {"a"})}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "completed");
  EXPECT_EQ(r.Result.SessionID, "s1");

  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Method, "execute");
  // The bootstrap text leads because no session exists yet. The three line breaks are one from the
  // renderer, followed by empty feedback, and two that set off the instruction.
  EXPECT_EQ(calls[0].Prompt,
            "BOOTSTRAP\nSTEP a ATTEMPT 1\n\n\nExecute the active SDLC step \"a\". Follow the "
            "runtime contract above and report the step result.");
  EXPECT_EQ(calls[1].Method, "resume");
  EXPECT_EQ(calls[1].SessionID, "s1");
  EXPECT_EQ(calls[1].Prompt.rfind("STEP b ATTEMPT 1", 0), 0u);
  // One entry for two turns: the observer hears of a session when it becomes known, not again on
  // the turn that resumes it.
  EXPECT_EQ(observed_, std::vector<std::string>{"s1"});

  EXPECT_EQ(finalized_, (std::vector<std::string>{"a/1/completed", "b/1/completed"}));
  EXPECT_EQ(flushes_, 2);
  const std::vector<std::string> per_step = {"step.started", "step.completion_requested",
                                             "step.gate_started", "step.gate_finished",
                                             "step.completed"};
  // Step a has an extra agent.progress after its start, so its remaining four events are spliced
  // in from index 1 of per_step, and step b adds the full five. That puts progress at index 1 and
  // step.completed of step a at index 5, the positions checked below.
  std::vector<std::string> want = {"step.started", "agent.progress"};
  want.insert(want.end(), per_step.begin() + 1, per_step.end());
  want.insert(want.end(), per_step.begin(), per_step.end());
  EXPECT_EQ(Types(), want);
  auto events = Events();
  EXPECT_EQ(events[1].Payload["stepId"], "a");
  EXPECT_EQ(events[1].Payload["message"], "half");
  EXPECT_EQ(events[5].Payload["evidenceRefs"], json::Value::array({"ev-a"}));

  sdlc::Progress p = Written();
  ASSERT_EQ(p.Steps.size(), 2u);
  for (const auto& s : p.Steps) {
    EXPECT_EQ(s.State, "completed");
    EXPECT_EQ(s.GateVerdict, "completed");
    EXPECT_EQ(s.Attempt, 1);
    EXPECT_FALSE(s.StartedAt.empty());
    EXPECT_FALSE(s.CompletedAt.empty());
  }
  EXPECT_EQ(p.Steps[1].EvidenceRefs, std::vector<std::string>{"ev-b"});
}

// List order alone would start c, but its dependency b is not completed, so the picker passes over
// it and comes back once b is done.
TEST_F(SdlcLoopTest, DependenciesListedOutOfOrderRunTheDependencyFirst) {
  ScriptedTurn b;
  b.During = Complete("b", 1);
  ScriptedTurn c;
  c.During = Complete("c", 1);
  agent_.Add(b);
  agent_.Add(c);
  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({Step("c", {"b"}), Step("b")}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "completed");
  EXPECT_EQ(finalized_, (std::vector<std::string>{"b/1/completed", "c/1/completed"}));
}

TEST_F(SdlcLoopTest, RunsThatEndWithoutAnAgentTurn) {
  {
    sdlc::Progress done = Plan({Step("a"), Step("b")});
    done.Steps[0].State = "completed";
    done.Steps[1].State = "skipped";
    // A skipped step counts towards completion here because it is not required. The third case
    // below skips a required step, which can neither run nor count as done, so that run fails with
    // an error.
    done.Steps[1].Required = false;
    SdlcRunResult r = RunSDLCWorkflow(Inputs(), done);
    EXPECT_EQ(r.State, "completed");
    EXPECT_FALSE(r.Err);
  }
  {
    SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({}));
    ASSERT_TRUE(r.Err);
    // An invalid plan gives an empty state with an error, unlike the next case, where "failed" and
    // an error come together.
    EXPECT_EQ(r.State, "");
    EXPECT_EQ(r.Err->Message(), "at least one step is required");
  }
  {
    sdlc::Progress skipped = Plan({Step("a")});
    skipped.Steps[0].State = "skipped";
    SdlcRunResult r = RunSDLCWorkflow(Inputs(), skipped);
    EXPECT_EQ(r.State, "failed");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "no dependency-ready SDLC step");
  }
  EXPECT_TRUE(agent_.Calls().empty());
  // Checked before the null-waiter case, which does start a step and writes to the same ledger.
  // The three runs so far ended before any step was started.
  EXPECT_TRUE(Types().empty());

  SdlcRunInputs in = Inputs();
  // With nothing to wait on, no request could ever arrive, so the step is started and failed
  // without spending an agent turn. This is a step failure, not an error of the run, hence the
  // empty Err.
  in.Waiter = nullptr;
  SdlcRunResult r = RunSDLCWorkflow(in, Plan({Step("a")}));
  EXPECT_EQ(r.State, "failed");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(agent_.Calls().empty());
  EXPECT_EQ(Types(), (std::vector<std::string>{"step.started", "step.failed"}));
  EXPECT_EQ(Events()[1].Payload["reason"], "missing completion request");
  EXPECT_EQ(Written().Steps[0].GateVerdict, "failed");
}

TEST_F(SdlcLoopTest, ARefusedCompletionIsFinalisedOnceAsFixRequired) {
  // Budget 1: the first refusal sends the step back with the refusal as feedback; the second
  // fails it. Neither attempt is ever finalised as completed.
  sdlc::WorkflowStep review = Step("a", {}, 1);
  // The hook's request carries no review verdict, so the gate refuses it on both attempts.
  review.GatePolicy.ReviewRequired = true;
  ScriptedTurn t1;
  t1.During = Complete("a", 1);
  ScriptedTurn t2;
  t2.During = Complete("a", 2);
  agent_.Add(t1);
  agent_.Add(t2);
  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({review}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "failed");
  // The second attempt is sealed as fix_required even though the step itself ends as failed; the
  // verdict given to the finalizer and the GateVerdict in the progress file differ here.
  EXPECT_EQ(finalized_, (std::vector<std::string>{"a/1/fix_required", "a/2/fix_required"}));
  // Just the attempt that sends the step back is followed by a flush; the one that fails the step
  // is not.
  EXPECT_EQ(flushes_, 1);
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].Prompt.find("STEP a ATTEMPT 2\nstep \"a\" gate: review verdict required"),
            std::string::npos)
      << calls[1].Prompt;
  EXPECT_EQ(Types(), (std::vector<std::string>{
                         "step.started", "step.completion_requested", "step.gate_started",
                         "step.gate_finished", "step.fix_required", "step.started",
                         "step.completion_requested", "step.gate_started", "step.failed"}));
  auto events = Events();
  // The fix_required event already carries the number of the attempt to come: attempt 1 was
  // refused, and the payload says 2.
  EXPECT_EQ(events[4].Payload["stepAttempt"], 2);
  EXPECT_EQ(events[8].Payload["reason"], "step \"a\" gate: review verdict required");
  sdlc::Progress p = Written();
  EXPECT_EQ(p.Steps[0].State, "failed");
  EXPECT_EQ(p.Steps[0].GateVerdict, "failed");
  EXPECT_EQ(p.Steps[0].Attempt, 2);
}

TEST_F(SdlcLoopTest, ARefusedCompletionWithoutBudgetFailsAtOnce) {
  sdlc::WorkflowStep review = Step("a");
  review.GatePolicy.ReviewRequired = true;
  ScriptedTurn t;
  t.During = Complete("a", 1);
  agent_.Add(t);
  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({review}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(finalized_, std::vector<std::string>{"a/1/fix_required"});
  EXPECT_EQ(flushes_, 0);
  EXPECT_EQ(Types().back(), "step.failed");
}

TEST_F(SdlcLoopTest, ARequestPostedWhileTheAgentWorksWaitsForItsTurnToEnd) {
  ScriptedTurn t;
  t.Output = "finished work";
  t.During = [post = Complete("a", 1)] {
    post();
    // Keeps the turn running for a while after the request is in the broker. If the run judged the
    // step at once and dropped the turn, the output and status checked below would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  agent_.Add(t);
  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({Step("a")}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "completed");
  EXPECT_EQ(r.Result.Output, "finished work");
  EXPECT_EQ(r.Result.Status, "completed");
}

TEST_F(SdlcLoopTest, AHandOffEndsTheWorkflowEarly) {
  ScriptedTurn t;
  // Both hand-off files are on disk before the request is posted, so they are in place when the
  // step is judged.
  t.During = [this, post = Complete("a", 1)] {
    ASSERT_TRUE(base::fs::WriteFile(dir_->Sub("out/handoff/metadata.json"),
                                    R"({"nextOwner":"7","nextRole":"reviewer"})"));
    ASSERT_TRUE(base::fs::WriteFile(dir_->Sub("out/handoff/summary.md"), "Ready.\n"));
    post();
  };
  agent_.Add(t);
  SdlcRunInputs in = Inputs();
  ASSERT_TRUE(base::fs::MakeDirs(dir_->Sub("out/handoff")));
  SdlcRunResult r = RunSDLCWorkflow(in, Plan({Step("a"), Step("b", {"a"})}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "completed");
  EXPECT_EQ(agent_.Calls().size(), 1u);
  // The run reports "completed" although b never started; it is left pending.
  EXPECT_EQ(Written().Steps[1].State, "pending");
}

TEST_F(SdlcLoopTest, AReminderTurnThenMissingCompletionRequest) {
  ScriptedTurn quiet;
  quiet.SessionID = "s1";
  agent_.Add(quiet);
  // The second quiet turn answers the reminder. It resumes session "s1" and still says ATTEMPT 1,
  // because a reminder is another turn of the same step attempt and uses no retry budget.
  agent_.Add(quiet);
  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({Step("a")}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "failed");
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Method, "resume");
  EXPECT_EQ(calls[1].Prompt, "STEP a ATTEMPT 1\n" + std::string(kReminderFeedback) + "\n\n" +
                                 fmt::format(fmt::runtime(kReminderInstruction), "\"a\""));
  auto events = Events();
  ASSERT_EQ(events.back().Type, "step.failed");
  EXPECT_EQ(events.back().Payload["reason"], "missing completion request");

  // Without a session there is no reminder.
  SetUp();
  agent_.Add(ScriptedTurn{});
  finalized_.clear();
  r = RunSDLCWorkflow(Inputs(), Plan({Step("a")}));
  EXPECT_EQ(r.State, "failed");
  // agent_ survives the second SetUp, so the count is the two calls from before plus a single new
  // one.
  EXPECT_EQ(agent_.Calls().size(), 3u);
}

TEST_F(SdlcLoopTest, TransientFailuresAreRetriedOnTheScheduleOnly) {
  struct Case {
    std::string Error;
    size_t Calls;
  };
  // The 503 is retried until the schedule runs out: 1 + 5 = 6 calls. The 403 is not transient and
  // stops after the first, leaving the other queued turns unused.
  for (const Case& c : {Case{"upstream 503 service unavailable", 6},
                        Case{"request failed with 403 forbidden", 1}}) {
    SCOPED_TRACE(c.Error);
    SetUp();
    // A local agent per case keeps the call counts apart.
    ScriptedAgent agent;
    for (int i = 0; i < 6; ++i) {
      ScriptedTurn t;
      t.Status = "failed";
      t.Error = c.Error;
      agent.Add(t);
    }
    SdlcRunInputs in = Inputs();
    in.Backend = &agent;
    SdlcRunResult r = RunSDLCWorkflow(in, Plan({Step("a")}));
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Result.Error, c.Error);
    EXPECT_EQ(agent.Calls().size(), c.Calls);
    std::vector<int64_t> delays;
    for (const auto& e : Events()) {
      if (e.Type == "agent.message") {
        EXPECT_EQ(e.Payload["type"], "provider_retry");
        // Retries are numbered from 1; delays.size() is read before the push, so the first message
        // expects 0 + 1.
        EXPECT_EQ(e.Payload["retryAttempt"], static_cast<int64_t>(delays.size() + 1));
        delays.push_back(e.Payload["delayMs"].get<int64_t>());
      }
    }
    EXPECT_EQ(delays.size(), c.Calls - 1);
    EXPECT_EQ(Events().back().Payload["reason"], c.Error);
  }
}

// The same 503 text is retried in the test above. Here a request was posted during the turn, so
// the turn is neither run again nor judged: the step fails with the turn's own error and nothing
// is finalised.
TEST_F(SdlcLoopTest, AFailedTurnAfterACompletionRequestIsNotJudged) {
  ScriptedTurn t;
  t.Status = "failed";
  t.Error = "upstream 503 service unavailable";
  t.During = Complete("a", 1);
  agent_.Add(t);
  SdlcRunResult r = RunSDLCWorkflow(Inputs(), Plan({Step("a")}));
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(agent_.Calls().size(), 1u);
  EXPECT_TRUE(finalized_.empty());
  EXPECT_EQ(Events().back().Payload["reason"], t.Error);
}

TEST_F(SdlcLoopTest, AnUnknownResumedSessionFallsBackToAFreshOne) {
  ScriptedTurn gone;
  gone.Status = "failed";
  gone.Error = "No conversation found with session ID: old";
  ScriptedTurn fresh;
  fresh.During = Complete("a", 1);
  agent_.Add(gone);
  agent_.Add(fresh);
  SdlcRunInputs in = Inputs();
  in.SessionID = "old";
  in.NativeResume = true;
  SdlcRunResult r = RunSDLCWorkflow(in, Plan({Step("a")}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "completed");
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Method, "resume");
  EXPECT_EQ(calls[0].Prompt.rfind("RESUME a ATTEMPT 1", 0), 0u);
  EXPECT_EQ(calls[1].Method, "execute");
  // The fresh session knows nothing of the old one, so its prompt starts from the bootstrap text
  // and the ordinary step prompt, with the fallback note added. The attempt number stays 1, as
  // falling back does not consume an attempt.
  EXPECT_EQ(calls[1].Prompt.rfind("BOOTSTRAP\nSTEP a ATTEMPT 1\nNative provider resume", 0), 0u)
      << calls[1].Prompt;
  auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].Type, "agent.message");
  EXPECT_EQ(events[1].Payload["type"], "provider_resume_fallback");
  EXPECT_EQ(events[1].Payload["sourceDispatchId"], "5");
}

TEST_F(SdlcLoopTest, ATurnPastItsDeadlineFailsTheStep) {
  ScriptedTurn slow;
  // The agent sleeps for 50 ms against a limit of 1 ms, so the deadline passes while the turn is
  // still at work, and the failure reason joins the missing request with the context's error.
  slow.During = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  agent_.Add(slow);
  sdlc::Progress p = Plan({Step("a")});
  SdlcRunInputs in = Inputs();
  in.TurnTimeout = std::chrono::milliseconds(1);
  SdlcRunResult r = RunSDLCWorkflow(in, p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(Events().back().Payload["reason"],
            "missing completion request: context deadline exceeded");
}

TEST_F(SdlcLoopTest, APauseEndsTheRunWithTheAgentsResult) {
  // Declared before the inputs that point to it, because the run does not own the pause
  // controller.
  pause::Controller pauser;
  ScriptedTurn t;
  t.Output = "partial";
  t.During = [&pauser] { pauser.Request(); };
  agent_.Add(t);
  SdlcRunInputs in = Inputs();
  in.Pause = &pauser;
  SdlcRunResult r = RunSDLCWorkflow(in, Plan({Step("a")}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "paused");
  EXPECT_EQ(r.Result.Status, "cancelled");
  // A paused step has not been judged, so no attempt is sealed.
  EXPECT_TRUE(finalized_.empty());
}

TEST_F(SdlcLoopTest, AReworkAnswerRestartsOnTheNewPlanWithTheStepPrompt) {
  ScriptedTurn a1;
  a1.During = Complete("a", 1);
  ScriptedTurn b1;
  b1.SessionID = "s2";
  // This turn posts no completion request; the effect in its answer is what ends it and sends the
  // workflow back to a.
  b1.Output =
      "redo\n<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"a\"} -->";
  ScriptedTurn a2;
  // Attempt 1 again, since the reworked plan starts a's attempts afresh.
  a2.During = Complete("a", 1);
  ScriptedTurn b2;
  b2.During = Complete("b", 1);
  for (const auto& t : {a1, b1, a2, b2}) agent_.Add(t);
  SdlcRunInputs in = Inputs();
  in.SessionID = "s0";
  in.NativeResume = true;
  SdlcRunResult r = RunSDLCWorkflow(in, Plan({Step("a"), Step("b", {"a"})}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.State, "completed");
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Prompt.rfind("RESUME a ATTEMPT 1", 0), 0u);
  // The resume prompt serves the first turn of the restored session; later turns, including those
  // after the rework, use the step prompt while still resuming natively.
  EXPECT_EQ(calls[1].Prompt.rfind("STEP b ATTEMPT 1", 0), 0u);
  EXPECT_EQ(calls[2].Method, "resume");
  // The session reported by the rework turn replaces "s0" and is carried over into the new plan.
  EXPECT_EQ(calls[2].SessionID, "s2");
  EXPECT_EQ(calls[2].Prompt.rfind("STEP a ATTEMPT 1", 0), 0u);
  EXPECT_EQ(Written().PlanRevision, 1);
  // Two for a and one for b; the turn that asked for the rework was not judged and adds none.
  EXPECT_EQ(finalized_.size(), 3u);
}

}  // namespace
}  // namespace qv::workflow::engine
