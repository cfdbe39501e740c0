/*
 * Runs assignments through ExecuteAssignment, the queue pass, the queue loop and the local
 * starter, with scripted engines in place of real agents, and checks what is left behind: the
 * dispatch's state, the queue file's suffix, the stored body and the returned error. The fixture
 * gives each test its own directory, gate and state, with recovery already finished, because
 * ingress stays closed until then. Tests steer a run from inside the engine through a hook, or
 * from a second thread that waits for the state they need. Several end by checking that the gate's
 * ingress count is zero again, which shows that the token was released on the path just taken.
 */
#include "daemon/intake/intake.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/localapi/server.h"
#include "workflow/engine/engine.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::intake {
namespace {

namespace fs = base::fs;
// Has no cancel of its own; tests that need a stop or a client hanging up derive a cancellable
// context from it.
const Context kCtx = Context::Background();

// An engine whose outcome the test picks.
class ScriptedEngine final : public bridge::DispatchEngine {
 public:
  enum class Mode {
    kCompleted,
    kFailedResult,
    kError,
    kUnrecorded,
    kStopped,
    kThrow,
    kWaitForCancel
  };
  // The hook runs inside ExecuteDispatch, before the outcome is chosen. At that point the dispatch
  // is registered and can be cancelled by id, which several tests use to change the world in the
  // middle of a run.
  explicit ScriptedEngine(Mode mode, std::function<void(const DispatchAssignment&)> before = {})
      : mode_(mode), before_(std::move(before)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> shared) override {
    const DispatchAssignment& a = *shared;
    if (before_) before_(a);
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    switch (mode_) {
      case Mode::kCompleted: r.State = "completed"; return r;
      case Mode::kFailedResult: r.State = "failed"; return r;
      case Mode::kError: return Fail(Error::New("agent crashed"));
      // Pairs the run's own error with the write error that kept it out of the ledger. Such a run
      // counts as left for recovery, not as failed.
      case Mode::kUnrecorded:
        return Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
            Error::New("agent crashed"), Error::New("write event: no space left on device")));
      // The same error type as kUnrecorded, but its second cause is kErrDaemonStopping. That cause
      // makes a local start answer that the dispatch is left for the next start instead of
      // accepting it.
      case Mode::kStopped:
        return Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
            Error::Of(base::kErrCanceled), Error::Of(workflow::engine::kErrDaemonStopping)));
      case Mode::kThrow: throw std::runtime_error("boom");
      // Blocks until the context ends, so a test using this mode must cancel or it hangs. Err is
      // read only after the wait, when there is an error to dereference.
      case Mode::kWaitForCancel: ctx.Wait(); return Fail(*ctx.Err());
    }
    // Every case above returns or throws, so this is reached only by a mode outside the
    // enumerators.
    return r;
  }

 private:
  Mode mode_;
  std::function<void(const DispatchAssignment&)> before_;
};

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The queue directory lies inside the workspace root. Only the paths are set here: tests that
    // use the queue create it themselves, and others check that a refused start leaves no
    // directory behind.
    cfg_.WorkspaceRoot = dir_.Join("ws");
    cfg_.AssignmentQueueDir = dir_.Join("ws/assignments");
    gate_ = std::make_shared<workgate::Gate>();
    state_ = std::make_shared<DaemonState>(cfg_, gate_);
    // Without this the state refuses ingress, and queue passes would return success without
    // touching a file.
    state_->FinishRecovery();
  }

  DispatchDeps Deps(DispatchEngineFactory engines) {
    // Each call makes a new pool of two slots. Tests in which dispatches compete for slots must
    // therefore share one DispatchDeps rather than call this again.
    return DispatchDeps{*slots::Pool::NewPool(2), state_, std::move(engines)};
  }
  DispatchDeps Deps(bridge::EngineFactory engines) {
    // Lets a factory that takes only the assignment stand where one that also takes the caller's
    // extras is expected.
    return Deps(IgnoringExtras(std::move(engines)));
  }
  static bridge::EngineFactory Scripted(
      ScriptedEngine::Mode mode, std::function<void(const DispatchAssignment&)> before = {}) {
    return [mode,
            before](const DispatchAssignment&) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      return std::make_unique<ScriptedEngine>(mode, before);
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
  std::shared_ptr<DaemonState> state_;
};

TEST_F(IntakeTest, ExecuteAssignmentRecordsTheOutcome) {
  using M = ScriptedEngine::Mode;
  // A result in state "failed" is still a successful call, since the engine ran and reported; only
  // an error or an exception makes the call fail. An unrecorded outcome also fails the call, but
  // shows "recovering" because the ledger does not say how the run ended.
  const struct {
    M Mode;
    bool Ok;
    std::string State;
    std::string Error;
  } cases[] = {
      {M::kCompleted, true, "completed", ""},
      {M::kFailedResult, true, "failed", ""},
      {M::kError, false, "failed", "execute dispatch: agent crashed"},
      {M::kUnrecorded, false, "recovering",
       "execute dispatch: agent crashed; outcome not recorded: write event: no space left on "
       "device"},
      {M::kThrow, false, "failed", "execute dispatch: unexpected failure: boom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The state is shared by all cases, so each gets an id of its own, "d1" to "d5", to keep its
    // outcome apart from the others.
    const std::string id = "d" + std::to_string(++n);
    auto r = ExecuteAssignment(kCtx, Deps(Scripted(c.Mode)), "/x.json", Assignment(id));
    EXPECT_EQ(r.has_value(), c.Ok) << id;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.Error);
    }
    EXPECT_EQ(StateOf(id), c.State) << id;
    // Cancel returns false when no running dispatch has the id, so this proves that the
    // registration is removed on each way out, the exception included.
    EXPECT_FALSE(state_->Cancel(id)) << "cancel function left registered for " << id;
  }
  // Here the failure comes from making the engine, not from running it. The prefix changes to
  // "create engine", while the state is "failed" just the same.
  auto r = ExecuteAssignment(kCtx, Deps(UnavailableEngineFactory()), "/x.json", Assignment("u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create engine: dispatch engine is not available in this build");
  EXPECT_EQ(StateOf("u"), "failed");
}

TEST_F(IntakeTest, ACancelledDispatchShowsCancelled) {
  // Cancel returns false until ExecuteAssignment has registered the dispatch, so the thread
  // retries until one call takes effect. A cancel that lands before the engine starts waiting is
  // not lost, since the context has already ended by then.
  std::jthread canceller([&] {
    while (!state_->Cancel("c1")) std::this_thread::yield();
  });
  auto r = ExecuteAssignment(kCtx, Deps(Scripted(ScriptedEngine::Mode::kWaitForCancel)), "/x.json",
                             Assignment("c1"));
  EXPECT_FALSE(r);
  EXPECT_EQ(StateOf("c1"), "cancelled");
}

// The stop sequence of the daemon: cancel every registered dispatch, then wait for each to return.
TEST_F(IntakeTest, AStopCancelsRunningDispatchesAndWaitsForThem) {
  // Both threads share these deps, and with them one pool of two slots, so neither dispatch has to
  // wait for the other.
  const DispatchDeps deps = Deps(Scripted(ScriptedEngine::Mode::kWaitForCancel));
  std::jthread d1([&] { (void)ExecuteAssignment(kCtx, deps, "/x.json", Assignment("s1")); });
  std::jthread d2([&] { (void)ExecuteAssignment(kCtx, deps, "/x.json", Assignment("s2")); });
  while (StateOf("s1") != "running" || StateOf("s2") != "running") std::this_thread::yield();
  // Called only once both dispatches show as running. One that registered after this call would
  // miss the cancel, and its engine would wait forever.
  state_->CancelAll();
  // The two minutes are only an upper bound. The call returns true once both dispatches have
  // ended, which the cancel brings about.
  EXPECT_TRUE(state_->WaitForDispatches(std::chrono::minutes(2)));
  d1.join();
  d2.join();
  EXPECT_EQ(StateOf("s1"), "cancelled");
  EXPECT_EQ(StateOf("s2"), "cancelled");
}

TEST_F(IntakeTest, QueuePassMarksTheFile) {
  ASSERT_TRUE(fs::MakeDirs(cfg_.AssignmentQueueDir));
  const std::string q = cfg_.AssignmentQueueDir;
  // Written before "a.json" on purpose: the first pass must still take "a", which shows that files
  // are claimed by name and not by the order they were written in.
  ASSERT_TRUE(fs::WriteFile(q + "/b.json", R"({"dispatchId":"b1"})"));
  ASSERT_TRUE(fs::WriteFile(q + "/a.json", R"({"dispatchId":"a1"})"));

  // Nothing is touched while recovery keeps ingress closed.
  auto pending = std::make_shared<DaemonState>(cfg_, gate_);
  // This state never had FinishRecovery called, so ingress is refused. The engine factory would
  // fail any dispatch, so the success below also shows that none was attempted.
  DispatchDeps closed = Deps(UnavailableEngineFactory());
  closed.State = pending;
  EXPECT_TRUE(ClaimAndExecute(kCtx, closed));
  EXPECT_TRUE(fs::Exists(q + "/a.json"));

  // The claim is marked ".failed" before the execution error is returned, so the caller sees the
  // error and the file is settled as well.
  Status st = ClaimAndExecute(kCtx, Deps(UnavailableEngineFactory()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create engine: dispatch engine is not available in this build");
  EXPECT_TRUE(fs::Exists(q + "/a.failed"));
  EXPECT_EQ(StateOf("a1"), "failed");

  // The engine returned a result, so the file becomes ".done" although that result says "failed".
  // The suffix tells whether the execution worked, not whether the agent did.
  EXPECT_TRUE(ClaimAndExecute(kCtx, Deps(Scripted(ScriptedEngine::Mode::kFailedResult))));
  EXPECT_TRUE(fs::Exists(q + "/b.done"));
  // With nothing to claim the pass returns before an engine is asked for; otherwise this factory
  // would turn it into an error.
  EXPECT_TRUE(ClaimAndExecute(kCtx, Deps(UnavailableEngineFactory())));  // empty queue
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

// A stop of the daemon while a queue dispatch runs keeps its claim, as a crash would, so that it
// is not taken for failed work; a cancel of the dispatch alone fails the file.
TEST_F(IntakeTest, AStopDuringAQueueDispatchKeepsItsClaim) {
  ASSERT_TRUE(fs::MakeDirs(cfg_.AssignmentQueueDir));
  const std::string q = cfg_.AssignmentQueueDir;
  const struct {
    std::string Id;
    bool Stop;  // else only the dispatch is cancelled
    std::string Left;
  } cases[] = {{"stopped", true, ".claimed"}, {"cancelled", false, ".failed"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(q + "/" + c.Id + ".json", R"({"dispatchId":")" + c.Id + "\"}"));
    auto [ctx, stop] = Context::WithCancel(kCtx);
    // Both cases end the engine's wait by a cancel, and differ in what is cancelled. stop ends the
    // context that ClaimAndExecute itself checks, so it leaves the claim alone; Cancel ends only
    // the dispatch's own context, so the pass goes on to mark the file ".failed".
    auto engine = Scripted(ScriptedEngine::Mode::kWaitForCancel,
                           [&, stop = stop](const DispatchAssignment& a) {
                             if (c.Stop) {
                               stop();
                             } else {
                               state_->Cancel(a.DispatchID);
                             }
                           });
    EXPECT_FALSE(ClaimAndExecute(ctx, Deps(engine))) << c.Id;
    EXPECT_TRUE(fs::Exists(q + "/" + c.Id + c.Left)) << c.Id;
    // The state is the same in both cases. Only the queue file's suffix tells a stopped daemon
    // from a cancelled dispatch.
    EXPECT_EQ(StateOf(c.Id), "cancelled");
  }
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

// Where the daemon no longer holds the directory at a path, nothing new is taken up there: the
// queue claims nothing, a local start is refused for want of its root and stores nothing, and a
// claim whose queue stopped being held during its run is left as it was made.
TEST_F(IntakeTest, NothingNewIsTakenUpWhereNothingIsHeld) {
  ASSERT_TRUE(fs::MakeDirs(cfg_.AssignmentQueueDir));
  const std::string q = cfg_.AssignmentQueueDir;
  ASSERT_TRUE(fs::WriteFile(q + "/a.json", R"({"dispatchId":"a1"})"));
  std::atomic<bool> root_held = true;
  std::atomic<bool> queue_held = false;
  // Replaces the state's two checks by flags, so that the test can lose the root and the queue
  // separately and at a chosen moment.
  state_->SetHeldDirectories({.WorkspaceRoot = [&] { return root_held.load(); },
                              .AssignmentQueue = [&] { return queue_held.load(); }});

  // The queue is not held, so the pass returns success before it claims anything, and the file
  // keeps its ".json" name.
  EXPECT_TRUE(ClaimAndExecute(kCtx, Deps(Scripted(ScriptedEngine::Mode::kCompleted))));
  EXPECT_TRUE(fs::Exists(q + "/a.json"));

  queue_held = true;
  // The queue is held when the claim is made and lost while the engine runs. The first check
  // passes, the one before marking fails, and the file stays at "a.claimed".
  Status st =
      ClaimAndExecute(kCtx, Deps(Scripted(ScriptedEngine::Mode::kCompleted,
                                          [&](const DispatchAssignment&) { queue_held = false; })));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "assignment queue " + q +
                                      " is no longer held by this daemon: claim " + q +
                                      "/a.claimed left as it is");
  EXPECT_TRUE(fs::Exists(q + "/a.claimed"));
  // The run itself was not affected: its outcome is in the state even though the queue file could
  // not be settled.
  EXPECT_EQ(StateOf("a1"), "completed");

  // Now the queue is held and the root is not. The pass still claims nothing, because ingress is
  // refused before the queue is looked at.
  queue_held = true;
  root_held = false;
  ASSERT_TRUE(fs::WriteFile(q + "/b.json", R"({"dispatchId":"b1"})"));
  EXPECT_TRUE(ClaimAndExecute(kCtx, Deps(Scripted(ScriptedEngine::Mode::kCompleted))));
  EXPECT_TRUE(fs::Exists(q + "/b.json"));
  LocalStarter starter(Deps(Scripted(ScriptedEngine::Mode::kCompleted)));
  st = starter.StartLocalDispatch(kCtx, R"({"dispatchId":"L1","attempt":1})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(qv::daemon::localapi::kErrWorkspaceRootNotHeld))
      << st.error().Message();
  // Admission comes before the body is decoded or stored, so a refused start does not even create
  // the assignments directory.
  EXPECT_FALSE(fs::Exists(fs::Join(cfg_.WorkspaceRoot, kLocalAssignmentsDir)));
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

// A dispatch whose outcome its ledger could not take tells none: its queue claim stays for
// start-up recovery, and a local start is accepted without an outcome.
TEST_F(IntakeTest, AnUnrecordedOutcomeIsToldNowhere) {
  ASSERT_TRUE(fs::MakeDirs(cfg_.AssignmentQueueDir));
  const std::string q = cfg_.AssignmentQueueDir;
  ASSERT_TRUE(fs::WriteFile(q + "/u.json", R"({"dispatchId":"u1"})"));
  const DispatchDeps deps = Deps(Scripted(ScriptedEngine::Mode::kUnrecorded));

  Status st = ClaimAndExecute(kCtx, deps);
  ASSERT_FALSE(st);
  // The error still reaches the caller, marked as left for recovery. That mark is what keeps
  // ClaimAndExecute from renaming the claim, as it would for an ordinary engine error.
  EXPECT_TRUE(LeftForRecovery(st.error())) << st.error().Message();
  EXPECT_TRUE(fs::Exists(q + "/u.claimed"));
  EXPECT_FALSE(fs::Exists(q + "/u.failed"));
  EXPECT_EQ(StateOf("u1"), "recovering");

  LocalStarter starter(deps);
  // Accepted in spite of the engine's error. The dispatch did run, and an error answer would claim
  // an outcome that the ledger does not hold.
  EXPECT_TRUE(starter.StartLocalDispatch(kCtx, R"({"dispatchId":"L9","attempt":1})"));
  EXPECT_EQ(StateOf("L9"), "recovering");
  EXPECT_EQ(gate_->Current().Ingress, 0);

  // One the daemon's stop cut short has not ended, and its caller is told so.
  LocalStarter stopped(Deps(Scripted(ScriptedEngine::Mode::kStopped)));
  st = stopped.StartLocalDispatch(kCtx, R"({"dispatchId":"L10","attempt":1})");
  ASSERT_FALSE(st);
  // The caller can tell this case by the error's type and need not read the message. The state is
  // "recovering", the same as for the accepted start above.
  EXPECT_NE(st.error().As<qv::daemon::localapi::DispatchLeftForNextStartError>(), nullptr);
  EXPECT_EQ(st.error().Message(), "daemon stopping: dispatch L10 is left for the next start");
  EXPECT_EQ(StateOf("L10"), "recovering");
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

TEST_F(IntakeTest, LocalStartStoresTheBodyAndRuns) {
  LocalStarter starter(Deps(Scripted(ScriptedEngine::Mode::kCompleted)));
  // The odd spacing and the extra member would be lost if the body were decoded and encoded again,
  // so the comparison below proves that it is stored as received, with only a newline added.
  const std::string body = "{ \"dispatchId\": \"L1\", \"attempt\": 2, \"extra\": [1] }";
  ASSERT_TRUE(starter.StartLocalDispatch(kCtx, body));
  const std::string path = cfg_.WorkspaceRoot + "/.local-api-assignments/L1-attempt-2.json";
  EXPECT_EQ(*fs::ReadFile(path), body + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(StateOf("L1"), "completed");
  EXPECT_EQ(gate_->Current().Ingress, 0);

  // One body for each check made before storing: the id is missing, the id is not a plain path
  // segment, and the JSON is not an object. Only the start of the message is compared, since the
  // decoder adds its own cause.
  const struct {
    std::string Body;
    std::string Error;
  } refused[] = {
      {R"({"attempt":1})", "dispatchId is required"},
      {R"({"dispatchId":"../x"})", R"(unsafe dispatchId "../x")"},
      {R"([1])", "decode assignment"},
  };
  for (const auto& c : refused) {
    Status s = starter.StartLocalDispatch(kCtx, c.Body);
    ASSERT_FALSE(s) << c.Body;
    EXPECT_TRUE(s.error().Message().starts_with(c.Error)) << s.error().Message();
  }
  // Only the file of "L1" is there, so the refused starts stored nothing.
  EXPECT_EQ(fs::ReadDir(cfg_.WorkspaceRoot + "/.local-api-assignments")->size(), 1u);

  // From here on the gate admits nothing. The root is still held, so the refusal is kErrDraining
  // and not the missing root.
  ASSERT_TRUE(gate_->TryBeginDrain());
  Status draining = starter.StartLocalDispatch(kCtx, R"({"dispatchId":"L2"})");
  ASSERT_FALSE(draining);
  EXPECT_TRUE(draining.error().Is(qv::daemon::localapi::kErrDraining));
  EXPECT_FALSE(fs::Exists(cfg_.WorkspaceRoot + "/.local-api-assignments/L2-attempt-0.json"));
}

// A local cancel request marks "cancelling" while the dispatch runs; the dispatch's real end
// replaces that mark, whichever way it ends.
TEST_F(IntakeTest, TheRealFinalStateReplacesACancellingMark) {
  using M = ScriptedEngine::Mode;
  // Builds a hook that sets the mark from inside the run, when a cancel request would. With cancel
  // false the engine then completes as usual; with true the dispatch is really cancelled, which a
  // kWaitForCancel engine needs in order to return at all.
  auto mark_cancelling = [&](bool cancel) {
    return [this, cancel](const DispatchAssignment& a) {
      state_->Mark(a, "cancelling");
      if (cancel) state_->Cancel(a.DispatchID);
    };
  };
  auto done = ExecuteAssignment(kCtx, Deps(Scripted(M::kCompleted, mark_cancelling(false))),
                                "/x.json", Assignment("m1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(StateOf("m1"), "completed");
  auto stopped = ExecuteAssignment(kCtx, Deps(Scripted(M::kWaitForCancel, mark_cancelling(true))),
                                   "/x.json", Assignment("m2"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(StateOf("m2"), "cancelled");
}

TEST_F(IntakeTest, ApplyProviderDefaults) {
  config::Config cfg;
  cfg.Provider = "codex";
  cfg.DefaultModel = "m-default";
  cfg.DefaultThinkingLevel = "high";
  cfg.ClaudeSettingsPath = "/etc/claude.json";
  using ArgList = std::vector<std::string>;
  // "Claude" is matched in either case, "Zelto" only in lower case. A flag already given, as
  // "--settings" or "--settings=x", suppresses the default, but "--settingsx" is another flag and
  // does not. A window of 0 adds no argument, while 200000 adds "--context-window" and "200000" as
  // two arguments.
  const struct {
    std::string Provider;
    ArgList Args;
    int64_t Window;
    ArgList Want;
  } cases[] = {
      {"Claude", {}, 0, {"--settings", "/etc/claude.json"}},
      {"claude", {"--settings"}, 0, {"--settings"}},
      {"claude", {"--settings=x"}, 0, {"--settings=x"}},
      {"claude", {"--settingsx"}, 0, {"--settingsx", "--settings", "/etc/claude.json"}},
      {"zelto", {}, 0, {}},
      {"zelto", {}, 200000, {"--context-window", "200000"}},
      {"zelto", {"--context-window=9"}, 200000, {"--context-window=9"}},
      {"Zelto", {}, 200000, {}},
  };
  for (const auto& c : cases) {
    cfg.DefaultContextWindow = c.Window;
    DispatchAssignment a;
    a.AgentSelection.Provider = c.Provider;
    a.AgentSelection.CustomArgs = c.Args;
    ApplyProviderDefaults(&a, cfg);
    EXPECT_EQ(a.AgentSelection.CustomArgs, c.Want) << c.Provider << " window " << c.Window;
  }

  // Empty selections take the defaults, given ones stay; the memory mode is always replaced.
  const struct {
    std::string Configured, Given, Want;
  } modes[] = {
      {"provider-local", "platform", "provider-local"},
      {"platform", "none", "platform"},
      {"none", "", "none"},
      {"bogus", "none", "platform"},
  };
  for (const auto& m : modes) {
    cfg.MemoryMode = m.Configured;
    DispatchAssignment a;
    a.RuntimePolicy.MemoryMode = m.Given;
    ApplyProviderDefaults(&a, cfg);
    EXPECT_EQ(a.RuntimePolicy.MemoryMode, m.Want) << m.Configured;
    EXPECT_EQ(a.AgentSelection.Provider, "codex");
    EXPECT_EQ(a.AgentSelection.Model, "m-default");
    EXPECT_EQ(a.AgentSelection.ThinkingLevel, "high");
  }
  DispatchAssignment given;
  // Each field differs from the configured default, so a default that overwrote a given value
  // would show.
  given.AgentSelection = {"kiro", "m1", "low", {}};
  ApplyProviderDefaults(&given, cfg);
  EXPECT_EQ(given.AgentSelection.Provider, "kiro");
  EXPECT_EQ(given.AgentSelection.Model, "m1");
  EXPECT_EQ(given.AgentSelection.ThinkingLevel, "low");
  ApplyProviderDefaults(nullptr, cfg);  // an absent assignment is left alone
}

TEST(LocalAPIEndpoint, PrefixesOnlyBareAddresses) {
  EXPECT_EQ(LocalAPIEndpoint(""), "");
  EXPECT_EQ(LocalAPIEndpoint("https://h:1"), "https://h:1");
  EXPECT_EQ(LocalAPIEndpoint("http://h:1"), "http://h:1");
  EXPECT_EQ(LocalAPIEndpoint("127.0.0.1:34989"), "http://127.0.0.1:34989");
}

// The factory of the process: one backend and one fresh dispatch token per dispatch, the
// assignment as defaulted by ExecuteAssignment, the local API as a URL.
TEST_F(IntakeTest, TheEngineFactoryIssuesOneTokenPerDispatch) {
  // The assignments below name no provider, so this default is what they must end up with. The
  // state is built anew once the provider is set.
  cfg_.Provider = "claude";
  state_ = std::make_shared<DaemonState>(cfg_, gate_);
  state_->FinishRecovery();
  auto broker = std::make_shared<workflow::progress::Broker>();
  std::vector<EngineWiring> seen;
  std::vector<std::string> providers;
  // Stands in for the real builder and records what the factory hands over, so the factory can be
  // checked without a workflow engine.
  EngineBuilder build = [&](const DispatchAssignment& a,
                            EngineWiring w) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    providers.push_back(a.AgentSelection.Provider);
    seen.push_back(std::move(w));
    return std::make_unique<ScriptedEngine>(ScriptedEngine::Mode::kCompleted);
  };
  const DispatchDeps deps = Deps(NewEngineFactory(broker, "127.0.0.1:7", build));
  ASSERT_TRUE(ExecuteAssignment(kCtx, deps, "/x.json", Assignment("t1")));
  ASSERT_TRUE(ExecuteAssignment(kCtx, deps, "/x.json", Assignment("t2")));
  ASSERT_EQ(seen.size(), 2u);
  // The assignments came in without a provider, so seeing "claude" here proves that the defaults
  // are applied before the engine is made.
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "claude"}));
  EXPECT_NE(seen[0].Backend, nullptr);
  EXPECT_FALSE(seen[0].DispatchToken.empty());
  // Each dispatch must get a token of its own, even though both came from the same factory and the
  // same deps.
  EXPECT_NE(seen[0].DispatchToken, seen[1].DispatchToken);
  EXPECT_EQ(seen[1].Endpoint, "http://127.0.0.1:7");

  DispatchAssignment unknown = Assignment("t3");
  unknown.AgentSelection.Provider = "no-such-agent";
  auto r = ExecuteAssignment(kCtx, deps, "/x.json", unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create engine: ")) << r.error().Message();
  EXPECT_EQ(StateOf("t3"), "failed");
  // Still two: an unknown provider fails in the factory before the builder is called, so no wiring
  // was made for "t3".
  EXPECT_EQ(seen.size(), 2u);

  // A factory that throws fails its dispatch, not the daemon.
  const DispatchDeps throwing =
      Deps([](const DispatchAssignment&) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
        throw std::runtime_error("no engine");
      });
  auto t = ExecuteAssignment(kCtx, throwing, "/x.json", Assignment("t4"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "create engine: unexpected failure: no engine");
  EXPECT_EQ(StateOf("t4"), "failed");
}

// The pause controller, guidance queue and reporter of a caller reach the engine's wiring; its
// reservation is the slot the dispatch runs in, released when the engine returns.
TEST_F(IntakeTest, ExtrasReachTheEngineAndTheBridge) {
  auto broker = std::make_shared<workflow::progress::Broker>();
  std::optional<EngineWiring> seen;
  // Starts at -1 so that a builder that was never called cannot be mistaken for one that saw an
  // empty pool.
  int64_t in_use_during_run = -1;
  // With a single slot, a run that took its own on top of the caller's reservation would wait
  // forever, since the reservation is given back only when the run ends.
  auto pool = *slots::Pool::NewPool(1);
  EngineBuilder build = [&](const DispatchAssignment&,
                            EngineWiring w) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    seen = std::move(w);
    // Sampled while the engine is being made, which shows that the slot is already held by then.
    in_use_during_run = pool->InUse();
    return std::make_unique<ScriptedEngine>(ScriptedEngine::Mode::kCompleted);
  };
  const DispatchDeps deps{pool, state_, NewEngineFactory(broker, "", build)};

  ExecuteExtras extras;
  extras.Pause = std::make_shared<workflow::pause::Controller>();
  extras.Guidance.emplace(4);
  // Only the pointer is compared below and the scripted engine reports nothing, so the reporter
  // needs no sender.
  extras.Reporter = std::make_shared<serversession::WsProgressReporter>(nullptr, 1);
  extras.Reservation = pool->TryReserve("x1")->Reservation;
  ASSERT_NE(extras.Reservation, nullptr);
  ASSERT_TRUE(ExecuteAssignment(kCtx, deps, "/x.json", Assignment("x1"), extras));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Pause, extras.Pause);
  EXPECT_EQ(seen->Reporter, extras.Reporter);
  EXPECT_TRUE(seen->Guidance.has_value());
  EXPECT_EQ(in_use_during_run, 1);  // the caller's slot, not a second one (the pool holds one)
  // extras still holds its handle to the reservation, so the slot was given back by the run and
  // not by the handle going away.
  EXPECT_EQ(pool->InUse(), 0);

  // Without extras the engine gets none and the bridge takes its own slot.
  seen.reset();
  // This also depends on the slot being free again: with the pool still full, the dispatch would
  // wait for one and never finish.
  ASSERT_TRUE(ExecuteAssignment(kCtx, deps, "/x.json", Assignment("x2")));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Pause, nullptr);
  EXPECT_FALSE(seen->Guidance.has_value());
  EXPECT_EQ(seen->Reporter, nullptr);
}

TEST_F(IntakeTest, WriteServerAssignment) {
  DispatchAssignment a = Assignment("s1");
  a.Attempt = 3;
  a.TenantID = "t";
  auto path = WriteServerAssignment(cfg_.WorkspaceRoot, a);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, cfg_.WorkspaceRoot + "/.server-assignments/s1-attempt-3.json");
  const std::string first = *fs::ReadFile(*path);
  // Unlike a local start, which keeps the body as received, this file is encoded from the
  // assignment and indented.
  EXPECT_EQ(first, base::json::Indent(task::dispatch::EncodeAssignment(a)));
  EXPECT_TRUE(first.starts_with("{\n  \"")) << first;
  EXPECT_TRUE(first.ends_with("}\n")) << first;
  EXPECT_EQ(fs::Stat(*path)->Mode, 0600u);

  // A rewrite replaces the file whole, in the secret mode whatever mode the old one had.
  ASSERT_TRUE(fs::Chmod(*path, 0640));
  // First a longer tenant, then a shorter one. Writing over the old file without truncating it
  // would leave the tail of the longer text behind, and the comparison below would fail.
  a.TenantID = "a-longer-tenant-than-before";
  ASSERT_TRUE(WriteServerAssignment(cfg_.WorkspaceRoot, a));
  a.TenantID = "u";
  ASSERT_TRUE(WriteServerAssignment(cfg_.WorkspaceRoot, a));
  EXPECT_EQ(*fs::ReadFile(*path), base::json::Indent(task::dispatch::EncodeAssignment(a)));
  EXPECT_EQ(fs::Stat(*path)->Mode, 0600u);

  testkit::TempDir other;
  // Covers the empty id, the two dot names, a climb out of the directory, a separator and an id of
  // 129 characters, so excess length is refused as well as bad form.
  for (const std::string& id :
       std::vector<std::string>{"", "..", ".", "../x", "a/b", std::string(129, 'a')}) {
    auto bad = WriteServerAssignment(other.Join("root"), Assignment(id));
    ASSERT_FALSE(bad) << id;
    EXPECT_TRUE(bad.error().Message().starts_with("unsafe dispatchId \"")) << bad.error().Message();
  }
  // The id is checked before any directory is made, so even the root does not exist.
  EXPECT_FALSE(fs::Exists(other.Join("root")));
}

// Files other than waiting ".json" files never stop or feed the loop; every bad file ends
// ".failed" and the good one after them still runs.
TEST_F(IntakeTest, QueueSkipsWhatItCannotRun) {
  const std::string q = cfg_.AssignmentQueueDir;
  // Creates the queue directory as well, as the parent of this one. The name sorts first, so a
  // pass that stopped at it would never reach the files after it.
  ASSERT_TRUE(fs::MakeDirs(q + "/a.json"));  // a directory named like a queue file
  // "b" cannot be decoded, "c" has no id, "d" has an unsafe one and "e" fails when its engine is
  // made. "f" is the good file behind them, and "g" is valid JSON under a suffix the queue does
  // not take.
  const struct {
    std::string Name, Content, End;
  } files[] = {
      {"b.json", "{not json", "b.failed"},
      {"c.json", R"({"attempt":1})", "c.failed"},
      {"d.json", R"({"dispatchId":"../escape"})", "d.failed"},
      {"e.json", R"({"dispatchId":"e1","agentSelection":{"provider":"no-such-agent"}})",
       "e.failed"},
      {"f.json", R"({"dispatchId":"f1"})", "f.done"},
      {"g.txt", R"({"dispatchId":"g1"})", "g.txt"},
  };
  for (const auto& f : files) ASSERT_TRUE(fs::WriteFile(q + "/" + f.Name, f.Content));
  auto broker = std::make_shared<workflow::progress::Broker>();
  const DispatchDeps deps = Deps(
      NewEngineFactory(broker, "",
                       [](const DispatchAssignment&,
                          EngineWiring) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
                         return std::make_unique<ScriptedEngine>(ScriptedEngine::Mode::kCompleted);
                       }));
  // A pass claims at most one file, and five of them can be claimed, so ten passes leave room to
  // spare. Errors are expected from the bad files and are dropped here; the suffixes are what
  // counts.
  for (int pass = 0; pass < 10; ++pass) (void)ClaimAndExecute(kCtx, deps);
  for (const auto& f : files) EXPECT_TRUE(fs::Exists(q + "/" + f.End)) << f.End;
  EXPECT_FALSE(fs::Exists(q + "/a.claimed"));  // nothing is left half-claimed
  EXPECT_EQ(StateOf("f1"), "completed");
  EXPECT_EQ(StateOf("e1"), "failed");
  // The id "../escape" would lead to one of these two places if it were joined to the root or to a
  // directory directly below it.
  EXPECT_FALSE(fs::Exists(dir_.Join("escape")));
  EXPECT_FALSE(fs::Exists(cfg_.WorkspaceRoot + "/escape"));
}

// The local start runs within the request: a client that goes away cancels the dispatch.
TEST_F(IntakeTest, ALocalStartEndsWithItsRequest) {
  LocalStarter starter(Deps(Scripted(ScriptedEngine::Mode::kWaitForCancel)));
  auto [request, hang_up] = Context::WithCancel(kCtx);
  // Waits until the dispatch is registered before hanging up, so that the cancel meets a dispatch
  // under way and not a request that has already ended.
  std::jthread client([&, hang_up = hang_up] {
    while (StateOf("r1") != "running") std::this_thread::yield();
    hang_up();
  });
  // Blocks this thread until the run ends, which is why the hang-up has to come from another one.
  Status st = starter.StartLocalDispatch(request, R"({"dispatchId":"r1","attempt":1})");
  client.join();
  EXPECT_FALSE(st);
  EXPECT_EQ(StateOf("r1"), "cancelled");
  EXPECT_EQ(gate_->Current().Ingress, 0);

  // A run that ends "failed" in its result still counts as started.
  LocalStarter failing(Deps(Scripted(ScriptedEngine::Mode::kFailedResult)));
  EXPECT_TRUE(failing.StartLocalDispatch(kCtx, R"({"dispatchId":"r2"})"));
  EXPECT_EQ(StateOf("r2"), "failed");
}

// A local start waiting for a slot holds no thread: its answer comes once a slot frees and its
// run ends, on the task that ran it; one whose request ends while it waits never runs.
TEST_F(IntakeTest, AWaitingLocalStartHoldsNoThread) {
  std::atomic<int> runs{0};
  DispatchDeps deps =
      Deps(Scripted(ScriptedEngine::Mode::kCompleted, [&](const DispatchAssignment&) { ++runs; }));
  // These two reservations fill the pool, so both starts below have to wait.
  auto a = deps.Slots->TryReserve("x")->Reservation;
  auto b = deps.Slots->TryReserve("y")->Reservation;
  LocalStarter starter(deps);
  // Each channel has room for one answer, so the callback can deliver it with TrySend although
  // nobody is receiving yet.
  Chan<Status> waited(1), left(1);
  auto [request, hang_up] = Context::WithCancel(kCtx);
  // Returns while the dispatch is still waiting for its slot. If it blocked, the test would stop
  // here, since the slot is released further down on this same thread.
  starter.StartLocalDispatchAsync(kCtx, R"({"dispatchId":"w1","attempt":1})",
                                  [waited](Status st) { (void)waited.TrySend(std::move(st)); });
  starter.StartLocalDispatchAsync(request, R"({"dispatchId":"w2","attempt":1})",
                                  [left](Status st) { (void)left.TrySend(std::move(st)); });
  // A dispatch shows "running" from its registration on, even while it waits for a slot and no
  // engine has started.
  EXPECT_EQ(StateOf("w1"), "running");
  EXPECT_EQ(StateOf("w2"), "running");
  EXPECT_FALSE(waited.TryRecv());

  // The next line does not wait, so the answer for "w2" must already be there when this call
  // returns. It needs no slot to end.
  hang_up();
  auto cancelled = left.TryRecv();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(StateOf("w2"), "cancelled");

  // Only one slot is freed and "y" keeps the other, so "w1" runs in the slot that "x" held.
  a->Release();
  auto ran = waited.Recv();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran);
  EXPECT_EQ(StateOf("w1"), "completed");
  // The hook counts engine runs. One means that "w2" never reached an engine, neither when it was
  // cancelled nor when the slot came free.
  EXPECT_EQ(runs.load(), 1);
  // By the time the answer arrives, "w1" has already given its slot back.
  EXPECT_EQ(deps.Slots->HeldIDs(), std::vector<std::string>{"y"});
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

// A claim a stopped daemon left without an attempt tree goes back to the queue and runs again.
TEST_F(IntakeTest, TheLoopPicksUpStrandedClaimsFirst) {
  // Keeps the pause between passes short, since the loop takes one file per pass and two are
  // needed.
  cfg_.AssignmentPollInterval = std::chrono::milliseconds(1);
  state_ = std::make_shared<DaemonState>(cfg_, gate_);
  // The new state starts with ingress closed. Without this call each pass would do nothing, and
  // the wait for the ".done" files below would never end.
  state_->FinishRecovery();
  const std::string q = cfg_.AssignmentQueueDir;
  ASSERT_TRUE(fs::MakeDirs(q));
  ASSERT_TRUE(fs::WriteFile(q + "/z.claimed", R"({"dispatchId":"z1","attempt":1})"));
  ASSERT_TRUE(fs::WriteFile(q + "/y.json", R"({"dispatchId":"y1","attempt":1})"));
  std::vector<std::string> order;
  // The hook appends on the loop's thread, so the list is guarded there. The final read needs no
  // lock, because the loop has been joined by then.
  std::mutex mu;
  const DispatchDeps deps =
      Deps(Scripted(ScriptedEngine::Mode::kCompleted, [&](const DispatchAssignment& a) {
        std::lock_guard lk(mu);
        order.push_back(a.DispatchID);
      }));
  auto [ctx, stop] = Context::WithCancel(kCtx);
  std::jthread loop([&, ctx = ctx] { RunAssignmentLoop(ctx, deps); });
  while (!fs::Exists(q + "/z.done") || !fs::Exists(q + "/y.done")) std::this_thread::yield();
  // Stops the loop only after both files are ".done", so the stop cannot cut a run short and leave
  // its claim behind.
  stop();
  loop.join();
  // Recovery only renames "z.claimed" back to "z.json" and does not run it. The first pass then
  // finds both files waiting and takes "y.json" first.
  EXPECT_EQ(order, (std::vector<std::string>{"y1", "z1"}));  // back to ".json", in name order
}

// Through the local API: the answer comes only once the run has ended, and a closed gate answers
// 503 without storing anything.
TEST_F(IntakeTest, LocalStartThroughTheLocalAPI) {
  // Set only after the HTTP call has returned. The engine's hook notes whether it was still false,
  // so an answer sent before the run would be caught, and so would a run that never happened.
  std::atomic<bool> answered{false};
  std::atomic<bool> seen_unanswered{false};
  auto starter = std::make_shared<LocalStarter>(
      Deps(Scripted(ScriptedEngine::Mode::kCompleted,
                    [&](const DispatchAssignment&) { seen_unanswered = !answered.load(); })));
  qv::daemon::localapi::ServerOptions opts;
  opts.State = state_;
  opts.Starter = starter;
  opts.ControlToken = "control-token";
  // Port 0 lets the system pick a free port; the requests read the real one from Addr.
  auto server = qv::daemon::localapi::Server::Listen(
      "127.0.0.1:0", qv::daemon::localapi::NewServerWithOptions(std::move(opts)));
  ASSERT_TRUE(server) << server.error().Message();
  auto post = [&](const std::string& body) {
    base::http::Request req;
    req.Method = "POST";
    req.Url = "http://" + (*server)->Addr() + "/dispatches/local";
    req.Headers = {{"Authorization", "Bearer control-token"}, {"Content-Type", "application/json"}};
    req.Body = base::http::BytesBody{body};
    auto res = base::http::Do(kCtx, req);
    answered = true;
    return res;
  };
  auto ok = post(R"({"dispatchId":"h1","attempt":1})");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The answer is 202 "accepted" even though the run is over by now, as the "completed" state
  // below shows.
  EXPECT_EQ(ok->Status, 202);
  EXPECT_EQ(*base::json::Parse(ok->Body), *base::json::Parse(R"({"status":"accepted"})"));
  EXPECT_TRUE(seen_unanswered);
  EXPECT_EQ(StateOf("h1"), "completed");

  // The server keeps answering while the gate drains. Only the admission of new dispatches is
  // refused, which the client sees as a 503 with the reason in the body.
  ASSERT_TRUE(gate_->TryBeginDrain());
  auto draining = post(R"({"dispatchId":"h2","attempt":1})");
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->Status, 503);
  EXPECT_TRUE(draining->Body.find("daemon is draining for update") != std::string::npos)
      << draining->Body;
  EXPECT_FALSE(fs::Exists(cfg_.WorkspaceRoot + "/.local-api-assignments/h2-attempt-1.json"));
  (*server)->Stop();
}

}  // namespace
}  // namespace qv::daemon::intake
