#include "daemon/recoveryrun/recovery_run.h"

#include <algorithm>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/recoveryrun/recovered_results.h"
#include "daemon/serversession/redact.h"
#include "daemon/intake/task_runner.h"
#include "daemon/assignment/queue.h"
#include "host/updater/errors.h"
#include "task/capsule/layout.h"
#include "workflow/engine/managed_uploader.h"
#include "record/upload/client.h"

namespace qv::daemon::recoveryrun {

namespace log = base::log;
namespace fs = base::fs;
using qv::daemon::assignment::LocalQueue;
using queueClaim = qv::daemon::assignment::Claim;

namespace {

// Stored assignments are small; anything larger is not one of ours.
constexpr uint64_t kMaxStoredAssignmentBytes = uint64_t{64} << 20;

// The actions that run the dispatch again: each holds a slot and counts towards opening ingress.
bool resumesDispatch(std::string_view action) {
  return action == recoveryplan::kActionRestartPrepare ||
         action == recoveryplan::kActionResumeAgent;
}

bool publishesResult(std::string_view action) {
  return action == recoveryplan::kActionResumeUpload ||
         action == recoveryplan::kActionPublishResult;
}

// The actions of an attempt that ended otherwise than completed (failed, blocked, timed out,
// cancelled): its outcome is published again from its tree, as a completed one's is.
bool publishesFinished(std::string_view action) {
  return action == recoveryplan::kActionReconcile || action == recoveryplan::kActionSkipCancelled;
}

// The newest attempt of each dispatch among the decisions. The outbox keeps one outcome per
// dispatch: an older attempt's must never replace the newer one's.
std::map<std::tuple<std::string, std::string, std::string>, int64_t> newestAttempts(
    const std::vector<recoveryplan::Decision>& decisions) {
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> out;
  for (const recoveryplan::Decision& d : decisions) {
    int64_t& n = out[{d.Ref.TenantID, d.Ref.WorkitemID, d.Ref.DispatchID}];
    n = std::max(n, d.Ref.Attempt);
  }
  return out;
}

// The actions of a settled attempt: carrying them out writes nothing into its tree.
bool leavesTree(std::string_view action) {
  return action == recoveryplan::kActionPublishResult ||
         action == recoveryplan::kActionSkipCancelled || action == recoveryplan::kActionReconcile;
}

void logDecisionFailure(const recoveryplan::Decision& d, std::string_view cause) {
  log::Print(serversession::redactSecretAndURLs(
      fmt::format("recover dispatch={} action={}: {}", d.Ref.DispatchID, d.Action, cause)));
}

bool namesAttempt(const DispatchAssignment& a, const recoveryplan::LocalDispatchRef& ref) {
  return a.TenantID == ref.TenantID && a.WorkitemID == ref.WorkitemID &&
         a.DispatchID == ref.DispatchID && a.Attempt == ref.Attempt;
}

// The queue claims on disk; none when the directory cannot be listed (logged).
std::vector<queueClaim> queueClaims(const config::Config& cfg) {
  auto claims = LocalQueue(cfg.AssignmentQueueDir).Claimed();
  if (!claims) {
    log::Print(
        serversession::redactSecretAndURLs("recovery queue claims: " + claims.error().Message()));
    return {};
  }
  return std::move(*claims);
}

const queueClaim* claimOf(const std::vector<queueClaim>& claims,
                          const recoveryplan::LocalDispatchRef& ref) {
  for (const queueClaim& c : claims) {
    if (namesAttempt(c.Assignment, ref)) return &c;
  }
  return nullptr;
}

// For an attempt tree whose own copy of its assignment cannot be read: the stored assignment that
// started it (its queue claim, or the copy kept of a server's or a local start's assignment) is
// written back into the tree, so that the attempt is settled like any other instead of being given
// up. Returns the assignment, or `cause` when no stored assignment names this attempt.
Result<DispatchAssignment> restoreAssignment(const config::Config& cfg,
                                             const std::vector<queueClaim>& claims,
                                             const recoveryplan::LocalDispatchRef& ref,
                                             const Error& cause) {
  std::optional<DispatchAssignment> found;
  std::string source;
  if (const queueClaim* c = claimOf(claims, ref)) {
    found = c->Assignment;
    source = c->Path;
  }
  const std::string name = intake::storedAssignmentName(ref.DispatchID, ref.Attempt);
  for (std::string_view dir : {intake::kServerAssignmentsDir, intake::kLocalAssignmentsDir}) {
    if (found) break;
    const std::string path = fs::Join(cfg.WorkspaceRoot, dir, name);
    auto data = fs::ReadFile(path, kMaxStoredAssignmentBytes);
    if (!data) continue;
    auto a = task::dispatch::DecodeAssignment(*data);
    if (!a || !namesAttempt(*a, ref)) continue;
    found = std::move(*a);
    source = path;
  }
  if (!found) return Fail(cause);
  QV_RETURN_IF_ERROR(recoveryplan::PublishAttempt(cfg.WorkspaceRoot, *found), "restore assignment");
  log::Print(serversession::redactSecretAndURLs(
      fmt::format("recovery restored assignment dispatchId={} from={}", ref.DispatchID, source)));
  return std::move(*found);
}

// What becomes of the queue claim of a dispatch that start-up recovery handled: what the queue
// loop would have made of it. A dispatch that ran to an end, whatever its result, or whose attempt
// had ended before, is ".done"; one that could not be carried through is ".failed"; one left for
// the next start (its claim at the server refused, its upload still failing, the daemon stopping,
// its outcome not recorded in its ledger) keeps its claim.
enum class claimEnd { kKeep, kDone, kFailed };

claimEnd claimEndFor(std::string_view action, bool failed, bool ran, bool left) {
  if (failed && left) return claimEnd::kKeep;
  if (action == recoveryplan::kActionRestartPrepare || action == recoveryplan::kActionResumeAgent) {
    if (!ran) return claimEnd::kKeep;
    return failed ? claimEnd::kFailed : claimEnd::kDone;
  }
  if (action == recoveryplan::kActionResumeUpload)
    return failed ? claimEnd::kKeep : claimEnd::kDone;
  if (action == recoveryplan::kActionRepairCorrupt) return claimEnd::kFailed;
  return claimEnd::kDone;
}

// True when the claim is settled as `end` says (kept counts as not settled).
bool settleClaim(const config::Config& cfg, const queueClaim& claim, claimEnd end) {
  if (end == claimEnd::kKeep) return false;
  const LocalQueue queue(cfg.AssignmentQueueDir);
  const Status st = end == claimEnd::kDone ? queue.MarkDone(claim) : queue.MarkFailed(claim);
  log::Print(serversession::redactSecretAndURLs(
      st ? fmt::format("assignment queue claim settled by recovery path={} marker={}", claim.Path,
                       end == claimEnd::kDone ? "done" : "failed")
         : fmt::format("assignment queue claim path={}: {}", claim.Path, st.error().Message())));
  return static_cast<bool>(st);
}

// Remembers which dispatches are ready (hold their slot or have failed) and signals each once.
class readySignal {
 public:
  explicit readySignal(size_t capacity) : ready_(std::max<size_t>(capacity, 1)) {}
  void operator()(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      if (!seen_.insert(id).second) return;
    }
    // Large enough for every resumable dispatch, so this never waits.
    ready_.TrySend(1);
  }
  const Chan<int>& readyChan() const { return ready_; }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  Chan<int> ready_;
};

// Whatever way the run ends (an exception included), ingress is open and the activity released
// afterwards.
class recoveryEnd {
 public:
  recoveryEnd(intake::daemonState* state, host::workgate::Release release)
      : state_(state), release_(std::move(release)) {}
  ~recoveryEnd() {
    if (state_ != nullptr) state_->finishRecovery();
    if (release_) release_();
  }
  recoveryEnd(const recoveryEnd&) = delete;
  recoveryEnd& operator=(const recoveryEnd&) = delete;

 private:
  intake::daemonState* state_;
  host::workgate::Release release_;
};

std::string attemptRoot(const config::Config& cfg, const recoveryplan::LocalDispatchRef& ref) {
  auto l = task::capsule::NewLayout(cfg.WorkspaceRoot, ref.TenantID, ref.WorkitemID, ref.DispatchID,
                                    ref.Attempt);
  return l ? l->Root : std::string();
}

// Shows the most recently recorded settled attempts in the table, as many as it keeps finished.
void markSettled(const intake::daemonState::fillMark& mark,
                 const recoveryplan::SettledRecord& record,
                 const recoveryplan::AttemptTrees& trees) {
  std::vector<recoveryplan::SettledAttempt> shown;  // the latest first
  shown.reserve(intake::kKeptFinishedDispatches);
  const std::vector<const recoveryplan::SettledEntry*> entries = record.InOrder(trees.Settled);
  for (auto w = entries.rbegin();
       w != entries.rend() && shown.size() < intake::kKeptFinishedDispatches; ++w) {
    std::vector<recoveryplan::SettledAttempt> attempts =
        record.Attempts(**w, intake::kKeptFinishedDispatches - shown.size());
    for (auto a = attempts.rbegin();
         a != attempts.rend() && shown.size() < intake::kKeptFinishedDispatches; ++a) {
      shown.push_back(std::move(*a));
    }
  }
  DispatchAssignment assignment;
  for (auto a = shown.rbegin(); a != shown.rend(); ++a) {
    assignment.TenantID = a->Ref.TenantID;
    assignment.WorkitemID = a->Ref.WorkitemID;
    assignment.DispatchID = a->Ref.DispatchID;
    assignment.Attempt = a->Ref.Attempt;
    assignment.RuntimeID = a->RuntimeID;
    mark(assignment, RunState(a->State));
  }
}

// Watches every listed workitem whose attempts were all found at rest by the sweep, got a
// decision that leaves their trees as they are, and have a readable stored assignment.
void watchSettled(settledTracker& tracker, const config::Config& cfg,
                  const recoveryplan::SettledRecord& record,
                  const recoveryplan::AttemptTrees& trees,
                  const std::vector<recoveryplan::Decision>& decisions,
                  const std::map<std::string, std::string>& runtime_ids,
                  const crashLeftovers& leftovers) {
  std::map<std::string, const recoveryplan::Decision*> by_root;
  for (const recoveryplan::Decision& d : decisions) by_root[attemptRoot(cfg, d.Ref)] = &d;
  for (const recoveryplan::WorkitemTree& w : trees.Unsettled) {
    if (!w.Plain || !w.Staged.empty() || w.Attempts.empty()) continue;
    recoveryplan::SettledWorkitem entry{
        .Tenant = w.Tenant, .Workitem = w.Workitem, .Inode = w.Inode};
    // The attempts the record still vouches for are recorded again as they were.
    if (w.Recorded != nullptr) entry.Attempts = record.Attempts(*w.Recorded);
    const size_t recorded = entry.Attempts.size();
    bool settled = true;
    for (const recoveryplan::AttemptDir& a : w.Attempts) {
      const std::string root = attemptRoot(cfg, a.Ref);
      auto d = by_root.find(root);
      auto id = runtime_ids.find(root);
      if (!leftovers.AtRest.contains(root) || d == by_root.end() || id == runtime_ids.end() ||
          !leavesTree(d->second->Action)) {
        settled = false;
        break;
      }
      entry.Attempts.push_back({a.Ref, "", id->second});
    }
    if (settled) tracker.watch(std::move(entry), recorded);
  }
}
}  // namespace

void forgetClaimedAttempts(const config::Config& cfg) {
  if (cfg.WorkspaceRoot.empty() || cfg.AssignmentQueueDir.empty()) return;
  for (const queueClaim& c : queueClaims(cfg)) {
    const DispatchAssignment& a = c.Assignment;
    const recoveryplan::LocalDispatchRef ref{a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
    const std::string root = attemptRoot(cfg, ref);
    if (root.empty() || !fs::Exists(root)) continue;  // the claim goes back to the queue
    if (Status st = recoveryplan::ForgetSettled(cfg.WorkspaceRoot, ref); !st) {
      log::Print(serversession::redactSecretAndURLs(
          fmt::format("recovery queue claim path={}: {}", c.Path, st.error().Message())));
    }
  }
}

void compactSettledRecord(const config::Config& cfg, const recoveryplan::SettledRecord& record,
                          const recoveryplan::AttemptTrees& trees) {
  const size_t stale = record.StaleLines() + record.Size() - trees.Settled.size();
  if (stale == 0 || 2 * stale < trees.Settled.size()) return;
  if (Status st = record.Rewrite(cfg.WorkspaceRoot, record.InOrder(trees.Settled)); !st) {
    log::Print(serversession::redactSecretAndURLs(st.error().Message()));
  }
}

std::vector<recoveryplan::Decision> prepareRecoveryOnce(intake::daemonState* state,
                                                        const config::Config& cfg) {
  const auto record = recoveryplan::SettledRecord::Load(cfg.WorkspaceRoot);
  const auto trees =
      recoveryplan::ListAttemptTrees(cfg.WorkspaceRoot, &record, !cfg.ServerWSURL.empty());
  return prepareRecovery(state, cfg, record, trees, nullptr).Decisions;
}

preparedRecovery prepareRecovery(intake::daemonState* state, const config::Config& cfg,
                                 const recoveryplan::SettledRecord& record,
                                 const recoveryplan::AttemptTrees& trees,
                                 const crashLeftovers* leftovers, bool defer_table) {
  if (cfg.WorkspaceRoot.empty()) {
    log::Print("recovery scan: workspaces root is required");
    if (state != nullptr) state->finishRecovery();
    return {};
  }
  preparedRecovery out;
  // Made before anything in this process can publish an attempt tree, so that a workitem worked
  // in again from now on is never recorded from what was seen here.
  if (leftovers != nullptr) {
    out.Settled = std::make_shared<settledTracker>(cfg.WorkspaceRoot, !cfg.ServerWSURL.empty());
  }
  // A start that serves first compacts the record once it serves (see compactSettledRecord).
  if (!defer_table) compactSettledRecord(cfg, record, trees);

  recoveryplan::Options opts;
  opts.WorkspacesRoot = cfg.WorkspaceRoot;
  out.Decisions = recoveryplan::ScanWorkitems(opts, trees.Unsettled);
  // Ingress waits only for resumed dispatches to take their slots; with none to resume it opens
  // before the local API serves, so a request right after the start is not refused.
  if (state != nullptr && std::ranges::none_of(out.Decisions, [](const recoveryplan::Decision& d) {
        return resumesDispatch(d.Action);
      })) {
    state->finishRecovery();
  }
  if (state != nullptr && defer_table) {
    state->deferFill([&record, &trees](const intake::daemonState::fillMark& mark) {
      markSettled(mark, record, trees);
    });
  } else if (state != nullptr) {
    markSettled([state](const DispatchAssignment& a, const RunState& s) { state->mark(a, s); },
                record, trees);
  }

  std::map<std::string, std::string> runtime_ids;  // of the assignments loaded, by attempt root
  std::optional<std::vector<queueClaim>> claims;   // read when first needed
  for (const recoveryplan::Decision& d : out.Decisions) {
    auto assignment = recoveryplan::LoadAssignment(cfg.WorkspaceRoot, d.Ref);
    if (!assignment) {
      if (!claims) claims = queueClaims(cfg);
      assignment = restoreAssignment(cfg, *claims, d.Ref, assignment.error());
    }
    if (!assignment) continue;
    if (out.Settled) runtime_ids[attemptRoot(cfg, d.Ref)] = assignment->RuntimeID;
    if (state == nullptr) continue;
    const bool recovering = resumesDispatch(d.Action) || publishesResult(d.Action);
    state->mark(*assignment, recovering ? RunState(task::dispatch::kRunStateRecovering) : d.State);
  }
  if (out.Settled) {
    watchSettled(*out.Settled, cfg, record, trees, out.Decisions, runtime_ids, *leftovers);
  }
  return out;
}

Status daemonRecoveryExecutor::ExecuteRecoveredDispatch(
    const Context& ctx, const DispatchAssignment& assignment,
    const recoveryplan::Decision& /*decision*/) {
  const Status claimed =
      claim ? claim(ctx, cfg, assignment) : claimLocalRecovery(ctx, cfg, assignment);
  if (!claimed) return Fail(claimed.error().Wrap("claim local recovery"));

  QV_ASSIGN_OR_RETURN(slots::ReservationPtr reservation,
                      deps.Slots->Reserve(ctx, assignment.DispatchID));
  // Whatever becomes of the run (a fault included), the slot is free once it has returned; the
  // bridge normally gives it back first, and a second release does nothing.
  const std::unique_ptr<slots::Reservation, void (*)(slots::Reservation*)> give_back(
      reservation.get(), [](slots::Reservation* r) { r->Release(); });
  if (onReserved) onReserved(assignment.DispatchID);

  const recoveryplan::LocalDispatchRef ref{assignment.TenantID, assignment.WorkitemID,
                                           assignment.DispatchID, assignment.Attempt};
  QV_ASSIGN_OR_RETURN(const std::string path, recoveryplan::AssignmentPath(cfg.WorkspaceRoot, ref));

  Result<bridge::RuntimeResult> result =
      run ? run(ctx, path, assignment, reservation)
          : intake::executeAssignment(ctx, deps, path, assignment,
                                      intake::executeExtras{.Reservation = reservation});
  reservation->Release();
  if (!resultSender) return result ? Ok() : Status(Fail(result.error()));
  // Its ledger holds no outcome yet: nothing is published, and the next start tries again.
  if (!result && intake::leftForRecovery(result.error())) return Fail(result.error());

  std::optional<Error> exec_err;
  if (!result) exec_err = result.error();
  const Status published =
      publishRecoveredResult(ctx, resultSender.get(), exec_err, cfg, assignment,
                             result ? *result : bridge::RuntimeResult{});
  if (!published) {
    if (exec_err) return Fail(host::updater::JoinErrors({*exec_err, published.error()}));
    return published;
  }
  return exec_err ? Status(Fail(*exec_err)) : Ok();
}

Status daemonRecoveryUploader::ResumeUpload(const Context& ctx,
                                            const recoveryplan::LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(DispatchAssignment a, recoveryplan::LoadAssignment(cfg.WorkspaceRoot, ref));
  const std::string& url = a.UploadPolicy.ArtifactUploadURL;
  if (url.empty()) return Ok();
  workflow::engine::ManagedUploader uploader;
  uploader.WorkspacesRoot = cfg.WorkspaceRoot;
  uploader.Client = std::make_shared<record::upload::HTTPClient>(url);
  return uploader.ResumeUpload(ctx, ref);
}

void openIngressAfterRecoveryReady(const Context& ctx, intake::daemonState* state, size_t target,
                                   const Chan<int>& ready, const Chan<int>& done) {
  for (size_t got = 0; got < target;) {
    const int which = Select(ctx, ready, done);
    if (which != 0) break;  // done closed, or ctx ended
    if (ready.TryRecv()) ++got;
  }
  if (state != nullptr) state->finishRecovery();
}

void runRecoveryWorkers(const std::vector<recoveryplan::Decision>& decisions, int64_t workers,
                        const std::function<void(const recoveryplan::Decision&)>& handle) {
  runRecoveryWorkers(Context::Background(), decisions, workers, handle);
}

void runRecoveryWorkers(const Context& ctx, const std::vector<recoveryplan::Decision>& decisions,
                        int64_t workers,
                        const std::function<void(const recoveryplan::Decision&)>& handle) {
  if (decisions.empty() || !handle) return;
  const size_t n =
      static_cast<size_t>(std::clamp<int64_t>(workers, 1, static_cast<int64_t>(decisions.size())));
  // Each worker takes the next decision in list order when it is free: resumable dispatches get no
  // priority, and one that runs keeps its worker until it ends.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      // Once the daemon stops no new decision is taken: what is left waits for the next start.
      for (size_t k = next++; k < decisions.size() && !ctx.Done(); k = next++) {
        handle(decisions[k]);
      }
    });
  }
}

void runRecoveryOnce(const Context& ctx, const recoveryDeps& deps,
                     const std::vector<recoveryplan::Decision>& decisions) {
  intake::daemonState* state = deps.Dispatch.State.get();
  const recoveryEnd end(state, deps.Gate ? deps.Gate->BeginActivity("recovery") : nullptr);
  if (decisions.empty()) return;

  const size_t resumable = static_cast<size_t>(std::ranges::count_if(
      decisions, [](const recoveryplan::Decision& d) { return resumesDispatch(d.Action); }));
  const int64_t limit = deps.Dispatch.Slots->Limit();
  const size_t target = std::min(static_cast<size_t>(std::max<int64_t>(limit, 0)), resumable);
  auto ready = std::make_shared<readySignal>(resumable);
  // The queue claims of the attempts, settled as each decision ends; and the dispatches that took
  // their slot, that is, ran.
  const std::vector<queueClaim> claims = queueClaims(deps.Cfg);
  std::mutex ran_mu;
  std::set<std::string> ran;

  daemonRecoveryUploader uploader;
  uploader.cfg = deps.Cfg;
  daemonRecoveryExecutor executor;
  executor.cfg = deps.Cfg;
  executor.deps = deps.Dispatch;
  executor.resultSender = deps.Sender;
  executor.onReserved = [ready, &ran_mu, &ran](const std::string& id) {
    {
      std::lock_guard lock(ran_mu);
      ran.insert(id);
    }
    (*ready)(id);
  };
  executor.claim = deps.Claim;
  executor.run = deps.Run;
  recoveryplan::Options opts;
  opts.WorkspacesRoot = deps.Cfg.WorkspaceRoot;
  opts.Uploader = &uploader;
  opts.Executor = &executor;

  const auto newest = newestAttempts(decisions);
  auto handle = [&](const recoveryplan::Decision& d) {
    std::optional<Error> failed;
    // What the table shows for the attempt once its decision is carried out, and whether all of
    // it was.
    std::string shown = d.State;
    bool carried = true;
    const std::optional<std::string> fault =
        intake::runTask("recover dispatch " + d.Ref.DispatchID, [&] {
          if (Status st = recoveryplan::ApplyDecision(ctx, opts, d); !st) {
            failed = st.error();
            return;
          }
          if (!publishesResult(d.Action) && !(deps.Sender && publishesFinished(d.Action))) return;
          carried = false;
          auto assignment = recoveryplan::LoadAssignment(deps.Cfg.WorkspaceRoot, d.Ref);
          if (!assignment) {
            log::Print(serversession::redactSecretAndURLs(
                fmt::format("recover dispatch={} load result assignment: {}", d.Ref.DispatchID,
                            assignment.error().Message())));
            return;
          }
          // A newer attempt of the dispatch has the outcome the server is to hear.
          const bool superseded =
              newest.at({d.Ref.TenantID, d.Ref.WorkitemID, d.Ref.DispatchID}) > d.Ref.Attempt;
          if (publishesFinished(d.Action)) {
            if (Status st = superseded ? Ok()
                                       : publishFinishedAttempt(ctx, deps.Sender.get(), deps.Cfg,
                                                                *assignment);
                !st) {
              log::Print(serversession::redactSecretAndURLs(
                  fmt::format("recover dispatch={} publish outcome: {}", d.Ref.DispatchID,
                              st.error().Message())));
              return;
            }
            carried = true;
            return;
          }
          auto recovered = publishRecoveredUploadResult(
              ctx, superseded ? nullptr : deps.Sender.get(), deps.Cfg, *assignment);
          if (!recovered) {
            log::Print(serversession::redactSecretAndURLs(
                fmt::format("recover dispatch={} publish upload result: {}", d.Ref.DispatchID,
                            recovered.error().Message())));
            return;
          }
          if (state != nullptr) state->mark(*assignment, *recovered);
          shown = *recovered;
          carried = true;
        });
    if (fault) failed = Error::New("unexpected failure: " + *fault);
    if (const queueClaim* claim = claimOf(claims, d.Ref)) {
      bool took_slot = false;
      {
        std::lock_guard lock(ran_mu);
        took_slot = ran.contains(d.Ref.DispatchID);
      }
      const bool left = ctx.Done() || (failed && intake::leftForRecovery(*failed));
      if (!settleClaim(deps.Cfg, *claim,
                       claimEndFor(d.Action, failed.has_value(), took_slot, left))) {
        carried = false;
      }
    }
    const bool settled = carried && !failed && !ctx.Done();
    if (deps.Settled) deps.Settled->done(d.Ref, settled, shown);
    // An attempt this start ran or finished again is settled now; its workitem was not watched.
    if (settled && !leavesTree(d.Action) && deps.Dispatch.Settled) {
      deps.Dispatch.Settled->settled(d.Ref, deps.Sender != nullptr);
    }
    if (!failed) return;
    logDecisionFailure(d, failed->Message());
    // A resumable dispatch that failed before or after taking its slot must not keep ingress
    // closed.
    if (resumesDispatch(d.Action)) (*ready)(d.Ref.DispatchID);
  };

  Chan<int> done(1);
  std::jthread workers([&] {
    intake::runTask("recovery workers", [&] { runRecoveryWorkers(ctx, decisions, limit, handle); });
    done.Close();
  });
  openIngressAfterRecoveryReady(ctx, state, target, ready->readyChan(), done);
  done.Recv(Context::Background());
  workers.join();
}

}  // namespace qv::daemon::recoveryrun
