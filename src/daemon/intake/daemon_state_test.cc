/*
 * Checks the dispatch table from outside: claims, admission, recorded states, the deferred fill,
 * trimming, cancellation, and the health and runtime answers. Each test builds its own
 * DaemonState, and all but the gate test pass a null gate, so pending recovery does not matter to
 * them. Rows come from one helper whose defaults the assertions rely on. Two tests bring in a
 * second thread, one to compete for the deferred fill and one to clear registrations during a
 * wait.
 */
#include "daemon/intake/daemon_state.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::daemon::intake {
namespace {

const Context kCtx = Context::Background();

// Attempt 3 and runtime "rt_x" differ from the 0 and empty text reported for an unknown id, so a
// test can tell a recorded row from the default answer. Tenant and workitem are text, as the table
// compares them.
DispatchAssignment Assignment(std::string id, std::string tenant = "1",
                              std::string workitem = "2") {
  DispatchAssignment a;
  a.DispatchID = std::move(id);
  a.TenantID = std::move(tenant);
  a.WorkitemID = std::move(workitem);
  a.Attempt = 3;
  a.RuntimeID = "rt_x";
  return a;
}

// An id runs once at a time: a second claim is refused with the text the intakes report, and the
// id is free again once its claim is dropped (also when the claim was moved on).
TEST(DaemonState, ARunningIdIsClaimedOnce) {
  DaemonState state(config::Config{}, nullptr);
  auto first = state.ClaimRunning("d1");
  ASSERT_TRUE(first.has_value());
  auto again = state.ClaimRunning("d1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "dispatch d1 is already running");
  EXPECT_NE(again.error().As<localapi::DispatchRunningError>(), nullptr);
  EXPECT_TRUE(state.ClaimRunning("d2").has_value());  // and dropped at once
  EXPECT_TRUE(state.ClaimRunning("").has_value());
  EXPECT_TRUE(state.ClaimRunning("").has_value());
  {
    // The move leaves the claim inside `first` without a table, so the id is freed when `moved`
    // ends, although `first` is still in scope.
    RunningClaim moved = std::move(*first);
    EXPECT_FALSE(state.ClaimRunning("d1").has_value());
  }
  EXPECT_TRUE(state.ClaimRunning("d1").has_value());
}

TEST(DaemonState, IngressWaitsForRecoveryThenCountsAtTheGate) {
  auto gate = std::make_shared<workgate::Gate>();
  DaemonState state(config::Config{}, gate);

  // A new table has recovery pending, so the table itself refuses and the gate's count stays at 0.
  // The returned function is empty and must not be called.
  auto [none, refused] = state.EnterIngress();
  EXPECT_FALSE(refused);
  EXPECT_FALSE(none);
  EXPECT_EQ(gate->Current().Ingress, 0);

  state.FinishRecovery();
  state.FinishRecovery();
  auto [r1, ok1] = state.EnterIngress();
  auto [r2, ok2] = state.EnterIngress();
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ(gate->Current().Ingress, 2);
  r1();
  r1();  // effective once
  EXPECT_EQ(gate->Current().Ingress, 1);
  r2();
  EXPECT_EQ(gate->Current().Ingress, 0);

  // A gate that is draining refuses too.
  ASSERT_TRUE(gate->TryBeginDrain());
  // Recovery is finished by now, so this refusal comes from the gate and not from the table.
  EXPECT_FALSE(state.EnterIngress().second);
}

TEST(DaemonState, WithoutAGateEverythingIsAdmitted) {
  DaemonState state(config::Config{}, nullptr);
  auto [release, ok] = state.EnterIngress();
  EXPECT_TRUE(ok);
  // FinishRecovery was not called, yet the work got in. The release has to be callable even
  // without a gate, since calling an empty std::function throws.
  release();
}

TEST(DaemonState, TableReadsAndWrites) {
  DaemonState state(config::Config{}, nullptr);
  auto unknown = state.GetDispatch(kCtx, "404");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->DispatchID, "404");
  EXPECT_EQ(unknown->State, "assigned");
  EXPECT_EQ(unknown->Attempt, 0);

  state.Mark(Assignment(""), "running");  // ignored
  EXPECT_TRUE(state.ListDispatches(kCtx)->empty());
  EXPECT_FALSE(state.Assignment("").second);

  state.Mark(Assignment("7"), "running");
  // The second mark replaces the first row, so the list below has one entry, with the later state.
  state.Mark(Assignment("7"), "completed");
  auto d = state.GetDispatch(kCtx, "7");
  EXPECT_EQ(d->State, "completed");
  EXPECT_EQ(d->Attempt, 3);
  EXPECT_EQ(d->RuntimeID, "rt_x");
  auto list = state.ListDispatches(kCtx);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].State, "completed");
  auto [a, found] = state.Assignment("7");
  EXPECT_TRUE(found);
  EXPECT_EQ(a.WorkitemID, "2");
}

// A deferred fill is recorded once, before whatever the table is told or asked next, on whichever
// thread asks first: a later mark of the same dispatch wins, and every read sees the rows.
TEST(DaemonState, ADeferredFillComesBeforeEverythingElse) {
  using Read = std::function<std::string(DaemonState&)>;
  // Each case is the first operation that its thread performs on a table whose fill may still be
  // waiting, paired with a text that shows what it saw.
  const std::vector<std::pair<std::string, Read>> firsts = {
      {"mark",
       [](DaemonState& s) {
         s.Mark(Assignment("7"), "running");
         return s.GetDispatch(kCtx, "7")->State;
       }},
      {"GetDispatch", [](DaemonState& s) { return s.GetDispatch(kCtx, "7")->State; }},
      {"ListDispatches",
       [](DaemonState& s) { return std::to_string(s.ListDispatches(kCtx)->size()); }},
      {"assignment", [](DaemonState& s) { return s.Assignment("8").first.WorkitemID; }},
      {"hasActiveWorkitem",
       [](DaemonState& s) { return std::string(s.HasActiveWorkitem(1, 2) ? "live" : "none"); }},
      {"fillDeferred",
       [](DaemonState& s) {
         s.FillDeferred();
         return s.GetDispatch(kCtx, "8")->State;
       }},
  };
  // In the order of `firsts`. A read that missed the fill would give "assigned" for dispatch 7 or
  // "0" for the list size, and a mark recorded ahead of the fill would end as "completed". "none"
  // is right because both filled rows are final.
  const std::vector<std::string> want = {"running", "completed", "2", "2", "none", "failed"};
  for (size_t i = 0; i < firsts.size(); ++i) {
    DaemonState state(config::Config{}, nullptr);
    int runs = 0;
    state.DeferFill([&](const DaemonState::FillMark& mark) {
      // A plain int is enough: one thread runs the fill, and the join below orders its write
      // before the checks.
      ++runs;
      mark(Assignment("7"), "completed");
      mark(Assignment("8"), "failed");
    });
    EXPECT_EQ(runs, 0) << firsts[i].first;
    std::string got;
    // Either thread may reach the fill first while the other waits for it, so the answer must not
    // depend on who wins.
    std::thread other([&] { got = firsts[i].second(state); });
    state.FillDeferred();
    other.join();
    EXPECT_EQ(got, want[i]) << firsts[i].first;
    EXPECT_EQ(runs, 1) << firsts[i].first;
    state.FillDeferred();
    EXPECT_EQ(runs, 1) << firsts[i].first;
  }
}

// The table keeps every live dispatch, however many, and only the most recently finished ones:
// the dispatch that finished first is forgotten first, and one that finishes again (a recovered
// attempt) counts from its latest finish.
TEST(DaemonState, TableKeepsLiveDispatchesAndTheLatestFinished) {
  DaemonState state(config::Config{}, nullptr);
  // 1024 + 100 = 1124 live rows, more than the bound on finished ones, to show that live rows do
  // not count towards it.
  const size_t live = kKeptFinishedDispatches + 100;
  for (size_t i = 0; i < live; ++i) state.Mark(Assignment("run-" + std::to_string(i)), "running");
  state.Mark(Assignment("paused"), "paused");
  // Takes finishing places 1 to 1024, which fills the bound exactly, so nothing is dropped yet.
  for (size_t i = 0; i < kKeptFinishedDispatches; ++i) {
    state.Mark(Assignment("done-" + std::to_string(i)), i % 2 ? "completed" : "failed");
  }
  // done-0 finishes again and becomes the latest; done-1 is now the oldest finished.
  state.Mark(Assignment("done-0"), "running");
  // Going back to "running" gave up place 1, and this finish takes place 1025. The finished count
  // is 1024 again, so no row is dropped.
  state.Mark(Assignment("done-0"), "cancelled");
  // Place 1026 makes 1025 finished rows, so done-1 at place 2 is dropped; late-2 then pushes out
  // done-2 at place 3.
  state.Mark(Assignment("late-1"), "completed");
  state.Mark(Assignment("late-2"), "timed_out");

  auto list = state.ListDispatches(kCtx);
  ASSERT_TRUE(list);
  // 1124 running, 1 paused and 1024 finished make 2149 rows.
  EXPECT_EQ(list->size(), live + 1 + kKeptFinishedDispatches);
  std::set<std::string> ids;
  for (const auto& d : *list) ids.insert(d.DispatchID);
  for (const char* gone : {"done-1", "done-2"}) {
    EXPECT_FALSE(ids.count(gone)) << gone;
    EXPECT_FALSE(state.Assignment(gone).second) << gone;
  }
  for (const char* kept : {"done-0", "done-3", "late-1", "late-2", "paused", "run-0"}) {
    EXPECT_TRUE(ids.count(kept)) << kept;
  }
  EXPECT_EQ(state.GetDispatch(kCtx, "done-0")->State, "cancelled");
  EXPECT_EQ(state.GetDispatch(kCtx, "run-0")->State, "running");
  EXPECT_EQ(state.GetDispatch(kCtx, "run-" + std::to_string(live - 1))->State, "running");
  EXPECT_TRUE(state.HasActiveWorkitem(1, 2));
}

TEST(DaemonState, CancelCallsOutsideTheLock) {
  DaemonState state(config::Config{}, nullptr);
  EXPECT_FALSE(state.Cancel("9"));
  EXPECT_FALSE(state.Cancel(""));
  int calls = 0;
  // The cancel function reaches back into the table, as a dispatch's cancellation does.
  state.SetCancel("9", [&] {
    ++calls;
    // Mark and ClearCancel both lock the table's mutex, so this works only if Cancel released it
    // before the call.
    state.Mark(Assignment("9"), "cancelling");
    state.ClearCancel("9");
  });
  EXPECT_TRUE(state.Cancel("9"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state.GetDispatch(kCtx, "9")->State, "cancelling");
  // The function removed its own registration during the first call, so there is nothing left to
  // call.
  EXPECT_FALSE(state.Cancel("9"));
  state.SetCancel("", [&] { ++calls; });
  // An empty function is not registered, so the Cancel below reports false and does not try to
  // call it.
  state.SetCancel("8", nullptr);
  EXPECT_FALSE(state.Cancel("8"));
}

TEST(DaemonState, StopCancelsAndWaitsForRegisteredDispatches) {
  DaemonState state(config::Config{}, nullptr);
  EXPECT_TRUE(state.WaitForDispatches(std::chrono::seconds(0)));
  std::atomic<int> cancelled{0};
  state.SetCancel("1", [&] { ++cancelled; });
  state.SetCancel("2", [&] { ++cancelled; });
  // Nothing clears the two registrations yet, so the wait ends by its timeout.
  EXPECT_FALSE(state.WaitForDispatches(std::chrono::milliseconds(1)));
  // These functions only count. CancelAll leaves the registrations in place, and the final wait
  // still depends on ClearCancel.
  state.CancelAll();
  EXPECT_EQ(cancelled.load(), 2);
  // The second ClearCancel empties the map and wakes the waiter, so the minute is only an upper
  // limit. The jthread is declared after `state` and therefore joins before the table is
  // destroyed.
  std::jthread done([&] {
    state.ClearCancel("1");
    state.ClearCancel("2");
  });
  EXPECT_TRUE(state.WaitForDispatches(std::chrono::minutes(1)));
}

TEST(DaemonState, ActiveWorkitem) {
  const struct {
    std::string State;
    bool Live;
  } cases[] = {
      {"assigned", true},   {"running", true},    {"paused", true},  {"recovering", true},
      {"cancelling", true}, {"completed", false}, {"failed", false}, {"cancelled", false},
      {"timed_out", false}, {"cleaned", false},
  };
  for (const auto& c : cases) {
    DaemonState state(config::Config{}, nullptr);
    // A finished dispatch of the same workitem sorts ahead of "11", so the search has to go on
    // past it.
    state.Mark(Assignment("10", "1", "2"), "completed");
    state.Mark(Assignment("11", "1", "2"), c.State);
    state.Mark(Assignment("12", "5", "2"), "running");  // another tenant's workitem 2
    EXPECT_EQ(state.HasActiveWorkitem(1, 2), c.Live) << c.State;
    EXPECT_FALSE(state.HasActiveWorkitem(1, 3));
    EXPECT_TRUE(state.HasActiveWorkitem(5, 2));
  }
}

TEST(DaemonState, HealthAndRuntimes) {
  config::Config cfg;
  cfg.InstanceID = "inst-1";
  // RuntimeID stays empty, so the id expected below is built from this name: "rt_" +
  // "no-such-tool" + "_default".
  cfg.Provider = "no-such-tool";
  DaemonState state(cfg, nullptr);
  auto h = state.Health(kCtx);
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(h->InstanceID, "inst-1");
  EXPECT_FALSE(h->DaemonVersion.empty());
  EXPECT_EQ(h->UpdateState, "disabled");
  EXPECT_EQ(h->UpdateTarget, "");

  auto rt = state.ListRuntimes(kCtx);
  ASSERT_EQ(rt->size(), 1u);
  EXPECT_EQ((*rt)[0].ID, "rt_no-such-tool_default");
  EXPECT_EQ((*rt)[0].Provider, "no-such-tool");
  EXPECT_FALSE((*rt)[0].Available);
  EXPECT_FALSE((*rt)[0].Error.empty());

  state.SetUpdateSnapshot([] { return UpdateStatus{"staged", "1.2.4", "disk full"}; });
  // Health calls the snapshot function on each request and keeps nothing from it, so a new call is
  // needed to see the update state.
  h = state.Health(kCtx);
  EXPECT_EQ(h->UpdateState, "staged");
  EXPECT_EQ(h->UpdateTarget, "1.2.4");
  EXPECT_EQ(h->UpdateError, "disk full");
}

}  // namespace
}  // namespace qv::daemon::intake
