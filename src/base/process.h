// Child processes.
//
// A Command is an argv (never a shell string), an environment, a working directory and what the
// child's standard streams are connected to. Start runs it and returns a Process, which owns the
// child until it has been reaped: every started child is waited for, by Wait or at the latest by
// the Process destructor (which kills it first, see ~Process).
//
// Binding a Context (Command::Ctx) makes the end of the context cancel the child: by default
// SIGKILL to the child (to its whole group when it has one of its own), or Command::Cancel.
//
// The wait delay (Command::WaitDelay) bounds how long the end of a run waits for the child's
// output after the child has exited or the context has ended, whichever comes first: a grandchild
// that inherited stdout may keep the pipe open long after the child is gone. When the delay has
// elapsed, readers of the output pipes get end of input as soon as the pipe holds no more data
// (what is already in it is still delivered), copying threads stop, and a child still alive is
// killed. With no delay (0) nothing is forced: Wait waits for
// the child and for the copying of its output to end.
//
// Every fd made here is close-on-exec, and the child gets no fd other than its three standard
// ones. Start ignores SIGPIPE for the whole process (IgnoreSigpipe), so that writing to a child
// that is gone is an error ("write: broken pipe") instead of the end of the daemon; children get
// the default signal dispositions back.
//
// Thread-safety: a Process may be used from several threads: Wait, Signal and SignalGroup are
// thread-safe; each Pipe follows its own rules (one reader or writer at a time, Close anywhere).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/pipe.h"

namespace qv::base::process {

// Where one standard stream of the child goes (or comes from).
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kPipe, kFile, kWriter, kBytes, kSameAsStdout };

  // /dev/null. The default for all three streams.
  static Stdio Null() { return Stdio(Kind::kNull); }
  // The daemon's own stream.
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // A pipe whose other end is Process::Stdin/Stdout/Stderr.
  static Stdio MakePipe() { return Stdio(Kind::kPipe); }
  // A file, created with mode 0644 when missing; appended to, or truncated first. For stdin the
  // file is opened for reading and must exist.
  static Stdio File(std::string path, bool append = true);
  // Output only: a thread owned by the Process calls fn with each chunk the child writes. fn runs
  // on that thread, never concurrently with itself; an exception from it drops the rest.
  static Stdio Writer(std::function<void(std::string_view)> fn);
  // Stdin only: a thread owned by the Process writes data and then closes the pipe. A child that
  // exits without reading all of it is not an error.
  static Stdio Bytes(std::string data);
  // Standard error only: wherever standard output goes (the same pipe, writer or file), so that
  // output written to both keeps the order in which the child wrote it.
  static Stdio SameAsStdout() { return Stdio(Kind::kSameAsStdout); }

  Kind StreamKind() const { return kind_; }
  const std::string& Path() const { return path_; }
  bool Append() const { return append_; }
  const std::function<void(std::string_view)>& WriterFn() const { return writer_; }
  const std::string& StdinBytes() const { return bytes_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  std::string path_;
  bool append_ = true;
  std::function<void(std::string_view)> writer_;
  std::string bytes_;
};

class Process;

struct Command {
  // argv[0] is the program: a name without "/" is looked up in the daemon's $PATH (LookPath).
  std::vector<std::string> Argv;
  // The whole environment as "K=V" entries; nullopt inherits the daemon's.
  std::optional<std::vector<std::string>> Env;
  // Working directory; empty keeps the daemon's.
  std::string Dir;
  // The child leads a process group of its own (its pgid is its pid), so that the group can be
  // signalled, grandchildren included.
  bool NewProcessGroup = false;
  Stdio StdIn = Stdio::Null();
  Stdio StdOut = Stdio::Null();
  Stdio StdErr = Stdio::Null();
  // See the file comment. 0 = wait for the output without a bound.
  Duration WaitDelay{0};
  // When set, the end of this context cancels the child. A context already ended makes Start
  // fail with its error and start nothing.
  std::optional<Context> Ctx;
  // What cancelling does (for example SIGTERM to the group, leaving SIGKILL to the wait delay).
  // Runs once, on the thread that ended the context, and must not block. Default: SIGKILL to the
  // group when NewProcessGroup, else to the child.
  std::function<void(Process&)> Cancel;
};

// How a child ended.
struct ExitStatus {
  int Code = -1;   // exit code, -1 when it did not exit normally
  int Signal = 0;  // the terminating signal, 0 when it exited
  bool CoreDumped = false;
  // Set only when the system could not report the status (the child was reaped elsewhere).
  std::string WaitError;

  bool Exited() const { return Signal == 0 && Code >= 0; }
  bool Success() const { return Code == 0 && Signal == 0 && WaitError.empty(); }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string Text() const;
};

// Finds an executable. A name containing "/" is checked as it is; other names are searched in
// $PATH, in order. An empty or relative PATH entry names a directory relative to the daemon's
// current directory: a program found there is refused rather than run, since what it is would
// depend on where the daemon was started. Errors:
//   exec: "name": executable file not found in $PATH
//   exec: "./x": stat ./x: no such file or directory
//   exec: "./x": permission denied       (not executable)
//   exec: "./x": is a directory
//   exec: "x": cannot run executable found relative to current directory
Result<std::string> LookPath(std::string_view name);

// "K=V" entries with one entry per name: the last value of a name wins, kept at the position where
// the name first appeared. Start applies this to Command::Env.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Ignores SIGPIPE for the whole process; idempotent. Start calls it.
void IgnoreSigpipe();

class Process {
 public:
  // Ends the child if Wait has not seen it exit: SIGKILL (to its group when it has one of its
  // own), then reaps it. Output still held open by a grandchild is not waited for: the copying
  // threads stop once the pipes hold no more data, and the caller's output Pipes return end of
  // input instead of waiting. Blocks until the child is reaped and the Process's threads have
  // ended; must not run while another thread is inside Wait.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;

  // Our ends of the pipes made for Stdio::MakePipe(); null for the other kinds. The Process keeps
  // its own reference: with a wait delay, it stops the output pipes waiting once it has elapsed.
  const std::shared_ptr<Pipe>& Stdin() const;
  const std::shared_ptr<Pipe>& Stdout() const;
  const std::shared_ptr<Pipe>& Stderr() const;

  // Sends sig to the child. Fails with "os: process already finished" once it has been reaped
  // (the pid may belong to someone else by then).
  Status Signal(int sig);
  // Sends sig to the child's process group (pgid = pid); when that fails (no group of its own),
  // to the child alone. The group is signalled also after the child has been reaped, so that
  // grandchildren left in it can be ended.
  Status SignalGroup(int sig);

  // Blocks until the child has exited and been reaped and the copying threads of Writer/Bytes
  // streams have ended (with a wait delay: at most that long after the exit or the cancel).
  // May be called any number of times, from any thread; every call returns the same status.
  ExitStatus Wait();

  // The status once the child has been reaped, without blocking.
  std::optional<ExitStatus> TryStatus() const;

  // True when the wait delay elapsed with output still open or the child still alive, so that
  // pipes were cut off or the child killed by force. Meaningful after Wait.
  bool WaitDelayExpired() const;

  struct State;

 private:
  friend Result<std::unique_ptr<Process>> Start(Command cmd);
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// Starts cmd. Errors (nothing is left running): an empty argv; LookPath's errors; "chdir <dir>:
// <reason>" for a working directory that does not exist or cannot be entered; "open <path>:
// <reason>" for a Stdio::File; "fork/exec <path>: <reason>" when the program cannot be executed;
// the context's error when cmd.ctx has already ended.
Result<std::unique_ptr<Process>> Start(Command cmd);

// The captured result of Output.
struct Captured {
  std::string Out;  // standard output, at most OutputLimits::MaxOut bytes
  std::string Err;  // standard error, at most OutputLimits::MaxErr bytes
  bool OutTruncated = false;
  bool ErrTruncated = false;
  ExitStatus Status;
};

struct OutputLimits {
  size_t MaxOut = size_t{1} << 20;
  size_t MaxErr = size_t{64} << 10;
};

// Runs a short command to the end and captures its output (for probes such as "git status" or
// "tool --version"). cmd.std_out and cmd.std_err are replaced by capturing writers, and cmd.ctx by
// ctx; output past the limits is read and dropped. Errors are those of Start; a child that exits
// unsuccessfully is not an error (see Captured::Status).
Result<Captured> Output(const Context& ctx, Command cmd, OutputLimits limits = {});

}  // namespace qv::base::process
