/*
 * Checks the systemd unit text, the values refused before it is written, the unit's name and the
 * way a command run ends. FullConfig supplies one configuration that the unit text test compares
 * as a whole and the refusal test edits one field at a time. The command tests run a scripted
 * systemctl that records its calls, so the outcome does not depend on a real user manager. The
 * time limit is driven by a fake clock, while the processes it ends are real.
 */
#include "host/service/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/fs.h"
#include "tests/fixtures/systemctl/fake_systemctl.h"
#include "tests/support/sandbox.h"

namespace qv::host::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The order of the escapes matters. For a\"b, doubling backslashes first and escaping the quote
// second gives three backslashes and a quote. The other way round, the backslash added for the
// quote would be doubled too, leaving four backslashes and a bare quote that ends the value.
TEST(SystemdQuote, EscapesSoNoValueEndsItsQuoteEarly) {
  struct Case {
    std::string_view In, Want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"50%", R"("50%%")"},
      {R"(a\"b)", R"("a\\\"b")"},  // backslash then quote: three backslashes and a quote
      {R"(C:\dir)", R"("C:\\dir")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(%\)", R"("%%\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.In), c.Want) << c.In;
}

// The values are picked to need quoting: a space in the binary path, a percent sign in the
// workspace root, and a percent sign, a backslash and a quote in the token.
InstallConfig FullConfig() {
  InstallConfig c;
  c.BinaryPath = "/opt/q v/quorvantel-daemon";
  c.WorkspaceRoot = "/home/u/my work%";
  c.ServerWSURL = "wss://s.example/ws";
  c.ServerURL = "https://s.example";
  c.ExecutorToken = R"(tok%en\"x)";
  c.ExecutorID = "team/a";
  c.DaemonID = "d1";
  c.RuntimeID = "rt_claude_default";
  c.Provider = "claude";
  c.Model = "m1";
  c.ReasoningEffort = "high";
  c.ContextWindow = "200000";
  c.MemoryMode = "platform";
  c.MaxConcurrent = "10";
  c.ClaudeSettings = "/s.json";
  c.LocalAPIAddr = "127.0.0.1:34989";
  c.Path = "/usr/bin:/bin";
  c.LogDir = "/home/u/.quorvantel/logs";
  return c;
}

// The whole text is compared, so line order, blank lines and the final line break count as well.
// PATH comes first because the variables are sorted by name. The workspace root appears twice,
// quoted in its variable and bare in WorkingDirectory, with the percent sign doubled in both.
TEST(GenerateUnit, EveryValueSet) {
  EXPECT_EQ(GenerateUnit(FullConfig()), R"([Unit]
Description=QuorVantel Client Daemon
After=network-online.target
Wants=network-online.target

[Service]
ExecStart="/opt/q v/quorvantel-daemon"
Restart=on-failure
RestartSec=5
Environment="PATH=/usr/bin:/bin"
Environment="QUORVANTEL_CLAUDE_SETTINGS=/s.json"
Environment="QUORVANTEL_CONTEXT_WINDOW=200000"
Environment="QUORVANTEL_DAEMON_ID=d1"
Environment="QUORVANTEL_EXECUTOR_ID=team/a"
Environment="QUORVANTEL_EXECUTOR_TOKEN=tok%%en\\\"x"
Environment="QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:34989"
Environment="QUORVANTEL_MAX_CONCURRENT_DISPATCHES=10"
Environment="QUORVANTEL_MEMORY_MODE=platform"
Environment="QUORVANTEL_MODEL=m1"
Environment="QUORVANTEL_PROVIDER=claude"
Environment="QUORVANTEL_REASONING_EFFORT=high"
Environment="QUORVANTEL_RUNTIME_ID=rt_claude_default"
Environment="QUORVANTEL_SERVER_URL=https://s.example"
Environment="QUORVANTEL_SERVER_WS_URL=wss://s.example/ws"
Environment="QUORVANTEL_WORKSPACE_ROOT=/home/u/my work%%"
WorkingDirectory=/home/u/my work%%
StandardOutput=append:/home/u/.quorvantel/logs/daemon-stdout.log
StandardError=append:/home/u/.quorvantel/logs/daemon-stderr.log

[Install]
WantedBy=default.target
)");
}

// An empty value is treated in one of two ways. Some variables, such as the provider and the
// runtime ID, stay with nothing after the equals sign, while others, such as PATH and the model,
// lose their line. WorkingDirectory and the two log lines disappear too.
TEST(GenerateUnit, OptionalValuesEmpty) {
  InstallConfig c;
  c.BinaryPath = "/bin/d";
  c.ExecutorToken = "t";
  c.ExecutorID = "e";
  EXPECT_EQ(GenerateUnit(c), R"([Unit]
Description=QuorVantel Client Daemon
After=network-online.target
Wants=network-online.target

[Service]
ExecStart="/bin/d"
Restart=on-failure
RestartSec=5
Environment="QUORVANTEL_EXECUTOR_ID=e"
Environment="QUORVANTEL_EXECUTOR_TOKEN=t"
Environment="QUORVANTEL_LOCAL_API_ADDR="
Environment="QUORVANTEL_MAX_CONCURRENT_DISPATCHES="
Environment="QUORVANTEL_MEMORY_MODE="
Environment="QUORVANTEL_PROVIDER="
Environment="QUORVANTEL_RUNTIME_ID="
Environment="QUORVANTEL_WORKSPACE_ROOT="

[Install]
WantedBy=default.target
)");
}

TEST(CheckUnitValues, RefusesValuesThatWouldChangeTheUnitsLines) {
  struct Case {
    std::string Name;
    void (*Edit)(InstallConfig&);
    std::string Want;  // "" = accepted
  };
  const Case cases[] = {
      {"clean", [](InstallConfig&) {}, ""},
      {"token newline", [](InstallConfig& c) { c.ExecutorToken = "secret\nExecStartPre=/x"; },
       "QUORVANTEL_EXECUTOR_TOKEN holds a line break"},
      {"carriage return", [](InstallConfig& c) { c.Model = "m\r"; },
       "QUORVANTEL_MODEL holds a line break"},
      {"workspace", [](InstallConfig& c) { c.WorkspaceRoot = "/w\n"; },
       "QUORVANTEL_WORKSPACE_ROOT holds a line break"},
      {"binary", [](InstallConfig& c) { c.BinaryPath = "/b\nin"; },
       "the daemon binary path holds a line break"},
      {"log dir", [](InstallConfig& c) { c.LogDir = "/h\n/.quorvantel/logs"; },
       "HOME holds a line break"},
      {"PATH", [](InstallConfig& c) { c.Path = "/a\n:/b"; }, "PATH holds a line break"},
      {"continuation", [](InstallConfig& c) { c.WorkspaceRoot = "/w\\"; },
       "QUORVANTEL_WORKSPACE_ROOT ends with a backslash"},
      {"tab and other controls pass", [](InstallConfig& c) { c.Model = "a\tb\x01"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh configuration for each case keeps one refused value from showing up in the next.
    InstallConfig config = FullConfig();
    c.Edit(config);
    auto st = CheckUnitValues(config);
    if (c.Want.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.Want));
    // Only the token case contains this word, in the value itself, so a message that echoed the
    // value would fail here.
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("secret")));
  }
}

// Characters such as the space and the slash become hyphens, while letter case is kept: "Team A/1"
// turns into "Team-A-1". A blank ID and an absent one give the same name.
TEST(NewManager, NameCarriesTheInstanceSuffix) {
  struct Case {
    std::optional<std::string> Id;
    std::string Want;
  };
  const Case cases[] = {
      {"Team A/1", "quorvantel-daemon-Team-A-1"},
      {"  ", "quorvantel-daemon-default"},
      {std::nullopt, "quorvantel-daemon-default"},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env;
    if (c.Id) {
      env.Set("QUORVANTEL_EXECUTOR_ID", *c.Id);
    } else {
      // The test process may have inherited the variable, so the absent case has to remove it.
      env.Unset("QUORVANTEL_EXECUTOR_ID");
    }
    auto m = NewManager();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->Name(), c.Want);
    EXPECT_EQ((*m)->UnitName(), c.Want + ".service");
  }
}

class RunCommandTest : public ::testing::Test {
 protected:
  // Must stay declared before fake_, which is constructed from it.
  testkit::Sandbox sandbox_;
  testkit::FakeSystemctl fake_{sandbox_};
};

TEST_F(RunCommandTest, CapturesBothStreamsTrimmed) {
  fake_.Script("is-active", "out", "\n  inactive\n");
  fake_.Script("is-active", "exit", "3");
  auto r = RunCommand({"systemctl", "--user", "is-active", "u.service"}, kSystemctlTimeout);
  EXPECT_EQ(r.Output, "inactive");
  ASSERT_FALSE(r.Status);
  EXPECT_EQ(r.Status.error().Message(), "exit status 3");

  // No exit code is scripted for this verb, so the run succeeds even though its text arrived on
  // standard error.
  fake_.Script("enable", "err", "Failed to connect to bus\n");
  r = RunCommand({"systemctl", "--user", "enable", "u.service"}, kSystemctlTimeout);
  EXPECT_EQ(r.Output, "Failed to connect to bus");
  EXPECT_TRUE(r.Status);
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"--user is-active u.service", "--user enable u.service"}));
}

TEST_F(RunCommandTest, MissingProgramIsAnErrorWithoutOutput) {
  auto r = RunCommand({"no-such-systemctl"}, kSystemctlTimeout);
  EXPECT_EQ(r.Output, "");
  ASSERT_FALSE(r.Status);
  EXPECT_THAT(r.Status.error().Message(), HasSubstr("executable file not found"));
}

// A tool that hangs, or that exits while a child of its keeps the output open, is ended with its
// whole group at the limit; what it printed comes back with the error. Without the group kill the
// run would wait for the child's hour-long sleep.
TEST_F(RunCommandTest, TimeLimitKillsTheGroupAndKeepsTheOutput) {
  for (std::string kind : {"hang", "orphan"}) {
    SCOPED_TRACE(kind);
    fake_.Script("start", "out", "partial output\n");
    fake_.Script("start", kind);
    const std::string child_file = fake_.Dir() + "/start.child";
    FakeClock clock;
    // The deadline passes only once the fake has printed and left its child behind.
    std::jthread deadline([&] {
      // The clock may move only after RunCommand has armed its timer. Advanced earlier, the limit
      // would be counted from the later time and would not be reached.
      ASSERT_TRUE(clock.WaitForTimers(1));
      for (int i = 0; i < 30000 && !base::fs::Exists(child_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      clock.Advance(kSystemctlTimeout);
    });
    auto r = RunCommand({"systemctl", "--user", "start", "u.service"}, kSystemctlTimeout, clock);
    deadline.join();
    EXPECT_EQ(r.Output, "partial output");
    ASSERT_FALSE(r.Status);
    EXPECT_EQ(r.Status.error().Message(), "timed out after 1m0s");
    // Without this the "hang" script would still be in force during the "orphan" pass.
    std::remove((fake_.Dir() + "/start." + kind).c_str());
    // A child file left from the first pass would end the next pass's polling at once, before its
    // own child exists.
    std::remove(child_file.c_str());
  }
}

}  // namespace
}  // namespace qv::host::service
