// The dispatch engine of the daemon: per dispatch, the workflow engine built over the agent
// backend and token the engine factory made, and handed to the bridge.
//
// Thread-safety: the builder may be called from any task; each engine serves one dispatch on the
// task that runs it.
#pragma once

#include <memory>
#include <string>

#include "daemon/intake/dispatch_run.h"
#include "workflow/engine/engine.h"
#include "workflow/progress/broker.h"

namespace qv::daemon::intake {

// Builds the workflow engine of one dispatch: workspaces_root, the wiring's backend, its endpoint
// and token as the runtime API, the broker as completion waiter, the assignment's artifact and
// observability upload URLs and its policy's subagent limits. The bridge sees the engine's error
// alone when a dispatch ends with one. Errors: New's, unchanged.
EngineBuilder WorkflowEngineBuilder(std::shared_ptr<workflow::progress::Broker> broker,
                                    std::string workspaces_root);

// The engine options the builder passes to New (for tests).
workflow::engine::EngineOptions WorkflowEngineOptions(
    const DispatchAssignment& a, EngineWiring wiring,
    std::shared_ptr<workflow::progress::Broker> broker, const std::string& workspaces_root);

}  // namespace qv::daemon::intake
