// Injectable time.
//
// Everything that waits or stamps time takes a Clock so that tests can drive back-offs, leases
// and watchdogs with a FakeClock instead of sleeping. RealClock() is the process clock.
//
// Thread-safety: every Clock is safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// A pending callback armed by Clock::AfterFunc. Destroying the handle does not disarm the timer
// (only Stop does). A handle must not outlive the clock that made it.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Disarms the timer. True when it was still pending (the callback will not run); false when it
  // already fired or was stopped. Does not wait for a callback that is running.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (used for stamps and for elapsed times).
  virtual TimePoint Now() const = 0;
  // Runs fn once, on a clock-owned thread, when d has elapsed (at once for d <= 0, still on the
  // clock's thread). fn must not block: it runs on a thread shared by all timers of the clock.
  virtual std::unique_ptr<ClockTimer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock. Its timers run on one shared background thread.
Clock& RealClock();

// A manually advanced clock for tests. Timers fire (on the thread calling Advance) when the fake
// time reaches their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  ~FakeClock() override;

  TimePoint Now() const override;
  std::unique_ptr<ClockTimer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d and runs, in deadline order, every timer that became due (including
  // timers armed by those callbacks when they are due too). Callbacks run without the lock held.
  void Advance(Duration d);
  // Blocks until at least n timers are armed and pending. Returns false after `real_limit` of
  // real time (a guard so that a broken test fails instead of hanging).
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(30));
  // Number of armed, pending timers.
  size_t PendingTimers() const;

 private:
  struct Entry;
  class Handle;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  uint64_t next_id_ = 0;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace qv::base

namespace qv {
using base::Clock;
using base::Duration;
using base::FakeClock;
using base::RealClock;
using base::TimePoint;
}  // namespace qv
