/*
 * Runs one tool process per call and turns its line output into a Result. ExecuteStream prepares
 * the arguments, the optional MCP file and the process spec, then hands StartProcessRun a closure
 * around RunStream. RunStream writes the prompt on a second thread while its own thread reads
 * output lines into a StreamState. Once the process has ended, it fills a RunReport from that
 * state, and EndProcessRun makes the Result from it. SessionUsageTotals carries token totals from
 * one run to the next under its own mutex.
 */
#include "agent/stream/stream_run.h"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/pipe.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/env.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/run_end.h"

namespace qv::agent::stream {

namespace process = base::process;
namespace text = base::text;

namespace {

// What the driver of one stream run keeps beside the shared run.
struct StreamRun {
  StreamToolTraits Traits;
  // Not owned; it points at the totals that ExecuteStream was given.
  SessionUsageTotals* Totals = nullptr;
  RunTuning Tuning;
  ExecOptions Opts;
  std::string Prompt;
  std::mutex InputMu;  // one writer at a time on the tool's input
};

Result RunStream(ProcessRun& pr, StreamRun& sr) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& name = sr.Traits.Flavor.Name;
  const base::log::Logger& logger = pr.Logger();
  process::Process& proc = pr.Process();
  StreamRun* run = &sr;
  // Takes the same lock as the prompt writer, so a line that the state sends cannot land in the
  // middle of the prompt.
  auto write_input = [&](const std::string& line) {
    std::lock_guard lk(sr.InputMu);
    return proc.Stdin()->Write(pr.Ctx(), line);
  };
  // Takes no lock, so closing does not wait for a write that is still holding InputMu.
  auto close_input = [&] { proc.Stdin()->Close(); };

  // Writing task: the prompt line.
  std::optional<Error> write_err;
  // The prompt has a thread of its own because a long one can fill the pipe. If the tool meanwhile
  // waited for its output to be read, both sides would block.
  std::jthread writer([&] {
    base::Status st;
    {
      std::lock_guard lk(run->InputMu);
      st = run->Traits.WriteInput(*proc.Stdin(), run->Prompt);
    }
    // Without this close the input stays open for later lines, until the state calls close_input
    // or the reading below has ended.
    if (!st || (run->Traits.CloseInputAfterPrompt && !run->Opts.KeepStdinOpenForControlRequests)) {
      close_input();
    }
    if (!st) write_err = st.error();
  });

  // Watcher: the end of the run's context closes the input and then the output, which ends the
  // reading below.
  auto watcher = pr.Ctx().OnDone([stdin_pipe = proc.Stdin(), stdout_pipe = proc.Stdout()] {
    stdin_pipe->Close();
    stdout_pipe->Close();
  });

  // Only this thread touches the state; the writer thread uses just the pipe, the run and
  // write_err.
  StreamState state(
      run->Traits.Flavor, run->Opts.Model, logger, [&](Message m) { pr.Emit(std::move(m)); },
      write_input, close_input);
  // The earlier total has to be in place before the first line is handled, since the usage of a
  // resumed run is counted against it.
  if (!run->Opts.ResumeSessionID.empty()) {
    state.SetResumed(run->Totals->Get(run->Opts.ResumeSessionID));
  }

  // An over-long line or a read error ends the reading unreported.
  (void)ReadOutputLines(proc.Stdout(), run->Tuning.MaxLine.value_or(kDefaultMaxLine),
                        [&](std::string_view line) { state.HandleLine(line); });
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking forever.
  proc.Stdout()->Close();
  // Comes before Wait, because a tool that reads until end of input would otherwise not exit.
  close_input();
  process::ExitStatus exit = proc.Wait();
  if (run->Traits.OwnProcessGroup) SignalProcessGroup(&proc, SIGKILL);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // After the join write_err can be read without a lock.
  writer.join();
  watcher.Reset();

  // The tool's own exit status decides; output still held open by something it left behind (cut
  // off by the wait delay) does not turn a successful exit into a failure.
  std::optional<std::string> exit_err;
  if (!exit.Success()) exit_err = ExitOrWaitErrorText(exit);

  RunReport report;
  report.Status = state.Status();
  report.Error = state.Error();
  report.SessionID = state.SessionID();
  // Recorded for failed runs too, and under the id the tool reported, even if that id is cleared
  // from the result further down.
  run->Totals->Put(report.SessionID, state.SessionTotal());
  report.Output = state.TakeOutput();
  report.Usage = state.Usage();
  RunEndRules rules;
  // A failed prompt write matters only if the run otherwise looks completed and no session id was
  // reported. A run that already failed keeps its own error.
  rules.BeforeExit = [&](RunReport& r) {
    if (!write_err || r.Status != kStatusCompleted || !r.SessionID.empty()) return false;
    r.Status = kStatusFailed;
    r.Error = fmt::format("write {} input: {}", name, write_err->Message());
    return true;
  };
  rules.Otherwise = [&](RunReport& r) {
    if (r.Status != kStatusCompleted || !state.AsyncLaunch()) return;
    r.Status = kStatusFailed;
    r.Error = fmt::format(
        "{} launched an async background task; QuorVantel-managed runs require foreground "
        "execution",
        name);
  };
  rules.BeforeLog = [&](RunReport& r) {
    r.Error = run->Traits.FinalizeError(r.Status, r.Error, exit_err, pr.StderrTail());
  };
  Result result = EndProcessRun(pr, run->Opts.Timeout, exit, elapsed, std::move(report), rules);

  // A failed run that asked for session A but reported session B did not resume A. Dropping B's id
  // keeps the caller from taking it for the session it asked for.
  if (result.Status == kStatusFailed && !run->Opts.ResumeSessionID.empty() &&
      !result.SessionID.empty() && result.SessionID != run->Opts.ResumeSessionID) {
    logger.Info(
        name + " resume did not land; clearing fresh session id for daemon fallback",
        {{"requested_resume", run->Opts.ResumeSessionID}, {"emitted_session", result.SessionID}});
    result.SessionID.clear();
  }
  return result;
}

}  // namespace

std::optional<std::map<std::string, TokenUsage>> SessionUsageTotals::Get(
    const std::string& session_id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released.
  return it->second.Total;
}

void SessionUsageTotals::Put(const std::string& session_id,
                             std::map<std::string, TokenUsage> total) {
  if (session_id.empty() || total.empty()) return;
  std::lock_guard lk(mu_);
  // Recording a known session again gives it a new number, which makes it the newest. One call
  // adds at most one entry, so at 257 sessions a single removal restores the limit, and the entry
  // just written has the highest Seq and is not the one removed.
  sessions_[session_id] = Entry{++seq_, std::move(total)};
  if (sessions_.size() <= kMaxSessions) return;
  auto oldest = sessions_.begin();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.Seq < oldest->second.Seq) oldest = it;
  }
  sessions_.erase(oldest);
}

base::Result<Session> ExecuteStream(const StreamToolTraits& traits, const RunTuning& tuning,
                                    const Config& cfg, RunGroup& runs, SessionUsageTotals& totals,
                                    const Context& ctx, const std::string& prompt,
                                    const ExecOptions& opts, const StreamArgsBuilder& build_args) {
  const std::string& name = traits.Flavor.Name;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(cfg.ExecutablePath, traits.DefaultCommand, name));

  std::vector<std::string> args = build_args(opts);
  std::string mcp_path;
  if (!opts.McpConfig.empty()) {
    // Written only after the executable was resolved, so a missing tool leaves no file behind.
    QV_ASSIGN_OR_RETURN(mcp_path, WriteMcpConfigToTemp(opts.McpConfig));
    args.push_back("--mcp-config");
    args.push_back(mcp_path);
  }

  // StreamRun holds a mutex and cannot be copied, so the closure shares ownership of it. Traits,
  // options and prompt are copied in, which frees the run from the lifetime of this call's
  // arguments.
  auto run = std::make_shared<StreamRun>();
  run->Traits = traits;
  run->Totals = &totals;
  run->Tuning = tuning;
  run->Opts = opts;
  run->Prompt = prompt;

  ProcessSpec spec;
  spec.Name = name;
  spec.Executable = std::move(resolved);
  spec.Args = std::move(args);
  spec.Env = BuildEnv(cfg.Env);
  spec.StdIn = process::Stdio::MakePipe();
  spec.NewProcessGroup = traits.OwnProcessGroup;
  spec.Clock = tuning.Clock;
  spec.WaitDelay = tuning.WaitDelay.value_or(kDefaultWaitDelay);
  spec.StderrPrefix = "[" + name + ":stderr] ";
  spec.Preflight = traits.Preflight;
  spec.Cleanup = [mcp_path] { CleanupMcpConfigTemp(mcp_path); };
  return StartProcessRun(runs, ctx, cfg.Logger, prompt, opts, std::move(spec),
                         [run](ProcessRun& pr) { return RunStream(pr, *run); });
}

}  // namespace qv::agent::stream
