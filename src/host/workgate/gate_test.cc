/*
 * Checks the gate's transitions, its counting and its behaviour under contention through the
 * public interface alone. The first test runs each operation from each state; the next ones follow
 * tokens through drains, reopening and the end of the gate. The last two race threads against each
 * other and then look at the counts, which must be exact once the threads are joined.
 */
#include "host/workgate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::host::workgate {
namespace {

// A fresh gate brought into `s` with nothing held.
void BringTo(Gate& g, State s) {
  // A failed assertion below returns from this helper only; the calling test goes on and fails at
  // its own checks.
  if (s == State::kOpen) return;
  ASSERT_TRUE(g.TryBeginDrain());
  if (s == State::kApplying) {
    ASSERT_TRUE(g.SetApplying());
  }
}

enum class Op { kEnter, kDrain, kApply, kReopen };

TEST(Gate, StateTable) {
  struct Case {
    State From;
    workgate::Op Op;
    bool WantOk;
    State Want;
  };
  const Case cases[] = {
      {State::kOpen, Op::kEnter, true, State::kOpen},
      {State::kDraining, Op::kEnter, false, State::kDraining},
      {State::kApplying, Op::kEnter, false, State::kApplying},
      {State::kOpen, Op::kDrain, true, State::kDraining},
      {State::kDraining, Op::kDrain, false, State::kDraining},
      {State::kApplying, Op::kDrain, false, State::kApplying},
      {State::kDraining, Op::kApply, true, State::kApplying},
      {State::kOpen, Op::kApply, false, State::kOpen},
      {State::kApplying, Op::kApply, false, State::kApplying},
      {State::kOpen, Op::kReopen, true, State::kOpen},
      {State::kDraining, Op::kReopen, true, State::kOpen},
      {State::kApplying, Op::kReopen, true, State::kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.From)) + " op " + std::to_string(int(c.Op)));
    Gate g;
    BringTo(g, c.From);
    // Reopen returns nothing, so its rows count as successful and are judged by the resulting
    // state.
    bool ok = true;
    switch (c.Op) {
      case Op::kEnter: {
        auto [release, entered] = g.TryEnterIngress();
        ok = entered;
        EXPECT_EQ(static_cast<bool>(release), entered);
        break;
      }
      case Op::kDrain: ok = g.TryBeginDrain(); break;
      case Op::kApply: ok = g.SetApplying(); break;
      case Op::kReopen: g.Reopen(); break;
    }
    EXPECT_EQ(ok, c.WantOk);
    auto snap = g.Current();
    EXPECT_EQ(StateName(snap.State), StateName(c.Want));
    // The release function has gone out of scope uncalled by now. Dropping it does not give the
    // token back, so an admitted ingress still counts 1.
    EXPECT_EQ(snap.Ingress, c.Op == Op::kEnter && c.WantOk ? 1 : 0);
  }
}

TEST(Gate, HeldIngressBlocksDrainUntilReleasedOnce) {
  Gate g;
  auto [release, ok] = g.TryEnterIngress();
  ASSERT_TRUE(ok);
  auto [second, ok2] = g.TryEnterIngress();
  ASSERT_TRUE(ok2);
  EXPECT_FALSE(g.TryBeginDrain());
  EXPECT_EQ(g.Current().State, State::kOpen);

  release();
  release();  // the second call must not give back the other token
  EXPECT_EQ(g.Current().Ingress, 1);
  EXPECT_FALSE(g.TryBeginDrain());
  second();
  EXPECT_EQ(g.Current().Ingress, 0);
  EXPECT_TRUE(g.TryBeginDrain());
}

TEST(Gate, ActivitiesCountPerNameInEveryState) {
  Gate g;
  auto first = g.BeginActivity("recovery");
  auto second = g.BeginActivity("recovery");
  EXPECT_EQ(g.Current().Activity.at("recovery"), 2);
  first();
  // Two holders make the repeated call visible: the count goes from 2 to 1 and must stay there,
  // not drop the other holder's share.
  first();
  EXPECT_EQ(g.Current().Activity.at("recovery"), 1);
  EXPECT_FALSE(g.TryBeginDrain());
  second();
  EXPECT_TRUE(g.Current().Activity.empty());
  EXPECT_TRUE(g.TryBeginDrain());

  // Counted while draining; after reopening it still blocks the next drain.
  auto during = g.BeginActivity("recovery");
  EXPECT_EQ(g.Current().State, State::kDraining);
  g.Reopen();
  EXPECT_FALSE(g.TryBeginDrain());
  during();
  EXPECT_TRUE(g.TryBeginDrain());
}

TEST(Gate, TokenTakenBeforeDrainAttemptReleasedAfterReopen) {
  Gate g;
  auto [release, ok] = g.TryEnterIngress();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(g.TryBeginDrain());
  // Reopening a gate that is already open must leave the held token counted, so that its release
  // brings the count to 0.
  g.Reopen();
  release();
  EXPECT_EQ(g.Current().Ingress, 0);
  ASSERT_TRUE(g.TryBeginDrain());
  ASSERT_TRUE(g.SetApplying());
  EXPECT_FALSE(g.SetApplying());
  g.Reopen();
  auto [again, ok_again] = g.TryEnterIngress();
  EXPECT_TRUE(ok_again);
  again();
}

TEST(Gate, ReleaseOutlivesGate) {
  Release release;
  {
    Gate g;
    release = g.TryEnterIngress().first;
  }
  release();  // must not touch freed memory
}

TEST(Gate, ConcurrentReleasesOfOneTokenReleaseOnce) {
  // Repeated because a single round could easily miss the unlucky interleaving.
  for (int round = 0; round < 50; ++round) {
    Gate g;
    // A second token and a second activity stay held on purpose. Releasing twice would take the
    // ingress count from 2 to 0 instead of 1; with a single token, the guard against going below
    // zero would hide the mistake.
    auto [keep, ok0] = g.TryEnterIngress();
    auto [shared_release, ok1] = g.TryEnterIngress();
    auto activity = g.BeginActivity("recovery");
    auto other_activity = g.BeginActivity("recovery");
    ASSERT_TRUE(ok0 && ok1);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
          shared_release();
          activity();
        });
      }
    }
    auto snap = g.Current();
    EXPECT_EQ(snap.Ingress, 1);
    EXPECT_EQ(snap.Activity.at("recovery"), 1);
    keep();
    other_activity();
    EXPECT_TRUE(g.TryBeginDrain());
  }
}

// Four threads make 500 admissions each while a fifth keeps draining. Some admissions may be
// refused, so only the final counts are exact, not the number admitted.
TEST(Gate, ConcurrentAdmissionsAndDrainAttemptsKeepCountsExact) {
  Gate g;
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          auto [release, ok] = g.TryEnterIngress();
          if (ok) {
            admitted.fetch_add(1);
            release();
          }
          // Activities are accepted in every state, so this one is taken even while the other
          // thread is draining.
          auto act = g.BeginActivity("recovery");
          act();
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Without the immediate reopening, the first successful drain would shut out all later
        // admissions.
        if (g.TryBeginDrain()) g.Reopen();
      }
    });
  }
  auto snap = g.Current();
  EXPECT_EQ(snap.Ingress, 0);
  EXPECT_TRUE(snap.Activity.empty());
  // At least one admission must have succeeded, or the zero counts would prove nothing.
  EXPECT_GT(admitted.load(), 0);
  EXPECT_TRUE(g.TryBeginDrain());
}

}  // namespace
}  // namespace qv::host::workgate
