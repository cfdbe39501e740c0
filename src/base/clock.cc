/*
 * Runs callbacks at their deadlines for two clocks, one driven by real time and one moved by hand.
 * AfterFunc stores an entry under mu_, and either the clock takes it out to fire it or a handle's
 * Stop takes it out first; Pending, cleared under mu_, settles which of the two wins. The real
 * clock fires from Loop on its own thread, the fake one inside Advance on the caller's thread, and
 * both release mu_ before calling back.
 */
#include "base/clock.h"

#include <algorithm>
#include <map>
#include <thread>

#include "base/saturating_time.h"

namespace qv::base {
namespace {

// The real clock keeps its timers in one ordered table served by a single background thread,
// started on first use and joined at process exit.
class RealClockImpl final : public Clock {
 public:
  struct Entry {
    std::function<void()> Fn;
    bool Pending = true;
  };
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  class Handle final : public ClockTimer {
   public:
    Handle(RealClockImpl* c, Key k, std::shared_ptr<Entry> e) : c_(c), key_(k), e_(std::move(e)) {}
    bool Stop() override {
      std::lock_guard lk(c_->mu_);
      if (!e_->Pending) return false;
      e_->Pending = false;
      c_->table_.erase(key_);
      return true;
    }

   private:
    RealClockImpl* c_;
    Key key_;
    std::shared_ptr<Entry> e_;
  };

  // Timers still in the table are dropped without running, but a callback already under way is
  // waited for by the join.
  ~RealClockImpl() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  std::unique_ptr<ClockTimer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->Fn = std::move(fn);
    // Steady time keeps a change of the wall clock from moving the deadline. The id filled in
    // below makes keys unique, so two timers with one deadline both stay in the map and fire in
    // arming order.
    Key key{AddSaturating(std::chrono::steady_clock::now(), std::max(d, Duration::zero())), 0};
    {
      std::lock_guard lk(mu_);
      key.second = next_id_++;
      table_.emplace(key, e);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
    return std::make_unique<Handle>(this, key, std::move(e));
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (table_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = table_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(lk, first);
        continue;
      }
      auto node = table_.extract(table_.begin());
      auto e = node.mapped();
      // Clearing Pending before the unlock makes a Stop during the callback return false. Calling
      // fn unlocked lets it arm or stop timers on this clock without deadlock.
      e->Pending = false;
      auto fn = std::move(e->Fn);
      lk.unlock();
      if (fn) {
        try {
          fn();
        } catch (...) {
          // A timer callback must not end the process; there is nobody to report to here.
        }
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Entry>> table_;
  uint64_t next_id_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

struct FakeClock::Entry {
  TimePoint When;
  uint64_t Id;
  std::function<void()> Fn;
  bool Pending = true;
};

class FakeClock::Handle final : public ClockTimer {
 public:
  Handle(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard lk(c_->mu_);
    if (!e_->Pending) return false;
    e_->Pending = false;
    std::erase(c_->timers_, e_);
    return true;
  }

 private:
  FakeClock* c_;
  std::shared_ptr<Entry> e_;
};

FakeClock::FakeClock(TimePoint start) : now_(start) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::unique_ptr<ClockTimer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->Fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    e->When = AddSaturating(now_, std::max(d, Duration::zero()));
    e->Id = next_id_++;
    timers_.push_back(e);
  }
  cv_.notify_all();
  return std::make_unique<Handle>(this, std::move(e));
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(mu_);
    target = AddSaturating(now_, d);
  }
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard lk(mu_);
      for (auto& e : timers_) {
        if (e->When <= target &&
            (!due || e->When < due->When || (e->When == due->When && e->Id < due->Id))) {
          due = e;
        }
      }
      if (!due) {
        // A negative d, or a callback that itself advanced further, must not move time backwards.
        now_ = std::max(now_, target);
        break;
      }
      // Time stands at this timer's deadline while its callback runs, so a timer armed there
      // counts from it: in an Advance of 10s, a callback at 3s that arms 4s more sees that timer
      // fire at 7s, within the same call.
      now_ = std::max(now_, due->When);
      due->Pending = false;
      std::erase(timers_, due);
    }
    cv_.notify_all();
    if (due->Fn) due->Fn();
  }
  cv_.notify_all();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_limit) {
  std::unique_lock lk(mu_);
  // Only arming raises the count, and AfterFunc notifies; Stop merely lowers it, so it has no
  // waiter to wake.
  return cv_.wait_for(lk, real_limit, [&] { return timers_.size() >= n; });
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace qv::base
