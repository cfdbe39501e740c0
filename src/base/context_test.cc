/*
 * Checks how a context ends, by cancel, by deadline or through its parent, and that the first
 * reason is kept. Most deadline tests use a FakeClock, where time moves only when the test calls
 * Advance, so they need no sleeping. The others use short real waits or a second thread. Every
 * test derives its contexts from Background and has its own cancel functions.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/saturating_time.h"

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // False means the millisecond ran out first; a plain Wait on this context would block for good.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  cancel_child();
  // Cancelling the middle of three contexts must reach down to the grandchild but not up to the
  // parent.
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));
  cancel_child();  // idempotent
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  // The parent ended before the child existed, so the child must take over the ended state and its
  // reason when it is derived.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kErrCanceled));
}

TEST(Context, DeadlineWithFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s, clock);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child has no deadline of its own and reports the one inherited from ctx.
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  // 29s + 1s lands exactly on the 30s deadline, which already counts as passed.
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(kErrDeadlineExceeded));
  cancel();  // a later cancel keeps the first reason
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, ExpiredDeadlineEndsAtOnceAndLaterParentDeadlineIsKept) {
  FakeClock clock;
  // The deadline lies one second before the clock's present time, so the context has ended without
  // any Advance.
  auto [expired, c1] = Context::WithTimeout(Context::Background(), -1s, clock);
  EXPECT_TRUE(expired.Err()->Is(kErrDeadlineExceeded));
  auto [near, c2] = Context::WithTimeout(Context::Background(), 5s, clock);
  // A child cannot outlive its parent: of 5s and 50s the earlier deadline is reported, and far
  // ends at 5s.
  auto [far, c3] = Context::WithTimeout(near, 50s, clock);
  EXPECT_EQ(*far.Deadline(), *near.Deadline());
  clock.Advance(5s);
  EXPECT_TRUE(far.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, HugeTimeoutsSaturateInsteadOfWrapping) {
  // A timeout near the largest duration, added plainly, would wrap the deadline into the past and
  // end the context at once; it must instead stay open, on the fake clock and on the real one.
  for (Duration huge : {Duration::max(), Duration::max() - 1s,
                        std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 290))}) {
    // Shows in a failure message which of the three timeouts was being tried.
    SCOPED_TRACE(huge.count());
    FakeClock clock;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), huge, clock);
    EXPECT_FALSE(ctx.Done());
    EXPECT_GT(*ctx.Deadline(), clock.Now());
    // One year is far short of even the 290-year timeout, so the context must still be open.
    clock.Advance(std::chrono::hours(24 * 365));
    EXPECT_FALSE(ctx.Done());
    clock.Advance(Duration::max());  // saturates too: time stops at the end of the range
    EXPECT_TRUE(ctx.Done());

    auto [real, cancel_real] = Context::WithTimeout(Context::Background(), huge);
    EXPECT_FALSE(real.Done());
    EXPECT_FALSE(real.WaitFor(1ms));
    // The most negative wait must count as already over, not wrap into a very long one.
    EXPECT_FALSE(real.WaitFor(Duration::min()));
    cancel_real();
    // The context has ended by now, so even the longest wait returns at once.
    EXPECT_TRUE(real.WaitFor(Duration::max()));
  }
  FakeClock clock;
  auto [past, cancel] = Context::WithTimeout(Context::Background(), Duration::min(), clock);
  EXPECT_TRUE(past.Err()->Is(kErrDeadlineExceeded));
  // The first two sums leave the range and stop at its ends; the third fits and is plain addition,
  // 1s + 2s = 3s.
  EXPECT_EQ(AddSaturating(TimePoint(1s), Duration::max()), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint(-1s), Duration::min()), TimePoint::min());
  EXPECT_EQ(AddSaturating(TimePoint(1s), 2s), TimePoint(3s));
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  // Cancelling must take the timer off the clock; otherwise it would stay pending until the 10s
  // had passed.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(ctx.Err()->Is(kErrCanceled));
}

TEST(Context, CallbacksRunOnceAndNotAfterReset) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  // The handle has to be held: destroying it removes the callback.
  auto keep = ctx.OnDone([&] { ran++; });
  {
    // This handle dies at the closing brace, before the cancel, so its callback must not run.
    auto drop = ctx.OnDone([&] { removed++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // The context has already ended, so the callback runs inside OnDone on this thread and a plain
  // int is enough.
  auto after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may come before or after Wait starts to block, and Wait must return in both cases.
  std::jthread t([c = cancel] { c(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, RealTimeoutEnds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
  // 10s is only an upper bound; the wait returns once the 5ms deadline ends the context.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, ChildDroppedBeforeParentDoesNotLeakCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    // Child and cancel function are dropped uncalled on each pass, while the parent lives on.
    auto [child, c] = Context::WithCancel(parent);
  }
  cancel();  // must not touch freed children
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace qv::base
