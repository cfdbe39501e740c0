/*
 * Assembles the engine of a dispatch and supplies the default adapters it runs on. New settles the
 * uploaders and the subagent manager first, because building the manager can fail, and only then
 * fills an Engine. The adapters keep no state between calls: each one turns the engine's arguments
 * into a call of the package that does the work, and hands back that package's error unchanged.
 * ValidateExecuteDeps checks an Engine however it was filled, since its fields are public and can
 * be set without New.
 */
#include "workflow/engine/engine.h"

#include <utility>

#include "base/fs.h"
#include "record/artifacts/collect.h"
#include "workflow/engine/managed_uploader.h"
#include "task/packageverifier/verifier.h"

namespace qv::workflow::engine {

namespace {

// The client for a destination: the given one, else an HTTP upload client for the URL (with the
// shared default HTTP client), else none.
std::shared_ptr<const record::upload::Client> UploadClientFor(
    std::shared_ptr<const record::upload::Client> client, const std::string& url) {
  // A given client wins even when a URL is set as well; the URL is then ignored.
  if (client) return client;
  if (url.empty()) return nullptr;
  return std::make_shared<record::upload::HTTPClient>(url);
}

// Makes a new uploader on each call, so the result and observability uploaders of one engine are
// separate objects that have the workspaces root in common.
std::shared_ptr<ManagedUploader> NewManagedUploader(
    const std::string& root, std::shared_ptr<const record::upload::Client> client,
    bool observability_only) {
  auto uploader = std::make_shared<ManagedUploader>();
  uploader->WorkspacesRoot = root;
  uploader->Client = std::move(client);
  uploader->ObservabilityOnly = observability_only;
  return uploader;
}

}  // namespace

// Walks the table from the top and stops at the first missing entry, so the row order decides
// which message is reported: with both the backend and the uploader missing, the answer is
// "backend is required". The other pointers are not checked, so code that uses them must allow for
// null.
Status Engine::ValidateExecuteDeps() const {
  const std::pair<bool, const char*> checks[] = {
      {!WorkspacesRoot.empty(), "workspaces root is required"},
      {PackageSource != nullptr, "package source is required"},
      {PackageVerifier != nullptr, "package verifier is required"},
      {ContextNormalizer != nullptr, "context normalizer is required"},
      {Bootstrapper != nullptr, "bootstrapper is required"},
      {Backend != nullptr, "backend is required"},
      {ArtifactCollector != nullptr, "artifact collector is required"},
      {Uploader != nullptr, "uploader is required"},
  };
  for (const auto& [present, message] : checks) {
    if (!present) return Fail(Error::New(message));
  }
  return Ok();
}

Result<Engine> New(EngineOptions options) {
  if (options.WorkspacesRoot.empty()) return Fail(Error::New("workspaces root is required"));
  if (!options.Backend) return Fail(Error::New("backend is required"));

  // Ends up non-null in every case, as ValidateExecuteDeps requires; with no uploader, no client
  // and an empty URL it is the NoopUploader.
  std::shared_ptr<engine::Uploader> result_uploader = options.Uploader;
  if (!result_uploader) {
    if (auto client = UploadClientFor(options.UploadClient, options.ArtifactUploadURL)) {
      result_uploader = NewManagedUploader(options.WorkspacesRoot, std::move(client), false);
    } else {
      result_uploader = std::make_shared<NoopUploader>();
    }
  }
  // Stays null without a client or URL. No NoopUploader stands in here, because absence itself
  // switches off the observability upload and the telemetry backfill.
  std::shared_ptr<engine::Uploader> observability_uploader;
  if (auto client =
          UploadClientFor(options.ObservabilityUploadClient, options.ObservabilityUploadURL)) {
    observability_uploader = NewManagedUploader(options.WorkspacesRoot, std::move(client), true);
  }
  std::shared_ptr<subagents::Manager> manager;
  // With MaxSubagents 4 and MaxConcurrentSubagents 0 the manager gets limits 4 and 1; with
  // MaxSubagents 0 there is none, whatever the concurrency.
  if (options.MaxSubagents > 0) {
    const int64_t concurrency =
        options.MaxConcurrentSubagents > 0 ? options.MaxConcurrentSubagents : 1;
    QV_ASSIGN_OR_RETURN(manager,
                        subagents::NewManager(options.Backend, std::make_shared<NoopSubagentSink>(),
                                              options.MaxSubagents, concurrency));
  }

  Engine e;
  e.WorkspacesRoot = options.WorkspacesRoot;
  e.PackageSource = std::make_shared<adapters::HTTPSource>();
  e.PackageVerifier = std::make_shared<adapters::Verifier>();
  e.ContextNormalizer = std::make_shared<adapters::Normalizer>();
  e.Bootstrapper = std::make_shared<adapters::Bootstrapper>();
  // Moved only now: NewManager above needs options.Backend, and a moved-from shared_ptr is null.
  // The manager and the engine are given the same backend.
  e.Backend = std::move(options.Backend);
  e.SubagentManager = std::move(manager);
  e.CompletionWaiter = std::move(options.CompletionWaiter);
  e.RuntimeAPI = std::move(options.RuntimeAPI);
  e.ArtifactCollector = std::make_shared<adapters::ArtifactCollector>();
  e.Uploader = std::move(result_uploader);
  e.ObservabilityUploader = std::move(observability_uploader);
  e.EventReporter = std::move(options.EventReporter);
  e.AgentTimeout = options.AgentTimeout;
  // EngineOptions has no field for this, so an engine from New starts on the default retry
  // schedule.
  e.ProviderRetryDelay = Duration{0};
  e.PauseController = std::move(options.PauseController);
  e.Guidance = std::move(options.Guidance);
  return e;
}

namespace adapters {

Result<PackageSourceResult> HTTPSource::FetchPackage(
    const Context& ctx, const task::dispatch::DispatchAssignment& assignment,
    std::string_view package_dir) {
  return Source.FetchPackage(ctx, assignment, package_dir);
}

// The scope is compared exactly: "ZIP_ARCHIVE" falls through to SHA256. A checksum under another
// scope is ignored even when SHA256 is empty, and the result is then empty.
std::string ExpectedPackageDigest(const task::dispatch::DispatchAssignment& assignment) {
  const auto& ref = assignment.TaskPackageRef;
  if (ref.ChecksumScope == "zip_archive" && !ref.Checksum.empty()) return ref.Checksum;
  return ref.SHA256;
}

Result<task::packagecontract::Manifest> Verifier::VerifyPackage(
    const Context&, const PackageSourceResult& fetched, std::string_view package_dir,
    const task::dispatch::DispatchAssignment& assignment) {
  return task::packageverifier::VerifyAndExtract(fetched.ZipPath, ExpectedPackageDigest(assignment),
                                                 package_dir, &assignment, /*read_only=*/true);
}

Result<task::context::NormalizedContext> Normalizer::NormalizeContext(
    const Context&, std::string_view package_dir) {
  return task::context::Normalize(package_dir);
}

Result<bootstrap::Result> Bootstrapper::CompileBootstrap(
    const Context&, const task::context::NormalizedContext& normalized,
    const BootstrapOptions& options) {
  // Only these four fields are set; the rest of CompileOptions keeps its defaults.
  bootstrap::CompileOptions opts;
  opts.BootstrapDir = options.BootstrapDir;
  opts.Provider = options.Provider;
  opts.DispatchID = options.DispatchID;
  opts.Attempt = options.Attempt;
  return bootstrap::Compile(normalized, opts);
}

Result<std::vector<Artifact>> ArtifactCollector::CollectArtifacts(
    const Context&, std::string_view dir, const std::map<std::string, std::string>& producers) {
  // The manifest is looked up inside the collected directory itself, and the 0 means no size
  // limit.
  QV_ASSIGN_OR_RETURN(
      auto collected,
      record::artifacts::Collect(dir, base::fs::Join(dir, record::artifacts::kManifestFile), 0,
                                 producers));
  std::vector<Artifact> out;
  out.reserve(collected.size());
  // Keeps the order Collect returned; nothing is sorted here, so the order by path promised to
  // callers rests on Collect.
  for (const record::artifacts::Artifact& a : collected) out.push_back(Artifact{a.Path, a.Kind});
  return out;
}

}  // namespace adapters
}  // namespace qv::workflow::engine
