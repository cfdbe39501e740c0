// One run of Engine::ExecuteDispatch: the state a dispatch builds while it is prepared, run and
// delivered, and the callbacks it hands to the agent backend, the emitter, the checkpoint
// coordinator and the workflow.
//
// Preparation (execute_prepare.cc) sets up the attempt's tree, ledger, package, agent
// environment, workflow and checkpoint coordinator; run and delivery (execute_deliver.cc) drive
// the agent and deliver the result; the callbacks live in execute_callbacks.cc. ExecuteDispatch
// (execute_dispatch.cc) records a failure it returns and runs the clean-up on every way out.
//
// Lifetime and threads: made with std::make_shared and driven by the caller's task. The agent
// backend may call the provider-event sink from its output-reading task, also after a run
// returned, and the emitter calls the after-emit hook from whatever task emitted: both hold the
// run only weakly. The pin lock serialises provider events, session pinning and the paused
// outcome's read of the pinned session.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"
#include "task/capsule/layout.h"
#include "task/context/normalize.h"
#include "workflow/engine/checkpoint_coordinator.h"
#include "workflow/engine/emitter.h"
#include "workflow/engine/engine.h"
#include "workflow/engine/sdlc_loop.h"
#include "workflow/engine/session_continuity.h"
#include "record/ledger/ledger.h"
#include "task/repos/prepare.h"
#include "workflow/sdlc/progress.h"
#include "record/telemetry/telemetry.h"

namespace qv::record::observability {
struct SummaryOptions;
}  // namespace qv::record::observability

namespace qv::workflow::engine {

// The Chinese progress line shown to the user of a side or canonical interaction for one
// provider event; empty when the event gets none.
std::string InteractionActivityMessage(const agent::providers::ProviderEvent& event);

// The 17-key payload of a recorded provider event and its trace.
json::Value ProviderEventPayload(const agent::providers::ProviderEvent& event,
                                 const record::telemetry::NormalizedProviderEvent& normalized);
// The same payload with the given metadata keys, written straight through w (see
// AgentPayloadWriter); takes the event's texts and input.
void WriteProviderEventPayload(json::Writer& w, agent::providers::ProviderEvent&& event,
                               const json::Value* metadata);
EventTrace ProviderEventTrace(const agent::providers::ProviderEvent& event, std::string_view type,
                              const std::string& provider);

// The text with every occurrence of the token replaced by "[REDACTED]" (an empty token: as is).
std::string RedactDispatchToken(std::string text, const std::string& token);

// Runs fn, turning an exception it throws into its text.
template <class F>
std::optional<std::string> ExceptionOf(F&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

class DispatchRun : public std::enable_shared_from_this<DispatchRun> {
 public:
  DispatchRun(const Engine& engine, Context ctx,
              std::shared_ptr<const task::dispatch::DispatchAssignment> assignment);
  ~DispatchRun();
  DispatchRun(const DispatchRun&) = delete;
  DispatchRun& operator=(const DispatchRun&) = delete;

  // Preparation, run and delivery. May throw only what a collaborator throws.
  DispatchOutcome Execute();
  // Records a returned failure in the ledger when it is due (see Engine::ExecuteDispatch), also
  // when it came before the ledger was opened but the attempt's tree exists. Returns why a due
  // failure could not be recorded; nullopt when it was recorded or was not due.
  std::optional<Error> RecordFailure(const DispatchOutcome& outcome);
  // True once a closing dispatch event is in the ledger: the outcome is settled.
  bool OutcomeRecorded() const { return closing_written_; }
  // The delivered result, as the closing event recorded it.
  DispatchOutcome RecordedOutcome() const { return DispatchOutcome{result_, std::nullopt}; }
  const std::string& DispatchID() const { return a_.DispatchID; }
  // The clean-up of every way out, each part only when its step was reached: the coordinator's
  // Close, the end of the guidance observer, the telemetry backfill. Idempotent.
  void Cleanup();

  // ---- Callbacks ----
  // Pins a new session: remembered, handed to the coordinator, "agent.session_pinned" emitted.
  // The caller holds pin_mu_.
  void PinProviderSession(const std::string& session_id);
  // Taken by rvalue: each move of an event costs its every field, on the pump's hot path.
  void RecordProviderEvents(std::vector<agent::providers::ProviderEvent>&& events);
  void ObserveProviderSession(const std::string& session_id);
  void TriggerCheckpointOnStepEvent(const std::string& type, const json::Value& payload);
  void ReportCheckpointUploadFailure(const Error& err);
  std::string BuildStepPrompt(const std::string& step_id, const std::string& feedback,
                              int64_t step_attempt) const;
  std::string BuildResumePrompt(const std::string& step_id, const std::string& feedback,
                                int64_t step_attempt) const;
  Status SealAndUploadStepAttempt(const Context& ctx, const std::string& step_id,
                                  int64_t step_attempt, const std::string& verdict);
  Status FlushCheckpoint(const Context& ctx);
  void TelemetryBackfill();

 private:
  using Early = std::optional<DispatchOutcome>;

  // The phases; a value ends ExecuteDispatch with it.
  Early Prepare();
  Early PrepareWorkspace();
  Early PrepareWorkflow();
  Early PrepareAgent();
  Early RunAgent();
  Early RunGuidanceFollowUp();
  Early DeliverPaused();
  Early Deliver();
  // The delivery's parts. Before the closing event: the result files (source revision, progress
  // copy, handoff, manifests), the runtime result of the run, then its upload and the closing
  // event (a value ends ExecuteDispatch with it). After it, where a failure changes nothing:
  // the final summary and the trace, the observability upload.
  Early WriteResultFiles(bool completed);
  void FillResult(std::vector<Artifact> artifacts, std::vector<StepResult> steps,
                  const CheckpointSaveResult& saved);
  Early UploadAndClose();
  void DeliverObservability(const record::observability::SummaryOptions& summary);
  void UploadObservability();

  // What the run yields for delivery.
  struct RunOutcome {
    std::string State;
    agent::providers::AgentResult Result;
    bool WorkflowChanged = false;
    std::string WorkflowPlan;
  };

  DispatchOutcome EmptyResult(Error err) const;
  DispatchOutcome FailedResult(std::string_view category, bool retryable, const Error& cause,
                               std::string_view context) const;
  // Emits the step-plan events of an applied plan in order and writes the progress file.
  Early ApplyPlan(const StepExecutionPlan& plan);
  // Runs the SDLC workflow on the current progress.
  SdlcRunResult RunWorkflow(const std::string& session_id, bool native_resume);
  PromptSource Prompts() const;
  Clock& WaitClock() const;
  bool IsInteraction() const;
  std::vector<StepResult> StepResults() const;
  Result<std::vector<Artifact>> Collect(const std::map<std::string, std::string>& producers);
  Status WriteResult();
  // Appends a closing dispatch event ("dispatch.completed", "dispatch.failed", ...).
  Status EmitOutcomeEvent(std::string_view type, const json::Value& payload);
  // Runs one step of the delivery that follows the closing event. The outcome is settled by
  // then, so the step's failure, a thrown exception included, is logged and goes no further.
  void AfterOutcome(std::string_view step, const std::function<Status()>& fn);

  const Engine& engine_;
  const Context ctx_;
  // Shared read-only with the caller; a_ names it.
  const std::shared_ptr<const task::dispatch::DispatchAssignment> assignment_;
  const task::dispatch::DispatchAssignment& a_;
  const std::string token_;

  // Preparation.
  task::capsule::Layout layout_;
  std::optional<record::ledger::Ledger> ledger_;
  std::shared_ptr<EventEmitter> emitter_;
  bool backfill_registered_ = false;
  bool local_recovery_ = false;
  std::string mode_;
  std::string package_id_;
  task::context::NormalizedContext normalized_;
  std::string memory_mode_;
  std::string provider_;
  std::vector<task::repos::PreparedRepo> repos_;
  std::string mcp_config_path_;
  sdlc::Progress progress_;
  std::string progress_path_;
  std::string initial_session_;
  std::unique_ptr<CheckpointCoordinator> coordinator_;
  Duration turn_timeout_{0};
  agent::providers::ExecOptions options_;
  std::optional<base::Chan<agent::providers::Guidance>> guidance_;
  CancelFunc guidance_cancel_;
  std::shared_ptr<agent::providers::AgentBackend> backend_;
  std::string root_prompt_;
  std::string bootstrap_prompt_;

  // Run and delivery.
  RunOutcome run_;
  RuntimeResult result_;
  bool observability_uploaded_ = false;
  bool closing_written_ = false;
  bool upload_failed_ = false;
  bool cleaned_up_ = false;

  // The pin.
  std::mutex pin_mu_;
  std::string last_pinned_;
};

}  // namespace qv::workflow::engine
