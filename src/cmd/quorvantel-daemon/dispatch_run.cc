/*
 * Takes one dispatch through a fixed order: derive a cancellable context, record the start, run
 * the bridge inside runTask, record the end, then drop the cancel function and end the context.
 * The outcome leaves the task through one optional, filled by the bridge call or by the fault
 * branch.
 */
#include "cmd/quorvantel-daemon/dispatch_run.h"

#include <optional>

#include "base/log.h"
#include "cmd/quorvantel-daemon/task_runner.h"

namespace qv::cmd::daemon {

namespace log = base::log;

bridge::EngineFactory unavailableEngineFactory() {
  return [](const DispatchAssignment&) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    return Fail(kErrEngineUnavailable);
  };
}

Result<bridge::RuntimeResult> executeAssignment(const Context& ctx, const dispatchDeps& deps,
                                                const std::string& assignment_path,
                                                const DispatchAssignment& assignment) {
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  const std::string& id = assignment.DispatchID;
  daemonState* table = deps.State.get();
  if (table != nullptr) {
    log::Printf("dispatch state=ASSIGNED dispatchId={}", id);
    table->mark(assignment, "assigned");
    // Registered before the run starts, so the table can cancel it from its first moment.
    table->setCancel(id, cancel);
    log::Printf("dispatch state=RUNNING dispatchId={}", id);
    table->mark(assignment, "running");
  }

  std::optional<Result<bridge::RuntimeResult>> out;
  const std::optional<std::string> fault = runTask("dispatch " + id, [&] {
    bridge::LocalDispatchOptions o;
    o.AssignmentPath = assignment_path;
    o.Assignment = assignment;
    o.Slots = deps.Slots;
    o.EngineFactory = deps.Engines;
    out.emplace(bridge::RunLocalDispatch(run_ctx, std::move(o)));
  });
  // A fault means the call may have left out empty, so an error is stored before the final
  // dereference.
  if (fault) {
    out.emplace(Fail(Error::New("execute dispatch: unexpected failure: " + *fault)));
    if (table != nullptr) table->mark(assignment, "failed");
  } else if (table != nullptr) {
    if (!*out) {
      // Tells a cancellation from a genuine failure. This works only because our own cancel()
      // comes later; called earlier, it would make each failure look cancelled.
      if (run_ctx.Done()) {
        log::Printf("dispatch state=CANCELLED dispatchId={}", id);
        table->mark(assignment, "cancelled");
      } else {
        log::Printf("dispatch state=FAILED dispatchId={} error={}", id, out->error().Message());
        table->mark(assignment, "failed");
      }
    } else {
      log::Printf("dispatch state={} dispatchId={}", (*out)->State, id);
      table->mark(assignment, (*out)->State);
    }
  }
  if (table != nullptr) table->clearCancel(id);
  cancel();
  return std::move(*out);
}

}  // namespace qv::cmd::daemon
