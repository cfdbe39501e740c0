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

// Searched for in the lower-cased agent error by FillResult, so this text has to stay in lower
// case to match.
constexpr std::string_view kCommentDeliveryTimeout = "waiting for bound user comments";

// A state that is neither completed nor cancelled closes as failed, so the ledger gets a closing
// event for an unexpected state too.
std::string ClosingEventFor(std::string_view state) {
  if (state == pd::kRunStateCompleted) return "dispatch.completed";
  if (state == pd::kRunStateCancelled) return "dispatch.cancelled";
  return "dispatch.failed";
}

// The same mapping for the agent's session. Deliver emits this event before the upload, and only
// if the run has a session id.
std::string SessionEventFor(std::string_view state) {
  if (state == pd::kRunStateCompleted) return "session.completed";
  if (state == pd::kRunStateCancelled) return "session.cancelled";
  return "session.failed";
}

// The failure of one step of the delivery after the closing event, a thrown exception included.
std::optional<Error> StepFailure(const std::function<Status()>& fn) {
  std::optional<Error> failed;
  // An error returned by fn is kept by the lambda, while an exception comes back as the value of
  // ExceptionOf. Callers thus see both kinds of failure as one Error, and empty means success.
  if (auto thrown = ExceptionOf([&] {
        if (Status st = fn(); !st) failed = st.error();
      })) {
    failed = Error::New(*thrown);
  }
  return failed;
}

// For a completed run this is the object with the single member state, shared by the session,
// upload and closing events.
json::Value StatePayload(const std::string& state) {
  json::Value p = json::Value::object();
  p["state"] = state;
  return p;
}

// The observability summary of the dispatch's run.
record::observability::SummaryOptions SummaryOptionsFor(const task::capsule::Layout& layout,
                                                        const std::string& progress_path) {
  // Paths only; nothing is read here. The runtime result is an input of the summary, which is why
  // Deliver writes it before building one.
  record::observability::SummaryOptions summary;
  summary.StateDir = layout.StateDir;
  summary.RuntimeResultPath = fs::Join(layout.ResultDir, kRuntimeResultFile);
  summary.OutputPath = fs::Join(layout.ObservabilityDir, "summary.json");
  summary.BundleDir = layout.ObservabilityDir;
  summary.ProgressPath = progress_path;
  summary.ArtifactManifestPath = fs::Join(layout.ArtifactsAcceptedDir, "artifact-manifest.json");
  summary.IncludeArtifactManifest = true;
  return summary;
}

}  // namespace

// Runs the workflow from the current progress_ and session_id. The callbacks capture this and the
// pointers are borrowed, so the run and its engine must outlive the call. Afterwards progress_ is
// reloaded from the file; if that cannot be read, it keeps the value it had before the run.
SdlcRunResult DispatchRun::RunWorkflow(const std::string& session_id, bool native_resume) {
  SdlcRunInputs in;
  in.Ctx = ctx_;
  in.ProgressPath = progress_path_;
  in.ArtifactsOutputDir = layout_.ArtifactsOutputDir;
  in.ArtifactsAcceptedDir = layout_.ArtifactsAcceptedDir;
  in.TurnTimeout = turn_timeout_;
  in.Assignment = assignment_;
  in.Waiter = engine_.CompletionWaiter.get();
  in.Backend = backend_.get();
  in.BaseOptions = options_;
  in.RetrySchedule = ProviderRetrySchedule(engine_.ProviderRetryDelay);
  in.Repos = repos_;
  // True exactly when the manifest names a source dispatch.
  in.SourceDispatch = !normalized_.Manifest.SourceDispatchID.empty();
  in.BootstrapPrompt = bootstrap_prompt_;
  in.SessionID = session_id;
  // True only for the ordinary run from RunAgent; runs that follow an interaction turn pass false.
  in.NativeResume = native_resume;
  in.StepPrompt = [this](const std::string& id, const std::string& fb, int64_t n) {
    return BuildStepPrompt(id, fb, n);
  };
  in.ResumePrompt = [this](const std::string& id, const std::string& fb, int64_t n) {
    return BuildResumePrompt(id, fb, n);
  };
  // Sessions seen by the workflow go through the same pinning as those seen in provider events,
  // under the same lock.
  in.SessionObserver = [this](const std::string& s) { ObserveProviderSession(s); };
  in.FinalizeAttempt = [this](const Context& c, const std::string& id, int64_t n,
                              const std::string& verdict) {
    return SealAndUploadStepAttempt(c, id, n, verdict);
  };
  in.FlushCheckpoint = [this](const Context& c) { return FlushCheckpoint(c); };
  in.Pause = engine_.PauseController.get();
  in.Emitter = emitter_.get();
  in.WaitClock = engine_.WaitClock;
  SdlcRunResult out = RunSDLCWorkflow(in, progress_);
  // The workflow keeps its progress in the file; a later replan starts from there.
  if (auto written = ReadProgress(progress_path_)) progress_ = std::move(*written);
  return out;
}

// Makes a reworked plan the current one; it has to come before RunWorkflow, which starts from
// progress_ and its file. An empty return means go on. If an event cannot be emitted, the file
// still holds the old plan although progress_ already has the new one, and the dispatch ends with
// that error.
DispatchRun::Early DispatchRun::ApplyPlan(const StepExecutionPlan& plan) {
  progress_ = plan.Progress;
  for (const StepPlanEvent& ev : plan.Events) {
    if (Status st = emitter_->Emit(ev.Type, ev.Payload); !st) return EmptyResult(st.error());
  }
  if (Status st = progress_.Write(progress_path_); !st) return EmptyResult(st.error());
  return std::nullopt;
}

// Fills run_ with the agent's result and final state. An empty return means that run_ is ready for
// delivery, whatever its state; an outcome ends the dispatch at once. An interaction may lead into
// a workflow run, and a completed workflow may lead into a guidance turn.
DispatchRun::Early DispatchRun::RunAgent() {
  if (IsInteraction()) {
    CommentInteractionEnv env;
    env.Backend = backend_.get();
    env.BasePrompt = root_prompt_;
    env.SessionID = initial_session_;
    env.Guidance = guidance_;
    env.Options = options_;
    env.Pause = engine_.PauseController.get();
    env.OnSession = [this](const std::string& s) { ObserveProviderSession(s); };
    env.Waits.Clock = &WaitClock();
    InteractionOutcome io = RunCommentInteraction(ctx_, env);
    // Merged before the error check, so that run_.Result holds what the turn produced on the
    // failing path as well.
    run_.Result = MergeAgentResult({}, io.Result);
    if (io.Err) return EmptyResult(*io.Err);
    run_.State = io.Status;
    // An interaction that did not complete is delivered as it is; its output is not searched for a
    // plan request.
    if (run_.State != pd::kRunStateCompleted) return std::nullopt;
    std::optional<WorkflowPlanRequest> request = WorkflowPlanTarget(io.Result.Output);
    if (!request) return std::nullopt;
    // Ties the rework to the comments that asked for it before the plan is derived from the
    // request.
    request->SourceGuidanceIDs = io.Result.GuidanceIDs;
    // Only this mode reworks the plan within the same dispatch. When the request changes nothing,
    // the run stays completed and no workflow is started.
    if (text::EqualFold(mode_, pd::kModeCommentInteraction)) {
      StepExecutionPlan plan = ApplyStepExecutionPlan(progress_, *request);
      if (!plan.Applied) return std::nullopt;
      run_.WorkflowChanged = true;
      if (Early out = ApplyPlan(plan)) return out;
      // Continues in the session the interaction ended with, so the workflow follows on from the
      // comments just discussed.
      SdlcRunResult sdlc = RunWorkflow(io.Result.SessionID, false);
      run_.Result = MergeAgentResult(std::move(run_.Result), sdlc.Result);
      if (sdlc.Err) return EmptyResult(*sdlc.Err);
      run_.State = sdlc.State;
    } else {
      // A side or canonical interaction only reports the rework it asks for.
      json::Value plan;
      to_json(plan, *request);
      // Kept as JSON text because it travels in the result's metadata, whose values are strings.
      // Neither progress_ nor its file is touched in this branch.
      run_.WorkflowPlan = json::Compact(plan);
    }
    return std::nullopt;
  }
  SdlcRunResult sdlc = RunWorkflow(initial_session_, true);
  run_.Result = MergeAgentResult({}, sdlc.Result);
  if (sdlc.Err) return EmptyResult(*sdlc.Err);
  run_.State = sdlc.State;
  // Only a completed workflow looks for late guidance; a paused, failed or cancelled one goes
  // straight to delivery.
  if (run_.State == pd::kRunStateCompleted) return RunGuidanceFollowUp();
  return std::nullopt;
}

// Guidance that arrived while the workflow ran gets one answering turn; an answer that reworks
// the plan runs the workflow again.
DispatchRun::Early DispatchRun::RunGuidanceFollowUp() {
  GuidanceWaits waits;
  waits.Clock = &WaitClock();
  auto batch = ReceiveGuidanceBatch(ctx_, guidance_, false, waits);
  // A failed receive ends the dispatch, whereas an empty batch is the normal case and leaves the
  // workflow's result as it stands.
  if (!batch) return EmptyResult(batch.error());
  if (batch->empty()) return std::nullopt;
  CommentInteractionEnv env;
  env.Backend = backend_.get();
  env.BasePrompt = root_prompt_;
  env.SessionID = run_.Result.SessionID;
  env.Guidance = guidance_;
  env.Options = options_;
  env.Pause = engine_.PauseController.get();
  env.OnSession = [this](const std::string& s) { ObserveProviderSession(s); };
  env.Waits = waits;
  // The batch has already been taken from the channel, so it is handed over with the turn.
  InteractionOutcome io = RunCommentInteractionWithBatch(ctx_, env, std::move(*batch));
  if (io.Err) return EmptyResult(*io.Err);
  run_.Result = MergeAgentResult(std::move(run_.Result), io.Result);
  // The answering turn now decides the state: a completed workflow whose turn ends as failed is
  // delivered as failed.
  run_.State = io.Status;
  std::optional<WorkflowPlanRequest> request = WorkflowPlanTarget(io.Result.Output);
  if (!request) return std::nullopt;
  request->SourceGuidanceIDs = io.Result.GuidanceIDs;
  StepExecutionPlan plan = ApplyStepExecutionPlan(progress_, *request);
  if (!plan.Applied) return std::nullopt;
  if (Early out = ApplyPlan(plan)) return out;
  // Calls RunWorkflow directly and not RunAgent, so this second run does not lead into another
  // follow-up. The session is the one left by the merge above.
  SdlcRunResult sdlc = RunWorkflow(run_.Result.SessionID, false);
  run_.Result = MergeAgentResult(std::move(run_.Result), sdlc.Result);
  if (sdlc.Err) return EmptyResult(*sdlc.Err);
  run_.State = sdlc.State;
  run_.WorkflowChanged = true;
  return std::nullopt;
}

// Copies the steps in plan order from progress_, so it reflects the last workflow run only after
// RunWorkflow has reloaded the file.
std::vector<StepResult> DispatchRun::StepResults() const {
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

// Ends a paused run: checkpoint, events, result file, then the snapshot. The snapshot comes last,
// so "paused" is recorded only once the result it stands for is written. Nothing is uploaded
// through the engine's uploader here and no closing dispatch event is sent.
DispatchRun::Early DispatchRun::DeliverPaused() {
  if (run_.Result.SessionID.empty()) {
    // The agent's event pump writes last_pinned_ under this lock. The pinned session fills in when
    // the interrupted run returned no session id of its own, so the result still names one.
    std::lock_guard lk(pin_mu_);
    run_.Result.SessionID = last_pinned_;
  }
  CheckpointSaveResult saved;
  // Without a coordinator, saved keeps its default values, and the events and the result below
  // report those.
  if (coordinator_) saved = coordinator_->FlushRequired(ctx_);
  if (saved.Err) {
    return FailedResult("checkpoint_persist_failed", true, *saved.Err, "persist pause checkpoint");
  }
  json::Value checkpoint_saved = json::Value::object();
  checkpoint_saved["checkpointSeq"] = saved.CheckpointSeq;
  checkpoint_saved["sha256"] = saved.SHA256;
  checkpoint_saved["reason"] = "pause";
  (void)emitter_->Emit("runtime.checkpoint_saved", checkpoint_saved);
  json::Value interrupted = json::Value::object();
  interrupted["reason"] = "paused";
  interrupted["checkpointSeq"] = saved.CheckpointSeq;
  EventTrace trace;
  trace.Provider = provider_;
  trace.SessionID = run_.Result.SessionID;
  (void)emitter_->EmitTrace("session.interrupted", interrupted, trace);
  // Every event queued before it is settled now: an attempt that lost one does not end paused.
  if (std::optional<Error> lost = emitter_->LostEvent()) return EmptyResult(*lost);

  // Starts from an empty result, so no artifacts or failure fields from elsewhere can appear in a
  // paused one.
  result_ = RuntimeResult{};
  result_.TenantID = a_.TenantID;
  result_.WorkitemID = a_.WorkitemID;
  result_.DispatchID = a_.DispatchID;
  result_.Attempt = a_.Attempt;
  result_.State = run_.State;
  result_.SessionID = run_.Result.SessionID;
  // The prompts are built with the token, so the agent's text may repeat it; it is replaced before
  // the result reaches the disk.
  result_.Output = RedactDispatchToken(run_.Result.Output, token_);
  result_.Steps = StepResults();
  result_.CheckpointSeq = saved.CheckpointSeq;
  result_.CheckpointSHA256 = saved.SHA256;
  result_.Usage = run_.Result.Usage;
  result_.Metadata = {{"packageId", package_id_}};
  if (Status st = WriteRuntimeResult(layout_.ResultDir, result_); !st) {
    return EmptyResult(st.error());
  }
  // The sequence is read after the last event above, so the snapshot covers session.interrupted
  // too.
  if (Status st = ledger_->WriteSnapshot(emitter_->LastSeq(), pd::kRunStatePaused); !st) {
    return EmptyResult(st.error());
  }
  return std::nullopt;
}

// Deliver calls this up to three times, because files are added between the calls; each call walks
// the accepted directory afresh. producers maps an evidence path to the step that made it.
Result<std::vector<Artifact>> DispatchRun::Collect(
    const std::map<std::string, std::string>& producers) {
  // The list is what the result reports: a walk cut short by a passing shortage of descriptors
  // is repeated, not reported as failed collection.
  QV_ASSIGN_OR_RETURN(auto collected, fs::RetryTransientResult<std::vector<Artifact>>(ctx_, [&] {
                        return engine_.ArtifactCollector->CollectArtifacts(
                            ctx_, layout_.ArtifactsAcceptedDir, producers);
                      }));
  // The same condition as keep_memory_delta in WriteResultFiles, so the reported list and the
  // manifests treat the memory delta alike.
  return FilterMemoryDeltaArtifacts(std::move(collected), memory_mode_ == pd::kMemoryModePlatform);
}

// Writes the whole of result_, so every change to it that should reach the disk needs another
// call.
Status DispatchRun::WriteResult() { return WriteRuntimeResult(layout_.ResultDir, result_); }

// Delivers a run that is not paused. Up to and including UploadAndClose, a failure returns an
// outcome and ends the dispatch; after it, failures are only noted. The order matters: result
// files before the first collection, the runtime result before the summary, and the summary before
// the second collection and the upload.
DispatchRun::Early DispatchRun::Deliver() {
  const std::string& state = run_.State;
  // Comes first because the source revision is written into the accepted directory that Collect
  // walks next.
  if (Early out = WriteResultFiles(state == pd::kRunStateCompleted)) return out;
  std::vector<StepResult> steps = StepResults();
  // Built before steps is moved away below, and kept for the two later collections.
  const std::map<std::string, std::string> producers = ProducerByEvidence(steps);
  auto collected = Collect(producers);
  if (!collected) {
    return FailedResult("artifact_collection_failed", false, collected.error(),
                        "collect artifacts");
  }
  CheckpointSaveResult saved;
  if (coordinator_) saved = coordinator_->FlushRequired(ctx_);
  if (saved.Err) {
    return FailedResult("checkpoint_persist_failed", true, *saved.Err, "persist final checkpoint");
  }
  {
    json::Value p = json::Value::object();
    p["checkpointSeq"] = saved.CheckpointSeq;
    p["sha256"] = saved.SHA256;
    p["reason"] = "terminal";
    (void)emitter_->Emit("runtime.checkpoint_saved", p);
  }
  // Moves the artifacts and the steps out; collected must not be read again until it is reassigned
  // below.
  FillResult(std::move(*collected), std::move(steps), saved);
  if (!result_.SessionID.empty()) {
    EventTrace trace;
    trace.Provider = provider_;
    trace.SessionID = result_.SessionID;
    (void)emitter_->EmitTrace(SessionEventFor(state), StatePayload(state), trace);
  }
  // The summary built next takes this file as input.
  if (Status st = WriteResult(); !st) return EmptyResult(st.error());

  // Used twice: for the summary that goes with the upload and, in DeliverObservability, for the
  // final one that also covers the closing events.
  const record::observability::SummaryOptions summary = SummaryOptionsFor(layout_, progress_path_);
  if (auto built = fs::RetryTransientResult<record::observability::Summary>(
          ctx_, [&] { return record::observability::BuildSummary(summary); });
      !built) {
    return EmptyResult(built.error().Wrap("write observability summary"));
  }
  // The first list was made before the summary existed, so it is replaced and the result written
  // once more before the upload.
  collected = Collect(producers);
  if (!collected) {
    return FailedResult("artifact_collection_failed", false, collected.error(),
                        "collect artifacts with observability");
  }
  result_.Artifacts = std::move(*collected);
  if (Status st = WriteResult(); !st) return EmptyResult(st.error());

  if (Early out = UploadAndClose()) return out;
  // The outcome is settled from here on: every step below may fail without changing it.
  AfterOutcome("write snapshot",
               [&] { return ledger_->WriteSnapshot(emitter_->LastSeq(), state); });
  // Follows the snapshot, so a slow or failing trace cannot delay the record of the final state.
  DeliverObservability(summary);
  // The main upload has already taken the earlier list. This refresh serves the result file and
  // the observability upload below, which sends result_. If the collection fails, the macro
  // returns before the assignment and the earlier list stays.
  AfterOutcome("collect final artifacts", [&]() -> Status {
    QV_ASSIGN_OR_RETURN(result_.Artifacts, Collect(producers), "collect final artifacts");
    return WriteResult();
  });
  UploadObservability();
  return std::nullopt;
}

// Fills the result directory for every state; the source revision and the handoff promotion are
// for completed runs only. An empty return means go on.
DispatchRun::Early DispatchRun::WriteResultFiles(bool completed) {
  if (completed) {
    // A revision that cannot be captured does not fail the dispatch: it is reported as a message,
    // and only the loss of that message ends the run.
    if (Status st =
            WriteRuntimeSourceRevisionArtifact(layout_.ArtifactsAcceptedDir, a_.DispatchID, repos_);
        !st) {
      json::Value p = json::Value::object();
      p["type"] = "source_revision_capture_failed";
      p["error"] = st.error().Message();
      if (Status emitted = emitter_->Emit("agent.message", p); !emitted) {
        return EmptyResult(emitted.error());
      }
    }
  }
  // Copied for failed and cancelled runs too, so the result shows how far the steps got.
  if (Status st =
          CopyFileAtomicRetrying(progress_path_, fs::Join(layout_.ResultDir, "sdlc-progress.json"));
      !st) {
    return EmptyResult(st.error().Wrap("write result sdlc progress"));
  }
  // An interaction mode skips this even if it went on to run the workflow. It precedes the
  // manifests, which are written from the files as they then stand.
  if (completed && !IsInteraction()) {
    if (Status st = PromoteMisplacedWorkspaceHandoff(layout_); !st) return EmptyResult(st.error());
  }
  const bool keep_memory_delta = memory_mode_ == pd::kMemoryModePlatform;
  // Read and written whole each time, so a passing shortage is waited out by doing it again.
  if (Status st = fs::RetryTransient(ctx_,
                                     [&] {
                                       return record::artifacts::WriteResultManifests(
                                           layout_.ArtifactsAcceptedDir, layout_.ResultDir,
                                           a_.TenantID, a_.WorkitemID, a_.DispatchID, a_.Attempt,
                                           keep_memory_delta);
                                     });
      !st) {
    return EmptyResult(st.error().Wrap("write result manifests"));
  }
  return std::nullopt;
}

// Rebuilds result_ from the merged agent result and the given parts. The failure fields keep their
// defaults unless the run failed and the agent gave an error text, so a completed run carries none
// even if some turn left an error behind.
void DispatchRun::FillResult(std::vector<Artifact> artifacts, std::vector<StepResult> steps,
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
  result_.Output = RedactDispatchToken(merged.Output, token_);
  result_.Artifacts = std::move(artifacts);
  result_.Steps = std::move(steps);
  result_.LearningDeltaRef = ResultFileRef(layout_.ResultDir, "learning-delta.json");
  result_.HandoffProposalRef = ResultFileRef(layout_.ResultDir, "handoff-proposal.json");
  // A relative path, unlike the output path in the summary options, which is joined to the
  // layout's own directory.
  result_.ObservabilityRef = fs::Join("observability", "summary.json");
  result_.CheckpointSeq = saved.CheckpointSeq;
  result_.CheckpointSHA256 = saved.SHA256;
  result_.Usage = merged.Usage;
  // The values are text, hence "true" and "false". workflowPlan is filled by RunAgent when a side
  // or canonical interaction asks for rework.
  result_.Metadata = {{"packageId", package_id_},
                      {"workflowChanged", run_.WorkflowChanged ? "true" : "false"},
                      {"interactionMode", a_.Recovery.Mode},
                      {"workflowPlan", run_.WorkflowPlan}};
  // An error of nothing but white space counts as none, so it sets no failure category.
  const bool agent_error = !text::TrimSpace(merged.Error).empty();
  if (state == pd::kRunStateFailed && agent_error) {
    FailureMetadata meta = FailureMetadataForAgentResult(merged);
    result_.FailureCategory = meta.Category;
    result_.FailureScope = meta.Scope;
    result_.Retryable = meta.Retryable;
    result_.FailureMessage = RedactDispatchToken(merged.Error, token_);
    // Outside the EXECUTOR scope, a failed interaction gets a category of its own and no scope,
    // but keeps the retry flag derived above. An error such as "Waiting for bound user comments:
    // timed out" matches in lower case, becomes comment_delivery_timeout and is always retryable.
    if (IsInteraction() && result_.FailureScope != "EXECUTOR") {
      result_.FailureCategory = "comment_interaction_failed";
      result_.FailureScope.clear();
      if (text::ToLower(merged.Error).find(kCommentDeliveryTimeout) != std::string::npos) {
        result_.FailureCategory = "comment_delivery_timeout";
        result_.Retryable = true;
      }
    }
  }
}

// Uploads result_ and then writes the closing event. The events run upload.started,
// upload.completed, closing event, or upload.started, upload.failed. An outcome means the dispatch
// ends here with an error; an empty return means the outcome is settled.
DispatchRun::Early DispatchRun::UploadAndClose() {
  const std::string& state = run_.State;
  if (Status st = emitter_->Emit("upload.started", StatePayload(state)); !st) {
    return EmptyResult(st.error());
  }
  // Every event queued before it is settled now: a dispatch that lost one (the disk stayed full
  // past the ledger's wait) fails with that error instead of reporting an incomplete run.
  if (std::optional<Error> lost = emitter_->LostEvent()) return EmptyResult(*lost);
  // Written after the check for lost events, so a run with gaps in its ledger does not enter the
  // uploading state. The sequence includes upload.started.
  if (Status st = ledger_->WriteSnapshot(emitter_->LastSeq(), pd::kRunStateUploading); !st) {
    return EmptyResult(st.error().Wrap("write snapshot"));
  }
  if (Status uploaded = engine_.Uploader->UploadResult(ctx_, result_); !uploaded) {
    const Error& err = uploaded.error();
    upload_failed_ = true;
    json::Value p = StatePayload(state);
    p["error"] = err.Message();
    (void)emitter_->Emit("upload.failed", p);
    (void)ledger_->WriteSnapshot(emitter_->LastSeq(), pd::kRunStateUploading);
    // State is left alone: a completed run whose upload fails still says completed, with
    // upload_failed as its failure category. The upload's error replaces any failure the agent had
    // reported.
    result_.FailureCategory = "upload_failed";
    result_.FailureMessage = RedactDispatchToken(err.Message(), token_);
    // The uploader decides this through the error's type; any other error is treated as final.
    result_.Retryable = err.As<record::upload::RetryableError>() != nullptr;
    // If the failure cannot be saved either, the outcome names both errors, so the first is not
    // hidden by the second.
    if (Status st = WriteResult(); !st) {
      return DispatchOutcome{
          result_, Wrapf(st.error(), "upload result: {}; persist upload failure: {}", err.Message(),
                         st.error().Message())};
    }
    // Returns without a closing event, because the result has not been accepted yet.
    return DispatchOutcome{result_, err.Wrap("upload result")};
  }
  if (Status st = emitter_->Emit("upload.completed", StatePayload(state)); !st) {
    return EmptyResult(st.error());
  }
  // Comes after upload.completed, so a closing event in the ledger implies that the upload
  // succeeded.
  if (Status st = EmitOutcomeEvent(ClosingEventFor(state), StatePayload(state)); !st) {
    return EmptyResult(st.error());
  }
  // Set only once the closing event has been emitted without an error.
  closing_written_ = true;
  return std::nullopt;
}

// Rebuilds the summary and makes the trace after the closing event, so both can include it.
// Failures are noted and do not reach the caller: a summary error goes to the log, a trace error
// to the ledger.
void DispatchRun::DeliverObservability(const record::observability::SummaryOptions& summary) {
  record::observability::TraceOptions trace_options;
  trace_options.StateDir = layout_.StateDir;
  trace_options.OutputPath = fs::Join(layout_.ObservabilityDir, "trace.json");
  trace_options.DispatchID = a_.DispatchID;
  // The context snapshot leaves out the files that carry the bearer token or credentials.
  trace_options.ContextRoots = record::observability::DispatchContextRoots(layout_);
  std::optional<Error> summary_error;
  // A trace that cannot be made, whatever the reason, is noted in the ledger.
  std::optional<Error> trace_error = StepFailure([&]() -> Status {
    // A test build can be made to run out of memory exactly here.
    if (base::FailPoint("deliver.trace")) throw std::bad_alloc();
    // One read of the ledger, however long, serves the final summary and the trace.
    auto delivered = record::observability::BuildSummaryAndTrace(summary, trace_options);
    // Kept apart from the returned status, so that a failed trace does not hide a failed summary.
    // If the build throws, this stays empty and the exception is reported as the trace's error.
    if (!delivered.Summary) summary_error = delivered.Summary.error();
    if (!delivered.Trace) return Fail(delivered.Trace.error());
    // The trace was built but could not be written; that counts as a failed trace.
    if (delivered.Trace->WriteError) return Fail(*delivered.Trace->WriteError);
    return Ok();
  });
  if (summary_error) {
    // The error is already known; passing it through AfterOutcome logs it in the same form as the
    // other late steps.
    AfterOutcome("write final observability summary", [&] { return Status(Fail(*summary_error)); });
  }
  if (trace_error) {
    json::Value p = json::Value::object();
    p["traceError"] = trace_error->Message();
    (void)emitter_->Emit("agent.message", p);
  }
}

// Sends the refreshed result_ to the optional second uploader. An exception from it is caught as
// well, since the dispatch is already closed.
void DispatchRun::UploadObservability() {
  if (!engine_.ObservabilityUploader) return;
  std::optional<Error> failed =
      StepFailure([&] { return engine_.ObservabilityUploader->UploadResult(ctx_, result_); });
  if (failed) {
    json::Value p = json::Value::object();
    p["type"] = "observability_upload_failed";
    p["error"] = failed->Message();
    (void)emitter_->Emit("agent.message", p);
  } else {
    // Makes TelemetryBackfill return at once. After a failure the flag is not set here, so the
    // backfill can still make its attempt.
    observability_uploaded_ = true;
  }
}

// Runs a step whose failure must not alter the settled outcome: errors and exceptions end up as a
// warning with the dispatch id and the step's name. It returns nothing, so the caller always goes
// on to the next step.
void DispatchRun::AfterOutcome(std::string_view step, const std::function<Status()>& fn) {
  if (std::optional<Error> failed = StepFailure(fn)) {
    base::log::Default().Warn(
        "dispatch step after the outcome failed",
        {{"dispatchId", a_.DispatchID}, {"step", std::string(step)}, {"error", failed->Message()}});
  }
}

}  // namespace qv::workflow::engine
