/*
 * These tests drive the gate through Acquire and the functions it returns, and read Refs and size
 * to see who holds or waits. Blocking callers run on a second thread, and WaitForRefs tells when
 * they have been counted. Several tests end by checking that the table is empty again.
 */
#include "agent/providers/session_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qv::agent::providers {
namespace {

using namespace std::string_literals;

// Waits (bounded) until the key has n holders plus waiters.
bool WaitForRefs(const KeyedSessionGate& gate, const std::string& key, int n) {
  // With 1 ms per round, this gives up after no less than about ten seconds.
  for (int i = 0; i < 10000; ++i) {
    if (gate.Refs(key) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(KeyedSessionGateTest, SameKeyWaitsOtherKeyDoesNot) {
  KeyedSessionGate gate;
  // The s suffix keeps the text after the NUL; as plain literals, this key and the s2 one below
  // would both shrink to "claude".
  auto first = gate.Acquire(Context::Background(), "claude\0s1"s);
  ASSERT_TRUE(first);

  auto second = std::async(std::launch::async,
                           [&] { return gate.Acquire(Context::Background(), "claude\0s1"s); });
  ASSERT_TRUE(WaitForRefs(gate, "claude\0s1"s, 2));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Another key is free meanwhile.
  auto other = gate.Acquire(Context::Background(), "claude\0s2"s);
  ASSERT_TRUE(other);
  (*other)();

  (*first)();
  auto got = second.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(gate.Refs("claude\0s1"s), 1);
  (*got)();
  EXPECT_EQ(gate.size(), 0u);
}

TEST(KeyedSessionGateTest, ReleaseTwiceFreesOnce) {
  KeyedSessionGate gate;
  auto a = gate.Acquire(Context::Background(), "k");
  ASSERT_TRUE(a);
  (*a)();
  auto b = gate.Acquire(Context::Background(), "k");
  ASSERT_TRUE(b);
  // A second call of the old release must not free b's hold.
  (*a)();
  EXPECT_EQ(gate.Refs("k"), 1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // While b holds the slot, the cancelled context makes this attempt fail instead of blocking the
  // test.
  EXPECT_FALSE(gate.Acquire(ctx, "k"));
  (*b)();
  EXPECT_EQ(gate.size(), 0u);
}

TEST(KeyedSessionGateTest, CancelledWaiterLeavesHolderEntry) {
  KeyedSessionGate gate;
  auto held = gate.Acquire(Context::Background(), "k");
  ASSERT_TRUE(held);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto failed = gate.Acquire(ctx, "k");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::kErrCanceled));
  // The failed attempt raised the count to 2 and took its own share back.
  EXPECT_EQ(gate.Refs("k"), 1);

  // A waiter that gives up while blocked also leaves no trace.
  auto [wctx, wcancel] = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = wctx] { return gate.Acquire(c, "k"); });
  ASSERT_TRUE(WaitForRefs(gate, "k", 2));
  wcancel();
  // get() waits for Acquire to return, so the waiter's count is already gone when Refs is read.
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(gate.Refs("k"), 1);

  (*held)();
  EXPECT_EQ(gate.size(), 0u);
}

TEST(KeyedSessionGateTest, DeadlineErrorIsTheContexts) {
  KeyedSessionGate gate;
  auto held = gate.Acquire(Context::Background(), "k");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  // The key stays held throughout, so the 1 ms deadline is what ends this wait.
  auto r = gate.Acquire(ctx, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  cancel();
  (*held)();
}

}  // namespace
}  // namespace qv::agent::providers
