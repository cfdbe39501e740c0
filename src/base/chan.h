// Bounded queues between tasks.
//
// Chan<T> is a handle to a bounded FIFO shared by its copies. TrySend never waits (a full queue
// drops the value and says so), Send and Recv wait while honouring a Context, Close is idempotent
// and wakes every waiter; values sent before Close can still be received after it. Select waits
// on several channels and a context at once.
//
// Waiters are woken only on the edges they wait for: receivers (and Select) when the queue goes
// from empty to non-empty or closes, senders when it goes from full to not full. A consumer that
// keeps up therefore pays for one wake-up per burst, and RecvAll takes the whole burst at once
// (after spinning briefly on an empty queue, so that a steady stream rarely needs a wake-up).
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace qv::base {

inline constexpr Sentinel kErrChanClosed{"send on closed channel"};

// Tells the processor that the caller is spinning on a value another thread will change, in a
// loop that keeps its processor (a pause on x86; nothing elsewhere).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

namespace internal {

// A wake-up shared by one Select call and the channels it watches.
struct SelectSignal {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Fired = false;
  void Fire() {
    {
      std::lock_guard lk(Mu);
      Fired = true;
    }
    Cv.notify_all();
  }
};

class ChanCore {
 public:
  virtual ~ChanCore() = default;
  // A value is waiting or the channel is closed (a receive would not block).
  virtual bool ReadyToRecv() = 0;
  void Watch(const std::shared_ptr<SelectSignal>& s) {
    std::lock_guard lk(mu_);
    watchers_.push_back(s);
  }
  void Unwatch(const std::shared_ptr<SelectSignal>& s) {
    std::lock_guard lk(mu_);
    std::erase(watchers_, s);
  }

 protected:
  // Called with mu_ held after a change that may make a receiver ready.
  void NotifyWatchersLocked() {
    for (auto& w : watchers_) w->Fire();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<SelectSignal>> watchers_;
};

template <class T>
class ChanState : public ChanCore {
 public:
  explicit ChanState(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  bool ReadyToRecv() override {
    std::lock_guard lk(mu_);
    return !q_.empty() || closed_;
  }

  bool TrySend(T& v) {
    bool wake = false;
    {
      auto lk = LockBusy();
      if (closed_ || q_.size() >= cap_) return false;
      wake = PushLocked(v);
    }
    if (wake) cv_.notify_all();
    return true;
  }

  Status Send(const Context& ctx, T& v) {
    auto cb = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_) return Fail(kErrChanClosed);
    if (q_.size() >= cap_) return Fail(*ctx.Err());
    const bool wake = PushLocked(v);
    lk.unlock();
    if (wake) cv_.notify_all();
    return Ok();
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) return std::nullopt;
      wake = q_.size() == cap_;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
      size_.store(q_.size(), std::memory_order_release);
    }
    if (wake) cv_.notify_all();
    return out;
  }

  std::optional<T> Recv(const Context& ctx) {
    auto cb = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::optional<T> out;
    bool wake = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
      if (q_.empty()) return std::nullopt;
      wake = q_.size() == cap_;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
      size_.store(q_.size(), std::memory_order_release);
    }
    if (wake) cv_.notify_all();
    return out;
  }

  bool RecvAll(const Context& ctx, std::vector<T>& out) {
    SpinWhileEmpty();
    auto cb = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    bool wake = false;
    {
      auto lk = LockBusy();
      cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
      if (q_.empty()) return false;
      wake = q_.size() == cap_;
      out.reserve(out.size() + q_.size());
      for (T& v : q_) out.push_back(std::move(v));
      q_.clear();
      size_.store(0, std::memory_order_release);
    }
    if (wake) cv_.notify_all();
    return true;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      closed_flag_.store(true, std::memory_order_release);
      NotifyWatchersLocked();
    }
    cv_.notify_all();
  }

  // Snapshots read without the lock, so that a consumer polling them never holds up a sender.
  bool Closed() { return closed_flag_.load(std::memory_order_acquire); }
  size_t Size() { return size_.load(std::memory_order_acquire); }
  size_t Cap() const { return cap_; }

 private:
  // A batch consumer that keeps up finds the queue empty after every batch; were it to sleep at
  // once, each next value would cost its sender a futex wake and the consumer a context switch.
  // Waiting a few microseconds first lets a steady producer's next value arrive while the
  // consumer is still awake. Bounded, so an idle queue costs one short spin per batch.
  void SpinWhileEmpty() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSpin = std::chrono::microseconds(50);
    const auto until = Clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
      if (size_.load(std::memory_order_acquire) != 0 ||
          closed_flag_.load(std::memory_order_acquire)) {
        return;
      }
      CpuRelax();
      if (i % 32 == 0 && Clock::now() >= until) return;
    }
  }

  // Takes mu_ for the two ends of a busy stream, the sender and the batch receiver. Each holds it
  // only for a push or a drain, far shorter than a futex sleep and wake-up, and the spinning
  // receiver above reaches for it just as the sender lets go; so try a little before blocking.
  std::unique_lock<std::mutex> LockBusy() {
    std::unique_lock lk(mu_, std::try_to_lock);
    for (int i = 0; i < 64 && !lk.owns_lock(); ++i) {
      CpuRelax();
      (void)lk.try_lock();
    }
    if (!lk.owns_lock()) lk.lock();
    return lk;
  }

  // Queues v; true when the queue was empty, the one change a waiting receiver or Select needs to
  // hear about (a receiver only waits on an empty queue, a sender only on a full one, so waking
  // on these edges alone loses no wake-up).
  bool PushLocked(T& v) {
    const bool was_empty = q_.empty();
    q_.push_back(std::move(v));
    size_.store(q_.size(), std::memory_order_release);
    if (was_empty) NotifyWatchersLocked();
    return was_empty;
  }

  const size_t cap_;
  std::deque<T> q_;
  bool closed_ = false;
  // Copies of q_.size() and closed_, written under mu_, for Size and Closed.
  std::atomic<size_t> size_{0};
  std::atomic<bool> closed_flag_{false};
};

}  // namespace internal

template <class T>
class Chan {
 public:
  // A queue holding at most `capacity` values (a capacity of 0 is treated as 1).
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<internal::ChanState<T>>(capacity)) {}

  // Queues v unless the channel is full or closed; never waits. True when queued.
  bool TrySend(T v) const { return s_->TrySend(v); }
  // Waits for room. Fails with kErrChanClosed when closed, or the context's error.
  Status Send(const Context& ctx, T v) const { return s_->Send(ctx, v); }
  // The oldest value, if one is waiting.
  std::optional<T> TryRecv() const { return s_->TryRecv(); }
  // Waits for a value. nullopt when the channel is closed and drained, or the context ended
  // (tell them apart with ctx.Done()).
  std::optional<T> Recv(const Context& ctx) const { return s_->Recv(ctx); }
  std::optional<T> Recv() const { return s_->Recv(Context::Background()); }
  // Waits like Recv, then moves every waiting value, oldest first, to the end of `out` in one
  // step. True when at least one value was taken; false when the channel is closed and drained,
  // or the context ended (tell them apart with ctx.Done()).
  bool RecvAll(const Context& ctx, std::vector<T>& out) const { return s_->RecvAll(ctx, out); }
  // Closes the channel; idempotent. Queued values stay receivable.
  void Close() const { s_->Close(); }
  bool Closed() const { return s_->Closed(); }
  size_t Size() const { return s_->Size(); }
  size_t Capacity() const { return s_->Cap(); }

  internal::ChanCore* Core() const { return s_.get(); }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  std::shared_ptr<internal::ChanState<T>> s_;
};

// Waits until one of the channels has a value or is closed, or the context ends. Returns the
// index of the first ready channel in argument order, or -1 when the context ended first. The
// caller then uses TryRecv on that channel (nullopt there means closed and drained, or another
// receiver took the value; loop in that case).
template <class... Cs>
int Select(const Context& ctx, const Cs&... chans) {
  internal::ChanCore* cores[] = {chans.Core()...};
  auto sig = std::make_shared<internal::SelectSignal>();
  for (auto* c : cores) c->Watch(sig);
  auto cb = ctx.OnDone([sig] { sig->Fire(); });
  int result = -1;
  for (;;) {
    {
      std::lock_guard lk(sig->Mu);
      sig->Fired = false;
    }
    for (size_t i = 0; i < sizeof...(Cs); ++i) {
      if (cores[i]->ReadyToRecv()) {
        result = static_cast<int>(i);
        break;
      }
    }
    if (result >= 0 || ctx.Done()) break;
    std::unique_lock lk(sig->Mu);
    sig->Cv.wait(lk, [&] { return sig->Fired; });
  }
  cb.Reset();
  for (auto* c : cores) c->Unwatch(sig);
  return result;
}

// A channel that receives the clock's time once after d.
Chan<TimePoint> After(Clock& clock, Duration d);

}  // namespace qv::base

namespace qv {
using base::Chan;
using base::Select;
}  // namespace qv
