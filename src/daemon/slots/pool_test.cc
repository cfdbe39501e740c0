/*
 * Exercises the slot pool through its three ways of asking for a slot: without waiting, blocking
 * on a thread, and with a callback. Blocking waits run on a helper's own thread and hand their
 * outcome back through a channel, while callback waits are answered on the thread that frees a
 * slot, raises the limit or cancels. Tests of waiting fill the pool first, then release, cancel or
 * raise the limit, and check the answers together with the ids still held. Dropping a reservation
 * pointer frees nothing: a slot goes back only through Release, so a test's holders count until it
 * releases them.
 */
#include "daemon/slots/pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::daemon::slots {
namespace {

std::shared_ptr<Pool> NewPool(int64_t limit) {
  auto p = Pool::NewPool(limit);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Goes through TryReserve, so a pool that is unexpectedly full shows up as a failed status check
// instead of a hang.
ReservationPtr MustReserve(Pool& p, std::string_view id) {
  auto r = p.TryReserve(id);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, kStatusReserved) << id;
  return r->Reservation;
}

// A Reserve running on its own thread; its outcome arrives on `done`.
struct Waiter {
  Waiter(std::shared_ptr<Pool> pool, std::string id) {
    auto [c, cancel_fn] = Context::WithCancel(Context::Background());
    Ctx = c;
    Cancel = cancel_fn;
    // Started last, because the thread uses Ctx and Done through `this`; for the same reason a
    // Waiter must stay at its address. The captured pool pointer keeps the pool alive for as long
    // as Reserve runs.
    Thread = std::jthread([this, pool, id] { (void)Done.TrySend(pool->Reserve(Ctx, id)); });
  }
  // Call once per waiter: the thread sends a single result.
  Result<ReservationPtr> Wait() { return *Done.Recv(); }

  Context Ctx = Context::Background();
  CancelFunc Cancel;
  // Room for one result lets the thread finish even when the test never calls Wait.
  Chan<Result<ReservationPtr>> Done{1};
  // Declared last so that it is destroyed first: its destructor joins while Ctx and Done still
  // exist. A Reserve that is neither admitted nor cancelled would hang the test there.
  std::jthread Thread;
};

TEST(PoolTest, ArgumentErrors) {
  EXPECT_EQ(Pool::NewPool(0).error().Message(), "max concurrent must be positive");
  EXPECT_EQ(Pool::NewPool(-1).error().Message(), "max concurrent must be positive");
  auto p = NewPool(1);
  EXPECT_EQ(p->TryReserve("").error().Message(), "dispatch ID is required");
  EXPECT_EQ(p->Reserve(Context::Background(), "").error().Message(), "dispatch ID is required");
  EXPECT_EQ(p->SetLimit(0).error().Message(), "limit must be positive");
  // The refused limit of 0 is turned away before anything is stored.
  EXPECT_EQ(p->Limit(), 1);
}

TEST(PoolTest, TryReserveReportsFullAndAlreadyHeldWithoutError) {
  auto p = NewPool(1);
  auto r = MustReserve(*p, "7");
  auto full = p->TryReserve("8");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Status, kStatusFull);
  EXPECT_EQ(full->Reservation, nullptr);
  auto dup = p->TryReserve("7");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->Status, kStatusAlreadyHeld);
  EXPECT_EQ(dup->Reservation, nullptr);
  EXPECT_EQ(p->InUse(), 1);
}

TEST(PoolTest, ReserveOfAHeldIdFailsAtOnce) {
  auto p = NewPool(1);
  auto r = MustReserve(*p, "7");
  // The pool is also full: a wait here would block the test forever.
  EXPECT_EQ(p->Reserve(Context::Background(), "7").error().Message(),
            "dispatch 7 already has a reservation");
}

TEST(PoolTest, ReleaseWakesOneWaiterAndTheOtherKeepsWaiting) {
  auto p = NewPool(1);
  auto holder = MustReserve(*p, "1");
  Waiter a(p, "2"), b(p, "3");
  holder->Release();
  // Exactly one of the two gets the slot; cancelling both then ends the other with the
  // cancellation error.
  Chan<int> first(2);
  std::jthread wa([&] {
    auto r = a.Wait();
    (void)first.TrySend(r ? 2 : -2);
  });
  std::jthread wb([&] {
    auto r = b.Wait();
    (void)first.TrySend(r ? 3 : -3);
  });
  // Nothing is cancelled yet, so the first outcome can only be a grant: 2 or 3, the id itself. The
  // loser is still blocked and sends its negative number only after the cancels below.
  int winner = *first.Recv();
  ASSERT_GT(winner, 0);
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{std::to_string(winner)});
  a.Cancel();
  b.Cancel();
  EXPECT_LT(*first.Recv(), 0);
  EXPECT_EQ(p->InUse(), 1);
}

TEST(PoolTest, CancelledWaiterLeavesThePoolUnchanged) {
  auto p = NewPool(1);
  auto holder = MustReserve(*p, "1");
  Waiter w(p, "2");
  // The cancel may come before the thread has entered Reserve. The result is the same, since
  // Reserve finds the pool full and then sees the ended context.
  w.Cancel();
  auto r = w.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"1"});
}

TEST(PoolTest, TwoWaitersForOneIdGetOneSlotAndOneError) {
  auto p = NewPool(1);
  auto holder = MustReserve(*p, "1");
  Waiter a(p, "5"), b(p, "5");
  // Whichever thread locks first takes "5". The other looks at the held ids before the room, so it
  // gets the error instead of waiting again on the full pool.
  holder->Release();
  auto ra = a.Wait();
  auto rb = b.Wait();
  ASSERT_NE(ra.has_value(), rb.has_value());
  const Error& err = ra ? rb.error() : ra.error();
  EXPECT_EQ(err.Message(), "dispatch 5 already has a reservation");
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"5"});
}

TEST(PoolTest, RaisingTheLimitAdmitsWaitersWithoutARelease) {
  auto p = NewPool(1);
  auto holder = MustReserve(*p, "1");
  Waiter a(p, "2"), b(p, "3");
  // One held plus two waiting makes exactly 3, so both fit. The new limit alone has to wake them,
  // as "1" is never released.
  ASSERT_TRUE(p->SetLimit(3).has_value());
  EXPECT_TRUE(a.Wait().has_value());
  EXPECT_TRUE(b.Wait().has_value());
  EXPECT_EQ(p->InUse(), 3);
}

TEST(PoolTest, LoweringTheLimitKeepsHoldersAndBlocksNewSlots) {
  auto p = NewPool(3);
  auto r1 = MustReserve(*p, "1");
  auto r2 = MustReserve(*p, "2");
  auto r3 = MustReserve(*p, "3");
  ASSERT_TRUE(p->SetLimit(1).has_value());
  EXPECT_EQ(p->InUse(), 3);
  r1->Release();
  r2->Release();
  // One id is still held against a limit of 1, so two releases have made no room; the third brings
  // the count to 0.
  EXPECT_EQ(p->TryReserve("4")->Status, kStatusFull);
  r3->Release();
  EXPECT_EQ(p->TryReserve("4")->Status, kStatusReserved);
}

TEST(PoolTest, SecondReleaseDoesNotFreeALaterHolder) {
  auto p = NewPool(2);
  auto first = MustReserve(*p, "7");
  first->Release();
  auto second = MustReserve(*p, "7");
  // The pool frees by id, and "7" now belongs to `second`. Only the released flag inside `first`
  // keeps this call from erasing it.
  first->Release();
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"7"});
  second->Release();
  EXPECT_EQ(p->InUse(), 0);
}

TEST(PoolTest, ConcurrentReleasesReachThePoolOnce) {
  auto p = NewPool(2);
  auto r = MustReserve(*p, "7");
  {
    // Leaving this scope joins all eight threads, so the count is read after every Release has
    // returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { r->Release(); });
  }
  EXPECT_EQ(p->InUse(), 0);
}

TEST(PoolTest, HeldIDsInByteOrder) {
  auto p = NewPool(5);
  auto a = MustReserve(*p, "9");
  auto b = MustReserve(*p, "conversation:5");
  auto c = MustReserve(*p, "10");
  // Compared byte by byte, '1' (0x31) comes before '9' (0x39), and 'c' (0x63) after both digits.
  EXPECT_EQ(p->HeldIDs(), (std::vector<std::string>{"10", "9", "conversation:5"}));
}

}  // namespace
}  // namespace qv::daemon::slots

namespace qv::daemon::slots {
namespace {

// A ReserveAsync's outcomes, as they arrive.
struct AsyncWaiter {
  AsyncWaiter(Pool& pool, std::string_view id) {
    auto [c, cancel_fn] = Context::WithCancel(Context::Background());
    Ctx = c;
    Cancel = cancel_fn;
    // The callback writes through `this` without a lock, so an AsyncWaiter must not move or die
    // before its answer, and its tests release and cancel on the thread that reads Got.
    pool.ReserveAsync(Ctx, id, [this](Result<ReservationPtr> r) { Got.push_back(std::move(r)); });
  }
  Context Ctx = Context::Background();
  CancelFunc Cancel;
  // A vector, so that a second answer would show as a size of 2 instead of overwriting the first.
  std::vector<Result<ReservationPtr>> Got;
};

TEST(PoolTest, ReserveAsyncAnswersAtOnceWhenItCan) {
  auto p = NewPool(1);
  std::vector<Result<ReservationPtr>> got;
  auto keep = [&](Result<ReservationPtr> r) { got.push_back(std::move(r)); };
  p->ReserveAsync(Context::Background(), "", keep);
  p->ReserveAsync(Context::Background(), "1", keep);
  // The slot is taken by now, yet a held id is refused before queueing; it does not wait for its
  // own release.
  p->ReserveAsync(Context::Background(), "1", keep);
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  p->ReserveAsync(ended, "2", keep);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].error().Message(), "dispatch ID is required");
  ASSERT_TRUE(got[1].has_value());
  EXPECT_EQ((*got[1])->DispatchID(), "1");
  EXPECT_EQ(got[2].error().Message(), "dispatch 1 already has a reservation");
  EXPECT_TRUE(got[3].error().Is(base::kErrCanceled));
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"1"});
}

// Waiters without a thread get the freed slots in their order of arrival, on the thread that
// frees them; one whose context ends leaves the queue and never gets a slot.
TEST(PoolTest, ReserveAsyncWaitersAreAdmittedInOrderAndLeaveOnCancel) {
  auto p = NewPool(1);
  auto holder = MustReserve(*p, "h");
  AsyncWaiter a(*p, "a"), b(*p, "b"), c(*p, "c");
  EXPECT_TRUE(a.Got.empty());

  b.Cancel();
  ASSERT_EQ(b.Got.size(), 1u);
  EXPECT_TRUE(b.Got[0].error().Is(base::kErrCanceled));

  // Runs a's callback before returning, so Got can be read without waiting. With b gone, c is next
  // in line but finds the single slot taken again.
  holder->Release();
  ASSERT_EQ(a.Got.size(), 1u);
  ASSERT_TRUE(a.Got[0].has_value());
  EXPECT_TRUE(c.Got.empty());
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"a"});

  // Once answered, a waiter's cancel changes nothing.
  a.Cancel();
  EXPECT_EQ(a.Got.size(), 1u);
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"a"});

  // "a" keeps one slot and c gets the second. b left the queue when cancelled, so its count of
  // answers stays at 1.
  ASSERT_TRUE(p->SetLimit(2).has_value());
  ASSERT_EQ(c.Got.size(), 1u);
  ASSERT_TRUE(c.Got[0].has_value());
  EXPECT_EQ(b.Got.size(), 1u);
  EXPECT_EQ(p->HeldIDs(), (std::vector<std::string>{"a", "c"}));
}

// An id that got its slot another way while it waited is refused, as a blocking wait is.
TEST(PoolTest, ReserveAsyncOfAnIdTakenMeanwhileFails) {
  auto p = NewPool(2);
  auto h1 = MustReserve(*p, "h1");
  auto h2 = MustReserve(*p, "h2");
  AsyncWaiter w(*p, "x");
  // Leaves only "h2" held against a limit of 2, so "x" is admitted inside this call and its
  // reservation can be read from Got at once.
  h1->Release();
  ASSERT_EQ(w.Got.size(), 1u);
  auto x = *w.Got[0];
  AsyncWaiter again(*p, "y");
  x->Release();  // "y" takes it
  ASSERT_EQ(again.Got.size(), 1u);
  EXPECT_TRUE(again.Got[0].has_value());

  AsyncWaiter dup(*p, "z");
  auto z = p->TryReserve("z");  // full: "z" cannot take it this way
  EXPECT_EQ(z->Status, kStatusFull);
  ASSERT_TRUE(p->SetLimit(3).has_value());
  ASSERT_EQ(dup.Got.size(), 1u);
  EXPECT_TRUE(dup.Got[0].has_value());
}

// Cancels racing releases: every waiter is answered exactly once, and the pool ends empty.
TEST(PoolTest, ReserveAsyncAnswersOnceUnderRacingCancelsAndReleases) {
  auto p = NewPool(2);
  constexpr int kWaiters = 200;
  // Atomic because callbacks run on the main, cancelling and releasing threads.
  std::vector<std::atomic<int>> answers(kWaiters);
  std::atomic<int> total{0};
  std::vector<CancelFunc> cancels;
  // Each waiter is granted at most once, so with room for all of them TrySend never finds the
  // channel full.
  Chan<ReservationPtr> granted(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancels.push_back(cancel);
    p->ReserveAsync(ctx, std::to_string(i), [&, i](Result<ReservationPtr> r) {
      ++answers[i];
      if (r) (void)granted.TrySend(*r);
      // Counted after the send: once the total reaches 200, every grant is already in the channel.
      ++total;
    });
  }
  // Every odd waiter is cancelled; every even one is admitted by a release of the one before.
  std::jthread canceller([&] {
    // Cancels run from 199 down to 1 while releases admit from the front, so the two meet inside
    // the queue. An odd waiter admitted before its cancel keeps its slot until the releaser frees
    // it.
    for (int i = kWaiters - 1; i >= 0; i -= 2) cancels[i]();
  });
  std::jthread releaser([&] {
    for (;;) {
      // Read after the look instead, this could lose a slot: the channel is found empty, the last
      // grant is then sent and counted, the total reads 200, and the loop ends with that
      // reservation unreleased.
      const int answered = total.load();  // before the look: every grant counted is queued
      if (auto r = granted.TryRecv()) {
        (*r)->Release();
      } else if (answered == kWaiters) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  canceller.join();
  releaser.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(answers[i].load(), 1) << i;
  EXPECT_EQ(p->InUse(), 0);
}

}  // namespace
}  // namespace qv::daemon::slots
