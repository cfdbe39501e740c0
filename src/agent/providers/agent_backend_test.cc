/*
 * Exercises AgentBackendImpl end to end against scripted backends, so that no real agent process
 * is needed. A test queues turns with `Add`, calls `Execute` or `Resume`, then compares the
 * returned result with the calls the fake recorded. The fixture shares one session gate and one
 * factory log among the backends it makes, which lets tests watch how runs of one session queue up
 * and when a per-run backend is built. The middle part covers follow-up turns: rerun in a fresh
 * session, guidance, marker repair. The cancellation tests cover a pump that still runs after
 * `Execute` has returned. Plain helper rules are checked at the end.
 */
#include "agent/providers/agent_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "agent/providers/prompts.h"
#include "agent/providers/test_util.h"
#include "agent/providers/turn.h"
#include "tests/support/sandbox.h"

namespace qv::agent::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedBackend;
using testing::ScriptedTurn;
using ::testing::StartsWith;
using testing::Text;

// Marker with which a guidance reply has to end. A reply lacking it leads to the repair turn seen
// in `RepairTurn`, so scripted guidance answers that should simply succeed carry it.
constexpr const char* kNoChange =
    R"(<!-- quorvantel-workflow-effect: {"effect":"NO_WORKFLOW_CHANGE"} -->)";

// An empty `session` is a case of its own: the run counts as completed, but there is no session
// left in which guidance or a repair could be run.
agent::Result Completed(std::string output, std::string session,
                        std::map<std::string, agent::TokenUsage> usage = {}) {
  return {.Status = "completed",
          .Output = std::move(output),
          .SessionID = std::move(session),
          .Usage = std::move(usage)};
}
// The default empty session matters to resumes: a generic failure without a session id leads to a
// fresh rerun, while the same kind of failure with id "s" is reported as it stands.
agent::Result Failed(std::string error, std::string session = "") {
  return {.Status = "failed", .Error = std::move(error), .SessionID = std::move(session)};
}

// Records acknowledgements of guidance items.
struct AckLog {
  // One call of a guidance item's `Ack` callback: the item's id and the three strings in the order
  // the callback receives them.
  struct Ack {
    int64_t Id;
    std::string Status, Error, Reply;
  };
  // Guards `Acks`, so the callbacks need not run on the thread that reads the log.
  std::mutex Mu;
  std::vector<Ack> Acks;
  // The callback keeps a bare pointer to this log, so the log must still exist whenever an item
  // made here is acknowledged. The id is captured by value and stays right after the item has been
  // moved into a channel.
  Guidance Item(int64_t id, std::string content) {
    return Guidance{
        .ID = id,
        .Content = std::move(content),
        .Ack = [this, id](const std::string& s, const std::string& e, const std::string& r) {
          std::lock_guard lk(Mu);
          Acks.push_back({id, s, e, r});
        }};
  }
  // Returns a copy made under the lock, so a test can index into it without holding `Mu`.
  std::vector<Ack> Get() {
    std::lock_guard lk(Mu);
    return Acks;
  }
};

class ProvidersTest : public ::testing::Test {
 protected:
  // Takes the current value of `fake_`, so a test that swaps in a new fake must do so before
  // calling this. The factory callback refers to the fixture and is meant for backends that live
  // no longer than the test body.
  std::shared_ptr<AgentBackendImpl> Make(std::string id = "claude") {
    return std::make_shared<AgentBackendImpl>(
        std::move(id), fake_, AgentBackendConfig{.Env = {{"BASE", "1"}, {"X", "cfg"}}},
        [this](const std::string& id,
               const AgentBackendConfig& cfg) -> base::Result<std::shared_ptr<agent::Backend>> {
          // Logged before the error check, so a factory call that fails is counted as well.
          factory_calls_.push_back({id, cfg.Env});
          if (factory_error_) return base::Fail(Error::New(*factory_error_));
          return std::shared_ptr<agent::Backend>(per_run_);
        },
        gate_);
  }

  // The shared backend handed to the constructor; runs without an environment of their own land
  // here.
  std::shared_ptr<ScriptedBackend> fake_ = std::make_shared<ScriptedBackend>();
  // Handed out by the factory on each successful call. Keeping it apart from `fake_` lets a test
  // tell by the recorded calls which of the two a run used.
  std::shared_ptr<ScriptedBackend> per_run_ = std::make_shared<ScriptedBackend>();
  // One gate for the backends of a test, so two separate backends with the same id still wait for
  // each other on one session.
  std::shared_ptr<KeyedSessionGate> gate_ = NewKeyedSessionGate();
  // The id and the complete environment of each factory call, in call order.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> factory_calls_;
  // When set, the factory fails with this text instead of returning `per_run_`.
  std::optional<std::string> factory_error_;
};

// Blank or empty permission modes turn into `full_access_unattended`; other text is trimmed, so "
// plan " arrives as "plan". The remaining options must come through unchanged.
TEST_F(ProvidersTest, PassesOptionsOnWithNormalisedPermissionMode) {
  struct Case {
    std::string Mode, Want;
  } cases[] = {
      {"   ", "full_access_unattended"}, {"", "full_access_unattended"}, {"  plan ", "plan"}};
  auto b = Make();
  for (const auto& c : cases) {
    fake_->Add({.Result = Completed("ok", "s")});
    auto r = b->Execute(Context::Background(), {.Cwd = "/w",
                                                .Model = "m",
                                                .Prompt = "p",
                                                .SystemPrompt = "sys",
                                                .Timeout = std::chrono::seconds(5),
                                                .ExtraArgs = {"--x"},
                                                .CustomArgs = {"--y"},
                                                .ThinkingLevel = "high",
                                                .PermissionMode = c.Mode,
                                                .ProcessReuseKey = "k"});
    EXPECT_EQ(r.Status, "completed");
  }
  auto calls = fake_->Calls();
  // Fatal on purpose: the loop below indexes three calls and would read past the end if one were
  // absent.
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& o = calls[i].Opts;
    EXPECT_EQ(o.PermissionMode, cases[i].Want);
    EXPECT_EQ(calls[i].Prompt, "p");
    EXPECT_EQ(o.Cwd, "/w");
    EXPECT_EQ(o.Model, "m");
    EXPECT_EQ(o.SystemPrompt, "sys");
    EXPECT_EQ(o.Timeout, std::chrono::seconds(5));
    EXPECT_THAT(o.ExtraArgs, ElementsAre("--x"));
    EXPECT_THAT(o.CustomArgs, ElementsAre("--y"));
    EXPECT_EQ(o.ThinkingLevel, "high");
    EXPECT_EQ(o.ProcessReuseKey, "k");
    // From here on the request set nothing, so these pin the defaults that reach the backend. A
    // new option that leaks in from elsewhere would show up here.
    EXPECT_EQ(o.MaxTurns, 0);
    EXPECT_FALSE(o.KeepStdinOpenForControlRequests);
    EXPECT_FALSE(o.Guidance.has_value());
    EXPECT_EQ(o.McpConfig, "");
  }
  // The request has no environment of its own, so the shared backend is used although the
  // configuration carries one.
  EXPECT_TRUE(factory_calls_.empty());
}

TEST_F(ProvidersTest, ForkRefusedForToolsThatCannotIsolateIt) {
  // The gate is held for the source session: a refused fork must not wait for it.
  auto held = gate_->Acquire(Context::Background(), std::string("antigravity\0s", 13));
  // The gate key is the provider id, a NUL byte and the session id. The literal needs its explicit
  // length, 11 + 1 + 1 = 13, because a plain conversion would stop at the NUL and hold a different
  // key.
  ASSERT_TRUE(held);
  auto r = Make("antigravity")
               ->Execute(Context::Background(),
                         {.Prompt = "p", .ResumeSessionID = "s", .ForkSession = true});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error,
            "antigravity session fork is not supported by the runtime adapter; refusing to "
            "mutate the source session");
  // The refusal comes before the backend is started, which is what protects the source session.
  EXPECT_TRUE(fake_->Calls().empty());
  (*held)();

  fake_->Add({.Result = Completed("ok", "s2")});
  // With its capital and trailing space this id is not refused; the fork flag and the source
  // session id both reach the backend as given.
  r = Make("Cursor ")->Execute(Context::Background(),
                               {.Prompt = "p", .ResumeSessionID = "s", .ForkSession = true});
  EXPECT_EQ(r.Status, "completed");
  ASSERT_EQ(fake_->Calls().size(), 1u);
  EXPECT_TRUE(fake_->Calls()[0].Opts.ForkSession);
  EXPECT_EQ(fake_->Calls()[0].Opts.ResumeSessionID, "s");
}

TEST_F(ProvidersTest, RunEnvironmentSelectsPerRunBackend) {
  // A run with its own environment gets a backend built with the merged table, while the agent
  // options carry only the run's entries.
  per_run_->Add({.Result = Completed("ok", "s")});
  auto r = Make("claude")->Execute(Context::Background(), {.Prompt = "p", .Env = {{"X", "run"}}});
  EXPECT_EQ(r.Status, "completed");
  ASSERT_EQ(factory_calls_.size(), 1u);
  EXPECT_EQ(factory_calls_[0].first, "claude");
  // The configuration gives BASE=1 and X=cfg. The run's X=run replaces the second and leaves BASE
  // alone, so the run's entries win on a clash.
  EXPECT_EQ(factory_calls_[0].second,
            (std::map<std::string, std::string>{{"BASE", "1"}, {"X", "run"}}));
  ASSERT_EQ(per_run_->Calls().size(), 1u);
  EXPECT_EQ(per_run_->Calls()[0].Opts.Env, (std::map<std::string, std::string>{{"X", "run"}}));
  EXPECT_TRUE(fake_->Calls().empty());

  // zelto with a reuse key keeps the shared backend (it holds the warm pool) ...
  fake_->Add({.Result = Completed("ok", "s")});
  Make("zelto")->Execute(Context::Background(),
                         {.Prompt = "p", .Env = {{"X", "run"}}, .ProcessReuseKey = "k"});
  EXPECT_EQ(fake_->Calls().size(), 1u);
  // Still the one call from the first run: the reuse key kept this one away from the factory even
  // though it brought its own environment.
  EXPECT_EQ(factory_calls_.size(), 1u);
  // ... but the comparison is exact.
  per_run_->Add({.Result = Completed("ok", "s")});
  Make("Zelto")->Execute(Context::Background(),
                         {.Prompt = "p", .Env = {{"X", "run"}}, .ProcessReuseKey = "k"});
  // The capital letter makes this an ordinary id, so the reuse key does not help and a second
  // per-run backend is built.
  EXPECT_EQ(factory_calls_.size(), 2u);

  // A factory failure becomes a failed result carrying the factory's text without a prefix.
  factory_error_ = "unknown agent type: \"x\"";
  r = Make("claude")->Execute(Context::Background(), {.Prompt = "p", .Env = {{"X", "run"}}});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "unknown agent type: \"x\"");
}

TEST_F(ProvidersTest, McpConfigFile) {
  testkit::TempDir dir;
  // The inner space and the final newline would be lost if the parsed document were written out
  // again in compact form, so they reveal whether the original text is passed on.
  const std::string doc = "{\"mcpServers\": {}}\n";
  testkit::WriteFile(dir.Join("mcp.json"), doc);
  testkit::WriteFile(dir.Join("bad.json"), "{not json");
  auto b = Make();

  // Just the prefix is compared, since what follows it describes the file error and may differ
  // between systems.
  auto r = b->Execute(Context::Background(), {.Prompt = "p", .McpConfigPath = dir.Join("no.json")});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_THAT(r.Error, StartsWith("read mcp config: "));
  r = b->Execute(Context::Background(), {.Prompt = "p", .McpConfigPath = dir.Join("bad.json")});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "mcp config is not valid JSON");
  // Both bad files stop the run before a backend call. No turn has been queued up to here, so the
  // count also shows that nothing was attempted.
  EXPECT_TRUE(fake_->Calls().empty());

  fake_->Add({.Result = Completed("ok", "s")});
  r = b->Execute(Context::Background(), {.Prompt = "p", .McpConfigPath = dir.Join("mcp.json")});
  EXPECT_EQ(r.Status, "completed");
  ASSERT_EQ(fake_->Calls().size(), 1u);
  EXPECT_EQ(fake_->Calls()[0].Opts.McpConfig, doc);  // unchanged bytes
}

// A backend that cannot start yields a failed result with the start error as its text. The table
// then fixes the status mapping: synonyms and both spellings of "cancelled" fold together, and
// what is not recognised, the empty string and the capitalised "Completed" included, counts as
// failed.
TEST_F(ProvidersTest, StartFailureAndStatusConversion) {
  fake_->Add({.StartError = "claude executable not found at \"x\": nope"});
  auto r = Make()->Execute(Context::Background(), {.Prompt = "p"});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "claude executable not found at \"x\": nope");

  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {{"completed", "completed"}, {"succeeded", "completed"}, {"success", "completed"},
               {"cancelled", "cancelled"}, {"canceled", "cancelled"},  {"aborted", "cancelled"},
               {"timeout", "timeout"},     {"error", "failed"},        {"", "failed"},
               {"Completed", "failed"}};
  for (const auto& c : cases) EXPECT_EQ(ConvertStatus(c.In), c.Want) << c.In;
}

// The final response leaves out the text before the tool call. The two pieces after it join to "
// Hello world  " and trimming gives "Hello world", while the event stream still holds all five
// messages.
TEST_F(ProvidersTest, PumpFillsEventsAndFinalResponse) {
  fake_->Add(
      {.Messages =
           {{.Type = "status", .Status = "running", .Level = "ignored", .SessionID = "s1"},
            Text("before tool"),
            {.Type = "tool-use", .Tool = "Bash", .CallID = "c1", .Input = {{"command", "ls"}}},
            Text("  Hello "),
            Text("world  ")},
       .Result = Completed("Hello world", "s1", {{"m", {1, 2, 3, 4}}})});
  // Shared rather than captured by reference, because a sink may be called after `Execute` has
  // returned, as the cancellation tests show.
  auto events = std::make_shared<std::vector<ProviderEvent>>();
  auto r =
      Make()->Execute(Context::Background(),
                      {.Prompt = "p", .EventSink = [events](std::vector<ProviderEvent>&& batch) {
                         // Events come in batches whose size is not fixed, so they are flattened
                         // here and the checks below count events, not batches.
                         for (ProviderEvent& e : batch) events->push_back(std::move(e));
                       }});
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.FinalResponse, "Hello world");
  EXPECT_EQ(r.Output, "Hello world");
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_EQ(r.Usage.at("m"), (TokenUsage{1, 2, 3, 4}));
  EXPECT_TRUE(r.GuidanceIDs.empty());
  ASSERT_EQ(events->size(), 5u);
  std::vector<std::string> types;
  // Message type "tool-use" becomes event type "tool_use"; the other types keep their names.
  for (const auto& e : *events) types.push_back(e.Type);
  EXPECT_THAT(types, ElementsAre("status", "text", "tool_use", "text", "text"));
  // Keys come out in alphabetical order because nlohmann::json sorts object keys by default.
  // Fields without a value are left out, and so is the level that the status message carried.
  EXPECT_EQ(nlohmann::json((*events)[0]).dump(),
            R"({"sessionId":"s1","status":"running","type":"status"})");
  EXPECT_EQ(nlohmann::json((*events)[2]).dump(),
            R"({"callId":"c1","input":{"command":"ls"},"tool":"Bash","type":"tool_use"})");
}

// One failed resume and what should follow it: a rerun in a fresh session, or the failure handed
// back.
struct FallbackCase {
  const char* Name;
  std::string Id;
  std::string SystemPrompt;
  agent::Result First;
  // True if a second backend call without a resume id is expected.
  bool Reruns;
  std::string WantError;  // when not rerun
};

TEST_F(ProvidersTest, FreshSessionFallback) {
  // The rows also fix which rule wins. HTTP 401 comes with an empty session id, which alone would
  // cause a rerun, yet it is not rerun. A missing fork source is rerun although its text begins
  // with 429. For codex a system prompt of blanks counts as missing and blocks the rerun, while
  // opencode reruns without one.
  const FallbackCase cases[] = {
      {"gone session", "claude", "sys", Failed("Error: No conversation found with id s", "s"), true,
       ""},
      {"empty session id, generic failure", "claude", "sys",
       Failed("claude exited with error: exit status 1"), true, ""},
      {"executor-scoped failure", "claude", "sys", Failed("HTTP 401 unauthorized"), false,
       "HTTP 401 unauthorized"},
      {"missing fork source beats executor scope", "claude", "sys",
       Failed("429: source session abc does not exist", "s"), true, ""},
      {"failure that keeps its session", "claude", "sys", Failed("tool crashed", "s"), false,
       "tool crashed"},
      {"codex without system prompt", "codex", "  ",
       Failed("no rollout found for thread id s", "s"), false,
       "codex fresh-session fallback refused: system prompt is missing"},
      {"identity not required", "opencode", "", Failed("session not found"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new fake per row keeps the recorded calls and leftover turns of one row out of the next.
    fake_ = std::make_shared<ScriptedBackend>();
    agent::Result first = c.First;
    first.Usage = {{"m", {10, 1, 0, 0}}};
    fake_->Add({.Result = first});
    // Queued even for rows that expect no rerun, so an unwanted second call would succeed and be
    // caught by the call count. Usage of both attempts is summed per model: m is {10,1,0,0} +
    // {5,1,2,0} = {15,2,2,0}, and n comes from the second attempt alone.
    fake_->Add({.Result = Completed("fresh", "s-new", {{"m", {5, 1, 2, 0}}, {"n", {1, 0, 0, 0}}})});
    auto r = Make(c.Id)->Resume(Context::Background(), "s",
                                {.Prompt = "do it", .SystemPrompt = c.SystemPrompt});
    auto calls = fake_->Calls();
    if (c.Reruns) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].Opts.ResumeSessionID, "s");
      EXPECT_EQ(calls[1].Prompt, "do it");
      // The rerun repeats the prompt but drops the session id; keeping it would fail the same way
      // again.
      EXPECT_EQ(calls[1].Opts.ResumeSessionID, "");
      EXPECT_FALSE(calls[1].Opts.ForkSession);
      EXPECT_EQ(r.Status, "completed");
      EXPECT_EQ(r.Output, "fresh");
      // The error of the first attempt must not show in a result that completed.
      EXPECT_EQ(r.Error, "");
      EXPECT_EQ(r.SessionID, "s-new");
      EXPECT_EQ(r.Usage,
                (std::map<std::string, TokenUsage>{{"m", {15, 2, 2, 0}}, {"n", {1, 0, 0, 0}}}));
    } else {
      EXPECT_EQ(calls.size(), 1u);
      EXPECT_EQ(r.Status, "failed");
      EXPECT_EQ(r.Error, c.WantError);
    }
  }
}

// The text is one that triggers a rerun after a resume. Here no session was resumed, so a fresh
// session would change nothing and the failure is returned after one call.
TEST_F(ProvidersTest, FreshRunIsNeverRetried) {
  fake_->Add({.Result = Failed("No conversation found")});
  auto r = Make()->Execute(Context::Background(), {.Prompt = "p", .SystemPrompt = "s"});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

// Two items arrive while the main turn runs. They are answered together in one more turn that
// resumes the main turn's session, and the two results are merged into one.
TEST_F(ProvidersTest, GuidanceTurnAnswersBatchAndAcknowledges) {
  base::Chan<Guidance> guidance(8);
  AckLog log;
  fake_->Add({.Messages = {Text("first answer")},
              .BeforeResult =
                  [&] {
                    guidance.TrySend(log.Item(7, "  please also check X "));
                    guidance.TrySend(log.Item(9, "and Y"));
                  },
              .Result = Completed("first output", "s1", {{"m", {1, 1, 1, 1}}})});
  // The reply is followed by the marker on a line of its own, so the test can tell apart where the
  // marker is kept (`Output`, `FinalResponse`) and where it is stripped (the acknowledged reply).
  const std::string reply_text = std::string("Checked X and Y.\n") + kNoChange;
  fake_->Add({.Messages = {{.Type = "tool-use", .Tool = "Bash"}, Text(reply_text)},
              .Result = Completed(reply_text, "s2", {{"m", {2, 2, 2, 2}}})});

  auto r = Make()->Execute(Context::Background(), {.Prompt = "p", .Guidance = guidance});
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Prompt, RenderGuidanceBatchPrompt({{.ID = 7, .Content = "please also check X"},
                                                        {.ID = 9, .Content = "and Y"}}));
  // The guidance turn continues session s1 from the main turn; the result then reports s2, the
  // session of the last turn.
  EXPECT_EQ(calls[1].Opts.ResumeSessionID, "s1");

  EXPECT_EQ(r.Status, "completed");
  // Outputs of the turns are joined by a newline, whereas the final response is that of the
  // guidance turn alone.
  EXPECT_EQ(r.Output, "first output\n" + reply_text);
  EXPECT_EQ(r.FinalResponse, reply_text);
  EXPECT_EQ(r.SessionID, "s2");
  EXPECT_THAT(r.GuidanceIDs, ElementsAre(7, 9));
  EXPECT_EQ(r.Usage.at("m"), (TokenUsage{3, 3, 3, 3}));
  auto acks = log.Get();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].Id, 7);
  EXPECT_EQ(acks[0].Status, "APPLIED");
  // The batch gets one consolidated reply, which goes with the last acknowledgement. Earlier items
  // are marked applied with an empty reply, so the text is not delivered twice.
  EXPECT_EQ(acks[0].Reply, "");
  EXPECT_EQ(acks[1].Id, 9);
  EXPECT_EQ(acks[1].Status, "APPLIED");
  EXPECT_EQ(acks[1].Error, "");
  EXPECT_EQ(acks[1].Reply, "Checked X and Y.");
}

// Item 2 arrives while item 1 is being answered. It must not be counted as part of that turn,
// whose prompt did not contain it, so a third call follows: main turn, item 1, item 2.
TEST_F(ProvidersTest, GuidanceArrivingDuringGuidanceTurnGetsTurnOfItsOwn) {
  base::Chan<Guidance> guidance(8);
  AckLog log;
  fake_->Add({.BeforeResult = [&] { guidance.TrySend(log.Item(1, "a")); },
              .Result = Completed("o1", "s1")});
  fake_->Add({.BeforeResult = [&] { guidance.TrySend(log.Item(2, "b")); },
              .Result = Completed(kNoChange, "s1")});
  fake_->Add({.Result = Completed(kNoChange, "s1")});
  auto r = Make()->Execute(Context::Background(), {.Prompt = "p", .Guidance = guidance});
  EXPECT_EQ(fake_->Calls().size(), 3u);
  EXPECT_THAT(r.GuidanceIDs, ElementsAre(1, 2));
  EXPECT_EQ(log.Get().size(), 2u);
}

// The item arrives during the main turn but no guidance turn can follow, so `GuidanceIDs` stays
// empty. A process failure or a missing session id ends the item as failed; a rate limit leaves it
// unacknowledged.
TEST_F(ProvidersTest, PendingGuidanceAtTheEnd) {
  struct Case {
    const char* Name;
    agent::Result First;
    bool Acked;
  } cases[] = {
      {"process failure", Failed("claude exited with error: exit status 2"), true},
      {"rate limit", Failed("429 Too Many Requests"), false},
      {"completed without session", Completed("out", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fake_ = std::make_shared<ScriptedBackend>();
    base::Chan<Guidance> guidance(8);
    AckLog log;
    fake_->Add({.BeforeResult = [&] { guidance.TrySend(log.Item(3, "x")); }, .Result = c.First});
    auto r = Make()->Execute(Context::Background(), {.Prompt = "p", .Guidance = guidance});
    EXPECT_EQ(fake_->Calls().size(), 1u);
    EXPECT_TRUE(r.GuidanceIDs.empty());
    auto acks = log.Get();
    if (c.Acked) {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].Status, "FAILED");
      EXPECT_EQ(acks[0].Error, "agent session ended before guidance could be applied");
      EXPECT_EQ(acks[0].Reply, "");
    } else {
      EXPECT_TRUE(acks.empty());
    }
  }
}

// Unlike guidance that was still pending, the item was already part of a turn here, so its id is
// reported even though the turn failed. The output of the main turn survives, and a quota failure
// again leaves the item without an acknowledgement.
TEST_F(ProvidersTest, FailedGuidanceTurnAcknowledgesFailure) {
  struct Case {
    const char* Name;
    agent::Result Turn;
    bool Acked;
  } cases[] = {
      {"process failure", Failed("claude exited with error: signal: killed", "s1"), true},
      {"quota", Failed("monthly usage limit reached", "s1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fake_ = std::make_shared<ScriptedBackend>();
    base::Chan<Guidance> guidance(8);
    AckLog log;
    fake_->Add({.BeforeResult = [&] { guidance.TrySend(log.Item(4, "x")); },
                .Result = Completed("o1", "s1")});
    fake_->Add({.Result = c.Turn});
    auto r = Make()->Execute(Context::Background(), {.Prompt = "p", .Guidance = guidance});
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Error, c.Turn.Error);
    EXPECT_EQ(r.Output, "o1");
    EXPECT_THAT(r.GuidanceIDs, ElementsAre(4));
    auto acks = log.Get();
    if (c.Acked) {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].Status, "FAILED");
      EXPECT_EQ(acks[0].Error, c.Turn.Error);
    } else {
      EXPECT_TRUE(acks.empty());
    }
  }
}

// The guidance reply "Done it." has no marker, so a further turn asks for just the marker. If that
// works, its output is appended and its session taken over. If it fails or returns no marker, the
// run fails with the output and session it had before the repair.
TEST_F(ProvidersTest, RepairTurn) {
  struct Case {
    const char* Name;
    agent::Result GuidanceTurn;
    std::optional<agent::Result> Repair;  // nullopt: no repair turn expected
    // `WantError` is also the text expected in the item's acknowledgement when the run fails.
    std::string WantStatus, WantError, WantOutput, WantSession;
  } cases[] = {
      {"repaired", Completed("Done it.", "s2", {{"m", {1, 0, 0, 0}}}),
       Completed(kNoChange, "s3", {{"m", {1, 0, 0, 0}}}), "completed", "",
       std::string("o1\nDone it.\n") + kNoChange, "s3"},
      {"repair answered without marker", Completed("Done it.", "s2"), Completed("sorry", "s3"),
       "failed", "workflow effect protocol repair returned an invalid result", "o1\nDone it.",
       "s2"},
      {"repair failed", Completed("Done it.", "s2"), Failed("  boom \n", "s3"), "failed",
       "workflow effect protocol repair failed: boom", "o1\nDone it.", "s2"},
      {"no session for repair", Completed("Done it.", ""), std::nullopt, "failed",
       "workflow effect missing and interaction session is unavailable for protocol repair",
       "o1\nDone it.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fake_ = std::make_shared<ScriptedBackend>();
    base::Chan<Guidance> guidance(8);
    AckLog log;
    fake_->Add({.BeforeResult = [&] { guidance.TrySend(log.Item(5, "q")); },
                .Result = Completed("o1", "s1", {{"m", {1, 0, 0, 0}}})});
    fake_->Add({.Messages = {Text("Done it.")}, .Result = c.GuidanceTurn});
    // Rows without a repair lack a session id after the guidance turn. Session s1 of the main turn
    // is not used in its place, so the run fails after two calls.
    if (c.Repair) fake_->Add({.Result = *c.Repair});
    auto r = Make()->Execute(Context::Background(), {.Prompt = "p", .Guidance = guidance});

    auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), c.Repair ? 3u : 2u);
    if (c.Repair) {
      EXPECT_EQ(calls[2].Prompt,
                RenderWorkflowEffectRepairPrompt({{.ID = 5, .Content = "q"}}, "Done it."));
      // The repair resumes the session of the guidance turn, s2, since that is where the
      // incomplete reply was given.
      EXPECT_EQ(calls[2].Opts.ResumeSessionID, "s2");
    }
    EXPECT_EQ(r.Status, c.WantStatus);
    EXPECT_EQ(r.Error, c.WantError);
    EXPECT_EQ(r.Output, c.WantOutput);
    EXPECT_EQ(r.SessionID, c.WantSession);
    // Holds for each row: the repair's answer is protocol text and does not replace the reply
    // meant for the user.
    EXPECT_EQ(r.FinalResponse, "Done it.");
    auto acks = log.Get();
    ASSERT_EQ(acks.size(), 1u);
    if (c.WantStatus == "completed") {
      EXPECT_EQ(acks[0].Status, "APPLIED");
      EXPECT_EQ(acks[0].Reply, "Done it.");  // the reply is taken before the repair
      // One input token each from the main, guidance and repair turns makes 3, so a repair is
      // counted too.
      EXPECT_EQ(r.Usage.at("m").InputTokens, 3);
    } else {
      EXPECT_EQ(acks[0].Status, "FAILED");
      EXPECT_EQ(acks[0].Error, c.WantError);
    }
  }
}

TEST_F(ProvidersTest, CancelledTurnReturnsAtOnceAndSinkMayOutliveIt) {
  // Closing this channel later lets the held fake send its late messages, which gives the test
  // control over when streaming goes on.
  base::Chan<int> late(1);
  fake_->Add({.Messages = {Text("early")},
              .Hold = true,
              .Late = late,
              .LateMessages = {Text("late 1"), Text("late 2")}});
  base::Chan<Guidance> guidance(8);
  AckLog log;
  // Queued before the run starts, so it is waiting when the turn is cancelled.
  guidance.TrySend(log.Item(1, "never applied"));

  // Shared with the sink and locked, because the pump delivers events on its own thread after
  // `Execute` has returned and while the test goes on.
  struct SinkState {
    std::mutex Mu;
    std::vector<std::string> Contents;
  };
  auto state = std::make_shared<SinkState>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    // Lives in an inner block so that its destructor has finished before the contents are checked.
    // Without that, the late messages might not have arrived yet.
    auto b = Make();
    // Cancels once the turn has started; cancelling earlier could end the run before "early" was
    // streamed.
    std::thread canceller([&, started = fake_->Started] {
      started.Recv();
      cancel();
    });
    auto r = b->Execute(ctx, {.Prompt = "p",
                              .EventSink =
                                  [state](std::vector<ProviderEvent>&& events) {
                                    std::lock_guard lk(state->Mu);
                                    for (const ProviderEvent& e : events) {
                                      state->Contents.push_back(e.Content);
                                    }
                                  },
                              .Guidance = guidance});
    canceller.join();
    EXPECT_EQ(r.Status, "cancelled");
    EXPECT_EQ(r.Error, "context canceled");
    EXPECT_TRUE(log.Get().empty());  // a cancelled call acknowledges nothing
    // The backend goes on streaming after Execute has returned.
    late.Close();
    // Destroying the AgentBackend waits for the parked pump.
  }
  std::lock_guard lk(state->Mu);
  // The late texts are delivered in order and not dropped, although the caller already has its
  // cancelled result.
  EXPECT_THAT(state->Contents, ElementsAre("early", "late 1", "late 2"));
}

// The engine's sink can hold the last reference to the backend, so that a cancelled turn's pump
// ends the backend from its own thread when it finishes after everyone else let go.
TEST_F(ProvidersTest, APumpThatEndsTheBackendDoesNotJoinItself) {
  base::Chan<int> late(1);
  fake_->Add(
      {.Messages = {Text("early")}, .Hold = true, .Late = late, .LateMessages = {Text("late")}});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto b = Make();
  // Watches the backend without keeping it alive, so expiry means that its destructor has been
  // entered.
  const std::weak_ptr<AgentBackendImpl> weak = b;
  base::Chan<int> sunk(4);
  std::thread canceller([&, started = fake_->Started] {
    started.Recv();
    cancel();
  });
  // The sink owns a reference to the backend, which makes the running pump the one that keeps it
  // alive once the test lets go.
  auto r = b->Execute(ctx, {.Prompt = "p", .EventSink = [b, sunk](std::vector<ProviderEvent>&&) {
                              sunk.TrySend(1);
                            }});
  canceller.join();
  EXPECT_EQ(r.Status, "cancelled");
  b.reset();  // the pump's sink now holds the only reference
  late.Close();
  // Nothing can be joined here, since the backend ends on the pump's own thread. The 20 second
  // limit turns a backend that never goes away into a failed check instead of a test that hangs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(sunk.TryRecv(), 1);
}

TEST_F(ProvidersTest, CancelledWhileWaitingForSession) {
  // The key has 6 + 1 + 1 = 8 characters with the NUL byte. Holding it means the resume below can
  // get past the gate only by its cancelled context, and the prefix in the error shows that it
  // stopped there.
  auto held = gate_->Acquire(Context::Background(), std::string("claude\0s", 8));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = Make()->Resume(ctx, "s", {.Prompt = "p"});
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "provider session wait: context canceled");
  EXPECT_TRUE(fake_->Calls().empty());
  (*held)();
}

// Polls until the gate reports `n` references for the key, sleeping 1 ms between up to 10000
// tries, so it gives up after roughly ten seconds and returns false. Holders and waiters both
// count: 2 means that one run has the session and another is queued for it.
bool WaitForRefs(const KeyedSessionGate& gate, const std::string& key, int n) {
  for (int i = 0; i < 10000; ++i) {
    if (gate.Refs(key) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ProvidersTest, ResumesOfOneSessionRunOneAfterAnother) {
  // The first resume holds its turn until cancelled; a second resume of the same claude session
  // must wait for it, while a codex resume and a claude fork of the same id run meanwhile.
  auto [ctx1, cancel1] = Context::WithCancel(Context::Background());
  fake_->Add({.Hold = true});
  auto claude = Make("claude");
  auto first = std::async(std::launch::async,
                          [&, c = ctx1] { return claude->Resume(c, "s", {.Prompt = "1"}); });
  // Waits until the first turn is under way and thus holds the session. Without this the second
  // resume could get in first and take the held turn.
  ASSERT_TRUE(fake_->Started.Recv());

  auto second = std::async(std::launch::async, [&] {
    return claude->Resume(Context::Background(), "s", {.Prompt = "2"});
  });
  ASSERT_TRUE(WaitForRefs(*gate_, std::string("claude\0s", 8), 2));

  auto codex_backend = std::make_shared<ScriptedBackend>();
  codex_backend->Add({.Result = Completed("ok", "s")});
  // The factory may be null here because this run brings no environment of its own. The shared
  // gate is what makes the check meaningful: the same session id under another provider must be a
  // different key.
  auto codex = std::make_shared<AgentBackendImpl>("codex", codex_backend, AgentBackendConfig{},
                                                  nullptr, gate_);
  EXPECT_EQ(codex->Resume(Context::Background(), "s", {.Prompt = "c"}).Status, "completed");
  // Queued after the second resume is known to be waiting, so the fork is the run that takes it.
  fake_->Add({.Result = Completed("fork", "s-fork")});
  EXPECT_EQ(claude->Resume(Context::Background(), "s", {.Prompt = "f", .ForkSession = true}).Status,
            "completed");
  EXPECT_EQ(fake_->Calls().size(), 2u);  // first and the fork; the second still waits

  // Has to be queued before the cancel, because the second resume starts as soon as the first one
  // releases the session.
  fake_->Add({.Result = Completed("two", "s")});
  cancel1();
  EXPECT_EQ(first.get().Status, "cancelled");
  auto r2 = second.get();
  EXPECT_EQ(r2.Status, "completed");
  EXPECT_EQ(r2.Output, "two");
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Prompt, "2");
  // The gate keeps no entry for a session that is neither held nor awaited, so it does not grow
  // with the number of sessions seen.
  EXPECT_EQ(gate_->size(), 0u);
}

// Executable names are looked up by exact id, so "Kiro" falls through and names itself. In
// `MergeEnv` the second table wins, giving b=2. Resume failures are recognised regardless of case
// and surrounding blanks, but a text that merely mentions a missing source session is not one of
// them.
TEST(ProvidersHelpersTest, SmallRules) {
  EXPECT_EQ(DefaultExecutable("kiro"), "kiro-cli");
  EXPECT_EQ(DefaultExecutable("Kiro"), "Kiro");
  EXPECT_EQ(DefaultExecutable("antigravity"), "agy");
  EXPECT_EQ(MergeEnv({{"a", "1"}, {"b", "1"}}, {{"b", "2"}}),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(IsSessionResumeFailure("  Invalid Session Identifier "));
  EXPECT_FALSE(IsSessionResumeFailure("source session missing"));
  EXPECT_TRUE(IsExecutorScopedProviderFailure("agent_error.provider_network"));
  EXPECT_FALSE(IsExecutorScopedProviderFailure("agent_error.process_failure"));
}

// The type is not trimmed: " claude" with its leading space is unknown, and the message quotes it
// as given so that the space can be seen.
TEST(NewAgentBackendTest, Errors) {
  auto empty = NewAgentBackend("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "agent type is required");
  auto unknown = NewAgentBackend(" claude");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), StartsWith("unknown agent type: \" claude\""));
  auto ok = NewAgentBackend("claude");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Name(), "claude");
}

// A guidance turn's usage is added to the turn's: counts are the agent's own claims, so sums past
// the int64 range are held at its end.
TEST(MergeGuidanceUsage, AddsPerModelAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  TokenUsage big;
  big.InputTokens = kMax;
  big.OutputTokens = 1;
  TokenUsage small;
  small.InputTokens = 5;
  small.OutputTokens = 2;
  // For m1 the input counts are kMax + kMax, which would overflow, so the sum stays at kMax, while
  // the output count is a normal 1 + 1 = 2; clamping works per field. m2 and m3 occur on one side
  // only and pass through unchanged.
  auto merged = MergeGuidanceUsage({{"m1", big}, {"m2", small}}, {{"m1", big}, {"m3", small}});
  EXPECT_EQ(merged["m1"].InputTokens, kMax);
  EXPECT_EQ(merged["m1"].OutputTokens, 2);
  EXPECT_EQ(merged["m2"], small);
  EXPECT_EQ(merged["m3"], small);
}

}  // namespace
}  // namespace qv::agent::providers
