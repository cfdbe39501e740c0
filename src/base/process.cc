#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <tuple>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/fs.h"
#include "base/process_group.h"
#include "base/process_orphans.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace qv::base::process {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string ErrnoText(int err) { return text::ToLower(std::strerror(err)); }

// "<op>: <reason>", carrying the errno, so that a shortage of descriptors or memory at a start
// (a pipe, the spawn) can be waited out by the caller (fs::IsTransient).
Error SysError(std::string_view op, int err) { return fs::MakeSyscallError(op, err); }

// A thread that could not start: out of memory or of threads for now, as a SysError.
Error ThreadError(std::string_view op, const std::system_error& e) {
  if (e.code().category() == std::generic_category() ||
      e.code().category() == std::system_category()) {
    return SysError(op, e.code().value());
  }
  return Errorf("{}: {}", op, e.what());
}

// Moves fd above the standard fds, so that the dup2 onto 0..2 in the child can never overwrite
// an fd that a later dup2 still needs (possible when the daemon runs with 0..2 closed).
Result<UniqueFd> AboveStdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(SysError("dup", err));
  return UniqueFd(moved);
}

// An executable is a regular file with at least one execute bit.
Status CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (S_ISDIR(st.st_mode)) return Fail(Error::New("is a directory"));
  if ((st.st_mode & 0111) == 0) return Fail(Error::New("permission denied"));
  return Ok();
}

}  // namespace

// ---- Stdio ----

Stdio Stdio::File(std::string path, bool append) {
  Stdio s(Kind::kFile);
  s.path_ = std::move(path);
  s.append_ = append;
  return s;
}

Stdio Stdio::Writer(std::function<void(std::string_view)> fn) {
  Stdio s(Kind::kWriter);
  s.writer_ = std::move(fn);
  return s;
}

Stdio Stdio::Bytes(std::string data) {
  Stdio s(Kind::kBytes);
  s.bytes_ = std::move(data);
  return s;
}

// ---- ExitStatus ----

std::string ExitStatus::Text() const {
  if (!WaitError.empty()) return WaitError;
  if (Signal != 0) {
    std::string t = "signal: " + text::SignalName(Signal);
    if (CoreDumped) t += " (core dumped)";
    return t;
  }
  return fmt::format("exit status {}", Code);
}

// ---- LookPath ----

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // A C program's getenv (and most runtimes) sees the first of two entries with one name, while
  // callers lay overrides after the inherited values: keep only the last entry of each name, at
  // the position of its first occurrence.
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_map<std::string_view, size_t> index;
  for (const auto& e : env) {
    std::string_view key(e);
    if (auto eq = key.find('='); eq != std::string_view::npos) key = key.substr(0, eq);
    auto [it, inserted] = index.emplace(key, out.size());
    if (inserted) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (auto st = CheckExecutable(n); !st) {
      return Fail(Wrapf(st.error(), "exec: {}: {}", text::Quote(n), st.error()));
    }
    return n;
  }
  if (!n.empty()) {
    const char* env_path = std::getenv("PATH");
    std::string_view path = env_path != nullptr ? env_path : "";
    for (const std::string& entry : text::Split(path, ":")) {
      std::string dir = entry.empty() ? "." : entry;
      std::string candidate = dir + "/" + n;
      if (!CheckExecutable(candidate)) continue;
      // A program found through a relative PATH entry would depend on whatever directory the
      // daemon happens to run in; refuse it like a missing one, with its own message.
      if (dir.front() != '/') {
        return Fail(Errorf("exec: {}: cannot run executable found relative to current directory",
                           text::Quote(n)));
      }
      return candidate;
    }
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", text::Quote(n)));
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// ---- Process state ----

struct Process::State {
  std::mutex Mu;
  std::condition_variable Cv;

  pid_t Pid = -1;
  bool Group = false;
  Duration WaitDelay{0};

  bool Reaped = false;
  bool IoDone = false;
  bool Destroying = false;
  bool DelayExpired = false;
  ExitStatus Status;
  std::optional<SteadyTime> CanceledAt;

  std::shared_ptr<Pipe> StdIn, StdOut, StdErr;       // handed to the caller
  std::vector<std::shared_ptr<Pipe>> CopierOutputs;  // read by Writer threads
  std::shared_ptr<Pipe> CopierInput;                 // written by the Bytes thread
  int CopiersRunning = 0;
  std::vector<std::jthread> Copiers;

  ContextCallback CtxCallback;  // touched only by Start and the waiter thread
  std::unique_ptr<ClockTimer> CancelTimer;
  std::jthread Waiter;

  // Kills the child (its group when it has one). Caller holds mu.
  void KillLocked() {
    if (Reaped) return;
    if (Group && ::kill(-Pid, SIGKILL) == 0) return;
    ::kill(Pid, SIGKILL);
  }

  // Makes every reader of the child's output stop waiting for more, and ends the stdin copier.
  // Caller holds mu.
  void StopIoLocked() {
    for (const auto& p : {StdOut, StdErr}) {
      if (p) p->StopWaiting();
    }
    for (const auto& p : CopierOutputs) p->StopWaiting();
    if (CopierInput) CopierInput->Close();
  }

  bool CallerOutputsFinished() const {
    for (const auto& p : {StdOut, StdErr}) {
      if (p && !p->Finished()) return false;
    }
    return true;
  }

  void CopierDone() {
    std::lock_guard lock(Mu);
    --CopiersRunning;
    Cv.notify_all();
  }

  void RunWaiter();
};

void Process::State::RunWaiter() {
  // Wait without reaping first, so that the pid stays ours (and Signal cannot hit a recycled pid)
  // until `reaped` is set under the lock.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int wait_errno = rc != 0 ? errno : 0;
  SteadyTime exited_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(Mu);
    if (wait_errno != 0) {
      Status.WaitError = "wait: " + ErrnoText(wait_errno);
    } else {
      int ws = 0;
      pid_t r;
      do {
        r = ::waitpid(Pid, &ws, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        Status.WaitError = "wait: " + ErrnoText(errno);
      } else if (WIFEXITED(ws)) {
        Status.Code = WEXITSTATUS(ws);
      } else if (WIFSIGNALED(ws)) {
        Status.Signal = WTERMSIG(ws);
        Status.CoreDumped = WCOREDUMP(ws);
      }
    }
    Reaped = true;
    internal::DisownChild(Pid);
  }
  // The cancel action can no longer run once this returns (it waits for a running one).
  CtxCallback.Reset();

  std::unique_lock lock(Mu);
  if (WaitDelay > Duration::zero()) {
    SteadyTime start = exited_at;
    if (CanceledAt && *CanceledAt < start) start = *CanceledAt;
    SteadyTime deadline =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(WaitDelay);
    for (;;) {
      if (CopiersRunning == 0 && !IoDone) {
        // Wait may return now; the caller's own pipes are still watched until the deadline.
        IoDone = true;
        Cv.notify_all();
      }
      if (Destroying || (IoDone && CallerOutputsFinished())) break;
      if (Cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (CopiersRunning > 0 || !CallerOutputsFinished()) DelayExpired = true;
        break;
      }
    }
    StopIoLocked();
  }
  // Without a delay the output is waited for without bound, except when the Process is being
  // destroyed: nobody will read the rest then.
  Cv.wait(lock, [&] { return CopiersRunning == 0 || Destroying; });
  if (CopiersRunning > 0) {
    StopIoLocked();
    Cv.wait(lock, [&] { return CopiersRunning == 0; });
  }
  IoDone = true;
  if (CancelTimer) CancelTimer->Stop();
  Cv.notify_all();
}

Process::Process(std::shared_ptr<State> s) : state_(std::move(s)) {}

Process::~Process() {
  {
    std::lock_guard lock(state_->Mu);
    state_->Destroying = true;
    state_->KillLocked();
  }
  state_->Cv.notify_all();
  if (state_->Waiter.joinable()) {
    state_->Waiter.join();
  } else {
    // Start failed after the spawn: reap here, and let the copiers see the end of their pipes.
    state_->CtxCallback.Reset();
    int ws;
    while (::waitpid(state_->Pid, &ws, 0) < 0 && errno == EINTR) {
    }
    internal::DisownChild(state_->Pid);
    std::lock_guard lock(state_->Mu);
    state_->Reaped = true;
    state_->IoDone = true;
    state_->StopIoLocked();
  }
  for (auto& t : state_->Copiers) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(state_->Mu);
  if (state_->CancelTimer) state_->CancelTimer->Stop();
}

pid_t Process::Pid() const { return state_->Pid; }
const std::shared_ptr<Pipe>& Process::Stdin() const { return state_->StdIn; }
const std::shared_ptr<Pipe>& Process::Stdout() const { return state_->StdOut; }
const std::shared_ptr<Pipe>& Process::Stderr() const { return state_->StdErr; }

Status Process::Signal(int sig) {
  std::lock_guard lock(state_->Mu);
  if (state_->Reaped) return Fail(Error::New("os: process already finished"));
  if (::kill(state_->Pid, sig) != 0) return Fail(SysError("os", errno));
  return Ok();
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(state_->Mu);
  if (::kill(-state_->Pid, sig) == 0) return Ok();
  int group_err = errno;
  if (state_->Reaped) return Fail(SysError("os", group_err));
  if (::kill(state_->Pid, sig) != 0) return Fail(SysError("os", errno));
  return Ok();
}

ExitStatus Process::Wait() {
  std::unique_lock lock(state_->Mu);
  state_->Cv.wait(lock, [&] { return state_->IoDone && state_->Reaped; });
  return state_->Status;
}

std::optional<ExitStatus> Process::TryStatus() const {
  std::lock_guard lock(state_->Mu);
  if (!state_->Reaped) return std::nullopt;
  return state_->Status;
}

bool Process::WaitDelayExpired() const {
  std::lock_guard lock(state_->Mu);
  return state_->DelayExpired;
}

// ---- Start ----

namespace {

// The child's end of one standard stream, and our end when there is a pipe.
struct StreamSetup {
  UniqueFd Child;  // -1 for Inherit
  UniqueFd Parent;
};

Result<StreamSetup> OpenStream(const Stdio& s, bool is_input) {
  StreamSetup out;
  switch (s.StreamKind()) {
    case Stdio::Kind::kInherit:
    case Stdio::Kind::kSameAsStdout:  // wired by Start, after standard output
      return out;
    case Stdio::Kind::kNull: {
      int fd = ::open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Fail(SysError("open /dev/null", errno));
      QV_ASSIGN_OR_RETURN(out.Child, AboveStdio(fd));
      return out;
    }
    case Stdio::Kind::kFile: {
      int flags = O_CLOEXEC;
      if (is_input) {
        flags |= O_RDONLY;
      } else {
        flags |= O_WRONLY | O_CREAT | (s.Append() ? O_APPEND : O_TRUNC);
      }
      int fd = ::open(s.Path().c_str(), flags, 0644);
      if (fd < 0) return Fail(SysError("open " + s.Path(), errno));
      QV_ASSIGN_OR_RETURN(out.Child, AboveStdio(fd));
      return out;
    }
    case Stdio::Kind::kWriter:
    case Stdio::Kind::kBytes:
      if ((s.StreamKind() == Stdio::Kind::kBytes) != is_input) {
        return Fail(Error::New(is_input ? "a writer cannot be standard input"
                                        : "bytes can only be standard input"));
      }
      [[fallthrough]];
    case Stdio::Kind::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
      UniqueFd r(fds[0]), w(fds[1]);
      QV_ASSIGN_OR_RETURN(out.Child, AboveStdio(is_input ? r.Release() : w.Release()));
      out.Parent = is_input ? std::move(w) : std::move(r);
      return out;
    }
  }
  return out;
}

// The one thread that forks the children of StartDyingWithParent. The parent-death signal
// follows the thread that forked, not the process: a child forked by a dispatch's thread would be
// killed when that thread ends. This thread ends only with the process (or at its exit, when the
// function-local static is destroyed, which ends such children too).
class ForkThread {
 public:
  static ForkThread& Get() {
    static ForkThread t;
    return t;
  }
  // Runs fn on the thread and returns once it has returned. fn must not throw.
  void Run(const std::function<void()>& fn) {
    std::unique_lock lock(mu_);
    Job j{&fn};
    jobs_.push_back(&j);
    cv_.notify_all();
    cv_.wait(lock, [&] { return j.Done; });
  }
  ~ForkThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Job {
    const std::function<void()>* Fn;
    bool Done = false;
  };
  ForkThread() : thread_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job* j = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*j->Fn)();
      lock.lock();
      j->Done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::jthread thread_;  // last: started once the members above exist
};

// What the forked child does before exec. Only async-signal-safe calls: the daemon has other
// threads, whose locks the child's copy of memory may hold.
struct ChildPlan {
  const char* Path;
  char* const* Argv;
  char* const* Envp;
  std::array<int, 3> Fds;  // -1: keep the daemon's
  bool StderrToStdout;
  const char* Dir;  // null: keep the daemon's
  bool NewGroup;
  pid_t Parent;
  int Report;  // write end of the pipe that carries an errno back; close-on-exec
};

[[noreturn]] void RunChild(const ChildPlan& p) {
  auto fail = [&](int err) {
    (void)!::write(p.Report, &err, sizeof err);
    ::_exit(127);
  };
  if (p.NewGroup && ::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The daemon may have ended between the fork and the request: then nobody would send the
  // signal, and nobody reads the report either.
  if (::getppid() != p.Parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (p.Fds[i] >= 0 && ::dup2(p.Fds[i], i) < 0) fail(errno);
  }
  if (p.StderrToStdout && ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail(errno);
  if (p.Dir != nullptr && ::chdir(p.Dir) != 0) fail(errno);
  // Every other fd goes, as with posix_spawn's closefrom, but the report pipe (close-on-exec).
  if (p.Report > 3) ::close_range(3, static_cast<unsigned>(p.Report) - 1, 0);
  ::close_range(static_cast<unsigned>(p.Report) + 1, ~0U, 0);
  ::execve(p.Path, p.Argv, p.Envp);
  fail(errno);
  ::_exit(127);
}

// Forks plan's child on the fork thread; its pid, or the errno of the fork or of the child's set-up
// and exec.
std::pair<pid_t, int> ForkDyingWithParent(ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  UniqueFd r(report[0]), w(report[1]);
  plan.Report = w.Get();
  plan.Parent = ::getpid();
  pid_t pid = -1;
  int fork_err = 0;
  ForkThread::Get().Run([&] {
    pid = ::fork();
    if (pid == 0) RunChild(plan);
    if (pid < 0) fork_err = errno;
  });
  if (pid < 0) return {-1, fork_err};
  w.Reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(r.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return {-1, err};
  }
  return {pid, 0};
}

// A start asked for by StartDyingWithParent: it reaches Start (the one function that may build a
// Process) through this thread's slot, which Start empties first.
struct DyingStart {
  bool Requested = false;
  uint64_t* StartTime = nullptr;
};
thread_local DyingStart t_dying;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t Attr;
  posix_spawn_file_actions_t Actions;
  SpawnSetup() {
    posix_spawnattr_init(&Attr);
    posix_spawn_file_actions_init(&Actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
};

// The command's program path (looked up on PATH when it names no directory), after the checks
// that need no child: a command, a live context, a working directory that is one, and no stream
// but standard error sharing standard output.
Result<std::string> CheckCommand(const Command& cmd) {
  if (cmd.Argv.empty()) return Fail(Error::New("exec: no command"));
  if (cmd.Ctx) {
    if (auto err = cmd.Ctx->Err()) return Fail(*err);
  }
  std::string path = cmd.Argv[0];
  if (path.find('/') == std::string::npos) {
    QV_ASSIGN_OR_RETURN(path, LookPath(path));
  }
  if (!cmd.Dir.empty()) {
    struct stat st;
    if (::stat(cmd.Dir.c_str(), &st) != 0) {
      return Fail(Errorf("chdir {}: {}", cmd.Dir, ErrnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("chdir {}: {}", cmd.Dir, ErrnoText(ENOTDIR)));
  }
  if (cmd.StdIn.StreamKind() == Stdio::Kind::kSameAsStdout ||
      cmd.StdOut.StreamKind() == Stdio::Kind::kSameAsStdout) {
    return Fail(Error::New("only standard error can share standard output"));
  }
  return path;
}

// posix_spawn's plan: own group when asked, no blocked signals, default dispositions, the
// standard streams wired, the working directory, every other descriptor closed.
void PlanSpawn(SpawnSetup& sp, const Command& cmd, const std::array<StreamSetup, 3>& streams) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sp.Attr, 0);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sp.Attr, &empty);
  // Dispositions the daemon ignores (SIGPIPE) would otherwise survive exec.
  posix_spawnattr_setsigdefault(&sp.Attr, &all);
  posix_spawnattr_setflags(&sp.Attr, flags);
  for (int i = 0; i < 3; ++i) {
    if (streams[i].Child.Get() >= 0) {
      posix_spawn_file_actions_adddup2(&sp.Actions, streams[i].Child.Get(), i);
    }
  }
  if (cmd.StdErr.StreamKind() == Stdio::Kind::kSameAsStdout) {
    posix_spawn_file_actions_adddup2(&sp.Actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.Actions, cmd.Dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&sp.Actions, 3);
}

// The argv and environment arrays exec takes. They point into `cmd` and into the object itself,
// which therefore neither copies nor moves.
struct ExecArgs {
  std::vector<char*> Argv;
  std::vector<char*> Envp;
  std::vector<std::string> EnvEntries;
  char** Env = environ;

  explicit ExecArgs(Command& cmd) {
    Argv.reserve(cmd.Argv.size() + 1);
    for (auto& a : cmd.Argv) Argv.push_back(a.data());
    Argv.push_back(nullptr);
    if (cmd.Env) {
      EnvEntries = DedupEnv(*cmd.Env);
      Envp.reserve(EnvEntries.size() + 1);
      for (auto& e : EnvEntries) Envp.push_back(e.data());
      Envp.push_back(nullptr);
      Env = Envp.data();
    }
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
};

// Starts the child (forked to die with the daemon when asked) and counts it as owned; its pid.
Result<pid_t> SpawnChild(Command& cmd, const std::string& path,
                         const std::array<StreamSetup, 3>& streams, bool dying_with_parent) {
  SpawnSetup sp;
  PlanSpawn(sp, cmd, streams);
  ExecArgs args(cmd);
  pid_t pid = -1;
  int rc = 0;
  // The child is counted as owned before anyone scanning for orphans can see it unowned.
  std::shared_lock spawning(internal::SpawnLock());
  if (dying_with_parent) {
    ChildPlan plan{.Path = path.c_str(),
                   .Argv = args.Argv.data(),
                   .Envp = args.Env,
                   .Fds = {streams[0].Child.Get(), streams[1].Child.Get(), streams[2].Child.Get()},
                   .StderrToStdout = cmd.StdErr.StreamKind() == Stdio::Kind::kSameAsStdout,
                   .Dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str(),
                   .NewGroup = cmd.NewProcessGroup,
                   .Parent = 0,
                   .Report = -1};
    std::tie(pid, rc) = ForkDyingWithParent(plan);
  } else {
    rc = ::posix_spawn(&pid, path.c_str(), &sp.Actions, &sp.Attr, args.Argv.data(), args.Env);
  }
  if (rc != 0) {
    // The directory was checked above; it can only fail here when it changed meanwhile.
    if (!cmd.Dir.empty() && ::access(cmd.Dir.c_str(), X_OK) != 0) {
      return Fail(Errorf("chdir {}: {}", cmd.Dir, ErrnoText(errno)));
    }
    return Fail(fs::MakePathError("fork/exec", path, rc));
  }
  internal::OwnChild(pid);
  return pid;
}

// The threads that feed standard input from bytes and hand output to writers. A thread that
// cannot start fails the start; the caller's Process then kills and reaps the child.
Status StartCopiers(Process::State& state, const Command& cmd,
                    const std::array<std::shared_ptr<Pipe>, 3>& pipes) {
  const std::array<const Stdio*, 3> specs = {&cmd.StdIn, &cmd.StdOut, &cmd.StdErr};
  try {
    if (cmd.StdIn.StreamKind() == Stdio::Kind::kBytes) {
      std::lock_guard lock(state.Mu);
      state.CopierInput = pipes[0];
      ++state.CopiersRunning;
      state.Copiers.emplace_back([s = &state, p = pipes[0], data = cmd.StdIn.StdinBytes()] {
        // A child that stops reading early is not an error.
        (void)p->Write(data);
        p->Close();
        s->CopierDone();
      });
    }
    for (int i = 1; i < 3; ++i) {
      const Stdio& spec = *specs[i];
      if (spec.StreamKind() != Stdio::Kind::kWriter) continue;
      std::lock_guard lock(state.Mu);
      state.CopierOutputs.push_back(pipes[i]);
      ++state.CopiersRunning;
      state.Copiers.emplace_back([s = &state, p = pipes[i], fn = spec.WriterFn()] {
        std::vector<char> buf(32 << 10);
        for (;;) {
          auto n = p->Read(Context::Background(), buf);
          if (!n || *n == 0) break;
          try {
            fn(std::string_view(buf.data(), *n));
          } catch (...) {
            // A throwing writer must not end the daemon; the rest of the output is dropped.
          }
        }
        p->Close();
        s->CopierDone();
      });
    }
  } catch (const std::system_error& e) {
    {
      // The thread that failed to start never runs CopierDone.
      std::lock_guard lock(state.Mu);
      state.CopiersRunning = static_cast<int>(state.Copiers.size());
    }
    return Fail(ThreadError("start copy thread", e));
  }
  return {};
}

// Ends the child when the command's context ends: the command's cancel function, else SIGKILL
// to its group or itself; after the wait delay the child is killed and its I/O stopped.
void CancelOnDone(const std::shared_ptr<Process::State>& state, Process* raw, Command& cmd) {
  std::weak_ptr<Process::State> weak = state;
  state->CtxCallback = cmd.Ctx->OnDone([raw, weak, cancel = std::move(cmd.Cancel)] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->Mu);
      if (s->Reaped) return;
      s->CanceledAt = std::chrono::steady_clock::now();
    }
    try {
      if (cancel) {
        cancel(*raw);
      } else if (s->Group) {
        (void)raw->SignalGroup(SIGKILL);
      } else {
        (void)raw->Signal(SIGKILL);
      }
    } catch (...) {
      // The kill after the wait delay still ends the child.
    }
    if (s->WaitDelay > Duration::zero()) {
      auto timer = RealClock().AfterFunc(s->WaitDelay, [weak] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->Mu);
        if (!st->Reaped) {
          st->DelayExpired = true;
          st->KillLocked();
        }
        st->StopIoLocked();
      });
      std::lock_guard lock(s->Mu);
      s->CancelTimer = std::move(timer);
    }
  });
}

}  // namespace

Result<std::unique_ptr<Process>> Start(Command cmd) {
  const DyingStart dying = std::exchange(t_dying, DyingStart{});
  IgnoreSigpipe();
  QV_ASSIGN_OR_RETURN(const std::string path, CheckCommand(cmd));

  std::array<StreamSetup, 3> streams;
  const std::array<const Stdio*, 3> specs = {&cmd.StdIn, &cmd.StdOut, &cmd.StdErr};
  for (int i = 0; i < 3; ++i) {
    QV_ASSIGN_OR_RETURN(streams[i], OpenStream(*specs[i], i == 0),
                        i == 0 ? "stdin" : (i == 1 ? "stdout" : "stderr"));
  }
  QV_ASSIGN_OR_RETURN(const pid_t pid, SpawnChild(cmd, path, streams, dying.Requested));
  for (auto& s : streams) s.Child.Reset();

  auto state = std::make_shared<Process::State>();
  state->Pid = pid;
  // Read while the child cannot have been reaped yet (the waiter starts below).
  if (dying.StartTime != nullptr) *dying.StartTime = StartTime(pid).value_or(0);
  state->Group = cmd.NewProcessGroup;
  state->WaitDelay = cmd.WaitDelay;
  std::unique_ptr<Process> proc(new Process(state));
  // From here on every error path returns through ~Process, which kills and reaps the child.

  std::array<std::shared_ptr<Pipe>, 3> pipes;
  for (int i = 0; i < 3; ++i) {
    if (streams[i].Parent.Get() < 0) continue;
    QV_ASSIGN_OR_RETURN(pipes[i], Pipe::Adopt(streams[i].Parent.Release()));
  }
  state->StdIn = cmd.StdIn.StreamKind() == Stdio::Kind::kPipe ? pipes[0] : nullptr;
  state->StdOut = cmd.StdOut.StreamKind() == Stdio::Kind::kPipe ? pipes[1] : nullptr;
  state->StdErr = cmd.StdErr.StreamKind() == Stdio::Kind::kPipe ? pipes[2] : nullptr;
  QV_RETURN_IF_ERROR(StartCopiers(*state, cmd, pipes));
  if (cmd.Ctx) CancelOnDone(state, proc.get(), cmd);

  try {
    state->Waiter = std::jthread([s = state.get()] { s->RunWaiter(); });
  } catch (const std::system_error& e) {
    return Fail(ThreadError("start wait thread", e));
  }
  return proc;
}

Result<std::unique_ptr<Process>> StartDyingWithParent(Command cmd, uint64_t* start_time) {
  if (start_time != nullptr) *start_time = 0;
  t_dying = DyingStart{.Requested = true, .StartTime = start_time};
  return Start(std::move(cmd));
}

// ---- Output ----

Result<Captured> Output(const Context& ctx, Command cmd, OutputLimits limits) {
  auto result = std::make_shared<Captured>();
  auto capture = [](std::string* dst, bool* truncated, size_t max) {
    return [dst, truncated, max](std::string_view chunk) {
      size_t room = max - std::min(max, dst->size());
      if (chunk.size() > room) *truncated = true;
      dst->append(chunk.substr(0, room));
    };
  };
  cmd.StdOut = Stdio::Writer(capture(&result->Out, &result->OutTruncated, limits.MaxOut));
  cmd.StdErr = Stdio::Writer(capture(&result->Err, &result->ErrTruncated, limits.MaxErr));
  cmd.Ctx = ctx;
  QV_ASSIGN_OR_RETURN(auto proc, Start(std::move(cmd)));
  result->Status = proc->Wait();
  proc.reset();
  return std::move(*result);
}

}  // namespace qv::base::process
