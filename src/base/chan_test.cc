#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, TrySendDropsWhenFullAndAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Values queued before Close stay receivable, then the channel reads as drained.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(Context::Background(), 5));
  EXPECT_TRUE(ch.Send(Context::Background(), 5).error().Is(kErrChanClosed));
}

TEST(Chan, SendAndRecvHonourContext) {
  Chan<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(ch.TrySend(1));
  std::jthread t([c = cancel] { c(); });
  auto st = ch.Send(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled));
  Chan<int> empty(1);
  EXPECT_EQ(empty.Recv(ctx), std::nullopt);
}

TEST(Chan, BlockedSendProceedsWhenReceiverTakes) {
  Chan<std::string> ch(1);
  ASSERT_TRUE(ch.TrySend("a"));
  std::jthread t([ch] { ASSERT_TRUE(ch.Send(Context::Background(), "b")); });
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
}

TEST(Chan, CloseWakesBlockedReceivers) {
  Chan<int> ch(1);
  std::jthread t([ch] { ch.Close(); });
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, SelectReturnsReadyChannelOrContextEnd) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  ASSERT_TRUE(b.TrySend("x"));
  EXPECT_EQ(Select(Context::Background(), a, b), 1);
  EXPECT_EQ(b.TryRecv(), "x");

  std::jthread t([a] { a.TrySend(3); });
  EXPECT_EQ(Select(Context::Background(), a, b), 0);
  t.join();
  EXPECT_EQ(a.TryRecv(), 3);

  b.Close();
  EXPECT_EQ(Select(Context::Background(), a, b), 1);  // closed counts as ready

  Chan<int> c(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t2([c2 = cancel] { c2(); });
  EXPECT_EQ(Select(ctx, a, c), -1);
}

TEST(Chan, AfterDeliversOnceWithFakeClock) {
  FakeClock clock;
  auto ch = After(clock, 3s);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  clock.Advance(3s);
  EXPECT_EQ(ch.TryRecv(), clock.Now());
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([ch] {
        for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(Context::Background(), 1));
      });
    }
    int sum = 0;
    for (int i = 0; i < 4 * kPer; ++i) sum += *ch.Recv();
    EXPECT_EQ(sum, 4 * kPer);
  }
}

}  // namespace
}  // namespace qv::base
