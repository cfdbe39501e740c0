/*
 * Turns one assignment and its wiring into a workflow engine that the bridge can run. The builder
 * keeps the broker and workspaces root across its calls; each call maps the assignment and wiring
 * to options, hands them to New and wraps the resulting engine in an adapter, which reduces the
 * engine's outcome to either a result or an error.
 */
#include "daemon/intake/engine_builder.h"

#include <utility>

namespace qv::daemon::intake {

namespace {

class WorkflowEngine final : public bridge::DispatchEngine {
 public:
  explicit WorkflowEngine(workflow::engine::Engine engine) : engine_(std::move(engine)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> a) override {
    workflow::engine::DispatchOutcome out = engine_.ExecuteDispatch(ctx, std::move(a));
    // An error wins over whatever Result holds; the two are not passed on together.
    if (out.Err) return Fail(*out.Err);
    return std::move(out.Result);
  }

 private:
  workflow::engine::Engine engine_;
};

}  // namespace

workflow::engine::EngineOptions WorkflowEngineOptions(
    const DispatchAssignment& a, EngineWiring wiring,
    std::shared_ptr<workflow::progress::Broker> broker, const std::string& workspaces_root) {
  workflow::engine::EngineOptions o;
  o.WorkspacesRoot = workspaces_root;
  // The wiring is this function's own copy, so its members can be moved out without touching the
  // caller's.
  o.Backend = std::move(wiring.Backend);
  o.ArtifactUploadURL = a.UploadPolicy.ArtifactUploadURL;
  o.ObservabilityUploadURL = a.UploadPolicy.ObservabilityUploadURL;
  o.CompletionWaiter = std::move(broker);
  o.RuntimeAPI = {std::move(wiring.Endpoint), std::move(wiring.DispatchToken)};
  o.MaxSubagents = a.RuntimePolicy.MaxSubagents;
  o.MaxConcurrentSubagents = a.RuntimePolicy.MaxConcurrentSubagents;
  o.EventReporter = std::move(wiring.Reporter);
  o.PauseController = std::move(wiring.Pause);
  o.Guidance = std::move(wiring.Guidance);
  return o;
}

EngineBuilder WorkflowEngineBuilder(std::shared_ptr<workflow::progress::Broker> broker,
                                    std::string workspaces_root) {
  return [broker = std::move(broker), root = std::move(workspaces_root)](
             const DispatchAssignment& a,
             EngineWiring wiring) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    // A failure of New returns here, before an adapter exists. The lambda is not mutable, so
    // broker and root cannot be moved out of its captures and stay there for the next call.
    QV_ASSIGN_OR_RETURN(
        workflow::engine::Engine engine,
        workflow::engine::New(WorkflowEngineOptions(a, std::move(wiring), broker, root)));
    return std::unique_ptr<bridge::DispatchEngine>(
        std::make_unique<WorkflowEngine>(std::move(engine)));
  };
}

}  // namespace qv::daemon::intake
