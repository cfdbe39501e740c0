// The slot pool: the daemon's single concurrency limit.
//
// Every unit of work that runs an agent (a dispatch from any source, a resumed dispatch, a
// conversation turn) holds one slot, named by a non-empty slot id, while it runs. One id holds at
// most one slot at a time. Waiters are not queued: every change that may admit one (a release, a
// new limit) wakes all of them and the first to take the lock wins.
//
// Thread-safety: every operation may be called from any thread at any time. A Reservation may be
// released from several threads; exactly one release reaches the pool.
#pragma once

#include <atomic>
#include <cstdint>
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
  const std::string& DispatchID() const { return dispatchID_; }
  // Frees the slot the first time it is called; later calls (from any thread) do nothing, so a
  // later holder of the same id is never disturbed.
  void Release();

 private:
  friend class Pool;
  Reservation(std::shared_ptr<Pool> pool, std::string id)
      : pool_(std::move(pool)), dispatchID_(std::move(id)) {}

  std::shared_ptr<Pool> pool_;
  std::string dispatchID_;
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

  explicit Pool(int64_t limit) : limit_(limit) {}

  void release(const std::string& id);
  void notifyChangedLocked();

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> held_;
  int64_t limit_;
  Signal changed_{1};
};

}  // namespace qv::daemon::slots
