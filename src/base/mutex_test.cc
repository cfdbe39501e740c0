/*
 * Exercises the lock wrappers, partly across threads, where a wrapper that failed to release or to
 * wake would make a test hang rather than fail a check.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::base {
namespace {

// A counter guarded the way the daemon's tables are, waited on with a predicate.
class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++n_;
    changed_.NotifyAll();
  }
  void WaitFor(int k) EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    // The predicate is tested before the first sleep, so a count already reached returns at once
    // and no earlier notification is missed.
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return n_ >= k; });
  }
  bool WaitBriefly(int k) EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    return changed_.WaitFor(lock, std::chrono::milliseconds(1),
                            [&]() REQUIRES(mu_) { return n_ >= k; });
  }

 private:
  Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
  CondVar changed_;
};

TEST(Mutex, PredicateWaitWakesOnTheChangeItWaitsFor) {
  Counter c;
  std::thread adder([&] {
    for (int i = 0; i < 100; ++i) c.Add();
  });
  c.WaitFor(100);
  adder.join();
  EXPECT_TRUE(c.WaitBriefly(100));
}

TEST(Mutex, TimedWaitEndsWithThePredicateFalse) {
  Counter c;
  EXPECT_FALSE(c.WaitBriefly(1));
}

TEST(Mutex, UniqueLockLetsGoAndTakesAgain) {
  Mutex mu;
  UniqueLock lock(mu);
  lock.Unlock();
  std::thread other([&] { MutexLock taken(mu); });  // would never end were the lock still held
  other.join();
  lock.Lock();
}

TEST(SharedMutex, AReaderAndAWriterTakeTurns) {
  SharedMutex mu;
  { ReaderLock read(mu); }
  WriterLock write(mu);
}

}  // namespace
}  // namespace qv::base
