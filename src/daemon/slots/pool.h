// The slot pool: the daemon's single concurrency limit.
//
// Every unit of work that runs an agent (a dispatch from any source, a resumed dispatch, a
// conversation turn) holds one slot, named by a non-empty slot id, while it runs. One id holds at
// most one slot at a time. Blocking waiters are not queued: every change that may admit one (a
// release, a new limit) wakes all of them and the first to take the lock wins. Waiters that hold
// no thread (ReserveAsync) are admitted in their order of arrival by that change itself, before
// the blocking ones are woken.
//
// Thread-safety: every operation may be called from any thread at any time. A Reservation may be
// released from several threads; exactly one release reaches the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::daemon::slots {

inline constexpr std::string_view kStatusReserved = "reserved";
inline constexpr std::string_view kStatusFull = "full";
inline constexpr std::string_view kStatusAlreadyHeld = "already_held";

class Pool;

// One held slot. Created only by a Pool; shared by whoever needs to release it.
class Reservation {
 public:
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // The slot id this reservation holds.
  const std::string& DispatchID() const { return dispatch_id_; }
  // Frees the slot the first time it is called; later calls (from any thread) do nothing, so a
  // later holder of the same id is never disturbed.
  void Release();

 private:
  friend class Pool;
  Reservation(std::shared_ptr<Pool> pool, std::string id)
      : pool_(std::move(pool)), dispatch_id_(std::move(id)) {}

  std::shared_ptr<Pool> pool_;
  std::string dispatch_id_;
  std::atomic<bool> released_{false};
};

using ReservationPtr = std::shared_ptr<Reservation>;

// What TryReserve found: a reservation with status "reserved", or none with "full" or
// "already_held".
struct TryResult {
  ReservationPtr Reservation;
  std::string Status;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // An empty pool. Error "max concurrent must be positive" for a limit of 0 or less.
  static Result<std::shared_ptr<Pool>> NewPool(int64_t limit);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Blocks until `id` gets a slot or ctx ends. Errors: "dispatch ID is required",
  // "dispatch <id> already has a reservation" (at once, also after a wait), or the context's
  // error (the pool is then unchanged).
  Result<ReservationPtr> Reserve(const Context& ctx, std::string_view id);
  // Reserve without a thread: done is called exactly once with what Reserve would return. At once
  // on the calling thread when that is known now; otherwise later, on the thread that frees a slot
  // (a release, a higher limit) or ends ctx. done must not block: it runs inside that thread's
  // Release or cancel.
  using ReserveDone = std::function<void(Result<ReservationPtr>)>;
  void ReserveAsync(const Context& ctx, std::string_view id, ReserveDone done);
  // Never blocks. A full pool or an id already held is a status, not an error; the only error is
  // "dispatch ID is required".
  Result<TryResult> TryReserve(std::string_view id);

  int64_t InUse() const;
  int64_t Limit() const;
  // Changes the limit and wakes the waiters when it differs. Lowering it below the count held
  // takes nothing away; no new slot is granted until the count falls below it. Error
  // "limit must be positive".
  Status SetLimit(int64_t limit);
  // The held slot ids in ascending byte order ("10" before "9", every "conversation:" id after
  // every decimal id).
  std::vector<std::string> HeldIDs() const;

 private:
  friend class Reservation;
  // One-shot broadcast: closed (never reopened) to wake every waiter, then replaced.
  using Signal = Chan<int>;

  // One ReserveAsync still waiting; queued while it is in waiters_.
  struct Waiter {
    std::string Id;
    ReserveDone Done;
    base::ContextCallback OnCancel;
    bool Queued = true;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;
  // A waiter taken off the queue with its answer, to be called outside the lock.
  using Admitted = std::vector<std::pair<WaiterPtr, Result<ReservationPtr>>>;

  explicit Pool(int64_t limit) : limit_(limit) {}

  void Release(const std::string& id);
  // Takes off the queue every waiter the current room admits and wakes the blocking waiters.
  Admitted NotifyChangedLocked();
  static void Finish(Admitted admitted);
  void CancelWaiter(const WaiterPtr& w, const Error& err);

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> held_;
  int64_t limit_;
  Signal changed_{1};
  std::list<WaiterPtr> waiters_;
};

}  // namespace qv::daemon::slots
