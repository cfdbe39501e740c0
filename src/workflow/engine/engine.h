// The engine of one dispatch: the record ExecuteDispatch runs on, with the adapters to the rest
// of the daemon, and New, which builds it from the daemon's options with the default adapters,
// the result and observability uploaders and the subagent manager.
//
// An engine lives for one dispatch: built by the daemon's engine factory, used for one run,
// dropped. It holds no open resource of its own; the uploaders open their upload state when
// they upload. Engines of concurrent dispatches share nothing built here (the HTTP client under
// the package source and the upload clients is the process-wide default one).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "task/packagecontract/manifest.h"
#include "workflow/stepevent/waiter.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"
#include "workflow/bootstrap/compile.h"
#include "task/context/normalize.h"
#include "workflow/engine/emitter.h"
#include "workflow/engine/runtime_result.h"
#include "workflow/engine/uploader.h"
#include "task/packagesource/source.h"
#include "workflow/pause/pause.h"
#include "workflow/subagents/manager.h"
#include "record/upload/client.h"

namespace qv::workflow::engine {

using task::packagesource::PackageSourceResult;

// The local API's base URL and the dispatch's bearer token, for the agent's callbacks.
struct RuntimeAPIConfig {
  std::string Endpoint;
  std::string DispatchToken;
};

// Where the bootstrap documents go and whom they describe.
struct BootstrapOptions {
  std::string BootstrapDir;
  std::string WorkspaceDir;
  std::string Provider;
  std::string DispatchID;
  int64_t Attempt = 0;
};

// ---- The engine's dependencies ----

class PackageSource {
 public:
  virtual ~PackageSource() = default;
  virtual Result<PackageSourceResult> FetchPackage(
      const Context& ctx, const task::dispatch::DispatchAssignment& assignment,
      std::string_view package_dir) = 0;
};

class PackageVerifier {
 public:
  virtual ~PackageVerifier() = default;
  virtual Result<task::packagecontract::Manifest> VerifyPackage(
      const Context& ctx, const PackageSourceResult& fetched, std::string_view package_dir,
      const task::dispatch::DispatchAssignment& assignment) = 0;
};

class ContextNormalizer {
 public:
  virtual ~ContextNormalizer() = default;
  virtual Result<task::context::NormalizedContext> NormalizeContext(
      const Context& ctx, std::string_view package_dir) = 0;
};

class Bootstrapper {
 public:
  virtual ~Bootstrapper() = default;
  virtual Result<bootstrap::Result> CompileBootstrap(
      const Context& ctx, const task::context::NormalizedContext& normalized,
      const BootstrapOptions& options) = 0;
};

class ArtifactCollector {
 public:
  virtual ~ArtifactCollector() = default;
  // producers: cleaned relative path to the step that produced it.
  virtual Result<std::vector<Artifact>> CollectArtifacts(
      const Context& ctx, std::string_view dir,
      const std::map<std::string, std::string>& producers) = 0;
};

// What ExecuteDispatch ends with: the result, and the error when the dispatch could not be
// carried through. Beside an error the result is empty or a failed result (see ExecuteDispatch).
struct DispatchOutcome {
  RuntimeResult Result;
  std::optional<Error> Err;
};

// The error of a dispatch whose end could not be recorded in its ledger. Until the ledger holds
// an outcome nothing may report one (no table state, queue marker, answer or result frame): the
// attempt is left as it is for start-up recovery, which carries it on from what its ledger holds.
// Unwraps to the error the dispatch ended with; Record is why that could not be written.
class OutcomeNotRecordedError final : public base::ErrorDetail {
 public:
  OutcomeNotRecordedError(Error ended, Error record)
      : ended_(std::move(ended)), record_(std::move(record)) {}
  // "<ended>; outcome not recorded: <record>"
  std::string Message() const override {
    return ended_.Message() + "; outcome not recorded: " + record_.Message();
  }
  const Error* Unwrap() const override { return &ended_; }
  const Error& Record() const { return record_; }

 private:
  Error ended_;
  Error record_;
};

// Why a run cut short by the daemon's own stop left its outcome unrecorded (the Record of its
// OutcomeNotRecordedError).
inline constexpr Sentinel kErrDaemonStopping{"the daemon is stopping"};

// ---- The record ----

struct Engine {
  std::string WorkspacesRoot;
  std::shared_ptr<engine::PackageSource> PackageSource;
  std::shared_ptr<engine::PackageVerifier> PackageVerifier;
  std::shared_ptr<engine::ContextNormalizer> ContextNormalizer;
  std::shared_ptr<engine::Bootstrapper> Bootstrapper;
  std::shared_ptr<agent::providers::AgentBackend> Backend;
  // Kept for the dispatch's life; nothing reads it.
  std::shared_ptr<subagents::Manager> SubagentManager;
  std::shared_ptr<stepevent::StepCompletionWaiter> CompletionWaiter;
  RuntimeAPIConfig RuntimeAPI;
  std::shared_ptr<engine::ArtifactCollector> ArtifactCollector;
  std::shared_ptr<engine::Uploader> Uploader;
  // Absent: no observability upload and no telemetry backfill.
  std::shared_ptr<engine::Uploader> ObservabilityUploader;
  std::shared_ptr<RuntimeEventReporter> EventReporter;
  // Zero: the assignment's turn timeout applies.
  Duration AgentTimeout{0};
  // Zero: the workflow's default provider retry schedule.
  Duration ProviderRetryDelay{0};
  std::shared_ptr<pause::PauseController> PauseController;
  std::optional<base::Chan<agent::providers::Guidance>> Guidance;
  // Runs the waits of the agent turns and of the guidance collection, the checkpoint
  // coordinator's timers and the agent-run timing; null: the real clock. For tests and tools.
  base::Clock* WaitClock = nullptr;
  // The checkpoint coordinator's upload retry waits; unset: the coordinator's own schedule. For
  // tests and tools.
  std::optional<std::vector<Duration>> CheckpointRetryDelays;

  // Carries one dispatch from its arrival to its delivered result, on the caller's task: the
  // attempt's tree, ledger and package, the agent's run through the comment interaction or the
  // SDLC workflow, then the result files, the artifacts, the last checkpoint, the result upload,
  // the closing events and the observability files.
  //
  // An agent that fails is a delivered result, not an error. The error is set only when the
  // dispatch could not be carried through; the result beside it is then empty, or a failed
  // result of the assignment's identity for a failed download, verification, checkpoint restore,
  // artifact collection or checkpoint save, or the whole result for a failed result upload.
  // Every step that writes the attempt's start and preparation waits out a passing shortage of
  // space or descriptors (base::fs::RetryTransient); one that outlasts the wait ends the dispatch
  // with its error and the empty result, a verification's included (the disk, not the package,
  // failed it).
  // Unless the result upload failed or the closing event was already written, such an error is
  // also recorded in the ledger as "dispatch.failed" with the snapshot "failed" ("dispatch.
  // cancelled" and "cancelled" when the dispatch's own context ended: a cancel), so that start-up
  // recovery does not run again what the caller reported. When that record cannot be written,
  // the error is an OutcomeNotRecordedError around it and the result is empty: the caller
  // reports nothing and leaves the attempt to start-up recovery. So it is, with the Record
  // kErrDaemonStopping and nothing written, for every error while the daemon stops
  // (base::fs::StopContext has ended) before a closing event was written: the daemon's own stop
  // is not an outcome, and the attempt is left as a crash would leave it.
  // Once the closing event is written the outcome is settled: a failure of a later step (the
  // snapshot, the observability files, the last collection, an exception included) is logged
  // and changes nothing.
  // The dispatch's bearer token is replaced by "[REDACTED]" in the result's output and failure
  // message. Never throws: an exception before the closing event ends the dispatch failed
  // ("execute dispatch: internal error: <what>").
  DispatchOutcome ExecuteDispatch(const Context& ctx,
                                  task::dispatch::DispatchAssignment assignment) const;
  // The same for an assignment shared read-only with the caller (never null): the run keeps it
  // instead of a copy of its own.
  DispatchOutcome ExecuteDispatch(
      const Context& ctx,
      std::shared_ptr<const task::dispatch::DispatchAssignment> assignment) const;

  // The message of the first required dependency that is missing, in this order:
  // "workspaces root is required", "package source is required", "package verifier is
  // required", "context normalizer is required", "bootstrapper is required", "backend is
  // required", "artifact collector is required", "uploader is required".
  Status ValidateExecuteDeps() const;
};

// What the daemon's engine factory passes to New.
struct EngineOptions {
  std::string WorkspacesRoot;                               // required
  std::shared_ptr<agent::providers::AgentBackend> Backend;  // required
  // An explicit result uploader; wins over the two next fields.
  std::shared_ptr<engine::Uploader> Uploader;
  std::shared_ptr<const record::upload::Client> UploadClient;
  std::string ArtifactUploadURL;  // used when no client is given
  std::shared_ptr<const record::upload::Client> ObservabilityUploadClient;
  std::string ObservabilityUploadURL;  // used when no client is given
  std::shared_ptr<stepevent::StepCompletionWaiter> CompletionWaiter;
  RuntimeAPIConfig RuntimeAPI;
  std::shared_ptr<RuntimeEventReporter> EventReporter;
  int64_t MaxSubagents = 0;            // 0 or less: no subagent manager
  int64_t MaxConcurrentSubagents = 0;  // 0 or less counts as 1
  Duration AgentTimeout{0};
  std::shared_ptr<pause::PauseController> PauseController;
  std::optional<base::Chan<agent::providers::Guidance>> Guidance;
};

// Builds the engine: the default adapters; the result uploader (the explicit one, else a
// ManagedUploader over the upload client or an HTTP upload client for the artifact upload URL,
// else a NoopUploader); the observability uploader (an observability-only ManagedUploader over
// its client or URL, else none); the subagent manager when MaxSubagents is positive. Errors:
// "workspaces root is required", "backend is required", NewManager's.
Result<Engine> New(EngineOptions options);

// ---- Default adapters: stateless, safe from any thread ----
namespace adapters {

// The package source of New: packagesource::HTTPSource with its defaults.
class HTTPSource : public engine::PackageSource {
 public:
  Result<PackageSourceResult> FetchPackage(const Context& ctx,
                                           const task::dispatch::DispatchAssignment& assignment,
                                           std::string_view package_dir) override;
  task::packagesource::HTTPSource Source;
};

// VerifyAndExtract, read-only, expecting taskPackageRef.checksum when its checksumScope is
// exactly "zip_archive" and it is not empty, else taskPackageRef.sha256 (empty: no
// whole-archive check).
class Verifier : public engine::PackageVerifier {
 public:
  Result<task::packagecontract::Manifest> VerifyPackage(
      const Context& ctx, const PackageSourceResult& fetched, std::string_view package_dir,
      const task::dispatch::DispatchAssignment& assignment) override;
};

// The whole-archive digest the verifier expects of an assignment's package.
std::string ExpectedPackageDigest(const task::dispatch::DispatchAssignment& assignment);

class Normalizer : public engine::ContextNormalizer {
 public:
  Result<task::context::NormalizedContext> NormalizeContext(const Context& ctx,
                                                            std::string_view package_dir) override;
};

// bootstrap Compile with the options' directory, provider, dispatch id and attempt, no native
// instruction paths; the workspace directory is not used.
class Bootstrapper : public engine::Bootstrapper {
 public:
  Result<bootstrap::Result> CompileBootstrap(const Context& ctx,
                                             const task::context::NormalizedContext& normalized,
                                             const BootstrapOptions& options) override;
};

// artifacts Collect of dir with its manifest "artifact-manifest.json" in dir, no size limit;
// path and kind of each artifact, sorted by path.
class ArtifactCollector : public engine::ArtifactCollector {
 public:
  Result<std::vector<Artifact>> CollectArtifacts(
      const Context& ctx, std::string_view dir,
      const std::map<std::string, std::string>& producers) override;
};

}  // namespace adapters

// The subagent event sink of New: drops everything.
class NoopSubagentSink : public subagents::EventSink {};

}  // namespace qv::workflow::engine
