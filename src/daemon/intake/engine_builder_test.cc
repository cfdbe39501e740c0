/*
 * Checks the mapping from assignment and wiring to engine options without building an engine, then
 * builds through the real builder to see which error comes back when the tenant or the workspaces
 * root is empty.
 */
#include "daemon/intake/engine_builder.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "agent/providers/agent_backend.h"

namespace qv::daemon::intake {
namespace {

// Sets no TenantID, which the error test below relies on. The two subagent limits differ, so that
// swapped fields would show.
DispatchAssignment Assignment() {
  DispatchAssignment a;
  a.DispatchID = "d-1";
  a.Attempt = 1;
  a.WorkitemID = "w-1";
  a.UploadPolicy.ArtifactUploadURL = "http://127.0.0.1:9/artifacts";
  a.UploadPolicy.ObservabilityUploadURL = "http://127.0.0.1:9/observability";
  a.RuntimePolicy.MaxSubagents = 3;
  a.RuntimePolicy.MaxConcurrentSubagents = 2;
  return a;
}

TEST(WorkflowEngineBuilder, WiresTheDispatchIntoTheEngine) {
  auto broker = std::make_shared<workflow::progress::Broker>();
  auto backend = agent::providers::NewAgentBackend("claude");
  ASSERT_TRUE(backend);
  // Pause and Guidance are left out, so they keep their defaults, which the checks below expect to
  // be null and empty. w is passed by copy, so its backend, endpoint and token are still there for
  // the second mapping.
  EngineWiring w{*backend, "http://127.0.0.1:7777", "tok"};

  workflow::engine::EngineOptions o = WorkflowEngineOptions(Assignment(), w, broker, "/ws");

  EXPECT_EQ(o.WorkspacesRoot, "/ws");
  EXPECT_EQ(o.Backend, *backend);
  EXPECT_EQ(o.ArtifactUploadURL, "http://127.0.0.1:9/artifacts");
  EXPECT_EQ(o.ObservabilityUploadURL, "http://127.0.0.1:9/observability");
  EXPECT_EQ(o.CompletionWaiter, broker);
  EXPECT_EQ(o.RuntimeAPI.Endpoint, "http://127.0.0.1:7777");
  EXPECT_EQ(o.RuntimeAPI.DispatchToken, "tok");
  EXPECT_EQ(o.MaxSubagents, 3);
  EXPECT_EQ(o.MaxConcurrentSubagents, 2);
  EXPECT_EQ(o.PauseController, nullptr);
  EXPECT_FALSE(o.Guidance.has_value());

  // A WebSocket dispatch's pause controller and guidance queue reach the engine.
  w.Pause = std::make_shared<workflow::pause::Controller>();
  w.Guidance.emplace(2);
  auto pause = w.Pause;
  o = WorkflowEngineOptions(Assignment(), w, broker, "/ws");
  EXPECT_EQ(o.PauseController, pause);
  EXPECT_TRUE(o.Guidance.has_value());
}

// The bridge gets the engine's error alone.
TEST(WorkflowEngineBuilder, TheEnginesErrorReachesTheBridge) {
  auto root = base::fs::TempDir::New("engine-builder-test-");
  ASSERT_TRUE(root);
  auto broker = std::make_shared<workflow::progress::Broker>();
  auto backend = agent::providers::NewAgentBackend("claude");
  ASSERT_TRUE(backend);
  // The root must not be empty here: as the last test shows, that is refused while building, and
  // the dispatch would never be reached.
  auto built =
      WorkflowEngineBuilder(broker, root->Path())(Assignment(), EngineWiring{*backend, "", "tok"});
  ASSERT_TRUE(built) << built.error().Message();

  auto out = (*built)->ExecuteDispatch(  // no tenant
      Context::Background(), std::make_shared<const DispatchAssignment>(Assignment()));

  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "tenant ID is required");
}

TEST(WorkflowEngineBuilder, RefusesAnEngineWithoutWorkspaces) {
  auto backend = agent::providers::NewAgentBackend("claude");
  ASSERT_TRUE(backend);
  auto built = WorkflowEngineBuilder(std::make_shared<workflow::progress::Broker>(), "")(
      Assignment(), EngineWiring{*backend, "", "tok"});
  // New's error comes through the builder as it stands, with no prefix added.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "workspaces root is required");
}

}  // namespace
}  // namespace qv::daemon::intake
