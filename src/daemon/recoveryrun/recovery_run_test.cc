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
using testing::attemptTrees;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Waits (bounded) for a condition another thread brings about; a broken build fails instead of
// hanging.
template <class F>
bool eventually(F pred) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool ingressOpen(intake::daemonState& state) {
  auto [release, ok] = state.enterIngress();
  if (ok) release();
  return ok;
}

recoveryplan::Decision decision(std::string id, std::string_view action) {
  recoveryplan::Decision d;
  d.Ref = {"7", "70", std::move(id), 1};
  d.State = "running";
  d.Action = std::string(action);
  return d;
}

// A recovery run over a fresh table, gate and pool, with the stored assignments of the
// decisions written to disk.
struct recoveryFixture {
  explicit recoveryFixture(int64_t limit) {
    cfg.WorkspaceRoot = trees.root();
    gate = std::make_shared<host::workgate::Gate>();
    state = std::make_shared<intake::daemonState>(cfg, gate);
    pool = slots::Pool::NewPool(limit).value();
    deps.Cfg = cfg;
    deps.Dispatch = intake::dispatchDeps{pool, state, intake::unavailableEngineFactory()};
    deps.Gate = gate;
  }
  void store(const std::vector<recoveryplan::Decision>& ds) {
    for (const auto& d : ds) trees.attempt(attemptTrees::assignment(d.Ref.DispatchID), "running");
  }
  // Starts runRecoveryOnce on a thread of its own.
  std::future<void> start(const Context& ctx, std::vector<recoveryplan::Decision> ds) {
    store(ds);
    return std::async(std::launch::async,
                      [this, ctx, ds = std::move(ds)] { runRecoveryOnce(ctx, deps, ds); });
  }
  bool recoveryHeld() const { return gate->Current().activity.contains("recovery"); }
  // An executor over this fixture's configuration, pool, table and engine factory.
  daemonRecoveryExecutor executor() const {
    daemonRecoveryExecutor ex;
    ex.cfg = cfg;
    ex.deps = deps.Dispatch;
    return ex;
  }

  attemptTrees trees;
  config::Config cfg;
  std::shared_ptr<host::workgate::Gate> gate;
  std::shared_ptr<intake::daemonState> state;
  std::shared_ptr<slots::Pool> pool;
  recoveryDeps deps;
};

// Runs of recovered dispatches that block until the test lets them finish.
struct heldRuns {
  std::mutex mu;
  std::vector<std::string> started;
  Chan<int> finish{64};

  recoveredDispatchRun fn() {
    return [this](const Context& ctx, const std::string&, const DispatchAssignment& a,
                  slots::ReservationPtr r) -> Result<bridge::RuntimeResult> {
      {
        std::lock_guard lock(mu);
        started.push_back(a.DispatchID);
      }
      finish.Recv(ctx);
      r->Release();
      bridge::RuntimeResult res;
      res.State = "completed";
      return res;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return started.size();
  }
  void releaseAll() { finish.Close(); }
};

TEST(PrepareRecovery, MarksAttemptsBeforeAnythingRuns) {
  attemptTrees trees;
  struct Case {
    std::string id;
    std::string ledger_state;
    bool uploaded;
    std::string want;  // empty: not marked
    bool store = true;
  };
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
    trees.attempt(attemptTrees::assignment(c.id), c.ledger_state, c.store, c.uploaded);
  }
  config::Config cfg;
  cfg.WorkspaceRoot = trees.root();
  intake::daemonState state(cfg, std::make_shared<host::workgate::Gate>());
  const auto decisions = prepareRecoveryOnce(&state, cfg);

  ASSERT_EQ(decisions.size(), cases.size());  // the unmarked one is still decided
  std::map<std::string, std::string> marked;
  const auto listed = state.ListDispatches(Context::Background()).value();
  for (const auto& s : listed) {
    marked[s.DispatchID] = s.State;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(marked.contains(c.id) ? marked[c.id] : "", c.want) << c.id;
  }
  EXPECT_FALSE(ingressOpen(state));  // nothing is let in before the run
}

TEST(PrepareRecovery, NothingToResumeOpensIngressAtOnce) {
  attemptTrees trees;
  trees.attempt(attemptTrees::assignment("5"), "cancelled");
  config::Config empty_cfg;
  empty_cfg.WorkspaceRoot = trees.root() + "/none";
  config::Config cfg;
  cfg.WorkspaceRoot = trees.root();
  for (const config::Config* c : {&empty_cfg, &cfg}) {
    intake::daemonState state(*c, std::make_shared<host::workgate::Gate>());
    prepareRecoveryOnce(&state, *c);
    EXPECT_TRUE(ingressOpen(state)) << c->WorkspaceRoot;
  }
}

TEST(PrepareRecovery, AScanFailureOpensIngressAtOnce) {
  config::Config cfg;  // no workspace root: the scan refuses
  intake::daemonState state(cfg, std::make_shared<host::workgate::Gate>());
  base::log::ScopedCapture log;
  EXPECT_TRUE(prepareRecoveryOnce(&state, cfg).empty());
  EXPECT_TRUE(ingressOpen(state));
  EXPECT_THAT(log.Text(), HasSubstr("recovery scan: workspaces root is required"));
}

TEST(RecoveryRun, NoDecisionsOpenIngressAndReleaseTheActivity) {
  recoveryFixture f(2);
  runRecoveryOnce(Context::Background(), f.deps, {});
  EXPECT_TRUE(ingressOpen(*f.state));
  EXPECT_FALSE(f.recoveryHeld());
}

TEST(RecoveryRun, IngressOpensOnceTheResumedDispatchesHoldThePool) {
  recoveryFixture f(2);
  heldRuns runs;
  f.deps.Run = runs.fn();
  std::vector<recoveryplan::Decision> ds;
  for (std::string id : {"1", "2", "3", "4", "5"}) {
    ds.push_back(decision(id, recoveryplan::kActionResumeAgent));
  }
  auto done = f.start(Context::Background(), ds);

  ASSERT_TRUE(eventually([&] { return ingressOpen(*f.state); }));
  // Two hold their slots and keep their workers; the other three wait for a worker.
  EXPECT_EQ(f.pool->InUse(), 2);
  ASSERT_TRUE(eventually([&] { return runs.count() == 2; }));
  EXPECT_TRUE(f.recoveryHeld());
  runs.releaseAll();
  done.get();
  EXPECT_THAT(runs.started, UnorderedElementsAre("1", "2", "3", "4", "5"));
  EXPECT_FALSE(f.recoveryHeld());
  EXPECT_EQ(f.pool->InUse(), 0);
}

TEST(RecoveryRun, IngressWaitsUntilTheSecondDispatchHoldsItsSlot) {
  recoveryFixture f(2);
  auto foreign = f.pool->Reserve(Context::Background(), "conversation:9").value();
  heldRuns runs;
  f.deps.Run = runs.fn();
  auto done = f.start(Context::Background(), {decision("1", recoveryplan::kActionResumeAgent),
                                              decision("2", recoveryplan::kActionRestartPrepare)});
  ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
  EXPECT_FALSE(ingressOpen(*f.state));  // the second still waits for a slot
  foreign->Release();
  ASSERT_TRUE(eventually([&] { return ingressOpen(*f.state); }));
  runs.releaseAll();
  done.get();
}

TEST(RecoveryRun, CancellationOpensIngress) {
  recoveryFixture f(2);
  std::atomic<int> claims{0};
  f.deps.Claim = [&](const Context& ctx, const config::Config&, const DispatchAssignment&) {
    ++claims;
    ctx.Wait();  // a claim waiting out its back-off
    return Status(Fail(ctx.Err().value()));
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base::log::ScopedCapture log;
  auto done = f.start(ctx, {decision("1", recoveryplan::kActionResumeAgent),
                            decision("2", recoveryplan::kActionResumeAgent)});
  ASSERT_TRUE(eventually([&] { return claims == 2; }));
  EXPECT_FALSE(ingressOpen(*f.state));
  cancel();
  done.get();
  EXPECT_TRUE(ingressOpen(*f.state));
  EXPECT_FALSE(f.recoveryHeld());
  EXPECT_THAT(log.Text(), HasSubstr("recover dispatch=1 action=resume_agent: claim local "
                                    "recovery: context canceled"));
}

TEST(RecoveryRun, AFaultingDecisionCountsAsReady) {
  recoveryFixture f(2);
  heldRuns runs;
  f.deps.Run = runs.fn();
  f.deps.Claim = [](const Context&, const config::Config&, const DispatchAssignment& a) {
    if (a.DispatchID == "1") throw std::runtime_error("boom");
    return Ok();
  };
  base::log::ScopedCapture log;
  auto done = f.start(Context::Background(), {decision("1", recoveryplan::kActionRestartPrepare),
                                              decision("2", recoveryplan::kActionResumeAgent)});
  // Ingress opens while dispatch 2 still runs: the fault of 1 does not keep it closed.
  ASSERT_TRUE(eventually([&] { return ingressOpen(*f.state); }));
  ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
  runs.releaseAll();
  done.get();
  EXPECT_THAT(log.Text(),
              HasSubstr("recover dispatch=1 action=restart_prepare: unexpected failure: boom"));
  EXPECT_FALSE(f.recoveryHeld());
}

TEST(RecoveryRun, FinishedAttemptsArePublishedAndMarked) {
  recoveryFixture f(2);
  f.deps.Sender =
      std::make_shared<serversession::taskResultSender>(std::make_shared<resultoutbox::Store>(""));
  f.deps.Run = [](const Context&, const std::string&, const DispatchAssignment&,
                  slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    ADD_FAILURE() << "nothing is run again";
    return Fail(Error::New("unexpected"));
  };
  const auto done_attempt = attemptTrees::assignment("11", 2);
  f.trees.attempt(done_attempt, "completed", true, true);  // publish_result
  f.trees.result(done_attempt, R"({"state":"completed","output":"all done"})");
  const auto uploading = attemptTrees::assignment("12");
  f.trees.attempt(uploading, "uploading");  // resume_upload, nothing to upload again
  f.trees.result(uploading, R"({"state":"failed","failureMessage":"tests failed"})");
  const auto broken = attemptTrees::assignment("13");
  f.trees.attempt(broken, "completed", true, true);  // its result is gone
  const auto decisions = prepareRecoveryOnce(f.state.get(), f.cfg);
  ASSERT_EQ(decisions.size(), 3u);

  base::log::ScopedCapture log;
  runRecoveryOnce(Context::Background(), f.deps, decisions);
  EXPECT_TRUE(ingressOpen(*f.state));

  auto& outbox = f.deps.Sender->outbox();
  auto r11 = outbox.Get(11).value();
  ASSERT_TRUE(r11);
  EXPECT_EQ(r11->Attempt, 2);
  EXPECT_EQ(r11->Frame.value("success", false), true);
  EXPECT_EQ(r11->Frame.value("resultSummary", ""), "all done");
  auto r12 = outbox.Get(12).value();
  ASSERT_TRUE(r12);
  EXPECT_EQ(r12->Frame.value("error", ""), "tests failed");
  EXPECT_FALSE(outbox.Has(13).value());

  EXPECT_EQ(f.state->GetDispatch(Context::Background(), "11").value().State, "completed");
  EXPECT_EQ(f.state->GetDispatch(Context::Background(), "12").value().State, "failed");
  EXPECT_EQ(f.state->GetDispatch(Context::Background(), "13").value().State, "recovering");
  EXPECT_THAT(log.Text(), HasSubstr("recover dispatch=13 publish upload result: read recovered "
                                    "runtime result: "));
}

// Closes the attempt's ledger with `type`, its state and error, as the engine does.
void closeLedger(const attemptTrees& trees, const DispatchAssignment& a, std::string_view type,
                 std::string_view state, std::string_view error) {
  const auto l = trees.layout(a);
  auto ledger = record::ledger::Open(l.StateDir).value();
  record::ledger::EventIdentity id;
  id.TenantID = a.TenantID;
  id.WorkitemID = a.WorkitemID;
  id.DispatchID = a.DispatchID;
  id.Attempt = a.Attempt;
  auto ev =
      ledger.AppendNext(id, type, "runtime", base::json::Value{{"state", state}, {"error", error}});
  ASSERT_TRUE(ev) << ev.error().Message();
  ASSERT_TRUE(ledger.WriteSnapshot(ev->Seq, state));
}

// Attempts that ended failed, timed out or cancelled are published again just as completed ones
// are, each from what its tree holds; of two attempts of one dispatch only the newer one's
// outcome goes to the outbox, which keeps one per dispatch.
TEST(RecoveryRun, FailedAndCancelledOutcomesArePublishedAsCompletedOnesAre) {
  recoveryFixture f(3);
  f.deps.Sender =
      std::make_shared<serversession::taskResultSender>(std::make_shared<resultoutbox::Store>(""));
  const auto failed = attemptTrees::assignment("41");
  f.trees.attempt(failed, "running");
  closeLedger(f.trees, failed, "dispatch.failed", "failed", "execute dispatch: agent crashed");
  const auto timed_out = attemptTrees::assignment("42");
  f.trees.attempt(timed_out, "running");
  f.trees.result(timed_out, R"({"state":"timed_out","failureMessage":"turn timed out"})");
  closeLedger(f.trees, timed_out, "dispatch.failed", "timed_out", "");
  const auto cancelled = attemptTrees::assignment("43");
  f.trees.attempt(cancelled, "running");
  closeLedger(f.trees, cancelled, "dispatch.cancelled", "cancelled", "context canceled");
  const auto older = attemptTrees::assignment("44", 1);
  f.trees.attempt(older, "running");
  closeLedger(f.trees, older, "dispatch.failed", "failed", "first attempt failed");
  const auto newer = attemptTrees::assignment("44", 2);
  f.trees.attempt(newer, "completed", true, true);
  f.trees.result(newer, R"({"state":"completed","output":"second attempt done"})");
  const auto decisions = prepareRecoveryOnce(f.state.get(), f.cfg);
  ASSERT_EQ(decisions.size(), 5u);

  runRecoveryOnce(Context::Background(), f.deps, decisions);

  auto& outbox = f.deps.Sender->outbox();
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
  EXPECT_EQ(r44->Attempt, 2);
  EXPECT_EQ(r44->Frame.value("resultSummary", ""), "second attempt done");
}

// Once the daemon stops, no decision is taken any more; those under way end.
TEST(RecoveryWorkers, NoDecisionIsTakenAfterTheStop) {
  std::vector<recoveryplan::Decision> ds;
  for (int i = 0; i < 5; ++i) ds.push_back(decision(std::to_string(i), "none"));
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  std::vector<std::string> seen;
  runRecoveryWorkers(ctx, ds, 1, [&, stop = stop](const recoveryplan::Decision& d) {
    seen.push_back(d.Ref.DispatchID);
    if (d.Ref.DispatchID == "1") stop();
  });
  EXPECT_THAT(seen, ElementsAre("0", "1"));
}

// Start-up recovery leaves the queue claims of the attempts it handles as the queue loop would
// have: ".done" whatever the result, ".failed" when the run could not be carried through. A tree
// that lacks its own copy of the assignment is run from its claim instead of being given up.
// The error of a run whose outcome its ledger could not take.
Error unrecorded() {
  return Error::Make<workflow::engine::OutcomeNotRecordedError>(
      Error::New("execute dispatch: agent crashed"),
      Error::New("write event: no space left on device"));
}

TEST(RecoveryRun, QueueClaimsAreSettledAsTheQueueWouldHave) {
  recoveryFixture f(4);
  f.cfg.AssignmentQueueDir = f.trees.root() + "/queue";
  f.deps.Cfg = f.cfg;
  std::mutex mu;
  std::vector<std::string> ran;
  f.deps.Run = [&](const Context&, const std::string&, const DispatchAssignment& a,
                   slots::ReservationPtr r) -> Result<bridge::RuntimeResult> {
    r->Release();
    {
      std::lock_guard lock(mu);
      ran.push_back(a.DispatchID);
    }
    if (a.DispatchID == "22") return Fail(Error::New("engine exploded"));
    if (a.DispatchID == "27") return Fail(unrecorded());
    bridge::RuntimeResult res;
    res.State = a.DispatchID == "23" ? "failed" : "completed";
    return res;
  };
  struct Case {
    std::string id;
    std::string ledger_state;  // empty: no tree
    bool store_assignment;
    std::string marker;  // the claim's suffix afterwards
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
    const auto a = attemptTrees::assignment(c.id);
    if (!c.ledger_state.empty()) f.trees.attempt(a, c.ledger_state, c.store_assignment);
    ASSERT_TRUE(base::fs::MakeDirs(f.cfg.AssignmentQueueDir));
    ASSERT_TRUE(base::fs::WriteFile(f.cfg.AssignmentQueueDir + "/" + c.id + ".claimed",
                                    task::dispatch::MarshalAssignment(a)));
  }
  base::log::ScopedCapture log;
  const auto decisions = prepareRecoveryOnce(f.state.get(), f.cfg);
  ASSERT_EQ(decisions.size(), cases.size() - 1);
  runRecoveryOnce(Context::Background(), f.deps, decisions);

  for (const Case& c : cases) {
    EXPECT_TRUE(base::fs::Exists(f.cfg.AssignmentQueueDir + "/" + c.id + c.marker)) << c.id << "\n"
                                                                                    << log.Text();
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(ran, ::testing::UnorderedElementsAre("21", "22", "23", "25", "27"));
  EXPECT_EQ(
      recoveryplan::LoadAssignment(f.cfg.WorkspaceRoot, {"7", "70", "25", 1}).value().DispatchID,
      "25");
  EXPECT_THAT(log.Text(), HasSubstr("recovery restored assignment dispatchId=25 from=" +
                                    f.cfg.AssignmentQueueDir + "/25.claimed"));
}

// A connection whose writes hang until the test lets them through.
class stalledSink final : public serversession::frameSink {
 public:
  Status SendJSON(const base::json::Value&) override {
    ++writes;
    pass.Recv(Context::Background());
    return Ok();
  }
  std::atomic<int> writes{0};
  Chan<int> pass{1};
};

TEST(RecoveryRun, PublishingAloneDoesNotHoldIngress) {
  recoveryFixture f(2);
  f.deps.Sender =
      std::make_shared<serversession::taskResultSender>(std::make_shared<resultoutbox::Store>(""));
  auto sink = std::make_shared<stalledSink>();
  f.deps.Sender->attach(sink, [] {});
  const auto a = attemptTrees::assignment("15");
  f.trees.attempt(a, "completed", true, true);
  f.trees.result(a, R"({"state":"completed"})");
  const auto decisions = prepareRecoveryOnce(f.state.get(), f.cfg);
  auto done = std::async(std::launch::async,
                         [&] { runRecoveryOnce(Context::Background(), f.deps, decisions); });
  ASSERT_TRUE(eventually([&] { return sink->writes == 1; }));
  // Opens while the outcome is still being written.
  EXPECT_TRUE(eventually([&] { return ingressOpen(*f.state); }));
  EXPECT_TRUE(f.recoveryHeld());
  sink->pass.Close();
  done.get();
  EXPECT_FALSE(f.recoveryHeld());
}

TEST(RecoveryExecutor, ARefusedClaimTakesNoSlotAndRunsNothing) {
  recoveryFixture f(1);
  daemonRecoveryExecutor ex = f.executor();
  ex.claim = [](const Context&, const config::Config&, const DispatchAssignment&) {
    return Status(Fail(kErrRecoveryClaimRejected));
  };
  bool ran = false;
  ex.run = [&](const Context&, const std::string&, const DispatchAssignment&,
               slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    ran = true;
    return bridge::RuntimeResult{};
  };
  const Status st =
      ex.ExecuteRecoveredDispatch(Context::Background(), attemptTrees::assignment("1"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "claim local recovery: server rejected recovery claim");
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.pool->InUse(), 0);
}

TEST(RecoveryExecutor, RunsWithItsReservationAndPublishesTheFailure) {
  recoveryFixture f(1);
  f.trees.attempt(attemptTrees::assignment("21", 3), "running");
  // The real dispatch path, over an engine factory that fails every dispatch.
  daemonRecoveryExecutor ex = f.executor();
  ex.resultSender =
      std::make_shared<serversession::taskResultSender>(std::make_shared<resultoutbox::Store>(""));
  std::vector<std::string> reserved;
  ex.onReserved = [&](const std::string& id) {
    reserved.push_back(id);
    EXPECT_EQ(f.pool->InUse(), 1);
  };
  const Status st =
      ex.ExecuteRecoveredDispatch(Context::Background(), attemptTrees::assignment("21", 3), {});
  ASSERT_FALSE(st);
  // The bridge took the given slot instead of asking for a second one for the same id.
  EXPECT_EQ(st.error().Message(), "create engine: dispatch engine is not available in this build");
  EXPECT_THAT(reserved, ElementsAre("21"));
  EXPECT_EQ(f.pool->InUse(), 0);
  EXPECT_EQ(f.state->GetDispatch(Context::Background(), "21").value().State, "failed");
  auto rec = ex.resultSender->outbox().Get(21).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attempt, 3);
  EXPECT_EQ(rec->Frame.value("success", true), false);
  EXPECT_EQ(rec->Frame.value("error", ""), st.error().Message());
  EXPECT_FALSE(rec->Frame.contains("failureCategory"));
}

TEST(RecoveryExecutor, RunAndPublishFailuresAreJoined) {
  recoveryFixture f(1);
  auto a = attemptTrees::assignment("x1");
  f.trees.attempt(a, "running");
  daemonRecoveryExecutor ex = f.executor();
  ex.resultSender =
      std::make_shared<serversession::taskResultSender>(std::make_shared<resultoutbox::Store>(""));
  ex.run = [](const Context&, const std::string&, const DispatchAssignment&,
              slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    return Fail(Error::New("execute dispatch: agent crashed"));
  };
  const Status st = ex.ExecuteRecoveredDispatch(Context::Background(), a, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "execute dispatch: agent crashed\nparse recovered dispatch id \"x1\": invalid syntax");
  EXPECT_EQ(f.pool->InUse(), 0);
}

// A resumed run whose outcome its ledger could not take publishes nothing: the attempt is
// decided again at the next start.
TEST(RecoveryExecutor, AnUnrecordedOutcomeIsNotPublished) {
  recoveryFixture f(1);
  auto a = attemptTrees::assignment("31");
  f.trees.attempt(a, "running");
  daemonRecoveryExecutor ex = f.executor();
  ex.resultSender =
      std::make_shared<serversession::taskResultSender>(std::make_shared<resultoutbox::Store>(""));
  ex.run = [](const Context&, const std::string&, const DispatchAssignment&,
              slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    return Fail(unrecorded());
  };
  const Status st = ex.ExecuteRecoveredDispatch(Context::Background(), a, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(intake::leftForRecovery(st.error()));
  EXPECT_FALSE(ex.resultSender->outbox().Get(31).value());
  EXPECT_EQ(f.pool->InUse(), 0);
}

TEST(RecoveryExecutor, AFaultingRunGivesItsSlotBack) {
  recoveryFixture f(1);
  auto a = attemptTrees::assignment("23");
  f.trees.attempt(a, "running");
  daemonRecoveryExecutor ex = f.executor();
  ex.run = [](const Context&, const std::string&, const DispatchAssignment&,
              slots::ReservationPtr) -> Result<bridge::RuntimeResult> {
    throw std::runtime_error("boom");
  };
  EXPECT_THROW((void)ex.ExecuteRecoveredDispatch(Context::Background(), a, {}), std::runtime_error);
  EXPECT_EQ(f.pool->InUse(), 0);
}

TEST(RecoveryRun, FailureLinesHideURLQueries) {
  recoveryFixture f(1);
  f.deps.Claim = [](const Context&, const config::Config&, const DispatchAssignment&) {
    return Status(Fail(Error::New(
        "POST http://127.0.0.1:1/api/daemon/dispatches/1/recovery-claim?token=s3cret: refused")));
  };
  f.store({decision("1", recoveryplan::kActionResumeAgent)});
  base::log::ScopedCapture log;
  runRecoveryOnce(Context::Background(), f.deps, {decision("1", recoveryplan::kActionResumeAgent)});
  EXPECT_THAT(log.Text(),
              HasSubstr("recover dispatch=1 action=resume_agent: claim local recovery"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret")));
}

TEST(RecoveryWorkers, EveryDecisionOnceInListOrderPerWorker) {
  std::vector<recoveryplan::Decision> ds;
  for (int i = 0; i < 7; ++i) ds.push_back(decision(std::to_string(i), "none"));
  for (int64_t workers : {-1, 0, 1, 3, 100}) {
    std::mutex mu;
    std::vector<std::string> seen;
    runRecoveryWorkers(ds, workers, [&](const recoveryplan::Decision& d) {
      std::lock_guard lock(mu);
      seen.push_back(d.Ref.DispatchID);
    });
    ASSERT_EQ(seen.size(), ds.size()) << workers;
    if (workers <= 1) {
      EXPECT_THAT(seen, ElementsAre("0", "1", "2", "3", "4", "5", "6"));
    }
  }
  runRecoveryWorkers(ds, 2, nullptr);  // no handle: nothing
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
