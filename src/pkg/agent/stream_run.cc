/*
 * Runs a command-line agent tool as a child process, feeds it one prompt and turns the lines it
 * prints into session messages and one final result. ExecuteStream does the setup on the caller's
 * thread: it resolves the executable, builds arguments and environment, starts the process and
 * hands a shared StreamRun to a RunGroup. RunStream then writes the prompt and reads output side
 * by side, waits for the exit, and settles one status from the context, the write, the exit and
 * the stream's own report. The result is sent before the session's queues close, and the temporary
 * MCP config is removed on each way out.
 */
#include "pkg/agent/stream_run.h"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/line_reader.h"
#include "base/pipe.h"
#include "base/process.h"
#include "base/text.h"
#include "pkg/agent/env.h"
#include "pkg/agent/plumbing.h"

namespace qv::pkg::agent {

namespace process = base::process;
namespace text = base::text;

namespace {

// Everything one run owns. Declaration order matters: the process (whose stderr thread writes
// into the writers) is destroyed before them.
struct StreamRun {
  StreamToolTraits traits;
  RunTuning tuning;
  ExecOptions opts;
  std::string prompt;
  base::log::Logger logger;
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Empty when the run has no MCP config. The cleanup calls pass it either way.
  std::string mcp_path;
  Session session;
  std::unique_ptr<logWriter> log_writer;
  std::unique_ptr<stderrTail> tail;
  std::unique_ptr<process::Process> proc;
  std::mutex input_mu;  // one writer at a time on the tool's input

  // Takes the same lock as the prompt writer in RunStream, so a reply written while the output is
  // being read cannot land in the middle of the prompt.
  base::Status WriteInput(const std::string& line) {
    std::lock_guard lk(input_mu);
    return proc->Stdin()->Write(ctx, line);
  }
  // Takes no lock, so it can be called while a writer still holds input_mu.
  void CloseInput() { proc->Stdin()->Close(); }
};

std::string SecretPlaceholder(size_t n) { return fmt::format("<redacted {} bytes>", n); }

// Reads on the calling thread while the prompt is written on another. Done one after the other, a
// tool that prints before it has read its whole input could fill its output pipe and block both
// sides.
void RunStream(const std::shared_ptr<StreamRun>& run) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& name = run->traits.flavor.name;
  const base::log::Logger& logger = run->logger;
  process::Process& proc = *run->proc;

  // Writing task: the prompt line.
  std::optional<Error> write_err;
  std::jthread writer([&] {
    base::Status st;
    {
      std::lock_guard lk(run->input_mu);
      st = run->traits.write_input(*proc.Stdin(), run->prompt);
    }
    // A failed write closes the input at once. Otherwise it stays open if the tool or the options
    // need it for later replies, and is closed by the stream state's callback or after the read
    // loop.
    if (!st ||
        (run->traits.close_input_after_prompt && !run->opts.KeepStdinOpenForControlRequests)) {
      run->CloseInput();
    }
    if (!st) write_err = st.error();
  });

  // Watcher: the end of the run's context closes the input and then the output, which ends the
  // reading below.
  auto watcher = run->ctx.OnDone([stdin_pipe = proc.Stdin(), stdout_pipe = proc.Stdout()] {
    stdin_pipe->Close();
    stdout_pipe->Close();
  });

  // The state calls back into the run from HandleLine, on the reading thread: to publish a
  // message, to answer the tool, or to end its input. The outcome of TrySend is not checked, so
  // reading goes on either way.
  StreamState state(
      run->traits.flavor, run->opts.Model, logger,
      [&](Message m) { run->session.Messages.TrySend(std::move(m)); },
      [&](const std::string& line) { return run->WriteInput(line); }, [&] { run->CloseInput(); });

  {
    base::LineReader reader(proc.Stdout(), run->tuning.max_line);
    for (;;) {
      // The run's own context is not passed here: its end reaches this loop through the watcher,
      // which closes the pipe being read.
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;  // end of output, an over-long line or a read error
      state.HandleLine(**line);
    }
  }
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking forever.
  proc.Stdout()->Close();
  // Needed before Wait for tools whose input was kept open: one that runs until end of input would
  // otherwise not exit.
  run->CloseInput();
  process::ExitStatus exit = proc.Wait();
  // The tool itself has exited by now, so this is aimed at children left in its group. The same
  // trait sets new_process_group at the start, which gives the tool a group of its own.
  if (run->traits.own_process_group) signalProcessGroup(&proc, SIGKILL);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The writer fills write_err without a lock, so it may be read only after this join.
  writer.join();
  watcher.Reset();

  // The tool's own exit status decides; output still held open by something it left behind (cut
  // off by the wait delay) does not turn a successful exit into a failure.
  std::optional<std::string> exit_err;
  if (!exit.wait_error.empty()) {
    exit_err = exit.wait_error;
  } else if (!exit.Success()) {
    exit_err = exit.Text();
  }

  // The first matching case wins. The end of the context outranks everything, as it makes the
  // later errors itself. A write error counts only if the stream reads as completed and no session
  // id was seen; an exit error only if it reads as completed. So exit code 1 after a failure
  // reported in the stream keeps the stream's error text.
  std::string status = state.status();
  std::string error = state.error();
  std::string session_id = state.session_id();
  auto ctx_err = run->ctx.Err();
  if (ctx_err && ctx_err->Is(base::kErrDeadlineExceeded)) {
    status = kStatusTimeout;
    error = fmt::format("{} timed out after {}", name, text::FormatDuration(run->opts.Timeout));
  } else if (ctx_err) {
    status = kStatusAborted;
    error = "execution cancelled";
  } else if (write_err && status == kStatusCompleted && session_id.empty()) {
    status = kStatusFailed;
    error = fmt::format("write {} input: {}", name, write_err->Message());
  } else if (exit_err && status == kStatusCompleted) {
    status = kStatusFailed;
    error = fmt::format("{} exited with error: {}", name, *exit_err);
  }
  // Checked after the cases above, so a run that already failed, timed out or was cancelled keeps
  // its own error.
  if (status == kStatusCompleted && state.async_launch()) {
    status = kStatusFailed;
    error = fmt::format(
        "{} launched an async background task; QuorVantel-managed runs require foreground "
        "execution",
        name);
  }
  // Called for every status, once it is settled. It gets exit_err even where the cases above
  // passed it over, plus the end of stderr.
  error = run->traits.finalize_error(status, error, exit_err, run->tail->Tail());

  // The log rounds and the result truncates: 1500.7 ms is logged as 1501 ms and reported as 1500.
  auto duration = std::chrono::round<std::chrono::milliseconds>(elapsed);
  logger.Info(name + " finished",
              {{"pid", proc.Pid()}, {"status", status}, {"duration", base::Duration(duration)}});

  // Only a failed run loses its id. If "A" was to be resumed and the tool reported "B", the result
  // carries no session id; a completed run keeps "B".
  if (status == kStatusFailed && !run->opts.ResumeSessionID.empty() && !session_id.empty() &&
      session_id != run->opts.ResumeSessionID) {
    logger.Info(name + " resume did not land; clearing fresh session id for daemon fallback",
                {{"requested_resume", run->opts.ResumeSessionID}, {"emitted_session", session_id}});
    session_id.clear();
  }

  Result result;
  result.Status = std::move(status);
  result.Output = state.output();
  result.Error = std::move(error);
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = std::move(session_id);
  result.Usage = state.usage();
  run->session.Result.TrySend(std::move(result));
}

}  // namespace

// Replaces an argument that equals a secret, or a flag whose whole value does. With the secret
// "abc", "abc" becomes "<redacted 3 bytes>" and "--p=abc" becomes "--p=<redacted 3 bytes>".
std::vector<std::string> argsForLog(const std::vector<std::string>& args,
                                    const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    std::string logged = arg;
    for (const auto& secret : secrets) {
      // An empty secret would match each empty argument and each "--flag=".
      if (secret.empty()) continue;
      if (arg == secret) {
        logged = SecretPlaceholder(arg.size());
        break;
      }
      // "--flag=<secret>"
      auto eq = arg.find('=');
      // Splits at the first '=', so a secret that itself contains '=' is still compared whole.
      if (arg.starts_with("-") && eq != std::string::npos &&
          std::string_view(arg).substr(eq + 1) == secret) {
        logged = arg.substr(0, eq + 1) + SecretPlaceholder(secret.size());
        break;
      }
    }
    out.push_back(std::move(logged));
  }
  return out;
}

// Returns an error only for what goes wrong up to the launch of the run's thread. Later failures
// arrive as a Result on the returned session.
base::Result<Session> ExecuteStream(const StreamToolTraits& traits, const RunTuning& tuning,
                                    const Config& cfg, RunGroup& runs, const Context& ctx,
                                    const std::string& prompt, const ExecOptions& opts,
                                    const StreamArgsBuilder& build_args) {
  const std::string& name = traits.flavor.name;
  const base::log::Logger& logger = cfg.Logger;
  std::string executable = cfg.ExecutablePath.empty() ? traits.default_command : cfg.ExecutablePath;
  auto resolved = process::LookPath(executable);
  // Nothing has been made yet, so this return needs no cleanup, unlike those that go through fail
  // below.
  if (!resolved) {
    return base::Fail(Wrapf(resolved.error(), "{} executable not found at {}: {}", name,
                            text::Quote(executable), resolved.error()));
  }

  auto run = std::make_shared<StreamRun>();
  // Copied because the run goes on after this call has returned and its reference parameters may
  // be gone.
  run->traits = traits;
  run->tuning = tuning;
  run->opts = opts;
  run->prompt = prompt;
  run->logger = cfg.Logger;
  std::tie(run->ctx, run->cancel) = runContext(ctx, opts.Timeout);
  // Every way out before the start undoes what was made.
  auto fail = [&](Error err) -> base::Result<Session> {
    run->cancel();
    cleanupMcpConfigTemp(run->mcp_path);
    return base::Fail(std::move(err));
  };

  std::vector<std::string> args = build_args(opts);
  if (!opts.McpConfig.empty()) {
    auto path = writeMcpConfigToTemp(opts.McpConfig);
    if (!path) return fail(path.error());
    // Stored before anything else can fail, so that fail removes the file.
    run->mcp_path = *path;
    args.push_back("--mcp-config");
    args.push_back(run->mcp_path);
  }

  process::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(*resolved);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = buildEnv(cfg.Env);
  cmd.dir = opts.Cwd;
  cmd.new_process_group = traits.own_process_group;
  cmd.wait_delay = tuning.wait_delay;
  cmd.ctx = run->ctx;
  logger.Info(
      "agent command",
      {{"exec", *resolved},
       {"args",
        fmt::format("[{}]", text::Join(argsForLog(args, {prompt, opts.SystemPrompt}), " "))}});

  // Sees the final arguments, MCP flag included, and the environment the tool will get.
  if (traits.preflight) {
    if (auto st = traits.preflight(args, *cmd.env); !st) return fail(st.error());
  }

  // The tail holds a reference to the log writer, so the writer is made first and declared first
  // in StreamRun.
  run->log_writer = std::make_unique<logWriter>(logger, "[" + name + ":stderr] ");
  run->tail = std::make_unique<stderrTail>(*run->log_writer);
  cmd.std_in = process::Stdio::MakePipe();
  cmd.std_out = process::Stdio::MakePipe();
  cmd.std_err = process::Stdio::Writer(
      [tail = run->tail.get()](std::string_view chunk) { (void)tail->Write(chunk); });

  auto proc = process::Start(std::move(cmd));
  if (!proc) return fail(Wrapf(proc.error(), "start {}: {}", name, proc.error()));
  run->proc = std::move(*proc);
  logger.Info(name + " started",
              {{"pid", run->proc->Pid()}, {"cwd", opts.Cwd}, {"model", opts.Model}});

  // Copied before the thread exists, so this copy cannot race with the run's use of its own
  // session.
  Session session = run->session;
  try {
    // The lambda's shared pointer keeps the StreamRun alive once this function returns. The group
    // also gets the cancel function, to end the run from outside.
    runs.Spawn(run->cancel, [run] {
      try {
        RunStream(run);
      } catch (const std::exception& e) {
        Result result;
        result.Status = kStatusFailed;
        result.Error = fmt::format("{} run failed: {}", run->traits.flavor.name, e.what());
        run->session.Result.TrySend(std::move(result));
      }
      // Every way out: the result (sent above) comes before the queues close.
      cleanupMcpConfigTemp(run->mcp_path);
      run->session.Result.Close();
      run->session.Messages.Close();
      run->cancel();
    });
  } catch (const std::exception& e) {
    // No thread for the run: end the process (destroying it reaps it) and report the start as
    // failed.
    run->cancel();
    run->proc.reset();
    cleanupMcpConfigTemp(run->mcp_path);
    return base::Fail(Errorf("start {}: {}", name, e.what()));
  }
  return session;
}

}  // namespace qv::pkg::agent
