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

Command Sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(LookPathTest, Errors) {
  Sandbox sb;
  testkit::WriteFile(sb.bin() + "/tool", "#!/bin/sh\n", 0755);
  testkit::WriteFile(sb.bin() + "/plain", "data", 0644);
  testkit::MakeDirs(sb.bin() + "/subdir");
  struct Case {
    std::string name;
    std::string want;  // a path, or an error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"tool", sb.bin() + "/tool", true},
      {"missing", R"(exec: "missing": executable file not found in $PATH)", false},
      {"plain", R"(exec: "plain": executable file not found in $PATH)", false},
      {"subdir", R"(exec: "subdir": executable file not found in $PATH)", false},
      {"", R"(exec: "": executable file not found in $PATH)", false},
      {sb.bin() + "/tool", sb.bin() + "/tool", true},
      {sb.bin() + "/plain", "exec: \"" + sb.bin() + "/plain\": permission denied", false},
      {sb.bin() + "/nope",
       "exec: \"" + sb.bin() + "/nope\": stat " + sb.bin() + "/nope: no such file or directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookPath(c.name);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want);
  }
}

TEST(LookPathTest, RelativePathEntriesAreNotTrusted) {
  Sandbox sb;
  testkit::WriteFile(sb.bin() + "/tool", "#!/bin/sh\n", 0755);
  // An empty entry means the current directory; a program found there is refused.
  sb.env().Set("PATH", ":/usr/bin");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(sb.bin().c_str()), 0);
  auto got = LookPath("tool");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            R"(exec: "tool": cannot run executable found relative to current directory)");
}

TEST(StartTest, Errors) {
  Sandbox sb;
  testkit::WriteFile(sb.bin() + "/plain", "data", 0644);
  testkit::WriteFile(sb.Join("file"), "x");
  auto [done_ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string name;
    Command cmd;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty argv", Command{}, "exec: no command"});
  cases.push_back({"not in PATH", Command{.argv = {"no-such-tool"}},
                   R"(exec: "no-such-tool": executable file not found in $PATH)"});
  cases.push_back({"missing path", Command{.argv = {sb.Join("nope")}},
                   "fork/exec " + sb.Join("nope") + ": no such file or directory"});
  cases.push_back({"not executable", Command{.argv = {sb.bin() + "/plain"}},
                   "fork/exec " + sb.bin() + "/plain: permission denied"});
  cases.push_back({"missing dir", Command{.argv = {"/bin/true"}, .dir = sb.Join("nodir")},
                   "chdir " + sb.Join("nodir") + ": no such file or directory"});
  cases.push_back({"dir is a file", Command{.argv = {"/bin/true"}, .dir = sb.Join("file")},
                   "chdir " + sb.Join("file") + ": not a directory"});
  cases.push_back({"stdin file missing",
                   Command{.argv = {"/bin/true"}, .std_in = Stdio::File(sb.Join("in"))},
                   "stdin: open " + sb.Join("in") + ": no such file or directory"});
  cases.push_back({"context already ended", Command{.argv = {"/bin/true"}, .ctx = done_ctx},
                   "context canceled"});
  // The same errors whether posix_spawn or the fork that asks for the parent-death signal starts
  // the child.
  for (bool dying : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (dying ? " (die with parent)" : ""));
      auto p = dying ? StartDyingWithParent(c.cmd) : Start(c.cmd);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
}

// Start, or StartDyingWithParent when the parameter says so.
class BothStarts : public ::testing::TestWithParam<bool> {
 protected:
  // Runs cmd to its end; its standard output, and its status in *status.
  std::string Run(Command cmd, ExitStatus* status) {
    auto out = std::make_shared<std::string>();
    cmd.std_out = Stdio::Writer([out](std::string_view chunk) { out->append(chunk); });
    auto p = GetParam() ? StartDyingWithParent(std::move(cmd)) : Start(std::move(cmd));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return "";
    *status = (*p)->Wait();
    return *out;
  }
};
INSTANTIATE_TEST_SUITE_P(Spawn, BothStarts, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(DieWithParent, BothStarts, ::testing::Values(true));

TEST_P(BothStarts, PassesArgvEnvironmentAndDirectory) {
  Sandbox sb;
  auto tool = testkit::InstallFakeTool(sb.bin(), "agent", "record\nstdout done\n");
  testkit::MakeDirs(sb.Join("work"));
  Command cmd{.argv = {"agent", "-p", "two words", "--x=\"q\""},
              .env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"},
              .dir = sb.Join("work"),
              .new_process_group = true};
  ExitStatus status;
  EXPECT_EQ(Run(std::move(cmd), &status), "done\n");
  EXPECT_TRUE(status.Success()) << status.Text();
  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv, (std::vector<std::string>{tool.path, "-p", "two words", "--x=\"q\""}));
  EXPECT_EQ(records[0].cwd, sb.Join("work"));
  EXPECT_EQ(records[0].env.count("ONLY"), 1u);
  EXPECT_EQ(records[0].env.count("HOME"), 0u);  // the given environment replaces the daemon's
}

TEST(StartTest, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Start(Sh(c.script));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ExitStatus st = (*p)->Wait();
    EXPECT_EQ(st.Text(), c.text);
    EXPECT_EQ(st.Success(), c.success);
    EXPECT_EQ((*p)->Wait().Text(), c.text);  // Wait again: same status
  }
}

TEST(StartTest, StdioKinds) {
  testkit::TempDir dir;
  const std::string file = dir.Join("out.txt");
  testkit::WriteFile(file, "old\n");
  {
    Command cmd = Sh("echo appended");
    cmd.std_out = Stdio::File(file, /*append=*/true);
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(testkit::ReadFile(file), "old\nappended\n");
  {
    Command cmd = Sh("echo replaced >&2");
    cmd.std_err = Stdio::File(file, /*append=*/false);
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(testkit::ReadFile(file), "replaced\n");
  {
    // A large input fed while output is captured: neither side may block the other.
    std::string input(4 << 20, 'z');
    input += "\nend\n";
    Command cmd{.argv = {"/bin/cat"}, .std_in = Stdio::Bytes(input)};
    auto out = Output(Context::Background(), std::move(cmd), {.max_out = 8 << 20});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->status.Success());
    EXPECT_EQ(out->out, input);
  }
  {
    Command cmd = Sh("head -c 100000 /dev/zero; echo problem >&2; exit 1");
    auto out = Output(Context::Background(), std::move(cmd), {.max_out = 1000, .max_err = 4});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out.size(), 1000u);
    EXPECT_TRUE(out->out_truncated);
    EXPECT_EQ(out->err, "prob");
    EXPECT_TRUE(out->err_truncated);
    EXPECT_EQ(out->status.Text(), "exit status 1");
  }
}

TEST(StartTest, StandardErrorSharesStandardOutput) {
  // One pipe for both streams: the order in which the child wrote is kept.
  std::string got;
  Command cmd = Sh("for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done");
  cmd.std_out = Stdio::Writer([&got](std::string_view c) { got.append(c); });
  cmd.std_err = Stdio::SameAsStdout();
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Wait().Success());
  EXPECT_EQ(got, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");

  for (bool on_stdin : {true, false}) {
    Command bad = Sh("true");
    (on_stdin ? bad.std_in : bad.std_out) = Stdio::SameAsStdout();
    auto r = Start(std::move(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "only standard error can share standard output");
  }
}

TEST(ProcessTest, WritingToADeadChildIsAnError) {
  auto p = Start(Command{.argv = {"/bin/true"}, .std_in = Stdio::MakePipe()});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Wait().Success());
  auto st = (*p)->Stdin()->Write(std::string(1 << 16, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: broken pipe");
}

TEST(ProcessTest, SignalAfterExit) {
  auto p = Start(Command{.argv = {"/bin/true"}, .new_process_group = true});
  ASSERT_TRUE(p.has_value());
  (*p)->Wait();
  auto st = (*p)->Signal(SIGTERM);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "os: process already finished");
}

TEST(ProcessTest, CancelOfAChildThatIgnoresSigterm) {
  Sandbox sb;
  testkit::InstallFakeTool(sb.bin(), "stubborn", "ignore_sigterm\nstdout ready\nsleep 60000\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int terms = 0;
  Command cmd{.argv = {"stubborn"},
              .new_process_group = true,
              .std_out = Stdio::MakePipe(),
              .wait_delay = std::chrono::milliseconds(200),
              .ctx = ctx,
              .cancel = [&terms](Process& p) {
                ++terms;
                (void)p.SignalGroup(SIGTERM);
              }};
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  LineReader lines((*p)->Stdout());
  auto ready = lines.Next(Context::Background());  // SIGTERM is ignored from here on
  ASSERT_TRUE(ready.has_value());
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
  testkit::InstallFakeTool(sb.bin(), "forker",
                           "stdout hello\nstderr oops\ngrandchild 60\nexit 0\n");
  std::string err;
  Command cmd{.argv = {"forker"},
              .new_process_group = true,
              .std_out = Stdio::MakePipe(),
              .std_err = Stdio::Writer([&err](std::string_view s) { err.append(s); }),
              .wait_delay = std::chrono::milliseconds(200)};
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  LineReader lines((*p)->Stdout());
  auto first = lines.Next(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "hello");
  auto end = lines.Next(Context::Background());  // ends only through the wait delay
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  ExitStatus st = (*p)->Wait();
  EXPECT_TRUE(st.Success()) << st.Text();
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE((*p)->WaitDelayExpired());
  // The grandchild is still in the group; signalling the group after the exit ends it.
  EXPECT_TRUE((*p)->SignalGroup(SIGKILL).has_value());
}

TEST(ProcessTest, DestructorDoesNotWaitForOutputHeldByAGrandchild) {
  Sandbox sb;
  testkit::InstallFakeTool(sb.bin(), "forker", "stderr oops\ngrandchild 60\nexit 0\n");
  pid_t pid;
  {
    // No wait delay: Wait would wait for the grandchild; destroying the Process must not.
    auto p = Start(Command{.argv = {"forker"},
                           .new_process_group = true,
                           .std_err = Stdio::Writer([](std::string_view) {})});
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
    auto p = Start(Command{.argv = {"/bin/sleep", "60"}, .new_process_group = true});
    ASSERT_TRUE(p.has_value());
    pid = (*p)->Pid();
    EXPECT_TRUE(Alive(pid));
  }
  EXPECT_FALSE(Alive(pid));
  int ws;
  EXPECT_EQ(::waitpid(pid, &ws, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ManyShortProcessesLeaveNoZombiesOrFds) {
  // Warm up lazily created process-wide resources (the timer thread, /dev/null, ...).
  {
    auto p = Start(Command{.argv = {"/bin/true"}, .std_out = Stdio::MakePipe()});
    ASSERT_TRUE(p.has_value());
    (*p)->Wait();
  }
  const int fds_before = CountOpenFds();
  for (int i = 0; i < 500; ++i) {
    Command cmd{.argv = {"/bin/true"}};
    if (i % 2 == 0) {
      cmd.std_in = Stdio::MakePipe();
      cmd.std_out = Stdio::MakePipe();
      cmd.std_err = Stdio::Writer([](std::string_view) {});
    }
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
  int ws;
  EXPECT_EQ(::waitpid(-1, &ws, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(BothStarts, ChildGetsNoOtherFdsAndDefaultSigpipe) {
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
  unsigned long long ignored =
      std::stoull(std::string(text::TrimSpace(lines[1].substr(7))), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace qv::base::process

namespace qv::base::process {
namespace {

TEST(ProcessEnvTest, LaterEntryOfANameIsTheOneTheChildSees) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "C=4"}),
            (std::vector<std::string>{"A=3", "B=2", "C=4"}));
  Command cmd{
      .argv = {"/bin/sh", "-c", "printf %s \"$QV_DUP\""},
      .env = std::vector<std::string>{"QV_DUP=daemon", "PATH=/usr/bin:/bin", "QV_DUP=override"}};
  auto out = Output(Context::Background(), std::move(cmd));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->out, "override");
}

}  // namespace
}  // namespace qv::base::process
