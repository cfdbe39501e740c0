/*
 * Runs real child processes to pin down how programs are looked up, started, fed, signalled,
 * cancelled and reaped. Most tests build a Command, pass it to Start or Output, wait for the end
 * and compare exact status, output or error texts; BothStarts repeats some of them through
 * StartDyingWithParent. The tests act on state that belongs to the whole test process: PATH, the
 * working directory, open descriptors, the SIGPIPE setting and the set of children. A test must
 * therefore put back the directory it changes and leave no child unreaped, since one test here
 * expects the process to have no children at all.
 */
#include "base/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/line_reader.h"
#include "base/process_group.h"
#include "base/text.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace qv::base::process {
namespace {

using ::testing::HasSubstr;
using testkit::Sandbox;

// The script is a single argv element, so it needs no quoting of its own; everything else in the
// Command keeps its default.
Command Sh(std::string script) { return Command{.Argv = {"/bin/sh", "-c", std::move(script)}}; }

// Opening the directory adds a descriptor that shows up in the listing: with 0, 1 and 2 open the
// loop counts 4 and the result is 3.
int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still passes, so false
// for a former child means it was reaped, not merely that it ended.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A bare name is searched for in PATH, where unusable candidates are passed over, while a name
// with a slash is checked directly. The same non-executable file is thus "not found" as plain but
// "permission denied" by its full path.
TEST(LookPathTest, Errors) {
  Sandbox sb;
  testkit::WriteFile(sb.Bin() + "/tool", "#!/bin/sh\n", 0755);
  testkit::WriteFile(sb.Bin() + "/plain", "data", 0644);
  testkit::MakeDirs(sb.Bin() + "/subdir");
  struct Case {
    std::string Name;
    std::string Want;  // a path, or an error text
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"tool", sb.Bin() + "/tool", true},
      {"missing", R"(exec: "missing": executable file not found in $PATH)", false},
      {"plain", R"(exec: "plain": executable file not found in $PATH)", false},
      {"subdir", R"(exec: "subdir": executable file not found in $PATH)", false},
      {"", R"(exec: "": executable file not found in $PATH)", false},
      {sb.Bin() + "/tool", sb.Bin() + "/tool", true},
      {sb.Bin() + "/plain", "exec: \"" + sb.Bin() + "/plain\": permission denied", false},
      {sb.Bin() + "/nope",
       "exec: \"" + sb.Bin() + "/nope\": stat " + sb.Bin() + "/nope: no such file or directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = LookPath(c.Name);
    ASSERT_EQ(got.has_value(), c.Ok) << (got ? *got : got.error().Message());
    // The assertion above returns on a mismatch, so here c.Ok tells which side of the result
    // exists and can be read.
    EXPECT_EQ(c.Ok ? *got : got.error().Message(), c.Want);
  }
}

TEST(LookPathTest, RelativePathEntriesAreNotTrusted) {
  Sandbox sb;
  testkit::WriteFile(sb.Bin() + "/tool", "#!/bin/sh\n", 0755);
  // An empty entry means the current directory; a program found there is refused.
  sb.Env().Set("PATH", ":/usr/bin");
  // The working directory belongs to the whole process, so it is saved for the tests that follow.
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(sb.Bin().c_str()), 0);
  auto got = LookPath("tool");
  // Goes back before got is checked: a failing assertion returns at once and would leave later
  // tests in the sandbox directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            R"(exec: "tool": cannot run executable found relative to current directory)");
}

TEST(StartTest, Errors) {
  Sandbox sb;
  testkit::WriteFile(sb.Bin() + "/plain", "data", 0644);
  testkit::WriteFile(sb.Join("file"), "x");
  // Cancelled before any start, for the case of a context that has already ended.
  auto [done_ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string Name;
    Command Cmd;
    std::string Want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty argv", Command{}, "exec: no command"});
  cases.push_back({"not in PATH", Command{.Argv = {"no-such-tool"}},
                   R"(exec: "no-such-tool": executable file not found in $PATH)"});
  // With a slash in the name the expected text carries the "fork/exec" prefix and the plain system
  // error, not the "exec:" wording that LookPath gives for such a path.
  cases.push_back({"missing path", Command{.Argv = {sb.Join("nope")}},
                   "fork/exec " + sb.Join("nope") + ": no such file or directory"});
  cases.push_back({"not executable", Command{.Argv = {sb.Bin() + "/plain"}},
                   "fork/exec " + sb.Bin() + "/plain: permission denied"});
  cases.push_back({"missing dir", Command{.Argv = {"/bin/true"}, .Dir = sb.Join("nodir")},
                   "chdir " + sb.Join("nodir") + ": no such file or directory"});
  cases.push_back({"dir is a file", Command{.Argv = {"/bin/true"}, .Dir = sb.Join("file")},
                   "chdir " + sb.Join("file") + ": not a directory"});
  cases.push_back({"stdin file missing",
                   Command{.Argv = {"/bin/true"}, .StdIn = Stdio::File(sb.Join("in"))},
                   "stdin: open " + sb.Join("in") + ": no such file or directory"});
  // The program itself could run, so only the ended context can be the reason for the refusal.
  cases.push_back({"context already ended", Command{.Argv = {"/bin/true"}, .Ctx = done_ctx},
                   "context canceled"});
  // The same errors whether posix_spawn or the fork that asks for the parent-death signal starts
  // the child.
  for (bool dying : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + (dying ? " (die with parent)" : ""));
      // c is const, so each start gets its own copy of the command and the same cases serve both
      // passes.
      auto p = dying ? StartDyingWithParent(c.Cmd) : Start(c.Cmd);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.Want);
    }
  }
}

// Start, or StartDyingWithParent when the parameter says so.
class BothStarts : public ::testing::TestWithParam<bool> {
 protected:
  // Runs cmd to its end; its standard output, and its status in *status.
  std::string Run(Command cmd, ExitStatus* status) {
    // Shared with the writer callback, so the buffer stays valid for as long as the callback
    // exists, even if this function returns early.
    auto out = std::make_shared<std::string>();
    cmd.StdOut = Stdio::Writer([out](std::string_view chunk) { out->append(chunk); });
    auto p = GetParam() ? StartDyingWithParent(std::move(cmd)) : Start(std::move(cmd));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    // A fatal assertion cannot be used in a function that returns a value, hence the expectation
    // above and this return. *status then stays as the caller set it.
    if (!p) return "";
    *status = (*p)->Wait();
    return *out;
  }
};
// Each TEST_P runs once per instantiation, and the prefix in its name tells which start failed.
INSTANTIATE_TEST_SUITE_P(Spawn, BothStarts, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(DieWithParent, BothStarts, ::testing::Values(true));

TEST_P(BothStarts, PassesArgvEnvironmentAndDirectory) {
  Sandbox sb;
  auto tool = testkit::InstallFakeTool(sb.Bin(), "agent", "record\nstdout done\n");
  testkit::MakeDirs(sb.Join("work"));
  // The child's PATH leaves out the sandbox's bin directory, yet "agent" must be found there: the
  // lookup uses this process's PATH, not the one given to the child. The space and the quotes in
  // the arguments would be altered if a shell came in between.
  Command cmd{.Argv = {"agent", "-p", "two words", "--x=\"q\""},
              .Env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"},
              .Dir = sb.Join("work"),
              .NewProcessGroup = true};
  ExitStatus status;
  EXPECT_EQ(Run(std::move(cmd), &status), "done\n");
  EXPECT_TRUE(status.Success()) << status.Text();
  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Argv, (std::vector<std::string>{tool.Path, "-p", "two words", "--x=\"q\""}));
  EXPECT_EQ(records[0].Cwd, sb.Join("work"));
  EXPECT_EQ(records[0].Env.count("ONLY"), 1u);
  EXPECT_EQ(records[0].Env.count("HOME"), 0u);  // the given environment replaces the daemon's
}

// In the scripts $$ is the shell's own pid, so the shell itself dies of the signal and the status
// names that signal instead of an exit code.
TEST(StartTest, ExitStatusTexts) {
  struct Case {
    std::string Script;
    std::string Text;
    bool Success;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    auto p = Start(Sh(c.Script));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ExitStatus st = (*p)->Wait();
    EXPECT_EQ(st.Text(), c.Text);
    EXPECT_EQ(st.Success(), c.Success);
    EXPECT_EQ((*p)->Wait().Text(), c.Text);  // Wait again: same status
  }
}

TEST(StartTest, StdioKinds) {
  testkit::TempDir dir;
  const std::string file = dir.Join("out.txt");
  // Existing content tells the two modes apart: appending must keep it, and the later
  // non-appending run must drop all that was there.
  testkit::WriteFile(file, "old\n");
  {
    Command cmd = Sh("echo appended");
    cmd.StdOut = Stdio::File(file, /*append=*/true);
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(testkit::ReadFile(file), "old\nappended\n");
  {
    Command cmd = Sh("echo replaced >&2");
    cmd.StdErr = Stdio::File(file, /*append=*/false);
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(testkit::ReadFile(file), "replaced\n");
  {
    // A large input fed while output is captured: neither side may block the other.
    std::string input(4 << 20, 'z');
    // The input is 4194304 + 5 bytes, far more than a pipe holds by default, so cat stalls on its
    // output unless that is drained while the input is still being written. The closing marker
    // shows that the tail arrived too, and the 8 MiB limit leaves room for all of it.
    input += "\nend\n";
    Command cmd{.Argv = {"/bin/cat"}, .StdIn = Stdio::Bytes(input)};
    auto out = Output(Context::Background(), std::move(cmd), {.MaxOut = 8 << 20});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->Status.Success());
    EXPECT_EQ(out->Out, input);
  }
  {
    Command cmd = Sh("head -c 100000 /dev/zero; echo problem >&2; exit 1");
    // Each stream has its own limit: 100000 bytes are cut to 1000 and "problem" to its first 4
    // bytes. Going over a limit sets a flag but is not an error, and the exit status is still
    // reported.
    auto out = Output(Context::Background(), std::move(cmd), {.MaxOut = 1000, .MaxErr = 4});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->Out.size(), 1000u);
    EXPECT_TRUE(out->OutTruncated);
    EXPECT_EQ(out->Err, "prob");
    EXPECT_TRUE(out->ErrTruncated);
    EXPECT_EQ(out->Status.Text(), "exit status 1");
  }
}

TEST(StartTest, StandardErrorSharesStandardOutput) {
  // One pipe for both streams: the order in which the child wrote is kept.
  std::string got;
  Command cmd = Sh("for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done");
  cmd.StdOut = Stdio::Writer([&got](std::string_view c) { got.append(c); });
  cmd.StdErr = Stdio::SameAsStdout();
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value());
  // The callback appends to got while the child's output is being read, so got may be compared
  // only after Wait has returned.
  EXPECT_TRUE((*p)->Wait().Success());
  EXPECT_EQ(got, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");

  // Only standard error has another stream to share, so the setting must be refused on standard
  // input and on standard output itself.
  for (bool on_stdin : {true, false}) {
    Command bad = Sh("true");
    (on_stdin ? bad.StdIn : bad.StdOut) = Stdio::SameAsStdout();
    auto r = Start(std::move(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "only standard error can share standard output");
  }
}

TEST(ProcessTest, WritingToADeadChildIsAnError) {
  auto p = Start(Command{.Argv = {"/bin/true"}, .StdIn = Stdio::MakePipe()});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Wait().Success());
  // The child is gone, so nobody reads the pipe. The write must come back as an error: with
  // SIGPIPE at its default it would end the test process instead.
  auto st = (*p)->Stdin()->Write(std::string(1 << 16, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: broken pipe");
}

TEST(ProcessTest, SignalAfterExit) {
  auto p = Start(Command{.Argv = {"/bin/true"}, .NewProcessGroup = true});
  ASSERT_TRUE(p.has_value());
  (*p)->Wait();
  // Once reaped, the pid may be given to an unrelated process, so a signal must be refused rather
  // than sent.
  auto st = (*p)->Signal(SIGTERM);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "os: process already finished");
}

TEST(ProcessTest, CancelOfAChildThatIgnoresSigterm) {
  Sandbox sb;
  testkit::InstallFakeTool(sb.Bin(), "stubborn", "ignore_sigterm\nstdout ready\nsleep 60000\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Counts the calls of Cancel; read only after Wait has returned.
  int terms = 0;
  Command cmd{.Argv = {"stubborn"},
              .NewProcessGroup = true,
              .StdOut = Stdio::MakePipe(),
              .WaitDelay = std::chrono::milliseconds(200),
              .Ctx = ctx,
              .Cancel = [&terms](Process& p) {
                ++terms;
                (void)p.SignalGroup(SIGTERM);
              }};
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  LineReader lines((*p)->Stdout());
  // Cancelling before this line arrives could hit the tool while SIGTERM still ends it, and the
  // status would be "signal: terminated".
  auto ready = lines.Next(Context::Background());  // SIGTERM is ignored from here on
  ASSERT_TRUE(ready.has_value());
  // Next returns two layers: the outer one tells whether the read succeeded, the inner one is
  // empty at the end of the output. Hence the double dereference here and the two checks at the
  // end.
  ASSERT_EQ(**ready, "ready");

  cancel();
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(terms, 1);
  EXPECT_EQ(st.Text(), "signal: killed");  // SIGTERM was ignored; the wait delay killed it
  EXPECT_TRUE((*p)->WaitDelayExpired());
  auto end = lines.Next(Context::Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(ProcessTest, GrandchildHoldingOutputOpenIsCutOffAfterTheWaitDelay) {
  Sandbox sb;
  testkit::InstallFakeTool(sb.Bin(), "forker",
                           "stdout hello\nstderr oops\ngrandchild 60\nexit 0\n");
  std::string err;
  Command cmd{.Argv = {"forker"},
              .NewProcessGroup = true,
              .StdOut = Stdio::MakePipe(),
              .StdErr = Stdio::Writer([&err](std::string_view s) { err.append(s); }),
              .WaitDelay = std::chrono::milliseconds(200)};
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  LineReader lines((*p)->Stdout());
  auto first = lines.Next(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "hello");
  // Read before Wait is called, so the delay has to take effect without a caller waiting in Wait.
  // The grandchild inherited the pipe, and the child's own exit does not close it.
  auto end = lines.Next(Context::Background());  // ends only through the wait delay
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // Cutting the output off does not change the verdict on the child, which exited with 0 by
  // itself.
  ExitStatus st = (*p)->Wait();
  EXPECT_TRUE(st.Success()) << st.Text();
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE((*p)->WaitDelayExpired());
  // The grandchild is still in the group; signalling the group after the exit ends it.
  EXPECT_TRUE((*p)->SignalGroup(SIGKILL).has_value());
}

TEST(ProcessTest, DestructorDoesNotWaitForOutputHeldByAGrandchild) {
  Sandbox sb;
  testkit::InstallFakeTool(sb.Bin(), "forker", "stderr oops\ngrandchild 60\nexit 0\n");
  // Kept outside the block because the group is signalled after the Process is gone. The child led
  // its own group, so its pid is the group's id, and the grandchild keeps that group in existence.
  pid_t pid;
  {
    // No wait delay: Wait would wait for the grandchild; destroying the Process must not.
    auto p = Start(Command{.Argv = {"forker"},
                           .NewProcessGroup = true,
                           .StdErr = Stdio::Writer([](std::string_view) {})});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    pid = (*p)->Pid();
    // Let the child exit and be reaped, so that the destructor's kill cannot reach the
    // grandchild through the group.
    while (!(*p)->TryStatus()) std::this_thread::yield();
  }
  ::kill(-pid, SIGKILL);  // the grandchild
}

TEST(ProcessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto p = Start(Command{.Argv = {"/bin/sleep", "60"}, .NewProcessGroup = true});
    ASSERT_TRUE(p.has_value());
    pid = (*p)->Pid();
    // Shows that the pid was live, so that the opposite result below means something.
    EXPECT_TRUE(Alive(pid));
  }
  // Checked without polling: the destructor must have killed and reaped the child by the time it
  // returns.
  EXPECT_FALSE(Alive(pid));
  int ws;
  EXPECT_EQ(::waitpid(pid, &ws, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ManyShortProcessesLeaveNoZombiesOrFds) {
  // Warm up lazily created process-wide resources (the timer thread, /dev/null, ...).
  {
    auto p = Start(Command{.Argv = {"/bin/true"}, .StdOut = Stdio::MakePipe()});
    ASSERT_TRUE(p.has_value());
    (*p)->Wait();
  }
  // Taken after the warm-up, so that descriptors opened once and kept do not look like a leak.
  const int fds_before = CountOpenFds();
  // Even rounds use pipes on all three streams and odd rounds none, 250 of each. A single
  // descriptor lost per piped round would put the count off by 250.
  for (int i = 0; i < 500; ++i) {
    Command cmd{.Argv = {"/bin/true"}};
    if (i % 2 == 0) {
      cmd.StdIn = Stdio::MakePipe();
      cmd.StdOut = Stdio::MakePipe();
      cmd.StdErr = Stdio::Writer([](std::string_view) {});
    }
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
  int ws;
  // With -1 this asks about any child. ECHILD means that there is none, whereas a child still
  // running would give 0.
  EXPECT_EQ(::waitpid(-1, &ws, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(BothStarts, ChildGetsNoOtherFdsAndDefaultSigpipe) {
  // An ignored signal stays ignored across exec, so ignoring SIGPIPE here is what makes the check
  // of the child meaningful.
  IgnoreSigpipe();
  // fd 3 and up are closed in the child; SIGPIPE kills it as usual (not inherited as ignored).
  ExitStatus status;
  const std::string out = Run(Sh("ls /proc/self/fd | wc -l; yes | head -c 1 >/dev/null; "
                                 "grep SigIgn /proc/self/status"),
                              &status);
  auto lines = text::Split(out, "\n");
  ASSERT_GE(lines.size(), 2u);
  // 0, 1, 2 and the fd ls opens for the directory.
  EXPECT_EQ(text::TrimSpace(lines[0]), "4");
  ASSERT_THAT(lines[1], HasSubstr("SigIgn:"));
  // Skips the 7 characters of "SigIgn:" and reads the rest as a hexadecimal mask in which signal n
  // is bit n - 1. SIGPIPE is 13 on Linux, so the bit tested below is 0x1000.
  unsigned long long ignored =
      std::stoull(std::string(text::TrimSpace(lines[1].substr(7))), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace qv::base::process

namespace qv::base::process {
namespace {

TEST(ProcessEnvTest, LaterEntryOfANameIsTheOneTheChildSees) {
  // The last value wins but takes the place of the first entry of that name: A=3 comes before B=2.
  // The bare C does not appear in the result.
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "C=4"}),
            (std::vector<std::string>{"A=3", "B=2", "C=4"}));
  // The same rule seen from a real child. printf adds no newline, so the output is exactly the
  // value the shell found.
  Command cmd{
      .Argv = {"/bin/sh", "-c", "printf %s \"$QV_DUP\""},
      .Env = std::vector<std::string>{"QV_DUP=daemon", "PATH=/usr/bin:/bin", "QV_DUP=override"}};
  auto out = Output(Context::Background(), std::move(cmd));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Out, "override");
}

}  // namespace
}  // namespace qv::base::process
