#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceWhenDue) {
  FakeClock clock;
  std::atomic<int> fired{0};
  Timer t(clock, 10s, [&] { fired++; });
  clock.Advance(9s);
  EXPECT_EQ(fired, 0);
  clock.Advance(1s);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(t.C().TryRecv().has_value());
  clock.Advance(100s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Stop());
}

TEST(Timer, ResetPostponesAndDropsStaleExpiry) {
  FakeClock clock;
  std::atomic<int> fired{0};
  Timer t(clock, 10s, [&] { fired++; });
  clock.Advance(8s);
  EXPECT_TRUE(t.Reset(10s));
  clock.Advance(8s);  // 16 s after start: the first arming would have fired by now
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(2s);
  EXPECT_EQ(fired, 1);
}

TEST(Timer, ExpiryBeforeResetIsNeverSeenAfterIt) {
  FakeClock clock;
  Timer t(clock, 1s);
  clock.Advance(1s);  // expired: a value sits in C()
  EXPECT_FALSE(t.Reset(5s));
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(5s);
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

TEST(Timer, StopPreventsFiringAndResetFromCallbackWorks) {
  FakeClock clock;
  std::atomic<int> fired{0};
  Timer stopped(clock, 1s, [&] { fired++; });
  EXPECT_TRUE(stopped.Stop());
  clock.Advance(2s);
  EXPECT_EQ(fired, 0);

  int rearmed = 0;
  Timer* self = nullptr;
  Timer periodic(clock, 1s, [&] {
    if (++rearmed < 3) self->Reset(1s);
  });
  self = &periodic;
  clock.Advance(1s);
  clock.Advance(1s);
  clock.Advance(1s);
  clock.Advance(1s);
  EXPECT_EQ(rearmed, 3);
}

TEST(Timer, RealClockResetRaceNeverDeliversStaleExpiry) {
  // Reset right around the expiry many times; after each Reset returns, the channel must hold
  // nothing from the earlier arming.
  Timer t(RealClock(), 1ms);
  for (int i = 0; i < 200; ++i) {
    t.Reset(std::chrono::microseconds(i % 3 == 0 ? 0 : 500));
    t.Reset(1h);
    EXPECT_FALSE(t.C().TryRecv().has_value()) << "iteration " << i;
  }
}

}  // namespace
}  // namespace qv::base
