// A restartable watchdog timer.
//
// Timer runs a callback when its duration elapses without a Reset. The guarantee that watchdogs
// rely on: once Reset or Stop has returned, an expiry armed before that call is never observed,
// neither as a callback (a callback already running on another thread is waited for) nor as a
// value on C().
//
// Thread-safety: all operations are safe from any thread, including from inside the callback
// (Reset and Stop called by the callback itself do not wait for it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"

namespace qv::base {

class Timer {
 public:
  // Armed for d; on expiry runs fn (if any) on the clock's thread and sends the time on C().
  Timer(Clock& clock, Duration d, std::function<void()> fn = nullptr);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms for d from now. True when the timer was still pending.
  bool Reset(Duration d);
  // Disarms. True when the timer was still pending.
  bool Stop();
  // Receives one value per expiry (capacity 1); drained by Reset and Stop.
  const Chan<TimePoint>& C() const { return c_; }

 private:
  struct Shared;
  void ArmLocked(Duration d);
  Clock& clock_;
  std::shared_ptr<Shared> shared_;
  Chan<TimePoint> c_{1};
};

}  // namespace qv::base

namespace qv {
using base::Timer;
}  // namespace qv
