/*
 * Drives dispatches in process through the queue pass, the local start and executeAssignment
 * beneath them, with a scripted engine in place of an agent. Each test picks the engine's outcome,
 * runs one or more assignments and then reads what daemonState recorded. The fixture shares one
 * state and one gate among its runs, so leftover cancel functions and ingress counts show up.
 * Cancellation comes through the state, since the context the tests pass in is never cancelled.
 */
#include "cmd/quorvantel-daemon/intake.h"

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/sandbox.h"

namespace qv::cmd::daemon {
namespace {

namespace fs = base::fs;
const Context kCtx = Context::Background();

// An engine whose outcome the test picks.
class ScriptedEngine final : public bridge::DispatchEngine {
 public:
  enum class Mode { kCompleted, kFailedResult, kError, kThrow, kWaitForCancel };
  explicit ScriptedEngine(Mode mode) : mode_(mode) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(const Context& ctx,
                                                const DispatchAssignment& a) override {
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    switch (mode_) {
      case Mode::kCompleted:
        r.State = "completed";
        return r;
      case Mode::kFailedResult:
        r.State = "failed";
        return r;
      case Mode::kError:
        return Fail(Error::New("agent crashed"));
      case Mode::kThrow:
        throw std::runtime_error("boom");
      case Mode::kWaitForCancel:
        // Blocks until the dispatch's own context ends, so a test that uses this mode has to
        // cancel the dispatch or it hangs.
        ctx.Wait();
        return Fail(*ctx.Err());
    }
    return r;
  }

 private:
  Mode mode_;
};

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    cfg_.WorkspaceRoot = dir_.Join("ws");
    cfg_.AssignmentQueueDir = dir_.Join("ws/assignments");
    gate_ = std::make_shared<workgate::Gate>();
    state_ = std::make_shared<daemonState>(cfg_, gate_);
    // A new state keeps ingress closed until recovery is finished. Without this call queue passes
    // would leave their files alone, as QueuePassMarksTheFile shows with a second state.
    state_->finishRecovery();
  }

  // Every call makes a new pool of two slots but hands out the same state, so runs that are meant
  // to share slots must share one dispatchDeps.
  dispatchDeps Deps(bridge::EngineFactory engines) {
    return dispatchDeps{*slots::Pool::NewPool(2), state_, std::move(engines)};
  }
  static bridge::EngineFactory Scripted(ScriptedEngine::Mode mode) {
    return [mode](const DispatchAssignment&) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      return std::make_unique<ScriptedEngine>(mode);
    };
  }
  static DispatchAssignment Assignment(std::string id) {
    DispatchAssignment a;
    a.DispatchID = std::move(id);
    a.Attempt = 1;
    return a;
  }
  std::string StateOf(const std::string& id) { return state_->GetDispatch(kCtx, id)->State; }

  testkit::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<workgate::Gate> gate_;
  std::shared_ptr<daemonState> state_;
};

TEST_F(IntakeTest, ExecuteAssignmentRecordsTheOutcome) {
  using M = ScriptedEngine::Mode;
  // A result that says "failed" is still a returned result, so the call succeeds. An error or an
  // exception from the engine makes the call fail, and both get the prefix "execute dispatch: ".
  const struct {
    M mode;
    bool ok;
    std::string state;
    std::string error;
  } cases[] = {
      {M::kCompleted, true, "completed", ""},
      {M::kFailedResult, true, "failed", ""},
      {M::kError, false, "failed", "execute dispatch: agent crashed"},
      {M::kThrow, false, "failed", "execute dispatch: unexpected exception: boom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "d" + std::to_string(++n);
    auto r = executeAssignment(kCtx, Deps(Scripted(c.mode)), "/x.json", Assignment(id));
    EXPECT_EQ(r.has_value(), c.ok) << id;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(StateOf(id), c.state) << id;
    // cancel answers false when no cancel function is registered under the id, which must hold
    // after every outcome, the exception included.
    EXPECT_FALSE(state_->cancel(id)) << "cancel function left registered for " << id;
  }
  // Here no engine is ever made. The error carries the prefix "create engine: " instead, and the
  // dispatch is still recorded as failed.
  auto r = executeAssignment(kCtx, Deps(unavailableEngineFactory()), "/x.json", Assignment("u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create engine: dispatch engine is not available in this build");
  EXPECT_EQ(StateOf("u"), "failed");
}

TEST_F(IntakeTest, ACancelledDispatchShowsCancelled) {
  // Tries until cancel finds the dispatch registered. A single early call could come before the
  // registration and be lost, and the engine would then wait forever.
  std::jthread canceller([&] {
    while (!state_->cancel("c1")) std::this_thread::yield();
  });
  auto r = executeAssignment(kCtx, Deps(Scripted(ScriptedEngine::Mode::kWaitForCancel)),
                             "/x.json", Assignment("c1"));
  EXPECT_FALSE(r);
  EXPECT_EQ(StateOf("c1"), "cancelled");
}

// The stop sequence of the daemon: cancel every registered dispatch, then wait for each to return.
TEST_F(IntakeTest, AStopCancelsRunningDispatchesAndWaitsForThem) {
  const dispatchDeps deps = Deps(Scripted(ScriptedEngine::Mode::kWaitForCancel));
  std::jthread d1([&] { (void)executeAssignment(kCtx, deps, "/x.json", Assignment("s1")); });
  std::jthread d2([&] { (void)executeAssignment(kCtx, deps, "/x.json", Assignment("s2")); });
  while (StateOf("s1") != "running" || StateOf("s2") != "running") std::this_thread::yield();
  // Both dispatches show "running" by now. cancelAll reaches registered dispatches only, so one
  // that started later would miss it and keep waitForDispatches waiting.
  state_->cancelAll();
  EXPECT_TRUE(state_->waitForDispatches(std::chrono::minutes(2)));
  d1.join();
  d2.join();
  EXPECT_EQ(StateOf("s1"), "cancelled");
  EXPECT_EQ(StateOf("s2"), "cancelled");
}

TEST_F(IntakeTest, QueuePassMarksTheFile) {
  ASSERT_TRUE(fs::MakeDirs(cfg_.AssignmentQueueDir));
  const std::string q = cfg_.AssignmentQueueDir;
  // Written in the order b, a, but a pass takes one file, the first by name: the first open pass
  // handles a.json and leaves b.json for the next.
  ASSERT_TRUE(fs::WriteFile(q + "/b.json", R"({"dispatchId":"b1"})"));
  ASSERT_TRUE(fs::WriteFile(q + "/a.json", R"({"dispatchId":"a1"})"));

  // Nothing is touched while recovery keeps ingress closed.
  auto pending = std::make_shared<daemonState>(cfg_, gate_);
  // This state has not finished its recovery. The pass counts as a success and leaves the queue as
  // it is.
  dispatchDeps closed = Deps(unavailableEngineFactory());
  closed.State = pending;
  EXPECT_TRUE(claimAndExecute(kCtx, closed));
  EXPECT_TRUE(fs::Exists(q + "/a.json"));

  Status st = claimAndExecute(kCtx, Deps(unavailableEngineFactory()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create engine: dispatch engine is not available in this build");
  EXPECT_TRUE(fs::Exists(q + "/a.failed"));
  EXPECT_EQ(StateOf("a1"), "failed");

  // The file's ending follows the call and not the result's state: a run that returns a "failed"
  // result leaves b.done, while the engine error above left a.failed.
  EXPECT_TRUE(claimAndExecute(kCtx, Deps(Scripted(ScriptedEngine::Mode::kFailedResult))));
  EXPECT_TRUE(fs::Exists(q + "/b.done"));
  EXPECT_TRUE(claimAndExecute(kCtx, Deps(unavailableEngineFactory())));  // empty queue
  // The failed pass must give back its ingress count too, or the gate would go on counting work
  // that has ended.
  EXPECT_EQ(gate_->Current().ingress, 0);
}

TEST_F(IntakeTest, LocalStartStoresTheBodyAndRuns) {
  localStarter starter(Deps(Scripted(ScriptedEngine::Mode::kCompleted)));
  // The odd spacing and the unknown field "extra" show that the body is stored as received and not
  // written anew from the parsed assignment. Only a newline is added.
  const std::string body = "{ \"dispatchId\": \"L1\", \"attempt\": 2, \"extra\": [1] }";
  ASSERT_TRUE(starter.StartLocalDispatch(kCtx, body));
  const std::string path = cfg_.WorkspaceRoot + "/.local-api-assignments/L1-attempt-2.json";
  EXPECT_EQ(*fs::ReadFile(path), body + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(StateOf("L1"), "completed");
  EXPECT_EQ(gate_->Current().ingress, 0);

  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"attempt":1})", "dispatchId is required"},
      {R"({"dispatchId":"../x"})", R"(unsafe dispatchId "../x")"},
      {R"([1])", "decode assignment"},
  };
  for (const auto& c : refused) {
    Status s = starter.StartLocalDispatch(kCtx, c.body);
    ASSERT_FALSE(s) << c.body;
    // Compares the start only, because a decode error goes on with the parser's own text.
    EXPECT_TRUE(s.error().Message().starts_with(c.error)) << s.error().Message();
  }
  // Only the file of L1 is there, so a refused body is turned away before anything is stored.
  EXPECT_EQ(fs::ReadDir(cfg_.WorkspaceRoot + "/.local-api-assignments")->size(), 1u);

  ASSERT_TRUE(gate_->TryBeginDrain());
  Status draining = starter.StartLocalDispatch(kCtx, R"({"dispatchId":"L2"})");
  ASSERT_FALSE(draining);
  EXPECT_TRUE(draining.error().Is(qv::daemon::localapi::kErrDraining));
  // The body names no attempt, so its file would have been numbered 0. A drain refuses the start
  // before that file is written.
  EXPECT_FALSE(fs::Exists(cfg_.WorkspaceRoot + "/.local-api-assignments/L2-attempt-0.json"));
}

}  // namespace
}  // namespace qv::cmd::daemon
