#include "base/timer.h"

namespace qv::base {

struct Timer::Shared {
  std::mutex mu;
  uint64_t gen = 0;
  bool armed = false;
  std::unique_ptr<ClockTimer> pending;
  std::function<void()> fn;
  // Held while an expiry is delivered, so Reset/Stop can wait out one that is in flight.
  std::mutex fire_mu;
  std::thread::id firing;
  Chan<TimePoint> c;
  Clock* clock = nullptr;
};

Timer::Timer(Clock& clock, Duration d, std::function<void()> fn)
    : clock_(clock), shared_(std::make_shared<Shared>()) {
  shared_->fn = std::move(fn);
  shared_->c = c_;
  shared_->clock = &clock;
  std::lock_guard lk(shared_->mu);
  ArmLocked(d);
}

Timer::~Timer() { Stop(); }

void Timer::ArmLocked(Duration d) {
  uint64_t gen = ++shared_->gen;
  shared_->armed = true;
  std::weak_ptr<Shared> weak = shared_;
  shared_->pending = clock_.AfterFunc(d, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard fire(s->fire_mu);
    {
      std::lock_guard lk(s->mu);
      if (s->gen != gen || !s->armed) return;
      s->armed = false;
      s->firing = std::this_thread::get_id();
    }
    s->c.TrySend(s->clock->Now());
    if (s->fn) s->fn();
    std::lock_guard lk(s->mu);
    s->firing = {};
  });
}

bool Timer::Stop() {
  bool was_pending;
  bool in_callback;
  {
    std::lock_guard lk(shared_->mu);
    was_pending = shared_->armed;
    shared_->armed = false;
    ++shared_->gen;
    if (shared_->pending) shared_->pending->Stop();
    in_callback = shared_->firing == std::this_thread::get_id();
  }
  if (!in_callback) {
    // Wait for an expiry that passed its check before we invalidated it.
    std::lock_guard fire(shared_->fire_mu);
  }
  while (c_.TryRecv()) {
  }
  return was_pending;
}

bool Timer::Reset(Duration d) {
  bool was_pending = Stop();
  std::lock_guard lk(shared_->mu);
  ArmLocked(d);
  return was_pending;
}

}  // namespace qv::base
