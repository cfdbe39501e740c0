// The ACP backends (hermes, kimi, traecli, kiro) against the scripted fake agent.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "agent/acpdrivers/test_util.h"
#include "agent/acpdrivers/hermes.h"
#include "agent/acpdrivers/kimi.h"
#include "agent/acpdrivers/kiro.h"
#include "agent/acpdrivers/traecli.h"

namespace qv::agent::acpdrivers {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::vector<std::string> kMembers = {"hermes", "kimi", "traecli", "kiro"};

// Any name other than the first three gives kiro, so a new member needs its own line here.
std::unique_ptr<Backend> Make(const std::string& name, Config cfg, RunTuning tuning = {}) {
  if (name == "hermes") return std::make_unique<HermesBackend>(std::move(cfg), tuning);
  if (name == "kimi") return std::make_unique<KimiBackend>(std::move(cfg), tuning);
  if (name == "traecli") return std::make_unique<TraecliBackend>(std::move(cfg), tuning);
  return std::make_unique<KiroBackend>(std::move(cfg), tuning);
}

// Runs one whole session: builds the backend against the fake, executes the fixed prompt "do it"
// and drains the session to its outcome. A refused start is recorded as a test failure and gives
// an empty Outcome, so the caller's checks still run.
Outcome RunMember(const std::string& name, const FakeACP& fake, const ExecOptions& opts,
                  RunTuning tuning = {}, std::map<std::string, std::string> env = {}) {
  auto backend = Make(name, fake.Config(std::move(env)), tuning);
  auto session = backend->Execute(Context::Background(), "do it", opts);
  if (!session) {
    ADD_FAILURE() << name << ": " << session.error().Message();
    return {};
  }
  return Drain(*session);
}

json Update(json u) { return {{"update", std::move(u)}}; }
json Chunk(const std::string& text) {
  return Update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// Scripts one plain turn per member and compares what the fake recorded: its arguments, its
// environment and the request lines in order. The model name has blanks around it to show where
// trimming happens: the requests carry " m1 " untouched, and the usage key is trimmed except for
// kimi.
TEST(ACPDriver, RequestLinesArgvAndEnvironmentPerMember) {
  struct Case {
    std::string Name;
    std::vector<std::string> Argv;
    bool ModelInNew;
    std::string PromptText;
    std::string UsageKey;
  };
  // The members get the same custom arguments. The repeated "acp" is dropped for each of them, and
  // traecli also loses both spellings of the permission mode, the joined "--permission-mode=x" and
  // the two-word form together with its value "y".
  const std::vector<Case> cases = {
      {"hermes",
       {"acp", "--permission-mode=x", "keep", "--permission-mode", "y"},
       true,
       "do it",
       "m1"},
      {"kimi",
       {"acp", "--permission-mode=x", "keep", "--permission-mode", "y"},
       false,
       "SYS\n\n---\n\ndo it",
       " m1 "},
      {"traecli", {"acp", "serve", "--yolo", "keep"}, false, "SYS\n\n---\n\ndo it", "m1"},
      {"kiro",
       {"acp", "--trust-all-tools", "--permission-mode=x", "keep", "--permission-mode", "y"},
       false,
       "SYS\n\n---\n\ndo it",
       "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeACP fake(
        json{{"session/prompt",
              {{"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 5}}}}}}}});
    ExecOptions opts;
    opts.Model = " m1 ";
    opts.SystemPrompt = "SYS";
    opts.CustomArgs = {"acp", "--permission-mode=x", "keep", "--permission-mode", "y"};
    // The configured 0 must lose to hermes's own HERMES_YOLO_MODE=1 and reach the other members
    // unchanged.
    auto out = RunMember(c.Name, fake, opts, {}, {{"HERMES_YOLO_MODE", "0"}});
    EXPECT_EQ(out.Results, 1);
    EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
    EXPECT_EQ(out.Result.SessionID, "sess-1");
    EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{c.UsageKey, {5, 0, 0, 0}}}));

    json start = fake.Start();
    EXPECT_EQ(start["argv"], json(c.Argv));
    EXPECT_EQ(start["env"]["HERMES_YOLO_MODE"], c.Name == "hermes" ? "1" : "0");
    auto lines = fake.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // Request ids count up from 0 without gaps, so a line's index is also its id.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["id"], i);
    EXPECT_EQ(lines[0], json::parse(R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{
        "clientCapabilities":{},"clientInfo":{"name":"quorvantel-agent-sdk","version":"0.2.0"},
        "protocolVersion":1}})"));
    json new_params = {{"cwd", "."}, {"mcpServers", json::array()}};
    // hermes names the model twice, here and in session/set_model; the others name it only in the
    // latter.
    if (c.ModelInNew) new_params["model"] = " m1 ";
    EXPECT_EQ(lines[1]["method"], "session/new");
    EXPECT_EQ(lines[1]["params"], new_params);
    EXPECT_EQ(lines[2]["method"], "session/set_model");
    EXPECT_EQ(lines[2]["params"], (json{{"modelId", " m1 "}, {"sessionId", "sess-1"}}));
    json block = json::array({{{"type", "text"}, {"text", c.PromptText}}});
    json prompt_params = {{"sessionId", "sess-1"}, {"prompt", block}};
    if (c.Name == "kiro") prompt_params["content"] = block;
    EXPECT_EQ(lines[3]["method"], "session/prompt");
    EXPECT_EQ(lines[3]["params"], prompt_params);
  }
}

// The method depends on the member: hermes and kimi resume, traecli and kiro load. The agent
// answers with "other" instead of the requested "old", and the run has to carry on under the new
// id, both in the prompt request and in the result, with a warning in the log.
TEST(ACPDriver, ResumeRequestsAndMcpServers) {
  for (const auto& name : kMembers) {
    SCOPED_TRACE(name);
    const std::string method =
        name == "hermes" || name == "kimi" ? "session/resume" : "session/load";
    FakeACP fake(json{{method, {{"result", {{"sessionId", "other"}}}}}});
    ExecOptions opts;
    opts.Cwd = "/tmp";
    opts.ResumeSessionID = "old";
    opts.McpConfig = R"({"mcpServers":{"docs":{"type":"http","url":"https://d.example/mcp"},
                                       "fs":{"command":"mcp-fs"}}})";
    auto out = RunMember(name, fake, opts);
    EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
    EXPECT_EQ(out.Result.SessionID, "other");
    json req = fake.Request(method);
    // The agent advertised no remote transport: only the command server stays.
    EXPECT_EQ(req["params"], json::parse(R"({"cwd":"/tmp","sessionId":"old","mcpServers":[
        {"name":"fs","command":"mcp-fs","args":[],"env":[]}]})"));
    EXPECT_EQ(fake.Request("session/prompt")["params"]["sessionId"], "other");
    EXPECT_TRUE(fake.Logs.Records().Has(
        base::log::Level::kWarn,
        "agent returned a different session id on resume \u2014 original was likely lost; "
        "continuing with the new id"));
  }
}

// Token counts arrive twice, once streamed and once with the prompt's reply, under different names
// for the cache counts, and each member merges them by its own rule.
TEST(ACPDriver, UsageMergeAndModelKeys) {
  json methods = {
      {"session/new",
       {{"result", {{"sessionId", "sess-1"}, {"models", {{"currentModelId", " cur "}}}}}}},
      {"session/prompt",
       {{"steps",
         {Update({{"sessionUpdate", "usage_update"},
                  {"usage",
                   {{"inputTokens", 100},
                    {"outputTokens", 10},
                    {"cachedReadTokens", 7},
                    {"cachedWriteTokens", 3}}}})}},
        {"result",
         {{"stopReason", "end_turn"},
          {"usage",
           {{"inputTokens", 100},
            {"outputTokens", 20},
            {"cacheReadTokens", 1},
            {"cacheWriteTokens", 2}}}}}}}};
  // hermes takes the reply's numbers. kimi adds input and output (100+100, 10+20) but keeps the
  // streamed cache counts 7 and 3. traecli also adds cache reads (7+1=8), and kiro adds cache
  // writes as well (3+2=5). The blanks around " cur " are trimmed, while kimi files its usage
  // under "unknown".
  const std::map<std::string, std::pair<std::string, TokenUsage>> want = {
      {"hermes", {"cur", {100, 20, 1, 2}}},
      {"kimi", {"unknown", {200, 30, 7, 3}}},
      {"traecli", {"cur", {200, 30, 8, 3}}},
      {"kiro", {"cur", {200, 30, 8, 5}}},
  };
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    FakeACP fake(methods);
    auto out = RunMember(name, fake, {});
    EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{w.first, w.second}}));
  }

  // For hermes, a usage report of zero leaves no entry at all, rather than an entry of zeros.
  FakeACP zero(json{{"session/prompt",
                     {{"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 0}}}}}}}});
  EXPECT_TRUE(RunMember("hermes", zero, {}).Result.Usage.empty());
}

// What a resumed session replays before the prompt reaches hermes, traecli and kiro nowhere;
// kimi passes it on, and its replayed turn_end decides the outcome.
TEST(ACPDriver, GateDropsReplayedHistory) {
  for (const auto& name : kMembers) {
    SCOPED_TRACE(name);
    const std::string method =
        name == "hermes" || name == "kimi" ? "session/resume" : "session/load";
    // The replay carries text as well as a turn_end, so a leak would show twice: "old " in the
    // output and a cancelled turn as the outcome.
    FakeACP fake(json{
        {method,
         {{"steps",
           {Chunk("old "), Update({{"sessionUpdate", "turn_end"}, {"stopReason", "cancelled"}})}},
          {"result", json::object()}}},
        {"session/prompt", {{"steps", {Chunk("new")}}, {"result", {{"stopReason", "end_turn"}}}}}});
    ExecOptions opts;
    opts.ResumeSessionID = "s0";
    auto out = RunMember(name, fake, opts);
    if (name == "kimi") {
      EXPECT_EQ(out.Result.Status, "aborted");
      EXPECT_EQ(out.Result.Error, "kimi cancelled the prompt");
      EXPECT_EQ(out.Result.Output, "old new");
      EXPECT_EQ(OfType(out.Messages, "text").size(), 2u);
    } else {
      EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
      EXPECT_EQ(out.Result.Output, "new");
      ASSERT_EQ(out.Messages.size(), 1u);
      // The reply to the resume names no session, so the requested "s0" stays in force.
      EXPECT_EQ(out.Messages[0].SessionID, "s0");
    }
  }
}

TEST(ACPDriver, StopReasons) {
  struct Case {
    json Steps;
    std::string Stop;
    std::string Status;
  };
  // The match is exact: "cancelled" aborts the run, while the spelling "canceled" counts as a
  // normal end.
  const std::vector<Case> cases = {
      {json::array(), "cancelled", "aborted"},
      {json::array(), "canceled", "completed"},
      // A turn_end before the prompt's reply wins.
      {json::array({Update({{"sessionUpdate", "turn_end"}, {"stopReason", "cancelled"}})}),
       "end_turn", "aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stop);
    FakeACP fake(
        json{{"session/prompt", {{"steps", c.Steps}, {"result", {{"stopReason", c.Stop}}}}}});
    auto out = RunMember("traecli", fake, {});
    EXPECT_EQ(out.Result.Status, c.Status);
    EXPECT_EQ(out.Result.Error, c.Status == "aborted" ? "traecli cancelled the prompt" : "");
  }
}

// Each case fails the run at one step and checks the error text and the session ID left in the
// result. The ID is kept while the session may still exist ("sess-1", "s0") and is empty when no
// session was opened or the agent says the resumed one is gone.
TEST(ACPDriver, FailuresAndTheSessionID) {
  // Both errors say that the session is gone, but with different codes and wording, so detection
  // cannot rest on a single code.
  const json not_found = {
      {"code", -32603}, {"message", "Internal error"}, {"data", "Session not found: s0"}};
  const json resource_not_found = {
      {"code", -32002}, {"message", "Resource not found"}, {"data", "session s0 not found"}};
  struct Case {
    std::string Label;
    json Methods;
    bool Resume;
    std::string Model;
    std::string Error;
    std::string Session;
  };
  // The same set_model error is judged by context: on a new session the result keeps "sess-1", on
  // a resumed one the ID is emptied.
  const std::vector<Case> cases = {
      {"initialize",
       {{"initialize", {{"error", {{"code", -32000}, {"message", "boom"}}}}}},
       false,
       "",
       "hermes initialize failed: initialize: boom (code=-32000)",
       ""},
      {"resume",
       {{"session/resume", {{"error", not_found}}}},
       true,
       "",
       "hermes session/resume failed: session/resume: Internal error (code=-32603, "
       "data=Session not found: s0)",
       ""},
      {"new without id",
       {{"session/new", {{"result", json::object()}}}},
       false,
       "",
       "hermes session/new returned no session ID",
       ""},
      {"set_model on a new session",
       {{"session/set_model", {{"error", not_found}}}},
       false,
       "m",
       "hermes could not switch to model \"m\": session/set_model: Internal error (code=-32603, "
       "data=Session not found: s0)",
       "sess-1"},
      {"set_model on a gone session",
       {{"session/set_model", {{"error", not_found}}}},
       true,
       "m",
       "",
       ""},
      {"prompt on a gone session",
       {{"session/prompt", {{"error", resource_not_found}}}},
       true,
       "",
       "hermes session/prompt failed: session/prompt: Resource not found (code=-32002, "
       "data=session s0 not found)",
       ""},
      {"prompt failing otherwise",
       {{"session/prompt", {{"error", {{"code", 1}, {"message", "x"}}}}}},
       true,
       "",
       "hermes session/prompt failed: session/prompt: x (code=1)",
       "s0"},
      {"tool exits during the prompt",
       {{"session/prompt", {{"steps", {{{"exit", 4}}}}}}},
       false,
       "",
       "hermes session/prompt failed: hermes process exited",
       "sess-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    FakeACP fake(c.Methods);
    ExecOptions opts;
    if (c.Resume) opts.ResumeSessionID = "s0";
    opts.Model = c.Model;
    auto out = RunMember("hermes", fake, opts);
    EXPECT_EQ(out.Results, 1);
    EXPECT_EQ(out.Result.Status, "failed");
    // An empty expected error means the text goes unchecked, not that the run reports none.
    if (!c.Error.empty()) {
      EXPECT_EQ(out.Result.Error, c.Error);
    }
    EXPECT_EQ(out.Result.SessionID, c.Session);
    EXPECT_TRUE(out.Result.Output.empty());
  }
}

// The prompt ends normally with end_turn, yet the error line on stderr turns the run into a
// failure. The message keeps only what follows the "[ERROR] Error:" prefix, and the text already
// streamed stays in the output.
TEST(ACPDriver, ProviderErrorOnStderrFailsACompletedRun) {
  FakeACP fake(
      json{{"session/prompt",
            {{"steps", {Chunk("partial"), {{"stderr", "\u274c [ERROR] Error: quota exhausted\n"}}}},
             {"result", {{"stopReason", "end_turn"}}}}}});
  auto out = RunMember("kimi", fake, {});
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "kimi provider error: quota exhausted");
  EXPECT_EQ(out.Result.Output, "partial");
}

// Four unusable lines come first: text that is not JSON, 100000 open brackets, a number beyond the
// range of a double, and an update whose fields have the wrong types. The run has to get past them
// and still handle the permission request and the tool call that follow.
TEST(ACPDriver, ToolNamesPermissionAnswersAndHostileLines) {
  FakeACP fake(json{
      {"session/prompt",
       {{"steps",
         {{{"raw", "not json"}},
          {{"raw", std::string(100000, '[')}},
          {{"raw", R"({"jsonrpc":"2.0","id":1e400,"result":{}})"}},
          {{"raw",
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":5,"update":[]}})"}},
          {{"request",
            {{"id", 0},
             {"method", "session/request_permission"},
             {"params",
              {{"options",
                {{{"optionId", "reject"}, {"kind", "reject_once"}},
                 {{"optionId", "proceed_once"}, {"kind", "allow_once"}},
                 {{"optionId", "proceed_always"}, {"kind", "allow_always"}}}}}}}}},
          Update({{"sessionUpdate", "tool_call"},
                  {"toolCallId", "c1"},
                  {"title", "Read file: /a"},
                  {"rawInput", json::object()}}),
          Update({{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", "c1"},
                  {"status", "in_progress"},
                  {"rawInput", {{"path", "/a"}}}}),
          Update({{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", "c1"},
                  {"status", "completed"},
                  {"rawOutput", "text"}})}},
        {"result", {{"stopReason", "end_turn"}}}}}});
  auto out = RunMember("kimi", fake, {});
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  auto uses = OfType(out.Messages, "tool-use");
  // The tool_call came with empty input and the path only with the in_progress update, yet there
  // is a single tool-use message, and it carries the later input.
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0].Tool, "read_file");
  EXPECT_EQ(uses[0].Input, (json{{"path", "/a"}}));
  ASSERT_EQ(OfType(out.Messages, "tool-result").size(), 1u);
  json answer;
  for (const auto& l : fake.Lines()) {
    if (l.contains("result") && l["result"].contains("outcome")) answer = l;
  }
  // The agent's request has id 0, the same number as the client's own initialize, so ids of the
  // two directions must be kept apart.
  EXPECT_EQ(answer["id"], 0);
  // The options are listed as reject, once, always; the answer names the lasting grant by its
  // option ID, not the first entry.
  EXPECT_EQ(answer["result"]["outcome"]["optionId"], "proceed_always");
}

// Runs a prompt that gets no reply and starts a helper child, then ends it once by the deadline
// and once by the caller's cancel. Both ways must yield exactly one result and leave no process of
// the group behind.
TEST(ACPDriver, DeadlineAndCancellation) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    FakeACP fake(json{
        {"session/prompt", {{"steps", {Chunk("working"), {{"child", 60}}}}, {"noreply", true}}}});
    base::FakeClock clock;
    RunTuning tuning;
    // With the fake clock the 90-minute deadline passes in one step, without real waiting.
    tuning.Clock = &clock;
    auto backend = Make("hermes", fake.Config(), tuning);
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    ExecOptions opts;
    opts.Timeout = std::chrono::minutes(90);
    auto session = backend->Execute(ctx, "do it", opts);
    ASSERT_TRUE(session);
    // A first message shows that the prompt is under way, so the cancel or the clock step below
    // hits a running turn.
    auto first = session->Messages.Recv();
    ASSERT_TRUE(first);
    // The helper child has started once its pid is on record.
    for (int i = 0; i < 500 && !base::fs::Exists(fake.Record() + ".child"); ++i) {
      // This waits in real time, for about 5 seconds at most (500 times 10 ms), since the fake
      // clock does not drive the child process.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cancel) {
      stop();
    } else {
      clock.Advance(opts.Timeout);
    }
    auto out = Drain(*session);
    EXPECT_EQ(out.Results, 1);
    EXPECT_EQ(out.Result.Status, cancel ? "aborted" : "timeout");
    EXPECT_EQ(out.Result.Error, cancel ? "execution cancelled" : "hermes timed out after 1h30m0s");
    EXPECT_EQ(out.Result.SessionID, "sess-1");
    EXPECT_TRUE(WaitGroupGone(fake.Start()["pid"].get<int>()));
  }
}

// A tool that ignores the end of its input and leaves a child holding its output: an early
// failure still ends the run at once, child and all.
TEST(ACPDriver, EarlyFailureKillsTheWholeGroup) {
  FakeACP fake(
      json{{"initialize",
            {{"steps", {{{"child", 60}}}}, {"error", {{"code", -32000}, {"message", "no"}}}}},
           {"session/new", {{"steps", {{{"ignore_input", true}}}}}}});
  auto out = RunMember("traecli", fake, {});
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "traecli initialize failed: initialize: no (code=-32000)");
  EXPECT_TRUE(WaitGroupGone(fake.Start()["pid"].get<int>()));
}

TEST(ACPDriver, LineOverTheLimitEndsTheRunClearly) {
  FakeACP fake(
      json{{"session/prompt", {{"steps", {{{"big_line", 5000}}, {{"ignore_input", true}}}}}}});
  RunTuning tuning;
  // The lowered limit lets a line of 5000 trip it, so the test needs no huge output.
  tuning.MaxLine = 4096;
  auto out = RunMember("kiro", fake, {}, tuning);
  EXPECT_EQ(out.Result.Status, "failed");
  // The expected text says 10 MiB although the limit here is 4096: the wording does not follow the
  // tuning.
  EXPECT_EQ(out.Result.Error,
            "kiro session/prompt failed: kiro process exited: output line longer than 10 MiB");
}

// Both refusals come back from Execute itself as an error in place of a session, unlike the
// failures above, which start a session and report through its result.
TEST(ACPDriver, NotFoundAndBadMcpConfigStartNothing) {
  FakeACP fake;
  Config cfg = fake.Config();
  cfg.ExecutablePath = "/nonexistent/hermes";
  HermesBackend missing(cfg);
  auto r = missing.Execute(Context::Background(), "x", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("hermes executable not found at \"/nonexistent/hermes\""));

  KiroBackend kiro(fake.Config());
  ExecOptions opts;
  opts.McpConfig = "{not json";
  auto bad = kiro.Execute(Context::Background(), "x", opts);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("kiro: invalid mcp_config: parse mcp_config json"));
}

TEST(TraecliMessageStream, DropsEverythingOnceClosed) {
  // The channel has room for two messages, so the second Send would have fit: it is dropped
  // because the stream is closed, not because the channel is full. The second Recv then finds the
  // channel closed and empty.
  base::Chan<Message> ch(2);
  TraecliMessageStream s([ch](Message m) { ch.TrySend(std::move(m)); }, [ch] { ch.Close(); });
  s.Send(Message{.Type = "text"});
  s.Close();
  s.Send(Message{.Type = "text"});
  s.Close();
  EXPECT_TRUE(ch.Recv());
  EXPECT_FALSE(ch.Recv());
}

TEST(KimiToolNameFromTitle, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Read file: /a/b", "read_file"},
      {"  Run Command  ", "terminal"},
      {"Web Search: weather", "web_search"},
      {": x", ":_x"},
      {"Apply Diff", "apply_diff"},
      {"   ", ""},
      {"read_file", "read_file"},
      {"write_file", "write_file"},
      {"read files", "read_files"},
      {"TODO", "todo_write"},
      {"todo list", "todo_list"},
      {"Code", "code"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(KimiToolNameFromTitle(in), want) << in;
}

}  // namespace
}  // namespace qv::agent::acpdrivers
