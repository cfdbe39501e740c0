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
std::string interactionActivityMessage(const agent::providers::ProviderEvent& event);

// The 17-key payload of a recorded provider event and its trace.
json::Value providerEventPayload(const agent::providers::ProviderEvent& event,
                                 const record::telemetry::NormalizedProviderEvent& normalized);
// The same payload with the given metadata keys, written straight through w (see
// AgentPayloadWriter); takes the event's texts and input.
void writeProviderEventPayload(json::Writer& w, agent::providers::ProviderEvent&& event,
                               const json::Value* metadata);
eventTrace providerEventTrace(const agent::providers::ProviderEvent& event, std::string_view type,
                              const std::string& provider);

// The text with every occurrence of the token replaced by "[REDACTED]" (an empty token: as is).
std::string redactDispatchToken(std::string text, const std::string& token);

// Runs fn, turning an exception it throws into its text.
template <class F>
std::optional<std::string> exceptionOf(F&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

class dispatchRun : public std::enable_shared_from_this<dispatchRun> {
 public:
  dispatchRun(const Engine& engine, Context ctx,
              std::shared_ptr<const task::dispatch::DispatchAssignment> assignment);
  ~dispatchRun();
  dispatchRun(const dispatchRun&) = delete;
  dispatchRun& operator=(const dispatchRun&) = delete;

  // Preparation, run and delivery. May throw only what a collaborator throws.
  DispatchOutcome execute();
  // Records a returned failure in the ledger when it is due (see Engine::ExecuteDispatch), also
  // when it came before the ledger was opened but the attempt's tree exists. Returns why a due
  // failure could not be recorded; nullopt when it was recorded or was not due.
  std::optional<Error> recordFailure(const DispatchOutcome& outcome);
  // True once a closing dispatch event is in the ledger: the outcome is settled.
  bool outcomeRecorded() const { return closingWritten_; }
  // The delivered result, as the closing event recorded it.
  DispatchOutcome recordedOutcome() const { return DispatchOutcome{result_, std::nullopt}; }
  const std::string& dispatchID() const { return a_.DispatchID; }
  // The clean-up of every way out, each part only when its step was reached: the coordinator's
  // Close, the end of the guidance observer, the telemetry backfill. Idempotent.
  void cleanup();

  // ---- Callbacks ----
  // Pins a new session: remembered, handed to the coordinator, "agent.session_pinned" emitted.
  // The caller holds pinMu_.
  void pinProviderSession(const std::string& sessionID);
  // Taken by rvalue: each move of an event costs its every field, on the pump's hot path.
  void recordProviderEvents(std::vector<agent::providers::ProviderEvent>&& events);
  void observeProviderSession(const std::string& sessionID);
  void triggerCheckpointOnStepEvent(const std::string& type, const json::Value& payload);
  void reportCheckpointUploadFailure(const Error& err);
  std::string buildStepPrompt(const std::string& stepID, const std::string& feedback,
                              int64_t stepAttempt) const;
  std::string buildResumePrompt(const std::string& stepID, const std::string& feedback,
                                int64_t stepAttempt) const;
  Status sealAndUploadStepAttempt(const Context& ctx, const std::string& stepID,
                                  int64_t stepAttempt, const std::string& verdict);
  Status flushCheckpoint(const Context& ctx);
  void telemetryBackfill();

 private:
  using early = std::optional<DispatchOutcome>;

  // The phases; a value ends ExecuteDispatch with it.
  early prepare();
  early prepareWorkspace();
  early prepareWorkflow();
  early prepareAgent();
  early runAgent();
  early runGuidanceFollowUp();
  early deliverPaused();
  early deliver();
  // The delivery's parts. Before the closing event: the result files (source revision, progress
  // copy, handoff, manifests), the runtime result of the run, then its upload and the closing
  // event (a value ends ExecuteDispatch with it). After it, where a failure changes nothing:
  // the final summary and the trace, the observability upload.
  early writeResultFiles(bool completed);
  void fillResult(std::vector<Artifact> artifacts, std::vector<StepResult> steps,
                  const CheckpointSaveResult& saved);
  early uploadAndClose();
  void deliverObservability(const record::observability::SummaryOptions& summary);
  void uploadObservability();

  // What the run yields for delivery.
  struct runOutcome {
    std::string State;
    agent::providers::AgentResult Result;
    bool WorkflowChanged = false;
    std::string WorkflowPlan;
  };

  DispatchOutcome emptyResult(Error err) const;
  DispatchOutcome failedResult(std::string_view category, bool retryable, const Error& cause,
                               std::string_view context) const;
  // Emits the step-plan events of an applied plan in order and writes the progress file.
  early applyPlan(const stepExecutionPlan& plan);
  // Runs the SDLC workflow on the current progress.
  sdlcRunResult runWorkflow(const std::string& sessionID, bool nativeResume);
  promptSource prompts() const;
  Clock& waitClock() const;
  bool isInteraction() const;
  std::vector<StepResult> stepResults() const;
  Result<std::vector<Artifact>> collect(const std::map<std::string, std::string>& producers);
  Status writeResult();
  // Appends a closing dispatch event ("dispatch.completed", "dispatch.failed", ...).
  Status emitOutcomeEvent(std::string_view type, const json::Value& payload);
  // Runs one step of the delivery that follows the closing event. The outcome is settled by
  // then, so the step's failure, a thrown exception included, is logged and goes no further.
  void afterOutcome(std::string_view step, const std::function<Status()>& fn);

  const Engine& engine_;
  const Context ctx_;
  // Shared read-only with the caller; a_ names it.
  const std::shared_ptr<const task::dispatch::DispatchAssignment> assignment_;
  const task::dispatch::DispatchAssignment& a_;
  const std::string token_;

  // Preparation.
  task::capsule::Layout layout_;
  std::optional<record::ledger::Ledger> ledger_;
  std::shared_ptr<eventEmitter> emitter_;
  bool backfillRegistered_ = false;
  bool localRecovery_ = false;
  std::string mode_;
  std::string packageID_;
  task::context::NormalizedContext normalized_;
  std::string memoryMode_;
  std::string provider_;
  std::vector<task::repos::PreparedRepo> repos_;
  std::string mcpConfigPath_;
  sdlc::Progress progress_;
  std::string progressPath_;
  std::string initialSession_;
  std::unique_ptr<checkpointCoordinator> coordinator_;
  Duration turnTimeout_{0};
  agent::providers::ExecOptions options_;
  std::optional<base::Chan<agent::providers::Guidance>> guidance_;
  CancelFunc guidanceCancel_;
  std::shared_ptr<agent::providers::AgentBackend> backend_;
  std::string rootPrompt_;
  std::string bootstrapPrompt_;

  // Run and delivery.
  runOutcome run_;
  RuntimeResult result_;
  bool observabilityUploaded_ = false;
  bool closingWritten_ = false;
  bool uploadFailed_ = false;
  bool cleanedUp_ = false;

  // The pin.
  std::mutex pinMu_;
  std::string lastPinned_;
};

}  // namespace qv::workflow::engine
