/*
 * Drives the steps of a plan one at a time through agent turns, a completion gate and the
 * controller that accepts or refuses each state change. RunSDLCWorkflow starts one WorkflowRun per
 * plan; it picks a runnable step, lets RunStepTurns take as many turns as needed, then records the
 * step as completed or to be fixed. StepTurnLoop builds each prompt and hands the turn to an
 * AgentTurn, which runs the backend on its own thread. The merged agent result, session id and
 * progress are shared by reference and survive a replanning; the controller and feedback do not.
 */
#include "workflow/engine/sdlc_loop.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/crash_point.h"
#include "base/text.h"
#include "agent/taskfailure/classify.h"
#include "workflow/engine/completion_gate.h"
#include "workflow/engine/session_continuity.h"
#include "workflow/engine/turn_wait.h"

namespace qv::workflow::engine {

namespace {

using agent::providers::AgentResult;
using stepevent::CompletionRequest;
using stepevent::StepAttemptTracker;

// Time limits, retry delays and written times all take their clock from here, so a clock given in
// the inputs governs the whole run.
Clock& ClockOf(const SdlcRunInputs& in) { return in.WaitClock ? *in.WaitClock : RealClock(); }

std::string NowText(Clock& clock) { return base::text::FormatRFC3339Nano(clock.Now()); }

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// Starts from an explicit array, so an empty list reaches the event as [] and not as null.
json::Value StringList(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Gives a failure raised on this side, such as an exception from the backend or a turn past its
// limit, the shape of an agent's own failed result, so both go through the same merging.
AgentResult FailedResult(std::string error) {
  AgentResult r;
  r.Status = std::string(agent::providers::kAgentFailed);
  r.Error = std::move(error);
  return r;
}

// The usage is wrapped in an otherwise empty result before the merge: a turn that is about to be
// repeated adds its tokens, but its error and output stay out of the accumulated result.
void AddUsage(AgentResult& acc, const AgentResult& turn) {
  AgentResult usage_only;
  usage_only.Usage = turn.Usage;
  acc = MergeAgentResult(std::move(acc), usage_only);
}

// An empty status beside an error means the run broke off. A step that failed in the regular way
// has the status "failed" and no error instead.
SdlcRunResult ErrorResult(AgentResult acc, Error err) {
  return SdlcRunResult{std::move(acc), "", std::move(err)};
}

// Applies one controller action; the loop never sets actor, review or head.
Status ApplyAction(sdlc::Controller& c, const std::string& step_id, std::string_view action,
                   std::string reason = "", int64_t version = 0, int64_t attempt = 0,
                   std::vector<std::string> evidence = {}) {
  // The complete and fix_required actions pass the version and attempt they were decided on; the
  // other callers leave both at 0.
  sdlc::Intent in;
  in.StepID = step_id;
  in.Action = std::string(action);
  in.Reason = std::move(reason);
  in.ExpectedVersion = version;
  in.StepAttempt = attempt;
  in.EvidenceRefs = std::move(evidence);
  return c.Apply(in);
}

}  // namespace

// The order of the plan is the priority: the first step that is ready, needs a fix, or can be made
// ready wins. The call is not a pure query, since a pending step is moved to ready on the way. If
// the controller refuses that, the step is passed over; with a completed step, a refused pending
// one and a ready one, the answer is index 2.
std::optional<size_t> NextControllerStep(sdlc::Controller& controller,
                                         const std::vector<sdlc::WorkflowStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const sdlc::StepRecord* st = controller.Step(steps[i].ID);
    if (st == nullptr) continue;
    if (st->Status == sdlc::kStatusReady || st->Status == sdlc::kStatusFixRequired) return i;
    if (st->Status == sdlc::kStatusPending &&
        ApplyAction(controller, steps[i].ID, sdlc::kActionReady).has_value()) {
      return i;
    }
  }
  return std::nullopt;
}

// Applies the events in the order given and stops at the first error, with the earlier ones
// already applied and emitted. Event types other than progress and checklist updates are skipped
// without an error.
Status ApplyControllerAgentEvents(sdlc::Controller& controller, const std::string& step_id,
                                  const std::vector<stepevent::StepEvent>& events,
                                  EventEmitter& emitter) {
  for (const auto& ev : events) {
    if (ev.Type == stepevent::kStepEventProgress) {
      QV_RETURN_IF_ERROR(emitter.Emit(
          "agent.progress",
          json::Value{{"stepId", step_id}, {"state", ev.State}, {"message", ev.Message}}));
    } else if (ev.Type == stepevent::kStepEventChecklistUpdated) {
      std::vector<sdlc::ChecklistItem> items;
      json::Value list = json::Value::array();
      for (const auto& it : ev.Checklist) {
        items.push_back(sdlc::ChecklistItem{it.ID, it.Text, it.Checked});
        list.push_back(json::Value{{"id", it.ID}, {"text", it.Text}, {"checked", it.Checked}});
      }
      // The controller takes the checklist before the event is emitted, so a refused update is
      // never announced.
      QV_RETURN_IF_ERROR(controller.UpdateChecklist(step_id, items));
      QV_RETURN_IF_ERROR(emitter.Emit("step.checklist_updated",
                                      json::Value{{"stepId", step_id}, {"checklist", list}}));
    }
  }
  return {};
}

// Ends the run on a failed step. The controller moves first, then the progress entry, the file and
// the event, so each later record rests on an accepted transition. If any of these fails, that
// error is returned in place of the "failed" status.
SdlcRunResult FailControllerStep(sdlc::Controller& controller, sdlc::Progress& progress,
                                 size_t index, const std::string& progress_path,
                                 const std::string& step_id, std::string reason, AgentResult acc,
                                 EventEmitter& emitter, Clock& clock) {
  if (reason.empty()) reason = "agent turn failed";
  if (Status s = ApplyAction(controller, step_id, sdlc::kActionFail, reason); !s) {
    return ErrorResult(std::move(acc), s.error());
  }
  // Read again after the action, so the entry gets the checklist and attempt as the controller now
  // holds them.
  const sdlc::StepRecord* st = controller.Step(step_id);
  progress.MarkStep(static_cast<int64_t>(index), sdlc::kStatusFailed, st->Checklist);
  auto& entry = progress.Steps[index];
  entry.Attempt = st->StepAttempt;
  entry.CompletedAt = NowText(clock);
  entry.GateVerdict = std::string(sdlc::kStatusFailed);
  if (Status s = progress.Write(progress_path, clock); !s) {
    return ErrorResult(std::move(acc), s.error());
  }
  if (Status s = emitter.Emit(
          "step.failed", json::Value{{"stepId", step_id}, {"state", "failed"}, {"reason", reason}});
      !s) {
    return ErrorResult(std::move(acc), s.error());
  }
  return SdlcRunResult{std::move(acc), "failed", std::nullopt};
}

namespace {

// One agent turn in flight: the turn's context (under the step's time limit when the provider
// needs one, and cancellable by the user's pause), the agent task and its result channel. The
// destructor releases the contexts and joins the task, so no turn outlives its step.
class AgentTurn {
 public:
  // Layers the contexts from the outside in: the dispatch's context, then the time limit, then the
  // pause's cancel. The thread starts last, when the context it copies is final. The result
  // channel holds one value, so the agent can deliver its result and end even if nobody is
  // receiving.
  AgentTurn(const SdlcRunInputs& in, Clock& clock, Duration limit, bool needs_deadline,
            std::string session, agent::providers::ExecOptions options)
      : in_(in), clock_(clock), results_(1), ctx_(in.Ctx) {
    if (needs_deadline) {
      auto [c, cancel] = Context::WithTimeout(ctx_, limit, clock);
      ctx_ = c;
      // Kept apart because ctx_ may be replaced by the cancellable child below, while TimedOut
      // needs to ask the layer that carries the limit.
      deadline_ = c;
      release_deadline_ = cancel;
    }
    if (in.Pause != nullptr) {
      auto [c, cancel] = Context::WithCancel(ctx_);
      ctx_ = c;
      cancel_child_ = cancel;
      in.Pause->BindTurn(cancel_child_);
    }
    // The inputs are captured by reference and must outlive the thread, which the join in the
    // destructor ensures. An empty session id starts a new session; any other is resumed.
    agent_ = std::jthread([&in, turn_ctx = ctx_, session = std::move(session),
                           options = std::move(options), results = results_] {
      AgentResult r;
      // An exception that left the thread function would end the process through std::terminate,
      // so it is turned into a failed result.
      try {
        r = session.empty() ? in.Backend->Execute(turn_ctx, options)
                            : in.Backend->Resume(turn_ctx, session, options);
      } catch (const std::exception& e) {
        r = FailedResult(std::string("agent turn: ") + e.what());
      } catch (...) {
        r = FailedResult("agent turn: unknown exception");
      }
      results.TrySend(std::move(r));
    });
  }
  AgentTurn(const AgentTurn&) = delete;
  AgentTurn& operator=(const AgentTurn&) = delete;
  // The release has to come before the join: the agent may still be working, and the ended context
  // is what tells it to stop.
  ~AgentTurn() {
    Release();
    if (agent_.joinable()) agent_.join();
  }

  // Waits for the step's completion request or the agent's end, whichever comes first.
  StepWaitResult Wait(const std::string& dispatch_id, const std::string& step_id) {
    StepWaitResult waited;
    // A throwing wait is reported as a wait error, so Run treats it like any other wait that ended
    // without an answer.
    try {
      waited =
          WaitForStepRequestOrAgentDone(ctx_, *in_.Waiter, dispatch_id, step_id, results_, clock_);
    } catch (const std::exception& e) {
      waited.Err = Error::New(std::string("agent turn: ") + e.what());
    }
    return waited;
  }

  // The turn's own time limit ended it (not the dispatch's end).
  bool TimedOut() const {
    return deadline_ && deadline_->Err() && deadline_->Err()->Is(base::kErrDeadlineExceeded) &&
           !in_.Ctx.Done();
  }

  // Ends the turn's contexts; idempotent.
  void Release() {
    if (released_) return;
    released_ = true;
    if (cancel_child_) cancel_child_();
    if (release_deadline_) release_deadline_();
  }

  // What a paused agent hands over: the result it gave, or within a second of the cancel.
  AgentResult PausedResult(const StepWaitResult& waited) {
    // The turn's context has already ended at this point, so the wait below runs on a background
    // context and is bounded by the timer instead.
    if (waited.AgentFinished) return waited.Agent;
    Chan<int> late(1);
    auto timer = clock_.AfterFunc(std::chrono::seconds(1), [late] { late.TrySend(1); });
    // Index 0 stands for the result channel, 1 for the timer. Select only tells which one is
    // ready; the result is still taken out by TryRecv, and if there is none a cancelled result is
    // made up.
    const int which = Select(Context::Background(), results_, late);
    timer->Stop();
    std::optional<AgentResult> got = which == 0 ? results_.TryRecv() : std::nullopt;
    if (got) return std::move(*got);
    AgentResult turn;
    turn.Status = std::string(agent::providers::kAgentCancelled);
    turn.Error = "paused";
    return turn;
  }

  // The agent's result after a wait without error: a request that came while the agent still
  // worked does not interrupt it, its result is awaited. The agent task is joined.
  AgentResult Finish(const StepWaitResult& waited) {
    AgentResult turn = waited.Agent;
    if (!waited.AgentFinished) {
      // The contexts are released only once the result is in; doing it earlier would cancel an
      // agent that is still finishing its work.
      turn = results_.Recv().value_or(FailedResult("agent turn ended without a result"));
      Release();
    }
    // Leaves the thread unjoinable, so the destructor does not join it a second time.
    agent_.join();
    return turn;
  }

 private:
  const SdlcRunInputs& in_;
  Clock& clock_;
  Chan<AgentResult> results_;
  Context ctx_;
  CancelFunc release_deadline_;
  CancelFunc cancel_child_;
  // Empty when the turn has no limit of its own; TimedOut is then false.
  std::optional<Context> deadline_;
  bool released_ = false;
  // Declared last, so the members the turn sets up for the thread exist before it starts.
  std::jthread agent_;
};

TurnOutcome ExitWith(TurnExit exit) {
  TurnOutcome out;
  out.Exit = exit;
  return out;
}

TurnOutcome StepFailure(std::string reason) {
  TurnOutcome out;
  out.Exit = TurnExit::kStepFailure;
  out.Reason = std::move(reason);
  return out;
}

// The turn loop of one started step. A turn's handler answers nullopt when another turn follows.
class StepTurnLoop {
 public:
  // The turn state is a set of pointers, so copying it still lets this loop change the caller's
  // result, feedback, session and resume flag.
  StepTurnLoop(const SdlcRunInputs& in, const sdlc::WorkflowStep& step, int64_t step_attempt,
               const sdlc::Progress& progress, TurnState st)
      : in_(in),
        step_(step),
        step_attempt_(step_attempt),
        progress_(progress),
        st_(st),
        clock_(ClockOf(in)),
        provider_(in.Backend->Name()) {}

  // Runs turns until one of them gives an outcome. Each reason for another turn is used up when
  // taken: one reminder, one fallback to a fresh session, and one retry per entry of the schedule.
  // With two entries in the schedule a step therefore gets at most 1 + 1 + 1 + 2 = 5 turns.
  TurnOutcome Run() {
    auto* tracker = dynamic_cast<StepAttemptTracker*>(in_.Waiter);
    const std::string& dispatch_id = in_.Assignment->DispatchID;
    for (;;) {
      // Announced again for each turn with the same number, as reminders and retries belong to one
      // step attempt.
      if (tracker != nullptr) tracker->BeginStepAttempt(dispatch_id, step_.ID, step_attempt_);
      // Copied anew for each turn, so what is set for one turn does not carry over to the next.
      agent::providers::ExecOptions options = in_.BaseOptions;
      // A positive limit on the step wins: 90 gives 90 seconds, while 0 falls back to the general
      // turn limit.
      limit_ = step_.TimeoutSeconds > 0 ? Duration(std::chrono::seconds(step_.TimeoutSeconds))
                                        : in_.TurnTimeout;
      const bool needs_deadline = ApplyProviderTurnTimeout(provider_, options, limit_);
      options.Prompt = Prompt();
      // A copy, because Finished may store a new session id before Failed asks which session this
      // turn was started with.
      const std::string session = *st_.SessionID;
      AgentTurn turn(in_, clock_, limit_, needs_deadline, session, options);
      StepWaitResult waited = turn.Wait(dispatch_id, step_.ID);
      // Whatever the agent answers after its own time limit, if anything, the timeout becomes
      // the failure's reason, as an agent's error would.
      timed_out_ = turn.TimedOut();
      // The timeout was read first because the release cancels the context it is read from. If a
      // request arrived while the agent still works, nothing is released here and Finish does it
      // later.
      if (waited.AgentFinished || waited.Err) turn.Release();
      if (waited.Err) return WaitFailed(turn, waited);

      // Remembered because a request made during the turn counts as one even if its step id and
      // events are empty.
      const bool request_before_end = !waited.AgentFinished;
      AgentResult result = turn.Finish(waited);
      if (in_.Pause != nullptr) in_.Pause->ClearTurn();
      // Comes before the status is looked at, so a pause or an applied plan takes precedence over
      // a completion request from the same turn.
      if (std::optional<TurnOutcome> out = Finished(result)) return std::move(*out);
      const CompletionRequest& req = waited.Request;
      std::optional<TurnOutcome> out = result.Status == agent::providers::kAgentCompleted
                                           ? Completed(std::move(result), req, request_before_end)
                                           : Failed(std::move(result), req, session);
      if (out) return std::move(*out);
    }
  }

 private:
  // The turn's prompt: the resume prompt in a resumed native session, else the step prompt
  // (behind the bootstrap prompt in a new session), then the turn's instruction.
  std::string Prompt() const {
    auto it = st_.Feedback->find(step_.ID);
    std::string feedback = it == st_.Feedback->end() ? "" : it->second;
    std::string base;
    // Three cases follow from the flag and the session id. Both set gives the resume prompt; a
    // session without the flag gives the step prompt alone; no session gives the step prompt with
    // the bootstrap prompt in front.
    if (*st_.NativeResume && !st_.SessionID->empty()) {
      base = in_.ResumePrompt(step_.ID, feedback, step_attempt_);
    } else {
      // Trimming the sum drops any blank space at its start when there was no feedback before the
      // note.
      if (fresh_note_) feedback = Trimmed(feedback + std::string(kFallbackNote));
      base = in_.StepPrompt(step_.ID, feedback, step_attempt_);
      if (st_.SessionID->empty()) base = in_.BootstrapPrompt + "\n" + base;
    }
    // The format string is picked at run time, so it has to be wrapped in fmt::runtime to get past
    // fmt's compile-time check.
    const std::string instruction = fmt::format(
        fmt::runtime(reminder_instruction_ ? kReminderInstruction : kExecuteInstruction),
        base::text::Quote(step_.ID));
    return Trimmed(base + "\n\n" + instruction);
  }

  void Merge(const AgentResult& turn) { *st_.Acc = MergeAgentResult(std::move(*st_.Acc), turn); }

  // Callers merge the turn's own result, if they have one, before this, so the timeout is the last
  // thing merged.
  void NoteTimeout() {
    if (!timed_out_) return;
    Merge(FailedResult("agent turn timed out after " + base::text::FormatDuration(limit_)));
  }

  // The wait ended without the agent's answer: the user's pause, or the step fails.
  TurnOutcome WaitFailed(AgentTurn& turn, const StepWaitResult& waited) {
    // A pause cancels the turn, which can surface as a wait error. Without this test first, the
    // paused step would be recorded as failed.
    if (in_.Pause != nullptr && in_.Pause->Requested()) {
      // Give the cancelled agent a second to hand over what it did.
      AgentResult result = turn.PausedResult(waited);
      in_.Pause->ClearTurn();
      Merge(result);
      return ExitWith(TurnExit::kPaused);
    }
    if (in_.Pause != nullptr) in_.Pause->ClearTurn();
    NoteTimeout();
    // The agent task ends with its released context.
    return StepFailure(std::string(kMissingCompletionRequest) + ": " + waited.Err->Message());
  }

  // What every ended turn is checked for first: its session, the user's pause, a new plan.
  std::optional<TurnOutcome> Finished(AgentResult& result) {
    // A turn that names no session leaves the known one in place. The observer hears of the id
    // before it is stored for the next turn.
    if (!result.SessionID.empty()) {
      if (in_.SessionObserver) in_.SessionObserver(result.SessionID);
      *st_.SessionID = result.SessionID;
    }
    if (in_.Pause != nullptr && in_.Pause->Requested()) {
      Merge(result);
      return ExitWith(TurnExit::kPaused);
    }
    // A plan that is found but cannot be applied is ignored, and the turn is then handled like any
    // other.
    if (std::optional<WorkflowPlanRequest> plan = WorkflowPlanTarget(result.Output)) {
      plan->SourceGuidanceIDs = result.GuidanceIDs;
      StepExecutionPlan applied = ApplyStepExecutionPlan(progress_, *plan);
      if (applied.Applied) {
        // The turn's result is not merged here but travels in the outcome; WorkflowRun::Replan
        // merges it once the plan is written.
        TurnOutcome out = ExitWith(TurnExit::kReplanned);
        out.Progress = std::move(applied.Progress);
        out.PlanEvents = std::move(applied.Events);
        out.Turn = std::move(result);
        return out;
      }
    }
    return std::nullopt;
  }

  // A turn the agent completed: the completion when it asked for one, else one reminder turn in
  // the same session, else the step fails.
  std::optional<TurnOutcome> Completed(AgentResult result, const CompletionRequest& req,
                                       bool request_before_end) {
    // Merged before the cases part, so the turn counts whether it leads to a completion, a
    // reminder or a failure.
    Merge(result);
    if (!req.StepID.empty() || !req.Events.empty() || request_before_end) {
      TurnOutcome out = ExitWith(TurnExit::kCompletion);
      out.Request = req;
      return out;
    }
    // Needs a session, since the reminder continues the conversation just ended. Finished has
    // stored its id by now, so this also works after the first turn of a new session.
    if (!reminded_ && !st_.SessionID->empty()) {
      (*st_.Feedback)[step_.ID] = std::string(kReminderFeedback);
      reminded_ = true;
      // With the resume flag cleared and the session id kept, the next turn still resumes the
      // session but gets the step prompt, this feedback and the reminder instruction.
      reminder_instruction_ = true;
      *st_.NativeResume = false;
      fresh_note_ = false;
      return std::nullopt;
    }
    std::string reason(kMissingCompletionRequest);
    if (std::string e = Trimmed(result.Error); !e.empty()) reason += ": " + e;
    return StepFailure(std::move(reason));
  }

  // A turn that did not complete: a fresh session when the native one cannot be resumed, a
  // retry on the schedule when the provider failed passingly, else the step fails.
  std::optional<TurnOutcome> Failed(AgentResult result, const CompletionRequest& req,
                                    const std::string& session) {
    // Tests the session the turn was started with, not one it may have reported since. The event's
    // outcome is discarded, so a failed emit does not hold up the fallback.
    if (*st_.NativeResume && !session.empty() && IsResumeSessionUnavailable(result)) {
      (void)in_.Emitter->Emit(
          "agent.message",
          json::Value{{"type", "provider_resume_fallback"},
                      {"stepId", step_.ID},
                      {"provider", provider_},
                      {"sourceDispatchId", in_.Assignment->Recovery.SourceDispatchID}});
      // Only the tokens are kept; the resume error would otherwise enter the result of a step that
      // may still succeed.
      AddUsage(*st_.Acc, result);
      *st_.NativeResume = false;
      reminder_instruction_ = false;
      fresh_note_ = true;
      // The empty id makes the next turn call Execute instead of Resume and puts the bootstrap
      // prompt back in front.
      st_.SessionID->clear();
      return std::nullopt;
    }
    // A turn that already named a step in a completion request is not repeated, even if its
    // failure looks passing.
    if (req.StepID.empty() && retries_ < in_.RetrySchedule.size() &&
        IsTransientProviderFailure(result)) {
      // With a schedule of 1 s and 5 s, the first failure waits 1 s and reports retryAttempt 1 and
      // delayMs 1000, the second waits 5 s and reports 2 and 5000. A third finds 2 < 2 false and
      // fails the step.
      const Duration delay = in_.RetrySchedule[retries_];
      ++retries_;
      const int64_t delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
      if (Status s = in_.Emitter->Emit(
              "agent.message", json::Value{{"type", "provider_retry"},
                                           {"stepId", step_.ID},
                                           {"retryAttempt", static_cast<int64_t>(retries_)},
                                           {"delayMs", delay_ms},
                                           {"reason", agent::taskfailure::Classify(result.Error)}});
          !s) {
        TurnOutcome out = ExitWith(TurnExit::kError);
        out.Err = s.error();
        return out;
      }
      // If the wait is cut short, control falls through and the failure below is recorded with the
      // agent's own error. After a full wait the next turn goes back to the execute instruction,
      // but a reminder already spent is not given again.
      if (WaitForProviderRetry(in_.Ctx, delay, clock_)) {
        AddUsage(*st_.Acc, result);
        reminder_instruction_ = false;
        return std::nullopt;
      }
    }
    Merge(result);
    NoteTimeout();
    return StepFailure(result.Error);
  }

  const SdlcRunInputs& in_;
  const sdlc::WorkflowStep& step_;
  const int64_t step_attempt_;
  const sdlc::Progress& progress_;
  // Shared with the run through pointers, so a new session id or a cleared resume flag also
  // reaches the steps that follow.
  TurnState st_;
  Clock& clock_;
  const std::string provider_;
  Duration limit_{0};
  bool timed_out_ = false;
  // Counts retries used by this step and doubles as the index of the next delay.
  size_t retries_ = 0;
  bool reminded_ = false;
  bool fresh_note_ = false;
  // Chooses the instruction of the next turn, unlike reminded_, which stays set for good so that a
  // second reminder cannot happen.
  bool reminder_instruction_ = false;
};

}  // namespace

// All per-step counters live in this temporary, so a step that comes back for a fix starts with a
// full retry schedule and a new reminder.
TurnOutcome RunStepTurns(const SdlcRunInputs& in, const sdlc::WorkflowStep& step,
                         int64_t step_attempt, const sdlc::Progress& progress, TurnState st) {
  return StepTurnLoop(in, step, step_attempt, progress, st).Run();
}

namespace {

// One run on one plan; a replanned progress comes back in `replanned` for the caller's loop.
// Each step's handler answers nullopt when the loop goes on to the next runnable step.
class WorkflowRun {
 public:
  // Progress, result, session and the replanned slot belong to the caller and outlive this run.
  // The resume flag is a copy, so clearing it here does not reach the caller, which resets its own
  // after a replanning.
  WorkflowRun(const SdlcRunInputs& in, sdlc::Progress& progress, AgentResult& acc,
              std::string& session, bool native_resume, std::optional<sdlc::Progress>& replanned,
              sdlc::Controller controller)
      : in_(in),
        progress_(progress),
        acc_(acc),
        session_(session),
        native_resume_(native_resume),
        replanned_(replanned),
        controller_(std::move(controller)),
        clock_(ClockOf(in)),
        em_(*in.Emitter) {}

  SdlcRunResult Run() {
    for (;;) {
      // Asked anew after each step. A rejected step is then in fix_required and is picked again,
      // unless an earlier step of the plan is runnable.
      std::optional<size_t> next = NextControllerStep(controller_, progress_.Steps);
      if (!next) return Ended();
      if (std::optional<SdlcRunResult> r = RunStep(*next)) return std::move(*r);
    }
  }

 private:
  SdlcRunResult Fail(Error e) { return ErrorResult(acc_, std::move(e)); }

  SdlcRunResult FailStep(size_t idx, const std::string& id, std::string reason) {
    return FailControllerStep(controller_, progress_, idx, in_.ProgressPath, id, std::move(reason),
                              acc_, em_, clock_);
  }

  // No step is runnable: the run completed when every step is done.
  SdlcRunResult Ended() const {
    // Reached both at the regular end and when steps are blocked. A skipped step counts as done
    // only if it is optional; a required one that was skipped makes the run fail.
    for (const auto& s : progress_.Steps) {
      const bool done =
          s.State == sdlc::kStatusCompleted || (!s.Required && s.State == sdlc::kStatusSkipped);
      if (!done) return SdlcRunResult{acc_, "failed", Error::New("no dependency-ready SDLC step")};
    }
    return SdlcRunResult{acc_, "completed", std::nullopt};
  }

  std::optional<SdlcRunResult> RunStep(size_t idx) {
    // Taken by value, because a replanning replaces the whole progress and would leave a reference
    // into its steps dangling.
    const sdlc::WorkflowStep step = progress_.Steps[idx];
    const std::string& id = step.ID;
    if (Status s = Start(idx, id); !s) return Fail(s.error());
    // Checked after the start, so the failure is recorded on a step that is already executing.
    if (in_.Waiter == nullptr) return FailStep(idx, id, std::string(kMissingCompletionRequest));

    // The attempt number is read after Start, as the execute action may have changed it.
    TurnOutcome turns = RunStepTurns(in_, step, controller_.Step(id)->StepAttempt, progress_,
                                     TurnState{&acc_, &feedback_, &session_, &native_resume_});
    switch (turns.Exit) {
      case TurnExit::kPaused: return SdlcRunResult{acc_, "paused", std::nullopt};
      case TurnExit::kStepFailure: return FailStep(idx, id, turns.Reason);
      case TurnExit::kError: return Fail(*turns.Err);
      case TurnExit::kReplanned: return Replan(std::move(turns));
      case TurnExit::kCompletion: break;
    }
    const CompletionRequest& req = turns.Request;
    if (Status s = RequestCompletion(idx, id, req); !s) return Fail(s.error());
    GateDecision verdict = Judge(idx, step, req);
    if (verdict.Verdict == kGateVerdictCompleted) {
      // Looked up before the controller completes the step: if this fails, the run ends with the
      // step neither granted nor finalised.
      Result<bool> handoff = HandoffOutputPresent(in_.ArtifactsOutputDir);
      if (!handoff) {
        return Fail(Wrapf(handoff.error(), "check current step handoff after step {}: {}", id,
                          handoff.error()));
      }
      // The version goes back with the action as the expected one, tying the grant to the state
      // the gate has just judged.
      const sdlc::StepRecord* cs = controller_.Step(id);
      const int64_t attempt = cs->StepAttempt;
      // The controller decides first, so that a refused step is never finalised as completed.
      Status granted = ApplyAction(controller_, id, sdlc::kActionComplete, "", cs->Version, attempt,
                                   req.EvidenceRefs);
      if (granted) return Complete(idx, id, req, verdict, attempt, *handoff);
      // A refusal by the controller is handled like a rejection by the gate, with the refusal's
      // message as the feedback for the next attempt.
      verdict.Verdict = std::string(kGateVerdictFailed);
      verdict.Reason = granted.error().Message();
    }
    return Reject(idx, id, verdict);
  }

  // Moves the step to executing: "ready" when still pending, "execute", the entry marked in
  // progress and written, "step.started" emitted.
  Status Start(size_t idx, const std::string& id) {
    if (controller_.Step(id)->Status == sdlc::kStatusPending) {
      QV_RETURN_IF_ERROR(ApplyAction(controller_, id, sdlc::kActionReady));
    }
    QV_RETURN_IF_ERROR(ApplyAction(controller_, id, sdlc::kActionExecute));
    progress_.Steps[idx].Attempt = controller_.Step(id)->StepAttempt;
    // Set once and kept over later attempts, so the step's span covers its fixes too.
    if (progress_.Steps[idx].StartedAt.empty()) progress_.Steps[idx].StartedAt = NowText(clock_);
    // The event goes out before the entry is marked and written; if it cannot be emitted, the
    // progress file is not touched by this start.
    QV_RETURN_IF_ERROR(
        em_.Emit("step.started", json::Value{{"stepId", id},
                                             {"state", "in_progress"},
                                             {"stepAttempt", controller_.Step(id)->StepAttempt}}));
    progress_.MarkStep(static_cast<int64_t>(idx), sdlc::kStateInProgress,
                       controller_.Step(id)->Checklist);
    return progress_.Write(in_.ProgressPath, clock_);
  }

  // The turns answered with a new plan: its events emitted, written, handed to the caller.
  SdlcRunResult Replan(TurnOutcome turns) {
    // Replaces the caller's progress in place, so the old steps are gone from here on.
    progress_ = std::move(turns.Progress);
    for (const auto& ev : turns.PlanEvents) {
      if (Status s = em_.Emit(ev.Type, ev.Payload); !s) return Fail(s.error());
    }
    if (Status s = progress_.Write(in_.ProgressPath, clock_); !s) return Fail(s.error());
    acc_ = MergeAgentResult(std::move(acc_), turns.Turn);
    // Filled last. On an earlier error it stays empty, and that is how RunSDLCWorkflow knows to
    // return the error; once it is filled, the empty result below is ignored.
    replanned_ = progress_;
    return SdlcRunResult{};
  }

  // The agent's completion request: its events applied, then "request_completion" and "verify".
  Status RequestCompletion(size_t idx, const std::string& id, const CompletionRequest& req) {
    QV_RETURN_IF_ERROR(ApplyControllerAgentEvents(controller_, id, req.Events, em_));
    // Follows the events, so the entry picks up their checklist changes. Nothing is written to the
    // file here; that waits for the outcome of the step.
    progress_.MarkStep(static_cast<int64_t>(idx), sdlc::kStateInProgress,
                       controller_.Step(id)->Checklist);
    QV_RETURN_IF_ERROR(ApplyAction(controller_, id, sdlc::kActionRequestCompletion));
    QV_RETURN_IF_ERROR(em_.Emit("step.completion_requested",
                                json::Value{{"stepId", id},
                                            {"state", "verifying"},
                                            {"evidenceRefs", StringList(req.EvidenceRefs)}}));
    // The controller has to pass through request_completion and verify in this order before the
    // gate's verdict can be applied.
    QV_RETURN_IF_ERROR(ApplyAction(controller_, id, sdlc::kActionVerify));
    return em_.Emit("step.gate_started", json::Value{{"stepId", id}, {"state", "verifying"}});
  }

  // The completion gate's verdict on the step's attempt.
  GateDecision Judge(size_t idx, const sdlc::WorkflowStep& step, const CompletionRequest& req) {
    StepCompletionGate gate;
    gate.SuccessArtifacts = progress_.OutputContract.TaskSpecificSuccessArtifacts;
    gate.RequiredEvidence = step.GatePolicy.RequiredEvidence;
    gate.GitDelivery = step.GatePolicy.GitDelivery;
    gate.VerificationCommands = step.GatePolicy.VerificationCommands;
    gate.ArtifactsOutputDir = in_.ArtifactsOutputDir;
    gate.ArtifactsAcceptedDir = in_.ArtifactsAcceptedDir;
    // With three steps only index 2 is final (2 + 1 == 3). Only there can the contract demand a
    // reviewer handoff.
    gate.FinalStep = idx + 1 == progress_.Steps.size();
    gate.HandoffRequired = gate.FinalStep && progress_.OutputContract.ReviewerHandoffRequired;
    gate.WorkspaceDir = in_.BaseOptions.Cwd;
    gate.Repos = in_.Repos;
    gate.ReworkDispatch = in_.SourceDispatch;
    return gate.Evaluate(in_.Ctx, req.EvidenceRefs);
  }

  // The controller granted the gate's completion: the attempt finalised, the entry completed and
  // written, the transitions emitted, the checkpoint flushed. The run completes when the step
  // left the handoff; else (nullopt) the loop goes on.
  std::optional<SdlcRunResult> Complete(size_t idx, const std::string& id,
                                        const CompletionRequest& req, const GateDecision& verdict,
                                        int64_t attempt, bool handoff) {
    // The attempt is finalised before the progress says completed, so an error here leaves the
    // written file without a completion that was not finalised.
    if (Status s = in_.FinalizeAttempt(in_.Ctx, id, attempt, std::string(kGateVerdictCompleted));
        !s) {
      return Fail(Wrapf(s.error(), "finalize step {} attempt {}: {}", id, attempt, s.error()));
    }
    progress_.MarkStep(static_cast<int64_t>(idx), sdlc::kStatusCompleted,
                       controller_.Step(id)->Checklist);
    auto& entry = progress_.Steps[idx];
    entry.Attempt = attempt;
    entry.CompletedAt = NowText(clock_);
    entry.GateVerdict = std::string(sdlc::kStatusCompleted);
    entry.EvidenceRefs = req.EvidenceRefs;
    // The step is done, so the reason of an earlier rejection must not linger under its id.
    feedback_.erase(id);
    if (Status s = progress_.Write(in_.ProgressPath, clock_); !s) return Fail(s.error());
    if (Status s = em_.Emit("step.gate_finished",
                            json::Value{{"stepId", id},
                                        {"state", "completed"},
                                        {"reason", verdict.Reason},
                                        {"evidenceRefs", StringList(req.EvidenceRefs)}});
        !s) {
      return Fail(s.error());
    }
    if (Status s =
            em_.Emit("step.completed", json::Value{{"stepId", id},
                                                   {"state", "completed"},
                                                   {"evidenceRefs", StringList(req.EvidenceRefs)}});
        !s) {
      return Fail(s.error());
    }
    // Sits after the file and the events but before the checkpoint, the point where a stop leaves
    // a completed step without its flush.
    base::CrashPoint("step.completed");
    if (in_.FlushCheckpoint) {
      if (Status s = in_.FlushCheckpoint(in_.Ctx); !s) {
        return Fail(Wrapf(s.error(), "persist completed step {} checkpoint: {}", id, s.error()));
      }
    }
    // A handoff ends the run as completed at once, even if later steps of the plan have not run.
    if (handoff) return SdlcRunResult{acc_, "completed", std::nullopt};
    // The session goes on, but the next step needs its own step prompt rather than the resume
    // prompt.
    native_resume_ = false;
    return std::nullopt;
  }

  // A rejected attempt: finalised as "fix_required", the gate's reason fed to the next prompt.
  std::optional<SdlcRunResult> Reject(size_t idx, const std::string& id,
                                      const GateDecision& verdict) {
    const sdlc::StepRecord* cs = controller_.Step(id);
    // Copied before the action below, since the controller may count a new attempt with it; the
    // finalising and the action both refer to the rejected one.
    const int64_t attempt = cs->StepAttempt;
    if (Status s = in_.FinalizeAttempt(in_.Ctx, id, attempt, std::string(sdlc::kStatusFixRequired));
        !s) {
      return Fail(
          Wrapf(s.error(), "finalize rejected step {} attempt {}: {}", id, attempt, s.error()));
    }
    // If the controller does not allow another fix, the step fails for good with the gate's
    // reason, although the attempt was finalised as fix_required.
    if (!ApplyAction(controller_, id, sdlc::kActionFixRequired, verdict.Reason, cs->Version,
                     attempt)) {
      return FailStep(idx, id, verdict.Reason);
    }
    // StepTurnLoop::Prompt finds this under the step id when the step is picked again.
    feedback_[id] = verdict.Reason;
    const int64_t new_attempt = controller_.Step(id)->StepAttempt;
    progress_.MarkStep(static_cast<int64_t>(idx), sdlc::kStatusFixRequired,
                       controller_.Step(id)->Checklist);
    auto& entry = progress_.Steps[idx];
    // From here the entry and the fix_required event carry the attempt that follows, not the
    // rejected one.
    entry.Attempt = new_attempt;
    entry.GateVerdict = std::string(sdlc::kStatusFixRequired);
    entry.EvidenceRefs = verdict.EvidenceRefs;
    if (Status s = progress_.Write(in_.ProgressPath, clock_); !s) return Fail(s.error());
    if (Status s = em_.Emit("step.gate_finished",
                            json::Value{{"stepId", id},
                                        {"state", "fix_required"},
                                        {"reason", verdict.Reason},
                                        {"evidenceRefs", StringList(verdict.EvidenceRefs)}});
        !s) {
      return Fail(s.error());
    }
    if (Status s = em_.Emit("step.fix_required", json::Value{{"stepId", id},
                                                             {"state", "fix_required"},
                                                             {"reason", verdict.Reason},
                                                             {"stepAttempt", new_attempt}});
        !s) {
      return Fail(s.error());
    }
    if (in_.FlushCheckpoint) {
      if (Status s = in_.FlushCheckpoint(in_.Ctx); !s) {
        return Fail(Wrapf(s.error(), "persist rejected step {} checkpoint: {}", id, s.error()));
      }
    }
    // The fix runs in the same session with the step prompt and the feedback, not the resume
    // prompt.
    native_resume_ = false;
    return std::nullopt;
  }

  const SdlcRunInputs& in_;
  sdlc::Progress& progress_;
  AgentResult& acc_;
  std::string& session_;
  // Starts true only for a resumed session and is never set back to true during the run.
  bool native_resume_;
  std::optional<sdlc::Progress>& replanned_;
  sdlc::Controller controller_;
  Clock& clock_;
  EventEmitter& em_;
  // The latest rejection or reminder text by step id; it lives as long as this run, so a
  // replanning starts without any.
  std::map<std::string, std::string> feedback_;
};

// Builds a new controller from the progress each time, because the old one knows only the steps of
// the plan it was made for.
SdlcRunResult RunOnce(const SdlcRunInputs& in, sdlc::Progress& progress, AgentResult& acc,
                      std::string& session, bool native_resume,
                      std::optional<sdlc::Progress>& replanned) {
  auto made = sdlc::NewController(progress.ControllerSteps());
  if (!made) return ErrorResult(acc, made.error());
  return WorkflowRun(in, progress, acc, session, native_resume, replanned, std::move(*made)).Run();
}

}  // namespace

// Runs the dispatch to its end over as many plans as the agent brings up. The accumulated result
// and the session id are declared outside the loop and the try block, so neither a replanning nor
// an exception loses what earlier turns contributed.
SdlcRunResult RunSDLCWorkflow(const SdlcRunInputs& in, sdlc::Progress progress) {
  auto* tracker = dynamic_cast<StepAttemptTracker*>(in.Waiter);
  // Ends the dispatch in the tracker on every way out, exceptions included. It holds a reference
  // to the dispatch id, so the assignment must outlive this call.
  struct EndGuard {
    StepAttemptTracker* T;
    const std::string& Id;
    ~EndGuard() {
      if (T != nullptr) T->EndDispatch(Id);
    }
  } guard{tracker, in.Assignment->DispatchID};

  AgentResult acc;
  std::string session = in.SessionID;
  // The flag counts only together with a session id; without one the first turn starts a new
  // session with the bootstrap and step prompts.
  bool native_resume = !session.empty() && in.NativeResume;
  try {
    // A replanning restart runs the loop again on the new plan: same session, step prompts.
    for (;;) {
      std::optional<sdlc::Progress> replanned;
      SdlcRunResult r = RunOnce(in, progress, acc, session, native_resume, replanned);
      // An empty slot means the run is over, whether completed, paused, failed or broken off by an
      // error.
      if (!replanned) {
        r.Result = acc;
        // "no dependency-ready SDLC step" goes back as the failed run's error.
        return r;
      }
      // The new progress feeds the next RunOnce, which makes a controller for the changed steps.
      progress = std::move(*replanned);
      native_resume = false;
    }
  } catch (const std::exception& e) {
    return ErrorResult(acc, Error::New(std::string("sdlc workflow: ") + e.what()));
  }
}

}  // namespace qv::workflow::engine
