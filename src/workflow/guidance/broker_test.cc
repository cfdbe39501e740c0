/*
 * Drives a Broker from the test thread while its forwarding tasks run beside it, and checks which
 * items leave the queue, in what order, and which acknowledgements reach the callbacks. Item
 * builds guidance whose callbacks write to an AckLog; a line there stems either from a test's own
 * call or from a replay by Publish. Next waits, for items a forwarder may still be moving, while
 * Drain takes only what is queued already and so suits items that Publish or Subscribe put there
 * themselves. Expectations have to hold for every timing of the forwarders.
 */
#include "workflow/guidance/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace qv::workflow::guidance {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records every acknowledgement an item's callbacks receive.
struct AckLog {
  std::mutex Mu;
  std::vector<std::string> Recorded;
  void Add(std::string s) {
    std::lock_guard lk(Mu);
    Recorded.push_back(std::move(s));
  }
  // Returns a copy, so a check works on a fixed list and holds no lock.
  std::vector<std::string> Calls() {
    std::lock_guard lk(Mu);
    return Recorded;
  }
};

// Without a log both callbacks stay empty, and the broker leaves empty callbacks unwrapped. The
// log is captured by pointer and must outlive every call of them, replays included.
Guidance Item(int64_t id, std::string content, AckLog* log = nullptr) {
  Guidance g{.ID = id, .Content = std::move(content)};
  if (log != nullptr) {
    g.Ack = [log, id](const std::string& s, const std::string& e, const std::string& r) {
      log->Add(std::to_string(id) + " " + s + "|" + e + "|" + r);
    };
    g.AckWorkflow = [log, id](const std::string& s, const std::string& e, const std::string& r,
                              const agent::providers::WorkflowEffect& w) {
      log->Add(std::to_string(id) + " workflow " + s + "|" + e + "|" + r + "|" + w.Effect);
    };
  }
  return g;
}

// Receives one item; a missing item fails the test after a generous limit.
Guidance Next(const base::Chan<Guidance>& q) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto got = q.Recv(ctx);
  cancel();
  EXPECT_TRUE(got.has_value()) << "no item arrived";
  // No test publishes id -1, so a missing item cannot pass for an expected one.
  return got.value_or(Guidance{.ID = -1});
}

std::vector<int64_t> Drain(const base::Chan<Guidance>& q) {
  std::vector<int64_t> ids;
  while (auto g = q.TryRecv()) ids.push_back(g->ID);
  return ids;
}

TEST(GuidanceBroker, KeepsPublishingOrderBeforeAndAfterSubscribingBeyondTheQueue) {
  Broker b;
  for (int64_t id = 1; id <= 100; ++id) b.Publish("1", Item(id, "c"));
  auto sub = b.Subscribe("1");
  // Subscribe fills the queue itself before it returns: 1 to 32 are in it and 68 items are left
  // for the forwarder. The items from 101 on have to line up behind those.
  EXPECT_EQ(sub.Queue.Size(), kQueueCapacity);
  for (int64_t id = 101; id <= 200; ++id) b.Publish("1", Item(id, "c"));
  for (int64_t want = 1; want <= 200; ++want) ASSERT_EQ(Next(sub.Queue).ID, want);
  // A later item comes next and alone (the forwarder may still be finishing its last hand-over,
  // so whether it goes straight into the queue or through the forwarder is a matter of timing).
  b.Publish("1", Item(201, "c"));
  EXPECT_EQ(Next(sub.Queue).ID, 201);
  EXPECT_THAT(Drain(sub.Queue), ElementsAre());
  sub.Unsubscribe();
}

TEST(GuidanceBroker, PublishReturnsAtOnceWhenTheReaderStopped) {
  base::log::ScopedDefaultRecorder rec(base::log::Level::kWarn);
  Broker b;
  auto sub = b.Subscribe("1");
  constexpr int64_t kPublished = 5000;
  for (int64_t id = 1; id <= kPublished; ++id) b.Publish("1", Item(id, "c"));

  // Reading again yields the first queue-full in order, then the newest waiting items.
  std::vector<int64_t> got;
  while (got.empty() || got.back() != kPublished) got.push_back(Next(sub.Queue).ID);
  for (int64_t i = 0; i < static_cast<int64_t>(kQueueCapacity); ++i) ASSERT_EQ(got[i], i + 1);
  // Dropping leaves gaps, so only rising order can be checked. Where the gap starts depends on
  // timing: an item the forwarder already holds, such as 33, survives while 34 and its successors
  // are dropped.
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
  // The limit counts the item in the forwarder's hands together with the waiting ones, so 32 +
  // 4096 = 4128 items arrive and 872 of the 5000 are dropped. The upper bound leaves room for one
  // more.
  EXPECT_GE(got.size(), kMaxWaiting + kQueueCapacity);
  EXPECT_LE(got.size(), kMaxWaiting + kQueueCapacity + 1);

  size_t warnings = 0;
  for (const auto& e : rec.Records().Entries()) {
    if (e.Level == base::log::Level::kWarn && e.Find("dispatch") != nullptr &&
        e.Find("dispatch")->Text() == "1" && e.Find("guidanceId") != nullptr) {
      ++warnings;
    }
  }
  // Each published item is either received or named in one warning, so none vanishes silently:
  // 4128 + 872 = 5000.
  EXPECT_EQ(warnings + got.size(), static_cast<size_t>(kPublished));
  sub.Unsubscribe();
}

// Nothing subscribes at first, so all 4098 items go to the waiting list and exactly two, the
// oldest, exceed the limit.
TEST(GuidanceBroker, BeyondTheLimitTheOldestIsDroppedAndForgotten) {
  base::log::ScopedDefaultRecorder rec(base::log::Level::kWarn);
  Broker b;
  for (int64_t id = 1; id <= static_cast<int64_t>(kMaxWaiting) + 2; ++id) {
    b.Publish("7", Item(id, "c"));
  }
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kWarn,
                                "guidance queue full, dropping oldest item", "guidanceId", "1"));
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kWarn,
                                "guidance queue full, dropping oldest item", "guidanceId", "2"));
  EXPECT_FALSE(rec.Records().Has(base::log::Level::kWarn,
                                 "guidance queue full, dropping oldest item", "guidanceId", "3"));
  // The dropped item counts as new when it is sent again (and, being newest, pushes out 3).
  b.Publish("7", Item(1, "again"));
  auto sub = b.Subscribe("7");
  std::vector<int64_t> got;
  while (got.empty() || got.back() != 1) got.push_back(Next(sub.Queue).ID);
  // Left are 4 to 4098, which is 4095 items, and the re-sent 1 at the end.
  EXPECT_EQ(got.size(), kMaxWaiting);
  EXPECT_EQ(got.front(), 4);
  sub.Unsubscribe();
}

TEST(GuidanceBroker, DeliversAnIdOnceAndReplaysItsLatestAcknowledgement) {
  Broker b;
  AckLog log;
  auto sub = b.Subscribe("1");
  b.Publish("1", Item(5, "first", &log));
  b.Publish("1", Item(5, "second", &log));  // not acknowledged yet: nothing happens
  auto got = Drain(sub.Queue);
  ASSERT_THAT(got, ElementsAre(5));

  // Taking an item out of the queue does not acknowledge it. The id is known but has no stored
  // replay, so Publish returns without calling anything.
  b.Publish("1", Item(5, "third", &log));
  EXPECT_TRUE(log.Calls().empty());
  // Deliver again to get hold of the wrapped callbacks: publish with a fresh id.
  sub.Unsubscribe();
  auto sub2 = b.Subscribe("1");
  b.Publish("1", Item(5, "fourth", &log));  // forgotten by the unsubscribe: delivered again
  Guidance item = Next(sub2.Queue);
  ASSERT_EQ(item.Content, "fourth");
  item.Ack("FAILED", "e1", "r1");
  // The second call overwrites the stored replay and keeps the id's place in the eviction order;
  // both calls are still passed on.
  item.Ack("APPLIED", "", "r2");
  EXPECT_THAT(log.Calls(), ElementsAre("5 FAILED|e1|r1", "5 APPLIED||r2"));

  b.Publish("1", Item(5, "fifth", &log));
  EXPECT_TRUE(Drain(sub2.Queue).empty());
  // The replay runs the callback of "fourth" with its stored arguments; the callbacks of "fifth"
  // are discarded with that item.
  EXPECT_THAT(log.Calls(), ElementsAre("5 FAILED|e1|r1", "5 APPLIED||r2", "5 APPLIED||r2"));

  // A workflow acknowledgement shares the stored place.
  item.AckWorkflow("APPLIED", "", "r3", agent::providers::WorkflowEffect{.Effect = "REWORK"});
  b.Publish("1", Item(5, "sixth", &log));
  EXPECT_EQ(log.Calls().back(), "5 workflow APPLIED||r3|REWORK");
  sub2.Unsubscribe();
}

// Publish skips both the duplicate check and the wrapping for id 0, so the callbacks stay the
// test's own and nothing is stored.
TEST(GuidanceBroker, IdZeroIsDeliveredEveryTimeAndNeverReplayed) {
  Broker b;
  AckLog log;
  auto sub = b.Subscribe("1");
  b.Publish("1", Item(0, "a", &log));
  b.Publish("1", Item(0, "b", &log));
  Guidance first = Next(sub.Queue);
  Guidance second = Next(sub.Queue);
  EXPECT_EQ(first.Content, "a");
  EXPECT_EQ(second.Content, "b");
  first.Ack("APPLIED", "", "r");
  b.Publish("1", Item(0, "c", &log));
  EXPECT_EQ(Next(sub.Queue).Content, "c");
  EXPECT_THAT(log.Calls(), ElementsAre("0 APPLIED||r"));
  sub.Unsubscribe();
}

TEST(GuidanceBroker, TheSameIdForTwoDispatchesIsKeptApart) {
  Broker b;
  AckLog log1, log2;
  auto s1 = b.Subscribe("1");
  auto s2 = b.Subscribe("2");
  b.Publish("1", Item(9, "one", &log1));
  b.Publish("2", Item(9, "two", &log2));
  Guidance g1 = Next(s1.Queue);
  Guidance g2 = Next(s2.Queue);
  g1.Ack("APPLIED", "", "one");
  g2.Ack("FAILED", "x", "two");
  b.Publish("1", Item(9, "again", &log1));
  b.Publish("2", Item(9, "again", &log2));
  // Separate logs show that each replay also goes through the callback of its own dispatch, not
  // just that both ids were delivered.
  EXPECT_THAT(log1.Calls(), ElementsAre("9 APPLIED||one", "9 APPLIED||one"));
  EXPECT_THAT(log2.Calls(), ElementsAre("9 FAILED|x|two", "9 FAILED|x|two"));
  s1.Unsubscribe();
  s2.Unsubscribe();
}

TEST(GuidanceBroker, Only4096AcknowledgementsAreRemembered) {
  Broker b;
  AckLog log;
  auto sub = b.Subscribe("1");
  for (int64_t id = 1; id <= static_cast<int64_t>(kMaxAcknowledged) + 1; ++id) {
    b.Publish("1", Item(id, "c", &log));
    // Acknowledging inside the loop fixes the eviction order as 1, 2, 3 and so on, and keeps the
    // queue from filling up.
    Next(sub.Queue).Ack("APPLIED", "", "");
  }
  // 4097 acknowledged: the first was pushed out and counts as new; the second is still known.
  b.Publish("1", Item(2, "c", &log));
  // A replay runs the stored call without storing it anew, so publishing 2 changes nothing in the
  // eviction order.
  EXPECT_TRUE(Drain(sub.Queue).empty());
  b.Publish("1", Item(1, "c", &log));
  EXPECT_THAT(Drain(sub.Queue), ElementsAre(1));
  sub.Unsubscribe();
}

TEST(GuidanceBroker, UnsubscribeForgetsUnacknowledgedItemsAndKeepsLaterOnes) {
  Broker b;
  auto sub = b.Subscribe("1");
  b.Publish("1", Item(5, "c"));
  ASSERT_THAT(Drain(sub.Queue), ElementsAre(5));
  sub.Unsubscribe();
  sub.Unsubscribe();  // idempotent
  b.Publish("1", Item(5, "again"));
  EXPECT_TRUE(Drain(sub.Queue).empty()) << "the old queue is no longer fed";
  // The re-sent item had no subscription to go to and waited; Subscribe moves it into the new
  // queue.
  auto later = b.Subscribe("1");
  EXPECT_EQ(Next(later.Queue).Content, "again");
  later.Unsubscribe();
}

TEST(GuidanceBroker, ASecondSubscriptionReplacesTheFirst) {
  Broker b;
  auto first = b.Subscribe("1");
  auto second = b.Subscribe("1");
  // Unsubscribe detaches the dispatch's current subscription only if it is its own, and here that
  // is already the second.
  first.Unsubscribe();  // leaves the second in place
  b.Publish("1", Item(1, "c"));
  EXPECT_TRUE(Drain(first.Queue).empty());
  EXPECT_THAT(Drain(second.Queue), ElementsAre(1));
  second.Unsubscribe();
}

TEST(GuidanceBroker, ReplacingASubscriptionWithAFullQueueKeepsTheOrder) {
  Broker b;
  auto first = b.Subscribe("1");
  for (int64_t id = 1; id <= 100; ++id) b.Publish("1", Item(id, "c"));
  // The first forwarder may be blocked handing over 33. Subscribe cancels it and waits until that
  // item is back at the front of the waiting list; filling the second queue earlier would let 34
  // overtake it.
  auto second = b.Subscribe("1");
  // The first queue keeps what it was given; everything after it reaches the second in order.
  std::vector<int64_t> old_items = Drain(first.Queue);
  ASSERT_FALSE(old_items.empty());
  // Computed from what the first queue holds: with 1 to 32 in it, the second has to start at 33.
  int64_t want = old_items.back() + 1;
  for (size_t i = 0; i < old_items.size(); ++i)
    EXPECT_EQ(old_items[i], static_cast<int64_t>(i + 1));
  while (want <= 100) ASSERT_EQ(Next(second.Queue).ID, want++);
  first.Unsubscribe();
  second.Unsubscribe();
}

TEST(GuidanceBroker, DestroyingTheBrokerStopsForwardersOfForgottenSubscriptions) {
  base::Chan<Guidance> q;
  std::function<void()> unsubscribe;
  {
    Broker b;
    auto sub = b.Subscribe("1");
    // Of the 40 items 32 fill the queue and 8 remain, so the forwarder can be blocked in its send
    // when the broker goes. The destructor has to cancel that send before joining, or it would
    // wait forever.
    for (int64_t id = 1; id <= 40; ++id) b.Publish("1", Item(id, "c"));
    q = sub.Queue;
    unsubscribe = sub.Unsubscribe;
  }
  // The function holds the broker's state only weakly and returns at once when that is gone.
  unsubscribe();  // after the broker is gone: nothing happens
  // The copied queue still holds the 32 delivered items; the other 8 went with the broker.
  EXPECT_EQ(q.Size(), kQueueCapacity);
}

}  // namespace
}  // namespace qv::workflow::guidance
