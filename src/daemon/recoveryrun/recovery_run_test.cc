/*
 * Exercises start-up recovery, from deciding what to do with stored attempts to running,
 * publishing and marking them. Most tests write attempt trees under a fixture's root, take
 * decisions made by hand or by PrepareRecoveryOnce, and pass them to RunRecoveryOnce; others call
 * the executor or the worker loop directly. Replaceable Run, Claim and sink hooks stand in for the
 * agent, the server and the connection, so a test can hold recovery at a chosen point. The results
 * are then read from shared state: ingress, the gate's activity, slots in use, the dispatch table,
 * the outbox, claim files and the log. Where recovery has its own thread, the test must release
 * what it blocks on before waiting for the future.
 */
#include "daemon/recoveryrun/recovery_run.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/recovery_attempts.h"
#include "workflow/engine/engine.h"

namespace qv::daemon::recoveryrun {
namespace {

using namespace std::chrono_literals;
using testing::AttemptTrees;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Waits (bounded) for a condition another thread brings about; a broken build fails instead of
// hanging.
template <class F>
bool Eventually(F pred) {
  // A steady clock keeps the limit unaffected by changes to the wall clock. The limit is looked at
  // only after the condition has failed, so the condition is tried at least once.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Probes by entering and, if let in, leaving again at once, so that polling it leaves no entry
// behind. The answer holds only for the moment of the call.
bool IngressOpen(intake::DaemonState& state) {
  auto [release, ok] = state.EnterIngress();
  if (ok) release();
  return ok;
}

// The fixed parts of the reference and attempt number 1 have to match what
// AttemptTrees::Assignment(id) yields by default; otherwise the decision would point at a tree
// that Store did not write.
recoveryplan::Decision Decision(std::string id, std::string_view action) {
  recoveryplan::Decision d;
  d.Ref = {"7", "70", std::move(id), 1};
  d.State = "running";
  d.Action = std::string(action);
  return d;
}

// A recovery run over a fresh table, gate and pool, with the stored assignments of the
// decisions written to disk.
struct RecoveryFixture {
  // `limit` is the number of slots in the pool. WorkspaceRoot is set before Cfg is handed on, and
  // Deps gets its own assignment of it, so a test that changes Cfg later must assign Deps.Cfg
  // again. The table and Deps share one gate, which is the one RecoveryHeld looks at.
  explicit RecoveryFixture(int64_t limit) {
    Cfg.WorkspaceRoot = Trees.Root();
    Gate = std::make_shared<host::workgate::Gate>();
    State = std::make_shared<intake::DaemonState>(Cfg, Gate);
    Pool = slots::Pool::NewPool(limit).value();
    Deps.Cfg = Cfg;
    Deps.Dispatch = intake::DispatchDeps{Pool, State, intake::UnavailableEngineFactory()};
    Deps.Gate = Gate;
  }
  // Every tree is written as "running", whatever action the decision names: a handmade decision
  // brings its own action, and the tree is there to supply the assignment.
  void Store(const std::vector<recoveryplan::Decision>& ds) {
    for (const auto& d : ds) Trees.Attempt(AttemptTrees::Assignment(d.Ref.DispatchID), "running");
  }
  // Starts RunRecoveryOnce on a thread of its own.
  std::future<void> Start(const Context& ctx, std::vector<recoveryplan::Decision> ds) {
    // The trees are written before the thread starts, so the run cannot look for an assignment
    // that is not on disk yet.
    Store(ds);
    // The context is copied and the list moved into the task, but the fixture is reached through
    // `this` and must outlive the future. Tests therefore declare the future after the fixture.
    return std::async(std::launch::async,
                      [this, ctx, ds = std::move(ds)] { RunRecoveryOnce(ctx, Deps, ds); });
  }
  bool RecoveryHeld() const { return Gate->Current().Activity.contains("recovery"); }
  // An executor over this fixture's configuration, pool, table and engine factory.
  DaemonRecoveryExecutor Executor() const {
    // Claim, Run, OnReserved and ResultSender keep their defaults here; a test sets the ones it
    // needs on the returned object. Pool and table stay shared with the fixture, so InUse and
    // GetDispatch show what the executor did.
    DaemonRecoveryExecutor ex;
    ex.Cfg = Cfg;
    ex.Deps = Deps.Dispatch;
    return ex;
  }

  // Declared first and so destroyed last: it outlives the members that were set up over its root.
  AttemptTrees Trees;
  config::Config Cfg;
  std::shared_ptr<host::workgate::Gate> Gate;
  std::shared_ptr<intake::DaemonState> State;
  std::shared_ptr<slots::Pool> Pool;
  RecoveryDeps Deps;
};

// Runs of recovered dispatches that block until the test lets them finish.
struct HeldRuns {
  // Guards Started, which several recovery workers append to while the test polls Count.
  std::mutex Mu;
  std::vector<std::string> Started;
  // Nothing is ever sent on it. Closing it is the signal, and that wakes the runs waiting now as
  // well as those that begin to wait later.
  Chan<int> Finish{64};

  // The returned function refers to this object, which therefore has to outlive the recovery run.
  RecoveredDispatchRun Fn() {
    return [this](const Context& ctx, const std::string&, const DispatchAssignment& a,
                  slots::ReservationPtr r) -> Result<bridge::RuntimeResult> {
      {
        // The lock ends with this block, before the wait below. Held any longer, it would keep a
        // second run from registering and would block Count.
        std::lock_guard lock(Mu);
        Started.push_back(a.DispatchID);
      }
      // Waiting comes after registering and before the release, so Count() == 2 means that two
      // runs have started and still own their slots.
      Finish.Recv(ctx);
      // The run is handed the reservation and gives it back itself before it reports its result.
      r->Release();
      bridge::RuntimeResult res;
      res.State = "completed";
      return res;
    };
  }
  size_t Count() {
    std::lock_guard lock(Mu);
    return Started.size();
  }
  void ReleaseAll() { Finish.Close(); }
};

TEST(PrepareRecovery, MarksAttemptsBeforeAnythingRuns) {
  AttemptTrees trees;
  struct Case {
    std::string Id;
    std::string LedgerState;
    bool Uploaded;
    std::string Want;  // empty: not marked
    bool Store = true;
  };
  // Actions with work left mark the attempt "recovering" whatever its ledger said, so "4" goes
  // from completed to recovering. The others keep the ledger's state, as "5", "6" and "7" show.
  const std::vector<Case> cases = {
      {"1", "running", false, "recovering"},    // resume_agent
      {"2", "preparing", false, "recovering"},  // restart_prepare
      {"3", "uploading", false, "recovering"},  // resume_upload
      {"4", "completed", true, "recovering"},   // publish_result
      {"5", "cancelled", false, "cancelled"},   // skip_cancelled
      {"6", "paused", false, "paused"},         // none
      {"7", "failed", false, "failed"},         // reconcile
      {"8", "running", false, "", false},       // no stored assignment
  };
  for (const auto& c : cases) {
    trees.Attempt(AttemptTrees::Assignment(c.Id), c.LedgerState, c.Store, c.Uploaded);
  }
  config::Config cfg;
  cfg.WorkspaceRoot = trees.Root();
  intake::DaemonState state(cfg, std::make_shared<host::workgate::Gate>());
  const auto decisions = PrepareRecoveryOnce(&state, cfg);

  ASSERT_EQ(decisions.size(), cases.size());  // the unmarked one is still decided
  std::map<std::string, std::string> marked;
  const auto listed = state.ListDispatches(Context::Background()).value();
  for (const auto& s : listed) {
    marked[s.DispatchID] = s.State;
  }
  for (const auto& c : cases) {
    // A dispatch missing from the table compares as the empty string, which is how "8" meets its
    // expectation.
    EXPECT_EQ(marked.contains(c.Id) ? marked[c.Id] : "", c.Want) << c.Id;
  }
  EXPECT_FALSE(IngressOpen(state));  // nothing is let in before the run
}

// Covers two ways of having nothing to resume: a root below which no tree was written, and a tree
// whose only attempt was already cancelled.
TEST(PrepareRecovery, NothingToResumeOpensIngressAtOnce) {
  AttemptTrees trees;
  trees.Attempt(AttemptTrees::Assignment("5"), "cancelled");
  config::Config empty_cfg;
  empty_cfg.WorkspaceRoot = trees.Root() + "/none";
  config::Config cfg;
  cfg.WorkspaceRoot = trees.Root();
  for (const config::Config* c : {&empty_cfg, &cfg}) {
    // Each configuration gets a fresh table, because ingress opened in the first round would make
    // the second one pass without proving anything.
    intake::DaemonState state(*c, std::make_shared<host::workgate::Gate>());
    PrepareRecoveryOnce(&state, *c);
    EXPECT_TRUE(IngressOpen(state)) << c->WorkspaceRoot;
  }
}

// A scan that fails yields no decisions, so no later run could be relied on to open ingress;
// preparing has to do it and leave the reason in the log.
TEST(PrepareRecovery, AScanFailureOpensIngressAtOnce) {
  config::Config cfg;  // no workspace root: the scan refuses
  intake::DaemonState state(cfg, std::make_shared<host::workgate::Gate>());
  base::log::ScopedCapture log;
  EXPECT_TRUE(PrepareRecoveryOnce(&state, cfg).empty());
  EXPECT_TRUE(IngressOpen(state));
  EXPECT_THAT(log.Text(), HasSubstr("recovery scan: workspaces root is required"));
}

// With an empty list no dispatch can report that it is ready, so ingress must open without waiting
// for one.
TEST(RecoveryRun, NoDecisionsOpenIngressAndReleaseTheActivity) {
  RecoveryFixture f(2);
  RunRecoveryOnce(Context::Background(), f.Deps, {});
  EXPECT_TRUE(IngressOpen(*f.State));
  EXPECT_FALSE(f.RecoveryHeld());
}

TEST(RecoveryRun, IngressOpensOnceTheResumedDispatchesHoldThePool) {
  RecoveryFixture f(2);
  HeldRuns runs;
  f.Deps.Run = runs.Fn();
  std::vector<recoveryplan::Decision> ds;
  // Five decisions against two slots: if ingress waited for all of them to hold a slot, it would
  // stay closed until runs had finished, and the wait below would time out.
  for (std::string id : {"1", "2", "3", "4", "5"}) {
    ds.push_back(Decision(id, recoveryplan::kActionResumeAgent));
  }
  auto done = f.Start(Context::Background(), ds);

  ASSERT_TRUE(Eventually([&] { return IngressOpen(*f.State); }));
  // Two hold their slots and keep their workers; the other three wait for a worker.
  EXPECT_EQ(f.Pool->InUse(), 2);
  // Polled separately, because ingress opens when the slots are taken, which may be shortly before
  // the run functions are entered.
  ASSERT_TRUE(Eventually([&] { return runs.Count() == 2; }));
  // Open ingress does not end the recovery activity; that lasts until the last resumed run is
  // over.
  EXPECT_TRUE(f.RecoveryHeld());
  runs.ReleaseAll();
  done.get();
  // Read without the lock, since done.get() has returned and no worker can append any more.
  EXPECT_THAT(runs.Started, UnorderedElementsAre("1", "2", "3", "4", "5"));
  EXPECT_FALSE(f.RecoveryHeld());
  EXPECT_EQ(f.Pool->InUse(), 0);
}

TEST(RecoveryRun, IngressWaitsUntilTheSecondDispatchHoldsItsSlot) {
  RecoveryFixture f(2);
  // Takes one of the two slots for an id that recovery knows nothing of, so only one of the two
  // decisions can get a slot. Which one is left open; the test only counts.
  auto foreign = f.Pool->Reserve(Context::Background(), "conversation:9").value();
  HeldRuns runs;
  f.Deps.Run = runs.Fn();
  auto done = f.Start(Context::Background(), {Decision("1", recoveryplan::kActionResumeAgent),
                                              Decision("2", recoveryplan::kActionRestartPrepare)});
  ASSERT_TRUE(Eventually([&] { return runs.Count() == 1; }));
  EXPECT_FALSE(IngressOpen(*f.State));  // the second still waits for a slot
  foreign->Release();
  ASSERT_TRUE(Eventually([&] { return IngressOpen(*f.State); }));
  runs.ReleaseAll();
  done.get();
}

TEST(RecoveryRun, CancellationOpensIngress) {
  RecoveryFixture f(2);
  // Atomic because both workers increment it while the test thread reads it.
  std::atomic<int> claims{0};
  f.Deps.Claim = [&](const Context& ctx, const config::Config&, const DispatchAssignment&) {
    ++claims;
    // Blocks until the context is cancelled and then returns the context's own error, which the
    // log line checked at the end must carry.
    ctx.Wait();  // a claim waiting out its back-off
    return Status(Fail(ctx.Err().value()));
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base::log::ScopedCapture log;
  auto done = f.Start(ctx, {Decision("1", recoveryplan::kActionResumeAgent),
                            Decision("2", recoveryplan::kActionResumeAgent)});
  // Both workers are now inside their claim, so neither dispatch is ready and ingress must still
  // be closed. Cancelling earlier could end the run before it had claimed anything.
  ASSERT_TRUE(Eventually([&] { return claims == 2; }));
  EXPECT_FALSE(IngressOpen(*f.State));
  cancel();
  done.get();
  EXPECT_TRUE(IngressOpen(*f.State));
  EXPECT_FALSE(f.RecoveryHeld());
  EXPECT_THAT(log.Text(), HasSubstr("recover dispatch=1 action=resume_agent: claim local "
                                    "recovery: context canceled"));
}

TEST(RecoveryRun, AFaultingDecisionCountsAsReady) {
  RecoveryFixture f(2);
  HeldRuns runs;
  f.Deps.Run = runs.Fn();
  f.Deps.Claim = [](const Context&, const config::Config&, const DispatchAssignment& a) {
    // Throws instead of returning a failed Status, to reach the path where the fault of one
    // decision is caught and logged without ending the others.
    if (a.DispatchID == "1") throw std::runtime_error("boom");
    return Ok();
  };
  base::log::ScopedCapture log;
  auto done = f.Start(Context::Background(), {Decision("1", recoveryplan::kActionRestartPrepare),
                                              Decision("2", recoveryplan::kActionResumeAgent)});
  // Ingress opens while dispatch 2 still runs: the fault of 1 does not keep it closed.
  ASSERT_TRUE(Eventually([&] { return IngressOpen(*f.State); }));
  // Only dispatch 2 gets as far as Run, so the count stops at one.
  ASSERT_TRUE(Eventually([&] { return runs.Count() == 1; }));
  runs.ReleaseAll();
  done.get();
  EXPECT_THAT(log.Text(),
              HasSubstr("recover dispatch=1 action=restart_prepare: unexpected failure: boom"));
  EXPECT_FALSE(f.RecoveryHeld());
}

TEST(RecoveryRun, FinishedAttemptsArePublishedAndMarked) {
  RecoveryFixture f(2);
  f.Deps.Sender =
      std::make_shared<serversession::TaskResultSender>(std::make_shared<resultoutbox::Store>(""));
  // All three attempts only need their stored result published, so reaching this function at all
  // fails the test.
  f.Deps.Run = [](const Context&, const std::string&, const DispatchAssignment&,
                  slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    ADD_FAILURE() << "nothing is run again";
    return Fail(Error::New("unexpected"));
  };
  // Attempt 2 rather than the default, so that the outbox record shows the number was carried over
  // from the assignment.
  const auto done_attempt = AttemptTrees::Assignment("11", 2);
  f.Trees.Attempt(done_attempt, "completed", true, true);  // publish_result
  f.Trees.Result(done_attempt, R"({"state":"completed","output":"all done"})");
  const auto uploading = AttemptTrees::Assignment("12");
  f.Trees.Attempt(uploading, "uploading");  // resume_upload, nothing to upload again
  f.Trees.Result(uploading, R"({"state":"failed","failureMessage":"tests failed"})");
  const auto broken = AttemptTrees::Assignment("13");
  f.Trees.Attempt(broken, "completed", true, true);  // its result is gone
  // Must follow the writing of the trees, as the decisions come from scanning them.
  const auto decisions = PrepareRecoveryOnce(f.State.get(), f.Cfg);
  ASSERT_EQ(decisions.size(), 3u);

  base::log::ScopedCapture log;
  RunRecoveryOnce(Context::Background(), f.Deps, decisions);
  EXPECT_TRUE(IngressOpen(*f.State));

  auto& outbox = f.Deps.Sender->Outbox();
  // The outbox is keyed by number, so the dispatch id "11" is looked up as 11.
  auto r11 = outbox.Get(11).value();
  ASSERT_TRUE(r11);
  EXPECT_EQ(r11->Attempt, 2);
  // The fallback is the opposite of the expected value, so a frame without the field fails the
  // check instead of passing by default.
  EXPECT_EQ(r11->Frame.value("success", false), true);
  EXPECT_EQ(r11->Frame.value("resultSummary", ""), "all done");
  auto r12 = outbox.Get(12).value();
  ASSERT_TRUE(r12);
  // The failureMessage of the stored result becomes the frame's "error".
  EXPECT_EQ(r12->Frame.value("error", ""), "tests failed");
  EXPECT_FALSE(outbox.Has(13).value());

  EXPECT_EQ(f.State->GetDispatch(Context::Background(), "11").value().State, "completed");
  EXPECT_EQ(f.State->GetDispatch(Context::Background(), "12").value().State, "failed");
  // Without a result nothing could be published, so 13 keeps the mark that PrepareRecoveryOnce
  // gave it, while 11 and 12 move on to their final states.
  EXPECT_EQ(f.State->GetDispatch(Context::Background(), "13").value().State, "recovering");
  EXPECT_THAT(log.Text(), HasSubstr("recover dispatch=13 publish upload result: read recovered "
                                    "runtime result: "));
}

// Closes the attempt's ledger with `type`, its state and error, as the engine does.
void CloseLedger(const AttemptTrees& trees, const DispatchAssignment& a, std::string_view type,
                 std::string_view state, std::string_view error) {
  // Callers write the attempt's tree first, so there is a state directory to open.
  const auto l = trees.Layout(a);
  auto ledger = record::ledger::Open(l.StateDir).value();
  record::ledger::EventIdentity id;
  id.TenantID = a.TenantID;
  id.WorkitemID = a.WorkitemID;
  id.DispatchID = a.DispatchID;
  id.Attempt = a.Attempt;
  auto ev =
      ledger.AppendNext(id, type, "runtime", base::json::Value{{"state", state}, {"error", error}});
  // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(ev) << ev.error().Message();
  // The snapshot carries the sequence number of the event just appended, so that both agree on
  // where the ledger ends.
  ASSERT_TRUE(ledger.WriteSnapshot(ev->Seq, state));
}

// Attempts that ended failed, timed out or cancelled are published again just as completed ones
// are, each from what its tree holds; of two attempts of one dispatch only the newer one's
// outcome goes to the outbox, which keeps one per dispatch.
TEST(RecoveryRun, FailedAndCancelledOutcomesArePublishedAsCompletedOnesAre) {
  RecoveryFixture f(3);
  f.Deps.Sender =
      std::make_shared<serversession::TaskResultSender>(std::make_shared<resultoutbox::Store>(""));
  const auto failed = AttemptTrees::Assignment("41");
  f.Trees.Attempt(failed, "running");
  // No result file is written for 41, so the published error can only come from the ledger event.
  CloseLedger(f.Trees, failed, "dispatch.failed", "failed", "execute dispatch: agent crashed");
  const auto timed_out = AttemptTrees::Assignment("42");
  f.Trees.Attempt(timed_out, "running");
  f.Trees.Result(timed_out, R"({"state":"timed_out","failureMessage":"turn timed out"})");
  // The ledger's error is empty here, so the expected "turn timed out" has to come from the result
  // file.
  CloseLedger(f.Trees, timed_out, "dispatch.failed", "timed_out", "");
  const auto cancelled = AttemptTrees::Assignment("43");
  f.Trees.Attempt(cancelled, "running");
  CloseLedger(f.Trees, cancelled, "dispatch.cancelled", "cancelled", "context canceled");
  const auto older = AttemptTrees::Assignment("44", 1);
  f.Trees.Attempt(older, "running");
  CloseLedger(f.Trees, older, "dispatch.failed", "failed", "first attempt failed");
  const auto newer = AttemptTrees::Assignment("44", 2);
  f.Trees.Attempt(newer, "completed", true, true);
  f.Trees.Result(newer, R"({"state":"completed","output":"second attempt done"})");
  const auto decisions = PrepareRecoveryOnce(f.State.get(), f.Cfg);
  // Four dispatches but five decisions, since both attempts of 44 are decided.
  ASSERT_EQ(decisions.size(), 5u);

  RunRecoveryOnce(Context::Background(), f.Deps, decisions);

  auto& outbox = f.Deps.Sender->Outbox();
  const std::vector<std::pair<int64_t, std::string>> failures = {
      {41, "execute dispatch: agent crashed"}, {42, "turn timed out"}, {43, "context canceled"}};
  for (const auto& [id, error] : failures) {
    auto rec = outbox.Get(id).value();
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->Frame.value("type", ""), "TASK_RESULT") << id;
    EXPECT_EQ(rec->Frame.value("success", true), false) << id;
    EXPECT_EQ(rec->Frame.value("error", ""), error) << id;
  }
  auto r44 = outbox.Get(44).value();
  ASSERT_TRUE(r44);
  // Whatever order the workers took them in, the outbox must end with attempt 2 and not "first
  // attempt failed".
  EXPECT_EQ(r44->Attempt, 2);
  EXPECT_EQ(r44->Frame.value("resultSummary", ""), "second attempt done");
}

// Once the daemon stops, no decision is taken any more; those under way end.
TEST(RecoveryWorkers, NoDecisionIsTakenAfterTheStop) {
  std::vector<recoveryplan::Decision> ds;
  for (int i = 0; i < 5; ++i) ds.push_back(Decision(std::to_string(i), "none"));
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  std::vector<std::string> seen;
  // One worker makes the order certain. `stop` is a structured binding, so it is copied into the
  // lambda by an init-capture instead of relying on the default one.
  RunRecoveryWorkers(ctx, ds, 1, [&, stop = stop](const recoveryplan::Decision& d) {
    seen.push_back(d.Ref.DispatchID);
    // Stops from within the handling of "1": that call still completes, and "2" to "4" are not
    // taken.
    if (d.Ref.DispatchID == "1") stop();
  });
  EXPECT_THAT(seen, ElementsAre("0", "1"));
}

// Start-up recovery leaves the queue claims of the attempts it handles as the queue loop would
// have: ".done" whatever the result, ".failed" when the run could not be carried through. A tree
// that lacks its own copy of the assignment is run from its claim instead of being given up.
// The error of a run whose outcome its ledger could not take.
Error Unrecorded() {
  // The first error is the run's own, the second the reason it could not be recorded. Tests use
  // the pair to tell this case from an ordinary failed run: the claim stays and nothing is
  // published.
  return Error::Make<workflow::engine::OutcomeNotRecordedError>(
      Error::New("execute dispatch: agent crashed"),
      Error::New("write event: no space left on device"));
}

TEST(RecoveryRun, QueueClaimsAreSettledAsTheQueueWouldHave) {
  RecoveryFixture f(4);
  f.Cfg.AssignmentQueueDir = f.Trees.Root() + "/queue";
  // The fixture filled Deps.Cfg before the queue directory was set, so it is assigned again.
  f.Deps.Cfg = f.Cfg;
  std::mutex mu;
  std::vector<std::string> ran;
  f.Deps.Run = [&](const Context&, const std::string&, const DispatchAssignment& a,
                   slots::ReservationPtr r) -> Result<bridge::RuntimeResult> {
    r->Release();
    {
      std::lock_guard lock(mu);
      ran.push_back(a.DispatchID);
    }
    // Two kinds of failed run with different ends: the plain error of 22 turns its claim into
    // ".failed", while the unrecorded outcome of 27 leaves it ".claimed".
    if (a.DispatchID == "22") return Fail(Error::New("engine exploded"));
    if (a.DispatchID == "27") return Fail(Unrecorded());
    bridge::RuntimeResult res;
    // Run 23 is carried through and merely reports a failed state, which counts as done for the
    // queue.
    res.State = a.DispatchID == "23" ? "failed" : "completed";
    return res;
  };
  struct Case {
    std::string Id;
    std::string LedgerState;  // empty: no tree
    bool StoreAssignment;
    std::string Marker;  // the claim's suffix afterwards
  };
  const std::vector<Case> cases = {
      {"21", "running", true, ".done"},      // resumed and completed
      {"22", "preparing", true, ".failed"},  // restarted, could not be carried through
      {"23", "running", true, ".done"},      // resumed, ended failed: still done
      {"24", "cancelled", true, ".done"},    // ended before the stop
      {"25", "running", false, ".done"},     // run from its claim
      {"26", "", true, ".claimed"},          // no tree: the queue's own business
      {"27", "running", true, ".claimed"},   // its ledger took no outcome: the next start's
  };
  for (const Case& c : cases) {
    const auto a = AttemptTrees::Assignment(c.Id);
    if (!c.LedgerState.empty()) f.Trees.Attempt(a, c.LedgerState, c.StoreAssignment);
    ASSERT_TRUE(base::fs::MakeDirs(f.Cfg.AssignmentQueueDir));
    // The claim file holds the complete assignment. For 25 it is the only copy, as its tree is
    // written without one.
    ASSERT_TRUE(base::fs::WriteFile(f.Cfg.AssignmentQueueDir + "/" + c.Id + ".claimed",
                                    task::dispatch::MarshalAssignment(a)));
  }
  base::log::ScopedCapture log;
  const auto decisions = PrepareRecoveryOnce(f.State.get(), f.Cfg);
  // Seven claims give six decisions: 26 has no tree to scan. The queue directory lies under the
  // workspace root but adds no decision of its own.
  ASSERT_EQ(decisions.size(), cases.size() - 1);
  RunRecoveryOnce(Context::Background(), f.Deps, decisions);

  for (const Case& c : cases) {
    EXPECT_TRUE(base::fs::Exists(f.Cfg.AssignmentQueueDir + "/" + c.Id + c.Marker)) << c.Id << "\n"
                                                                                    << log.Text();
  }
  std::lock_guard lock(mu);
  // 24 had already ended and 26 was not decided, so neither is run, although 24's claim is still
  // settled.
  EXPECT_THAT(ran, ::testing::UnorderedElementsAre("21", "22", "23", "25", "27"));
  // Loads the assignment of 25 from its tree, which shows that recovery wrote it back there and
  // did not just use the claim in memory.
  EXPECT_EQ(
      recoveryplan::LoadAssignment(f.Cfg.WorkspaceRoot, {"7", "70", "25", 1}).value().DispatchID,
      "25");
  EXPECT_THAT(log.Text(), HasSubstr("recovery restored assignment dispatchId=25 from=" +
                                    f.Cfg.AssignmentQueueDir + "/25.claimed"));
}

// A connection whose writes hang until the test lets them through.
class StalledSink final : public serversession::FrameSink {
 public:
  Status SendJSON(const base::json::Value&) override {
    // Counted before blocking, so Writes == 1 tells the test that the sender is inside the write.
    ++Writes;
    // Waits on a background context, so cancelling a run does not free the write; only the test
    // can, through Pass.
    Pass.Recv(Context::Background());
    return Ok();
  }
  std::atomic<int> Writes{0};
  Chan<int> Pass{1};
};

TEST(RecoveryRun, PublishingAloneDoesNotHoldIngress) {
  RecoveryFixture f(2);
  f.Deps.Sender =
      std::make_shared<serversession::TaskResultSender>(std::make_shared<resultoutbox::Store>(""));
  auto sink = std::make_shared<StalledSink>();
  // Attached before the run, so that publishing goes through the stalled connection.
  f.Deps.Sender->Attach(sink, [] {});
  const auto a = AttemptTrees::Assignment("15");
  f.Trees.Attempt(a, "completed", true, true);
  f.Trees.Result(a, R"({"state":"completed"})");
  const auto decisions = PrepareRecoveryOnce(f.State.get(), f.Cfg);
  // The lambda refers to locals of the test, all declared before the future and so still alive
  // while the run goes on.
  auto done = std::async(std::launch::async,
                         [&] { RunRecoveryOnce(Context::Background(), f.Deps, decisions); });
  ASSERT_TRUE(Eventually([&] { return sink->Writes == 1; }));
  // Opens while the outcome is still being written.
  EXPECT_TRUE(Eventually([&] { return IngressOpen(*f.State); }));
  EXPECT_TRUE(f.RecoveryHeld());
  sink->Pass.Close();
  done.get();
  EXPECT_FALSE(f.RecoveryHeld());
}

// The claim comes before the reservation and the run, so a refusal must leave the pool untouched
// and return the error with the step's name in front.
TEST(RecoveryExecutor, ARefusedClaimTakesNoSlotAndRunsNothing) {
  RecoveryFixture f(1);
  DaemonRecoveryExecutor ex = f.Executor();
  ex.Claim = [](const Context&, const config::Config&, const DispatchAssignment&) {
    return Status(Fail(kErrRecoveryClaimRejected));
  };
  bool ran = false;
  ex.Run = [&](const Context&, const std::string&, const DispatchAssignment&,
               slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    ran = true;
    return bridge::RuntimeResult{};
  };
  const Status st =
      ex.ExecuteRecoveredDispatch(Context::Background(), AttemptTrees::Assignment("1"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "claim local recovery: server rejected recovery claim");
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.Pool->InUse(), 0);
}

TEST(RecoveryExecutor, RunsWithItsReservationAndPublishesTheFailure) {
  RecoveryFixture f(1);
  f.Trees.Attempt(AttemptTrees::Assignment("21", 3), "running");
  // The real dispatch path, over an engine factory that fails every dispatch.
  DaemonRecoveryExecutor ex = f.Executor();
  ex.ResultSender =
      std::make_shared<serversession::TaskResultSender>(std::make_shared<resultoutbox::Store>(""));
  std::vector<std::string> reserved;
  // Called while the slot is held: in a pool of one, InUse must be 1 at this point and 0 again
  // after the call.
  ex.OnReserved = [&](const std::string& id) {
    reserved.push_back(id);
    EXPECT_EQ(f.Pool->InUse(), 1);
  };
  const Status st =
      ex.ExecuteRecoveredDispatch(Context::Background(), AttemptTrees::Assignment("21", 3), {});
  ASSERT_FALSE(st);
  // The bridge took the given slot instead of asking for a second one for the same id.
  EXPECT_EQ(st.error().Message(), "create engine: dispatch engine is not available in this build");
  EXPECT_THAT(reserved, ElementsAre("21"));
  EXPECT_EQ(f.Pool->InUse(), 0);
  EXPECT_EQ(f.State->GetDispatch(Context::Background(), "21").value().State, "failed");
  auto rec = ex.ResultSender->Outbox().Get(21).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attempt, 3);
  EXPECT_EQ(rec->Frame.value("success", true), false);
  // The published error is the same text the caller gets, so log and outbox tell one story.
  EXPECT_EQ(rec->Frame.value("error", ""), st.error().Message());
  EXPECT_FALSE(rec->Frame.contains("failureCategory"));
}

TEST(RecoveryExecutor, RunAndPublishFailuresAreJoined) {
  RecoveryFixture f(1);
  // An id that is not a number makes publishing fail as well, because outbox entries are keyed by
  // number. Both messages must come back, the run's first, separated by a newline.
  auto a = AttemptTrees::Assignment("x1");
  f.Trees.Attempt(a, "running");
  DaemonRecoveryExecutor ex = f.Executor();
  ex.ResultSender =
      std::make_shared<serversession::TaskResultSender>(std::make_shared<resultoutbox::Store>(""));
  ex.Run = [](const Context&, const std::string&, const DispatchAssignment&,
              slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    return Fail(Error::New("execute dispatch: agent crashed"));
  };
  const Status st = ex.ExecuteRecoveredDispatch(Context::Background(), a, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "execute dispatch: agent crashed\nparse recovered dispatch id \"x1\": invalid syntax");
  EXPECT_EQ(f.Pool->InUse(), 0);
}

// A resumed run whose outcome its ledger could not take publishes nothing: the attempt is
// decided again at the next start.
TEST(RecoveryExecutor, AnUnrecordedOutcomeIsNotPublished) {
  RecoveryFixture f(1);
  auto a = AttemptTrees::Assignment("31");
  f.Trees.Attempt(a, "running");
  DaemonRecoveryExecutor ex = f.Executor();
  ex.ResultSender =
      std::make_shared<serversession::TaskResultSender>(std::make_shared<resultoutbox::Store>(""));
  ex.Run = [](const Context&, const std::string&, const DispatchAssignment&,
              slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    return Fail(Unrecorded());
  };
  const Status st = ex.ExecuteRecoveredDispatch(Context::Background(), a, {});
  ASSERT_FALSE(st);
  // The caller can recognise this failure as one to leave for recovery; the empty outbox below is
  // the other half of that rule.
  EXPECT_TRUE(intake::LeftForRecovery(st.error()));
  EXPECT_FALSE(ex.ResultSender->Outbox().Get(31).value());
  EXPECT_EQ(f.Pool->InUse(), 0);
}

TEST(RecoveryExecutor, AFaultingRunGivesItsSlotBack) {
  RecoveryFixture f(1);
  auto a = AttemptTrees::Assignment("23");
  f.Trees.Attempt(a, "running");
  DaemonRecoveryExecutor ex = f.Executor();
  ex.Run = [](const Context&, const std::string&, const DispatchAssignment&,
              slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    // The function never releases its reservation, so the slot has to come back while the
    // exception unwinds.
    throw std::runtime_error("boom");
  };
  // The executor lets the exception through; turning it into a log line happens further out, in
  // the recovery run.
  EXPECT_THROW((void)ex.ExecuteRecoveredDispatch(Context::Background(), a, {}), std::runtime_error);
  EXPECT_EQ(f.Pool->InUse(), 0);
}

TEST(RecoveryRun, FailureLinesHideURLQueries) {
  RecoveryFixture f(1);
  f.Deps.Claim = [](const Context&, const config::Config&, const DispatchAssignment&) {
    // Only an error text, nothing is contacted. The logged line must keep the failing step but
    // drop the query part of the URL.
    return Status(Fail(Error::New(
        "POST http://127.0.0.1:1/api/daemon/dispatches/1/recovery-claim?token=s3cret: refused")));
  };
  // Stores the tree so that the decision finds its assignment and gets as far as the claim.
  f.Store({Decision("1", recoveryplan::kActionResumeAgent)});
  base::log::ScopedCapture log;
  RunRecoveryOnce(Context::Background(), f.Deps, {Decision("1", recoveryplan::kActionResumeAgent)});
  EXPECT_THAT(log.Text(),
              HasSubstr("recover dispatch=1 action=resume_agent: claim local recovery"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret")));
}

TEST(RecoveryWorkers, EveryDecisionOnceInListOrderPerWorker) {
  std::vector<recoveryplan::Decision> ds;
  for (int i = 0; i < 7; ++i) ds.push_back(Decision(std::to_string(i), "none"));
  // Counts below one must act like a single worker, and 100 is more than the seven decisions; in
  // each case every decision is handled exactly once.
  for (int64_t workers : {-1, 0, 1, 3, 100}) {
    std::mutex mu;
    std::vector<std::string> seen;
    RunRecoveryWorkers(ds, workers, [&](const recoveryplan::Decision& d) {
      std::lock_guard lock(mu);
      seen.push_back(d.Ref.DispatchID);
    });
    ASSERT_EQ(seen.size(), ds.size()) << workers;
    // With more workers the order of the appends depends on scheduling, so only their number is
    // checked.
    if (workers <= 1) {
      EXPECT_THAT(seen, ElementsAre("0", "1", "2", "3", "4", "5", "6"));
    }
  }
  RunRecoveryWorkers(ds, 2, nullptr);  // no handle: nothing
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
