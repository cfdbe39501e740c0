// How the daemon runs one admitted dispatch, and the dispatch engine of this build.
//
// Every intake (the queue directory, a local start) hands its dispatch to executeAssignment,
// which records it in the dispatch table ("assigned", "running", then its final state),
// registers its cancel function for the time it runs, and runs it through the engine bridge,
// which holds a slot of the pool while the engine works.
//
// This build links no dispatch engine yet: unavailableEngineFactory fails every dispatch with
// kErrEngineUnavailable, so a dispatch ends "failed" with that reason.
//
// Thread-safety: executeAssignment runs on the caller's task and blocks until the dispatch ends;
// concurrent calls for different dispatches are safe (the table and the pool guard themselves).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/quorvantel-daemon/daemon_state.h"
#include "daemon/bridge/bridge.h"
#include "daemon/slots/pool.h"

namespace qv::cmd::daemon {

namespace bridge = qv::daemon::bridge;
namespace slots = qv::daemon::slots;

inline constexpr Sentinel kErrEngineUnavailable{"dispatch engine is not available in this build"};

// Fails every call with kErrEngineUnavailable.
bridge::EngineFactory unavailableEngineFactory();

// What every dispatch of the process shares. All members are set by the entry point.
struct dispatchDeps {
  std::shared_ptr<slots::Pool> Slots;
  std::shared_ptr<daemonState> State;  // may be null: nothing is recorded or logged
  bridge::EngineFactory Engines;
};

// Runs one dispatch to its end under a context derived from ctx (cancelled by the table's cancel
// function or when ctx ends). The table shows "assigned", "running", then the result's state, or
// "cancelled" / "failed" when the bridge fails (cancelled when the derived context had ended). An
// exception escaping the run marks the dispatch "failed" and becomes the error
// "execute dispatch: unexpected failure: <what>". Bridge errors are returned unchanged.
Result<bridge::RuntimeResult> executeAssignment(const Context& ctx, const dispatchDeps& deps,
                                                const std::string& assignment_path,
                                                const DispatchAssignment& assignment);

}  // namespace qv::cmd::daemon
