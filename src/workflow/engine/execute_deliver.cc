// The run of a dispatch (the comment interaction or the SDLC workflow, and the guidance that came
// in while the workflow ran) and its delivery: the paused outcome, or the result files, the
// artifacts, the last checkpoint, the runtime result and its upload, the closing events, the
// ledger snapshot and the observability files.
//
// The snapshot "current.json" is what start-up recovery trusts first: "uploading" from just
// before the result upload until the closing event, and after a failed upload, so that the
// upload is resumed; the final run state after the closing event; "paused" for a pause.
#include <new>
#include <utility>

#include "base/crash_point.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/log.h"
#include "base/text.h"
#include "task/dispatch/modes.h"
#include "record/artifacts/manifests.h"
#include "workflow/engine/comment_interaction.h"
#include "workflow/engine/declared_resources.h"
#include "workflow/engine/dispatch_documents.h"
#include "workflow/engine/execute_dispatch.h"
#include "workflow/engine/replanning.h"
#include "workflow/engine/source_revision.h"
#include "workflow/engine/step_archive.h"
#include "workflow/engine/turn_wait.h"
#include "record/observability/summary.h"
#include "record/observability/summary_and_trace.h"
#include "record/observability/trace.h"
#include "record/upload/client.h"

namespace qv::workflow::engine {

namespace fs = base::fs;
namespace text = base::text;
namespace pd = task::dispatch;

namespace {

constexpr std::string_view kCommentDeliveryTimeout = "waiting for bound user comments";

std::string closingEventFor(std::string_view state) {
  if (state == pd::kRunStateCompleted) return "dispatch.completed";
  if (state == pd::kRunStateCancelled) return "dispatch.cancelled";
  return "dispatch.failed";
}

std::string sessionEventFor(std::string_view state) {
  if (state == pd::kRunStateCompleted) return "session.completed";
  if (state == pd::kRunStateCancelled) return "session.cancelled";
  return "session.failed";
}

// The failure of one step of the delivery after the closing event, a thrown exception included.
std::optional<Error> stepFailure(const std::function<Status()>& fn) {
  std::optional<Error> failed;
  if (auto thrown = exceptionOf([&] {
        if (Status st = fn(); !st) failed = st.error();
      })) {
    failed = Error::New(*thrown);
  }
  return failed;
}

json::Value statePayload(const std::string& state) {
  json::Value p = json::Value::object();
  p["state"] = state;
  return p;
}

// The observability summary of the dispatch's run.
record::observability::SummaryOptions summaryOptionsFor(const task::capsule::Layout& layout,
                                                        const std::string& progressPath) {
  record::observability::SummaryOptions summary;
  summary.StateDir = layout.StateDir;
  summary.RuntimeResultPath = fs::Join(layout.ResultDir, kRuntimeResultFile);
  summary.OutputPath = fs::Join(layout.ObservabilityDir, "summary.json");
  summary.BundleDir = layout.ObservabilityDir;
  summary.ProgressPath = progressPath;
  summary.ArtifactManifestPath = fs::Join(layout.ArtifactsAcceptedDir, "artifact-manifest.json");
  summary.IncludeArtifactManifest = true;
  return summary;
}

}  // namespace

sdlcRunResult dispatchRun::runWorkflow(const std::string& sessionID, bool nativeResume) {
  sdlcRunInputs in;
  in.Ctx = ctx_;
  in.ProgressPath = progressPath_;
  in.ArtifactsOutputDir = layout_.ArtifactsOutputDir;
  in.ArtifactsAcceptedDir = layout_.ArtifactsAcceptedDir;
  in.TurnTimeout = turnTimeout_;
  in.Assignment = assignment_;
  in.Waiter = engine_.CompletionWaiter.get();
  in.Backend = backend_.get();
  in.BaseOptions = options_;
  in.RetrySchedule = providerRetrySchedule(engine_.ProviderRetryDelay);
  in.Repos = repos_;
  in.SourceDispatch = !normalized_.Manifest.SourceDispatchID.empty();
  in.BootstrapPrompt = bootstrapPrompt_;
  in.SessionID = sessionID;
  in.NativeResume = nativeResume;
  in.StepPrompt = [this](const std::string& id, const std::string& fb, int64_t n) {
    return buildStepPrompt(id, fb, n);
  };
  in.ResumePrompt = [this](const std::string& id, const std::string& fb, int64_t n) {
    return buildResumePrompt(id, fb, n);
  };
  in.SessionObserver = [this](const std::string& s) { observeProviderSession(s); };
  in.FinalizeAttempt = [this](const Context& c, const std::string& id, int64_t n,
                              const std::string& verdict) {
    return sealAndUploadStepAttempt(c, id, n, verdict);
  };
  in.FlushCheckpoint = [this](const Context& c) { return flushCheckpoint(c); };
  in.Pause = engine_.PauseController.get();
  in.Emitter = emitter_.get();
  in.WaitClock = engine_.WaitClock;
  sdlcRunResult out = runSDLCWorkflow(in, progress_);
  // The workflow keeps its progress in the file; a later replan starts from there.
  if (auto written = readProgress(progressPath_)) progress_ = std::move(*written);
  return out;
}

dispatchRun::early dispatchRun::applyPlan(const stepExecutionPlan& plan) {
  progress_ = plan.Progress;
  for (const stepPlanEvent& ev : plan.Events) {
    if (Status st = emitter_->emit(ev.Type, ev.Payload); !st) return emptyResult(st.error());
  }
  if (Status st = progress_.Write(progressPath_); !st) return emptyResult(st.error());
  return std::nullopt;
}

dispatchRun::early dispatchRun::runAgent() {
  if (isInteraction()) {
    commentInteractionEnv env;
    env.Backend = backend_.get();
    env.BasePrompt = rootPrompt_;
    env.SessionID = initialSession_;
    env.Guidance = guidance_;
    env.Options = options_;
    env.Pause = engine_.PauseController.get();
    env.OnSession = [this](const std::string& s) { observeProviderSession(s); };
    env.Waits.clock = &waitClock();
    interactionOutcome io = runCommentInteraction(ctx_, env);
    run_.Result = mergeAgentResult({}, io.Result);
    if (io.Err) return emptyResult(*io.Err);
    run_.State = io.Status;
    if (run_.State != pd::kRunStateCompleted) return std::nullopt;
    std::optional<workflowPlanRequest> request = workflowPlanTarget(io.Result.Output);
    if (!request) return std::nullopt;
    request->SourceGuidanceIDs = io.Result.GuidanceIDs;
    if (text::EqualFold(mode_, pd::kModeCommentInteraction)) {
      stepExecutionPlan plan = applyStepExecutionPlan(progress_, *request);
      if (!plan.Applied) return std::nullopt;
      run_.WorkflowChanged = true;
      if (early out = applyPlan(plan)) return out;
      sdlcRunResult sdlc = runWorkflow(io.Result.SessionID, false);
      run_.Result = mergeAgentResult(std::move(run_.Result), sdlc.Result);
      if (sdlc.Err) return emptyResult(*sdlc.Err);
      run_.State = sdlc.State;
    } else {
      // A side or canonical interaction only reports the rework it asks for.
      json::Value plan;
      to_json(plan, *request);
      run_.WorkflowPlan = json::Compact(plan);
    }
    return std::nullopt;
  }
  sdlcRunResult sdlc = runWorkflow(initialSession_, true);
  run_.Result = mergeAgentResult({}, sdlc.Result);
  if (sdlc.Err) return emptyResult(*sdlc.Err);
  run_.State = sdlc.State;
  if (run_.State == pd::kRunStateCompleted) return runGuidanceFollowUp();
  return std::nullopt;
}

// Guidance that arrived while the workflow ran gets one answering turn; an answer that reworks
// the plan runs the workflow again.
dispatchRun::early dispatchRun::runGuidanceFollowUp() {
  guidanceWaits waits;
  waits.clock = &waitClock();
  auto batch = receiveGuidanceBatch(ctx_, guidance_, false, waits);
  if (!batch) return emptyResult(batch.error());
  if (batch->empty()) return std::nullopt;
  commentInteractionEnv env;
  env.Backend = backend_.get();
  env.BasePrompt = rootPrompt_;
  env.SessionID = run_.Result.SessionID;
  env.Guidance = guidance_;
  env.Options = options_;
  env.Pause = engine_.PauseController.get();
  env.OnSession = [this](const std::string& s) { observeProviderSession(s); };
  env.Waits = waits;
  interactionOutcome io = runCommentInteractionWithBatch(ctx_, env, std::move(*batch));
  if (io.Err) return emptyResult(*io.Err);
  run_.Result = mergeAgentResult(std::move(run_.Result), io.Result);
  run_.State = io.Status;
  std::optional<workflowPlanRequest> request = workflowPlanTarget(io.Result.Output);
  if (!request) return std::nullopt;
  request->SourceGuidanceIDs = io.Result.GuidanceIDs;
  stepExecutionPlan plan = applyStepExecutionPlan(progress_, *request);
  if (!plan.Applied) return std::nullopt;
  if (early out = applyPlan(plan)) return out;
  sdlcRunResult sdlc = runWorkflow(run_.Result.SessionID, false);
  run_.Result = mergeAgentResult(std::move(run_.Result), sdlc.Result);
  if (sdlc.Err) return emptyResult(*sdlc.Err);
  run_.State = sdlc.State;
  run_.WorkflowChanged = true;
  return std::nullopt;
}

std::vector<StepResult> dispatchRun::stepResults() const {
  std::vector<StepResult> out;
  out.reserve(progress_.Steps.size());
  for (const sdlc::WorkflowStep& s : progress_.Steps) {
    StepResult r;
    r.ID = s.ID;
    r.Name = s.Name;
    r.State = s.State;
    r.Attempt = s.Attempt;
    r.StartedAt = s.StartedAt;
    r.CompletedAt = s.CompletedAt;
    r.GateVerdict = s.GateVerdict;
    r.EvidenceRefs = s.EvidenceRefs;
    for (const auto& item : s.Checklist) r.Checklist.push_back({item.ID, item.Text, item.Checked});
    out.push_back(std::move(r));
  }
  return out;
}

dispatchRun::early dispatchRun::deliverPaused() {
  if (run_.Result.SessionID.empty()) {
    std::lock_guard lk(pinMu_);
    run_.Result.SessionID = lastPinned_;
  }
  CheckpointSaveResult saved;
  if (coordinator_) saved = coordinator_->FlushRequired(ctx_);
  if (saved.Err) {
    return failedResult("checkpoint_persist_failed", true, *saved.Err, "persist pause checkpoint");
  }
  json::Value checkpointSaved = json::Value::object();
  checkpointSaved["checkpointSeq"] = saved.CheckpointSeq;
  checkpointSaved["sha256"] = saved.SHA256;
  checkpointSaved["reason"] = "pause";
  (void)emitter_->emit("runtime.checkpoint_saved", checkpointSaved);
  json::Value interrupted = json::Value::object();
  interrupted["reason"] = "paused";
  interrupted["checkpointSeq"] = saved.CheckpointSeq;
  eventTrace trace;
  trace.Provider = provider_;
  trace.SessionID = run_.Result.SessionID;
  (void)emitter_->emitTrace("session.interrupted", interrupted, trace);
  // Every event queued before it is settled now: an attempt that lost one does not end paused.
  if (std::optional<Error> lost = emitter_->lostEvent()) return emptyResult(*lost);

  result_ = RuntimeResult{};
  result_.TenantID = a_.TenantID;
  result_.WorkitemID = a_.WorkitemID;
  result_.DispatchID = a_.DispatchID;
  result_.Attempt = a_.Attempt;
  result_.State = run_.State;
  result_.SessionID = run_.Result.SessionID;
  result_.Output = redactDispatchToken(run_.Result.Output, token_);
  result_.Steps = stepResults();
  result_.CheckpointSeq = saved.CheckpointSeq;
  result_.CheckpointSHA256 = saved.SHA256;
  result_.Usage = run_.Result.Usage;
  result_.Metadata = {{"packageId", packageID_}};
  if (Status st = writeRuntimeResult(layout_.ResultDir, result_); !st) {
    return emptyResult(st.error());
  }
  if (Status st = ledger_->WriteSnapshot(emitter_->lastSeq(), pd::kRunStatePaused); !st) {
    return emptyResult(st.error());
  }
  return std::nullopt;
}

Result<std::vector<Artifact>> dispatchRun::collect(
    const std::map<std::string, std::string>& producers) {
  // The list is what the result reports: a walk cut short by a passing shortage of descriptors
  // is repeated, not reported as failed collection.
  QV_ASSIGN_OR_RETURN(auto collected, fs::RetryTransientResult<std::vector<Artifact>>(ctx_, [&] {
                        return engine_.ArtifactCollector->CollectArtifacts(
                            ctx_, layout_.ArtifactsAcceptedDir, producers);
                      }));
  return filterMemoryDeltaArtifacts(std::move(collected), memoryMode_ == pd::kMemoryModePlatform);
}

Status dispatchRun::writeResult() { return writeRuntimeResult(layout_.ResultDir, result_); }

dispatchRun::early dispatchRun::deliver() {
  const std::string& state = run_.State;
  if (early out = writeResultFiles(state == pd::kRunStateCompleted)) return out;
  std::vector<StepResult> steps = stepResults();
  const std::map<std::string, std::string> producers = producerByEvidence(steps);
  auto collected = collect(producers);
  if (!collected) {
    return failedResult("artifact_collection_failed", false, collected.error(),
                        "collect artifacts");
  }
  CheckpointSaveResult saved;
  if (coordinator_) saved = coordinator_->FlushRequired(ctx_);
  if (saved.Err) {
    return failedResult("checkpoint_persist_failed", true, *saved.Err, "persist final checkpoint");
  }
  {
    json::Value p = json::Value::object();
    p["checkpointSeq"] = saved.CheckpointSeq;
    p["sha256"] = saved.SHA256;
    p["reason"] = "terminal";
    (void)emitter_->emit("runtime.checkpoint_saved", p);
  }
  fillResult(std::move(*collected), std::move(steps), saved);
  if (!result_.SessionID.empty()) {
    eventTrace trace;
    trace.Provider = provider_;
    trace.SessionID = result_.SessionID;
    (void)emitter_->emitTrace(sessionEventFor(state), statePayload(state), trace);
  }
  if (Status st = writeResult(); !st) return emptyResult(st.error());

  const record::observability::SummaryOptions summary = summaryOptionsFor(layout_, progressPath_);
  if (auto built = fs::RetryTransientResult<record::observability::Summary>(
          ctx_, [&] { return record::observability::BuildSummary(summary); });
      !built) {
    return emptyResult(built.error().Wrap("write observability summary"));
  }
  collected = collect(producers);
  if (!collected) {
    return failedResult("artifact_collection_failed", false, collected.error(),
                        "collect artifacts with observability");
  }
  result_.Artifacts = std::move(*collected);
  if (Status st = writeResult(); !st) return emptyResult(st.error());

  if (early out = uploadAndClose()) return out;
  // The outcome is settled from here on: every step below may fail without changing it.
  afterOutcome("write snapshot",
               [&] { return ledger_->WriteSnapshot(emitter_->lastSeq(), state); });
  deliverObservability(summary);
  afterOutcome("collect final artifacts", [&]() -> Status {
    QV_ASSIGN_OR_RETURN(result_.Artifacts, collect(producers), "collect final artifacts");
    return writeResult();
  });
  uploadObservability();
  return std::nullopt;
}

dispatchRun::early dispatchRun::writeResultFiles(bool completed) {
  if (completed) {
    if (Status st =
            writeRuntimeSourceRevisionArtifact(layout_.ArtifactsAcceptedDir, a_.DispatchID, repos_);
        !st) {
      json::Value p = json::Value::object();
      p["type"] = "source_revision_capture_failed";
      p["error"] = st.error().Message();
      if (Status emitted = emitter_->emit("agent.message", p); !emitted) {
        return emptyResult(emitted.error());
      }
    }
  }
  if (Status st =
          CopyFileAtomicRetrying(progressPath_, fs::Join(layout_.ResultDir, "sdlc-progress.json"));
      !st) {
    return emptyResult(st.error().Wrap("write result sdlc progress"));
  }
  if (completed && !isInteraction()) {
    if (Status st = promoteMisplacedWorkspaceHandoff(layout_); !st) return emptyResult(st.error());
  }
  const bool keepMemoryDelta = memoryMode_ == pd::kMemoryModePlatform;
  // Read and written whole each time, so a passing shortage is waited out by doing it again.
  if (Status st = fs::RetryTransient(ctx_,
                                     [&] {
                                       return record::artifacts::WriteResultManifests(
                                           layout_.ArtifactsAcceptedDir, layout_.ResultDir,
                                           a_.TenantID, a_.WorkitemID, a_.DispatchID, a_.Attempt,
                                           keepMemoryDelta);
                                     });
      !st) {
    return emptyResult(st.error().Wrap("write result manifests"));
  }
  return std::nullopt;
}

void dispatchRun::fillResult(std::vector<Artifact> artifacts, std::vector<StepResult> steps,
                             const CheckpointSaveResult& saved) {
  const std::string& state = run_.State;
  const agent::providers::AgentResult& merged = run_.Result;
  result_ = RuntimeResult{};
  result_.TenantID = a_.TenantID;
  result_.WorkitemID = a_.WorkitemID;
  result_.DispatchID = a_.DispatchID;
  result_.Attempt = a_.Attempt;
  result_.State = state;
  result_.SessionID = merged.SessionID;
  result_.Output = redactDispatchToken(merged.Output, token_);
  result_.Artifacts = std::move(artifacts);
  result_.Steps = std::move(steps);
  result_.LearningDeltaRef = resultFileRef(layout_.ResultDir, "learning-delta.json");
  result_.HandoffProposalRef = resultFileRef(layout_.ResultDir, "handoff-proposal.json");
  result_.ObservabilityRef = fs::Join("observability", "summary.json");
  result_.CheckpointSeq = saved.CheckpointSeq;
  result_.CheckpointSHA256 = saved.SHA256;
  result_.Usage = merged.Usage;
  result_.Metadata = {{"packageId", packageID_},
                      {"workflowChanged", run_.WorkflowChanged ? "true" : "false"},
                      {"interactionMode", a_.Recovery.Mode},
                      {"workflowPlan", run_.WorkflowPlan}};
  const bool agentError = !text::TrimSpace(merged.Error).empty();
  if (state == pd::kRunStateFailed && agentError) {
    failureMetadata meta = failureMetadataForAgentResult(merged);
    result_.FailureCategory = meta.Category;
    result_.FailureScope = meta.Scope;
    result_.Retryable = meta.Retryable;
    result_.FailureMessage = redactDispatchToken(merged.Error, token_);
    if (isInteraction() && result_.FailureScope != "EXECUTOR") {
      result_.FailureCategory = "comment_interaction_failed";
      result_.FailureScope.clear();
      if (text::ToLower(merged.Error).find(kCommentDeliveryTimeout) != std::string::npos) {
        result_.FailureCategory = "comment_delivery_timeout";
        result_.Retryable = true;
      }
    }
  }
}

dispatchRun::early dispatchRun::uploadAndClose() {
  const std::string& state = run_.State;
  if (Status st = emitter_->emit("upload.started", statePayload(state)); !st) {
    return emptyResult(st.error());
  }
  // Every event queued before it is settled now: a dispatch that lost one (the disk stayed full
  // past the ledger's wait) fails with that error instead of reporting an incomplete run.
  if (std::optional<Error> lost = emitter_->lostEvent()) return emptyResult(*lost);
  if (Status st = ledger_->WriteSnapshot(emitter_->lastSeq(), pd::kRunStateUploading); !st) {
    return emptyResult(st.error().Wrap("write snapshot"));
  }
  if (Status uploaded = engine_.Uploader->UploadResult(ctx_, result_); !uploaded) {
    const Error& err = uploaded.error();
    uploadFailed_ = true;
    json::Value p = statePayload(state);
    p["error"] = err.Message();
    (void)emitter_->emit("upload.failed", p);
    (void)ledger_->WriteSnapshot(emitter_->lastSeq(), pd::kRunStateUploading);
    result_.FailureCategory = "upload_failed";
    result_.FailureMessage = redactDispatchToken(err.Message(), token_);
    result_.Retryable = err.As<record::upload::RetryableError>() != nullptr;
    if (Status st = writeResult(); !st) {
      return DispatchOutcome{
          result_, Wrapf(st.error(), "upload result: {}; persist upload failure: {}", err.Message(),
                         st.error().Message())};
    }
    return DispatchOutcome{result_, err.Wrap("upload result")};
  }
  if (Status st = emitter_->emit("upload.completed", statePayload(state)); !st) {
    return emptyResult(st.error());
  }
  if (Status st = emitOutcomeEvent(closingEventFor(state), statePayload(state)); !st) {
    return emptyResult(st.error());
  }
  closingWritten_ = true;
  return std::nullopt;
}

void dispatchRun::deliverObservability(const record::observability::SummaryOptions& summary) {
  record::observability::TraceOptions traceOptions;
  traceOptions.StateDir = layout_.StateDir;
  traceOptions.OutputPath = fs::Join(layout_.ObservabilityDir, "trace.json");
  traceOptions.DispatchID = a_.DispatchID;
  // The context snapshot leaves out the files that carry the bearer token or credentials.
  traceOptions.ContextRoots = record::observability::DispatchContextRoots(layout_);
  std::optional<Error> summaryError;
  // A trace that cannot be made, whatever the reason, is noted in the ledger.
  std::optional<Error> traceError = stepFailure([&]() -> Status {
    // A test build can be made to run out of memory exactly here.
    if (base::FailPoint("deliver.trace")) throw std::bad_alloc();
    // One read of the ledger, however long, serves the final summary and the trace.
    auto delivered = record::observability::BuildSummaryAndTrace(summary, traceOptions);
    if (!delivered.Summary) summaryError = delivered.Summary.error();
    if (!delivered.Trace) return Fail(delivered.Trace.error());
    if (delivered.Trace->WriteError) return Fail(*delivered.Trace->WriteError);
    return Ok();
  });
  if (summaryError) {
    afterOutcome("write final observability summary", [&] { return Status(Fail(*summaryError)); });
  }
  if (traceError) {
    json::Value p = json::Value::object();
    p["traceError"] = traceError->Message();
    (void)emitter_->emit("agent.message", p);
  }
}

void dispatchRun::uploadObservability() {
  if (!engine_.ObservabilityUploader) return;
  std::optional<Error> failed =
      stepFailure([&] { return engine_.ObservabilityUploader->UploadResult(ctx_, result_); });
  if (failed) {
    json::Value p = json::Value::object();
    p["type"] = "observability_upload_failed";
    p["error"] = failed->Message();
    (void)emitter_->emit("agent.message", p);
  } else {
    observabilityUploaded_ = true;
  }
}

void dispatchRun::afterOutcome(std::string_view step, const std::function<Status()>& fn) {
  if (std::optional<Error> failed = stepFailure(fn)) {
    base::log::Default().Warn(
        "dispatch step after the outcome failed",
        {{"dispatchId", a_.DispatchID}, {"step", std::string(step)}, {"error", failed->Message()}});
  }
}

}  // namespace qv::workflow::engine
