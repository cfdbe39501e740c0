#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Waiters are woken only on the empty->non-empty and full->not-full edges: with several senders
// and receivers (some taking one value, some the whole queue) on a tiny queue, every value still
// arrives exactly once and nobody sleeps through the close.
TEST(Chan, EdgeWakeUpsLoseNothingWithManySendersAndReceivers) {
  constexpr int kSenders = 4, kPer = 5000;
  for (size_t cap : {size_t{1}, size_t{3}}) {
    Chan<int> ch(cap);
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    {
      std::vector<std::jthread> receivers;
      for (int r = 0; r < 4; ++r) {
        receivers.emplace_back([&, ch, r] {
          if (r % 2 == 0) {
            while (auto v = ch.Recv()) sum += *v, ++count;
          } else {
            std::vector<int> batch;
            while (ch.RecvAll(Context::Background(), batch)) {
              for (int v : batch) sum += v, ++count;
              batch.clear();
            }
          }
        });
      }
      {
        std::vector<std::jthread> senders;
        for (int p = 0; p < kSenders; ++p) {
          senders.emplace_back([ch, p] {
            for (int i = 1; i <= kPer; ++i) {
              // Half of the senders spin on TrySend so that the non-waiting path is mixed in.
              if (p % 2 == 0) {
                ASSERT_TRUE(ch.Send(Context::Background(), i));
              } else {
                while (!ch.TrySend(i)) std::this_thread::yield();
              }
            }
          });
        }
      }
      ch.Close();
    }
    EXPECT_EQ(count.load(), kSenders * kPer) << "capacity " << cap;
    EXPECT_EQ(sum.load(), 1LL * kSenders * kPer * (kPer + 1) / 2) << "capacity " << cap;
  }
}

TEST(Chan, RecvAllTakesEverythingInOrderAndHonoursCloseAndContext) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  std::vector<std::string> out = {"kept"};
  ASSERT_TRUE(ch.RecvAll(Context::Background(), out));
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
  EXPECT_EQ(ch.Size(), 0u);

  // A full queue emptied by RecvAll lets a blocked sender in.
  for (const char* v : {"1", "2", "3", "4"}) ASSERT_TRUE(ch.TrySend(v));
  std::jthread sender([ch] { ASSERT_TRUE(ch.Send(Context::Background(), "5")); });
  out.clear();
  ASSERT_TRUE(ch.RecvAll(Context::Background(), out));
  sender.join();
  EXPECT_EQ(out, (std::vector<std::string>{"1", "2", "3", "4"}));

  // Values sent before Close are still delivered, then RecvAll reports the channel drained.
  ch.Close();
  out.clear();
  ASSERT_TRUE(ch.RecvAll(Context::Background(), out));
  EXPECT_EQ(out, (std::vector<std::string>{"5"}));
  EXPECT_FALSE(ch.RecvAll(Context::Background(), out));
  EXPECT_EQ(out.size(), 1u);

  // A waiting RecvAll ends on Close and on the end of its context.
  Chan<int> waiting(2);
  std::vector<int> none;
  std::jthread closer([waiting] { waiting.Close(); });
  EXPECT_FALSE(waiting.RecvAll(Context::Background(), none));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Chan<int> idle(2);
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_FALSE(idle.RecvAll(ctx, none));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(none.empty());
}

// Select hears about a value that arrives while it waits even after another receiver emptied the
// queue it saw as ready (the next send is again an empty->non-empty edge).
TEST(Chan, SelectWakesAfterAnotherReceiverDrained) {
  Chan<int> ch(4);
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(ch.TrySend(1));
    ASSERT_TRUE(ch.TrySend(2));
    std::vector<int> taken;
    ASSERT_TRUE(ch.RecvAll(Context::Background(), taken));
    std::jthread sender([ch] { ASSERT_TRUE(ch.TrySend(3)); });
    ASSERT_EQ(Select(Context::Background(), ch), 0);
    EXPECT_EQ(ch.TryRecv(), 3);
  }
}

}  // namespace
}  // namespace qv::base
