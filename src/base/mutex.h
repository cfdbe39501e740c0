// The daemon's locks: a mutex, a reader-writer mutex, their scoped locks and a condition variable,
// all carrying clang's capability attributes (base/thread_annotations.h) so that the analysis in
// scripts/lint.sh --check proves each guarded field is touched only with its lock held.
//
// Each is a thin wrapper over the standard type: in a release build they cost what std::mutex,
// std::shared_mutex and std::condition_variable cost.
//
//   base::Mutex mu_;
//   int pending_ GUARDED_BY(mu_) = 0;
//   base::CondVar changed_;
//
//   void Add() EXCLUDES(mu_) {
//     base::MutexLock lock(mu_);
//     ++pending_;
//     changed_.NotifyAll();
//   }
//   void WaitEmpty() EXCLUDES(mu_) {
//     base::UniqueLock lock(mu_);
//     changed_.Wait(lock, [&]() REQUIRES(mu_) { return pending_ == 0; });
//   }
//
// Thread-safety: these are the synchronisation; each object may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace qv::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the lock is held where it cannot see it taken (a callback the owner
  // runs under its lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// Held for one scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Held for one scope, but may be let go and taken again inside it (around a callback or a slow
// call), and is what a CondVar waits with.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A reader-writer lock, only where many readers share what one writer changes.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// The writer's lock over a SharedMutex, for one scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A reader's lock over a SharedMutex, for one scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits on a Mutex held through a UniqueLock. A predicate reads guarded fields, so it says so:
// [&]() REQUIRES(mu_) { return done_; }. Timed waits run on the steady clock: a wait whose
// deadline a test must move arms a timer on the injectable Clock that notifies instead.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <class Pred>
  void Wait(UniqueLock& lock, Pred pred) {
    cv_.wait(lock.lock_, pred);
  }
  // False when the time ran out with the predicate still false.
  template <class Rep, class Period, class Pred>
  bool WaitFor(UniqueLock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(lock.lock_, d, pred);
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(UniqueLock& lock, std::chrono::time_point<Clock, Dur> deadline, Pred pred) {
    return cv_.wait_until(lock.lock_, deadline, pred);
  }
  // True when woken (or spuriously) before the deadline; false when it passed.
  template <class Clock, class Dur>
  bool WaitUntil(UniqueLock& lock, std::chrono::time_point<Clock, Dur> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace qv::base
