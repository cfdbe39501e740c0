#include "daemon/slots/pool.h"

namespace qv::daemon::slots {

void Reservation::Release() {
  if (!pool_ || released_.exchange(true)) return;
  pool_->release(dispatchID_);
}

Result<std::shared_ptr<Pool>> Pool::NewPool(int64_t limit) {
  if (limit <= 0) return Fail(Error::New("max concurrent must be positive"));
  return std::shared_ptr<Pool>(new Pool(limit));
}

Result<ReservationPtr> Pool::Reserve(const Context& ctx, std::string_view id) {
  if (id.empty()) return Fail(Error::New("dispatch ID is required"));
  for (;;) {
    Signal changed;
    {
      std::lock_guard lk(mu_);
      if (held_.contains(id)) return Fail(Errorf("dispatch {} already has a reservation", id));
      if (static_cast<int64_t>(held_.size()) < limit_) {
        held_.emplace(id);
        return ReservationPtr(new Reservation(shared_from_this(), std::string(id)));
      }
      // Taken under the lock: a change made after the unlock closes this very signal, so the
      // wake-up cannot be missed.
      changed = changed_;
    }
    if (Select(ctx, changed) < 0) return Fail(*ctx.Err());
  }
}

Result<TryResult> Pool::TryReserve(std::string_view id) {
  if (id.empty()) return Fail(Error::New("dispatch ID is required"));
  std::lock_guard lk(mu_);
  if (held_.contains(id)) return TryResult{nullptr, std::string(kStatusAlreadyHeld)};
  if (static_cast<int64_t>(held_.size()) >= limit_) {
    return TryResult{nullptr, std::string(kStatusFull)};
  }
  held_.emplace(id);
  return TryResult{ReservationPtr(new Reservation(shared_from_this(), std::string(id))),
                   std::string(kStatusReserved)};
}

int64_t Pool::InUse() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(held_.size());
}

int64_t Pool::Limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

Status Pool::SetLimit(int64_t limit) {
  if (limit <= 0) return Fail(Error::New("limit must be positive"));
  std::lock_guard lk(mu_);
  if (limit == limit_) return Ok();
  limit_ = limit;
  notifyChangedLocked();
  return Ok();
}

std::vector<std::string> Pool::HeldIDs() const {
  std::lock_guard lk(mu_);
  // std::set orders std::string by unsigned byte value already.
  return {held_.begin(), held_.end()};
}

void Pool::release(const std::string& id) {
  std::lock_guard lk(mu_);
  if (held_.erase(id) == 0) return;
  notifyChangedLocked();
}

void Pool::notifyChangedLocked() {
  changed_.Close();
  changed_ = Signal(1);
}

}  // namespace qv::daemon::slots
