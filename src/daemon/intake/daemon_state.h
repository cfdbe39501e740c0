// The dispatch table of the running daemon, and the first gate that all new work passes.
//
// One DaemonState lives for the whole process. It knows, per dispatch id of this process, the
// latest state, the assignment as last recorded and how to cancel the dispatch while it runs; and
// whether start-up recovery still keeps new work out. A daemon runs for months, so the table keeps
// every dispatch that has not finished but only the kKeptFinishedDispatches that finished last;
// older finished entries are forgotten, the one that finished first going first. Every intake path
// asks EnterIngress before it claims or reserves anything; dispatch execution records states and
// cancel functions; the local API reads the table through its StateProvider operations. Nothing
// here is persisted: after a restart the table starts empty and start-up recovery refills it.
//
// Thread-safety: every operation may run on any thread. One mutex guards the tables and the flag
// and is never held while calling out (the work gate, a cancel function, backend detection, the
// update snapshot), so a cancel function may call back into the table. A deferred fill (DeferFill)
// runs under a lock of its own, taken only while the table's mutex is not held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "daemon/config/config.h"
#include "daemon/localapi/interfaces.h"
#include "host/workgate/gate.h"
#include "task/dispatch/assignment.h"

namespace qv::daemon::intake {

namespace config = qv::daemon::config;
namespace localapi = qv::daemon::localapi;
namespace workgate = host::workgate;
using task::dispatch::DispatchAssignment;
using task::dispatch::RunState;

// What the update coordinator reports about itself, for the health answer.
struct UpdateStatus {
  std::string State;
  std::string TargetVersion;
  std::string LastError;
};

// True for "failed", "cleaned", "cancelled", "completed" and "timed_out": a dispatch in any other
// state ("assigned", "running", "paused", "recovering", "cancelling", ...) is still live.
bool IsTerminalDispatchState(std::string_view state);

class RunningClaim;

// What the table keeps of a dispatch's assignment: what its readers ask of it (the attempt's
// tree, whether it is an interaction). The assignment itself can be large and is not kept.
struct KnownAssignment {
  std::string DispatchID;
  int64_t Attempt = 0;
  std::string TenantID;
  std::string WorkitemID;
  std::string RecoveryMode;  // the assignment's Recovery.Mode
};

// Whether the daemon still holds the directories new work goes into (see
// host/service/runtime_lock.h): each says whether the directory now at its path is the one held.
// An unset function counts as held.
struct HeldDirectories {
  std::function<bool()> WorkspaceRoot;
  std::function<bool()> AssignmentQueue;
};

// How many finished dispatches the table keeps beside the live ones.
inline constexpr size_t kKeptFinishedDispatches = 1024;

class DaemonState final : public localapi::StateProvider {
 public:
  // A table with recovery pending and nothing recorded. `cfg` is the configuration after the local
  // API address was replaced by the bound one; `gate` may be null (every ingress is then admitted,
  // as in tests that need no gate).
  DaemonState(config::Config cfg, std::shared_ptr<workgate::Gate> gate);

  // Set before the table is shared; reported by Health.
  void SetUpdateSnapshot(std::function<UpdateStatus()> snapshot) {
    update_snapshot_ = std::move(snapshot);
  }

  const config::Config& Cfg() const { return cfg_; }

  // Set before the table is shared: what tells whether the daemon still holds its workspace root
  // and its queue directory.
  void SetHeldDirectories(HeldDirectories held) { held_ = std::move(held); }
  // Whether the directory at the workspace root's path, or at the queue directory's, is the one
  // this daemon holds now; true when the table was not told how to know.
  bool WorkspaceRootHeld() const;
  bool AssignmentQueueHeld() const;

  // The first gate: refused (empty function, false) while the workspace root is not held (see
  // WorkspaceRootHeld) or start-up recovery is pending; otherwise the work gate's
  // TryEnterIngress. The caller calls the release function once when the admitted work has ended.
  std::pair<workgate::Release, bool> EnterIngress();
  // For work beside dispatches that an update's exec must not cut off (conversation turns, MCP
  // connection tests): the work gate's TryEnterIngress alone, so such work is refused while an
  // update drains or applies and the drain waits for what runs, but start-up recovery does not
  // hold it back. Without a gate every call is admitted.
  std::pair<workgate::Release, bool> EnterSideWork();
  // Lets new work in from now on (start-up recovery is done with its share). Idempotent.
  void FinishRecovery();

  // ---- StateProvider: never fail ----
  Result<localapi::DispatchDetail> GetDispatch(const Context& ctx, const std::string& id) override;
  Result<localapi::Health> Health(const Context& ctx) override;
  Result<std::vector<localapi::DispatchSummary>> ListDispatches(const Context& ctx) override;
  Result<std::vector<localapi::RuntimeInfo>> ListRuntimes(const Context& ctx) override;

  // Records `state` and what the table keeps of the assignment (KnownAssignment) under its
  // dispatch id, replacing earlier entries; nothing for an empty dispatch id. A final state makes
  // the dispatch the most recently finished; beyond kKeptFinishedDispatches finished entries the
  // oldest finished one is dropped.
  void Mark(const DispatchAssignment& a, const RunState& state);
  // How a deferred fill records a dispatch: as mark does.
  using FillMark = std::function<void(const DispatchAssignment&, const RunState&)>;
  // Rows a start finds in its finished history, recorded without holding the start up: `fill`
  // records them through the function it is given, once, either when FillDeferred is called or
  // before the first call that tells the table anything or asks it about dispatches (Mark,
  // GetDispatch, ListDispatches, Assignment, HasActiveWorkitem, Cancel, RequestCancel), which
  // waits for it; so every answer and every later mark sees them as if they had been recorded
  // first. Set at most once, before the table is shared. What `fill` refers to must stay until
  // FillDeferred has returned.
  void DeferFill(std::function<void(const FillMark&)> fill);
  // Runs the deferred fill when it has not run yet; returns once it has run, on whichever thread.
  void FillDeferred() const;

  // What the table keeps of the assignment last recorded for id, and whether there was one.
  std::pair<KnownAssignment, bool> Assignment(const std::string& id) const;

  // Claims dispatch id as running in this process until the returned claim is dropped, so that
  // work with the same id is refused before it stores, records or registers anything. Fails with
  // a localapi::DispatchRunningError ("dispatch <id> is already running") when the id is claimed
  // already. An empty id gets an empty claim.
  Result<RunningClaim> ClaimRunning(const std::string& id);

  // Registers how to stop dispatch id while it runs (ignored for an empty id or function). A
  // registered dispatch counts as running for WaitForDispatches until ClearCancel.
  void SetCancel(const std::string& id, std::function<void()> fn);
  void ClearCancel(const std::string& id);
  // Calls id's cancel function outside the lock; false when none is registered.
  bool Cancel(const std::string& id);
  // A cancel asked for from outside while the dispatch may still be winding down: when a cancel
  // function is registered, the recorded state (if it is not final) becomes "cancelling" under
  // the same lock that found the function, so a final state recorded just before is never
  // overwritten; then the function is called outside the lock. The dispatch's own execution
  // records its real final state later. False when no cancel function is registered (nothing is
  // marked then).
  bool RequestCancel(const std::string& id);

  // Whether a dispatch of this tenant's workitem is still live (see IsTerminalDispatchState); an
  // assignment without a recorded state counts as live.
  bool HasActiveWorkitem(int64_t tenant, int64_t workitem) const;

  // At a stop: calls every registered cancel function (outside the lock).
  void CancelAll();
  // Blocks until no dispatch is registered (every SetCancel has had its ClearCancel), or `timeout`
  // of real time has passed; true when none is left.
  bool WaitForDispatches(base::Duration timeout) const;

 private:
  // A dispatch of the table: its latest state, what is kept of its assignment, and its place in
  // finished_order_ once it has finished (0 while it is live).
  struct TableEntry {
    localapi::DispatchDetail Detail;
    KnownAssignment Known;
    uint64_t FinishedAt = 0;
  };
  using Table = std::map<std::string, TableEntry>;

  // mark, without the deferred fill first.
  void MarkNow(const DispatchAssignment& a, const RunState& state);
  // cancel and RequestCancel.
  bool CallCancel(const std::string& id, bool mark_cancelling);
  // mark: keeps the order in which dispatches finished and drops the oldest beyond the bound.
  void NoteFinishedLocked(Table::iterator it, bool finished);

  const config::Config cfg_;
  const std::shared_ptr<workgate::Gate> work_gate_;
  std::function<UpdateStatus()> update_snapshot_;
  HeldDirectories held_;

  // The deferred fill (DeferFill): held while it runs, and set while it has not.
  mutable std::mutex fill_mu_;
  mutable std::function<void()> fill_;  // guarded by fill_mu_
  mutable std::atomic<bool> fill_pending_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;  // signalled when cancels_ becomes empty
  Table dispatches_;
  std::map<std::string, std::function<void()>> cancels_;
  std::set<std::string> running_;  // ClaimRunning
  // The ids of the finished dispatches of the table (keys of dispatches_), by the order in which
  // they finished, from 1.
  uint64_t finish_count_ = 0;
  std::map<uint64_t, const std::string*> finished_order_;
  bool recovery_pending_ = true;

  friend class RunningClaim;
};

// A dispatch id claimed by DaemonState::ClaimRunning; released when dropped.
class RunningClaim {
 public:
  RunningClaim() = default;
  RunningClaim(RunningClaim&& o) noexcept : state_(o.state_), id_(std::move(o.id_)) {
    o.state_ = nullptr;
  }
  RunningClaim& operator=(RunningClaim&& o) noexcept {
    if (this != &o) {
      Release();
      state_ = o.state_;
      id_ = std::move(o.id_);
      o.state_ = nullptr;
    }
    return *this;
  }
  ~RunningClaim() { Release(); }

 private:
  friend class DaemonState;
  RunningClaim(DaemonState* state, std::string id) : state_(state), id_(std::move(id)) {}
  void Release();

  DaemonState* state_ = nullptr;
  std::string id_;
};

// Gives an ingress token back when the admitted work has ended, whichever way it ends (an
// exception included).
struct IngressHold {
  workgate::Release& Release;
  ~IngressHold() {
    if (Release) Release();
  }
};

}  // namespace qv::daemon::intake
