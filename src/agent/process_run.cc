#include "agent/process_run.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>

#include "base/fs_retry.h"
#include "base/process_group.h"
#include "base/text.h"
#include "agent/group_record_dir.h"

namespace qv::agent {

namespace process = base::process;
namespace text = base::text;

// The one place that builds a ProcessRun and reaches its members.
struct ProcessRunAccess {
  static base::Result<Session> Start(RunGroup& runs, const Context& ctx,
                                     const base::log::Logger& logger, const std::string& prompt,
                                     const ExecOptions& opts, ProcessSpec spec,
                                     ProcessDriver driver);

  static std::shared_ptr<ProcessRun> Make() {
    return std::shared_ptr<ProcessRun>(new ProcessRun());
  }

  // The run's task: the driver's Result (or a failure for its exception), then the end of the
  // process, the cleanup, the queues and the context, in that order.
  static void Run(ProcessRun& run, const ProcessDriver& driver) {
    Result result = GuardedRun(run.name_, [&] { return driver(run); });
    run.session_.Result.TrySend(std::move(result));
    End(run);
    run.session_.Result.Close();
    run.session_.Messages.Close();
    run.cancel_();
  }

  // Kills what is left of the tool and reaps it, then undoes the backend's files.
  static void End(ProcessRun& run) {
    if (run.proc_) {
      if (run.own_group_) (void)run.proc_->SignalGroup(SIGKILL);
      run.proc_.reset();  // kills a child still running, then reaps it
    }
    RunCleanup(run);
  }

  // Records the group of the tool just started where GroupRecordDirOf says, so that a daemon that
  // dies without ending it leaves enough behind for its next start to end it. The record goes
  // with the backend's cleanup, which runs once the group has been killed and the tool reaped.
  static void RecordGroup(ProcessRun& run, const std::string& dir, uint64_t start_time) {
    const pid_t pid = run.proc_->Pid();
    const process::GroupRecord rec{.Pgid = pid, .Session = ::getsid(0), .StartTime = start_time};
    if (auto st = process::RecordGroup(dir, rec); !st) {
      run.logger_.Warn("record agent process group", {{"error", st.error().Message()}});
      return;
    }
    run.cleanup_ = [cleanup = std::move(run.cleanup_), dir, pid, logger = run.logger_] {
      if (auto st = process::ForgetGroup(dir, pid); !st) {
        logger.Warn("forget agent process group", {{"error", st.error().Message()}});
      }
      if (cleanup) cleanup();
    };
  }

  static void RunCleanup(ProcessRun& run) {
    auto cleanup = std::exchange(run.cleanup_, nullptr);
    if (!cleanup) return;
    try {
      cleanup();
    } catch (...) {
      // Leftover temporary files are not worth ending the daemon for.
    }
  }
};

void ProcessRun::Emit(Message m) {
  // A queue filling up most often means that the consumer is ready to run but waits for the
  // processor this task holds: the processor is offered to it once before the message is sent,
  // so that a burst is not lost to scheduling alone. The send itself still never waits.
  if (session_.Messages.Size() >= kMessageQueueCapacity / 4) std::this_thread::yield();
  session_.Messages.TrySend(std::move(m));
}

void ProcessRun::LogFinished(std::string_view status, base::Duration elapsed) const {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  logger_.Info(name_ + " finished",
               {{"pid", proc_->Pid()}, {"status", status}, {"duration", base::Duration(ms)}});
}

base::Result<Session> StartProcessRun(RunGroup& runs, const Context& ctx,
                                      const base::log::Logger& logger, const std::string& prompt,
                                      const ExecOptions& opts, ProcessSpec spec,
                                      ProcessDriver driver) {
  return ProcessRunAccess::Start(runs, ctx, logger, prompt, opts, std::move(spec),
                                 std::move(driver));
}

base::Result<Session> ProcessRunAccess::Start(RunGroup& runs, const Context& ctx,
                                              const base::log::Logger& logger,
                                              const std::string& prompt, const ExecOptions& opts,
                                              ProcessSpec spec, ProcessDriver driver) {
  auto run = Make();
  run->name_ = spec.Name;
  run->logger_ = logger;
  run->cleanup_ = std::move(spec.Cleanup);
  run->own_group_ = spec.NewProcessGroup;
  std::tie(run->ctx_, run->cancel_) =
      RunContext(ctx, opts.Timeout, spec.Clock != nullptr ? *spec.Clock : base::RealClock());
  // Every way out before the run's task exists undoes what was made.
  auto fail = [&](Error err) -> base::Result<Session> {
    End(*run);
    run->cancel_();
    return base::Fail(std::move(err));
  };

  process::Command cmd;
  cmd.Argv.reserve(spec.Args.size() + 1);
  cmd.Argv.push_back(spec.Executable);
  cmd.Argv.insert(cmd.Argv.end(), spec.Args.begin(), spec.Args.end());
  cmd.Env = std::move(spec.Env);
  cmd.Dir = opts.Cwd;
  cmd.NewProcessGroup = spec.NewProcessGroup;
  cmd.WaitDelay = spec.WaitDelay;
  cmd.Ctx = run->ctx_;
  if (spec.Cancel) cmd.Cancel = std::move(spec.Cancel);
  logger.Info(
      "agent command",
      {{"exec", spec.Executable},
       {"args",
        fmt::format("[{}]", text::Join(ArgsForLog(spec.LogArgs.empty() ? spec.Args : spec.LogArgs,
                                                  {prompt, opts.SystemPrompt}),
                                       " "))}});

  if (spec.Preflight) {
    if (auto st = spec.Preflight(spec.Args, *cmd.Env); !st) return fail(st.error());
  }

  run->log_writer_ = std::make_unique<LogWriter>(logger, std::move(spec.StderrPrefix));
  run->tail_ = std::make_unique<StderrTailWriter>(*run->log_writer_);
  cmd.StdIn = std::move(spec.StdIn);
  cmd.StdOut = process::Stdio::MakePipe();
  cmd.StdErr = process::Stdio::Writer(
      [tail = run->tail_.get()](std::string_view chunk) { (void)tail->Write(chunk); });

  // No tool outlives the daemon: the tool dies with it, and what the tool started is ended by the
  // next start through the record of its group.
  // A passing shortage of descriptors, memory or processes (the pipes, the spawn) is waited out
  // within the run's context: a crowded moment must not fail the dispatch for good.
  uint64_t start_time = 0;
  auto proc = base::fs::RetryTransientResult<std::unique_ptr<process::Process>>(run->ctx_, [&] {
    process::Command attempt = cmd;
    return spec.Start ? spec.Start(std::move(attempt))
                      : process::StartDyingWithParent(std::move(attempt), &start_time);
  });
  if (!proc) return fail(Wrapf(proc.error(), "start {}: {}", spec.Name, proc.error()));
  run->proc_ = std::move(*proc);
  if (spec.NewProcessGroup && start_time != 0) {
    if (std::string dir = GroupRecordDirOf(opts.Cwd); !dir.empty())
      RecordGroup(*run, dir, start_time);
  }
  if (!run->proc_->Stdout()) {
    const std::string& word = spec.PipeName.empty() ? spec.Name : spec.PipeName;
    return fail(Errorf("{} stdout pipe: no pipe", word));
  }
  logger.Info(spec.Name + " started",
              {{"pid", run->proc_->Pid()}, {"cwd", opts.Cwd}, {"model", opts.Model}});

  Session session = run->session_;
  try {
    runs.Spawn(run->cancel_, [run, driver = std::move(driver)] { Run(*run, driver); });
  } catch (const std::exception& e) {
    // No task for the run: end the process and report the start as failed.
    return fail(Errorf("start {}: {}", spec.Name, e.what()));
  }
  return session;
}

Result GuardedRun(std::string_view name, const std::function<Result()>& body) {
  Result result;
  try {
    result = body();
  } catch (const std::exception& e) {
    result = Result{};
    result.Status = std::string(kStatusFailed);
    result.Error = fmt::format("{} run failed: {}", name, e.what());
  } catch (...) {
    result = Result{};
    result.Status = std::string(kStatusFailed);
    result.Error = fmt::format("{} run failed: unknown exception", name);
  }
  return result;
}

base::Result<std::string> ResolveExecutable(const std::string& configured,
                                            std::string_view default_command,
                                            std::string_view name) {
  std::string executable = configured.empty() ? std::string(default_command) : configured;
  auto resolved = process::LookPath(executable);
  if (!resolved) {
    return base::Fail(Wrapf(resolved.error(), "{} executable not found at {}: {}", name,
                            text::Quote(executable), resolved.error()));
  }
  return resolved;
}

bool ContextOutcome(const Context& ctx, std::string_view name, base::Duration timeout,
                    std::string& status, std::string& error) {
  auto err = ctx.Err();
  if (!err) return false;
  if (err->Is(base::kErrDeadlineExceeded)) {
    status = std::string(kStatusTimeout);
    error = fmt::format("{} timed out after {}", name, text::FormatDuration(timeout));
  } else {
    status = std::string(kStatusAborted);
    error = "execution cancelled";
  }
  return true;
}

std::string ExitOrWaitErrorText(const base::process::ExitStatus& exit) {
  return exit.WaitError.empty() ? exit.Text() : exit.WaitError;
}

}  // namespace qv::agent
