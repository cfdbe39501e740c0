// The engine bridge: runs one dispatch assignment through a freshly built engine while the
// dispatch holds a slot of the slot pool.
//
// Every way work arrives (WebSocket frames, HTTP polling, the queue directory, the local HTTP API,
// start-up recovery) ends in RunLocalDispatch or StartLocalDispatch. RunLocalDispatch runs on the
// caller's thread: it may wait in the pool for a free slot, and the engine runs the whole dispatch
// there. StartLocalDispatch holds no thread while it waits for a slot: the engine runs on a thread
// the caller starts once the slot is there, and the result goes to a callback. The slot is held
// for exactly the time the engine is built and run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "daemon/slots/pool.h"
#include "task/dispatch/assignment.h"
#include "workflow/engine/runtime_result.h"

namespace qv::daemon::bridge {

using task::dispatch::DispatchAssignment;
using workflow::engine::RuntimeResult;

// One dispatch's engine. The daemon's factory builds one per dispatch.
class DispatchEngine {
 public:
  virtual ~DispatchEngine() = default;
  // Runs the dispatch to its end on the caller's thread: its result, or why it failed. The
  // assignment (never null) is shared read-only for as long as the engine keeps it: an
  // assignment can be large, and the run holds it once.
  virtual Result<RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> assignment) = 0;
};

using EngineFactory =
    std::function<Result<std::unique_ptr<DispatchEngine>>(const DispatchAssignment&)>;

struct LocalDispatchOptions {
  // The file that holds the assignment; required.
  std::string AssignmentPath;
  // The assignment itself, shared with the engine; read from AssignmentPath when null.
  std::shared_ptr<const DispatchAssignment> Assignment;
  // Required.
  std::shared_ptr<slots::Pool> Slots;
  // A slot the caller already holds for this dispatch; reserved here when absent.
  slots::ReservationPtr Reservation;
  // Required.
  bridge::EngineFactory EngineFactory;
};

// Runs one dispatch. Refusals before a slot is involved, in this order: "assignment path is
// required", "slots pool is required", "engine factory is required", ReadAssignment's error,
// "dispatchId is required", an unsafe id (`unsafe tenantId "../x"`), and with a given
// reservation "reservation dispatch <r> does not match assignment <a>" (the reservation is then
// left to the caller). Without a reservation it waits in the pool (the context's error when ctx
// ends first; a slot that arrives once ctx has ended is given back with the same error). From
// then on the slot, given or taken, is released on every way out:
// "create engine: <cause>", "execute dispatch: <cause>" (no result is passed on with an error),
// or the engine's result.
Result<RuntimeResult> RunLocalDispatch(const Context& ctx, LocalDispatchOptions opts);

// Starts a task running body on a thread of its own; throws when it cannot.
using Spawner = std::function<void(std::function<void()> body)>;
using DispatchDone = std::function<void(Result<RuntimeResult>)>;

// RunLocalDispatch without a thread of the caller's while it waits for a slot: returns at once
// and calls done exactly once with what RunLocalDispatch would return. A refusal before the slot
// is answered on the calling thread; the slot wait ends on the thread that frees a slot or ends
// ctx (a ctx that ends while the dispatch waits leaves the wait: it never runs, also when a slot
// is handed over as ctx ends, which goes straight back); the engine is
// built and run inside a task started with spawn, which also calls done. A spawn that throws
// releases the slot and fails the dispatch with "start dispatch task: <what>".
void StartLocalDispatch(const Context& ctx, LocalDispatchOptions opts, Spawner spawn,
                        DispatchDone done);

// Reads an assignment file: "read assignment: <cause>", "decode assignment: <cause>".
Result<DispatchAssignment> ReadAssignment(std::string_view path);

}  // namespace qv::daemon::bridge
