/*
 * Arms a one-shot callback on the clock and tags each arming with a generation, so that a late
 * expiry can tell it was superseded. Stop cancels, bumps the generation, waits out a running
 * expiry and drains the channel; Reset is Stop followed by a new arming.
 */
#include "base/timer.h"

namespace qv::base {

struct Timer::Shared {
  std::mutex Mu;
  uint64_t Gen = 0;
  bool Armed = false;
  std::unique_ptr<ClockTimer> Pending;
  std::function<void()> Fn;
  // Held while an expiry is delivered, so Reset/Stop can wait out one that is in flight.
  std::mutex FireMu;
  std::thread::id Firing;
  Chan<TimePoint> C;
  base::Clock* Clock = nullptr;
};

Timer::Timer(Clock& clock, Duration d, std::function<void()> fn)
    : clock_(clock), shared_(std::make_shared<Shared>()) {
  shared_->Fn = std::move(fn);
  shared_->C = c_;
  shared_->Clock = &clock;
  std::lock_guard lk(shared_->Mu);
  ArmLocked(d);
}

Timer::~Timer() { Stop(); }

void Timer::ArmLocked(Duration d) {
  uint64_t gen = ++shared_->Gen;
  shared_->Armed = true;
  // The callback holds only a weak reference, so it does not keep Shared alive; an expiry after
  // destruction finds nothing and returns.
  std::weak_ptr<Shared> weak = shared_;
  shared_->Pending = clock_.AfterFunc(d, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard fire(s->FireMu);
    {
      std::lock_guard lk(s->Mu);
      if (s->Gen != gen || !s->Armed) return;
      s->Armed = false;
      s->Firing = std::this_thread::get_id();
    }
    s->C.TrySend(s->Clock->Now());
    if (s->Fn) s->Fn();
    std::lock_guard lk(s->Mu);
    s->Firing = {};
  });
}

bool Timer::Stop() {
  bool was_pending;
  bool in_callback;
  {
    std::lock_guard lk(shared_->Mu);
    was_pending = shared_->Armed;
    shared_->Armed = false;
    ++shared_->Gen;
    if (shared_->Pending) shared_->Pending->Stop();
    in_callback = shared_->Firing == std::this_thread::get_id();
  }
  // Mu is released by now: an expiry takes FireMu and then Mu, so waiting with Mu held could
  // deadlock. The callback's own thread already holds FireMu and must skip this.
  if (!in_callback) {
    // Wait for an expiry that passed its check before we invalidated it.
    std::lock_guard fire(shared_->FireMu);
  }
  while (c_.TryRecv()) {
  }
  return was_pending;
}

bool Timer::Reset(Duration d) {
  bool was_pending = Stop();
  std::lock_guard lk(shared_->Mu);
  ArmLocked(d);
  return was_pending;
}

}  // namespace qv::base
