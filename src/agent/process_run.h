// The start of a backend run that drives one child process, shared by every process-driven
// backend.
//
// A backend resolves its executable, builds its arguments and environment, and hands them to
// StartProcessRun together with its driver: the function that reads the tool's output and
// decides the run's Result. StartProcessRun owns everything around that:
//
//   - the run's context (a deadline of ExecOptions::Timeout when positive, else cancel-only);
//   - the "agent command" log line, with the prompt and the system prompt redacted;
//   - the standard error writers (each chunk logged at DEBUG with the backend's prefix, the last
//     2 KiB kept for failure texts);
//   - the start of the process (in a group of its own when asked) and the check of its pipes;
//   - the run's task in the backend's RunGroup, with the driver guarded so that an exception
//     becomes a failed Result ("<name> run failed: <what>").
//
// Whatever happens, a run that StartProcessRun accepted ends in this order: exactly one Result is
// sent; the process's group (when it has its own) is sent SIGKILL and the process is reaped; the
// backend's cleanup runs; both queues are closed; the run's context is cancelled. When the start
// fails instead, nothing is left running, the cleanup has run and the error is returned.
//
// Thread-safety: StartProcessRun may be called from any thread, concurrently. A ProcessRun is
// handed to its driver on the run's own task; Emit, Cancel, ctx and StderrTail may also be
// called from threads the driver starts and joins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "agent/backend.h"
#include "agent/plumbing.h"
#include "agent/run_group.h"

namespace qv::agent {

// How to start the child process of one run.
struct ProcessSpec {
  // The tool's word in texts: "start <name>: <cause>", "<name> started", "<name> run failed:
  // <exception text>".
  std::string Name;
  // The word of "<pipe_name> stdout pipe: no pipe"; empty: name.
  std::string PipeName;
  // argv[0], as logged under "exec" (normally the resolved path).
  std::string Executable;
  std::vector<std::string> Args;
  // The arguments as logged when the backend masks some itself; empty: args. The prompt and the
  // system prompt are redacted from them as from args.
  std::vector<std::string> LogArgs;
  // The whole environment of the tool (see BuildEnv).
  std::vector<std::string> Env;
  // Standard input: /dev/null, the prompt's bytes, or a pipe the driver writes.
  base::process::Stdio StdIn = base::process::Stdio::Null();
  // The tool leads a process group of its own; the group is killed after the run.
  bool NewProcessGroup = false;
  // How long the end of the run waits for the output after the process exited or the run's
  // context ended (see base::process::Command::WaitDelay).
  base::Duration WaitDelay{0};
  // What the end of the run's context does to the process; null: SIGKILL (to the group when it
  // has its own). Runs on the thread that ended the context and must not block.
  std::function<void(base::process::Process&)> Cancel;
  // Times the run's deadline (ExecOptions::Timeout); null: the real clock. Tests use a FakeClock.
  base::Clock* Clock = nullptr;
  // Prefix of the logged standard error chunks: "[copilot:stderr] ".
  std::string StderrPrefix;
  // Checked after the command was logged and before the start; an error starts nothing and is
  // returned as it is.
  std::function<base::Status(const std::vector<std::string>& args,
                             const std::vector<std::string>& env)>
      Preflight;
  // Undoes what the backend made for the run (temporary files). Runs exactly once on every way
  // out of a run StartProcessRun was given: after the process is reaped, or before a start error
  // is returned. Must not throw.
  std::function<void()> Cleanup;
  // Starts the command; null: base::process::Start. Tests replace it.
  std::function<base::Result<std::unique_ptr<base::process::Process>>(base::process::Command)>
      Start;
};

// One started run as its driver sees it.
class ProcessRun {
 public:
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  // The run's context: ended by the caller's cancellation, the run's deadline or Cancel.
  const Context& Ctx() const { return ctx_; }
  // Ends the run's context (idempotent).
  void Cancel() const { cancel_(); }
  // The running tool: Stdout() is a pipe, and so is Stdin() when the ProcessSpec chose MakePipe().
  base::process::Process& Process() { return *proc_; }
  // Hands a message to the consumer; dropped when the queue is full. Never waits for the
  // consumer.
  void Emit(Message m);
  // The last bytes of the tool's standard error, trimmed.
  std::string StderrTail() const { return tail_->Tail(); }
  const base::log::Logger& Logger() const { return logger_; }
  const std::string& Name() const { return name_; }
  // Logs "<name> finished" with the pid, the status and the duration.
  void LogFinished(std::string_view status, base::Duration elapsed) const;

 private:
  friend struct ProcessRunAccess;
  ProcessRun() = default;

  std::string name_;
  base::log::Logger logger_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Session session_;
  std::function<void()> cleanup_;
  bool own_group_ = false;
  // Declaration order matters: the process, whose standard error copier writes into the tail,
  // is destroyed before the writers.
  std::unique_ptr<LogWriter> log_writer_;
  std::unique_ptr<StderrTailWriter> tail_;
  std::unique_ptr<base::process::Process> proc_;
};

// Reads the run's output and returns its one Result. Runs on the run's own task; anything it
// starts must have ended when it returns. It may throw: the run then ends "failed".
using ProcessDriver = std::function<Result(ProcessRun&)>;

// Starts one run (see the file comment). `prompt` and opts.SystemPrompt are only used to keep
// them out of the log; opts.Timeout bounds the run, opts.Cwd is the working directory and
// opts.Cwd and opts.Model are logged. Errors (nothing left running): "start <name>: <cause>",
// "<pipe_name> stdout pipe: no pipe", the preflight's error.
base::Result<Session> StartProcessRun(RunGroup& runs, const Context& ctx,
                                      const base::log::Logger& logger, const std::string& prompt,
                                      const ExecOptions& opts, ProcessSpec spec,
                                      ProcessDriver driver);

// Runs body and returns its Result; an exception becomes a failed Result "<name> run failed:
// <what>" ("unknown exception" when it is no std::exception). The guard of every run's driver.
Result GuardedRun(std::string_view name, const std::function<Result()>& body);

// The executable of a backend: the configured path, else its default command, looked up like
// base::process::LookPath. Error: `<name> executable not found at "<path>": <cause>`.
base::Result<std::string> ResolveExecutable(const std::string& configured,
                                            std::string_view default_command,
                                            std::string_view name);

// The status and error of a run whose context ended: "timeout" with "<name> timed out after
// <timeout>" after the deadline, "aborted" with "execution cancelled" after a cancellation;
// false when the context has not ended.
bool ContextOutcome(const Context& ctx, std::string_view name, base::Duration timeout,
                    std::string& status, std::string& error);

// The text of an unsuccessful exit: the wait error when the system could not report the status,
// else "exit status N" / "signal: ...".
std::string ExitOrWaitErrorText(const base::process::ExitStatus& exit);

}  // namespace qv::agent
