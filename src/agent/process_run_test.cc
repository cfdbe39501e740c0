/*
 * Runs StartProcessRun against fake tools and checks what a run leaves behind, whether it
 * succeeds, throws or never starts. The fixture's Spec installs a scripted tool and describes how
 * to launch it; a test then supplies the driver that talks to the running process and reads the
 * outcome through Drain. Three things are compared around a run: the open descriptor count, the
 * process and its group, and the number of Cleanup calls. The spec's Start and Preflight hooks let
 * a test force failures that a normal launch would not meet.
 */
#include "agent/process_run.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>

#include "base/fs.h"
#include "base/line_reader.h"
#include "agent/env.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts the entries of /proc/self/fd, skipping "." and "..". The descriptor opendir itself holds
// is counted in each call, so it cancels out when a before and an after value are compared. The
// result is 0 if the directory cannot be opened.
size_t OpenFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Signal 0 delivers nothing and only checks that the pid exists. An unreaped zombie still exists,
// so ESRCH means the process has ended and has also been waited for. A permission error does not
// count as gone.
bool PidGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ProcessRunTest : public ::testing::Test {
 protected:
  // A tool that leaves a grandchild in its group and then waits, so that only the shared end of
  // the run can stop them.
  ProcessSpec Spec(const std::string& scenario = "grandchild 30\nstdout ready\nsleep 30000\n") {
    auto tool = testkit::InstallFakeTool(sandbox_.Bin(), "tool", scenario);
    ProcessSpec spec;
    spec.Name = "tool";
    spec.Executable = tool.Path;
    spec.Env = BuildEnv({});
    // The tool leads its own group, so its pid doubles as the group id that the tests hand to
    // WaitGroupGone.
    spec.NewProcessGroup = true;
    spec.WaitDelay = std::chrono::milliseconds(100);
    spec.StderrPrefix = "[tool:stderr] ";
    // The callback captures the fixture, so it must not run after the test object is destroyed.
    spec.Cleanup = [this] { ++cleanups_; };
    return spec;
  }

  testkit::Sandbox sandbox_;
  CapturingLogger log_;
  RunGroup runs_;
  std::atomic<int> cleanups_{0};
};

TEST_F(ProcessRunTest, ADriverThatThrowsEndsInOneFailedResultAndLeavesNothing) {
  const size_t fds_before = OpenFds();
  std::atomic<int> pid{0};
  auto session = StartProcessRun(runs_, Context::Background(), log_.Logger(), "secret prompt", {},
                                 Spec(), [&](ProcessRun& run) -> Result {
                                   pid = run.Process().Pid();
                                   // Throw once the grandchild is there.
                                   base::LineReader reader(run.Process().Stdout(), 1024);
                                   (void)reader.NextView(Context::Background());
                                   // This message is queued before the throw, which is why the
                                   // drained output holds one message next to the failed result.
                                   run.Emit(Message{.Type = std::string(kMessageText)});
                                   throw std::runtime_error("boom");
                                 });
  ASSERT_TRUE(session) << session.error().Message();
  auto out = Drain(*session);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "tool run failed: boom");
  EXPECT_EQ(out.Messages.size(), 1u);
  EXPECT_EQ(cleanups_.load(), 1);
  // The queues close only after the tool and everything left in its group are gone.
  EXPECT_TRUE(PidGone(pid));
  EXPECT_TRUE(WaitGroupGone(pid));
  EXPECT_EQ(OpenFds(), fds_before);
}

TEST_F(ProcessRunTest, AStartFailureReturnsTheErrorAndRunsTheCleanup) {
  const size_t fds_before = OpenFds();
  bool driven = false;
  ExecOptions opts;
  // The directory does not exist, so the start fails at chdir, before the driver can be called.
  opts.Cwd = sandbox_.Root() + "/missing";
  auto session = StartProcessRun(runs_, Context::Background(), log_.Logger(), "", opts, Spec(),
                                 [&](ProcessRun&) {
                                   driven = true;
                                   return Result{};
                                 });
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(), StartsWith("start tool: chdir "));
  EXPECT_FALSE(driven);
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_EQ(OpenFds(), fds_before);
}

TEST_F(ProcessRunTest, AMissingOutputPipeEndsTheStartedTool) {
  const size_t fds_before = OpenFds();
  ProcessSpec spec = Spec();
  spec.PipeName = "toolpipe";
  int pid = 0;
  // The hook launches the real tool but sends its stdout to the null device. The process is
  // therefore running when the missing pipe is noticed, and the start has to end it as well as
  // return an error.
  spec.Start = [&](base::process::Command cmd) {
    cmd.StdOut = base::process::Stdio::Null();
    auto proc = base::process::Start(std::move(cmd));
    if (proc) pid = (*proc)->Pid();
    return proc;
  };
  bool driven = false;
  auto session = StartProcessRun(runs_, Context::Background(), log_.Logger(), "", {},
                                 std::move(spec), [&](ProcessRun&) {
                                   driven = true;
                                   return Result{};
                                 });
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "toolpipe stdout pipe: no pipe");
  EXPECT_FALSE(driven);
  EXPECT_EQ(cleanups_.load(), 1);
  // Pid 0 would make kill address the test's own process group, so the checks below mean something
  // only if the hook did start a process.
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(PidGone(pid));
  EXPECT_TRUE(WaitGroupGone(pid));
  EXPECT_EQ(OpenFds(), fds_before);
}

// A start that meets a passing shortage (a pipe or the spawn out of descriptors) is tried again
// until it passes; any other start failure ends the start at once with its error.
TEST_F(ProcessRunTest, AStartWaitsOutAPassingShortageOnly) {
  // Err is the error the hook reports, Tries the number of calls expected and Started whether a
  // session comes back.
  const struct {
    int Err;
    int Tries;
    bool Started;
  } cases[] = {{EMFILE, 3, true}, {EAGAIN, 3, true}, {EACCES, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Err);
    ProcessSpec spec = Spec("stdout ready\n");
    int tries = 0;
    spec.Start =
        [&](base::process::Command cmd) -> base::Result<std::unique_ptr<base::process::Process>> {
      // For EMFILE and EAGAIN, calls 1 and 2 fail and call 3 launches the tool. EACCES fails on
      // every call, so a wrongly repeated start would show up as more than one try.
      if (++tries < 3 || c.Err == EACCES) {
        return base::Fail(base::fs::MakeSyscallError("pipe", c.Err).Wrap("stdout"));
      }
      return base::process::Start(std::move(cmd));
    };
    bool driven = false;
    auto session = StartProcessRun(runs_, Context::Background(), log_.Logger(), "", {},
                                   std::move(spec), [&](ProcessRun&) {
                                     driven = true;
                                     return Result{};
                                   });
    EXPECT_EQ(tries, c.Tries);
    ASSERT_EQ(session.has_value(), c.Started);
    if (c.Started) {
      (void)Drain(*session);
      EXPECT_TRUE(driven);
    } else {
      EXPECT_EQ(session.error().Message(), "start tool: stdout: pipe: permission denied");
    }
  }
}

TEST_F(ProcessRunTest, APreflightRefusalStartsNothing) {
  ProcessSpec spec = Spec("record\n");
  // The record scenario makes the tool leave this file when it runs, so reading it back empty
  // shows that nothing was launched.
  auto tool_records = sandbox_.Bin() + "/tool.record";
  spec.Preflight = [](const std::vector<std::string>&, const std::vector<std::string>&) {
    return base::Status(base::Fail(Error::New("refused")));
  };
  auto session = StartProcessRun(runs_, Context::Background(), log_.Logger(), "", {},
                                 std::move(spec), [](ProcessRun&) { return Result{}; });
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "refused");
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_EQ(testkit::ReadFile(tool_records), "");
}

TEST_F(ProcessRunTest, TheDriversResultIsDeliveredAndTheRunCancelledAfterwards) {
  // A placeholder that the driver replaces with the run's own context. The background context
  // never ends, so the wait below can succeed only if the driver ran.
  Context run_ctx = Context::Background();
  auto session = StartProcessRun(runs_, Context::Background(), log_.Logger(), "", {},
                                 Spec("stdout hello\n"), [&](ProcessRun& run) {
                                   run_ctx = run.Ctx();
                                   (void)run.Process().Wait();
                                   Result r;
                                   r.Status = std::string(kStatusCompleted);
                                   r.Output = "done";
                                   return r;
                                 });
  ASSERT_TRUE(session);
  auto out = Drain(*session);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Output, "done");
  // The run's context ends right after the queues close; the drain may see the close first.
  EXPECT_TRUE(run_ctx.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_TRUE(log_.Records().Has(base::log::Level::kInfo, "tool started"));
}

}  // namespace
}  // namespace qv::agent
