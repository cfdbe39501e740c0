/*
 * Runs CodexBackend end to end against a scripted app-server, whose scenario is picked through an
 * environment variable, and compares the outcome, the recorded traffic, the log and files on disk.
 * Tests adjust the fixture's Cfg before a backend is built from it; Execute then starts the
 * session, and Drain collects its messages and result. Watchdog tests put in a fake clock and go
 * through RunWatched, which moves time from the test's own thread. The last test calls the window
 * and text helpers directly, with no process behind them.
 */
#include "agent/codex/codex.h"
#include "agent/codex/codex_config.h"

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::codex {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using namespace std::chrono_literals;

const std::string kFake =
    std::string(QV_SOURCE_DIR) + "/tests/fixtures/codex/fake_codex_app_server.py";

struct Fixture {
  explicit Fixture(std::string scenario, base::Clock* clock = nullptr) {
    Tuning.Clock = clock;
    Tuning.Grace = 200ms;
    Cfg.ExecutablePath = kFake;
    Cfg.Env["FAKE_CODEX_SCENARIO"] = std::move(scenario);
    // Recorded() reads this same path, so the two must change together.
    Cfg.Env["FAKE_CODEX_RECORD"] = Dir.Join("record.jsonl");
    Cfg.Logger = Log.Logger();
  }
  // Builds a new backend from the present Cfg and Tuning, so edits made before the call take
  // effect. The drain ends before the backend goes out of scope.
  Outcome Run(const ExecOptions& opts = {}, const Context& ctx = Context::Background()) {
    CodexBackend b(Cfg, Tuning);
    auto s = b.Execute(ctx, "do it", opts);
    EXPECT_TRUE(s) << s.error().Message();
    return Drain(*s);
  }
  // Trimming drops the final newline, which would otherwise split off an empty last entry. An
  // unreadable file gives an empty list, so check the size before indexing.
  std::vector<std::string> Recorded() {
    auto text = fs::ReadFile(Dir.Join("record.jsonl"));
    return text ? base::text::Split(base::text::TrimSpace(*text), "\n")
                : std::vector<std::string>{};
  }
  // Members are destroyed in reverse order: Cfg, which holds a logger taken from Log, goes before
  // Log, and the directory goes last.
  testkit::TempDir Dir;
  CapturingLogger Log;
  Config Cfg;
  RunTuning Tuning;
};

TEST(CodexRun, CompletesWithWireBytesArgsAndConfig) {
  Fixture f("complete");
  const std::string home = f.Dir.Join("home");
  ASSERT_TRUE(fs::MakeDirs(home));
  // Seeds a server table of the user's own. The exact comparison of the file further down shows
  // that the managed block replaces this table and is not appended to it.
  ASSERT_TRUE(fs::WriteFile(home + "/config.toml", "[mcp_servers.user]\ncommand = \"u\"\n"));
  f.Cfg.Env["CODEX_HOME"] = home;
  ExecOptions opts;
  opts.ThinkingLevel = "high";
  opts.ExtraArgs = {"--listen", "tcp://x", "-c", "mcp_servers.a.command=x"};
  // These arguments must get through: the shell-style quotes around --model=o3 are removed, and a
  // -c override for a key other than mcp_servers is kept.
  opts.CustomArgs = {"'--model=o3'", "-c", "model=x"};
  opts.McpConfig = R"({"mcpServers":{"docs":{"command":"d"}}})";
  opts.Model = "o3";
  auto out = f.Run(opts);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "Hello");  // the other thread's "decoy" is not ours
  EXPECT_EQ(out.Result.SessionID, "thr-new");
  ASSERT_EQ(out.Result.Usage.count("o3"), 1u);
  EXPECT_EQ(out.Result.Usage["o3"], (TokenUsage{1300, 80, 300, 0}));

  auto rec = f.Recorded();
  // Guards the indexing of rec[0] to rec[5]; further recorded lines are allowed.
  ASSERT_GE(rec.size(), 6u);
  // This and the wire lines below are compared as text, so key order and spacing count, not just
  // the JSON values.
  EXPECT_EQ(rec[0],
            R"({"argv": ["app-server", "--listen", "stdio://", "--model=o3", "-c", "model=x"]})");
  EXPECT_EQ(
      rec[1],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"quorvantel-agent-sdk","title":"QuorVantel Agent SDK","version":"0.2.0"}}})");
  EXPECT_EQ(rec[2], R"({"jsonrpc":"2.0","method":"initialized"})");
  // Only a fragment is compared. A thread request carries the effort inside config, while
  // turn/start below has it at the top level; ApplyCodexReasoningEffort makes that choice.
  EXPECT_NE(rec[3].find(R"("config":{"model_reasoning_effort":"high"})"), std::string::npos)
      << rec[3];
  // The id is 3 because initialize took 1 and thread/start took 2, while the initialized
  // notification has none. A thread name would put a thread/name/set request in between and shift
  // this number.
  EXPECT_EQ(
      rec[4],
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"effort":"high","input":[{"text":"do it","type":"text"}],"threadId":"thr-new"}})");
  // Our answer to a request sent by the fake. Its id is 0, which must be echoed as a real id and
  // not taken for a missing one.
  EXPECT_EQ(rec[5], R"({"id":0,"jsonrpc":"2.0","result":{"decision":"approved"}})");

  auto toml = fs::ReadFile(home + "/config.toml");
  ASSERT_TRUE(toml);
  EXPECT_EQ(*toml, std::string(kCodexMcpBlockBegin) + "\n[mcp_servers.docs]\ncommand = \"d\"\n" +
                       std::string(kCodexMcpBlockEnd) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((home + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// These failures come back as the error of Execute itself, so there is no session to drain. After
// each change to Cfg a new backend is built.
TEST(CodexRun, PreStartErrors) {
  Fixture f("complete");
  ExecOptions opts;
  // An empty server map still counts as a set configuration and so needs a home, unlike the JSON
  // null tried next.
  opts.McpConfig = R"({"mcpServers":{}})";
  CodexBackend b(f.Cfg, f.Tuning);
  auto s = b.Execute(Context::Background(), "p", opts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply "
            "managed MCP");
  opts.McpConfig = "null";  // no home needed, nothing touched
  auto ok = b.Execute(Context::Background(), "p", opts);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Drain(*ok).Result.Status, "completed");

  // The home directory does not exist and is not created on demand, so writing config.toml is what
  // fails.
  f.Cfg.Env["CODEX_HOME"] = f.Dir.Join("missing");
  opts.McpConfig = R"({"mcpServers":{"a":{"command":"c"}}})";
  CodexBackend b2(f.Cfg, f.Tuning);
  s = b2.Execute(Context::Background(), "p", opts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("apply codex mcp_config: write config.toml: "));

  f.Cfg.ExecutablePath = f.Dir.Join("nope");
  CodexBackend b3(f.Cfg, f.Tuning);
  // Cfg still names the missing home, but empty options carry no MCP configuration, so the
  // executable lookup is the error that shows.
  s = b3.Execute(Context::Background(), "p", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("codex executable not found at "));
}

// Runs one scenario per row and checks how it ends. An empty Error prefix matches any text, so
// those rows rest on status and output.
TEST(CodexRun, Endings) {
  struct Case {
    const char* Scenario;
    const char* Status;
    const char* Error;  // prefix
    const char* Output;
  } cases[] = {
      {"failed", "failed", "model overloaded", "Hello"},
      {"done_before_reply", "completed", "", ""},
      {"exit_early", "failed", "codex process exited; codex stderr: boom: model refused", ""},
      {"long_line", "failed", "codex process exited: output line longer than 10 MiB", ""},
      {"legacy", "completed", "", "legacy answer"},
      {"ignore_eof", "completed", "", "Hello"},
  };
  for (const auto& c : cases) {
    // A new fixture per row keeps the log and the record file of one scenario out of the next.
    Fixture f(c.Scenario);
    auto out = f.Run();
    EXPECT_EQ(out.Results, 1) << c.Scenario;
    EXPECT_EQ(out.Result.Status, c.Status) << c.Scenario << ": " << out.Result.Error;
    EXPECT_TRUE(out.Result.Error.starts_with(c.Error)) << c.Scenario << ": " << out.Result.Error;
    EXPECT_EQ(out.Result.Output, c.Output) << c.Scenario;
    if (std::string(c.Scenario) == "legacy") {
      // No model was requested or reported here, so the usage is filed under "unknown". If the key
      // were missing, operator[] would insert zeros and the comparison would fail.
      EXPECT_EQ(out.Result.Usage["unknown"], (TokenUsage{200, 50, 800, 0}));
    }
    // Having to force the shutdown is logged as a warning but does not change the completed
    // status.
    if (std::string(c.Scenario) == "ignore_eof") {
      EXPECT_TRUE(f.Log.Records().Has(base::log::Level::kWarn,
                                      "codex did not close stdout after stdin EOF; forcing "
                                      "shutdown"));
    }
  }
}

TEST(CodexRun, GrandchildIsKilled) {
  Fixture f("grandchild");
  f.Cfg.Env["FAKE_CODEX_GRANDCHILD"] = f.Dir.Join("gc.pid");
  auto out = f.Run();
  EXPECT_EQ(out.Result.Status, "completed");
  auto pid = fs::ReadFile(f.Dir.Join("gc.pid"));
  ASSERT_TRUE(pid);
  const int gc = std::stoi(*pid);
  bool gone = false;
  // Polls for up to 500 rounds of 10 ms, about 5 s, since the kill need not have taken effect when
  // the result arrives.
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string s = ProcStat(std::to_string(gc));
    // An empty stat text means the process is gone. In the stat line the state follows the
    // command's closing parenthesis, so ") Z" marks a zombie: already dead, just not reaped yet.
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(CodexRun, GuidanceHeldUntilTheTurnIsKnown) {
  Fixture f("steer");
  ExecOptions opts;
  // The buffer lets TrySend below succeed although nothing receives from the channel yet.
  opts.Guidance.emplace(4);
  std::mutex mu;
  std::vector<std::string> acks;
  Guidance g;
  g.ID = 7;
  g.Content = "look again";
  g.Ack = [&](const std::string& status, const std::string& err) {
    // The lock covers acks made from another thread; the test reads the list without it once Run
    // has drained the session.
    std::lock_guard lk(mu);
    acks.push_back(status + "|" + err);
  };
  opts.Guidance->TrySend(g);  // before the run even started
  auto out = f.Run(opts);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(out.Result.Output, "steered: look again");
  // Comparing the whole list also proves there was exactly one ack. Nothing after the bar means
  // the error text was empty.
  EXPECT_EQ(acks, std::vector<std::string>{"APPLIED|"});
  bool applied = false;
  for (const auto& m : out.Messages) applied |= m.Status == "guidance_applied";
  EXPECT_TRUE(applied);
}

// SteerTurn needs the ID of the turn it expects, so guidance cannot be sent while that ID is
// unknown. It must still be acknowledged once, as FAILED, and the run itself stays completed.
TEST(CodexRun, GuidanceWithoutATurnIdFailsAtTheEnd) {
  Fixture f("no_turn_id");
  ExecOptions opts;
  opts.Guidance.emplace(4);
  std::mutex mu;
  std::vector<std::string> acks;
  Guidance g;
  g.Content = "x";
  g.Ack = [&](const std::string& status, const std::string& err) {
    std::lock_guard lk(mu);
    acks.push_back(status + "|" + err);
  };
  opts.Guidance->TrySend(g);
  auto out = f.Run(opts);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  EXPECT_EQ(acks,
            std::vector<std::string>{"FAILED|codex turn ended before guidance could be applied"});
}

TEST(CodexRun, CancelAborts) {
  Fixture f("hang");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CodexBackend b(f.Cfg, f.Tuning);
  auto s = b.Execute(ctx, "p", {});
  ASSERT_TRUE(s);
  auto first = s->Messages.Recv();  // the turn is running
  ASSERT_TRUE(first);
  cancel();
  // The message received above is already consumed and is not part of this outcome.
  auto out = Drain(*s);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_EQ(out.Result.Error, "execution cancelled");
}

// Whether a watchdog of the run fired (it logs its warning before the diagnostic's version probe).
bool WatchdogFired(Fixture& f) {
  const auto& rec = f.Log.Records();
  return rec.Has(base::log::Level::kWarn, "codex semantic inactivity timeout") ||
         rec.Has(base::log::Level::kWarn, "codex app-server no progress timeout");
}

// Runs a watchdog scenario on a fake clock: after the first message (when `first_message`),
// advances by `step` whenever the driver has `timers` timers armed, until a watchdog fired; then
// the clock stands still (the version probe of the diagnostic runs on it too) until the result.
Outcome RunWatched(Fixture& f, base::FakeClock& clock, const ExecOptions& opts, size_t timers,
                   base::Duration step, bool first_message = true) {
  CodexBackend b(f.Cfg, f.Tuning);
  auto s = b.Execute(Context::Background(), "p", opts);
  EXPECT_TRUE(s);
  // The empty outcome makes the caller's status check fail as well, instead of reading a session
  // that does not exist.
  if (!s) return {};
  Outcome out;
  // Receiving a message shows that the turn is under way before time moves. A scenario that sends
  // none must pass false: the clock stands still during Recv, so no watchdog could end the wait.
  if (first_message) {
    auto first = s->Messages.Recv();
    EXPECT_TRUE(first);
    if (first) out.Messages.push_back(*first);
  }
  // Real time bounds only a broken driver; the steps themselves wait for the driver.
  const auto guard = std::chrono::steady_clock::now() + 120s;
  while (s->Result.Size() == 0 && std::chrono::steady_clock::now() < guard) {
    // The timers first: a timer armed after the warning belongs to the version probe.
    const size_t pending = clock.PendingTimers();
    // In the opposite order the warning and the probe's timer could both slip in between the two
    // calls; the next Advance would then expire the probe, and the error text would lack the
    // version.
    if (WatchdogFired(f)) break;
    // Enough armed timers mean the driver has dealt with the last step and is waiting again.
    // Advancing earlier could move time past a window that is not armed yet.
    if (pending >= timers) {
      clock.Advance(step);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  auto rest = Drain(*s);
  // Only the result is taken over; later messages are dropped, so out.Messages holds at most the
  // first one.
  out.Result = rest.Result;
  out.Results = rest.Results;
  return out;
}

// A window of 0 s falls back to 300 s. 200 s gives 160 s, printed as 2m40s, and 400 s is capped at
// 300 s, where four fifths would be 320 s.
TEST(CodexRun, NoProgressWindows) {
  struct Case {
    base::Duration Window;
    const char* Text;
  } cases[] = {{0s, "5m0s"}, {200s, "2m40s"}, {400s, "5m0s"}};
  for (const auto& c : cases) {
    base::FakeClock clock;
    Fixture f("hang", &clock);
    ExecOptions opts;
    opts.SemanticInactivityTimeout = c.Window;
    // Waits for two armed timers and steps by exactly the no-progress window. That is shorter than
    // the inactivity window in each row, for example 160 s against 200 s, so this watchdog is
    // reached first.
    auto out = RunWatched(f, clock, opts, 2, CodexNoProgressWindow(c.Window));
    EXPECT_EQ(out.Result.Status, "timeout");
    EXPECT_EQ(out.Result.Error,
              fmt::format("codex app-server no progress timeout after {}: received turn start but "
                          "no item, message, tool, turn/completed, or error event "
                          "(codex_version=\"codex-cli 0.172.0\" thread_id=\"thr-new\" "
                          "turn_id=\"turn-1\" model=\"default(empty)\")",
                          c.Text));
  }
}

TEST(CodexRun, InactivityWithoutAnyEvent) {
  base::FakeClock clock;
  Fixture f("quiet", &clock);
  // The only timer armed after the turn started is the 600 s inactivity window.
  auto out = RunWatched(f, clock, {}, 1, 600s, /*first_message=*/false);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_EQ(out.Result.Error,
            "codex semantic inactivity timeout after 10m0s without agent progress (last "
            "activity: turn/start; codex_version=\"codex-cli 0.172.0\" thread_id=\"thr-new\" "
            "turn_id=\"turn-1\" model=\"default(empty)\")");
  // Not fired before its window; the loop may advance once more while the warning is on its way.
  EXPECT_GE(clock.Now() - base::FakeClock().Now(), 600s);
}

TEST(CodexRun, ToolInFlightStretchesInactivityToFiveWindows) {
  base::FakeClock clock;
  Fixture f("tool_hang_quiet", &clock);
  ExecOptions opts;
  opts.SemanticInactivityTimeout = 200s;
  opts.Model = "o3";
  // Steps by one plain window. The steps to 200, 400, 600 and 800 s must pass without a timeout,
  // and the fifth, at 1000 s or 16m40s, must bring it.
  auto out = RunWatched(f, clock, opts, 1, 200s);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_TRUE(out.Result.Error.starts_with(
      "codex semantic inactivity timeout after 16m40s without agent progress (last activity: "
      "tool:in-flight; codex_version=\"codex-cli 0.172.0\""))
      << out.Result.Error;
  // Exact on purpose: firing one step early would leave the clock at 800 s.
  EXPECT_EQ(clock.Now() - base::FakeClock().Now(), 1000s);
}

TEST(CodexRun, UsageFallbackReadsThisThreadsSession) {
  Fixture f("no_usage");
  const std::string home = f.Dir.Join("home");
  const auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Local time, because the lookup builds the start day's directory from local time too.
  const std::string day = fmt::format("{}/sessions/{:04d}/{:02d}/{:02d}", home, tm.tm_year + 1900,
                                      tm.tm_mon + 1, tm.tm_mday);
  ASSERT_TRUE(fs::MakeDirs(day));
  f.Cfg.Env["CODEX_HOME"] = home;
  // The tool writes its session while the run goes on: files touched after the start.
  {
    // The timestamp lies an hour ahead so that the record counts as written after the run's start.
    // An earlier one would become the baseline and leave no usage to report.
    auto rec = [](int in) {
      return fmt::format(
                 R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"model":"gpt-5","total_token_usage":{{"input_tokens":{},"output_tokens":9}}}}}}}})",
                 base::text::FormatRFC3339Nano(std::chrono::system_clock::now() + 1h), in) +
             "\n";
    };
    ASSERT_TRUE(fs::WriteFile(day + "/rollout-x-thr-new.jsonl", rec(40)));
    // Same day and same age but another thread: 999 input tokens in the result would mean that the
    // wrong file was read.
    ASSERT_TRUE(fs::WriteFile(day + "/rollout-y-thr-other.jsonl", rec(999)));
    // The files are written before the run starts, and the scan skips a file last modified before
    // the start, so their modification time is moved ahead as well.
    auto later = std::chrono::system_clock::to_time_t(now + 1h);
    struct utimbuf times {
      later, later
    };
    for (auto name : {"/rollout-x-thr-new.jsonl", "/rollout-y-thr-other.jsonl"}) {
      ASSERT_EQ(::utime((day + name).c_str(), &times), 0);
    }
  }
  auto out = f.Run();
  EXPECT_EQ(out.Result.Status, "completed");
  // The run names no model, so the key comes from the session record.
  ASSERT_EQ(out.Result.Usage.count("gpt-5"), 1u);
  EXPECT_EQ(out.Result.Usage["gpt-5"], (TokenUsage{40, 9, 0, 0}));
}

TEST(CodexRun, Helpers) {
  EXPECT_EQ(CodexNoProgressWindow(0s), 300s);
  EXPECT_EQ(CodexNoProgressWindow(-1s), 300s);
  EXPECT_EQ(CodexNoProgressWindow(200s), 160s);
  EXPECT_EQ(CodexNoProgressWindow(400s), 300s);
  // Four fifths of a single tick would truncate to zero; the window must stay at one tick.
  EXPECT_EQ(CodexNoProgressWindow(base::Duration(1)), base::Duration(1));
  Message m;
  m.Type = "tool-use";
  m.Tool = "exec_command";
  EXPECT_EQ(DescribeCodexSemanticActivity(m), "tool-use:exec_command");
  CodexTimeoutDiagnostic d;
  EXPECT_EQ(FormatCodexDiagnosticFields(d),
            "codex_version=\"unknown\" thread_id=\"unknown\" turn_id=\"unknown\" "
            "model=\"default(empty)\"");
  // The known stderr phrase adds a diagnosis with advice, and the original stderr text is still
  // appended in full.
  EXPECT_EQ(
      BuildCodexTimeoutDiagnosticError(
          "x failed to refresh available models: timeout waiting for child process to exit", d),
      "codex timed out; diagnosis: Codex stderr shows the model catalog refresh timed out. "
      "Try setting an explicit model, switching Codex CLI versions, or using another "
      "runtime while Codex app-server recovers; codex stderr: x failed to refresh available "
      "models: timeout waiting for child process to exit");
}

}  // namespace
}  // namespace qv::agent::codex
