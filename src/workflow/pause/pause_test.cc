/*
 * Checks when a pause cancels a turn and how often, by counting calls of a fake cancel function.
 * The broker tests follow a request that comes before registration or after unregistration; the
 * controller tests vary the order of request, binding and tool events. The last test runs those
 * operations concurrently and expects the same single cancel.
 */
#include "workflow/pause/pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"

namespace qv::workflow::pause {
namespace {

// A turn's cancel function that counts its calls.
struct Turn {
  // Shared with every function Cancel() returns, so the count stays readable after the controller
  // has moved, called and dropped its copy.
  std::shared_ptr<std::atomic<int>> Calls = std::make_shared<std::atomic<int>>(0);
  CancelFunc Cancel() const {
    return [c = Calls] { ++*c; };
  }
  int Count() const { return *Calls; }
};

TEST(PauseBroker, ARequestBeforeRegisterIsAppliedToTheNextTurn) {
  Broker b;
  EXPECT_FALSE(b.Request("7"));
  auto c = b.Register("7");
  EXPECT_TRUE(c->Requested());
  Turn t;
  c->BindTurn(t.Cancel());
  // The request was already applied at registration, so binding completes the conditions and
  // cancels within the BindTurn call.
  EXPECT_EQ(t.Count(), 1);
}

TEST(PauseBroker, AfterUnregisterARequestIsRememberedAgain) {
  Broker b;
  auto c = b.Register("7");
  b.Unregister("7");
  EXPECT_FALSE(b.Request("7"));
  EXPECT_FALSE(c->Requested());  // the old controller is no longer reached
  // Consumes the request remembered two lines above, which shows that it went to the new
  // controller and not to the old one.
  EXPECT_TRUE(b.Register("7")->Requested());
  // Unregistering also forgets a remembered request.
  EXPECT_FALSE(b.Request("8"));
  b.Unregister("8");
  EXPECT_FALSE(b.Register("8")->Requested());
}

TEST(PauseController, WaitsForTheOpenToolCallsToEnd) {
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Opened;  // before the request
    std::vector<std::pair<const char*, const char*>> After;   // after it, in order
    std::vector<int> Counts;  // cancel count after each event of `after`
  } cases[] = {
      {"one call", {{"tool_use", "a"}}, {{"text", "a"}, {"tool_result", "a"}}, {0, 1}},
      {"two calls, in order",
       {{"tool_use", "a"}, {"tool_use", "b"}},
       {{"tool_result", "a"}, {"tool_result", "b"}},
       {0, 1}},
      {"two calls, reversed",
       {{"tool_use", "a"}, {"tool_use", "b"}},
       {{"tool_result", "b"}, {"tool_result", "a"}},
       {0, 1}},
      {"empty call id", {{"tool_use", "a"}}, {{"tool_result", ""}, {"tool_result", "a"}}, {0, 1}},
      {"result of another call", {{"tool_use", "a"}}, {{"tool_result", "z"}}, {0}},
  };
  // In "two calls, reversed", a and b are open at the request. The result for b leaves a open, so
  // the count stays 0; the result for a empties the set and the count becomes 1.
  for (const auto& tc : cases) {
    Controller c;
    Turn t;
    c.BindTurn(t.Cancel());
    for (auto [type, id] : tc.Opened) c.Observe(type, id);
    c.Request();
    // The turn is bound and the pause requested, so the open calls are all that holds the cancel
    // back.
    EXPECT_EQ(t.Count(), 0) << tc.Name;
    for (size_t i = 0; i < tc.After.size(); ++i) {
      c.Observe(tc.After[i].first, tc.After[i].second);
      EXPECT_EQ(t.Count(), tc.Counts[i]) << tc.Name << " after event " << i;
    }
  }
}

TEST(PauseController, AToolResultThatNeverComesHoldsThePauseForLaterTurns) {
  Controller c;
  c.Observe("tool_use", "lost");
  c.Request();
  Turn first;
  c.BindTurn(first.Cancel());
  // Clearing the turn leaves "lost" in the set of open calls, and that is why the second turn is
  // not cancelled either.
  c.ClearTurn();
  Turn second;
  c.BindTurn(second.Cancel());
  EXPECT_EQ(first.Count(), 0);
  EXPECT_EQ(second.Count(), 0);
}

TEST(PauseController, BetweenTurnsTheNextTurnIsCancelledAtOnceAndOnlyOnce) {
  Controller c;
  Turn t;
  c.BindTurn(t.Cancel());
  c.ClearTurn();
  c.Request();  // no turn bound: nothing to cancel
  EXPECT_EQ(t.Count(), 0);
  Turn next;
  c.BindTurn(next.Cancel());
  EXPECT_EQ(next.Count(), 1);
  c.Request();  // a second request cancels nothing more
  // The result of an unknown call still triggers a check, but the cancel function was taken at the
  // binding, so nothing is left to fire.
  c.Observe("tool_result", "x");
  EXPECT_EQ(next.Count(), 1);
  EXPECT_TRUE(c.Requested());
}

TEST(PauseController, CancelFiresExactlyOnceUnderConcurrentCalls) {
  for (int round = 0; round < 200; ++round) {
    Controller c;
    Turn t;
    c.Observe("tool_use", "a");
    // The call "a" is opened beforehand so that its result always has something to close.
    // Whichever operation completes the last condition fires, and the additional Request tries to
    // provoke a second cancel.
    testkit::RunAtOnce({[&] { c.Request(); }, [&] { c.Observe("tool_result", "a"); },
                        [&] { c.BindTurn(t.Cancel()); }, [&] { c.Request(); }});
    // All three conditions hold at the end, so the turn was cancelled, exactly once.
    EXPECT_EQ(t.Count(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::workflow::pause
