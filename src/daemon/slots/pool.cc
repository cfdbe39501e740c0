#include "daemon/slots/pool.h"

namespace qv::daemon::slots {

void Reservation::Release() {
  if (!pool_ || released_.exchange(true)) return;
  pool_->Release(dispatch_id_);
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

void Pool::ReserveAsync(const Context& ctx, std::string_view id, ReserveDone done) {
  if (id.empty()) return done(Fail(Error::New("dispatch ID is required")));
  if (ctx.Done()) return done(Fail(*ctx.Err()));
  auto w = std::make_shared<Waiter>();
  w->Id = std::string(id);
  w->Done = std::move(done);
  {
    std::unique_lock lk(mu_);
    if (held_.contains(id)) {
      lk.unlock();
      return w->Done(Fail(Errorf("dispatch {} already has a reservation", id)));
    }
    if (waiters_.empty() && static_cast<int64_t>(held_.size()) < limit_) {
      held_.emplace(id);
      auto r = ReservationPtr(new Reservation(shared_from_this(), std::string(id)));
      lk.unlock();
      return w->Done(std::move(r));
    }
    waiters_.push_back(w);
  }
  // Registered outside the lock: a context that has ended meanwhile runs the callback at once,
  // and the callback takes the lock.
  base::ContextCallback cb = ctx.OnDone([weak = weak_from_this(), w, ctx] {
    if (auto self = weak.lock()) self->CancelWaiter(w, *ctx.Err());
  });
  std::lock_guard lk(mu_);
  if (w->Queued) w->OnCancel = std::move(cb);
  // Otherwise the waiter was answered meanwhile and cb goes with this scope; its Reset waits for
  // a cancel running on another thread, which finds the waiter answered and does nothing.
}

void Pool::CancelWaiter(const WaiterPtr& w, const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!w->Queued) return;
    w->Queued = false;
    waiters_.remove(w);
  }
  // The callback that runs this is the one registration of the waiter: nothing to reset.
  auto done = std::move(w->Done);
  done(Fail(err));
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
  Admitted admitted;
  {
    std::lock_guard lk(mu_);
    if (limit == limit_) return Ok();
    limit_ = limit;
    admitted = NotifyChangedLocked();
  }
  Finish(std::move(admitted));
  return Ok();
}

std::vector<std::string> Pool::HeldIDs() const {
  std::lock_guard lk(mu_);
  // std::set orders std::string by unsigned byte value already.
  return {held_.begin(), held_.end()};
}

void Pool::Release(const std::string& id) {
  Admitted admitted;
  {
    std::lock_guard lk(mu_);
    if (held_.erase(id) == 0) return;
    admitted = NotifyChangedLocked();
  }
  Finish(std::move(admitted));
}

Pool::Admitted Pool::NotifyChangedLocked() {
  Admitted out;
  while (!waiters_.empty()) {
    WaiterPtr w = waiters_.front();
    if (held_.contains(w->Id)) {
      // As a blocking Reserve finds after its wait: the id got its slot another way meanwhile.
      out.emplace_back(w, Fail(Errorf("dispatch {} already has a reservation", w->Id)));
    } else if (static_cast<int64_t>(held_.size()) < limit_) {
      held_.emplace(w->Id);
      out.emplace_back(w, ReservationPtr(new Reservation(shared_from_this(), w->Id)));
    } else {
      break;
    }
    w->Queued = false;
    waiters_.pop_front();
  }
  changed_.Close();
  changed_ = Signal(1);
  return out;
}

void Pool::Finish(Admitted admitted) {
  for (auto& [w, result] : admitted) {
    // Drops the cancel registration first (waiting for a cancel already running, which finds the
    // waiter answered): done runs once.
    base::ContextCallback cb = std::move(w->OnCancel);
    cb.Reset();
    auto done = std::move(w->Done);
    done(std::move(result));
  }
}

}  // namespace qv::daemon::slots
