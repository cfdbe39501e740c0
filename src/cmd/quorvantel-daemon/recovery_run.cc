/*
 * Takes up the dispatches an earlier daemon process left on disk. prepareRecoveryOnce comes first:
 * it scans the workspace, shows the dispatches in the daemon's state and opens ingress at once if
 * none has to run again. runRecoveryOnce then applies the decisions on worker threads, while its
 * own thread waits until enough resumed dispatches hold a slot and opens ingress for new work.
 * Results that are due are published through the sender. Ingress may be opened several times on
 * these paths, so finishRecovery has to accept repeated calls.
 */
#include "cmd/quorvantel-daemon/recovery_run.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "cmd/quorvantel-daemon/recovered_results.h"
#include "cmd/quorvantel-daemon/redact.h"
#include "cmd/quorvantel-daemon/task_runner.h"
#include "daemon/updater/errors.h"
#include "runtime/engine/managed_uploader.h"
#include "runtime/upload/client.h"

namespace qv::cmd::daemon {

namespace log = base::log;

namespace {

// The actions that run the dispatch again: each holds a slot and counts towards opening ingress.
bool resumesDispatch(std::string_view action) {
  return action == recovery::kActionRestartPrepare || action == recovery::kActionResumeAgent;
}

// These decisions do not count towards opening ingress. Once one is applied, the handler in
// runRecoveryOnce publishes its result.
bool publishesResult(std::string_view action) {
  return action == recovery::kActionResumeUpload || action == recovery::kActionPublishResult;
}

void logDecisionFailure(const recovery::Decision& d, std::string_view cause) {
  log::Print(redactSecrets(
      fmt::format("recover dispatch={} action={}: {}", d.Ref.DispatchID, d.Action, cause)));
}

// Remembers which dispatches are ready (hold their slot or have failed) and signals each once.
class readySignal {
 public:
  // With nothing to resume the count is 0, and the channel still gets room for one.
  explicit readySignal(size_t capacity) : ready_(std::max<size_t>(capacity, 1)) {}
  void operator()(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      // A dispatch may signal twice, first with its slot and again when it fails later. Counted
      // twice, with a target of 2, it would open ingress while the second dispatch still has no
      // slot.
      if (!seen_.insert(id).second) return;
    }
    // Large enough for every resumable dispatch, so this never waits.
    ready_.TrySend(1);
  }
  const Chan<int>& chan() const { return ready_; }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  Chan<int> ready_;
};

// Whatever way the run ends (an exception included), ingress is open and the activity released
// afterwards.
class recoveryEnd {
 public:
  recoveryEnd(daemonState* state, workgate::Release release)
      : state_(state), release_(std::move(release)) {}
  ~recoveryEnd() {
    // Ingress opens before the activity is released. Either part may be missing: the state can be
    // null and the release empty.
    if (state_ != nullptr) state_->finishRecovery();
    if (release_) release_();
  }
  recoveryEnd(const recoveryEnd&) = delete;
  recoveryEnd& operator=(const recoveryEnd&) = delete;

 private:
  daemonState* state_;
  workgate::Release release_;
};

}  // namespace

std::vector<recovery::Decision> prepareRecoveryOnce(daemonState* state,
                                                    const config::Config& cfg) {
  recovery::Options opts;
  opts.WorkspacesRoot = cfg.WorkspaceRoot;
  auto decisions = recovery::ScanDispatches(opts);
  if (!decisions) {
    log::Print(redactSecrets("recovery scan: " + decisions.error().Message()));
    // A failed scan must not keep the daemon closed. The empty list returned here leaves
    // runRecoveryOnce nothing to apply.
    if (state != nullptr) state->finishRecovery();
    return {};
  }
  if (state == nullptr) return std::move(*decisions);
  // Ingress waits only for resumed dispatches to take their slots; with none to resume it opens
  // before the local API serves, so a request right after the start is not refused.
  if (std::ranges::none_of(*decisions,
                           [](const recovery::Decision& d) { return resumesDispatch(d.Action); })) {
    state->finishRecovery();
  }
  for (const recovery::Decision& d : *decisions) {
    auto assignment = recovery::LoadAssignment(cfg.WorkspaceRoot, d.Ref);
    // Without its assignment the dispatch cannot be shown, but its decision stays in the list and
    // is still applied.
    if (!assignment) continue;
    // Work still to be done shows as recovering; other decisions show the state the scan found.
    const bool recovering = resumesDispatch(d.Action) || publishesResult(d.Action);
    state->mark(*assignment,
                recovering ? RunState(protocol::dispatch::kRunStateRecovering) : d.State);
  }
  return std::move(*decisions);
}

Status daemonRecoveryExecutor::ExecuteRecoveredDispatch(const Context& ctx,
                                                        const DispatchAssignment& assignment,
                                                        const recovery::Decision& /*decision*/) {
  // The claim comes before the slot, so a dispatch that cannot be claimed fails without having
  // held one.
  const Status claimed =
      claim ? claim(ctx, cfg, assignment) : claimLocalRecovery(ctx, cfg, assignment);
  if (!claimed) return Fail(claimed.error().Wrap("claim local recovery"));

  QV_ASSIGN_OR_RETURN(slots::ReservationPtr reservation,
                      deps.Slots->Reserve(ctx, assignment.DispatchID));
  // Whatever becomes of the run (a fault included), the slot is free once it has returned; the
  // bridge normally gives it back first, and a second release does nothing.
  const std::unique_ptr<slots::Reservation, void (*)(slots::Reservation*)> give_back(
      reservation.get(), [](slots::Reservation* r) { r->Release(); });
  // Signals only once the slot is held. Any earlier, ingress could open and new work could take
  // the slot first.
  if (onReserved) onReserved(assignment.DispatchID);

  const recovery::LocalDispatchRef ref{assignment.TenantID, assignment.WorkitemID,
                                       assignment.DispatchID, assignment.Attempt};
  QV_ASSIGN_OR_RETURN(const std::string path, recovery::AssignmentPath(cfg.WorkspaceRoot, ref));

  // Both ways get the reservation made above, so the run works under the slot this dispatch
  // already holds.
  Result<bridge::RuntimeResult> result =
      run ? run(ctx, path, assignment, reservation)
          : executeAssignment(ctx, deps, path, assignment, executeExtras{.Reservation = reservation});
  // Publishing needs no slot, so it is free for other work before the result is sent.
  reservation->Release();
  if (!resultSender) return result ? Ok() : Status(Fail(result.error()));

  std::optional<Error> exec_err;
  if (!result) exec_err = result.error();
  // A run that failed is published as well, with its error and an empty result.
  const Status published = publishRecoveredResult(
      resultSender.get(), exec_err, cfg, assignment, result ? *result : bridge::RuntimeResult{});
  if (!published) {
    // Joined, so that the failure to publish does not hide why the run failed.
    if (exec_err) return Fail(qv::daemon::updater::JoinErrors({*exec_err, published.error()}));
    return published;
  }
  return exec_err ? Status(Fail(*exec_err)) : Ok();
}

Status daemonRecoveryUploader::ResumeUpload(const Context& ctx,
                                            const recovery::LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(DispatchAssignment a, recovery::LoadAssignment(cfg.WorkspaceRoot, ref));
  const std::string& url = a.UploadPolicy.ArtifactUploadURL;
  // An assignment without an upload URL has nothing to upload to, which counts as success.
  if (url.empty()) return Ok();
  runtime::engine::ManagedUploader uploader;
  uploader.WorkspacesRoot = cfg.WorkspaceRoot;
  uploader.Client = std::make_shared<runtime::upload::HTTPClient>(url);
  return uploader.ResumeUpload(ctx, ref);
}

void openIngressAfterRecoveryReady(const Context& ctx, daemonState* state, size_t target,
                                   const Chan<int>& ready, const Chan<int>& done) {
  // Returns after target signals, or sooner if the workers are done or ctx ends. A target of 0
  // opens ingress at once.
  for (size_t got = 0; got < target;) {
    const int which = Select(ctx, ready, done);
    if (which != 0) break;  // done closed, or ctx ended
    // Select only tells which channel is ready; the signal is taken and counted here.
    if (ready.TryRecv()) ++got;
  }
  if (state != nullptr) state->finishRecovery();
}

void runRecoveryWorkers(const std::vector<recovery::Decision>& decisions, int64_t workers,
                        const std::function<void(const recovery::Decision&)>& handle) {
  // An empty list has to leave here, because the clamp below would otherwise get an upper bound of
  // 0 under its lower bound of 1.
  if (decisions.empty() || !handle) return;
  const size_t n = static_cast<size_t>(
      std::clamp<int64_t>(workers, 1, static_cast<int64_t>(decisions.size())));
  // Each worker takes the next decision in list order when it is free: resumable dispatches get no
  // priority, and one that runs keeps its worker until it ends.
  std::atomic<size_t> next{0};
  // Declared after next, so the threads are joined before the counter goes away. The function
  // therefore returns only when every decision has been handled.
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      // The atomic increment gives each index to one worker. handle must not throw, since an
      // exception leaving a thread ends the process.
      for (size_t k = next++; k < decisions.size(); k = next++) handle(decisions[k]);
    });
  }
}

void runRecoveryOnce(const Context& ctx, const recoveryDeps& deps,
                     const std::vector<recovery::Decision>& decisions) {
  daemonState* state = deps.Dispatch.State.get();
  // Declared first and so destroyed last, after the workers have been joined. It also covers the
  // early return below.
  const recoveryEnd end(state, deps.Gate ? deps.Gate->BeginActivity("recovery") : nullptr);
  if (decisions.empty()) return;

  const size_t resumable = static_cast<size_t>(std::ranges::count_if(
      decisions, [](const recovery::Decision& d) { return resumesDispatch(d.Action); }));
  const int64_t limit = deps.Dispatch.Slots->Limit();
  // No more dispatches than there are slots can hold one at a time. With 2 slots and 5 to resume,
  // ingress waits for 2; with 4 slots and 1 to resume, for 1.
  const size_t target = std::min(static_cast<size_t>(std::max<int64_t>(limit, 0)), resumable);
  auto ready = std::make_shared<readySignal>(resumable);

  daemonRecoveryUploader uploader;
  uploader.cfg = deps.Cfg;
  daemonRecoveryExecutor executor;
  executor.cfg = deps.Cfg;
  executor.deps = deps.Dispatch;
  executor.resultSender = deps.Sender;
  executor.onReserved = [ready](const std::string& id) { (*ready)(id); };
  executor.claim = deps.Claim;
  executor.run = deps.Run;
  recovery::Options opts;
  opts.WorkspacesRoot = deps.Cfg.WorkspaceRoot;
  // Plain pointers to locals that all workers share. They are filled in before the workers start
  // and must outlive them.
  opts.Uploader = &uploader;
  opts.Executor = &executor;

  auto handle = [&](const recovery::Decision& d) {
    std::optional<Error> failed;
    const std::optional<std::string> fault = runTask("recover dispatch " + d.Ref.DispatchID, [&] {
      if (Status st = recovery::ApplyDecision(ctx, opts, d); !st) {
        failed = st.error();
        return;
      }
      // Resumed dispatches stop here, because the executor has already published their result.
      if (!publishesResult(d.Action)) return;
      auto assignment = recovery::LoadAssignment(deps.Cfg.WorkspaceRoot, d.Ref);
      if (!assignment) {
        log::Print(redactSecrets(fmt::format("recover dispatch={} load result assignment: {}",
                                             d.Ref.DispatchID, assignment.error().Message())));
        // The failure is logged here and failed stays unset, so it is not reported a second time
        // below.
        return;
      }
      auto recovered = publishRecoveredUploadResult(deps.Sender.get(), deps.Cfg, *assignment);
      if (!recovered) {
        log::Print(redactSecrets(fmt::format("recover dispatch={} publish upload result: {}",
                                             d.Ref.DispatchID, recovered.error().Message())));
        return;
      }
      // Replaces the recovering state that prepareRecoveryOnce showed.
      if (state != nullptr) state->mark(*assignment, *recovered);
    });
    if (fault) failed = Error::New("unexpected failure: " + *fault);
    if (!failed) return;
    logDecisionFailure(d, failed->Message());
    // A resumable dispatch that failed before or after taking its slot must not keep ingress
    // closed.
    if (resumesDispatch(d.Action)) (*ready)(d.Ref.DispatchID);
  };

  // Closed and never sent to: a closed channel stays readable, so both the wait for ingress and
  // the final wait below see the end.
  Chan<int> done(1);
  std::jthread workers([&] {
    runTask("recovery workers", [&] { runRecoveryWorkers(decisions, limit, handle); });
    // Stands outside the task so that it also runs after a fault there. Without it the final wait
    // would never end.
    done.Close();
  });
  openIngressAfterRecoveryReady(ctx, state, target, ready->chan(), done);
  // Waits on a background context because ctx may have ended already, while the workers still use
  // this function's locals.
  done.Recv(Context::Background());
  workers.join();
}

}  // namespace qv::cmd::daemon
