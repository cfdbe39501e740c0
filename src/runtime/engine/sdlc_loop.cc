/*
 * Drives a workflow of dependent steps through a controller that can refuse a transition. For the
 * chosen step an agent turn runs on its own thread while the loop waits for a completion request
 * or the agent's end; a gate then judges the evidence, and a rejection becomes feedback in that
 * step's next prompt. runSDLCWorkflow owns the accumulated result, the session and the progress,
 * and repeats runOnce whenever a turn replaces the plan. Session and resume state are passed by
 * pointer or reference, so what one turn learns shapes the next. The controller is asked first,
 * and progress records a step's new state after it agrees.
 */
#include "runtime/engine/sdlc_loop.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/crash_point.h"
#include "base/text.h"
#include "pkg/taskfailure/classify.h"
#include "runtime/engine/completion_gate.h"
#include "runtime/engine/session_continuity.h"
#include "runtime/engine/turn_wait.h"

namespace qv::runtime::engine {

namespace {

using protocol::progress::CompletionRequest;
using protocol::progress::stepAttemptTracker;
using providers::AgentResult;

Clock& clockOf(const sdlcRunInputs& in) { return in.WaitClock ? *in.WaitClock : RealClock(); }

std::string nowText(Clock& clock) { return base::text::FormatRFC3339Nano(clock.Now()); }

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

json::Value stringList(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] in event payloads instead
  // of null.
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

AgentResult failedResult(std::string error) {
  AgentResult r;
  r.Status = std::string(providers::kAgentFailed);
  r.Error = std::move(error);
  return r;
}

// Merges a result that holds nothing but Usage, so the status, error and output of a turn that is
// about to be repeated do not leak into the accumulated result, while its cost is still counted.
void addUsage(AgentResult& acc, const AgentResult& turn) {
  AgentResult usageOnly;
  usageOnly.Usage = turn.Usage;
  acc = mergeAgentResult(std::move(acc), usageOnly);
}

// The empty status separates an error of the loop itself from a step that failed, which comes back
// as "failed" without an Error.
sdlcRunResult errorResult(AgentResult acc, Error err) {
  return sdlcRunResult{std::move(acc), "", std::move(err)};
}

// Applies one controller action; the loop never sets actor, review or head.
Status applyAction(sdlc::Controller& c, const std::string& stepID, std::string_view action,
                   std::string reason = "", int64_t version = 0, int64_t attempt = 0,
                   std::vector<std::string> evidence = {}) {
  sdlc::Intent in;
  in.StepID = stepID;
  in.Action = std::string(action);
  in.Reason = std::move(reason);
  // Version and attempt stay 0 except for the complete and fix-required actions, which pass the
  // values the loop has just read from the controller.
  in.ExpectedVersion = version;
  in.StepAttempt = attempt;
  in.EvidenceRefs = std::move(evidence);
  return c.Apply(in);
}

}  // namespace

// Picks the first step in plan order that can run, so list position breaks ties between steps that
// are ready together. It is not a pure query: a pending step is moved to ready as a side effect of
// being chosen.
std::optional<size_t> nextControllerStep(sdlc::Controller& controller,
                                         const std::vector<sdlc::WorkflowStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const sdlc::stepState* st = controller.Step(steps[i].ID);
    if (st == nullptr) continue;
    if (st->Status == sdlc::kStatusReady || st->Status == sdlc::kStatusFixRequired) return i;
    // The controller's answer is the test here: a refused ready action is no error, it just lets
    // the scan go on to the next step.
    if (st->Status == sdlc::kStatusPending &&
        applyAction(controller, steps[i].ID, sdlc::kActionReady).has_value()) {
      return i;
    }
  }
  return std::nullopt;
}

// Replays the agent's events in their order, filed under the loop's stepID and not under an id
// carried by the event. Event types other than progress and checklist are passed over. The first
// error ends the replay, and events handled before it stay applied.
Status applyControllerAgentEvents(sdlc::Controller& controller, const std::string& stepID,
                                  const std::vector<protocol::progress::StepEvent>& events,
                                  eventEmitter& emitter) {
  for (const auto& ev : events) {
    if (ev.Type == protocol::progress::kStepEventProgress) {
      QV_RETURN_IF_ERROR(emitter.emit("agent.progress",
                          json::Value{{"stepId", stepID}, {"state", ev.State},
                                      {"message", ev.Message}}));
    } else if (ev.Type == protocol::progress::kStepEventChecklistUpdated) {
      std::vector<sdlc::ChecklistItem> items;
      json::Value list = json::Value::array();
      for (const auto& it : ev.Checklist) {
        items.push_back(sdlc::ChecklistItem{it.ID, it.Text, it.Checked});
        list.push_back(json::Value{{"id", it.ID}, {"text", it.Text}, {"checked", it.Checked}});
      }
      // The controller takes the checklist before the event goes out, so a list it refuses is
      // never announced.
      QV_RETURN_IF_ERROR(controller.UpdateChecklist(stepID, items));
      QV_RETURN_IF_ERROR(emitter.emit("step.checklist_updated",
                          json::Value{{"stepId", stepID}, {"checklist", list}}));
    }
  }
  return {};
}

// Ends a step as failed in a fixed order: controller, progress in memory, progress on disk, then
// the event. Whoever sees step.failed can therefore count on the progress file having been
// written. An error on the way returns errorResult instead of the "failed" status.
sdlcRunResult failControllerStep(sdlc::Controller& controller, sdlc::Progress& progress,
                                 size_t index, const std::string& progressPath,
                                 const std::string& stepID, std::string reason, AgentResult acc,
                                 eventEmitter& emitter, Clock& clock) {
  // A turn can fail with an empty error text, and runStepTurns hands that on as the reason, so a
  // default is put in here.
  if (reason.empty()) reason = "agent turn failed";
  if (Status s = applyAction(controller, stepID, sdlc::kActionFail, reason); !s) {
    return errorResult(std::move(acc), s.error());
  }
  // Read after the fail action, so the checklist and attempt recorded below are the controller's
  // state following the transition.
  const sdlc::stepState* st = controller.Step(stepID);
  progress.MarkStep(static_cast<int64_t>(index), sdlc::kStateFailed, st->Checklist);
  auto& entry = progress.Steps[index];
  entry.Attempt = st->StepAttempt;
  entry.CompletedAt = nowText(clock);
  entry.GateVerdict = std::string(sdlc::kStateFailed);
  if (Status s = progress.Write(progressPath, clock); !s) {
    return errorResult(std::move(acc), s.error());
  }
  if (Status s = emitter.emit("step.failed", json::Value{{"stepId", stepID},
                                                         {"state", "failed"},
                                                         {"reason", reason}});
      !s) {
    return errorResult(std::move(acc), s.error());
  }
  return sdlcRunResult{std::move(acc), "failed", std::nullopt};
}

// Runs agent turns for one step attempt until something is decided: completion requested, paused,
// replanned, failed or an emitter error. The loop repeats for three causes: one reminder, a lost
// native session, and transient provider failures within RetrySchedule. Waiter must not be null,
// which runOnce checks first. Results reach the caller both through the outcome and through the
// pointers in st.
turnOutcome runStepTurns(const sdlcRunInputs& in, const sdlc::WorkflowStep& step,
                         int64_t stepAttempt, const sdlc::Progress& progress, turnState st) {
  Clock& clock = clockOf(in);
  // Tracking attempts is an optional ability of the waiter; the cast gives null when it is
  // lacking, and the calls are then skipped.
  auto* tracker = dynamic_cast<stepAttemptTracker*>(in.Waiter);
  const std::string& dispatchID = in.Assignment->DispatchID;
  const std::string provider = in.Backend->Name();
  size_t retries = 0;
  bool reminded = false;
  bool freshNote = false;
  bool reminderInstruction = false;

  for (;;) {
    // Announced again before every turn, repeats included, and before the agent starts, so that
    // the tracker knows the active attempt by the time the agent can report on it.
    if (tracker != nullptr) tracker->BeginStepAttempt(dispatchID, step.ID, stepAttempt);
    // A new copy for each turn, so the prompt and timeout changes below do not pile up in
    // BaseOptions.
    providers::ExecOptions options = in.BaseOptions;
    // The step's own limit wins when positive: TimeoutSeconds of 90 gives 90 seconds, while 0
    // falls back to the run's TurnTimeout.
    const Duration limit =
        step.TimeoutSeconds > 0 ? Duration(std::chrono::seconds(step.TimeoutSeconds))
                                : in.TurnTimeout;
    // The return value tells whether this loop has to enforce the limit itself with a deadline
    // context.
    const bool needsDeadline = applyProviderTurnTimeout(provider, options, limit);

    std::string base;
    // A natively resumed session gets the resume prompt. Otherwise the step prompt is used, and
    // the bootstrap text is put before it only if there is no session that could have seen it
    // already.
    if (*st.NativeResume && !st.SessionID->empty()) {
      auto it = st.Feedback->find(step.ID);
      base = in.ResumePrompt(step.ID, it == st.Feedback->end() ? "" : it->second, stepAttempt);
    } else {
      auto it = st.Feedback->find(step.ID);
      std::string feedback = it == st.Feedback->end() ? "" : it->second;
      if (freshNote) feedback = trimmed(feedback + std::string(kFallbackNote));
      base = in.StepPrompt(step.ID, feedback, stepAttempt);
      if (st.SessionID->empty()) base = in.BootstrapPrompt + "\n" + base;
    }
    const std::string instruction =
        fmt::format(fmt::runtime(reminderInstruction ? kReminderInstruction : kExecuteInstruction),
                    base::text::Quote(step.ID));
    options.Prompt = trimmed(base + "\n\n" + instruction);

    // Room for one result lets the agent thread leave its answer and finish even if nobody is
    // receiving, for instance after the wait has failed.
    Chan<AgentResult> results(1);
    Context turnCtx = in.Ctx;
    CancelFunc releaseDeadline;
    CancelFunc cancelChild;
    std::optional<Context> deadline;
    if (needsDeadline) {
      auto [c, cancel] = Context::WithTimeout(turnCtx, limit, clock);
      turnCtx = c;
      // Kept apart from turnCtx because the pause context is nested inside it: a pause cancels the
      // child alone, so this context's error still tells a time limit from a pause.
      deadline = c;
      releaseDeadline = cancel;
    }
    if (in.Pause != nullptr) {
      auto [c, cancel] = Context::WithCancel(turnCtx);
      turnCtx = c;
      cancelChild = cancel;
      in.Pause->BindTurn(cancelChild);
    }
    bool released = false;
    // Cancels the inner context and then the deadline, skipping whichever was not created. The
    // flag lets several paths call it without cancelling twice.
    auto release = [&] {
      if (released) return;
      released = true;
      if (cancelChild) cancelChild();
      if (releaseDeadline) releaseDeadline();
    };
    // The session this turn starts with. *st.SessionID may be overwritten by the turn's answer,
    // and the fallback test further down needs to know whether this turn really resumed one.
    const std::string session = *st.SessionID;
    // Prompt options, session and context are copied in, while `in` is held by reference. That
    // works because the jthread is joined before this iteration's scope is left, by the explicit
    // join or by its destructor.
    std::jthread agent([&in, turnCtx, session, options, results] {
      AgentResult r;
      // An exception leaving a thread's function would terminate the process, so it is turned into
      // a failed result that the loop handles like a provider's own failure.
      try {
        r = session.empty() ? in.Backend->Execute(turnCtx, options)
                            : in.Backend->Resume(turnCtx, session, options);
      } catch (const std::exception& e) {
        r = failedResult(std::string("agent turn: ") + e.what());
      } catch (...) {
        r = failedResult("agent turn: unknown exception");
      }
      results.TrySend(std::move(r));
    });

    stepWaitResult waited;
    // An exception from the waiter becomes a wait error, so the branch below releases the agent's
    // context before the thread is joined.
    try {
      waited = waitForStepRequestOrAgentDone(turnCtx, *in.Waiter, dispatchID, step.ID, results,
                                             clock);
    } catch (const std::exception& e) {
      waited.Err = Error::New(std::string("agent turn: ") + e.what());
    }
    // The turn's own time limit ended it (not the dispatch's end). Whatever the agent answers
    // then, if anything, the timeout becomes the failure's reason, as an agent's error would.
    const bool timedOut = deadline && deadline->Err() &&
                          deadline->Err()->Is(base::kErrDeadlineExceeded) && !in.Ctx.Done();
    // Does nothing unless the turn's limit expired. Callers run it last, after merging the agent's
    // own result if there is one, so the timeout text is the final error merged in.
    auto noteTimeout = [&] {
      if (!timedOut) return;
      AgentResult r;
      r.Status = std::string(providers::kAgentFailed);
      r.Error = "agent turn timed out after " + base::text::FormatDuration(limit);
      *st.Acc = mergeAgentResult(std::move(*st.Acc), r);
    };
    // If the wait ended because a completion request arrived, the contexts must stay alive: the
    // agent is still working, and cancelling here would cut it off.
    if (waited.AgentFinished || waited.Err) release();

    if (waited.Err) {
      // A pause cancels the turn's context and can therefore surface as a wait error, so it is
      // looked for before the error is taken as a step failure.
      if (in.Pause != nullptr && in.Pause->Requested()) {
        // When the agent had already finished, its result came with the wait and the channel has
        // nothing more to give.
        AgentResult turn = waited.Agent;
        if (!waited.AgentFinished) {
          // Give the cancelled agent a second to hand over what it did.
          Chan<int> late(1);
          auto timer = clock.AfterFunc(std::chrono::seconds(1), [late] { late.TrySend(1); });
          const int which = Select(Context::Background(), results, late);
          timer->Stop();
          // Index 0 means the results channel was ready. If the timer won, a cancelled result with
          // the error "paused" is merged in its place.
          std::optional<AgentResult> got = which == 0 ? results.TryRecv() : std::nullopt;
          if (got) {
            turn = std::move(*got);
          } else {
            turn = AgentResult{};
            turn.Status = std::string(providers::kAgentCancelled);
            turn.Error = "paused";
          }
        }
        in.Pause->ClearTurn();
        *st.Acc = mergeAgentResult(std::move(*st.Acc), turn);
        turnOutcome out;
        out.Exit = turnExit::Paused;
        return out;
      }
      if (in.Pause != nullptr) in.Pause->ClearTurn();
      noteTimeout();
      turnOutcome out;
      out.Exit = turnExit::StepFailure;
      out.Reason = std::string(kMissingCompletionRequest) + ": " + waited.Err->Message();
      return out;  // the agent task ends with its released context
    }

    AgentResult turn = waited.Agent;
    const bool requestBeforeEnd = !waited.AgentFinished;
    if (!waited.AgentFinished) {
      // The agent asked for completion and still works: it is not interrupted.
      turn = results.Recv().value_or(failedResult("agent turn ended without a result"));
      release();
    }
    // From here the agent thread is gone, and the pause object can drop its cancel function
    // without a turn still depending on it.
    agent.join();
    if (in.Pause != nullptr) in.Pause->ClearTurn();

    // Stored before the pause check, so a paused run also keeps the newest session. An empty id
    // leaves the earlier session in place.
    if (!turn.SessionID.empty()) {
      if (in.SessionObserver) in.SessionObserver(turn.SessionID);
      *st.SessionID = turn.SessionID;
    }
    // A pause requested while the turn ran wins even if the agent finished normally: its output is
    // merged, but a completion request is not acted on.
    if (in.Pause != nullptr && in.Pause->Requested()) {
      *st.Acc = mergeAgentResult(std::move(*st.Acc), turn);
      turnOutcome out;
      out.Exit = turnExit::Paused;
      return out;
    }
    // A plan in the output is tried before status and completion request are looked at. If it is
    // not applied, the turn is judged as an ordinary one.
    if (std::optional<workflowPlanRequest> plan = workflowPlanTarget(turn.Output)) {
      plan->SourceGuidanceIDs = turn.GuidanceIDs;
      stepExecutionPlan applied = applyStepExecutionPlan(progress, *plan);
      if (applied.Applied) {
        turnOutcome out;
        out.Exit = turnExit::Replanned;
        out.Progress = std::move(applied.Progress);
        out.PlanEvents = std::move(applied.Events);
        // The turn has not been merged into the accumulated result on this path; the caller does
        // that once the new plan has been emitted and written.
        out.Turn = std::move(turn);
        return out;
      }
    }
    const CompletionRequest& req = waited.Request;
    const bool hasRequest = !req.StepID.empty() || !req.Events.empty();
    if (turn.Status == providers::kAgentCompleted) {
      *st.Acc = mergeAgentResult(std::move(*st.Acc), turn);
      // Either sign is enough: a request with a step id or events, or a wait that ended while the
      // agent was still running.
      if (hasRequest || requestBeforeEnd) {
        turnOutcome out;
        out.Exit = turnExit::Completion;
        out.Request = req;
        return out;
      }
      // A completed turn without a request gets one reminder per call, and only where a session
      // exists to continue. Turning native resume off makes the next prompt a step prompt carrying
      // the reminder as feedback, while the backend still resumes the same session. A second
      // silent turn fails the step.
      if (!reminded && !st.SessionID->empty()) {
        (*st.Feedback)[step.ID] = std::string(kReminderFeedback);
        reminded = true;
        reminderInstruction = true;
        *st.NativeResume = false;
        freshNote = false;
        continue;
      }
      turnOutcome out;
      out.Exit = turnExit::StepFailure;
      out.Reason = std::string(kMissingCompletionRequest);
      if (std::string e = trimmed(turn.Error); !e.empty()) out.Reason += ": " + e;
      return out;
    }

    // Tests the copied session, since the failed turn may have reported another id. Clearing the
    // session makes the next turn call Execute with the bootstrap prompt and the fallback note.
    // With native resume off this branch cannot be taken again, and it uses up no retry.
    if (*st.NativeResume && !session.empty() && isResumeSessionUnavailable(turn)) {
      (void)in.Emitter->emit(
          "agent.message",
          json::Value{{"type", "provider_resume_fallback"},
                      {"stepId", step.ID},
                      {"provider", provider},
                      {"sourceDispatchId", in.Assignment->Recovery.SourceDispatchID}});
      addUsage(*st.Acc, turn);
      *st.NativeResume = false;
      reminderInstruction = false;
      freshNote = true;
      st.SessionID->clear();
      continue;
    }
    // A turn that already named a step in its request is not repeated. With a schedule of 1 s and
    // 5 s, the first failure announces retryAttempt 1 and delayMs 1000, the second 2 and 5000, and
    // the third falls through to the failure below.
    if (req.StepID.empty() && retries < in.RetrySchedule.size() &&
        isTransientProviderFailure(turn)) {
      const Duration delay = in.RetrySchedule[retries];
      ++retries;
      const int64_t delayMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
      if (Status s = in.Emitter->emit(
              "agent.message",
              json::Value{{"type", "provider_retry"},
                          {"stepId", step.ID},
                          {"retryAttempt", static_cast<int64_t>(retries)},
                          {"delayMs", delayMs},
                          {"reason", pkg::taskfailure::Classify(turn.Error)}});
          !s) {
        turnOutcome out;
        out.Exit = turnExit::Error;
        out.Err = s.error();
        return out;
      }
      // Usage is added only once the wait has succeeded. Otherwise the whole turn is merged below,
      // and its usage would be counted twice.
      if (waitForProviderRetry(in.Ctx, delay, clock)) {
        addUsage(*st.Acc, turn);
        reminderInstruction = false;
        continue;
      }
    }
    *st.Acc = mergeAgentResult(std::move(*st.Acc), turn);
    noteTimeout();
    turnOutcome out;
    out.Exit = turnExit::StepFailure;
    out.Reason = turn.Error;
    return out;
  }
}

namespace {

// One run on one plan; a replanned progress comes back in `replanned` for the caller's loop.
sdlcRunResult runOnce(const sdlcRunInputs& in, sdlc::Progress& progress, AgentResult& acc,
                      std::string& session, bool nativeResume,
                      std::optional<sdlc::Progress>& replanned) {
  Clock& clock = clockOf(in);
  eventEmitter& em = *in.Emitter;
  auto made = sdlc::NewController(progress.ControllerSteps());
  if (!made) return errorResult(acc, made.error());
  sdlc::Controller controller = std::move(*made);
  // Lives for one plan, so a replanned run starts without the feedback gathered under the old one.
  std::map<std::string, std::string> feedback;
  auto fail = [&](Error e) { return errorResult(acc, std::move(e)); };

  for (;;) {
    // With nothing left to run, the run is complete if each step is completed or is an optional
    // one that was skipped. A required step still waiting on a dependency makes it fail.
    std::optional<size_t> next = nextControllerStep(controller, progress.Steps);
    if (!next) {
      for (const auto& s : progress.Steps) {
        const bool done = s.State == sdlc::kStateCompleted ||
                          (!s.Required && s.State == sdlc::kStateSkipped);
        if (!done) {
          return sdlcRunResult{acc, "failed", Error::New("no dependency-ready SDLC step")};
        }
      }
      return sdlcRunResult{acc, "completed", std::nullopt};
    }
    const size_t idx = *next;
    // A copy, so that `step` and `id` stay valid while progress is edited or replaced further
    // down.
    const sdlc::WorkflowStep step = progress.Steps[idx];
    const std::string& id = step.ID;
    if (controller.Step(id)->Status == sdlc::kStatusPending) {
      if (Status s = applyAction(controller, id, sdlc::kActionReady); !s) return fail(s.error());
    }
    if (Status s = applyAction(controller, id, sdlc::kActionExecute); !s) return fail(s.error());
    // Read after the execute action, because the controller owns the attempt number.
    progress.Steps[idx].Attempt = controller.Step(id)->StepAttempt;
    // The first start time is kept when a step is run again after a rejection.
    if (progress.Steps[idx].StartedAt.empty()) progress.Steps[idx].StartedAt = nowText(clock);
    if (Status s = em.emit("step.started", json::Value{{"stepId", id},
                                                        {"state", "in_progress"},
                                                        {"stepAttempt",
                                                         controller.Step(id)->StepAttempt}});
        !s) {
      return fail(s.error());
    }
    progress.MarkStep(static_cast<int64_t>(idx), sdlc::kStateInProgress,
                      controller.Step(id)->Checklist);
    if (Status s = progress.Write(in.ProgressPath, clock); !s) return fail(s.error());
    auto failStep = [&](std::string reason) {
      return failControllerStep(controller, progress, idx, in.ProgressPath, id, std::move(reason),
                                acc, em, clock);
    };
    // Without a waiter no completion request could ever arrive, so the step fails before an agent
    // is started.
    if (in.Waiter == nullptr) return failStep(std::string(kMissingCompletionRequest));

    turnOutcome turns = runStepTurns(in, step, controller.Step(id)->StepAttempt, progress,
                                     turnState{&acc, &feedback, &session, &nativeResume});
    switch (turns.Exit) {
      case turnExit::Paused:
        // Neither the controller nor the progress file is touched, so the step stays recorded as
        // in progress.
        return sdlcRunResult{acc, "paused", std::nullopt};
      case turnExit::StepFailure:
        return failStep(turns.Reason);
      case turnExit::Error:
        return fail(*turns.Err);
      case turnExit::Replanned: {
        progress = std::move(turns.Progress);
        for (const auto& ev : turns.PlanEvents) {
          if (Status s = em.emit(ev.Type, ev.Payload); !s) return fail(s.error());
        }
        if (Status s = progress.Write(in.ProgressPath, clock); !s) return fail(s.error());
        acc = mergeAgentResult(std::move(acc), turns.Turn);
        // Setting this is the signal to restart; the empty result returned with it is discarded by
        // runSDLCWorkflow. It is set last, so an emit or write error ends the run instead.
        replanned = progress;
        return sdlcRunResult{};
      }
      case turnExit::Completion:
        break;
    }

    const CompletionRequest& req = turns.Request;
    // Checklist changes must reach the controller before completion is requested, so that the step
    // is judged with its latest list.
    if (Status s = applyControllerAgentEvents(controller, id, req.Events, em); !s) {
      return fail(s.error());
    }
    // Carries the updated checklist into memory; it reaches the disk with the write that follows
    // the gate's decision.
    progress.MarkStep(static_cast<int64_t>(idx), sdlc::kStateInProgress,
                      controller.Step(id)->Checklist);
    if (Status s = applyAction(controller, id, sdlc::kActionRequestCompletion); !s) {
      return fail(s.error());
    }
    if (Status s = em.emit("step.completion_requested",
                           json::Value{{"stepId", id},
                                       {"state", "verifying"},
                                       {"evidenceRefs", stringList(req.EvidenceRefs)}});
        !s) {
      return fail(s.error());
    }
    if (Status s = applyAction(controller, id, sdlc::kActionVerify); !s) return fail(s.error());
    if (Status s = em.emit("step.gate_started",
                           json::Value{{"stepId", id}, {"state", "verifying"}});
        !s) {
      return fail(s.error());
    }

    stepCompletionGate gate;
    gate.SuccessArtifacts = progress.OutputContract.TaskSpecificSuccessArtifacts;
    gate.RequiredEvidence = step.GatePolicy.RequiredEvidence;
    gate.GitDelivery = step.GatePolicy.GitDelivery;
    gate.VerificationCommands = step.GatePolicy.VerificationCommands;
    gate.ArtifactsOutputDir = in.ArtifactsOutputDir;
    gate.ArtifactsAcceptedDir = in.ArtifactsAcceptedDir;
    // For three steps this is true at index 2, as 2 + 1 == 3. The reviewer handoff is demanded of
    // that last step alone.
    gate.FinalStep = idx + 1 == progress.Steps.size();
    gate.HandoffRequired = gate.FinalStep && progress.OutputContract.ReviewerHandoffRequired;
    gate.WorkspaceDir = in.BaseOptions.Cwd;
    gate.Repos = in.Repos;
    gate.ReworkDispatch = in.SourceDispatch;
    GateDecision verdict = gate.Evaluate(in.Ctx, req.EvidenceRefs);

    if (verdict.Verdict == kGateVerdictCompleted) {
      // Checked before the controller grants completion, so an error here ends the run without the
      // step being marked completed. The answer is used at the end of this branch.
      Result<bool> handoff = handoffOutputPresent(in.ArtifactsOutputDir);
      if (!handoff) {
        return fail(Wrapf(handoff.error(), "check current step handoff after step {}: {}", id,
                          handoff.error()));
      }
      const sdlc::stepState* cs = controller.Step(id);
      // Copied by value because the complete action changes the controller's state, while
      // finalizing and the progress entry must name the attempt that was judged.
      const int64_t attempt = cs->StepAttempt;
      // The controller decides first, so that a refused step is never finalised as completed.
      Status granted = applyAction(controller, id, sdlc::kActionComplete, "", cs->Version,
                                   attempt, req.EvidenceRefs);
      if (granted) {
        // Comes before progress is marked, so a step whose attempt could not be finalized is not
        // written as completed.
        if (Status s = in.FinalizeAttempt(in.Ctx, id, attempt, std::string(kGateVerdictCompleted));
            !s) {
          return fail(Wrapf(s.error(), "finalize step {} attempt {}: {}", id, attempt, s.error()));
        }
        progress.MarkStep(static_cast<int64_t>(idx), sdlc::kStateCompleted,
                          controller.Step(id)->Checklist);
        auto& entry = progress.Steps[idx];
        entry.Attempt = attempt;
        entry.CompletedAt = nowText(clock);
        entry.GateVerdict = std::string(sdlc::kStateCompleted);
        entry.EvidenceRefs = req.EvidenceRefs;
        // The step has passed, so an old rejection reason or reminder must not appear in a later
        // prompt for it.
        feedback.erase(id);
        if (Status s = progress.Write(in.ProgressPath, clock); !s) return fail(s.error());
        if (Status s = em.emit("step.gate_finished",
                               json::Value{{"stepId", id},
                                           {"state", "completed"},
                                           {"reason", verdict.Reason},
                                           {"evidenceRefs", stringList(req.EvidenceRefs)}});
            !s) {
          return fail(s.error());
        }
        if (Status s = em.emit("step.completed",
                               json::Value{{"stepId", id},
                                           {"state", "completed"},
                                           {"evidenceRefs", stringList(req.EvidenceRefs)}});
            !s) {
          return fail(s.error());
        }
        // Sits between the step.completed event and the checkpoint flush, where progress is
        // already written but the checkpoint is not.
        base::CrashPoint("step.completed");
        if (in.FlushCheckpoint) {
          if (Status s = in.FlushCheckpoint(in.Ctx); !s) {
            return fail(Wrapf(s.error(), "persist completed step {} checkpoint: {}", id,
                              s.error()));
          }
        }
        // A handoff in the output directory ends the run as completed even if later steps have not
        // run.
        if (*handoff) return sdlcRunResult{acc, "completed", std::nullopt};
        nativeResume = false;
        continue;
      }
      // A passing gate does not settle it: if the controller refuses, the attempt goes down the
      // rejection path with the refusal's message as the reason.
      verdict.Verdict = std::string(kGateVerdictFailed);
      verdict.Reason = granted.error().Message();
    }

    // A rejected attempt.
    const sdlc::stepState* cs = controller.Step(id);
    const int64_t attempt = cs->StepAttempt;
    if (Status s = in.FinalizeAttempt(in.Ctx, id, attempt, std::string(sdlc::kStateFixRequired));
        !s) {
      return fail(
          Wrapf(s.error(), "finalize rejected step {} attempt {}: {}", id, attempt, s.error()));
    }
    // If the controller refuses another round, the step fails for good, with the gate's reason and
    // not the text of the refusal.
    if (!applyAction(controller, id, sdlc::kActionFixRequired, verdict.Reason, cs->Version,
                     attempt)) {
      return failStep(verdict.Reason);
    }
    // The next pass picks this step again through its fix-required status, and runStepTurns puts
    // this text into the prompt.
    feedback[id] = verdict.Reason;
    // Read again after the transition: the rejected attempt was finalized under its own number,
    // and progress and the event below carry the current one.
    const int64_t newAttempt = controller.Step(id)->StepAttempt;
    progress.MarkStep(static_cast<int64_t>(idx), sdlc::kStateFixRequired,
                      controller.Step(id)->Checklist);
    auto& entry = progress.Steps[idx];
    entry.Attempt = newAttempt;
    entry.GateVerdict = std::string(sdlc::kStateFixRequired);
    entry.EvidenceRefs = verdict.EvidenceRefs;
    if (Status s = progress.Write(in.ProgressPath, clock); !s) return fail(s.error());
    if (Status s = em.emit("step.gate_finished",
                           json::Value{{"stepId", id},
                                       {"state", "fix_required"},
                                       {"reason", verdict.Reason},
                                       {"evidenceRefs", stringList(verdict.EvidenceRefs)}});
        !s) {
      return fail(s.error());
    }
    if (Status s = em.emit("step.fix_required", json::Value{{"stepId", id},
                                                            {"state", "fix_required"},
                                                            {"reason", verdict.Reason},
                                                            {"stepAttempt", newAttempt}});
        !s) {
      return fail(s.error());
    }
    if (in.FlushCheckpoint) {
      if (Status s = in.FlushCheckpoint(in.Ctx); !s) {
        return fail(
            Wrapf(s.error(), "persist rejected step {} checkpoint: {}", id, s.error()));
      }
    }
    // From the first gate decision on, later turns use step prompts, which can carry the rejection
    // reason, even though the session itself goes on.
    nativeResume = false;
  }
}

}  // namespace

sdlcRunResult runSDLCWorkflow(const sdlcRunInputs& in, sdlc::Progress progress) {
  auto* tracker = dynamic_cast<stepAttemptTracker*>(in.Waiter);
  // Ends the dispatch on the tracker however the function is left, by return or exception, after
  // the last turn is over.
  struct endGuard {
    stepAttemptTracker* t;
    const std::string& id;
    ~endGuard() {
      if (t != nullptr) t->EndDispatch(id);
    }
  } guard{tracker, in.Assignment->DispatchID};

  // Declared outside the try block, so usage and output gathered before an exception still go back
  // with the error.
  AgentResult acc;
  std::string session = in.SessionID;
  // Native resume without a session id has nothing to resume, so both are required.
  bool nativeResume = !session.empty() && in.NativeResume;
  try {
    // A replanning restart runs the loop again on the new plan: same session, step prompts.
    for (;;) {
      // Empty again for each pass; a value after runOnce means a new plan, and no value means its
      // result is final.
      std::optional<sdlc::Progress> replanned;
      sdlcRunResult r = runOnce(in, progress, acc, session, nativeResume, replanned);
      if (!replanned) {
        r.Result = acc;
        // "no dependency-ready SDLC step" goes back as the failed run's error.
        return r;
      }
      progress = std::move(*replanned);
      nativeResume = false;
    }
  } catch (const std::exception& e) {
    return errorResult(acc, Error::New(std::string("sdlc workflow: ") + e.what()));
  }
}

}  // namespace qv::runtime::engine
