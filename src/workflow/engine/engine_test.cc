/*
 * Checks that New builds an Engine from its options and names the first thing missing when they
 * are incomplete. The New tests that expect success start from Options(), a workspaces root plus a
 * real backend, set the fields under test and look at the resulting components through
 * dynamic_cast. The Engine test clears dependencies on a copy to pin the order in which
 * ValidateExecuteDeps reports them. The adapter tests need no engine: they cover the package
 * digest rule on its own, and bootstrapping and artifact collection in a temporary directory.
 */
#include "workflow/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "workflow/engine/managed_uploader.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;

// A real backend: building one starts nothing.
std::shared_ptr<agent::providers::AgentBackend> Backend() {
  auto b = agent::providers::NewAgentBackend("claude");
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has a
  // value to return. A failed lookup is therefore recorded here and handed on as null.
  EXPECT_TRUE(b);
  return b.value_or(nullptr);
}

// The least that New accepts; each case sets only what it is about on top of this.
EngineOptions Options() {
  EngineOptions o;
  o.WorkspacesRoot = "/ws";
  o.Backend = Backend();
  return o;
}

// With both fields missing the root is reported, so the order of the two checks is part of what is
// tested. The second call reuses the same options with the root filled in.
TEST(New, RequiresRootThenBackend) {
  EngineOptions o;
  EXPECT_EQ(New(o).error().Message(), "workspaces root is required");
  o.WorkspacesRoot = "/ws";
  EXPECT_EQ(New(o).error().Message(), "backend is required");
}

TEST(New, DefaultsAndPassThrough) {
  EngineOptions o = Options();
  o.RuntimeAPI = {"http://127.0.0.1:1", "tok"};
  o.AgentTimeout = std::chrono::seconds(7);
  auto pause = std::make_shared<pause::Controller>();
  o.PauseController = pause;
  o.Guidance = base::Chan<agent::providers::Guidance>(4);
  auto e = New(o);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(e->ValidateExecuteDeps());
  EXPECT_NE(dynamic_cast<adapters::HTTPSource*>(e->PackageSource.get()), nullptr);
  EXPECT_NE(dynamic_cast<adapters::Verifier*>(e->PackageVerifier.get()), nullptr);
  EXPECT_NE(dynamic_cast<adapters::Normalizer*>(e->ContextNormalizer.get()), nullptr);
  EXPECT_NE(dynamic_cast<adapters::Bootstrapper*>(e->Bootstrapper.get()), nullptr);
  EXPECT_NE(dynamic_cast<adapters::ArtifactCollector*>(e->ArtifactCollector.get()), nullptr);
  // Pointer equality: the engine shares the caller's backend instead of building another.
  EXPECT_EQ(e->Backend, o.Backend);
  EXPECT_EQ(e->RuntimeAPI.DispatchToken, "tok");
  EXPECT_EQ(e->AgentTimeout, std::chrono::seconds(7));
  EXPECT_EQ(e->ProviderRetryDelay, Duration{0});
  EXPECT_EQ(e->PauseController, pause);
  ASSERT_TRUE(e->Guidance);
  // The capacity of 4 given above shows that the channel was carried over.
  EXPECT_EQ(e->Guidance->Capacity(), 4u);
  EXPECT_EQ(e->SubagentManager, nullptr);
  // No client and no URL: results go nowhere, and nothing observes.
  EXPECT_NE(dynamic_cast<NoopUploader*>(e->Uploader.get()), nullptr);
  EXPECT_TRUE(e->Uploader->UploadResult(Context::Background(), RuntimeResult{}));
  EXPECT_TRUE(e->Uploader->UploadStepAttempt(Context::Background(), StepAttemptUpload{}));
  EXPECT_EQ(e->ObservabilityUploader, nullptr);
}

// Pins the order of choice for results: an explicit uploader, then a client, then a URL, then the
// no-op. The observability uploader is chosen separately from its own client or URL, the client
// first, and stays null when neither is set.
TEST(New, UploaderChoice) {
  auto explicit_uploader = std::make_shared<NoopUploader>();
  // The two clients differ in their path, so the endpoint found in an engine tells which of them
  // was used.
  auto client = std::make_shared<record::upload::HTTPClient>("http://127.0.0.1:1/client");
  auto obs_client = std::make_shared<record::upload::HTTPClient>("http://127.0.0.1:1/obs-client");
  struct Case {
    std::string Name;
    bool WithUploader, WithClient;
    std::string Url;
    bool WithObsClient;
    std::string ObsUrl;
    // "explicit", "noop" or the managed uploader's endpoint; "" for no observability uploader.
    std::string WantResult, WantObs;
  } cases[] = {
      {"explicit wins", true, true, "http://a/up", false, "", "explicit", ""},
      {"client over url", false, true, "http://a/up", false, "", "http://127.0.0.1:1/client", ""},
      {"url only", false, false, "http://a/up", false, "http://a/obs", "http://a/up",
       "http://a/obs"},
      {"nothing", false, false, "", true, "http://a/obs", "noop", "http://127.0.0.1:1/obs-client"},
  };
  for (const Case& c : cases) {
    EngineOptions o = Options();
    if (c.WithUploader) o.Uploader = explicit_uploader;
    if (c.WithClient) o.UploadClient = client;
    o.ArtifactUploadURL = c.Url;
    if (c.WithObsClient) o.ObservabilityUploadClient = obs_client;
    o.ObservabilityUploadURL = c.ObsUrl;
    auto e = New(o);
    ASSERT_TRUE(e) << c.Name;
    // Reads the endpoint out of a managed uploader and checks its flags on the way. Any other type
    // gives "?", which no case wants, so the comparison below fails with the case's name.
    auto endpoint = [](const std::shared_ptr<Uploader>& u, bool obs_only) -> std::string {
      auto* m = dynamic_cast<ManagedUploader*>(u.get());
      if (m == nullptr) return "?";
      EXPECT_EQ(m->ObservabilityOnly, obs_only);
      EXPECT_EQ(m->WorkspacesRoot, "/ws");
      auto* h = dynamic_cast<const record::upload::HTTPClient*>(m->Client.get());
      return h == nullptr ? "?" : h->Endpoint;
    };
    std::string got;
    if (e->Uploader == explicit_uploader) {
      got = "explicit";
    } else if (dynamic_cast<NoopUploader*>(e->Uploader.get()) != nullptr) {
      got = "noop";
    } else {
      got = endpoint(e->Uploader, false);
    }
    EXPECT_EQ(got, c.WantResult) << c.Name;
    EXPECT_EQ(e->ObservabilityUploader ? endpoint(e->ObservabilityUploader, true) : "", c.WantObs)
        << c.Name;
  }
}

// The capacity is the concurrency limit held between 1 and Max: with Max 5, a limit of 0 or -2
// gives 1, 3 gives 3 and 8 gives 5. A Max of 0 or -1 means no manager at all, whatever the limit.
TEST(New, SubagentSemaphoreCapacity) {
  struct Case {
    int64_t Max, Concurrent;
    size_t Want;  // 0: no manager
  } cases[] = {{0, 3, 0}, {-1, 3, 0}, {5, 0, 1}, {5, -2, 1}, {5, 3, 3}, {5, 8, 5}};
  for (const Case& c : cases) {
    EngineOptions o = Options();
    o.MaxSubagents = c.Max;
    o.MaxConcurrentSubagents = c.Concurrent;
    auto e = New(o);
    ASSERT_TRUE(e);
    if (c.Want == 0) {
      EXPECT_EQ(e->SubagentManager, nullptr) << c.Max;
      continue;
    }
    ASSERT_NE(e->SubagentManager, nullptr) << c.Max;
    EXPECT_EQ(e->SubagentManager->SemaphoreCapacity(), c.Want) << c.Max << "/" << c.Concurrent;
    EXPECT_EQ(e->SubagentManager->MaxSubagents(), c.Max);
    EXPECT_EQ(e->SubagentManager->Backend(), o.Backend);
    EXPECT_NE(dynamic_cast<NoopSubagentSink*>(e->SubagentManager->Sink().get()), nullptr);
  }
}

TEST(Engine, DependencyCheckOrder) {
  auto e = New(Options());
  ASSERT_TRUE(e);
  // A copy, so that clearing its pointers leaves the components of e in place to restore from.
  Engine missing = *e;
  // Two dependencies are missing at once; the bootstrapper is reported first, and the uploader
  // shows only after the bootstrapper is put back.
  missing.Bootstrapper = nullptr;
  missing.Uploader = nullptr;
  EXPECT_EQ(missing.ValidateExecuteDeps().error().Message(), "bootstrapper is required");
  missing.Bootstrapper = e->Bootstrapper;
  EXPECT_EQ(missing.ValidateExecuteDeps().error().Message(), "uploader is required");
  EXPECT_EQ(Engine{}.ValidateExecuteDeps().error().Message(), "workspaces root is required");
  Engine only_root;
  only_root.WorkspacesRoot = "/ws";
  EXPECT_EQ(only_root.ValidateExecuteDeps().error().Message(), "package source is required");
}

// The declared checksum counts only when the scope is exactly "zip_archive" and the checksum is
// not empty. Upper case, an empty checksum or another scope falls back to SHA256, here "5ha".
TEST(Adapters, ZipArchiveChecksumRule) {
  struct Case {
    std::string Scope, Checksum, Want;
  } cases[] = {
      {"zip_archive", "c0ffee", "c0ffee"},
      {"ZIP_ARCHIVE", "c0ffee", "5ha"},
      {"zip_archive", "", "5ha"},
      {"file", "c0ffee", "5ha"},
  };
  for (const Case& c : cases) {
    task::dispatch::DispatchAssignment a;
    a.TaskPackageRef.SHA256 = "5ha";
    a.TaskPackageRef.ChecksumScope = c.Scope;
    a.TaskPackageRef.Checksum = c.Checksum;
    EXPECT_EQ(adapters::ExpectedPackageDigest(a), c.Want) << c.Scope << "|" << c.Checksum;
  }
}

// Compiles the same context twice with different bootstrap and workspace directories and expects
// identical bytes, so neither path may leak into the profile or the brief. The workspace directory
// must not be created either.
TEST(Adapters, BootstrapIgnoresTheWorkspaceDir) {
  testkit::TempDir dir;
  task::context::NormalizedContext ctx;
  ctx.WorkerProfileMarkdown = "# Worker\n";
  ctx.WorkitemMarkdown = "Do it.\n";
  adapters::Bootstrapper b;
  BootstrapOptions opts{dir.Join("a"), dir.Join("ws1"), "claude", "d1", 1};
  auto first = b.CompileBootstrap(Context::Background(), ctx, opts);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->ProviderNativePaths.empty());
  opts.BootstrapDir = dir.Join("b");
  opts.WorkspaceDir = dir.Join("ws2");
  auto second = b.CompileBootstrap(Context::Background(), ctx, opts);
  ASSERT_TRUE(second);
  EXPECT_EQ(testkit::ReadFile(first->RuntimeProfilePath),
            testkit::ReadFile(second->RuntimeProfilePath));
  EXPECT_EQ(testkit::ReadFile(first->TaskBriefPath), testkit::ReadFile(second->TaskBriefPath));
  EXPECT_FALSE(fs::Exists(dir.Join("ws1")));
}

// The first path component decides the kind: deliverables/b.md is a deliverable, evidence/a.txt is
// evidence, and notes.txt at the root is left out. The manifest written by the collection is not
// in its own list.
TEST(Adapters, CollectKeepsPathAndKind) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("deliverables/b.md"), "b");
  testkit::WriteFile(dir.Join("evidence/a.txt"), "a");
  testkit::WriteFile(dir.Join("notes.txt"), "n");
  adapters::ArtifactCollector c;
  auto got = c.CollectArtifacts(Context::Background(), dir.Path(), {{"evidence/a.txt", "build"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Artifact>{{"deliverables/b.md", "deliverable"},
                                         {"evidence/a.txt", "evidence"}}));
  EXPECT_TRUE(fs::Exists(dir.Join("artifact-manifest.json")));
}

}  // namespace
}  // namespace qv::workflow::engine
