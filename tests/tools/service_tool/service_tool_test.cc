// Drives service_tool end to end: the runtime lock across processes, and the service subcommands
// against the fake systemctl in a HOME of their own.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "tests/fixtures/systemctl/fake_systemctl.h"
#include "tests/support/sandbox.h"

namespace {

namespace process = qv::base::process;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs service_tool as a child process and checks its output, exit status and the files it leaves.
// The lock tests keep one child alive in a Holder while RunTool starts rivals for the same lock.
// They read the holder's first line before going on, because that line proves the lock is taken.
// The service tests script a fake systemctl, run a subcommand and compare its texts and the
// recorded systemctl calls. Both fixtures own a sandbox whose home directory receives the lock
// files and units.
struct ToolRun {
  int Code = -1;
  std::string Out, Err;
  std::vector<json> Lines() const {
    std::vector<json> lines;
    // A line that is not JSON makes parse throw, which fails the test, so Lines also checks the
    // output format.
    for (const auto& l : qv::base::text::Split(Out, "\n")) {
      if (!l.empty()) lines.push_back(json::parse(l));
    }
    return lines;
  }
};

ToolRun RunTool(std::vector<std::string> args) {
  process::Command cmd;
  cmd.Argv = {QV_SERVICE_TOOL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto r = process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(r) << r.error().Message();
  // A tool that could not be run gives the default result, whose Code of -1 matches no expected
  // status.
  if (!r) return {};
  return {r->Status.Code, r->Out, r->Err};
}

// A lock holder running in a child process until its standard input is closed.
class Holder {
 public:
  // No --hold-ms is passed, so the child keeps the lock until its input ends. A constructor cannot
  // use ASSERT, so a failed start is thrown.
  explicit Holder(const std::string& id) {
    process::Command cmd;
    cmd.Argv = {QV_SERVICE_TOOL, "lock", "--executor-id", id};
    cmd.StdIn = process::Stdio::MakePipe();
    cmd.StdOut = process::Stdio::MakePipe();
    auto started = process::Start(std::move(cmd));
    if (!started) throw std::runtime_error(started.error().Message());
    proc_ = std::move(*started);
    // The reader works on the child's output pipe, so the process has to be stored in proc_ first.
    reader_ = std::make_unique<qv::base::LineReader>(proc_->Stdout());
  }

  json NextLine() {
    // Blocks until the tool has printed a line. Once the "locked" line is here, a rival started
    // afterwards is certain to meet a held lock.
    auto line = reader_->Next(qv::Context::Background());
    // The first test is for a read error, the second for the end of output. Both give a null JSON
    // value, which then fails the caller's comparison.
    if (!line || !*line) return json();
    return json::parse(**line);
  }
  pid_t Pid() const { return proc_->Pid(); }
  // Closes its input and returns its exit code once it has ended.
  int Finish() {
    // The end of input makes the tool release the lock and exit; Wait then ensures it is gone
    // before the next step of the test.
    proc_->Stdin()->Close();
    return proc_->Wait().Code;
  }
  // SIGKILL cannot be caught, so the tool never gets to its own release. Waiting afterwards
  // ensures that the process has really ended.
  process::ExitStatus Kill() {
    (void)proc_->Signal(SIGKILL);
    return proc_->Wait();
  }

 private:
  std::unique_ptr<process::Process> proc_;
  // Declared after proc_, so it is destroyed before the process whose pipe it reads.
  std::unique_ptr<qv::base::LineReader> reader_;
};

// Builds the refusal with the identifier exactly as passed. dump() gives compact text without a
// newline, so callers comparing whole output add one.
std::string Refusal(const std::string& id) {
  return json({{"error", "runtime for executor " + id + " is already running on this machine"}})
      .dump();
}

class LockTest : public ::testing::Test {
 protected:
  // Tests spell out the expected suffix instead of computing it with the code under test, so the
  // mapping from identifier to file name is checked as well.
  std::string LockFile(const std::string& suffix) const {
    return sandbox_.Home() + "/.quorvantel/run/executor-" + suffix + ".lock";
  }
  qv::testkit::Sandbox sandbox_;
};

TEST_F(LockTest, SecondDaemonIsRefusedUntilTheFirstHasEnded) {
  Holder first("exec-1");
  EXPECT_EQ(first.NextLine(), json({{"locked", true}, {"path", LockFile("exec-1")}}));

  ToolRun second = RunTool({"lock", "--executor-id", "exec-1"});
  EXPECT_EQ(second.Code, 1);
  // Compares the entire output, so a refused run must print nothing besides the refusal.
  EXPECT_EQ(second.Out, Refusal("exec-1") + "\n");

  // A different executor runs side by side.
  ToolRun other = RunTool({"lock", "--executor-id", "exec-2"});
  EXPECT_EQ(other.Code, 0);
  EXPECT_EQ(other.Lines().at(0)["path"], LockFile("exec-2"));

  // Finish returns only after the holder has exited, so the retry below cannot race with the
  // release.
  EXPECT_EQ(first.Finish(), 0);
  second = RunTool({"lock", "--executor-id", "exec-1"});
  EXPECT_EQ(second.Code, 0) << second.Out;
  EXPECT_THAT(second.Lines(), ElementsAre(json({{"locked", true}, {"path", LockFile("exec-1")}}),
                                          json({{"released", true}})));
}

TEST_F(LockTest, IdentifiersWithTheSameSuffixShareOneFile) {
  Holder first("team/a");
  EXPECT_EQ(first.NextLine()["path"], LockFile("team-a"));
  // The refusal names the identifier as it was passed, not its suffix.
  EXPECT_EQ(RunTool({"lock", "--executor-id", "team:a"}).Out, Refusal("team:a") + "\n");
  // Surrounding spaces are dropped for the file name, so this meets the lock on team-a, but the
  // message keeps them.
  EXPECT_EQ(RunTool({"lock", "--executor-id", " team/a "}).Out, Refusal(" team/a ") + "\n");
  EXPECT_EQ(first.Finish(), 0);

  // An identifier made only of separators has an empty suffix yet still locks a real file,
  // executor-.lock. Only an empty identifier takes no lock.
  EXPECT_EQ(RunTool({"lock", "--executor-id", "///"}).Lines().at(0)["path"], LockFile(""));
}

TEST_F(LockTest, LockLapsesWhenTheHolderIsKilled) {
  Holder first("exec-1");
  // An assertion, because killing a child that never held the lock would prove nothing.
  ASSERT_EQ(first.NextLine()["locked"], true);
  EXPECT_EQ(first.Kill().Signal, SIGKILL);
  // Nobody released the lock, so a scheme that relied on the lock file merely existing would still
  // refuse here.
  EXPECT_EQ(RunTool({"lock", "--executor-id", "exec-1"}).Code, 0);
}

TEST_F(LockTest, SecondAcquisitionInTheSameProcessIsRefused) {
  // With a hold of 0 ms the deadline has already passed at the first check, so the tool releases
  // at once without waiting for input.
  ToolRun r = RunTool({"lock", "--executor-id", "exec-1", "--twice", "--hold-ms", "0"});
  EXPECT_EQ(r.Code, 0);
  // The second attempt is refused inside one process too. POSIX record locks from fcntl belong to
  // the process and would not by themselves refuse it, so this limits how the lock may be built.
  EXPECT_THAT(r.Lines(), ElementsAre(json({{"locked", true}, {"path", LockFile("exec-1")}}),
                                     json::parse(Refusal("exec-1")), json({{"released", true}})));
}

// The lock file is close-on-exec: a process that replaces its image while holding the lock does
// not carry the locked descriptor into the new image, which can take the lock afresh.
TEST_F(LockTest, NewImageTakesTheLockAfterExec) {
  const std::string file = LockFile("exec-1");
  qv::testkit::WriteFile(file, "12345678901234567890 left by an older holder\n", 0600);
  // Everything after --exec is the new command line: the same tool, told to take the same lock and
  // drop it immediately.
  ToolRun r = RunTool({"lock", "--executor-id", "exec-1", "--exec", QV_SERVICE_TOOL, "lock",
                       "--executor-id", "exec-1", "--hold-ms", "0"});
  EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
  // Each image prints its own "locked" line, but "released" appears once, because a successful
  // exec never returns to the first image.
  EXPECT_THAT(r.Lines(),
              ElementsAre(json({{"locked", true}, {"path", file}}),
                          json({{"locked", true}, {"path", file}}), json({{"released", true}})));
}

TEST_F(LockTest, FileHoldsTheHoldersPid) {
  // The old text is far longer than a pid and its newline. If the holder wrote over it without
  // truncating, the tail would remain and the comparison below would fail.
  qv::testkit::WriteFile(LockFile("exec-1"), "12345678901234567890 left by an older holder\n",
                         0600);
  Holder first("exec-1");
  ASSERT_EQ(first.NextLine()["locked"], true);
  // Read while the holder is alive. The "locked" line has been seen, so the pid must be in the
  // file by the time the tool reports the lock.
  EXPECT_EQ(qv::testkit::ReadFile(LockFile("exec-1")), std::to_string(first.Pid()) + "\n");
  EXPECT_EQ(first.Finish(), 0);
}

TEST_F(LockTest, EmptyIdentifierLocksNothing) {
  Holder first("");
  EXPECT_EQ(first.NextLine(), json({{"locked", true}, {"path", ""}}));
  // Succeeds while the first holder with an empty identifier is still running, so the two do not
  // exclude each other.
  EXPECT_EQ(RunTool({"lock", "--executor-id", ""}).Code, 0);
  EXPECT_EQ(first.Finish(), 0);
  // Not even the directory for lock files may be created.
  EXPECT_FALSE(qv::base::fs::Exists(sandbox_.Home() + "/.quorvantel"));
}

TEST(SuffixTool, PrintsOneJsonString) {
  // The space and the slash each become "-", while upper case is kept.
  ToolRun r = RunTool({"suffix", "Team A/1"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, "\"Team-A-1\"\n");
}

// ---- service subcommands ----

const char* const kUsage =
    "Usage: quorvantel-daemon service <command>\n\nCommands:\n"
    "  install    Install the daemon as a system service (auto-start on login)\n"
    "  uninstall  Remove the system service\n"
    "  start      Start the installed service\n"
    "  stop       Stop the installed service\n"
    "  status     Show the current service status\n";

const char* const kInstalled =
    "Service installed successfully.\n"
    "The daemon will start automatically on login and restart after crashes.\n"
    "Use 'quorvantel-daemon service status' to check the service state.\n";

// The suffix team-a comes from the executor id "team/a" set in the ServiceTest constructor, so the
// two have to change together.
const char* const kUnit = "quorvantel-daemon-team-a.service";

// Gives each test a complete, known configuration in the environment, which install copies into
// the unit. Tests then change single variables or script single systemctl verbs.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // Cleared so that values from the machine running the tests cannot end up in the unit; the
    // expected unit text then shows the defaults.
    for (const char* name :
         {"QUORVANTEL_SERVER_WS_URL", "QUORVANTEL_SERVER_URL", "QUORVANTEL_DAEMON_ID",
          "QUORVANTEL_RUNTIME_ID", "QUORVANTEL_PROVIDER", "QUORVANTEL_MODEL",
          "QUORVANTEL_REASONING_EFFORT", "QUORVANTEL_CONTEXT_WINDOW", "QUORVANTEL_MEMORY_MODE",
          "QUORVANTEL_MAX_CONCURRENT_DISPATCHES", "QUORVANTEL_CLAUDE_SETTINGS",
          "QUORVANTEL_LOCAL_API_ADDR", "QUORVANTEL_CLAUDE_PATH"}) {
      sandbox_.Env().Unset(name);
    }
    sandbox_.Env().Set("QUORVANTEL_EXECUTOR_ID", "team/a");
    // The value is tok%en\"x: a percent sign, a backslash and a double quote, each of which has to
    // be escaped in a systemd unit.
    sandbox_.Env().Set("QUORVANTEL_EXECUTOR_TOKEN", "tok%en\\\"x");
    // The space in the path checks quoting in the unit text.
    sandbox_.Env().Set("QUORVANTEL_WORKSPACE_ROOT", sandbox_.Join("my work"));
  }

  std::string UnitPath() const { return sandbox_.Home() + "/.config/systemd/user/" + kUnit; }
  bool UnitExists() const { return qv::base::fs::Exists(UnitPath()); }

  ToolRun Service(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return RunTool(std::move(args));
  }

  // Checks only that nothing went to standard error; callers compare the exit status, since some
  // expect further output from a repeated install.
  ToolRun Install() {
    ToolRun r = Service({"install"});
    EXPECT_EQ(r.Err, "");
    return r;
  }

  qv::testkit::Sandbox sandbox_;
  // Built from sandbox_, so it must stay declared after it.
  qv::testkit::FakeSystemctl fake_{sandbox_};
};

TEST_F(ServiceTest, UsageForNoOrAnUnknownWord) {
  ToolRun none = Service({});
  EXPECT_EQ(none.Code, 1);
  EXPECT_EQ(none.Err, kUsage);
  // The word differs from a real command only in its capital letter, so matching has to be
  // case-sensitive.
  ToolRun wrong = Service({"Install"});
  EXPECT_EQ(wrong.Code, 1);
  EXPECT_EQ(wrong.Err, std::string("unknown service command: Install\n\n") + kUsage);
  EXPECT_EQ(wrong.Out, "");
  // A wrong word must be rejected before systemctl is run at all.
  EXPECT_THAT(fake_.Calls(), IsEmpty());
}

TEST_F(ServiceTest, InstallWritesThePrivateUnitAndStartsIt) {
  ToolRun r = Install();
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, kInstalled);
  // The order matters: systemd has to reload before it knows the new unit, and only then can the
  // unit be enabled and started.
  EXPECT_THAT(fake_.Calls(),
              ElementsAre("--user daemon-reload", std::string("--user enable ") + kUnit,
                          std::string("--user start ") + kUnit));
  const std::string home = sandbox_.Home();
  const std::string ws = sandbox_.Join("my work");
  // Compares the unit byte for byte. After PATH the variables are sorted by name. In the token "%"
  // is doubled and the backslash and quote each get a backslash, giving tok%%en\\\"x. Unset
  // variables with a default, such as the memory mode, are written out, and those without one do
  // not appear. The working directory stands unquoted despite its space.
  EXPECT_EQ(qv::testkit::ReadFile(UnitPath()),
            "[Unit]\n"
            "Description=QuorVantel Client Daemon\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"" QV_SERVICE_TOOL
            "\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Environment=\"PATH=" +
                sandbox_.Bin() +
                ":/usr/bin:/bin\"\n"
                "Environment=\"QUORVANTEL_EXECUTOR_ID=team/a\"\n"
                "Environment=\"QUORVANTEL_EXECUTOR_TOKEN=tok%%en\\\\\\\"x\"\n"
                "Environment=\"QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:34989\"\n"
                "Environment=\"QUORVANTEL_MAX_CONCURRENT_DISPATCHES=10\"\n"
                "Environment=\"QUORVANTEL_MEMORY_MODE=platform\"\n"
                "Environment=\"QUORVANTEL_PROVIDER=claude\"\n"
                "Environment=\"QUORVANTEL_RUNTIME_ID=rt_claude_default\"\n"
                "Environment=\"QUORVANTEL_WORKSPACE_ROOT=" +
                ws +
                "\"\n"
                "WorkingDirectory=" +
                ws +
                "\n"
                "StandardOutput=append:" +
                home +
                "/.quorvantel/logs/daemon-stdout.log\n"
                "StandardError=append:" +
                home +
                "/.quorvantel/logs/daemon-stderr.log\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");
  struct stat st {};
  ASSERT_EQ(::stat(UnitPath().c_str(), &st), 0);
  // The unit contains the executor token, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home + "/.quorvantel/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A second install changes nothing.
  const std::string unit = qv::testkit::ReadFile(UnitPath());
  // The second install must notice the existing unit, succeed, and leave both the file and the
  // service alone.
  ToolRun again = Install();
  EXPECT_EQ(again.Code, 0);
  EXPECT_EQ(again.Out,
            "Service is already installed.\n"
            "To reinstall, run: quorvantel-daemon service uninstall && quorvantel-daemon service "
            "install\n");
  // Still the three calls of the first install, so the second one never reached systemctl.
  EXPECT_EQ(fake_.Calls().size(), 3u);
  EXPECT_EQ(qv::testkit::ReadFile(UnitPath()), unit);
}

TEST_F(ServiceTest, RefusedInstallationWritesNothing) {
  struct Case {
    std::string Name;
    // A value sets the variable for the case, and nullopt unsets it.
    std::vector<std::pair<std::string, std::optional<std::string>>> Env;
    std::string Err;
  };
  // With both settings missing, the token is the one reported. The line break cases matter because
  // a unit is read line by line: the second line of that token would become an ExecStartPre
  // directive. A lone carriage return counts as a line break too.
  const Case cases[] = {
      {"no token",
       {{"QUORVANTEL_EXECUTOR_TOKEN", std::nullopt}},
       "Error: QUORVANTEL_EXECUTOR_TOKEN is not set; configure the executor token before "
       "installing the service\n"},
      {"neither token nor id",
       {{"QUORVANTEL_EXECUTOR_TOKEN", std::nullopt}, {"QUORVANTEL_EXECUTOR_ID", std::nullopt}},
       "Error: QUORVANTEL_EXECUTOR_TOKEN is not set; configure the executor token before "
       "installing the service\n"},
      {"no id",
       {{"QUORVANTEL_EXECUTOR_ID", std::nullopt}},
       "Error: QUORVANTEL_EXECUTOR_ID is not set; configure the executor ID before installing the "
       "service\n"},
      {"line break in the token",
       {{"QUORVANTEL_EXECUTOR_TOKEN", "s3cret\nExecStartPre=/bin/evil"}},
       "Error installing service: QUORVANTEL_EXECUTOR_TOKEN holds a line break; it cannot be "
       "written into the service unit\n"},
      {"line break in the workspace",
       {{"QUORVANTEL_WORKSPACE_ROOT", "/w\r"}},
       "Error installing service: QUORVANTEL_WORKSPACE_ROOT holds a line break; it cannot be "
       "written into the service unit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Lives for one iteration, so each case starts again from the values of the fixture.
    qv::testkit::ScopedEnv env;
    for (const auto& [name, value] : c.Env) {
      if (value) {
        env.Set(name, *value);
      } else {
        env.Unset(name);
      }
    }
    ToolRun r = Service({"install"});
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
    EXPECT_THAT(fake_.Calls(), IsEmpty());
    // Neither directory may exist afterwards, so every check has to come before the first write.
    EXPECT_FALSE(qv::base::fs::Exists(sandbox_.Home() + "/.config"));
    EXPECT_FALSE(qv::base::fs::Exists(sandbox_.Home() + "/.quorvantel"));
  }
}

TEST_F(ServiceTest, FailedEnableRemovesTheUnit) {
  // Scripts the fake to print this text and exit with 1. The expected error joins the failed step,
  // that text without its newline, and the exit status.
  fake_.Script("enable", "out", "Failed to enable unit\n");
  fake_.Script("enable", "exit", "1");
  ToolRun failed = Service({"install"});
  EXPECT_EQ(failed.Code, 1);
  EXPECT_EQ(failed.Err,
            "Error installing service: enable service: Failed to enable unit: exit status 1\n");
  // A unit that could not be enabled is taken away again, so status reports "not installed" and a
  // later install can start over.
  EXPECT_FALSE(UnitExists());
  ToolRun status = Service({"status"});
  EXPECT_EQ(status.Code, 0);
  EXPECT_EQ(status.Out,
            "Service: not installed\n"
            "Run 'quorvantel-daemon service install' to enable auto-start.\n");
}

TEST_F(ServiceTest, FailedDaemonReloadRemovesTheUnit) {
  fake_.Script("daemon-reload", "exit", "1");
  ToolRun r = Service({"install"});
  EXPECT_EQ(r.Code, 1);
  // The fake printed nothing, so the place for its output is empty and two colons follow each
  // other.
  EXPECT_EQ(r.Err, "Error installing service: systemctl daemon-reload: : exit status 1\n");
  EXPECT_FALSE(UnitExists());
}

// Unlike a failed enable, a failed start leaves the unit in place: by then it is installed and
// enabled, and the start can be tried again.
TEST_F(ServiceTest, FailedStartKeepsTheInstallation) {
  fake_.Script("start", "out", "Job failed\n");
  fake_.Script("start", "exit", "1");
  ToolRun r = Service({"install"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "Error installing service: start service: Job failed: exit status 1\n");
  EXPECT_TRUE(UnitExists());

  // Here is-active exits with 3 while printing a state. Status goes by the printed word and still
  // exits with 0.
  fake_.Script("is-active", "out", "failed\n");
  fake_.Script("is-active", "exit", "3");
  ToolRun status = Service({"status"});
  EXPECT_EQ(status.Code, 0);
  EXPECT_EQ(status.Out, "Service: stopped\nunit state: failed\n");

  // Because the unit was kept, this reaches systemctl and reports its failure instead of saying
  // that nothing is installed.
  ToolRun start = Service({"start"});
  EXPECT_EQ(start.Code, 1);
  EXPECT_EQ(start.Err, "Error starting service: start service: Job failed: exit status 1\n");
}

TEST_F(ServiceTest, StatusReadsTheUnitState) {
  ASSERT_EQ(Install().Code, 0);
  struct Case {
    std::string Name, IsActive, Show, Want;
  };
  // Only "active" leads to a question about the PID, and an unusable answer gives PID 0.
  // "inactive" counts as stopped. Any other word is unknown and repeated on a second line, which
  // is left out when nothing was printed.
  const Case cases[] = {
      {"running", "active\n", "4242\n", "Service: running (PID 4242)\n"},
      {"nothing usable from show", "active\n", "", "Service: running (PID 0)\n"},
      {"inactive", "inactive\n", "", "Service: stopped\nunit state: inactive\n"},
      {"other state", "activating\n", "", "Service: unknown\nactivating\n"},
      {"nothing printed", "", "", "Service: unknown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fake_.Script("is-active", "out", c.IsActive);
    fake_.Script("show", "out", c.Show);
    ToolRun r = Service({"status"});
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, c.Want);
    // For "active" the last call is show; for the rest it is is-active, which proves that show was
    // not run.
    EXPECT_EQ(fake_.Calls().back(),
              c.IsActive == "active\n"
                  ? std::string("--user show ") + kUnit + " --property=MainPID --value"
                  : std::string("--user is-active ") + kUnit);
  }
}

// A systemctl that hangs with a child holding its output is ended at the limit.
TEST_F(ServiceTest, HangingSystemctlIsEndedAtTheLimit) {
  // Installed before the hang is scripted, since install itself runs start and would be caught by
  // it.
  ASSERT_EQ(Install().Code, 0);
  fake_.Script("is-active", "hang");
  fake_.Script("start", "hang");
  // The limit has to stand before the word "service"; the tool reads it only as its first
  // argument.
  ToolRun status = RunTool({"--systemctl-timeout-ms", "200", "service", "status"});
  EXPECT_EQ(status.Code, 0);
  // A timed-out query counts as a state nobody knows, not as an error, so status exits with 0.
  EXPECT_EQ(status.Out, "Service: unknown\n");

  ToolRun start = RunTool({"--systemctl-timeout-ms", "200", "service", "start"});
  EXPECT_EQ(start.Code, 1);
  // Starting is an action, so the same timeout is a failure here. The empty part between the
  // colons is the output the command never gave.
  EXPECT_EQ(start.Err, "Error starting service: start service: : timed out after 200ms\n");
}

TEST_F(ServiceTest, StartAndStop) {
  struct Case {
    // Exit is what the fake systemctl is told to return, and Code is what the tool must return.
    std::string Command, Exit, Out, Err;
    int Code;
  };
  // Without a unit, start and stop fail, but uninstall succeeds because its goal is already met.
  // All three messages go to standard output.
  const Case not_installed[] = {
      {"start", "", "Service is not installed. Run 'quorvantel-daemon service install' first.\n",
       "", 1},
      {"stop", "", "Service is not installed.\n", "", 1},
      {"uninstall", "", "Service is not installed.\n", "", 0},
  };
  for (const auto& c : not_installed) {
    SCOPED_TRACE(c.Command);
    ToolRun r = Service({c.Command});
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, c.Err);
  }
  // Whether the service is installed was decided without asking systemctl.
  EXPECT_THAT(fake_.Calls(), IsEmpty());

  ASSERT_EQ(Install().Code, 0);
  const Case installed[] = {
      {"start", "", "Service started.\n", "", 0},
      {"stop", "", "Service stopped.\n", "", 0},
      {"start", "5", "", "Error starting service: start service: : exit status 5\n", 1},
      {"stop", "5", "", "Error stopping service: stop service: : exit status 5\n", 1},
  };
  for (const auto& c : installed) {
    SCOPED_TRACE(c.Command + " " + c.Exit);
    // A row without an exit status scripts 0 explicitly, so it does not depend on what an earlier
    // row left in the fake.
    fake_.Script(c.Command, "exit", c.Exit.empty() ? "0" : c.Exit);
    ToolRun r = Service({c.Command});
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(fake_.Calls().back(), "--user " + c.Command + " " + kUnit);
  }
}

TEST_F(ServiceTest, UninstallIgnoresStopAndDisableFailures) {
  ASSERT_EQ(Install().Code, 0);
  // Stopping or disabling can fail for a unit that is not running or not enabled; removal has to
  // go on regardless.
  fake_.Script("stop", "exit", "1");
  fake_.Script("disable", "exit", "1");
  // Install has already made calls, so the count marks where those of uninstall begin.
  const size_t before = fake_.Calls().size();
  ToolRun r = Service({"uninstall"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out,
            "Service uninstalled successfully.\n"
            "The daemon will no longer start automatically.\n");
  auto calls = fake_.Calls();
  // All three steps must run in this order even though the first two fail.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre(std::string("--user stop ") + kUnit,
                          std::string("--user disable ") + kUnit, "--user daemon-reload"));
  EXPECT_FALSE(UnitExists());
}

}  // namespace
