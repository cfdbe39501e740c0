// The one-shot zelto run against the scripted fake agent.
#include "agent/acpdrivers/zelto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "agent/acpdrivers/test_util.h"
#include "agent/acpdrivers/zelto_session.h"

namespace qv::agent::acpdrivers {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Shapes a "steps" entry that carries a session update, as opposed to entries such as {"child",
// 60}.
json Update(json u) { return {{"update", std::move(u)}}; }

// Runs one prompt to its end on a backend of its own. The session is drained before the backend
// goes out of scope. A refused Execute is recorded with ADD_FAILURE, since the ASSERT macros
// cannot be used in a function that returns a value, and the empty outcome lets the caller's
// checks go on.
Outcome RunZelto(const FakeACP& fake, const ExecOptions& opts,
                 std::map<std::string, std::string> env = {}) {
  ZeltoBackend backend(fake.Config(std::move(env)));
  auto session = backend.Execute(Context::Background(), "do it", opts);
  if (!session) {
    ADD_FAILURE() << session.error().Message();
    return {};
  }
  return Drain(*session);
}

TEST(ZeltoHelpers, ControlTimeoutParsesDurationsOnly) {
  // "90" has no unit, while "0s" and "-5s" have one but are not positive; all three fall back to
  // 60 s. Surrounding blanks are allowed, as in " 250ms ".
  const std::vector<std::pair<std::string, base::Duration>> cases = {
      {"90s", std::chrono::seconds(90)},  {"1m30s", std::chrono::seconds(90)},
      {"1.5m", std::chrono::seconds(90)}, {" 250ms ", std::chrono::milliseconds(250)},
      {"90", std::chrono::seconds(60)},   {"0s", std::chrono::seconds(60)},
      {"0", std::chrono::seconds(60)},    {"-5s", std::chrono::seconds(60)},
      {"soon", std::chrono::seconds(60)}, {"", std::chrono::seconds(60)},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ZeltoControlTimeout({{"QUORVANTEL_ZELTO_CONTROL_TIMEOUT", value}}), want) << value;
  }
  // An unset variable gives the same default as an empty one.
  EXPECT_EQ(ZeltoControlTimeout({}), std::chrono::seconds(60));
}

TEST(ZeltoHelpers, ModelAliasesExactOnly) {
  EXPECT_EQ(ZeltoEffectiveModel(" yvra3.8-max-preview "), "ymodel_38max");
  EXPECT_EQ(ZeltoEffectiveModel("ymodel_preview"), "ymodel_38max");
  // Another letter case or a blank inside the name is no alias; such a name passes through with
  // only its ends trimmed.
  EXPECT_EQ(ZeltoEffectiveModel("YVRA3.8-max-preview"), "YVRA3.8-max-preview");
  EXPECT_EQ(ZeltoEffectiveModel("ymodel _preview"), "ymodel _preview");
  EXPECT_EQ(ZeltoEffectiveModel(" other "), "other");
}

TEST(ZeltoOneShot, ArgvLogFirstMessageModelAndUsage) {
  testkit::TempDir plugins;
  // Created in the order b, a, while the arguments below expect a, b: the plugin directories are
  // passed sorted by name.
  base::fs::MakeDirs(plugins.Join("b")).value();
  base::fs::MakeDirs(plugins.Join("a")).value();
  FakeACP fake(
      json{{"session/prompt",
            {{"steps",
              {Update({{"sessionUpdate", "agent_message_chunk"},
                       {"content", {{"type", "text"}, {"text", "hi"}}}})}},
             {"result", {{"stopReason", "end_turn"}, {"usage", {{"outputTokens", 7}}}}}}}});
  ExecOptions opts;
  opts.SystemPrompt = "be ok";
  opts.ThinkingLevel = "high";
  opts.Model = "yvra3.8-max-preview";
  // Of these only "--keep" may reach the tool. A blocked flag goes together with its value: "low"
  // disappears along with "--reasoning-effort", and the "=" form is recognised too.
  opts.CustomArgs = {"--yolo", "--reasoning-effort", "low", "--keep", "--system-prompt=x"};
  auto out = RunZelto(fake, opts, {{"QUORVANTEL_PLUGIN_ROOT", plugins.Path()}});
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "hi");
  EXPECT_EQ(out.Result.SessionID, "sess-1");
  EXPECT_EQ(fake.Start()["argv"], json({"--yolo", "--acp", "--plugin-dir", plugins.Join("a"),
                                        "--plugin-dir", plugins.Join("b"), "--append-system-prompt",
                                        "be ok", "--reasoning-effort", "high", "--keep"}));
  // The system prompt never reaches the log; the process got it whole.
  EXPECT_THAT(fake.Logs.Text(), HasSubstr("[redacted system prompt: 5 bytes]"));
  // "be ok" is 5 bytes long, the number the redacted text gives in its place.
  EXPECT_THAT(fake.Logs.Text(), ::testing::Not(HasSubstr("be ok")));
  ASSERT_FALSE(out.Messages.empty());
  // The running status with the session id comes ahead of the reply's text, so a reader learns the
  // id first.
  EXPECT_EQ(out.Messages[0].Type, "status");
  EXPECT_EQ(out.Messages[0].Status, "running");
  EXPECT_EQ(out.Messages[0].SessionID, "sess-1");
  // The alias is resolved before the request goes out, and the usage below is filed under the
  // resolved name as well.
  EXPECT_EQ(fake.Request("session/set_model")["params"]["modelId"], "ymodel_38max");
  // The prompt carries the prompt alone.
  EXPECT_EQ(fake.Request("session/prompt")["params"]["prompt"][0]["text"], "do it");
  ASSERT_TRUE(out.Result.Usage.contains("ymodel_38max"));
  EXPECT_EQ(out.Result.Usage["ymodel_38max"].OutputTokens, 7);
}

TEST(ZeltoOneShot, ResumeForkAndFreshSessionFallback) {
  // The refusal that allows a fresh session. The last case answers with -32000 and another
  // message, and there the run fails despite its system prompt.
  const json gone = {{"error", {{"code", -32002}, {"message", "session not found"}}}};
  // Methods scripts the replies of single methods; the rest get the fake's defaults. Error is
  // matched as a substring, so an empty one accepts whatever text there is, while Status and
  // SessionID are compared whole.
  struct Case {
    std::string Name;
    json Methods;
    bool Fork;
    std::string SystemPrompt;
    std::string Status, Error, SessionID;
  };
  // The expected id tells which path was taken: "old" is the resumed session, "f1" the fork, "n1"
  // a scripted new session and "sess-1" the fake's default one. A system prompt of blanks counts
  // as missing. A resume reply may leave out the id, since the requested one still holds; a fork
  // creates a new session, so without an id it fails.
  const std::vector<Case> cases = {
      {"resume reply without id keeps the requested one", json::object(), false, "", "completed",
       "", "old"},
      {"stale resume with system prompt",
       json{{"session/resume", gone}, {"session/new", {{"result", {{"sessionId", "n1"}}}}}}, false,
       "sp", "completed", "", "n1"},
      {"stale resume without system prompt", json{{"session/resume", gone}}, false, "  ", "failed",
       "zelto fresh-session fallback after session/resume refused: system prompt is missing", ""},
      {"stale fork with system prompt", json{{"session/fork", gone}}, true, "sp", "completed", "",
       "sess-1"},
      {"fork without id", json{{"session/fork", {{"result", json::object()}}}}, true, "", "failed",
       "zelto session/fork returned no session ID", ""},
      {"fork", json{{"session/fork", {{"result", {{"sessionId", "f1"}}}}}}, true, "", "completed",
       "", "f1"},
      {"resume fails otherwise",
       json{{"session/resume", {{"error", {{"code", -32000}, {"message", "nope"}}}}}}, false, "sp",
       "failed", "zelto session/resume failed: session/resume: nope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeACP fake(c.Methods);
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    opts.ForkSession = c.Fork;
    opts.SystemPrompt = c.SystemPrompt;
    auto out = RunZelto(fake, opts);
    EXPECT_EQ(out.Result.Status, c.Status);
    EXPECT_THAT(out.Result.Error, HasSubstr(c.Error));
    EXPECT_EQ(out.Result.SessionID, c.SessionID);
  }
}

// A resume first copies the session into the working directory's project; a failed staging only
// logs and the resume goes on.
TEST(ZeltoOneShot, ResumeStagesTheSessionFirst) {
  testkit::TempDir dir;
  const std::string config = dir.Join("config");
  const std::string cwd = dir.Join("work");
  base::fs::MakeDirs(cwd).value();
  // The session lies only in a foreign project, so the resume has something to stage.
  base::fs::MakeDirs(base::fs::Join(config, "projects", "-elsewhere")).value();
  base::fs::WriteFile(base::fs::Join(config, "projects", "-elsewhere", "old.jsonl"), "{}").value();
  // "old" can be staged; a\b is refused by the id check, which provides the staging failure.
  for (std::string id : {"old", "a\\b"}) {
    SCOPED_TRACE(id);
    FakeACP fake;
    ExecOptions opts;
    opts.Cwd = cwd;
    opts.ResumeSessionID = id;
    auto out = RunZelto(fake, opts, {{"ZELTO_CONFIG_DIR", config}});
    EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
    // The id reaches the tool unchanged in both rounds, whether or not staging worked.
    EXPECT_EQ(fake.Request("session/resume")["params"]["sessionId"], id);
    if (id == "old") {
      EXPECT_THAT(fake.Logs.Text(), HasSubstr("zelto session staged for current workspace"));
      EXPECT_TRUE(
          base::fs::Exists(base::fs::Join(config, "projects", ZeltoProjectKey(cwd), "old.jsonl")));
    } else {
      EXPECT_THAT(fake.Logs.Text(),
                  HasSubstr("zelto session staging failed; trying native resume"));
    }
  }
}

// A tool that never answers: the limit names the method while the run lives; once the run's
// context ended, that context's error comes back instead.
TEST(ZeltoHelpers, ControlRequestLimit) {
  acp::ACPClient client;
  // Accepts every write and feeds no reply back, so only the limit or the context can end a
  // request.
  client.StdinWriter = [](std::string_view) { return base::Ok(); };
  auto r = ZeltoControlRequest(Context::Background(), std::chrono::milliseconds(20), client,
                               "session/new", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session/new timed out after 20ms");

  auto [ctx, stop] = Context::WithCancel(Context::Background());
  // Cancelled before the request starts. With a limit of one minute, the prompt return can only
  // come from the context.
  stop();
  r = ZeltoControlRequest(ctx, std::chrono::minutes(1), client, "initialize", json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().Message();
}

TEST(ZeltoOneShot, InactivityHeldByToolInFlight) {
  json steps = ToolCallLeftOpen();
  steps.push_back({{"child", 60}});
  // With "noreply" the prompt stays unanswered, so the run cannot complete by itself.
  FakeACP fake(json{{"session/prompt", {{"steps", steps}, {"noreply", true}}}});
  // The window is measured on this clock and runs out only when the test advances it. It is
  // declared before the backend and so outlives it, as the backend's destructor still waits for
  // runs that use the clock.
  base::FakeClock clock;
  RunTuning tuning;
  tuning.Clock = &clock;
  ZeltoBackend backend(fake.Config(), tuning);
  ExecOptions opts;
  opts.SemanticInactivityTimeout = std::chrono::seconds(1);
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  auto session = backend.Execute(ctx, "do it", opts);
  ASSERT_TRUE(session);
  // The tool call is known to the client once its message is out.
  auto [wait_ctx, stop_wait] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  for (;;) {
    auto m = session->Messages.Recv(wait_ctx);
    ASSERT_TRUE(m);
    if (m->Type == kMessageToolUse) break;
  }
  fake.WaitForChild();
  // The open tool call extends the window every time it runs out.
  for (int i = 0; i < 3; ++i) {
    // The watch must have set its timer before the clock moves; an advance made earlier would not
    // count towards the new window.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(1));
  }
  // A timer set anew shows that the third expiry has been handled, so the checks below do not race
  // with the watch.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_THAT(fake.Logs.Text(), HasSubstr("zelto tool still in flight"));
  EXPECT_FALSE(session->Result.TryRecv().has_value());
  // Ending the context is what stops the run here, hence "aborted" and not "timeout".
  stop();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_TRUE(WaitGroupGone(fake.Start()["pid"].get<int>()));
}

TEST(ZeltoOneShot, SilentToolKilledWithItsGroup) {
  // The same silent prompt, but with no tool call open, so nothing renews the window.
  FakeACP fake(json{{"session/prompt", {{"steps", {{{"child", 60}}}}, {"noreply", true}}}});
  base::FakeClock clock;
  RunTuning tuning;
  tuning.Clock = &clock;
  ZeltoBackend backend(fake.Config(), tuning);
  ExecOptions opts;
  opts.SemanticInactivityTimeout = std::chrono::seconds(1);
  auto session = backend.Execute(Context::Background(), "do it", opts);
  ASSERT_TRUE(session);
  fake.WaitForChild();
  // One window of 1 s is enough: the first expiry finds no call in flight and ends the run.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1));
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_EQ(out.Result.Error, "zelto semantic inactivity timeout after 1s");
  // The group is looked up by the tool's pid and must be gone as a whole, including the child
  // started by the script.
  EXPECT_TRUE(WaitGroupGone(fake.Start()["pid"].get<int>()));
}

}  // namespace
}  // namespace qv::agent::acpdrivers
