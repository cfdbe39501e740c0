/*
 * Runs a codex app-server process for each prompt and talks to it over its standard input and
 * output: handshake, thread start or resume, one turn, then a wait for that turn's end. The driver
 * works on the run's task while a second thread reads output lines into the client, whose
 * callbacks emit messages and hand activity and the turn's end back through bounded channels. Two
 * watchdog timers, the run's context and the tool's exit can also end the wait. The tool has to be
 * shut down before the reader is joined, since the reader stops only when the output ends.
 */
#include "agent/codex/codex.h"

#include <signal.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/line_reader.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/timer.h"
#include "agent/codex/codex_client.h"
#include "agent/codex/codex_config.h"
#include "agent/codex/codex_usage.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/run_end.h"

namespace qv::agent::codex {

namespace json = base::json;
namespace process = base::process;
namespace text = base::text;

namespace {

// How long the shutdown waits for the output to end and for the exit, each.
constexpr base::Duration kShutdownGrace = std::chrono::seconds(10);

// Used when the options leave the inactivity timeout at zero.
constexpr base::Duration kDefaultInactivityWindow = std::chrono::seconds(600);
constexpr base::Duration kMaxNoProgressWindow = std::chrono::seconds(300);
// Activity is put in with TrySend, so the reader does not wait for a busy driver. Losing an entry
// to a full queue costs little, as those already queued restart the inactivity window too.
constexpr size_t kActivityQueueCapacity = 256;

// An unset and a blank CODEX_HOME both give an empty string, which callers take as no home
// directory.
std::string CodexHomeOf(const Config& cfg) {
  auto it = cfg.Env.find("CODEX_HOME");
  return it == cfg.Env.end() ? std::string() : std::string(text::TrimSpace(it->second));
}

// Waits up to d of real time for ch to be ready (a value or closed).
template <class T>
bool WaitReal(const base::Chan<T>& ch, base::Duration d) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  // With ch as the only channel, 0 means it is ready; the context's end gives -1.
  int which = base::Select(ctx, ch);
  cancel();
  return which == 0;
}

base::Duration RoundMs(base::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// One run of the driver: the state only its task touches, and what the reader shares with it.
class CodexRun {
 public:
  CodexRun(ProcessRun& run, const Config& cfg, const RunTuning& tuning, std::string prompt,
           ExecOptions opts, base::Duration window, std::string executable,
           std::vector<std::string> env)
      : run_(run),
        cfg_(cfg),
        tuning_(tuning),
        clock_(tuning.Clock != nullptr ? *tuning.Clock : base::RealClock()),
        prompt_(std::move(prompt)),
        opts_(std::move(opts)),
        window_(window),
        executable_(std::move(executable)),
        env_(std::move(env)) {}

  // Call this once per object: reader_done_ gets closed and shut_down_ is not set back.
  Result Drive();

 private:
  void ReadOutput();
  void Shutdown();
  Result Early(std::string error);
  std::string StderrSuffix() const {
    std::string tail = run_.StderrTail();
    return tail.empty() ? std::string() : "; codex stderr: " + tail;
  }
  void ApplyGuidance(Guidance g);
  // Waits for the turn's end, the tool's exit, a timeout or the context's end, handling activity
  // and guidance meanwhile; one step a wake-up, named below.
  void WaitLoop();
  void OnProcessDone();
  // Each returns true when the wait is over.
  bool OnInactivityTimer();
  bool OnNoProgressTimer();
  bool OnTurnDone();
  void TakeActivity();
  // Applies waiting guidance; false once the guidance queue is closed.
  bool TakeGuidance(const base::Chan<Guidance>& guidance);
  void OnActivity(const std::string& activity);
  // Takes the activity already waiting; true when there was any.
  bool DrainActivity();
  void FinishTurn(bool interrupted);
  // The wait saw the run's context end: the context decides the outcome at the run's end.
  void ContextEnded() { context_ended_ = true; }
  // Ends the turn's run once its status is known: the finish is logged, then the tool is shut
  // down and the report completed.
  Result end(std::jthread& reader);
  // After the finish was logged: shuts the tool down and completes the report (output, error
  // text, usage).
  void CompleteReport(RunReport& report, std::jthread& reader);

  // These three are references, so what they point at must outlive the run; the start callback in
  // Execute holds its own copies of the config and the tuning for that.
  ProcessRun& run_;
  const Config& cfg_;
  const RunTuning& tuning_;
  base::Clock& clock_;
  const std::string prompt_;
  const ExecOptions opts_;
  const base::Duration window_;
  const std::string executable_;
  const std::vector<std::string> env_;

  base::TimePoint start_;
  std::unique_ptr<CodexClient> client_;
  base::Chan<std::string> activity_{kActivityQueueCapacity};
  // Carries whether the turn was interrupted. With room for one value, the first end reported is
  // kept until the driver takes it.
  base::Chan<bool> turn_done_{1};
  // Gets no value; closing it is the signal.
  base::Chan<bool> reader_done_{1};
  // Guards output_, which the client's message callback appends to while the turn runs.
  std::mutex output_mu_;
  std::string output_;
  bool shut_down_ = false;

  std::string thread_id_;
  std::string thread_path_;
  std::string status_;
  std::string error_;
  bool context_ended_ = false;
  // Set when the tool went away before the turn ended; its text then replaces the report's error.
  std::optional<Error> process_err_;
  // Guidance that came before the turn had an ID, in order of arrival and not yet acknowledged.
  std::deque<Guidance> pending_guidance_;
  std::string last_activity_;
  base::TimePoint last_activity_at_;
  std::unique_ptr<base::Timer> inactivity_;
  std::unique_ptr<base::Timer> no_progress_;
  // Both flags go from false to true once and stay there, so the no-progress watchdog is armed at
  // most once in a run and is not armed again after progress.
  bool no_progress_armed_ = false;
  bool progress_seen_ = false;
  CodexTimeoutDiagnostic diag_;
};

// Runs on the reader thread until the output ends, a line passes the limit or reading fails. Only
// the last two leave an error for the client.
void CodexRun::ReadOutput() {
  base::LineReader reader(run_.Process().Stdout(), tuning_.MaxLine.value_or(kDefaultMaxLine));
  std::optional<Error> err;
  for (;;) {
    auto line = reader.NextView(Context::Background());
    if (!line) {
      if (line.error().Is(base::kErrLineTooLong)) {
        // The shift by 20 turns bytes into MiB: 10485760 becomes 10.
        err = Wrapf(Error::Of(kErrCodexProcessExited), "{}: output line longer than {} MiB",
                    kErrCodexProcessExited.Text, tuning_.MaxLine.value_or(kDefaultMaxLine) >> 20);
      } else {
        err = Wrapf(Error::Of(kErrCodexProcessExited), "{}: {}", kErrCodexProcessExited.Text,
                    line.error());
      }
      // Nobody reads the rest: a tool blocked on a full pipe gets an error instead.
      run_.Process().Stdout()->Close();
      break;
    }
    // A successful read without a line is the end of the output.
    if (!*line) break;
    auto trimmed = text::TrimSpace(**line);
    if (trimmed.empty()) continue;
    client_->HandleLine(trimmed);
  }
  // The client learns of the exit before reader_done_ closes, so whoever sees it closed knows that
  // no further line will be handled.
  client_->MarkProcessExited(err);
  reader_done_.Close();
}

// Reached from Early, from CompleteReport and from the guard in Drive; the first call does the
// work and later ones return at once. It runs on the driver's task alone, so the flag needs no
// lock.
void CodexRun::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  process::Process& proc = run_.Process();
  // End of input is the polite request to leave; force follows only when it is not heeded.
  if (auto in = proc.Stdin()) in->Close();
  // The grace applies to each of the two waits, so with the default a stubborn tool can take about
  // 20 seconds in all.
  const auto grace = tuning_.Grace.value_or(kShutdownGrace);
  if (!WaitReal(reader_done_, grace)) {
    run_.Logger().Warn("codex did not close stdout after stdin EOF; forcing shutdown",
                       {{"pid", proc.Pid()}, {"grace", grace}});
    run_.Cancel();
    // This wait has no limit: it counts on Cancel to end the output the reader is blocked on.
    reader_done_.Recv();
  }
  base::Chan<bool> exited(1);
  {
    // Wait blocks without a limit, so it gets its own thread and the driver waits on the channel
    // instead. The thread is joined at the end of this block, which means the exit has been
    // collected before the group is killed below.
    std::jthread waiter([&proc, exited] {
      (void)proc.Wait();
      exited.Close();
    });
    if (!WaitReal(exited, grace)) {
      run_.Logger().Warn("codex process still alive after reader exited; forcing shutdown",
                         {{"pid", proc.Pid()}, {"grace", grace}});
      run_.Cancel();
      exited.Recv();
    }
  }
  // Nothing the tool started outlives the run.
  SignalProcessGroup(&proc, SIGKILL);
}

// For failures before the wait for the turn begins. The shutdown comes first so that the error
// text can include what the tool wrote to standard error while leaving. Output, session ID and
// usage stay unset.
Result CodexRun::Early(std::string error) {
  Shutdown();
  Result r;
  r.Status = std::string(kStatusFailed);
  r.Error = std::move(error) + StderrSuffix();
  r.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count();
  return r;
}

// Steering needs a turn ID, so earlier guidance is parked without an Ack and OnActivity retries
// it. Otherwise Ack gets APPLIED or FAILED here, and only success emits a status message.
void CodexRun::ApplyGuidance(Guidance g) {
  std::string turn = client_->GetTurnID();
  if (turn.empty()) {
    pending_guidance_.push_back(std::move(g));
    return;
  }
  auto st = client_->SteerTurn(run_.Ctx(), thread_id_, turn, g.Content);
  if (st) {
    if (g.Ack) g.Ack("APPLIED", "");
    Message m;
    m.Type = std::string(kMessageStatus);
    m.Status = "guidance_applied";
    run_.Emit(std::move(m));
  } else if (g.Ack) {
    g.Ack("FAILED", st.error().Message());
  }
}

// An interruption outranks a turn error: the status is then aborted and the turn error serves just
// as its text.
void CodexRun::FinishTurn(bool interrupted) {
  std::string turn_error = client_->GetTurnError();
  if (interrupted) {
    status_ = std::string(kStatusAborted);
    error_ = turn_error.empty() ? "turn was aborted" : turn_error;
  } else if (!turn_error.empty()) {
    status_ = std::string(kStatusFailed);
    error_ = turn_error;
  } else {
    status_ = std::string(kStatusCompleted);
  }
}

bool CodexRun::DrainActivity() {
  bool any = false;
  while (auto a = activity_.TryRecv()) {
    OnActivity(*a);
    any = true;
  }
  return any;
}

// Each activity, whatever its kind, restarts the inactivity window; the no-progress watchdog is
// pickier, see below.
void CodexRun::OnActivity(const std::string& a) {
  last_activity_ = a;
  last_activity_at_ = clock_.Now();
  ResetTimer(*inactivity_, window_);
  // Checked before the loop because ApplyGuidance puts guidance back in the queue while there is
  // no turn ID, and the loop would not come to an end.
  if (!client_->GetTurnID().empty()) {
    while (!pending_guidance_.empty()) {
      Guidance g = std::move(pending_guidance_.front());
      pending_guidance_.pop_front();
      ApplyGuidance(std::move(g));
    }
  }
  // The first "status:running" arms the watchdog and a repeated one does not extend it. A retry
  // error is no progress either: after running and error:retry the timer goes on, and a tool
  // message then stops it for good.
  if (a == "status:running" && !no_progress_armed_) {
    no_progress_armed_ = true;
    ResetTimer(*no_progress_, CodexNoProgressWindow(window_));
  } else if (no_progress_armed_ && !progress_seen_ && !a.empty() && a != "status:running" &&
             a != "error:retry") {
    StopTimer(no_progress_.get());
    progress_seen_ = true;
  }
}

// What WaitLoop's Select reports: the context's end, or the position of the channel that woke it.
enum WaitCase : int {
  kWaitContextDone = -1,
  // The values from here on are positions in WaitLoop's Select call, so a new or moved channel
  // must change in both places or wake-ups reach the wrong handler.
  kWaitProcessDone = 0,
  kWaitInactivity = 1,
  kWaitNoProgress = 2,
  kWaitActivity = 3,
  kWaitTurnDone = 4,
  kWaitGuidance = 5,
};

// Select only tells which channel is ready; each handler takes the value itself with a receive
// that does not block, and a handler that finds nothing lets the loop go on.
void CodexRun::WaitLoop() {
  // Stays open and empty, so it fills the guidance position without ever waking the loop.
  const base::Chan<Guidance> never(1);
  std::optional<base::Chan<Guidance>> guidance = opts_.Guidance;
  for (;;) {
    const base::Chan<Guidance>& gch = guidance ? *guidance : never;
    // The channels in the order of WaitCase.
    const int which = base::Select(run_.Ctx(), client_->ProcessDone(), inactivity_->C(),
                                   no_progress_->C(), activity_, turn_done_, gch);
    switch (which) {
      case kWaitContextDone: ContextEnded(); return;
      case kWaitProcessDone: OnProcessDone(); return;
      case kWaitInactivity:
        if (OnInactivityTimer()) return;
        break;
      case kWaitNoProgress:
        if (OnNoProgressTimer()) return;
        break;
      case kWaitActivity: TakeActivity(); break;
      case kWaitTurnDone:
        if (OnTurnDone()) return;
        break;
      case kWaitGuidance:
        // A closed channel is ready all the time, so keeping it would make the loop spin; from now
        // on the empty one takes its place.
        if (!TakeGuidance(gch)) guidance.reset();
        break;
      default: break;
    }
  }
}

// The tool may exit right after ending its turn, so a waiting turn end is looked for first and
// keeps a finished turn from being reported as a failure. An ended context comes next, since it
// can be the reason for the exit.
void CodexRun::OnProcessDone() {
  if (auto done = turn_done_.TryRecv()) {
    FinishTurn(*done);
  } else if (run_.Ctx().Done()) {
    ContextEnded();
  } else {
    status_ = std::string(kStatusFailed);
    process_err_ = client_->GetProcessErr().value_or(Error::Of(kErrCodexProcessExited));
  }
}

bool CodexRun::OnInactivityTimer() {
  if (!inactivity_->C().TryRecv()) return false;
  // Activity that was waiting when the window ran out came before its end.
  if (DrainActivity()) return false;
  auto [in_flight, age] = client_->InFlightToolState();
  // A tool call in flight may stay silent for five windows. With a window of 600 s the limit is
  // 3000 s: at an age of 2700 s the timer is set to min(600, 300) = 300 s, so it does not run past
  // the limit.
  const base::Duration limit = 5 * window_;
  if (in_flight && age < limit) {
    last_activity_ = "tool:in-flight";
    last_activity_at_ = clock_.Now();
    ResetTimer(*inactivity_, std::min(window_, limit - age));
    return false;
  }
  // The window reported is the one that ran out, five times the usual one when a tool call was in
  // flight.
  diag_ = {CodexTimeoutDiagnostic::kSemanticInactivity,
           in_flight ? limit : window_,
           last_activity_,
           thread_id_,
           client_->GetTurnID(),
           opts_.Model,
           ""};
  run_.Logger().Warn("codex semantic inactivity timeout",
                     {{"pid", run_.Process().Pid()},
                      {"thread_id", thread_id_},
                      {"turn_id", diag_.TurnID},
                      {"timeout", diag_.Window},
                      {"last_activity", last_activity_},
                      {"idle_for", RoundMs(clock_.Now() - last_activity_at_)}});
  status_ = std::string(kStatusTimeout);
  return true;
}

bool CodexRun::OnNoProgressTimer() {
  if (!no_progress_->C().TryRecv()) return false;
  // Waiting activity alone does not save the run here, unlike in OnInactivityTimer: it must count
  // as progress, in which case OnActivity has already stopped this timer.
  if (DrainActivity() && progress_seen_) return false;
  diag_ = {CodexTimeoutDiagnostic::kNoProgress,
           CodexNoProgressWindow(window_),
           last_activity_,
           thread_id_,
           client_->GetTurnID(),
           opts_.Model,
           ""};
  run_.Logger().Warn("codex app-server no progress timeout", {{"pid", run_.Process().Pid()},
                                                              {"thread_id", thread_id_},
                                                              {"turn_id", diag_.TurnID},
                                                              {"timeout", diag_.Window},
                                                              {"last_activity", last_activity_}});
  status_ = std::string(kStatusTimeout);
  return true;
}

void CodexRun::TakeActivity() {
  // Everything waiting at once; Select said it would not block.
  std::vector<std::string> waiting;
  (void)activity_.RecvAll(run_.Ctx(), waiting);
  for (const std::string& a : waiting) OnActivity(a);
}

bool CodexRun::OnTurnDone() {
  auto done = turn_done_.TryRecv();
  if (!done) return false;
  FinishTurn(*done);
  return true;
}

// The value is tried before Closed, so guidance queued before the channel was closed is still
// applied.
bool CodexRun::TakeGuidance(const base::Chan<Guidance>& guidance) {
  if (auto g = guidance.TryRecv()) {
    ApplyGuidance(std::move(*g));
  } else if (guidance.Closed()) {
    return false;
  }
  return true;
}

Result CodexRun::Drive() {
  start_ = clock_.Now();
  process::Process& proc = run_.Process();
  auto in = proc.Stdin();
  const Context& ctx = run_.Ctx();
  client_ = std::make_unique<CodexClient>(
      cfg_,
      [in, ctx](std::string_view line) -> base::Status {
        if (!in) return base::Fail(Error::New("codex stdin pipe: no pipe"));
        return in->Write(ctx, line);
      },
      &clock_);
  const base::log::Logger& logger = run_.Logger();
  client_->OnMessage = [this, &logger](Message m) {
    LogCodexAgentMessage(logger, m);
    if (m.Type == kMessageText) {
      std::lock_guard lk(output_mu_);
      output_ += m.Content;
    }
    // Described before Emit, which the message is moved into.
    std::string a = DescribeCodexSemanticActivity(m);
    run_.Emit(std::move(m));
    activity_.TrySend(std::move(a));
  };
  // One activity per streamed delta: decide once whether anybody keeps its log entry.
  const bool log_activity = logger.Enabled(base::log::Level::kDebug);
  client_->OnSemanticActivity = [this, &logger, log_activity](const std::string& a) {
    if (log_activity) {
      logger.Debug("codex semantic activity observed", {{"activity", a}});
    }
    activity_.TrySend(a);
  };
  client_->OnTurnDone = [this](bool interrupted) { turn_done_.TrySend(interrupted); };

  // Started only now that the callbacks are in place, because the first line read can already call
  // them. The requests below need it running, as their answers come in through it.
  std::jthread reader([this] { ReadOutput(); });
  // Declared after the reader and therefore run before the reader's join on an early return:
  // Shutdown makes the output end. The other way round, the join would wait for output that nobody
  // had told the tool to end.
  base::ScopeGuard ender([this] {
    StopTimer(no_progress_.get());
    StopTimer(inactivity_.get());
    Shutdown();
  });

  json::Value init = {{"capabilities", {{"experimentalApi", true}}},
                      {"clientInfo",
                       {{"name", "quorvantel-agent-sdk"},
                        {"title", "QuorVantel Agent SDK"},
                        {"version", "0.2.0"}}}};
  if (auto r = client_->Request(ctx, "initialize", std::move(init)); !r) {
    return Early(fmt::format("codex initialize failed: {}", r.error()));
  }
  client_->Notify("initialized");
  auto thread = client_->StartOrResumeThread(ctx, logger, opts_);
  if (!thread) return Early(thread.error().Message());
  thread_id_ = thread->Id;
  thread_path_ = thread->Path;
  client_->SetThreadID(thread_id_);
  logger.Info(thread->Resumed ? "codex thread resumed" : "codex thread started",
              {{"thread_id", thread_id_}});

  json::Value turn = {{"input", json::Value::array({{{"text", prompt_}, {"type", "text"}}})},
                      {"threadId", thread_id_}};
  ApplyCodexReasoningEffort(turn, opts_.ThinkingLevel);
  // Events that come in before the answer are handled on the reader thread meanwhile; their
  // activity and a turn end wait in the channels.
  auto started = client_->Request(ctx, "turn/start", std::move(turn));
  if (started) {
    if (auto id = ExtractCodexTurnID(*started); !id.empty()) client_->SetTurnID(id);
  }
  // The no-progress watchdog waits disarmed until the turn reports that it runs.
  no_progress_ = std::make_unique<base::Timer>(clock_, kMaxNoProgressWindow);
  // The 300 s given above are only a start value; OnActivity sets the real window when it arms the
  // timer.
  no_progress_->Stop();
  // Time spent on the handshake and the thread start does not count, since the window opens after
  // the turn request has returned.
  inactivity_ = std::make_unique<base::Timer>(clock_, window_);
  if (!started) {
    auto done = turn_done_.TryRecv();
    if (!done) return Early(fmt::format("codex turn/start failed: {}", started.error()));
    // The tool reported the end of the turn before its answer: the turn's outcome stands.
    FinishTurn(*done);
  } else {
    // Stays in place if the context ends the wait; ContextDecides then leaves the outcome to the
    // context.
    status_ = std::string(kStatusCompleted);
    last_activity_ = "turn/start";
    last_activity_at_ = clock_.Now();
    WaitLoop();
  }
  StopTimer(no_progress_.get());
  StopTimer(inactivity_.get());
  return end(reader);
}

Result CodexRun::end(std::jthread& reader) {
  RunReport report;
  report.Status = status_;
  report.Error = error_;
  report.SessionID = thread_id_;
  RunEndRules rules;
  rules.ContextDecides = context_ended_;
  // The tool is shut down on purpose; its exit says nothing about the turn.
  rules.ExitDecides = false;
  // Guidance still parked can no longer reach the turn, so its sender is told FAILED, except after
  // an abort.
  rules.BeforeLog = [this](RunReport& r) {
    if (r.Status == kStatusAborted) return;
    for (auto& g : pending_guidance_) {
      if (g.Ack) g.Ack("FAILED", "codex turn ended before guidance could be applied");
    }
  };
  rules.AfterLog = [this, &reader](RunReport& r) { CompleteReport(r, reader); };
  // The tool has not been shut down yet, so there is no real exit status to pass. The elapsed time
  // is taken here too and leaves out the shutdown that AfterLog does.
  return EndProcessRun(run_, opts_.Timeout, base::process::ExitStatus{}, clock_.Now() - start_,
                       std::move(report), rules);
}

// The order matters: Shutdown ends the output, the join makes sure the last line was handled, and
// only then are output and usage complete.
void CodexRun::CompleteReport(RunReport& report, std::jthread& reader) {
  Shutdown();
  reader.join();
  {
    std::lock_guard lk(output_mu_);
    report.Output = output_;
  }
  if (process_err_) report.Error = process_err_->Message() + StderrSuffix();
  if (diag_.Kind != CodexTimeoutDiagnostic::kNone) {
    // Starts the executable once more just to ask for its version, so it is done for timeouts
    // alone.
    diag_.CliVersion = DetectCodexVersionForDiagnostics(executable_, env_, run_.Logger(), clock_);
    report.Error = BuildCodexTimeoutDiagnosticError(run_.StderrTail(), diag_);
  }
  std::string model = opts_.Model;
  TokenUsage usage = client_->Usage();
  // The session scan is a fallback for a client that got no token updates and has zero input and
  // output. The model it finds is used only if the options named none.
  if (!client_->UsageFromTokenUpdates() && usage.InputTokens == 0 && usage.OutputTokens == 0) {
    if (auto s = ScanCodexSessionUsage(CodexHomeOf(cfg_), thread_id_, thread_path_, start_)) {
      usage = s->Usage;
      if (model.empty()) model = s->Model;
    }
  }
  PutUsage(report.Usage, model, usage);
}

}  // namespace

// Extra arguments come before custom ones, both after the fixed three and both filtered. With a
// managed MCP config, config overrides are filtered out as well, so they cannot compete with it.
std::vector<std::string> BuildCodexArgs(const base::log::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"app-server", "--listen", "stdio://"};
  const bool managed = HasManagedCodexMcpConfig(opts.McpConfig);
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = FilterCustomArgs(*list, BlockedFlagsFor("codex"), logger);
    if (managed) kept = FilterCodexCustomConfigOverrides(kept, &logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

// Four fifths of the inactivity window, so that this more specific timeout comes first: 100 s
// gives 80 s and 300 s gives 240 s. Zero, negative and longer windows give the 300 s maximum.
base::Duration CodexNoProgressWindow(base::Duration inactivity) {
  if (inactivity <= base::Duration(0) || inactivity > kMaxNoProgressWindow) {
    return kMaxNoProgressWindow;
  }
  base::Duration w(inactivity.count() * 4 / 5);
  // Integer division turns a window of 1 ns into 0, in which case the window itself is used.
  return w > base::Duration(0) ? w : inactivity;
}

// OnActivity compares these labels as text, "status:running" above all, so their form must not
// change on one side alone.
std::string DescribeCodexSemanticActivity(const Message& m) {
  if (m.Type == kMessageStatus && !m.Status.empty()) return "status:" + m.Status;
  if ((m.Type == kMessageToolUse || m.Type == kMessageToolResult) && !m.Tool.empty()) {
    return m.Type + ":" + m.Tool;
  }
  return m.Type;
}

// Logs lengths in place of the message and output text, which keeps the content itself out of the
// log.
void LogCodexAgentMessage(const base::log::Logger& logger, const Message& m) {
  logger.Info("codex agent message received", {{"type", m.Type},
                                               {"tool", m.Tool},
                                               {"call_id", m.CallID},
                                               {"status", m.Status},
                                               {"content_len", m.Content.size()},
                                               {"output_len", m.Output.size()}});
  if (m.Type == kMessageToolResult) {
    logger.Info("codex tool_result observed",
                {{"tool", m.Tool}, {"call_id", m.CallID}, {"output_len", m.Output.size()}});
  }
}

// Blank fields become "unknown" and a blank model "default(empty)", so each key has a visible
// value; other values are quoted untrimmed.
std::string FormatCodexDiagnosticFields(const CodexTimeoutDiagnostic& d) {
  auto or_unknown = [](const std::string& s) {
    return text::TrimSpace(s).empty() ? std::string("unknown") : s;
  };
  std::string model = text::TrimSpace(d.Model).empty() ? std::string("default(empty)") : d.Model;
  return fmt::format("codex_version={} thread_id={} turn_id={} model={}",
                     text::Quote(or_unknown(d.CliVersion)), text::Quote(or_unknown(d.ThreadID)),
                     text::Quote(or_unknown(d.TurnID)), text::Quote(model));
}

std::string BuildCodexTimeoutDiagnosticError(std::string_view stderr_tail,
                                             const CodexTimeoutDiagnostic& d) {
  std::string out;
  if (d.Kind == CodexTimeoutDiagnostic::kSemanticInactivity) {
    std::string last(text::TrimSpace(d.LastActivity));
    out = fmt::format(
        "codex semantic inactivity timeout after {} without agent progress (last "
        "activity: {}; {})",
        text::FormatDuration(d.Window), last.empty() ? "unknown" : last,
        FormatCodexDiagnosticFields(d));
  } else if (d.Kind == CodexTimeoutDiagnostic::kNoProgress) {
    out = fmt::format(
        "codex app-server no progress timeout after {}: received turn start but no "
        "item, message, tool, turn/completed, or error event ({})",
        text::FormatDuration(d.Window), FormatCodexDiagnosticFields(d));
  } else {
    out = "codex timed out";
  }
  if (text::Contains(stderr_tail,
                     "failed to refresh available models: timeout waiting for child process to "
                     "exit")) {
    out +=
        "; diagnosis: Codex stderr shows the model catalog refresh timed out. Try setting an "
        "explicit model, switching Codex CLI versions, or using another runtime while Codex "
        "app-server recovers";
  }
  // The standard error tail is added here, so CompleteReport does not append StderrSuffix to this
  // text.
  if (!stderr_tail.empty()) out += "; codex stderr: " + std::string(stderr_tail);
  return out;
}

// Uses a context of its own limited to 2 seconds, because the run has already been shut down by
// then. A failure gives "unknown" and a debug entry, so the timeout report is still made.
std::string DetectCodexVersionForDiagnostics(const std::string& executable,
                                             const std::vector<std::string>& env,
                                             const base::log::Logger& logger, base::Clock& clock) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
  process::Command cmd;
  cmd.Argv = {executable, "--version"};
  cmd.Env = env;
  cmd.WaitDelay = std::chrono::seconds(1);
  auto out = process::Output(ctx, std::move(cmd));
  cancel();
  if (!out || !out->Status.Success()) {
    logger.Debug("codex version diagnostic failed",
                 {{"error", out ? out->Status.Text() : out.error().Message()}});
    return "unknown";
  }
  std::string v = ExtractVersionLine(out->Out);
  return text::TrimSpace(v).empty() ? std::string("unknown") : v;
}

// The executable and the config file are dealt with before the process starts, so an error there
// returns without leaving a process behind.
base::Result<Session> CodexTool::Execute(ToolParts& parts, const Context& ctx,
                                         const std::string& prompt, const ExecOptions& options) {
  ExecOptions opts = options;
  QV_ASSIGN_OR_RETURN(std::string executable,
                      ResolveExecutable(parts.Cfg.ExecutablePath, "codex", "codex"));
  const base::Duration window = opts.SemanticInactivityTimeout == base::Duration(0)
                                    ? kDefaultInactivityWindow
                                    : opts.SemanticInactivityTimeout;
  const std::string home = CodexHomeOf(parts.Cfg);
  if (!home.empty()) {
    const std::string path = home + "/config.toml";
    if (auto st = EnsureCodexMcpConfig(path, opts.McpConfig, &parts.Cfg.Logger); !st) {
      return base::Fail(Wrapf(st.error(), "apply codex mcp_config: {}", st.error()));
    }
    if (CodexRunsUnattended(opts)) {
      if (auto st = EnsureCodexUnattendedConfig(path); !st) {
        return base::Fail(Wrapf(st.error(), "apply codex unattended config: {}", st.error()));
      }
    }
  } else if (HasManagedCodexMcpConfig(opts.McpConfig)) {
    return base::Fail(Error::New(
        "codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed "
        "MCP"));
  }

  ProcessSpec spec;
  spec.Name = "codex";
  spec.Executable = executable;
  spec.Args = BuildCodexArgs(parts.Cfg.Logger, opts);
  spec.Env = BuildEnv(parts.Cfg.Env);
  spec.StdIn = process::Stdio::MakePipe();
  // Lets Shutdown kill the tool's whole group, children included, without hitting this process.
  spec.NewProcessGroup = true;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kDefaultWaitDelay);
  spec.Clock = parts.Tuning.Clock;
  spec.StderrPrefix = "[codex:stderr] ";
  // Copied before spec is moved away; the version probe after a timeout needs the same
  // environment.
  std::vector<std::string> env = spec.Env;
  // The callback captures by value because the run goes on after Execute has returned, and
  // CodexRun itself keeps references to the config and the tuning.
  return StartProcessRun(parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
                         [cfg = parts.Cfg, tuning = parts.Tuning, prompt, opts, window, executable,
                          env = std::move(env)](ProcessRun& run) {
                           CodexRun r(run, cfg, tuning, prompt, opts, window, executable, env);
                           return r.Drive();
                         });
}

}  // namespace qv::agent::codex
