#include "daemon/slots/pool.h"

#include <thread>

#include <gtest/gtest.h>

namespace qv::daemon::slots {
namespace {

std::shared_ptr<Pool> newPool(int64_t limit) {
  auto p = Pool::NewPool(limit);
  EXPECT_TRUE(p.has_value());
  return *p;
}

ReservationPtr mustReserve(Pool& p, std::string_view id) {
  auto r = p.TryReserve(id);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, kStatusReserved) << id;
  return r->Reservation;
}

// A Reserve running on its own thread; its outcome arrives on `done`.
struct Waiter {
  Waiter(std::shared_ptr<Pool> pool, std::string id) {
    auto [c, cancel_fn] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
    thread = std::jthread([this, pool, id] { (void)done.TrySend(pool->Reserve(ctx, id)); });
  }
  Result<ReservationPtr> Wait() { return *done.Recv(); }

  Context ctx = Context::Background();
  CancelFunc cancel;
  Chan<Result<ReservationPtr>> done{1};
  std::jthread thread;
};

TEST(PoolTest, ArgumentErrors) {
  EXPECT_EQ(Pool::NewPool(0).error().Message(), "max concurrent must be positive");
  EXPECT_EQ(Pool::NewPool(-1).error().Message(), "max concurrent must be positive");
  auto p = newPool(1);
  EXPECT_EQ(p->TryReserve("").error().Message(), "dispatch ID is required");
  EXPECT_EQ(p->Reserve(Context::Background(), "").error().Message(), "dispatch ID is required");
  EXPECT_EQ(p->SetLimit(0).error().Message(), "limit must be positive");
  EXPECT_EQ(p->Limit(), 1);
}

TEST(PoolTest, TryReserveReportsFullAndAlreadyHeldWithoutError) {
  auto p = newPool(1);
  auto r = mustReserve(*p, "7");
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
  auto p = newPool(1);
  auto r = mustReserve(*p, "7");
  // The pool is also full: a wait here would block the test forever.
  EXPECT_EQ(p->Reserve(Context::Background(), "7").error().Message(),
            "dispatch 7 already has a reservation");
}

TEST(PoolTest, ReleaseWakesOneWaiterAndTheOtherKeepsWaiting) {
  auto p = newPool(1);
  auto holder = mustReserve(*p, "1");
  Waiter a(p, "2"), b(p, "3");
  holder->Release();
  // Exactly one of the two gets the slot; cancelling both then ends the other with the
  // cancellation error.
  Chan<int> first(2);
  std::jthread wa([&] { auto r = a.Wait(); (void)first.TrySend(r ? 2 : -2); });
  std::jthread wb([&] { auto r = b.Wait(); (void)first.TrySend(r ? 3 : -3); });
  int winner = *first.Recv();
  ASSERT_GT(winner, 0);
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{std::to_string(winner)});
  a.cancel();
  b.cancel();
  EXPECT_LT(*first.Recv(), 0);
  EXPECT_EQ(p->InUse(), 1);
}

TEST(PoolTest, CancelledWaiterLeavesThePoolUnchanged) {
  auto p = newPool(1);
  auto holder = mustReserve(*p, "1");
  Waiter w(p, "2");
  w.cancel();
  auto r = w.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"1"});
}

TEST(PoolTest, TwoWaitersForOneIdGetOneSlotAndOneError) {
  auto p = newPool(1);
  auto holder = mustReserve(*p, "1");
  Waiter a(p, "5"), b(p, "5");
  holder->Release();
  auto ra = a.Wait();
  auto rb = b.Wait();
  ASSERT_NE(ra.has_value(), rb.has_value());
  const Error& err = ra ? rb.error() : ra.error();
  EXPECT_EQ(err.Message(), "dispatch 5 already has a reservation");
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"5"});
}

TEST(PoolTest, RaisingTheLimitAdmitsWaitersWithoutARelease) {
  auto p = newPool(1);
  auto holder = mustReserve(*p, "1");
  Waiter a(p, "2"), b(p, "3");
  ASSERT_TRUE(p->SetLimit(3).has_value());
  EXPECT_TRUE(a.Wait().has_value());
  EXPECT_TRUE(b.Wait().has_value());
  EXPECT_EQ(p->InUse(), 3);
}

TEST(PoolTest, LoweringTheLimitKeepsHoldersAndBlocksNewSlots) {
  auto p = newPool(3);
  auto r1 = mustReserve(*p, "1");
  auto r2 = mustReserve(*p, "2");
  auto r3 = mustReserve(*p, "3");
  ASSERT_TRUE(p->SetLimit(1).has_value());
  EXPECT_EQ(p->InUse(), 3);
  r1->Release();
  r2->Release();
  EXPECT_EQ(p->TryReserve("4")->Status, kStatusFull);
  r3->Release();
  EXPECT_EQ(p->TryReserve("4")->Status, kStatusReserved);
}

TEST(PoolTest, SecondReleaseDoesNotFreeALaterHolder) {
  auto p = newPool(2);
  auto first = mustReserve(*p, "7");
  first->Release();
  auto second = mustReserve(*p, "7");
  first->Release();
  EXPECT_EQ(p->HeldIDs(), std::vector<std::string>{"7"});
  second->Release();
  EXPECT_EQ(p->InUse(), 0);
}

TEST(PoolTest, ConcurrentReleasesReachThePoolOnce) {
  auto p = newPool(2);
  auto r = mustReserve(*p, "7");
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { r->Release(); });
  }
  EXPECT_EQ(p->InUse(), 0);
}

TEST(PoolTest, HeldIDsInByteOrder) {
  auto p = newPool(5);
  auto a = mustReserve(*p, "9");
  auto b = mustReserve(*p, "conversation:5");
  auto c = mustReserve(*p, "10");
  EXPECT_EQ(p->HeldIDs(), (std::vector<std::string>{"10", "9", "conversation:5"}));
}

}  // namespace
}  // namespace qv::daemon::slots
