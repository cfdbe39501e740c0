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
using QueueClaim = qv::daemon::assignment::Claim;

namespace {

// Stored assignments are small; anything larger is not one of ours.
constexpr uint64_t kMaxStoredAssignmentBytes = uint64_t{64} << 20;

// The actions that run the dispatch again: each holds a slot and counts towards opening ingress.
bool ResumesDispatch(std::string_view action) {
  return action == recoveryplan::kActionRestartPrepare ||
         action == recoveryplan::kActionResumeAgent;
}

bool PublishesResult(std::string_view action) {
  return action == recoveryplan::kActionResumeUpload ||
         action == recoveryplan::kActionPublishResult;
}

// The actions of an attempt that ended otherwise than completed (failed, blocked, timed out,
// cancelled): its outcome is published again from its tree, as a completed one's is.
bool PublishesFinished(std::string_view action) {
  return action == recoveryplan::kActionReconcile || action == recoveryplan::kActionSkipCancelled;
}

// The newest attempt of each dispatch among the decisions. The outbox keeps one outcome per
// dispatch: an older attempt's must never replace the newer one's.
std::map<std::tuple<std::string, std::string, std::string>, int64_t> NewestAttempts(
    const std::vector<recoveryplan::Decision>& decisions) {
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> out;
  for (const recoveryplan::Decision& d : decisions) {
    int64_t& n = out[{d.Ref.TenantID, d.Ref.WorkitemID, d.Ref.DispatchID}];
    n = std::max(n, d.Ref.Attempt);
  }
  return out;
}

// The actions of a settled attempt: carrying them out writes nothing into its tree.
bool LeavesTree(std::string_view action) {
  return action == recoveryplan::kActionPublishResult ||
         action == recoveryplan::kActionSkipCancelled || action == recoveryplan::kActionReconcile;
}

void LogDecisionFailure(const recoveryplan::Decision& d, std::string_view cause) {
  log::Print(serversession::RedactSecretAndURLs(
      fmt::format("recover dispatch={} action={}: {}", d.Ref.DispatchID, d.Action, cause)));
}

bool NamesAttempt(const DispatchAssignment& a, const recoveryplan::LocalDispatchRef& ref) {
  return a.TenantID == ref.TenantID && a.WorkitemID == ref.WorkitemID &&
         a.DispatchID == ref.DispatchID && a.Attempt == ref.Attempt;
}

// The queue claims on disk; none when the directory cannot be listed (logged).
std::vector<QueueClaim> QueueClaims(const config::Config& cfg) {
  auto claims = LocalQueue(cfg.AssignmentQueueDir).Claimed();
  if (!claims) {
    log::Print(
        serversession::RedactSecretAndURLs("recovery queue claims: " + claims.error().Message()));
    return {};
  }
  return std::move(*claims);
}

const QueueClaim* ClaimOf(const std::vector<QueueClaim>& claims,
                          const recoveryplan::LocalDispatchRef& ref) {
  for (const QueueClaim& c : claims) {
    if (NamesAttempt(c.Assignment, ref)) return &c;
  }
  return nullptr;
}

// For an attempt tree whose own copy of its assignment cannot be read: the stored assignment that
// started it (its queue claim, or the copy kept of a server's or a local start's assignment) is
// written back into the tree, so that the attempt is settled like any other instead of being given
// up. Returns the assignment, or `cause` when no stored assignment names this attempt.
Result<DispatchAssignment> RestoreAssignment(const config::Config& cfg,
                                             const std::vector<QueueClaim>& claims,
                                             const recoveryplan::LocalDispatchRef& ref,
                                             const Error& cause) {
  std::optional<DispatchAssignment> found;
  std::string source;
  if (const QueueClaim* c = ClaimOf(claims, ref)) {
    found = c->Assignment;
    source = c->Path;
  }
  const std::string name = intake::StoredAssignmentName(ref.DispatchID, ref.Attempt);
  for (std::string_view dir : {intake::kServerAssignmentsDir, intake::kLocalAssignmentsDir}) {
    if (found) break;
    const std::string path = fs::Join(cfg.WorkspaceRoot, dir, name);
    auto data = fs::ReadFile(path, kMaxStoredAssignmentBytes);
    if (!data) continue;
    auto a = task::dispatch::DecodeAssignment(*data);
    if (!a || !NamesAttempt(*a, ref)) continue;
    found = std::move(*a);
    source = path;
  }
  if (!found) return Fail(cause);
  QV_RETURN_IF_ERROR(recoveryplan::PublishAttempt(Context::Background(), cfg.WorkspaceRoot, *found),
                     "restore assignment");
  log::Print(serversession::RedactSecretAndURLs(
      fmt::format("recovery restored assignment dispatchId={} from={}", ref.DispatchID, source)));
  return std::move(*found);
}

// What becomes of the queue claim of a dispatch that start-up recovery handled: what the queue
// loop would have made of it. A dispatch that ran to an end, whatever its result, or whose attempt
// had ended before, is ".done"; one that could not be carried through is ".failed"; one left for
// the next start (its claim at the server refused, its upload still failing, the daemon stopping,
// its outcome not recorded in its ledger) keeps its claim.
enum class ClaimEnd { kKeep, kDone, kFailed };

ClaimEnd ClaimEndFor(std::string_view action, bool failed, bool ran, bool left) {
  if (failed && left) return ClaimEnd::kKeep;
  if (action == recoveryplan::kActionRestartPrepare || action == recoveryplan::kActionResumeAgent) {
    if (!ran) return ClaimEnd::kKeep;
    return failed ? ClaimEnd::kFailed : ClaimEnd::kDone;
  }
  if (action == recoveryplan::kActionResumeUpload)
    return failed ? ClaimEnd::kKeep : ClaimEnd::kDone;
  if (action == recoveryplan::kActionRepairCorrupt) return ClaimEnd::kFailed;
  return ClaimEnd::kDone;
}

// True when the claim is settled as `end` says (kept counts as not settled).
bool SettleClaim(const config::Config& cfg, const QueueClaim& claim, ClaimEnd end) {
  if (end == ClaimEnd::kKeep) return false;
  const LocalQueue queue(cfg.AssignmentQueueDir);
  const Status st = end == ClaimEnd::kDone ? queue.MarkDone(claim) : queue.MarkFailed(claim);
  log::Print(serversession::RedactSecretAndURLs(
      st ? fmt::format("assignment queue claim settled by recovery path={} marker={}", claim.Path,
                       end == ClaimEnd::kDone ? "done" : "failed")
         : fmt::format("assignment queue claim path={}: {}", claim.Path, st.error().Message())));
  return static_cast<bool>(st);
}

// Remembers which dispatches are ready (hold their slot or have failed) and signals each once.
class ReadySignal {
 public:
  explicit ReadySignal(size_t capacity) : ready_(std::max<size_t>(capacity, 1)) {}
  void operator()(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      if (!seen_.insert(id).second) return;
    }
    // Large enough for every resumable dispatch, so this never waits.
    ready_.TrySend(1);
  }
  const Chan<int>& ReadyChan() const { return ready_; }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  Chan<int> ready_;
};

// Whatever way the run ends (an exception included), ingress is open and the activity released
// afterwards.
class RecoveryEnd {
 public:
  RecoveryEnd(intake::DaemonState* state, host::workgate::Release release)
      : state_(state), release_(std::move(release)) {}
  ~RecoveryEnd() {
    if (state_ != nullptr) state_->FinishRecovery();
    if (release_) release_();
  }
  RecoveryEnd(const RecoveryEnd&) = delete;
  RecoveryEnd& operator=(const RecoveryEnd&) = delete;

 private:
  intake::DaemonState* state_;
  host::workgate::Release release_;
};

std::string AttemptRoot(const config::Config& cfg, const recoveryplan::LocalDispatchRef& ref) {
  auto l = task::capsule::NewLayout(cfg.WorkspaceRoot, ref.TenantID, ref.WorkitemID, ref.DispatchID,
                                    ref.Attempt);
  return l ? l->Root : std::string();
}

// Shows the most recently recorded settled attempts in the table, as many as it keeps finished.
void MarkSettled(const intake::DaemonState::FillMark& mark,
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
void WatchSettled(SettledTracker& tracker, const config::Config& cfg,
                  const recoveryplan::SettledRecord& record,
                  const recoveryplan::AttemptTrees& trees,
                  const std::vector<recoveryplan::Decision>& decisions,
                  const std::map<std::string, std::string>& runtime_ids,
                  const CrashLeftovers& leftovers) {
  std::map<std::string, const recoveryplan::Decision*> by_root;
  for (const recoveryplan::Decision& d : decisions) by_root[AttemptRoot(cfg, d.Ref)] = &d;
  for (const recoveryplan::WorkitemTree& w : trees.Unsettled) {
    if (!w.Plain || !w.Staged.empty() || w.Attempts.empty()) continue;
    recoveryplan::SettledWorkitem entry{
        .Tenant = w.Tenant, .Workitem = w.Workitem, .Inode = w.Inode};
    // The attempts the record still vouches for are recorded again as they were.
    if (w.Recorded != nullptr) entry.Attempts = record.Attempts(*w.Recorded);
    const size_t recorded = entry.Attempts.size();
    bool settled = true;
    for (const recoveryplan::AttemptDir& a : w.Attempts) {
      const std::string root = AttemptRoot(cfg, a.Ref);
      auto d = by_root.find(root);
      auto id = runtime_ids.find(root);
      if (!leftovers.AtRest.contains(root) || d == by_root.end() || id == runtime_ids.end() ||
          !LeavesTree(d->second->Action)) {
        settled = false;
        break;
      }
      entry.Attempts.push_back({a.Ref, "", id->second});
    }
    if (settled) tracker.Watch(std::move(entry), recorded);
  }
}
}  // namespace

void ForgetClaimedAttempts(const config::Config& cfg) {
  if (cfg.WorkspaceRoot.empty() || cfg.AssignmentQueueDir.empty()) return;
  for (const QueueClaim& c : QueueClaims(cfg)) {
    const DispatchAssignment& a = c.Assignment;
    const recoveryplan::LocalDispatchRef ref{a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
    const std::string root = AttemptRoot(cfg, ref);
    if (root.empty() || !fs::Exists(root)) continue;  // the claim goes back to the queue
    if (Status st = recoveryplan::ForgetSettled(cfg.WorkspaceRoot, ref); !st) {
      log::Print(serversession::RedactSecretAndURLs(
          fmt::format("recovery queue claim path={}: {}", c.Path, st.error().Message())));
    }
  }
}

void CompactSettledRecord(const config::Config& cfg, const recoveryplan::SettledRecord& record,
                          const recoveryplan::AttemptTrees& trees) {
  const size_t stale = record.StaleLines() + record.Size() - trees.Settled.size();
  if (stale == 0) return;
  if (Status st = record.Rewrite(cfg.WorkspaceRoot, record.InOrder(trees.Settled)); !st) {
    log::Print(serversession::RedactSecretAndURLs(st.error().Message()));
  }
}

std::vector<recoveryplan::Decision> PrepareRecoveryOnce(intake::DaemonState* state,
                                                        const config::Config& cfg) {
  const auto record = recoveryplan::SettledRecord::Load(cfg.WorkspaceRoot);
  const auto trees =
      recoveryplan::ListAttemptTrees(cfg.WorkspaceRoot, &record, !cfg.ServerWSURL.empty());
  return PrepareRecovery(state, cfg, record, trees, nullptr).Decisions;
}

PreparedRecovery PrepareRecovery(intake::DaemonState* state, const config::Config& cfg,
                                 const recoveryplan::SettledRecord& record,
                                 const recoveryplan::AttemptTrees& trees,
                                 const CrashLeftovers* leftovers, bool defer_table) {
  if (cfg.WorkspaceRoot.empty()) {
    log::Print("recovery scan: workspaces root is required");
    if (state != nullptr) state->FinishRecovery();
    return {};
  }
  PreparedRecovery out;
  // Made before anything in this process can publish an attempt tree, so that a workitem worked
  // in again from now on is never recorded from what was seen here.
  if (leftovers != nullptr) {
    out.Settled = std::make_shared<SettledTracker>(cfg.WorkspaceRoot, !cfg.ServerWSURL.empty());
  }
  // A start that serves first compacts the record once it serves (see CompactSettledRecord).
  if (!defer_table) CompactSettledRecord(cfg, record, trees);

  recoveryplan::Options opts;
  opts.WorkspacesRoot = cfg.WorkspaceRoot;
  out.Decisions = recoveryplan::ScanWorkitems(opts, trees.Unsettled);
  // Ingress waits only for resumed dispatches to take their slots; with none to resume it opens
  // before the local API serves, so a request right after the start is not refused.
  if (state != nullptr && std::ranges::none_of(out.Decisions, [](const recoveryplan::Decision& d) {
        return ResumesDispatch(d.Action);
      })) {
    state->FinishRecovery();
  }
  if (state != nullptr && defer_table) {
    state->DeferFill([&record, &trees](const intake::DaemonState::FillMark& mark) {
      MarkSettled(mark, record, trees);
    });
  } else if (state != nullptr) {
    MarkSettled([state](const DispatchAssignment& a, const RunState& s) { state->Mark(a, s); },
                record, trees);
  }

  std::map<std::string, std::string> runtime_ids;  // of the assignments loaded, by attempt root
  std::optional<std::vector<QueueClaim>> claims;   // read when first needed
  for (const recoveryplan::Decision& d : out.Decisions) {
    auto assignment = recoveryplan::LoadAssignment(cfg.WorkspaceRoot, d.Ref);
    if (!assignment) {
      if (!claims) claims = QueueClaims(cfg);
      assignment = RestoreAssignment(cfg, *claims, d.Ref, assignment.error());
    }
    if (!assignment) continue;
    if (out.Settled) runtime_ids[AttemptRoot(cfg, d.Ref)] = assignment->RuntimeID;
    if (state == nullptr) continue;
    const bool recovering = ResumesDispatch(d.Action) || PublishesResult(d.Action);
    state->Mark(*assignment, recovering ? RunState(task::dispatch::kRunStateRecovering) : d.State);
  }
  if (out.Settled) {
    WatchSettled(*out.Settled, cfg, record, trees, out.Decisions, runtime_ids, *leftovers);
  }
  return out;
}

Status DaemonRecoveryExecutor::ExecuteRecoveredDispatch(
    const Context& ctx, const DispatchAssignment& assignment,
    const recoveryplan::Decision& /*decision*/) {
  const Status claimed =
      Claim ? Claim(ctx, Cfg, assignment) : ClaimLocalRecovery(ctx, Cfg, assignment);
  if (!claimed) return Fail(claimed.error().Wrap("claim local recovery"));

  QV_ASSIGN_OR_RETURN(slots::ReservationPtr reservation,
                      Deps.Slots->Reserve(ctx, assignment.DispatchID));
  // Whatever becomes of the run (a fault included), the slot is free once it has returned; the
  // bridge normally gives it back first, and a second release does nothing.
  const std::unique_ptr<slots::Reservation, void (*)(slots::Reservation*)> give_back(
      reservation.get(), [](slots::Reservation* r) { r->Release(); });
  if (OnReserved) OnReserved(assignment.DispatchID);

  const recoveryplan::LocalDispatchRef ref{assignment.TenantID, assignment.WorkitemID,
                                           assignment.DispatchID, assignment.Attempt};
  QV_ASSIGN_OR_RETURN(const std::string path, recoveryplan::AssignmentPath(Cfg.WorkspaceRoot, ref));

  Result<bridge::RuntimeResult> result =
      Run ? Run(ctx, path, assignment, reservation)
          : intake::ExecuteAssignment(ctx, Deps, path, assignment,
                                      intake::ExecuteExtras{.Reservation = reservation});
  reservation->Release();
  if (!ResultSender) return result ? Ok() : Status(Fail(result.error()));
  // Its ledger holds no outcome yet: nothing is published, and the next start tries again.
  if (!result && intake::LeftForRecovery(result.error())) return Fail(result.error());

  std::optional<Error> exec_err;
  if (!result) exec_err = result.error();
  const Status published =
      PublishRecoveredResult(ctx, ResultSender.get(), exec_err, Cfg, assignment,
                             result ? *result : bridge::RuntimeResult{});
  if (!published) {
    if (exec_err) return Fail(host::updater::JoinErrors({*exec_err, published.error()}));
    return published;
  }
  return exec_err ? Status(Fail(*exec_err)) : Ok();
}

Status DaemonRecoveryUploader::ResumeUpload(const Context& ctx,
                                            const recoveryplan::LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(DispatchAssignment a, recoveryplan::LoadAssignment(Cfg.WorkspaceRoot, ref));
  const std::string& url = a.UploadPolicy.ArtifactUploadURL;
  if (url.empty()) return Ok();
  workflow::engine::ManagedUploader uploader;
  uploader.WorkspacesRoot = Cfg.WorkspaceRoot;
  uploader.Client = std::make_shared<record::upload::HTTPClient>(url);
  return uploader.ResumeUpload(ctx, ref);
}

void OpenIngressAfterRecoveryReady(const Context& ctx, intake::DaemonState* state, size_t target,
                                   const Chan<int>& ready, const Chan<int>& done) {
  for (size_t got = 0; got < target;) {
    const int which = Select(ctx, ready, done);
    if (which != 0) break;  // done closed, or ctx ended
    if (ready.TryRecv()) ++got;
  }
  if (state != nullptr) state->FinishRecovery();
}

void RunRecoveryWorkers(const std::vector<recoveryplan::Decision>& decisions, int64_t workers,
                        const std::function<void(const recoveryplan::Decision&)>& handle) {
  RunRecoveryWorkers(Context::Background(), decisions, workers, handle);
}

void RunRecoveryWorkers(const Context& ctx, const std::vector<recoveryplan::Decision>& decisions,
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

void RunRecoveryOnce(const Context& ctx, const RecoveryDeps& deps,
                     const std::vector<recoveryplan::Decision>& decisions) {
  intake::DaemonState* state = deps.Dispatch.State.get();
  const RecoveryEnd end(state, deps.Gate ? deps.Gate->BeginActivity("recovery") : nullptr);
  if (decisions.empty()) return;

  const size_t resumable = static_cast<size_t>(std::ranges::count_if(
      decisions, [](const recoveryplan::Decision& d) { return ResumesDispatch(d.Action); }));
  const int64_t limit = deps.Dispatch.Slots->Limit();
  const size_t target = std::min(static_cast<size_t>(std::max<int64_t>(limit, 0)), resumable);
  auto ready = std::make_shared<ReadySignal>(resumable);
  // The queue claims of the attempts, settled as each decision ends; and the dispatches that took
  // their slot, that is, ran.
  const std::vector<QueueClaim> claims = QueueClaims(deps.Cfg);
  std::mutex ran_mu;
  std::set<std::string> ran;

  DaemonRecoveryUploader uploader;
  uploader.Cfg = deps.Cfg;
  DaemonRecoveryExecutor executor;
  executor.Cfg = deps.Cfg;
  executor.Deps = deps.Dispatch;
  executor.ResultSender = deps.Sender;
  executor.OnReserved = [ready, &ran_mu, &ran](const std::string& id) {
    {
      std::lock_guard lock(ran_mu);
      ran.insert(id);
    }
    (*ready)(id);
  };
  executor.Claim = deps.Claim;
  executor.Run = deps.Run;
  recoveryplan::Options opts;
  opts.WorkspacesRoot = deps.Cfg.WorkspaceRoot;
  opts.Uploader = &uploader;
  opts.Executor = &executor;

  const auto newest = NewestAttempts(decisions);
  auto handle = [&](const recoveryplan::Decision& d) {
    std::optional<Error> failed;
    // What the table shows for the attempt once its decision is carried out, and whether all of
    // it was.
    std::string shown = d.State;
    bool carried = true;
    const std::optional<std::string> fault =
        intake::RunTask("recover dispatch " + d.Ref.DispatchID, [&] {
          if (Status st = recoveryplan::ApplyDecision(ctx, opts, d); !st) {
            failed = st.error();
            return;
          }
          if (!PublishesResult(d.Action) && !(deps.Sender && PublishesFinished(d.Action))) return;
          carried = false;
          auto assignment = recoveryplan::LoadAssignment(deps.Cfg.WorkspaceRoot, d.Ref);
          if (!assignment) {
            log::Print(serversession::RedactSecretAndURLs(
                fmt::format("recover dispatch={} load result assignment: {}", d.Ref.DispatchID,
                            assignment.error().Message())));
            return;
          }
          // A newer attempt of the dispatch has the outcome the server is to hear.
          const bool superseded =
              newest.at({d.Ref.TenantID, d.Ref.WorkitemID, d.Ref.DispatchID}) > d.Ref.Attempt;
          if (PublishesFinished(d.Action)) {
            if (Status st = superseded ? Ok()
                                       : PublishFinishedAttempt(ctx, deps.Sender.get(), deps.Cfg,
                                                                *assignment);
                !st) {
              log::Print(serversession::RedactSecretAndURLs(
                  fmt::format("recover dispatch={} publish outcome: {}", d.Ref.DispatchID,
                              st.error().Message())));
              return;
            }
            carried = true;
            return;
          }
          auto recovered = PublishRecoveredUploadResult(
              ctx, superseded ? nullptr : deps.Sender.get(), deps.Cfg, *assignment);
          if (!recovered) {
            log::Print(serversession::RedactSecretAndURLs(
                fmt::format("recover dispatch={} publish upload result: {}", d.Ref.DispatchID,
                            recovered.error().Message())));
            return;
          }
          if (state != nullptr) state->Mark(*assignment, *recovered);
          shown = *recovered;
          carried = true;
        });
    if (fault) failed = Error::New("unexpected failure: " + *fault);
    if (const QueueClaim* claim = ClaimOf(claims, d.Ref)) {
      bool took_slot = false;
      {
        std::lock_guard lock(ran_mu);
        took_slot = ran.contains(d.Ref.DispatchID);
      }
      const bool left = ctx.Done() || (failed && intake::LeftForRecovery(*failed));
      if (!SettleClaim(deps.Cfg, *claim,
                       ClaimEndFor(d.Action, failed.has_value(), took_slot, left))) {
        carried = false;
      }
    }
    const bool settled = carried && !failed && !ctx.Done();
    if (deps.Settled) deps.Settled->Done(d.Ref, settled, shown);
    // An attempt this start ran or finished again is settled now; its workitem was not watched.
    if (settled && !LeavesTree(d.Action) && deps.Dispatch.Settled) {
      deps.Dispatch.Settled->Settled(d.Ref, deps.Sender != nullptr);
    }
    if (!failed) return;
    LogDecisionFailure(d, failed->Message());
    // A resumable dispatch that failed before or after taking its slot must not keep ingress
    // closed.
    if (ResumesDispatch(d.Action)) (*ready)(d.Ref.DispatchID);
  };

  Chan<int> done(1);
  std::jthread workers([&] {
    intake::RunTask("recovery workers", [&] { RunRecoveryWorkers(ctx, decisions, limit, handle); });
    done.Close();
  });
  OpenIngressAfterRecoveryReady(ctx, state, target, ready->ReadyChan(), done);
  done.Recv(Context::Background());
  workers.join();
}

}  // namespace qv::daemon::recoveryrun
