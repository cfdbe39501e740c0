// The SDLC workflow loop of a dispatch and the agent turns of one step.
//
// RunSDLCWorkflow picks the next runnable step of the progress (list order, dependencies met),
// starts it, runs agent turns until the agent asks for the step's completion through the local
// API, has the completion gate judge the step and moves it through the step state machine:
// completed, fix required (the gate's findings feed the next prompt) or failed. The progress file
// is written after every change of a step, every transition is emitted, every judged attempt is
// finalised once (sealed and uploaded by the given finalizer) and followed by a checkpoint flush.
// An answer that reworks the plan restarts the loop on the new plan.
//
// RunStepTurns is the turn loop of one started step: prompt and options of each turn, the turn
// under the step's time limit and the user's pause, the reminder turn, the fresh-session fallback
// and provider retries on the schedule.
//
// Thread-safety: one run is driven by its caller's task; each turn starts the agent task and the
// completion wait's task and joins both before the turn ends. No exception leaves a task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "workflow/stepevent/waiter.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"
#include "workflow/engine/emitter.h"
#include "workflow/engine/replanning.h"
#include "workflow/pause/pause.h"
#include "task/repos/prepare.h"
#include "workflow/sdlc/controller.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::engine {

// A prompt of (step id, feedback, step attempt).
using StepPromptRenderer =
    std::function<std::string(const std::string&, const std::string&, int64_t)>;
// Seals and uploads one judged step attempt: (ctx, step id, step attempt, verdict).
using AttemptFinalizer =
    std::function<Status(const Context&, const std::string&, int64_t, const std::string&)>;
using CheckpointFlush = std::function<Status(const Context&)>;

inline constexpr std::string_view kExecuteInstruction =
    "Execute the active SDLC step {}. Follow the runtime contract above and report the step "
    "result.";
inline constexpr std::string_view kReminderInstruction =
    "The previous turn finished the work but did not submit completion_requested. Do not redo the "
    "step. Call the local step-events API now to submit completion_requested for active step {} "
    "with the available evidence refs, then wait for Runtime gate feedback.";
inline constexpr std::string_view kReminderFeedback =
    "The previous provider turn exited successfully without completion_requested. Do not repeat "
    "completed implementation work. Call the local step-events API with a completion_requested "
    "event for the active step now.";
inline constexpr std::string_view kFallbackNote =
    "\nNative provider resume was unavailable. This is a fresh provider session; reconstruct "
    "state from the current package, restored checkpoint, direct predecessor artifacts, SDLC "
    "progress, and workspace before continuing.";
inline constexpr std::string_view kMissingCompletionRequest = "missing completion request";

// Everything a run takes from the dispatch. Pointers are not owned and must outlive the run;
// Waiter and Pause may be null, Backend and Emitter may not.
struct SdlcRunInputs {
  Context Ctx = Context::Background();
  std::string ProgressPath;
  std::string ArtifactsOutputDir;
  std::string ArtifactsAcceptedDir;
  Duration TurnTimeout{0};
  // Shared read-only with the dispatch's run; never null.
  std::shared_ptr<const task::dispatch::DispatchAssignment> Assignment;
  stepevent::StepCompletionWaiter* Waiter = nullptr;  // may be null
  agent::providers::AgentBackend* Backend = nullptr;
  agent::providers::ExecOptions BaseOptions;
  std::vector<Duration> RetrySchedule;
  std::vector<task::repos::PreparedRepo> Repos;
  bool SourceDispatch = false;
  std::string BootstrapPrompt;
  std::string SessionID;
  bool NativeResume = false;
  StepPromptRenderer StepPrompt;
  StepPromptRenderer ResumePrompt;
  std::function<void(const std::string&)> SessionObserver;  // may be empty
  AttemptFinalizer FinalizeAttempt;
  CheckpointFlush FlushCheckpoint;          // may be empty
  pause::PauseController* Pause = nullptr;  // may be null
  EventEmitter* Emitter = nullptr;
  Clock* WaitClock = nullptr;  // null: the real clock; times and every wait
};

// State is "completed", "failed", "paused", or empty together with Err.
struct SdlcRunResult {
  agent::providers::AgentResult Result;
  std::string State;
  std::optional<Error> Err;
};

// Runs the workflow on its own copy of `progress`. Never throws; EndDispatch of the step attempt
// tracker (when the waiter is one) is called on every way out.
SdlcRunResult RunSDLCWorkflow(const SdlcRunInputs& in, sdlc::Progress progress);

// The index of the next runnable step in the progress's list, offering "ready" to pending steps
// on the way; nullopt when none.
std::optional<size_t> NextControllerStep(sdlc::Controller& controller,
                                         const std::vector<sdlc::WorkflowStep>& steps);

// Applies the completion request's "progress" and "checklist_updated" events in order.
Status ApplyControllerAgentEvents(sdlc::Controller& controller, const std::string& step_id,
                                  const std::vector<stepevent::StepEvent>& events,
                                  EventEmitter& emitter);

// Fails the step: "fail" applied, the entry marked and written, "step.failed" emitted. State
// "failed" with `acc`, or empty with the error.
SdlcRunResult FailControllerStep(sdlc::Controller& controller, sdlc::Progress& progress,
                                 size_t index, const std::string& progress_path,
                                 const std::string& step_id, std::string reason,
                                 agent::providers::AgentResult acc, EventEmitter& emitter,
                                 Clock& clock);

// How the turns of a step ended.
enum class TurnExit { kCompletion, kPaused, kStepFailure, kReplanned, kError };

struct TurnOutcome {
  TurnExit Exit = TurnExit::kError;
  stepevent::CompletionRequest Request;   // Completion
  std::string Reason;                     // StepFailure
  sdlc::Progress Progress;                // Replanned
  std::vector<StepPlanEvent> PlanEvents;  // Replanned
  agent::providers::AgentResult Turn;     // Replanned: the turn still to merge
  std::optional<Error> Err;               // Error
};

// What the turn loop reads and updates of its run.
struct TurnState {
  agent::providers::AgentResult* Acc;
  std::map<std::string, std::string>* Feedback;
  std::string* SessionID;
  bool* NativeResume;
};

// The turns of the started step `step` at `step_attempt` against `progress`.
TurnOutcome RunStepTurns(const SdlcRunInputs& in, const sdlc::WorkflowStep& step,
                         int64_t step_attempt, const sdlc::Progress& progress, TurnState st);

}  // namespace qv::workflow::engine
