#include "daemon/intake/intake.h"

#include <chrono>
#include <future>
#include <memory>

#include "base/crash_point.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/log.h"
#include "daemon/intake/task_runner.h"
#include "daemon/assignment/queue.h"
#include "task/dispatch/safe_id.h"
#include "record/recoveryplan/recovery.h"

namespace qv::daemon::intake {

namespace fs = base::fs;
namespace log = base::log;
using qv::daemon::assignment::LocalQueue;

Status ClaimAndExecute(const Context& ctx, const DispatchDeps& deps) {
  auto [release, admitted] = deps.State->EnterIngress();
  if (!admitted) return Ok();
  const IngressHold hold{release};
  // Claimed from only while the directory at the queue's path is the one held: a queue removed or
  // replaced under the daemon may be another daemon's, which would requeue a claim made here.
  if (!deps.State->AssignmentQueueHeld()) return Ok();
  const LocalQueue queue(deps.State->Cfg().AssignmentQueueDir);
  QV_ASSIGN_OR_RETURN(auto claim, queue.Claim(ctx));
  if (!claim) return Ok();
  const DispatchAssignment& a = claim->Assignment;
  const task::dispatch::LocalDispatchRef ref{a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
  // The claim keeps its path and name; the run takes the assignment over.
  auto run = ExecuteAssignment(ctx, deps, claim->Path, std::move(claim->Assignment));
  base::CrashPoint("queue.executed");
  // The claim is marked only while the queue is still held: a file of its name in a directory that
  // took the queue's place is not this run's to settle. Once marked, the attempt is settled as a
  // start would settle it.
  auto mark = [&](bool done) -> Status {
    if (!deps.State->AssignmentQueueHeld()) {
      return Fail(
          Errorf("assignment queue {} is no longer held by this daemon: claim {} left as "
                 "it is",
                 queue.Dir(), claim->Path));
    }
    Status st = done ? queue.MarkDone(*claim) : queue.MarkFailed(*claim);
    if (st && deps.Settled) deps.Settled->Settled(ref, false);
    return st;
  };
  if (!run) {
    // A dispatch cut short by the daemon's stop keeps its claim, as one a crash interrupted does:
    // its attempt is left to start-up recovery rather than marked as failed work. So does one
    // whose failure could not be recorded: its ledger does not say failed.
    if (!ctx.Done() && !LeftForRecovery(run.error())) {
      if (Status st = mark(false); !st) log::Printf("assignment loop: {}", st.error().Message());
    }
    return Fail(run.error());
  }
  return mark(true);
}

void RunAssignmentLoop(const Context& ctx, const DispatchDeps& deps) {
  const config::Config& cfg = deps.State->Cfg();
  const LocalQueue queue(cfg.AssignmentQueueDir);
  if (auto recovered = queue.RecoverClaims(cfg.WorkspaceRoot); !recovered) {
    log::Printf("assignment loop: {}", recovered.error().Message());
  }
  const base::Duration period = cfg.AssignmentPollInterval > base::Duration::zero()
                                    ? cfg.AssignmentPollInterval
                                    : std::chrono::seconds(1);
  auto next = std::chrono::steady_clock::now();
  // A shortage of resources that fails every tick in the same way (the queue directory cannot be
  // opened while descriptors run short) is logged once, not every tick; every other failure is
  // logged each time, since each is a dispatch of its own.
  std::string last_shortage;
  while (!ctx.Done()) {
    RunTask("assignment loop", [&] {
      Status st = ClaimAndExecute(ctx, deps);
      if (st || ctx.Done() || !fs::IsTransient(st.error())) {
        last_shortage.clear();
        if (!st && !ctx.Done()) log::Printf("assignment loop: {}", st.error().Message());
        return;
      }
      std::string failure = st.error().Message();
      if (failure != last_shortage) log::Printf("assignment loop: {}", failure);
      last_shortage = std::move(failure);
    });
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // one tick waits at most; the rest are dropped
    if (ctx.WaitFor(next - now)) return;
  }
}

Status LocalStarter::StartLocalDispatch(const Context& ctx, std::string_view body) {
  std::promise<Status> ended;
  auto out = ended.get_future();
  StartLocalDispatchAsync(ctx, body, [&ended](Status st) { ended.set_value(std::move(st)); });
  return out.get();
}

void LocalStarter::StartLocalDispatchAsync(const Context& ctx, std::string_view body,
                                           qv::daemon::localapi::StartDone done) {
  auto [release, admitted] = deps_.State->EnterIngress();
  if (!admitted) {
    return done(Fail(deps_.State->WorkspaceRootHeld()
                         ? qv::daemon::localapi::kErrDraining
                         : qv::daemon::localapi::kErrWorkspaceRootNotHeld));
  }
  // The ingress token and the id's claim are held until the dispatch has ended.
  struct Held {
    workgate::Release Release;
    RunningClaim Claim;
    ~Held() {
      if (Release) Release();
    }
  };
  auto hold = std::make_shared<Held>();
  hold->Release = std::move(release);
  auto before = [&]() -> Result<std::pair<DispatchAssignment, std::string>> {
    QV_ASSIGN_OR_RETURN(DispatchAssignment a, task::dispatch::DecodeAssignment(body),
                        "decode assignment");
    if (a.DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
    QV_RETURN_IF_ERROR(task::dispatch::CheckAssignmentIDs(a));
    // Before anything of the start is stored: a running dispatch of the same id keeps its own.
    QV_ASSIGN_OR_RETURN(hold->Claim, deps_.State->ClaimRunning(a.DispatchID));
    // The attempt tree first: once anything of the start is stored, start-up recovery finds the
    // attempt and carries it through. An assignment that cannot have a tree (an id it lacks)
    // cannot be recovered either; it still runs, so that its run reports what is wrong.
    if (auto published =
            record::recoveryplan::PublishAttempt(ctx, deps_.State->Cfg().WorkspaceRoot, a);
        !published) {
      log::Printf("local start dispatch={}: {}", a.DispatchID, published.error().Message());
    }
    QV_ASSIGN_OR_RETURN(std::string path, WriteAssignment(body, a));
    return std::pair{std::move(a), std::move(path)};
  };
  auto ready = before();
  if (!ready) return done(Fail(ready.error()));
  auto& [a, path] = *ready;
  const std::string id = a.DispatchID;
  const task::dispatch::LocalDispatchRef ref{a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
  StartAssignment(
      ctx, deps_, path, std::move(a), ExecuteExtras{.IDClaimed = true},
      [this, id](std::function<void()> body) { tasks_.Go("local start " + id, std::move(body)); },
      [hold = std::move(hold), done = std::move(done), settled = deps_.Settled, ref,
       id](Result<bridge::RuntimeResult> run) mutable {
        // A local start keeps no outcome beyond its ledger: one the ledger holds is settled. Told
        // while the id is still claimed.
        if (settled && (run || !LeftForRecovery(run.error()))) settled->Settled(ref, false);
        hold.reset();
        // A run the daemon's stop cut short has not ended: the caller learns that it is left for
        // the next start, not that it was carried through. One left for start-up recovery
        // otherwise ended and was accepted all the same; its outcome is not known yet, and an
        // error answer would tell one.
        if (!run && CutShortByStop(run.error())) {
          return done(Fail(Error::Make<qv::daemon::localapi::DispatchLeftForNextStartError>(id)));
        }
        if (!run && !LeftForRecovery(run.error())) return done(Fail(run.error()));
        done(Ok());
      });
}

Result<std::string> LocalStarter::WriteAssignment(std::string_view body,
                                                  const DispatchAssignment& a) const {
  // The id names the file: one that is not a plain path segment never reaches the file system.
  QV_RETURN_IF_ERROR(task::dispatch::CheckSafeID("dispatchId", a.DispatchID));
  const std::string dir = fs::Join(deps_.State->Cfg().WorkspaceRoot, kLocalAssignmentsDir);
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode), "create local assignment dir");
  const std::string path = fs::Join(dir, StoredAssignmentName(a.DispatchID, a.Attempt));
  std::string data(body);
  data += '\n';
  QV_RETURN_IF_ERROR(WriteStoredAssignment(path, data), "write local assignment");
  return path;
}

}  // namespace qv::daemon::intake
