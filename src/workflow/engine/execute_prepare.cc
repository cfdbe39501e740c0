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
Duration TurnTimeoutFor(Duration agent_timeout, const pd::DispatchAssignment& a) {
  if (agent_timeout >= Duration(1)) return agent_timeout;
  if (a.RuntimePolicy.AgentTurnTimeoutSeconds > 0) {
    return std::chrono::seconds(a.RuntimePolicy.AgentTurnTimeoutSeconds);
  }
  return agent_timeout;
}

std::vector<record::checkpoint::Candidate> RecoveryCheckpointCandidates(
    const pd::RecoveryPolicy& p) {
  std::vector<record::checkpoint::Candidate> out;
  for (const pd::CheckpointCandidate& c : pd::CheckpointCandidateList(p)) {
    out.push_back(record::checkpoint::Candidate{c.DownloadURL, c.SHA256, c.CheckpointSeq});
  }
  return out;
}

json::Value PayloadOf(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v[k] = val;
  return v;
}

}  // namespace

DispatchRun::DispatchRun(const Engine& engine, Context ctx,
                         std::shared_ptr<const pd::DispatchAssignment> assignment)
    : engine_(engine),
      ctx_(std::move(ctx)),
      assignment_(std::move(assignment)),
      a_(*assignment_),
      token_(engine.RuntimeAPI.DispatchToken) {}

DispatchRun::~DispatchRun() = default;

Clock& DispatchRun::WaitClock() const {
  return engine_.WaitClock != nullptr ? *engine_.WaitClock : RealClock();
}

bool DispatchRun::IsInteraction() const { return pd::IsInteractionMode(mode_); }

PromptSource DispatchRun::Prompts() const { return PromptSource{a_, normalized_, layout_}; }

DispatchOutcome DispatchRun::EmptyResult(Error err) const {
  return DispatchOutcome{RuntimeResult{}, std::move(err)};
}

DispatchOutcome DispatchRun::FailedResult(std::string_view category, bool retryable,
                                          const Error& cause, std::string_view context) const {
  RuntimeResult r;
  r.TenantID = a_.TenantID;
  r.WorkitemID = a_.WorkitemID;
  r.DispatchID = a_.DispatchID;
  r.Attempt = a_.Attempt;
  r.State = std::string(pd::kRunStateFailed);
  r.FailureCategory = std::string(category);
  r.FailureMessage = RedactDispatchToken(cause.Message(), token_);
  r.Retryable = retryable;
  return DispatchOutcome{std::move(r), cause.Wrap(context)};
}

DispatchOutcome DispatchRun::Execute() {
  if (Early out = Prepare()) return std::move(*out);
  if (Early out = RunAgent()) return std::move(*out);
  // A run cut short by the dispatch's own context (a cancel, the daemon stopping) ended no step
  // on the agent's account: it is not delivered as the agent's failure, so that the caller sees
  // the cancellation and the attempt stays open for start-up recovery.
  if (std::optional<Error> ended = ctx_.Err(); ended && ended->Is(base::kErrCanceled) &&
                                               run_.State != pd::kRunStateCompleted &&
                                               run_.State != pd::kRunStatePaused) {
    return EmptyResult(*ended);
  }
  if (run_.State == pd::kRunStatePaused) {
    if (Early out = DeliverPaused()) return std::move(*out);
  } else if (Early out = Deliver()) {
    return std::move(*out);
  }
  return DispatchOutcome{result_, std::nullopt};
}

DispatchRun::Early DispatchRun::Prepare() {
  if (Status st = ValidateCommentReworkTarget(a_); !st) return EmptyResult(st.error());
  if (Status st = engine_.ValidateExecuteDeps(); !st) return EmptyResult(st.error());
  auto layout = LayoutForAssignment(engine_.WorkspacesRoot, a_);
  if (!layout) return EmptyResult(layout.error());
  layout_ = std::move(*layout);
  // The tree appears with its assignment inside, before anything else is in it: start-up
  // recovery can always run again what it finds. Every preparing step below writes only what a
  // restarted attempt writes again (start-up recovery prepares an interrupted attempt anew), so a
  // step that meets a passing shortage of space or descriptors is simply run again
  // (fs::RetryTransient, which also ends with the dispatch's context and the daemon's stop).
  if (Status st = record::recoveryplan::PublishAttempt(ctx_, engine_.WorkspacesRoot, a_); !st) {
    return EmptyResult(st.error());
  }
  if (Status st = fs::RetryTransient(ctx_, [&] { return layout_.Create(); }); !st) {
    return EmptyResult(st.error().Wrap("create capsule"));
  }
  auto opened = record::ledger::Open(layout_.StateDir);
  if (!opened) return EmptyResult(opened.error().Wrap("open ledger"));
  ledger_ = std::move(*opened);
  emitter_ = std::make_shared<EventEmitter>(ctx_, *ledger_, a_, engine_.EventReporter, token_);
  backfill_registered_ = true;

  mode_ = a_.Recovery.Mode;
  local_recovery_ = record::recoveryplan::IsLocalRecovery(a_);
  package_id_ = a_.TaskPackageRef.PackageID;

  if (Status st = emitter_->Emit(
          "dispatch.assigned", PayloadOf({{"runtimeId", a_.RuntimeID}, {"taskType", a_.WorkType}}));
      !st) {
    return EmptyResult(st.error());
  }
  if (Status st = emitter_->Emit(
          "dispatch.prepare_started",
          PayloadOf({{"packageDir", layout_.PackageDir}, {"localRecovery", local_recovery_}}));
      !st) {
    return EmptyResult(st.error());
  }
  base::CrashPoint("prepare.started");
  if (local_recovery_) {
    // The package directory of the interrupted run is used as it is.
    if (Status st = emitter_->Emit("runtime.recovery_started", PayloadOf({{"mode", "local"}}));
        !st) {
      return EmptyResult(st.error());
    }
    if (Status st =
            emitter_->Emit("dispatch.recovered",
                           PayloadOf({{"mode", "local"}, {"sourceDispatchId", a_.DispatchID}}));
        !st) {
      return EmptyResult(st.error());
    }
  } else {
    // The fetch replaces its temporary file from scratch each time: a passing shortage of
    // descriptors or space (the temporary file, the copy) is waited out by fetching again.
    auto fetched = fs::RetryTransientResult<PackageSourceResult>(
        ctx_, [&] { return engine_.PackageSource->FetchPackage(ctx_, a_, layout_.PackageDir); });
    if (!fetched) {
      (void)emitter_->Emit("package.failed", PayloadOf({{"failureCode", "package_download_failed"},
                                                        {"error", fetched.error().Message()}}));
      return FailedResult("package_download_failed", true, fetched.error(), "fetch package");
    }
    // The extraction is staged and swapped in whole, so a try cut short leaves nothing behind.
    auto manifest = fs::RetryTransientResult<task::packagecontract::Manifest>(ctx_, [&] {
      return engine_.PackageVerifier->VerifyPackage(ctx_, *fetched, layout_.PackageDir, a_);
    });
    if (!manifest && fs::IsTransient(manifest.error())) {
      // The disk, not the package, failed: no verdict on the package.
      return EmptyResult(manifest.error().Wrap("verify package"));
    }
    if (!manifest) {
      return FailedResult("package_checksum_mismatch", true, manifest.error(), "verify package");
    }
    package_id_ = manifest->PackageID;
    if (Status st = emitter_->Emit("package.verified", PayloadOf({{"packageId", package_id_}}));
        !st) {
      return EmptyResult(st.error());
    }
    if (Status st = emitter_->Emit("workspace.created",
                                   PayloadOf({{"workspaceDir", layout_.WorkspaceDir}}));
        !st) {
      return EmptyResult(st.error());
    }
  }

  auto normalized = fs::RetryTransientResult<task::context::NormalizedContext>(
      ctx_, [&] { return engine_.ContextNormalizer->NormalizeContext(ctx_, layout_.PackageDir); });
  if (!normalized) return EmptyResult(normalized.error().Wrap("normalize context"));
  normalized_ = std::move(*normalized);
  emitter_->SetMetadata(normalized_.Manifest, a_);

  auto [guidance_ctx, guidance_cancel] = Context::WithCancel(ctx_);
  guidance_cancel_ = guidance_cancel;
  guidance_ = emitter_->ObserveGuidanceReceipts(guidance_ctx, engine_.Guidance);

  memory_mode_ = pd::NormalizeMemoryMode(a_.RuntimePolicy.MemoryMode);
  provider_ =
      a_.AgentSelection.Provider.empty() ? engine_.Backend->Name() : a_.AgentSelection.Provider;
  if (Early out = PrepareWorkspace()) return out;
  if (Early out = PrepareWorkflow()) return out;
  return PrepareAgent();
}

// Context mounts, the provider environment, the bootstrap documents, the declared resources and
// the checkpoint restore.
DispatchRun::Early DispatchRun::PrepareWorkspace() {
  const bool platform_memory = memory_mode_ == pd::kMemoryModePlatform;
  auto plan =
      task::context::BuildMountPlanWithOptions(layout_.PackageDir, platform_memory, normalized_);
  if (!plan) return EmptyResult(plan.error().Wrap("build context mount plan"));
  if (Status st = fs::RetryTransient(ctx_,
                                     [&] {
                                       return task::context::MaterializeMountPlan(
                                           *plan, layout_.PackageDir, layout_.ContextDir,
                                           layout_.ArtifactsInputDir);
                                     });
      !st) {
    return EmptyResult(st.error().Wrap("materialize context"));
  }

  task::providerenv::ProjectOptions project;
  project.Provider = provider_;
  project.WorkspaceDir = layout_.WorkspaceDir;
  project.CapsuleDir = layout_.Root;
  project.DispatchID = a_.DispatchID;
  project.Attempt = a_.Attempt;
  project.MemoryMode = memory_mode_;
  auto projection = fs::RetryTransientResult<task::providerenv::Projection>(
      ctx_, [&] { return task::providerenv::Project(project); });
  if (!projection) return EmptyResult(projection.error().Wrap("project provider environment"));
  options_.Env = projection->Env;

  // The bootstrap documents name the provider the assignment asked for, empty when it named none.
  BootstrapOptions bootstrap{layout_.BootstrapDir, layout_.WorkspaceDir, a_.AgentSelection.Provider,
                             a_.DispatchID, a_.Attempt};
  auto compiled = fs::RetryTransientResult<bootstrap::Result>(
      ctx_, [&] { return engine_.Bootstrapper->CompileBootstrap(ctx_, normalized_, bootstrap); });
  if (!compiled) return EmptyResult(compiled.error().Wrap("compile bootstrap"));
  if (Status st = emitter_->Emit("bootstrap.generated",
                                 PayloadOf({{"runtimeProfilePath", compiled->RuntimeProfilePath},
                                            {"taskBriefPath", compiled->TaskBriefPath}}));
      !st) {
    return EmptyResult(st.error());
  }

  auto resources = LoadPackageDeclaredResources(
      projection->NativeSkillRoot, projection->NativePluginRoot, projection->MCPConfigPath,
      *emitter_, local_recovery_, normalized_, layout_, a_);
  if (!resources) return EmptyResult(resources.error());
  mcp_config_path_ = resources->MCPConfigPath;
  repos_ = std::move(resources->Repos);

  const std::vector<record::checkpoint::Candidate> candidates =
      RecoveryCheckpointCandidates(a_.Recovery);
  if (RestoresWorkspaceCheckpoint(mode_) && !candidates.empty()) {
    auto restored = record::checkpoint::RestoreFirst(ctx_, candidates, {repos_, layout_});
    if (restored) {
      (void)emitter_->Emit("agent.message",
                           PayloadOf({{"type", "checkpoint_restored"},
                                      {"checkpointSeq", restored->Candidate.CheckpointSeq},
                                      {"sourceDispatchId", a_.Recovery.SourceDispatchID}}));
    } else if (restored.error().Is(record::checkpoint::kErrCheckpointUnavailable)) {
      // Nothing left on the server: go on from the task package and the provider session.
      (void)emitter_->Emit("agent.message",
                           PayloadOf({{"type", "checkpoint_restore_unavailable"},
                                      {"error", restored.error().Message()},
                                      {"fallback", "task_package_and_provider_session"}}));
    } else {
      (void)emitter_->Emit("agent.message", PayloadOf({{"type", "checkpoint_restore_failed"},
                                                       {"error", restored.error().Message()}}));
      return FailedResult("checkpoint_restore_failed", false, restored.error(),
                          "restore recovery checkpoint");
    }
  }
  if (text::EqualFold(mode_, pd::kModeCommentRework)) {
    if (Status st = InvalidateReworkControlArtifacts(layout_); !st) {
      return EmptyResult(st.error().Wrap("invalidate stale rework control artifacts"));
    }
  }
  return std::nullopt;
}

// The workflow, a recovered progress, the rework replan, the progress file and the recovery
// summary.
DispatchRun::Early DispatchRun::PrepareWorkflow() {
  auto loaded = sdlc::LoadWorkflow(normalized_.SDLCJSON, a_.SDLCStepID);
  if (!loaded) return EmptyResult(loaded.error());
  progress_ = std::move(*loaded);
  progress_path_ = fs::Join(layout_.StateDir, kProgressFile);

  // A progress file already in this attempt's own tree is the record of an earlier run of the
  // same attempt (a restart after a crash): the steps it records as finished are never run again.
  const bool restarted = fs::Exists(progress_path_);
  const bool recovering = RestoresWorkspaceCheckpoint(mode_) || local_recovery_;
  if (recovering || restarted) {
    // A progress that cannot be read is no loss: the workflow starts from its definition.
    if (auto recovered = ReadProgress(progress_path_)) {
      auto merged = MergeRecoveredProgress(progress_, *recovered);
      if (merged) {
        progress_ = std::move(*merged);
      } else {
        (void)emitter_->Emit("agent.message", PayloadOf({{"type", "checkpoint_progress_ignored"},
                                                         {"error", merged.error().Message()}}));
      }
    }
  }
  if (text::EqualFold(mode_, pd::kModeCommentRework)) {
    WorkflowPlanRequest request;
    request.TargetStepID = a_.SDLCStepID;
    request.Reason = std::string(kReworkReason);
    request.PlanDispatchID = a_.DispatchID;
    StepExecutionPlan plan = ApplyStepExecutionPlan(progress_, request);
    if (plan.Applied) {
      progress_ = std::move(plan.Progress);
      for (const StepPlanEvent& ev : plan.Events) {
        if (Status st = emitter_->Emit(ev.Type, ev.Payload); !st) return EmptyResult(st.error());
      }
    }
  }
  if (Status st = progress_.Write(progress_path_); !st) return EmptyResult(st.error());
  if (recovering) {
    if (auto written =
            fs::RetryTransientResult<std::string>(ctx_,
                                                  [&] {
                                                    return record::checkpoint::WriteRecoverySummary(
                                                        repos_, progress_.CurrentStepID, layout_);
                                                  });
        !written) {
      return EmptyResult(written.error().Wrap("write recovery summary"));
    }
  }
  return std::nullopt;
}

// The session, the checkpoint coordinator, the agent run options, the wrapped backend and the
// prompts.
DispatchRun::Early DispatchRun::PrepareAgent() {
  initial_session_ = InitialProviderSessionID(provider_, a_);

  CheckpointCoordinatorOptions copts;
  copts.UploadURL = a_.Recovery.CheckpointUploadURL;
  copts.Layout = layout_;
  copts.Repos = repos_;
  copts.DispatchID = a_.DispatchID;
  copts.RuntimeID = a_.RuntimeID;
  copts.Provider = provider_;
  copts.RetryDelays = engine_.CheckpointRetryDelays;
  copts.Clock = engine_.WaitClock;
  std::weak_ptr<DispatchRun> weak = weak_from_this();
  copts.OnError = [weak](const Error& err) {
    if (auto self = weak.lock()) self->ReportCheckpointUploadFailure(err);
  };
  coordinator_ = NewCheckpointCoordinator(ctx_, std::move(copts));
  coordinator_->SetSession(initial_session_);
  coordinator_->SetActiveStep(progress_.CurrentStepID);
  emitter_->SetAfterEmit([weak](const std::string& type, const json::Value& payload) {
    if (auto self = weak.lock()) self->TriggerCheckpointOnStepEvent(type, payload);
  });
  coordinator_->Trigger();

  if (local_recovery_) {
    if (Status st = emitter_->Emit("runtime.recovery_completed",
                                   PayloadOf({{"mode", "local"}, {"sessionId", initial_session_}}));
        !st) {
      return EmptyResult(st.error());
    }
  }
  if (Status st =
          emitter_->Emit("agent.started", PayloadOf({{"provider", engine_.Backend->Name()}}));
      !st) {
    return EmptyResult(st.error());
  }

  turn_timeout_ = TurnTimeoutFor(engine_.AgentTimeout, a_);
  const bool fork = ForksProviderSession(provider_, a_);
  options_.Cwd = layout_.WorkspaceDir;
  options_.Model = a_.AgentSelection.Model;
  options_.SystemPrompt = std::string(text::TrimSpace(normalized_.WorkerProfileMarkdown));
  options_.ThreadName = a_.DispatchID;
  options_.ResumeSessionID = initial_session_;
  options_.ForkSession = fork;
  options_.SessionTransition = InitialSessionTransition(a_, initial_session_, fork);
  options_.CustomArgs = a_.AgentSelection.CustomArgs;
  options_.McpConfigPath = mcp_config_path_;
  options_.ThinkingLevel = a_.AgentSelection.ThinkingLevel;
  options_.PermissionMode = a_.RuntimePolicy.PermissionMode;
  options_.Guidance = guidance_;
  (void)ApplyProviderTurnTimeout(provider_, options_, turn_timeout_);
  if (options_.SystemPrompt.empty()) {
    return EmptyResult(Error::New("worker identity system prompt is missing"));
  }

  options_.EventSink = [weak](std::vector<agent::providers::ProviderEvent>&& events) {
    if (auto self = weak.lock()) self->RecordProviderEvents(std::move(events));
  };
  backend_ = std::make_shared<InstrumentedBackend>(engine_.Backend, emitter_, WaitClock());
  // The agent's events are queued from its event pump, which must not stall on starting the
  // ledger's writer thread.
  ledger_->StartCommitter();

  root_prompt_ = RenderSystemPrompt(repos_, engine_.RuntimeAPI.Endpoint, token_, Prompts());
  // The contract holds the bearer token the agent needs: private to the daemon's user.
  if (Status st = fs::RetryTransient(ctx_,
                                     [&] {
                                       return fs::WriteFileAtomic(
                                           fs::Join(layout_.BootstrapDir, kRuntimeContractFile),
                                           root_prompt_, fs::kSecretMode);
                                     });
      !st) {
    return EmptyResult(st.error().Wrap("write stable runtime contract"));
  }
  bootstrap_prompt_ =
      RenderBootstrapPromptFor(repos_, engine_.RuntimeAPI.Endpoint, token_, Prompts());
  return std::nullopt;
}

}  // namespace qv::workflow::engine
