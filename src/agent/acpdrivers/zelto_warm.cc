// The warm zelto process and its turns (the pool is in zelto_warm_pool.cc).
#include "agent/acpdrivers/zelto_warm.h"

#include <signal.h>

#include <exception>
#include <utility>

#include "base/process_group.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "agent/acp/mcp_servers.h"
#include "agent/acpdrivers/acp_driver.h"
#include "agent/env.h"

namespace qv::agent::acpdrivers {

namespace process = base::process;
namespace text = base::text;
using nlohmann::json;

namespace {

// A child of ctx that also ends when `also` ends, so that a request waits neither for a run that
// ended nor for a process that can no longer answer.
struct BoundContext {
  BoundContext(const Context& ctx, const Context& also) {
    std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
    // When `also` ends, its callback cancels the child. The parent needs no callback, because the
    // child is derived from ctx and ends with it.
    cb_ = also.OnDone(cancel_);
  }
  ~BoundContext() {
    cb_.Reset();
    cancel_();
  }
  const Context& get() const { return ctx_; }

 private:
  // Context::Background() is only a placeholder until the constructor body assigns the real child
  // through std::tie.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  base::ContextCallback cb_;
};

}  // namespace

base::Status ZeltoWarmStderr::Write(std::string_view chunk) {
  (void)log_.Write(chunk);
  // Logging is done before the lock is taken, so a slow log does not hold up SetTurn. The shared
  // lock keeps the turn installed while its sniffer takes the chunk. Active is not consulted here,
  // unlike in WithActiveTurn.
  std::shared_lock lk(proc_.turn_mu_);
  if (proc_.turn_) (void)proc_.turn_->ProviderErr.Write(chunk);
  return base::Ok();
}

ZeltoWarmProcess::ZeltoWarmProcess(Config cfg, std::map<std::string, std::string> env,
                                   RunTuning tuning)
    : cfg_(std::move(cfg)), env_(std::move(env)), tuning_(tuning) {
  // The parameter env has already been moved from, so the limit has to be read from the member.
  control_limit_ = ZeltoControlTimeout(env_);
  std::tie(dead_, mark_dead_) = Context::WithCancel(Context::Background());
}

// The order matters. Close kills the group, which lets the waiter's Wait return; the waiter in
// turn waits for the reader to report its end. Both threads use proc_ through a raw pointer, so it
// may be reset only after both joins. When the start failed, proc_ is null, neither thread is
// joinable and stop_reader_ is empty, so those steps are skipped.
ZeltoWarmProcess::~ZeltoWarmProcess() {
  Close();
  if (waiter_.joinable()) waiter_.join();
  if (stop_reader_) stop_reader_();
  if (reader_.joinable()) reader_.join();
  proc_.reset();
  mark_dead_();
}

base::Clock& ZeltoWarmProcess::Clock() const {
  return tuning_.Clock != nullptr ? *tuning_.Clock : base::RealClock();
}

pid_t ZeltoWarmProcess::Pid() const { return proc_ ? proc_->Pid() : 0; }

bool ZeltoWarmProcess::WaitDone(const Context& ctx) const {
  // The loop tests for closure and not for a received value, so several callers can wait for the
  // same end. A process already reaped gives true even when ctx has ended as well.
  while (!done_.Closed()) {
    if (Select(ctx, done_) < 0) return false;
    (void)done_.TryRecv();
  }
  return true;
}

void ZeltoWarmProcess::Close() {
  // A second caller returns only after the first has finished these steps. alive_ and dead_ change
  // before the kill, so new runs see the process as unusable and requests in flight end without
  // waiting for its output to close.
  std::call_once(close_once_, [this] {
    alive_.store(false);
    mark_dead_();
    if (!proc_) return;
    if (const auto& in = proc_->Stdin()) in->Close();
    SignalProcessGroup(proc_.get(), SIGKILL);
  });
}

std::shared_ptr<ZeltoWarmTurn> ZeltoWarmProcess::CurrentTurn() const {
  std::shared_lock lk(turn_mu_);
  return turn_;
}

void ZeltoWarmProcess::SetTurn(std::shared_ptr<ZeltoWarmTurn> turn) {
  std::unique_lock lk(turn_mu_);
  turn_ = std::move(turn);
}

// fn must not call SetTurn: that needs the exclusive lock on turn_mu_ while this thread still
// holds the shared one, and would deadlock. fn may take session_mu_ or OutputMu, since no code
// here takes turn_mu_ while holding either of them.
template <class F>
void ZeltoWarmProcess::WithActiveTurn(F&& fn) {
  // The read lock is held for the whole callback, so that a turn being uninstalled waits for it:
  // nothing reaches a turn after SetTurn(nullptr) returned.
  std::shared_lock lk(turn_mu_);
  if (turn_ && turn_->Active.load()) fn(*turn_);
}

void ZeltoWarmProcess::InstallCallbacks() {
  client_.Cfg = cfg_;
  // The lock is dropped between this answer and the message callback, so a turn can end in
  // between. The other callbacks therefore look up the active turn again and do not rely on this
  // answer.
  client_.AcceptNotification = [this](const std::string&) {
    bool accept = false;
    WithActiveTurn([&](ZeltoWarmTurn&) { accept = true; });
    return accept;
  };
  client_.OnMessage = [this](Message msg) {
    WithActiveTurn([&](ZeltoWarmTurn& turn) {
      if (msg.SessionID.empty()) {
        // This runs on the output reader while OpenTurn writes the id on the driver task, hence
        // the lock and the separate copy of session_id_.
        std::lock_guard id(session_mu_);
        msg.SessionID = client_session_id_;
      }
      if (msg.Type == kMessageText) {
        std::lock_guard out(turn.OutputMu);
        turn.Output += msg.Content;
      }
      // The type is copied out first because msg is moved into the stream before the activity
      // signal is sent.
      std::string kind = msg.Type;
      turn.Messages.Send(std::move(msg));
      turn.SemanticActivity.TrySend(std::move(kind));
    });
  };
  client_.OnPromptDone = [this](const acp::ACPPromptResult& pr) {
    // The outcome waits in the channel's single slot until RunTurn settles the prompt, which
    // happens after the watch has returned.
    WithActiveTurn([&](ZeltoWarmTurn& turn) { turn.PromptDone.TrySend(pr); });
  };
  client_.OnActivity = [this](const std::string& kind) {
    WithActiveTurn([&](ZeltoWarmTurn& turn) { turn.SemanticActivity.TrySend(kind); });
  };
}

base::Error ZeltoWarmProcess::ExitError() const {
  std::lock_guard lk(exit_mu_);
  // Close marks the process dead before the reader has recorded a reason, so a request that fails
  // in that gap gets the general text.
  return exit_err_ ? *exit_err_ : base::Error::New("zelto process exited");
}

base::Result<std::string> ZeltoWarmProcess::Control(const Context& ctx, const std::string& method,
                                                    const json& params) {
  BoundContext req(ctx, dead_);
  auto r = ZeltoControlRequest(req.get(), control_limit_, client_, method, params);
  // A death of the process reaches the request as a plain cancellation, which would look as if the
  // run had been cancelled. It is translated only while the caller's ctx is still live; a
  // cancelled run keeps its own error, and an error that is not a cancellation passes through
  // unchanged.
  if (!r && !ctx.Done() && dead_.Done() && r.error().Is(base::kErrCanceled)) {
    return base::Fail(ExitError());
  }
  return r;
}

base::Result<std::shared_ptr<ZeltoWarmProcess>> StartZeltoWarmProcess(
    const Context& ctx, const Config& cfg, const std::string& executable,
    const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
    const std::string& cwd, const std::vector<json>& mcp_servers, const RunTuning& tuning) {
  // A run that ended while it waited for its entry starts nothing.
  if (auto err = ctx.Err()) return base::Fail(Wrapf(*err, "start zelto: {}", *err));
  // The constructor is private, so std::make_shared cannot be used. From here on every early
  // return drops p, and the destructor cleans up whatever has been started.
  std::shared_ptr<ZeltoWarmProcess> p(new ZeltoWarmProcess(cfg, env, tuning));
  p->InstallCallbacks();
  // The writer must exist before the process starts, because standard error can arrive as soon as
  // it runs.
  p->stderr_ = std::make_unique<ZeltoWarmStderr>(*p, cfg.Logger);

  process::Command cmd;
  cmd.Argv.reserve(args.size() + 1);
  cmd.Argv.push_back(executable);
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Env = BuildEnv(env);
  cmd.Dir = cwd;
  // Close signals the whole group, so children the tool has spawned die with it.
  cmd.NewProcessGroup = true;
  cmd.StdIn = process::Stdio::MakePipe();
  cmd.StdOut = process::Stdio::MakePipe();
  cmd.StdErr = process::Stdio::Writer(
      [w = p->stderr_.get()](std::string_view chunk) { (void)w->Write(chunk); });
  // Bounds how long the end of the process waits for output a descendant still holds open.
  cmd.WaitDelay = tuning.ReaderWait.value_or(kACPWaitDelay);
  // A warm process outlives the runs it serves, never the daemon.
  auto started = process::StartDyingWithParent(std::move(cmd));
  if (!started) return base::Fail(Wrapf(started.error(), "start zelto: {}", started.error()));
  p->proc_ = std::move(*started);
  if (!p->proc_->Stdin()) return base::Fail(base::Error::New("zelto stdin pipe: no pipe"));
  if (!p->proc_->Stdout()) return base::Fail(base::Error::New("zelto stdout pipe: no pipe"));
  p->client_.StdinWriter = [in = p->proc_->Stdin()](std::string_view line) {
    return in->Write(line);
  };
  // This has to come before the reader starts. If the process died at once, the reader's
  // store(false) could otherwise be overwritten and a dead process would look alive.
  p->alive_.store(true);
  cfg.Logger.Info("zelto warm acp started", {{"pid", p->proc_->Pid()}, {"cwd", cwd}});

  // The threads capture a raw pointer. A shared_ptr would let a thread hold the last reference and
  // run the destructor on itself, where it would try to join itself.
  ZeltoWarmProcess* raw = p.get();
  // The reader's context comes from Background and not from ctx, because the reader must go on
  // after the run that started the process has ended.
  auto [reader_ctx, stop_reader] = Context::WithCancel(Context::Background());
  p->stop_reader_ = stop_reader;
  p->reader_ = std::jthread([raw, reader_ctx = reader_ctx] {
    base::Error why = base::Error::New("zelto process exited");
    try {
      why = ReadACPOutput(reader_ctx, *raw->proc_, raw->client_, "zelto",
                          raw->tuning_.MaxLine.value_or(kDefaultMaxLine));
    } catch (const std::exception& e) {
      // A process whose output cannot be followed any more is of no use.
      (void)raw->proc_->SignalGroup(SIGKILL);
      why = base::Errorf("zelto process exited: {}", e.what());
    }
    {
      // The reason is stored before anything is woken: CloseAllPending and mark_dead_ release
      // waiting requests, and these may call ExitError straight away. reader_done_ is closed last,
      // so the waiter finds all of this settled.
      std::lock_guard lk(raw->exit_mu_);
      raw->exit_err_ = why;
    }
    raw->alive_.store(false);
    raw->client_.CloseAllPending(why);
    raw->mark_dead_();
    raw->reader_done_.Close();
  });
  p->waiter_ = std::jthread([raw] {
    (void)raw->proc_->Wait();
    // The reader's account of the end (an overlong line, say) is settled before anyone sees the
    // process as done. Its end is near: the output ends with the process, or at the latest when
    // the wait delay cuts it off.
    (void)raw->reader_done_.Recv();
    raw->alive_.store(false);
    raw->mark_dead_();
    // Closing the channel, instead of sending a value, releases every WaitDone caller, including
    // those that come later.
    raw->done_.Close();
  });

  // json::object() makes the capabilities serialize as {}; a default json value would be sent as
  // null.
  json init = {{"protocolVersion", 1},
               {"clientInfo", {{"name", "quorvantel-agent-sdk"}, {"version", "0.2.0"}}},
               {"clientCapabilities", json::object()}};
  // The reader must be running by now, since it delivers the reply. Passing ctx lets a run that
  // ends during the handshake abandon the start.
  auto reply = p->Control(ctx, "initialize", init);
  if (!reply) {
    p->Close();
    return base::Fail(Wrapf(reply.error(), "zelto initialize failed: {}", reply.error()));
  }
  auto [http, sse] = acp::ExtractACPMcpCapabilities(*reply);
  json servers = acp::FilterACPMcpServersByCapability(mcp_servers, http, sse, "zelto", &cfg.Logger);
  // This list goes into every later session request, so a result that is not an array is replaced
  // by an empty one.
  p->mcp_servers_ = servers.is_array() ? std::move(servers) : json::array();
  return p;
}

base::Result<std::string> ZeltoWarmProcess::EnsureSession(const Context& ctx,
                                                          const ExecOptions& opts) {
  const std::string& resume = opts.ResumeSessionID;
  // A new process has an empty session_id_, and the emptiness test keeps a run without a resume id
  // from matching it. If "s1" is loaded and the run resumes "s1", no request is sent.
  if (!resume.empty() && resume == session_id_) return resume;
  if (!resume.empty()) {
    auto r = Control(ctx, "session/resume",
                     {{"cwd", opts.Cwd}, {"sessionId", resume}, {"mcpServers", mcp_servers_}});
    if (r) return acp::ResolveResumedSessionID(resume, *r).first;
    // Only an unknown session falls through to a new one. Other failures, such as a cancelled run
    // or a dead process, end the turn here, so an existing conversation is not silently replaced.
    if (!acp::IsACPSessionNotFound(r.error())) {
      return base::Fail(Wrapf(r.error(), "zelto session/resume failed: {}", r.error()));
    }
    // A prompt of nothing but whitespace counts as missing, and the turn fails before session/new
    // is sent.
    if (text::TrimSpace(opts.SystemPrompt).empty()) {
      return base::Fail(base::Error::New(
          "zelto fresh-session fallback after session/resume refused: system prompt is missing"));
    }
  }
  auto r = Control(ctx, "session/new", {{"cwd", opts.Cwd}, {"mcpServers", mcp_servers_}});
  if (!r) return base::Fail(Wrapf(r.error(), "zelto session/new failed: {}", r.error()));
  // There is no requested id to pass here, so an empty result is treated as a reply without a
  // session.
  std::string id = acp::ResolveResumedSessionID("", *r).first;
  if (id.empty()) return base::Fail(base::Error::New("zelto session/new returned no session ID"));
  return id;
}

std::optional<std::string> ZeltoWarmProcess::OpenTurn(const Context& run_ctx,
                                                      ZeltoMessageStream& stream,
                                                      const ExecOptions& opts,
                                                      const std::string& model, Result& result) {
  auto session = EnsureSession(run_ctx, opts);
  if (!session) return session.error().Message();
  const std::string& session_id = *session;
  {
    std::lock_guard lk(session_mu_);
    client_session_id_ = session_id;
  }
  // The session is recorded before the model switch. If the switch fails and the process survives,
  // the next run that resumes this id still finds it loaded.
  session_id_ = session_id;
  result.SessionID = session_id;
  Message running;
  running.Type = std::string(kMessageStatus);
  running.Status = "running";
  running.SessionID = session_id;
  // The status goes out before the model request, so a failed switch is reported after the run was
  // already announced as running.
  stream.Send(std::move(running));

  // The model is switched on every turn: the tool may have been switched by an earlier run.
  if (!model.empty()) {
    auto r = Control(run_ctx, "session/set_model", {{"sessionId", session_id}, {"modelId", model}});
    if (!r) {
      // The message quotes opts.Model, the name the run asked for, while the request carries the
      // effective model derived from it.
      return fmt::format("zelto could not switch to model {}: {}", text::Quote(opts.Model),
                         r.error());
    }
  }
  return std::nullopt;
}

AcpPromptEnd ZeltoWarmProcess::WatchPrompt(const Context& run_ctx, ZeltoWarmTurn& turn,
                                           const std::string& prompt, base::Duration window) {
  // Requests end with the run and with the process.
  BoundContext req(run_ctx, dead_);
  // The watch gets both contexts: run_ctx ends only with the run, whereas req also ends when the
  // process can no longer answer.
  ZeltoPromptWatch watch{client_, run_ctx, req.get(), session_id_, prompt, turn.SemanticActivity,
                         Clock(), window};
  watch.Gone = done_;
  watch.GoneError = [this] { return ExitError(); };
  // Killing goes through Close, so alive_ turns false and RunTurn reports that the process must
  // not be kept.
  watch.Kill = [this] { Close(); };
  AcpPromptEnd end = WatchZeltoPrompt(watch);
  // A run that ended while the tool still works on its prompt leaves the tool unusable for the
  // next run: the prompt cannot be taken back.
  if (run_ctx.Done() && end.Err) Close();
  // A request the end of the process cancelled failed for that end.
  if (end.Err && dead_.Done() && end.Err->Is(base::kErrCanceled)) end.Err = ExitError();
  return end;
}

std::pair<bool, Result> ZeltoWarmProcess::RunTurn(const Context& ctx, const std::string& prompt,
                                                  ZeltoMessageStream& stream,
                                                  const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  auto [run_ctx, cancel_run] = RunContext(ctx, opts.Timeout, Clock());

  auto turn = std::make_shared<ZeltoWarmTurn>(stream);
  // Active is set before the turn is installed, so the turn accepts messages from the moment the
  // reader can see it.
  turn->Active.store(true);
  SetTurn(turn);
  // This runs on every way out, exceptions included. Clearing Active makes later callbacks skip
  // the turn; SetTurn(nullptr) then waits for one already running. The turn holds only a reference
  // to the caller's stream, so no callback may still use it once RunTurn has returned.
  base::ScopeGuard end([&] {
    turn->Active.store(false);
    SetTurn(nullptr);
    cancel_run();
  });

  // Each turn counts its own tokens and tool calls.
  client_.UpdateUsage([](TokenUsage& u) { u = TokenUsage{}; });
  // The client lives as long as the process, so tool calls left open by an earlier turn would
  // otherwise carry over into this one.
  client_.ResetPendingTools();

  Result result;
  const std::string model = ZeltoEffectiveModel(opts.Model);
  if (auto failure = OpenTurn(run_ctx, stream, opts, model, result)) {
    result.Status = std::string(kStatusFailed);
    result.Error = std::move(*failure);
    result.DurationMs = elapsed_ms();
    // A failed opening does not by itself cost the process. A refused model switch, for example,
    // leaves it alive, and the pool may keep it for the next run.
    return {Alive(), std::move(result)};
  }

  const AcpPromptEnd prompt_end =
      WatchPrompt(run_ctx, *turn, prompt, ZeltoInactivityWindow(opts.SemanticInactivityTimeout));
  // Standard ACP agents report token counts only in the prompt's reply.
  const AcpPromptRules rules{"zelto", run_ctx,    opts.Timeout, AcpUsageMerge::kReplacePresent,
                             nullptr, cfg_.Logger};
  (void)SettleACPPrompt(rules, prompt_end, turn->PromptDone, client_, result);

  std::string output;
  {
    // The turn is still installed here, so the reader may be appending; the text is copied under
    // the lock.
    std::lock_guard lk(turn->OutputMu);
    output = turn->Output;
  }
  FinishACPResult(result, std::move(output), turn->ProviderErr, client_.Usage(), model);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.DurationMs = elapsed_ms();
  cfg_.Logger.Info(
      "zelto warm turn finished",
      {{"pid", Pid()},
       {"status", result.Status},
       {"duration", base::Duration(std::chrono::round<std::chrono::milliseconds>(elapsed))}});
  // Alive is read after the watch, so a process closed because the run ended yields false and the
  // pool drops it.
  return {Alive(), std::move(result)};
}

}  // namespace qv::agent::acpdrivers
