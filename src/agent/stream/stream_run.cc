#include "agent/stream/stream_run.h"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/line_reader.h"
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
  StreamToolTraits traits;
  SessionUsageTotals* totals = nullptr;
  RunTuning tuning;
  ExecOptions opts;
  std::string prompt;
  std::mutex input_mu;  // one writer at a time on the tool's input
};

Result RunStream(ProcessRun& pr, StreamRun& sr) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& name = sr.traits.flavor.name;
  const base::log::Logger& logger = pr.logger();
  process::Process& proc = pr.process();
  StreamRun* run = &sr;
  auto write_input = [&](const std::string& line) {
    std::lock_guard lk(sr.input_mu);
    return proc.Stdin()->Write(pr.ctx(), line);
  };
  auto close_input = [&] { proc.Stdin()->Close(); };

  // Writing task: the prompt line.
  std::optional<Error> write_err;
  std::jthread writer([&] {
    base::Status st;
    {
      std::lock_guard lk(run->input_mu);
      st = run->traits.write_input(*proc.Stdin(), run->prompt);
    }
    if (!st ||
        (run->traits.close_input_after_prompt && !run->opts.KeepStdinOpenForControlRequests)) {
      close_input();
    }
    if (!st) write_err = st.error();
  });

  // Watcher: the end of the run's context closes the input and then the output, which ends the
  // reading below.
  auto watcher = pr.ctx().OnDone([stdin_pipe = proc.Stdin(), stdout_pipe = proc.Stdout()] {
    stdin_pipe->Close();
    stdout_pipe->Close();
  });

  StreamState state(
      run->traits.flavor, run->opts.Model, logger, [&](Message m) { pr.Emit(std::move(m)); },
      write_input, close_input);
  if (!run->opts.ResumeSessionID.empty()) {
    state.SetResumed(run->totals->Get(run->opts.ResumeSessionID));
  }

  {
    base::LineReader reader(proc.Stdout(), run->tuning.max_line.value_or(kDefaultMaxLine));
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;  // end of output, an over-long line or a read error
      state.HandleLine(**line);
    }
  }
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking forever.
  proc.Stdout()->Close();
  close_input();
  process::ExitStatus exit = proc.Wait();
  if (run->traits.own_process_group) signalProcessGroup(&proc, SIGKILL);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  writer.join();
  watcher.Reset();

  // The tool's own exit status decides; output still held open by something it left behind (cut
  // off by the wait delay) does not turn a successful exit into a failure.
  std::optional<std::string> exit_err;
  if (!exit.Success()) exit_err = exitOrWaitErrorText(exit);

  RunReport report;
  report.status = state.status();
  report.error = state.error();
  report.session_id = state.session_id();
  run->totals->Put(report.session_id, state.session_total());
  report.output = state.TakeOutput();
  report.usage = state.usage();
  RunEndRules rules;
  rules.before_exit = [&](RunReport& r) {
    if (!write_err || r.status != kStatusCompleted || !r.session_id.empty()) return false;
    r.status = kStatusFailed;
    r.error = fmt::format("write {} input: {}", name, write_err->Message());
    return true;
  };
  rules.otherwise = [&](RunReport& r) {
    if (r.status != kStatusCompleted || !state.async_launch()) return;
    r.status = kStatusFailed;
    r.error = fmt::format(
        "{} launched an async background task; QuorVantel-managed runs require foreground "
        "execution",
        name);
  };
  rules.before_log = [&](RunReport& r) {
    r.error = run->traits.finalize_error(r.status, r.error, exit_err, pr.StderrTail());
  };
  Result result = EndProcessRun(pr, run->opts.Timeout, exit, elapsed, std::move(report), rules);

  if (result.Status == kStatusFailed && !run->opts.ResumeSessionID.empty() &&
      !result.SessionID.empty() && result.SessionID != run->opts.ResumeSessionID) {
    logger.Info(
        name + " resume did not land; clearing fresh session id for daemon fallback",
        {{"requested_resume", run->opts.ResumeSessionID}, {"emitted_session", result.SessionID}});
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
  return it->second.total;
}

void SessionUsageTotals::Put(const std::string& session_id,
                             std::map<std::string, TokenUsage> total) {
  if (session_id.empty() || total.empty()) return;
  std::lock_guard lk(mu_);
  sessions_[session_id] = Entry{++seq_, std::move(total)};
  if (sessions_.size() <= kMaxSessions) return;
  auto oldest = sessions_.begin();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.seq < oldest->second.seq) oldest = it;
  }
  sessions_.erase(oldest);
}

base::Result<Session> ExecuteStream(const StreamToolTraits& traits, const RunTuning& tuning,
                                    const Config& cfg, RunGroup& runs, SessionUsageTotals& totals,
                                    const Context& ctx, const std::string& prompt,
                                    const ExecOptions& opts, const StreamArgsBuilder& build_args) {
  const std::string& name = traits.flavor.name;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(cfg.ExecutablePath, traits.default_command, name));

  std::vector<std::string> args = build_args(opts);
  std::string mcp_path;
  if (!opts.McpConfig.empty()) {
    QV_ASSIGN_OR_RETURN(mcp_path, writeMcpConfigToTemp(opts.McpConfig));
    args.push_back("--mcp-config");
    args.push_back(mcp_path);
  }

  auto run = std::make_shared<StreamRun>();
  run->traits = traits;
  run->totals = &totals;
  run->tuning = tuning;
  run->opts = opts;
  run->prompt = prompt;

  ProcessSpec spec;
  spec.name = name;
  spec.executable = std::move(resolved);
  spec.args = std::move(args);
  spec.env = buildEnv(cfg.Env);
  spec.std_in = process::Stdio::MakePipe();
  spec.new_process_group = traits.own_process_group;
  spec.clock = tuning.clock;
  spec.wait_delay = tuning.wait_delay.value_or(kDefaultWaitDelay);
  spec.stderr_prefix = "[" + name + ":stderr] ";
  spec.preflight = traits.preflight;
  spec.cleanup = [mcp_path] { cleanupMcpConfigTemp(mcp_path); };
  return StartProcessRun(runs, ctx, cfg.Logger, prompt, opts, std::move(spec),
                         [run](ProcessRun& pr) { return RunStream(pr, *run); });
}

}  // namespace qv::agent::stream
