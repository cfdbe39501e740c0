// Warm zelto runs against the scripted fake agent: reuse, replacement, expiry, closing and the
// outcomes of a turn.
#include "agent/acpdrivers/zelto_warm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "agent/acpdrivers/test_util.h"
#include "agent/acpdrivers/zelto.h"

namespace qv::agent::acpdrivers {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The braces hold a single pair whose first element is a string, so nlohmann builds an object:
// Update(x) gives {"update": x}, the form in which a scripted prompt step carries a session
// update.
json Update(json u) { return {{"update", std::move(u)}}; }
// One piece of answer text. A run's Output joins the pieces in order, so Chunk("a") followed by
// Chunk("b") is expected as "ab".
json Chunk(const std::string& text) {
  return Update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// The tuning keeps only a pointer, so the clock has to outlive the backend. Tests declare the
// clock first, which makes it the later of the two to be destroyed.
RunTuning Clocked(FakeClock& clock) {
  RunTuning t;
  t.Clock = &clock;
  return t;
}

// Sets nothing but the reuse key. Two runs with the default argument therefore meet in the same
// pool entry, and a test adds only the options it is about.
ExecOptions Warm(std::string key = "conversation:1") {
  ExecOptions o;
  o.ProcessReuseKey = std::move(key);
  return o;
}

// Returns once the run has been drained, so calls in sequence never overlap within a test. When
// Execute itself fails, the test is marked failed and an empty Outcome comes back, which lets the
// caller's own checks go on without touching a missing session.
Outcome RunWarm(ZeltoBackend& backend, const ExecOptions& opts,
                const Context& ctx = Context::Background()) {
  auto session = backend.Execute(ctx, "do it", opts);
  if (!session) {
    ADD_FAILURE() << session.error().Message();
    return {};
  }
  return Drain(*session);
}

// Reads messages until one of the type arrived; false when the queue closed or 30 s passed.
bool WaitForMessage(const Session& session, std::string_view type) {
  // Messages read while waiting are taken off the queue, so a later Drain of the same session no
  // longer sees them. The 30 s limit is given no test clock; advancing a FakeClock does not use it
  // up.
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), 30s);
  while (auto m = session.Messages.Recv(ctx)) {
    if (m->Type == type) return true;
  }
  return false;
}

// Also passed to the group checks as the group's id. A start record without a numeric pid throws
// here.
int Pid(const json& start) { return start["pid"].get<int>(); }

// The entry's process of key, or null.
std::shared_ptr<ZeltoWarmProcess> ProcessOf(ZeltoBackend& backend, const std::string& key) {
  // Find only looks the entry up, with no release to follow, so this leaves the count of users
  // alone. The returned shared_ptr keeps the process object usable after the pool has dropped its
  // entry, which the eviction test relies on.
  auto entry = backend.WarmPool().Find(key);
  return entry ? backend.WarmPool().ProcessOf(entry).first : nullptr;
}

// The model name "yvra3.8-max-preview" is expected under the usage key "ymodel_38max". The counts
// come from the prompt's result (5 in, 2 out), not from the usage_update with its 10 used.
TEST(ZeltoWarm, TwoRunsOfAKeyShareOneProcessAndSession) {
  FakeACP fake(json{
      {"session/prompt",
       {{"steps",
         {Chunk("hi"),
          // What standard agents send: no count under the known keys.
          Update({{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 100}})}},
        {"result",
         {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 5}, {"outputTokens", 2}}}}}}}});
  ZeltoBackend backend(fake.Config());
  ExecOptions opts = Warm(" conversation:1 ");
  opts.Model = "yvra3.8-max-preview";
  auto first = RunWarm(backend, opts);
  EXPECT_EQ(first.Result.Status, "completed") << first.Result.Error;
  EXPECT_EQ(first.Result.SessionID, "sess-1");
  EXPECT_EQ(first.Result.Output, "hi");
  // Fatal, because indexing an empty vector on the next line would be undefined.
  ASSERT_FALSE(first.Messages.empty());
  EXPECT_EQ(first.Messages[0].Type, "status");
  EXPECT_EQ(first.Messages[0].Status, "running");
  EXPECT_EQ(first.Messages[0].SessionID, "sess-1");
  ASSERT_TRUE(first.Result.Usage.contains("ymodel_38max"));
  EXPECT_EQ(first.Result.Usage["ymodel_38max"], (TokenUsage{5, 2, 0, 0}));

  // Names the session the warm process already has open. The run goes on in it directly, which is
  // why session/resume is counted 0 times and session/new stays at 1.
  opts.ResumeSessionID = "sess-1";
  opts.ProcessReuseKey = "conversation:1";  // the same entry as the key with blanks
  auto second = RunWarm(backend, opts);
  EXPECT_EQ(second.Result.Status, "completed") << second.Result.Error;
  EXPECT_EQ(second.Result.SessionID, "sess-1");
  EXPECT_EQ(second.Result.Output, "hi");
  // Usage is counted per run: still 5 and 2, not the 10 and 4 that a total over the process's life
  // would give.
  EXPECT_EQ(second.Result.Usage["ymodel_38max"], (TokenUsage{5, 2, 0, 0}));

  EXPECT_EQ(fake.Starts().size(), 1u);
  EXPECT_EQ(fake.Count("initialize"), 1u);
  EXPECT_EQ(fake.Count("session/new"), 1u);
  EXPECT_EQ(fake.Count("session/resume"), 0u);
  // Unlike the session, the model is set again on each run, so two runs make two calls.
  EXPECT_EQ(fake.Count("session/set_model"), 2u);
  EXPECT_EQ(fake.Count("session/prompt"), 2u);
  EXPECT_EQ(backend.WarmPool().size(), 1u);
  // The warm road logs no argument list.
  EXPECT_THAT(fake.Logs.Text(), ::testing::Not(HasSubstr("agent command")));
}

// The run's Env wins over the config's for the same name, so the plugin root is the temporary
// directory and not /nowhere. Its subdirectory p becomes the --plugin-dir argument.
TEST(ZeltoWarm, ArgumentsComeFromTheMergedEnvironment) {
  testkit::TempDir plugins;
  base::fs::MakeDirs(plugins.Join("p")).value();
  FakeACP fake;
  ZeltoBackend backend(fake.Config({{"QUORVANTEL_PLUGIN_ROOT", "/nowhere"}}));
  ExecOptions opts = Warm();
  opts.Env = {{"QUORVANTEL_PLUGIN_ROOT", plugins.Path()}};
  opts.SystemPrompt = "sp";
  opts.ThinkingLevel = "high";
  opts.Model = "";
  // The caller's --plugin-dir is dropped together with its value /x, while the unrelated --keep
  // passes through and lands at the end.
  opts.CustomArgs = {"--plugin-dir", "/x", "--keep"};
  auto out = RunWarm(backend, opts);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  // Compared as a whole list, so an argument too many or in another place fails as well as a
  // missing one.
  EXPECT_EQ(fake.Start()["argv"],
            json({"--yolo", "--acp", "--plugin-dir", plugins.Join("p"), "--append-system-prompt",
                  "sp", "--reasoning-effort", "high", "--keep"}));
  // An empty model means the session's model is left as it is: no call is made.
  EXPECT_EQ(fake.Count("session/set_model"), 0u);
  // The system prompt must not reach the log. The closing quote in the pattern keeps it from
  // matching words that merely contain "sp".
  EXPECT_THAT(fake.Logs.Text(), ::testing::Not(HasSubstr("sp\"")));
}

TEST(ZeltoWarm, WhatRestartsTheProcess) {
  testkit::TempDir dirs;
  base::fs::MakeDirs(dirs.Join("a")).value();
  base::fs::MakeDirs(dirs.Join("b")).value();
  struct Case {
    std::string Name;
    std::function<void(ExecOptions&)> Change;
    // Whether the second run, made after Change, must get a new process; true means two starts,
    // false one.
    bool Restarts;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](ExecOptions&) {}, false},
      {"system prompt", [](ExecOptions& o) { o.SystemPrompt = "other"; }, true},
      {"working directory", [&](ExecOptions& o) { o.Cwd = dirs.Join("b"); }, true},
      {"env with a stable version", [](ExecOptions& o) { o.Env["TOKEN"] = "2"; }, false},
      {"env without a stable version",
       [](ExecOptions& o) {
         o.Env["TOKEN"] = "2";
         o.ProcessReuseFingerprint = "";
       },
       true},
  };
  // A new fake and backend for each case, so the starts counted below belong to this case's two
  // runs alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeACP fake;
    ZeltoBackend backend(fake.Config());
    ExecOptions opts = Warm();
    opts.Cwd = dirs.Join("a");
    opts.SystemPrompt = "sp";
    opts.Env = {{"TOKEN", "1"}};
    opts.ProcessReuseFingerprint = "zelto:v1";
    // The version must be missing from the first run too. If only the second run lacked it, the
    // fingerprint would differ for that reason alone and the case would say nothing about TOKEN.
    if (c.Name == "env without a stable version") opts.ProcessReuseFingerprint = "";
    EXPECT_EQ(RunWarm(backend, opts).Result.Status, "completed");
    c.Change(opts);
    EXPECT_EQ(RunWarm(backend, opts).Result.Status, "completed");
    auto starts = fake.Starts();
    // Fatal, since the checks below index both records.
    ASSERT_EQ(starts.size(), c.Restarts ? 2u : 1u);
    if (c.Restarts) {
      // The unfit process was closed, not left behind; the entry serves on.
      EXPECT_TRUE(WaitGroupGone(Pid(starts[0])));
      EXPECT_EQ(starts[1]["cwd"], opts.Cwd);
    }
    EXPECT_EQ(backend.WarmPool().size(), 1u);
  }
}

// Two runs of one key at once: the second waits for the first turn and reuses its process. The
// tool streams each answer in two parts with a pause between: a turn installed over another would
// take the other's second part.
TEST(ZeltoWarm, ParallelRunsOfAKeyAreServedOneAfterTheOther) {
  FakeACP fake(json{{"session/prompt", {{"steps", {Chunk("a"), {{"sleep", 0.2}}, Chunk("b")}}}}});
  ZeltoBackend backend(fake.Config());
  // Execute returns while its turn is still going, so the second call is made with the first run
  // unfinished and both compete for the entry.
  auto s1 = backend.Execute(Context::Background(), "one", Warm());
  auto s2 = backend.Execute(Context::Background(), "two", Warm());
  ASSERT_TRUE(s1 && s2);
  Outcome o1, o2;
  // One session is read on its own thread so that both are drained at the same time. The thread
  // writes o1 and is declared after it, so even an early exit joins the thread before o1 is
  // destroyed.
  std::jthread drain1([&] { o1 = Drain(*s1); });
  o2 = Drain(*s2);
  // Joined by hand because the thread's destructor would do it only after the checks, which would
  // then read o1 while it may still be written.
  drain1.join();
  EXPECT_EQ(o1.Result.Status, "completed") << o1.Result.Error;
  EXPECT_EQ(o2.Result.Status, "completed") << o2.Result.Error;
  EXPECT_EQ(o1.Result.Output, "ab");
  EXPECT_EQ(o2.Result.Output, "ab");
  EXPECT_EQ(fake.Starts().size(), 1u);
  EXPECT_EQ(fake.Count("session/prompt"), 2u);
}

// The first run's end removes the entry while the second waits for it: the second starts its own
// process there, and closes it at its release, since nothing else would.
TEST(ZeltoWarm, AProcessStartedInARemovedEntryIsClosedAtItsRelease) {
  // The pause holds the first turn open long enough for the second run to queue up and the cancel
  // to arrive. The second run plays the same script, so it takes as long.
  FakeACP fake(json{{"session/prompt", {{"steps", {{{"sleep", 1.5}}}}}}});
  ZeltoBackend backend(fake.Config());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto s1 = backend.Execute(ctx, "one", Warm());
  ASSERT_TRUE(s1);
  // The first run holds the entry once its session is set up.
  ASSERT_TRUE(WaitForMessage(*s1, kMessageStatus));
  // Must come before the cancel. A run that asked after the removal would get a new entry of its
  // own, which stays in the pool, and the size checked below would be 1.
  auto s2 = backend.Execute(Context::Background(), "two", Warm());
  ASSERT_TRUE(s2);
  cancel();
  auto o1 = Drain(*s1);
  auto o2 = Drain(*s2);
  EXPECT_EQ(o1.Result.Status, "aborted");
  EXPECT_EQ(o2.Result.Status, "completed") << o2.Result.Error;
  // The second run completed, yet its release does not put the removed entry back.
  EXPECT_EQ(backend.WarmPool().size(), 0u);
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(WaitGroupGone(Pid(starts[0])));
  EXPECT_TRUE(WaitGroupGone(Pid(starts[1])));
}

// What keeps a warm run from beginning is returned by Execute, with nothing acquired.
TEST(ZeltoWarm, ExecuteErrors) {
  // One fake can serve both cases, since neither gets as far as starting a process.
  FakeACP fake;
  struct Case {
    std::string Name;
    std::string Executable;
    std::string McpConfig;
    // Only the start of the message is compared; the rest is the underlying error's own text.
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"missing executable", "/nonexistent/zeltocli", "",
       "zelto executable not found at \"/nonexistent/zeltocli\": "},
      {"unreadable mcp config", "", "{bad", "zelto: invalid mcp_config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg = fake.Config();
    // An empty Executable in the table keeps the fake agent's path, so the MCP case fails on its
    // config and not on the executable.
    if (!c.Executable.empty()) cfg.ExecutablePath = c.Executable;
    ZeltoBackend backend(cfg);
    ExecOptions opts = Warm();
    opts.McpConfig = c.McpConfig;
    auto session = backend.Execute(Context::Background(), "do it", opts);
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().Message(), ::testing::StartsWith(c.Error));
    EXPECT_EQ(backend.WarmPool().size(), 0u);
  }
}

TEST(ZeltoWarm, AStartFailureLeavesNoEntry) {
  FakeACP fake(json{{"initialize", {{"error", {{"code", -32000}, {"message", "no"}}}}}});
  ZeltoBackend backend(fake.Config());
  // The second round shows that a failed start is not remembered: the key gets a new entry and a
  // new process, and fails in the same way.
  for (int i = 0; i < 2; ++i) {
    auto out = RunWarm(backend, Warm());
    EXPECT_EQ(out.Result.Status, "failed");
    EXPECT_EQ(out.Result.Error, "zelto initialize failed: initialize: no (code=-32000)");
    EXPECT_EQ(out.Result.SessionID, "");
    EXPECT_EQ(backend.WarmPool().size(), 0u);
  }
  // Each run started afresh, and neither process was left running.
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(WaitGroupGone(Pid(starts[0])));
  EXPECT_TRUE(WaitGroupGone(Pid(starts[1])));
}

TEST(ZeltoWarm, AProcessKilledFromOutsideIsReplaced) {
  FakeACP fake;
  ZeltoBackend backend(fake.Config());
  EXPECT_EQ(RunWarm(backend, Warm()).Result.Status, "completed");
  auto proc = ProcessOf(backend, "conversation:1");
  ASSERT_NE(proc, nullptr);
  ASSERT_EQ(::kill(proc->Pid(), SIGKILL), 0);
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), 30s);
  // The exit has to be noticed before the next run. Otherwise that run could still find the
  // process alive and be handed a dying one.
  ASSERT_TRUE(proc->WaitDone(ctx));
  EXPECT_FALSE(proc->Alive());
  // Gives up the test's own reference, so it does not keep the dead process object around while
  // the next run replaces it.
  proc.reset();

  auto out = RunWarm(backend, Warm());
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(fake.Starts().size(), 2u);
}

TEST(ZeltoWarm, IdleProcessExpires) {
  FakeACP fake;
  FakeClock clock;
  ZeltoBackend backend(fake.Config(), Clocked(clock));
  ExecOptions opts = Warm();
  opts.ProcessReuseIdleTTL = 1s;
  EXPECT_EQ(RunWarm(backend, opts).Result.Status, "completed");
  // The idle timer is armed at the run's release, which the drained result alone does not prove to
  // have happened. Advancing too early would move the clock first and put the deadline later than
  // the steps below assume.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Stops 1 ms short of the 1 s lifetime. The following step reaches it exactly, so the pair pins
  // the boundary from both sides.
  clock.Advance(999ms);
  EXPECT_EQ(backend.WarmPool().size(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(backend.WarmPool().size(), 0u);
  EXPECT_TRUE(WaitGroupGone(Pid(fake.Start())));
}

// A new key at the limit evicts the idle entry and kills its process before Execute returns.
TEST(ZeltoWarm, EvictionClosesTheIdleProcess) {
  FakeACP fake;
  RunTuning tuning;
  // With room for one entry, the second key cannot be added beside the idle first one.
  tuning.WarmMax = 1;
  ZeltoBackend backend(fake.Config(), tuning);
  EXPECT_EQ(RunWarm(backend, Warm("a")).Result.Status, "completed");
  // Fetched while the entry is still in the pool; after the eviction the key no longer leads to
  // the process.
  auto evicted = ProcessOf(backend, "a");
  ASSERT_NE(evicted, nullptr);
  auto session = backend.Execute(Context::Background(), "do it", Warm("b"));
  ASSERT_TRUE(session);
  EXPECT_FALSE(evicted->Alive());
  EXPECT_EQ(Drain(*session).Result.Status, "completed");
  EXPECT_EQ(backend.WarmPool().Find("a"), nullptr);
  EXPECT_NE(backend.WarmPool().Find("b"), nullptr);
  EXPECT_TRUE(WaitGroupGone(evicted->Pid()));
}

TEST(ZeltoWarm, ClosingThePoolLeavesNoProcess) {
  FakeACP fake;
  // Declared outside the blocks because the last check needs it after the backend is gone.
  int pid = 0;
  {
    ZeltoBackend backend(fake.Config());
    EXPECT_EQ(RunWarm(backend, Warm()).Result.Status, "completed");
    pid = Pid(fake.Start());
    backend.WarmPool().CloseAll();
    // Reaped before CloseAll returned.
    EXPECT_TRUE(LiveGroupMembers(pid).empty());
    auto refused = backend.Execute(Context::Background(), "do it", Warm());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "zelto warm pool is closed");
  }
  // Destroying the backend closes its pool.
  FakeACP other;
  {
    ZeltoBackend backend(other.Config());
    EXPECT_EQ(RunWarm(backend, Warm()).Result.Status, "completed");
    pid = Pid(other.Start());
  }
  // Looks once instead of waiting, so the destructor itself must have seen the process gone before
  // it returned.
  EXPECT_TRUE(LiveGroupMembers(pid).empty());
}

// How a turn ends, and whether the process stays warm for the next run.
TEST(ZeltoWarm, TurnOutcomes) {
  // This refusal means the session is unknown to the agent, and it alone leads to a new session.
  // The "nope" case with code -32000 fails the run without trying one.
  const json gone = {{"error", {{"code", -32002}, {"message", "session not found"}}}};
  struct Case {
    std::string Name;
    // Replies for the methods named; the others keep the fake's defaults, which is where "sess-1"
    // comes from.
    json Methods;
    std::function<void(ExecOptions&)> Change;
    // SessionID is empty when the run failed before it had a session, as with a refused resume.
    // Once a session is set up, later failures still report it, as with a refused model or prompt.
    std::string Status, Error, SessionID;
    // Independent of Status: an agent that answers with an error is still usable and stays, while
    // one that exited or broke the line limit goes. The overlong line is (10 << 20) + 1 = 10485761
    // bytes, one more than 10 MiB.
    bool Kept;
    // Empty unless a case says otherwise, and compared exactly. A reported count of 0 must
    // therefore leave no entry at all, not an entry of zeros.
    std::map<std::string, TokenUsage> Usage = {};
  };
  const std::vector<Case> cases = {
      {"stale resume with a system prompt starts a new session",
       {{"session/resume", gone}, {"session/new", {{"result", {{"sessionId", "n1"}}}}}},
       [](ExecOptions& o) {
         o.ResumeSessionID = "old";
         o.SystemPrompt = "sp";
       },
       "completed",
       "",
       "n1",
       true},
      {"stale resume without a system prompt",
       {{"session/resume", gone}},
       [](ExecOptions& o) {
         o.ResumeSessionID = "old";
         // A blank prompt counts as missing. The new session would start without its instructions,
         // so the run fails instead of falling back.
         o.SystemPrompt = " ";
       },
       "failed",
       "zelto fresh-session fallback after session/resume refused: system prompt is missing",
       "",
       true},
      {"resume refused otherwise",
       {{"session/resume", {{"error", {{"code", -32000}, {"message", "nope"}}}}}},
       [](ExecOptions& o) { o.ResumeSessionID = "old"; },
       "failed",
       "zelto session/resume failed: session/resume: nope (code=-32000)",
       "",
       true},
      {"resume reply with another id",
       {{"session/resume", {{"result", {{"sessionId", "moved"}}}}}},
       [](ExecOptions& o) { o.ResumeSessionID = "old"; },
       "completed",
       "",
       "moved",
       true},
      {"model refused",
       {{"session/set_model", {{"error", {{"code", -32000}, {"message", "no model"}}}}}},
       [](ExecOptions& o) { o.Model = "m"; },
       "failed",
       "zelto could not switch to model \"m\": session/set_model: no model (code=-32000)",
       "sess-1",
       true},
      {"prompt cancelled by the tool",
       {{"session/prompt", {{"result", {{"stopReason", "cancelled"}}}}}},
       [](ExecOptions&) {},
       "aborted",
       "zelto cancelled the prompt",
       "sess-1",
       true},
      {"prompt refused",
       {{"session/prompt", {{"error", {{"code", -32000}, {"message", "boom"}}}}}},
       [](ExecOptions&) {},
       "failed",
       "zelto session/prompt failed: session/prompt: boom (code=-32000)",
       "sess-1",
       true},
      {"tool exits during the prompt",
       {{"session/prompt", {{"steps", {{{"exit", 3}}}}}}},
       [](ExecOptions&) {},
       "failed",
       "zelto session/prompt failed: zelto process exited",
       "sess-1",
       false},
      {"overlong output line",
       {{"session/prompt", {{"steps", {{{"big_line", (10 << 20) + 1}}}}, {"noreply", true}}}},
       [](ExecOptions&) {},
       "failed",
       "zelto session/prompt failed: zelto process exited: output line longer than 10 MiB",
       "sess-1",
       false},
      {"usage without a model is keyed unknown",
       {{"session/prompt",
         {{"result", {{"stopReason", "end_turn"}, {"usage", {{"outputTokens", 4}}}}}}}},
       [](ExecOptions&) {},
       "completed",
       "",
       "sess-1",
       true,
       {{"unknown", {0, 4, 0, 0}}}},
      {"zero usage gives none",
       {{"session/prompt",
         {{"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 0}}}}}}}},
       [](ExecOptions&) {},
       "completed",
       "",
       "sess-1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeACP fake(c.Methods);
    ZeltoBackend backend(fake.Config());
    ExecOptions opts = Warm();
    c.Change(opts);
    auto out = RunWarm(backend, opts);
    EXPECT_EQ(out.Result.Status, c.Status);
    EXPECT_EQ(out.Result.Error, c.Error);
    EXPECT_EQ(out.Result.SessionID, c.SessionID);
    EXPECT_EQ(out.Result.Usage, c.Usage);
    // Each case runs one key in its own backend, so the size is simply whether that entry
    // survived.
    EXPECT_EQ(backend.WarmPool().size(), c.Kept ? 1u : 0u);
    if (!c.Kept) {
      EXPECT_TRUE(WaitGroupGone(Pid(fake.Start())));
    }
  }
}

TEST(ZeltoWarm, CancelledRunClosesItsProcess) {
  // The prompt is never answered, so the turn cannot end by itself before the cancel.
  FakeACP fake(json{{"session/prompt", {{"steps", {Chunk("working")}}, {"noreply", true}}}});
  ZeltoBackend backend(fake.Config());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = backend.Execute(ctx, "do it", Warm());
  ASSERT_TRUE(session);
  // Text shows that the turn is under way; an earlier cancel could hit the setup instead.
  ASSERT_TRUE(WaitForMessage(*session, kMessageText));
  cancel();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "aborted");
  // Differs from a cancel reported by the tool, which gives "zelto cancelled the prompt" and
  // leaves the process warm.
  EXPECT_EQ(out.Result.Error, "execution cancelled");
  EXPECT_EQ(backend.WarmPool().size(), 0u);
  EXPECT_TRUE(WaitGroupGone(Pid(fake.Start())));
}

TEST(ZeltoWarm, InactivityWatch) {
  // A tool call in flight holds the turn open however long it takes.
  {
    FakeACP fake(json{{"session/prompt", {{"steps", ToolCallLeftOpen()}, {"noreply", true}}}});
    FakeClock clock;
    ZeltoBackend backend(fake.Config(), Clocked(clock));
    ExecOptions opts = Warm();
    opts.SemanticInactivityTimeout = 1s;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto session = backend.Execute(ctx, "do it", opts);
    ASSERT_TRUE(session);
    ASSERT_TRUE(WaitForMessage(*session, kMessageToolUse));
    // Lets three full windows pass. The watch arms a new timer after each one, and the clock may
    // move only once that timer is there, or the step would count for nothing.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(1s);
    }
    // A fourth timer shows that the third expiry has been dealt with, so the missing result below
    // is a decision to keep waiting and not merely a late one.
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_FALSE(session->Result.TryRecv().has_value());
    cancel();
    EXPECT_EQ(Drain(*session).Result.Status, "aborted");
  }
  // A silent tool is killed with its group when the window runs out.
  {
    FakeACP fake(json{{"session/prompt", {{"steps", {{{"child", 60}}}}, {"noreply", true}}}});
    FakeClock clock;
    ZeltoBackend backend(fake.Config(), Clocked(clock));
    ExecOptions opts = Warm();
    opts.SemanticInactivityTimeout = 1s;
    auto session = backend.Execute(Context::Background(), "do it", opts);
    ASSERT_TRUE(session);
    // Without this wait the kill could come before the child exists, and the group check at the
    // end would prove nothing about it.
    fake.WaitForChild();
    // The window must be armed before the clock moves; then 1 s ends it exactly.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(1s);
    auto out = Drain(*session);
    EXPECT_EQ(out.Result.Status, "timeout");
    EXPECT_EQ(out.Result.Error, "zelto semantic inactivity timeout after 1s");
    EXPECT_EQ(backend.WarmPool().size(), 0u);
    // Waits for the whole group, so a child that outlived the agent would fail the test.
    EXPECT_TRUE(WaitGroupGone(Pid(fake.Start())));
  }
}

}  // namespace
}  // namespace qv::agent::acpdrivers
