// The preparation of a dispatch: every step from the entry checks to the moment the agent is
// about to run. Start-up recovery judges an attempt interrupted here by its events, so their
// order is part of the contract: "dispatch.assigned", "dispatch.prepare_started", the recovery
// or the package events, "bootstrap.generated", the resource events, the restore events,
// "runtime.recovery_completed" for a local recovery, and "agent.started" last.
#include <utility>

#include "base/crash_point.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/text.h"
#include "task/dispatch/modes.h"
#include "agent/providers/agent_backend.h"
#include "record/checkpoint/recovery_summary.h"
#include "record/checkpoint/restore.h"
#include "task/context/mount_plan.h"
#include "workflow/engine/declared_resources.h"
#include "workflow/engine/dispatch_documents.h"
#include "workflow/engine/execute_dispatch.h"
#include "workflow/engine/instrumented_backend.h"
#include "workflow/engine/replanning.h"
#include "workflow/engine/turn_wait.h"
#include "task/providerenv/project.h"
#include "record/recoveryplan/recovery.h"

namespace qv::workflow::engine {

namespace fs = base::fs;
namespace text = base::text;
namespace pd = task::dispatch;

namespace {

constexpr std::string_view kRuntimeContractFile = "runtime-contract.md";
constexpr std::string_view kProgressFile = "sdlc-progress.json";
constexpr std::string_view kReworkReason = "用户评论触发返工";

// The turn timeout: the engine's own when set, else the assignment's, else none.
Duration turnTimeoutFor(Duration agentTimeout, const pd::DispatchAssignment& a) {
  if (agentTimeout >= Duration(1)) return agentTimeout;
  if (a.RuntimePolicy.AgentTurnTimeoutSeconds > 0) {
    return std::chrono::seconds(a.RuntimePolicy.AgentTurnTimeoutSeconds);
  }
  return agentTimeout;
}

std::vector<record::checkpoint::Candidate> recoveryCheckpointCandidates(
    const pd::RecoveryPolicy& p) {
  std::vector<record::checkpoint::Candidate> out;
  for (const pd::CheckpointCandidate& c : pd::CheckpointCandidateList(p)) {
    out.push_back(record::checkpoint::Candidate{c.DownloadURL, c.SHA256, c.CheckpointSeq});
  }
  return out;
}

json::Value payloadOf(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v[k] = val;
  return v;
}

}  // namespace

dispatchRun::dispatchRun(const Engine& engine, Context ctx,
                         std::shared_ptr<const pd::DispatchAssignment> assignment)
    : engine_(engine),
      ctx_(std::move(ctx)),
      assignment_(std::move(assignment)),
      a_(*assignment_),
      token_(engine.RuntimeAPI.DispatchToken) {}

dispatchRun::~dispatchRun() = default;

Clock& dispatchRun::waitClock() const {
  return engine_.WaitClock != nullptr ? *engine_.WaitClock : RealClock();
}

bool dispatchRun::isInteraction() const { return pd::IsInteractionMode(mode_); }

promptSource dispatchRun::prompts() const { return promptSource{a_, normalized_, layout_}; }

DispatchOutcome dispatchRun::emptyResult(Error err) const {
  return DispatchOutcome{RuntimeResult{}, std::move(err)};
}

DispatchOutcome dispatchRun::failedResult(std::string_view category, bool retryable,
                                          const Error& cause, std::string_view context) const {
  RuntimeResult r;
  r.TenantID = a_.TenantID;
  r.WorkitemID = a_.WorkitemID;
  r.DispatchID = a_.DispatchID;
  r.Attempt = a_.Attempt;
  r.State = std::string(pd::kRunStateFailed);
  r.FailureCategory = std::string(category);
  r.FailureMessage = redactDispatchToken(cause.Message(), token_);
  r.Retryable = retryable;
  return DispatchOutcome{std::move(r), cause.Wrap(context)};
}

DispatchOutcome dispatchRun::execute() {
  if (early out = prepare()) return std::move(*out);
  if (early out = runAgent()) return std::move(*out);
  // A run cut short by the dispatch's own context (a cancel, the daemon stopping) ended no step
  // on the agent's account: it is not delivered as the agent's failure, so that the caller sees
  // the cancellation and the attempt stays open for start-up recovery.
  if (std::optional<Error> ended = ctx_.Err(); ended && ended->Is(base::kErrCanceled) &&
                                               run_.State != pd::kRunStateCompleted &&
                                               run_.State != pd::kRunStatePaused) {
    return emptyResult(*ended);
  }
  if (run_.State == pd::kRunStatePaused) {
    if (early out = deliverPaused()) return std::move(*out);
  } else if (early out = deliver()) {
    return std::move(*out);
  }
  return DispatchOutcome{result_, std::nullopt};
}

dispatchRun::early dispatchRun::prepare() {
  if (Status st = validateCommentReworkTarget(a_); !st) return emptyResult(st.error());
  if (Status st = engine_.validateExecuteDeps(); !st) return emptyResult(st.error());
  auto layout = layoutForAssignment(engine_.WorkspacesRoot, a_);
  if (!layout) return emptyResult(layout.error());
  layout_ = std::move(*layout);
  // The tree appears with its assignment inside, before anything else is in it: start-up
  // recovery can always run again what it finds.
  if (Status st = record::recoveryplan::PublishAttempt(engine_.WorkspacesRoot, a_); !st) {
    return emptyResult(st.error());
  }
  if (Status st = layout_.Create(); !st) return emptyResult(st.error().Wrap("create capsule"));
  auto opened = record::ledger::Open(layout_.StateDir);
  if (!opened) return emptyResult(opened.error().Wrap("open ledger"));
  ledger_ = std::move(*opened);
  emitter_ = std::make_shared<eventEmitter>(ctx_, *ledger_, a_, engine_.EventReporter, token_);
  backfillRegistered_ = true;

  mode_ = a_.Recovery.Mode;
  localRecovery_ = record::recoveryplan::IsLocalRecovery(a_);
  packageID_ = a_.TaskPackageRef.PackageID;

  if (Status st = emitter_->emit(
          "dispatch.assigned", payloadOf({{"runtimeId", a_.RuntimeID}, {"taskType", a_.WorkType}}));
      !st) {
    return emptyResult(st.error());
  }
  if (Status st = emitter_->emit(
          "dispatch.prepare_started",
          payloadOf({{"packageDir", layout_.PackageDir}, {"localRecovery", localRecovery_}}));
      !st) {
    return emptyResult(st.error());
  }
  base::CrashPoint("prepare.started");
  if (localRecovery_) {
    // The package directory of the interrupted run is used as it is.
    if (Status st = emitter_->emit("runtime.recovery_started", payloadOf({{"mode", "local"}}));
        !st) {
      return emptyResult(st.error());
    }
    if (Status st =
            emitter_->emit("dispatch.recovered",
                           payloadOf({{"mode", "local"}, {"sourceDispatchId", a_.DispatchID}}));
        !st) {
      return emptyResult(st.error());
    }
  } else {
    // The fetch replaces its temporary file from scratch each time: a passing shortage of
    // descriptors or space (the temporary file, the copy) is waited out by fetching again.
    auto fetched = fs::RetryTransientResult<PackageSourceResult>(
        ctx_, [&] { return engine_.PackageSource->FetchPackage(ctx_, a_, layout_.PackageDir); });
    if (!fetched) {
      (void)emitter_->emit("package.failed", payloadOf({{"failureCode", "package_download_failed"},
                                                        {"error", fetched.error().Message()}}));
      return failedResult("package_download_failed", true, fetched.error(), "fetch package");
    }
    auto manifest = engine_.PackageVerifier->VerifyPackage(ctx_, *fetched, layout_.PackageDir, a_);
    if (!manifest) {
      return failedResult("package_checksum_mismatch", true, manifest.error(), "verify package");
    }
    packageID_ = manifest->PackageID;
    if (Status st = emitter_->emit("package.verified", payloadOf({{"packageId", packageID_}}));
        !st) {
      return emptyResult(st.error());
    }
    if (Status st = emitter_->emit("workspace.created",
                                   payloadOf({{"workspaceDir", layout_.WorkspaceDir}}));
        !st) {
      return emptyResult(st.error());
    }
  }

  auto normalized = engine_.ContextNormalizer->NormalizeContext(ctx_, layout_.PackageDir);
  if (!normalized) return emptyResult(normalized.error().Wrap("normalize context"));
  normalized_ = std::move(*normalized);
  emitter_->setMetadata(normalized_.Manifest, a_);

  auto [guidanceCtx, guidanceCancel] = Context::WithCancel(ctx_);
  guidanceCancel_ = guidanceCancel;
  guidance_ = emitter_->observeGuidanceReceipts(guidanceCtx, engine_.Guidance);

  memoryMode_ = pd::NormalizeMemoryMode(a_.RuntimePolicy.MemoryMode);
  provider_ =
      a_.AgentSelection.Provider.empty() ? engine_.Backend->Name() : a_.AgentSelection.Provider;
  if (early out = prepareWorkspace()) return out;
  if (early out = prepareWorkflow()) return out;
  return prepareAgent();
}

// Context mounts, the provider environment, the bootstrap documents, the declared resources and
// the checkpoint restore.
dispatchRun::early dispatchRun::prepareWorkspace() {
  const bool platformMemory = memoryMode_ == pd::kMemoryModePlatform;
  auto plan =
      task::context::BuildMountPlanWithOptions(layout_.PackageDir, platformMemory, normalized_);
  if (!plan) return emptyResult(plan.error().Wrap("build context mount plan"));
  if (Status st = task::context::MaterializeMountPlan(*plan, layout_.PackageDir, layout_.ContextDir,
                                                      layout_.ArtifactsInputDir);
      !st) {
    return emptyResult(st.error().Wrap("materialize context"));
  }

  task::providerenv::ProjectOptions project;
  project.Provider = provider_;
  project.WorkspaceDir = layout_.WorkspaceDir;
  project.CapsuleDir = layout_.Root;
  project.DispatchID = a_.DispatchID;
  project.Attempt = a_.Attempt;
  project.MemoryMode = memoryMode_;
  auto projection = task::providerenv::Project(project);
  if (!projection) return emptyResult(projection.error().Wrap("project provider environment"));
  options_.Env = projection->Env;

  // The bootstrap documents name the provider the assignment asked for, empty when it named none.
  BootstrapOptions bootstrap{layout_.BootstrapDir, layout_.WorkspaceDir, a_.AgentSelection.Provider,
                             a_.DispatchID, a_.Attempt};
  auto compiled = engine_.Bootstrapper->CompileBootstrap(ctx_, normalized_, bootstrap);
  if (!compiled) return emptyResult(compiled.error().Wrap("compile bootstrap"));
  if (Status st = emitter_->emit("bootstrap.generated",
                                 payloadOf({{"runtimeProfilePath", compiled->RuntimeProfilePath},
                                            {"taskBriefPath", compiled->TaskBriefPath}}));
      !st) {
    return emptyResult(st.error());
  }

  auto resources = loadPackageDeclaredResources(
      projection->NativeSkillRoot, projection->NativePluginRoot, projection->MCPConfigPath,
      *emitter_, localRecovery_, normalized_, layout_, a_);
  if (!resources) return emptyResult(resources.error());
  mcpConfigPath_ = resources->MCPConfigPath;
  repos_ = std::move(resources->Repos);

  const std::vector<record::checkpoint::Candidate> candidates =
      recoveryCheckpointCandidates(a_.Recovery);
  if (restoresWorkspaceCheckpoint(mode_) && !candidates.empty()) {
    auto restored = record::checkpoint::RestoreFirst(ctx_, candidates, {repos_, layout_});
    if (restored) {
      (void)emitter_->emit("agent.message",
                           payloadOf({{"type", "checkpoint_restored"},
                                      {"checkpointSeq", restored->Candidate.CheckpointSeq},
                                      {"sourceDispatchId", a_.Recovery.SourceDispatchID}}));
    } else if (restored.error().Is(record::checkpoint::kErrCheckpointUnavailable)) {
      // Nothing left on the server: go on from the task package and the provider session.
      (void)emitter_->emit("agent.message",
                           payloadOf({{"type", "checkpoint_restore_unavailable"},
                                      {"error", restored.error().Message()},
                                      {"fallback", "task_package_and_provider_session"}}));
    } else {
      (void)emitter_->emit("agent.message", payloadOf({{"type", "checkpoint_restore_failed"},
                                                       {"error", restored.error().Message()}}));
      return failedResult("checkpoint_restore_failed", false, restored.error(),
                          "restore recovery checkpoint");
    }
  }
  if (text::EqualFold(mode_, pd::kModeCommentRework)) {
    if (Status st = invalidateReworkControlArtifacts(layout_); !st) {
      return emptyResult(st.error().Wrap("invalidate stale rework control artifacts"));
    }
  }
  return std::nullopt;
}

// The workflow, a recovered progress, the rework replan, the progress file and the recovery
// summary.
dispatchRun::early dispatchRun::prepareWorkflow() {
  auto loaded = sdlc::LoadWorkflow(normalized_.SDLCJSON, a_.SDLCStepID);
  if (!loaded) return emptyResult(loaded.error());
  progress_ = std::move(*loaded);
  progressPath_ = fs::Join(layout_.StateDir, kProgressFile);

  // A progress file already in this attempt's own tree is the record of an earlier run of the
  // same attempt (a restart after a crash): the steps it records as finished are never run again.
  const bool restarted = fs::Exists(progressPath_);
  const bool recovering = restoresWorkspaceCheckpoint(mode_) || localRecovery_;
  if (recovering || restarted) {
    // A progress that cannot be read is no loss: the workflow starts from its definition.
    if (auto recovered = readProgress(progressPath_)) {
      auto merged = mergeRecoveredProgress(progress_, *recovered);
      if (merged) {
        progress_ = std::move(*merged);
      } else {
        (void)emitter_->emit("agent.message", payloadOf({{"type", "checkpoint_progress_ignored"},
                                                         {"error", merged.error().Message()}}));
      }
    }
  }
  if (text::EqualFold(mode_, pd::kModeCommentRework)) {
    workflowPlanRequest request;
    request.TargetStepID = a_.SDLCStepID;
    request.Reason = std::string(kReworkReason);
    request.PlanDispatchID = a_.DispatchID;
    stepExecutionPlan plan = applyStepExecutionPlan(progress_, request);
    if (plan.Applied) {
      progress_ = std::move(plan.Progress);
      for (const stepPlanEvent& ev : plan.Events) {
        if (Status st = emitter_->emit(ev.Type, ev.Payload); !st) return emptyResult(st.error());
      }
    }
  }
  if (Status st = progress_.Write(progressPath_); !st) return emptyResult(st.error());
  if (recovering) {
    if (auto written =
            record::checkpoint::WriteRecoverySummary(repos_, progress_.CurrentStepID, layout_);
        !written) {
      return emptyResult(written.error().Wrap("write recovery summary"));
    }
  }
  return std::nullopt;
}

// The session, the checkpoint coordinator, the agent run options, the wrapped backend and the
// prompts.
dispatchRun::early dispatchRun::prepareAgent() {
  initialSession_ = initialProviderSessionID(provider_, a_);

  checkpointCoordinatorOptions copts;
  copts.UploadURL = a_.Recovery.CheckpointUploadURL;
  copts.Layout = layout_;
  copts.Repos = repos_;
  copts.DispatchID = a_.DispatchID;
  copts.RuntimeID = a_.RuntimeID;
  copts.Provider = provider_;
  copts.RetryDelays = engine_.CheckpointRetryDelays;
  copts.Clock = engine_.WaitClock;
  std::weak_ptr<dispatchRun> weak = weak_from_this();
  copts.OnError = [weak](const Error& err) {
    if (auto self = weak.lock()) self->reportCheckpointUploadFailure(err);
  };
  coordinator_ = newCheckpointCoordinator(ctx_, std::move(copts));
  coordinator_->SetSession(initialSession_);
  coordinator_->SetActiveStep(progress_.CurrentStepID);
  emitter_->setAfterEmit([weak](const std::string& type, const json::Value& payload) {
    if (auto self = weak.lock()) self->triggerCheckpointOnStepEvent(type, payload);
  });
  coordinator_->Trigger();

  if (localRecovery_) {
    if (Status st = emitter_->emit("runtime.recovery_completed",
                                   payloadOf({{"mode", "local"}, {"sessionId", initialSession_}}));
        !st) {
      return emptyResult(st.error());
    }
  }
  if (Status st =
          emitter_->emit("agent.started", payloadOf({{"provider", engine_.Backend->Name()}}));
      !st) {
    return emptyResult(st.error());
  }

  turnTimeout_ = turnTimeoutFor(engine_.AgentTimeout, a_);
  const bool fork = forksProviderSession(provider_, a_);
  options_.Cwd = layout_.WorkspaceDir;
  options_.Model = a_.AgentSelection.Model;
  options_.SystemPrompt = std::string(text::TrimSpace(normalized_.WorkerProfileMarkdown));
  options_.ThreadName = a_.DispatchID;
  options_.ResumeSessionID = initialSession_;
  options_.ForkSession = fork;
  options_.SessionTransition = initialSessionTransition(a_, initialSession_, fork);
  options_.CustomArgs = a_.AgentSelection.CustomArgs;
  options_.McpConfigPath = mcpConfigPath_;
  options_.ThinkingLevel = a_.AgentSelection.ThinkingLevel;
  options_.PermissionMode = a_.RuntimePolicy.PermissionMode;
  options_.Guidance = guidance_;
  (void)applyProviderTurnTimeout(provider_, options_, turnTimeout_);
  if (options_.SystemPrompt.empty()) {
    return emptyResult(Error::New("worker identity system prompt is missing"));
  }

  options_.EventSink = [weak](std::vector<agent::providers::ProviderEvent>&& events) {
    if (auto self = weak.lock()) self->recordProviderEvents(std::move(events));
  };
  backend_ = std::make_shared<instrumentedBackend>(engine_.Backend, emitter_, waitClock());
  // The agent's events are queued from its event pump, which must not stall on starting the
  // ledger's writer thread.
  ledger_->StartCommitter();

  rootPrompt_ = renderSystemPrompt(repos_, engine_.RuntimeAPI.Endpoint, token_, prompts());
  // The contract holds the bearer token the agent needs: private to the daemon's user.
  if (Status st = fs::WriteFileAtomic(fs::Join(layout_.BootstrapDir, kRuntimeContractFile),
                                      rootPrompt_, fs::kSecretMode);
      !st) {
    return emptyResult(st.error().Wrap("write stable runtime contract"));
  }
  bootstrapPrompt_ =
      renderBootstrapPromptFor(repos_, engine_.RuntimeAPI.Endpoint, token_, prompts());
  return std::nullopt;
}

}  // namespace qv::workflow::engine
