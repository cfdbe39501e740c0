#include "daemon/bridge/bridge.h"

#include <exception>

#include "base/fs.h"
#include "base/scope_guard.h"
#include "task/dispatch/safe_id.h"

namespace qv::daemon::bridge {

namespace {

// An engine or factory that throws fails the dispatch instead of the thread that runs it.
template <class F>
auto Guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(Errorf("unexpected exception: {}", e.what()));
  } catch (...) {
    return Fail(Error::New("unexpected exception"));
  }
}

}  // namespace

Result<DispatchAssignment> ReadAssignment(std::string_view path) {
  QV_ASSIGN_OR_RETURN(std::string data, base::fs::ReadFile(path), "read assignment");
  // DecodeAssignment names its failures "decode assignment: <cause>".
  return task::dispatch::DecodeAssignment(data);
}

namespace {

using SharedAssignment = std::shared_ptr<const DispatchAssignment>;

// The refusals before a slot is involved; the assignment to run otherwise.
Result<SharedAssignment> Admit(const LocalDispatchOptions& opts) {
  if (opts.AssignmentPath.empty()) return Fail(Error::New("assignment path is required"));
  if (!opts.Slots) return Fail(Error::New("slots pool is required"));
  if (!opts.EngineFactory) return Fail(Error::New("engine factory is required"));
  SharedAssignment assignment = opts.Assignment;
  if (!assignment) {
    QV_ASSIGN_OR_RETURN(DispatchAssignment read, ReadAssignment(opts.AssignmentPath));
    assignment = std::make_shared<const DispatchAssignment>(std::move(read));
  }
  if (assignment->DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  QV_RETURN_IF_ERROR(task::dispatch::CheckAssignmentIDs(*assignment));
  if (opts.Reservation && opts.Reservation->DispatchID() != assignment->DispatchID) {
    return Fail(Errorf("reservation dispatch {} does not match assignment {}",
                       opts.Reservation->DispatchID(), assignment->DispatchID));
  }
  return assignment;
}

// A slot that arrives from the pool's wait as its context ends (the grant and the cancel race) is
// given back at once: nothing runs for a dispatch whose context has ended. The context's error
// then, as if the wait had lost.
Status KeepArrivedSlot(const Context& ctx, const slots::ReservationPtr& reservation) {
  if (!ctx.Done()) return Ok();
  reservation->Release();
  return Fail(*ctx.Err());
}

// Builds and runs the engine while the slot is held, releasing it on every way out.
Result<RuntimeResult> RunHolding(const Context& ctx, const EngineFactory& factory,
                                 const SharedAssignment& assignment,
                                 slots::ReservationPtr reservation) {
  // Releases the slot on every way out of the run, exceptions included.
  base::ScopeGuard release([r = std::move(reservation)] { r->Release(); });
  auto engine = Guarded([&] { return factory(*assignment); });
  if (!engine) return Fail(engine.error().Wrap("create engine"));
  if (!*engine) return Fail(Error::New("create engine: factory returned no engine"));
  auto result = Guarded([&] { return (*engine)->ExecuteDispatch(ctx, assignment); });
  if (!result) return Fail(result.error().Wrap("execute dispatch"));
  return result;
}

}  // namespace

Result<RuntimeResult> RunLocalDispatch(const Context& ctx, LocalDispatchOptions opts) {
  QV_ASSIGN_OR_RETURN(SharedAssignment assignment, Admit(opts));
  slots::ReservationPtr reservation = opts.Reservation;
  if (!reservation) {
    QV_ASSIGN_OR_RETURN(reservation, opts.Slots->Reserve(ctx, assignment->DispatchID));
    QV_RETURN_IF_ERROR(KeepArrivedSlot(ctx, reservation));
  }
  return RunHolding(ctx, opts.EngineFactory, assignment, std::move(reservation));
}

void StartLocalDispatch(const Context& ctx, LocalDispatchOptions opts, Spawner spawn,
                        DispatchDone done) {
  auto assignment = Admit(opts);
  if (!assignment) return done(Fail(assignment.error()));
  const std::string id = (*assignment)->DispatchID;
  auto run = [ctx, factory = std::move(opts.EngineFactory), a = std::move(*assignment),
              spawn = std::move(spawn), done](Result<slots::ReservationPtr> reserved) mutable {
    if (!reserved) return done(Fail(reserved.error()));
    slots::ReservationPtr reservation = std::move(*reserved);
    try {
      spawn(
          [ctx, factory, a, reservation, done] { done(RunHolding(ctx, factory, a, reservation)); });
    } catch (const std::exception& e) {
      reservation->Release();
      done(Fail(Errorf("start dispatch task: {}", e.what())));
    }
  };
  if (opts.Reservation) return run(std::move(opts.Reservation));
  opts.Slots->ReserveAsync(
      ctx, id, [ctx, run = std::move(run)](Result<slots::ReservationPtr> reserved) mutable {
        if (reserved) {
          if (Status kept = KeepArrivedSlot(ctx, *reserved); !kept) reserved = Fail(kept.error());
        }
        run(std::move(reserved));
      });
}

}  // namespace qv::daemon::bridge
