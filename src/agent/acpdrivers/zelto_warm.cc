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
    cb_ = also.OnDone(cancel_);
  }
  ~BoundContext() {
    cb_.Reset();
    cancel_();
  }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  base::ContextCallback cb_;
};

}  // namespace

base::Status zeltoWarmStderr::Write(std::string_view chunk) {
  (void)log_.Write(chunk);
  std::shared_lock lk(proc_.turnMu_);
  if (proc_.turn_) (void)proc_.turn_->providerErr.Write(chunk);
  return base::Ok();
}

zeltoWarmProcess::zeltoWarmProcess(Config cfg, std::map<std::string, std::string> env,
                                   RunTuning tuning)
    : cfg_(std::move(cfg)), env_(std::move(env)), tuning_(tuning) {
  controlLimit_ = zeltoControlTimeout(env_);
  std::tie(dead_, markDead_) = Context::WithCancel(Context::Background());
}

zeltoWarmProcess::~zeltoWarmProcess() {
  close();
  if (waiter_.joinable()) waiter_.join();
  if (stopReader_) stopReader_();
  if (reader_.joinable()) reader_.join();
  proc_.reset();
  markDead_();
}

base::Clock& zeltoWarmProcess::clock() const {
  return tuning_.clock != nullptr ? *tuning_.clock : base::RealClock();
}

pid_t zeltoWarmProcess::pid() const { return proc_ ? proc_->Pid() : 0; }

bool zeltoWarmProcess::waitDone(const Context& ctx) const {
  while (!done_.Closed()) {
    if (Select(ctx, done_) < 0) return false;
    (void)done_.TryRecv();
  }
  return true;
}

void zeltoWarmProcess::close() {
  std::call_once(closeOnce_, [this] {
    alive_.store(false);
    markDead_();
    if (!proc_) return;
    if (const auto& in = proc_->Stdin()) in->Close();
    signalProcessGroup(proc_.get(), SIGKILL);
  });
}

std::shared_ptr<zeltoWarmTurn> zeltoWarmProcess::currentTurn() const {
  std::shared_lock lk(turnMu_);
  return turn_;
}

void zeltoWarmProcess::setTurn(std::shared_ptr<zeltoWarmTurn> turn) {
  std::unique_lock lk(turnMu_);
  turn_ = std::move(turn);
}

template <class F>
void zeltoWarmProcess::withActiveTurn(F&& fn) {
  // The read lock is held for the whole callback, so that a turn being uninstalled waits for it:
  // nothing reaches a turn after setTurn(nullptr) returned.
  std::shared_lock lk(turnMu_);
  if (turn_ && turn_->active.load()) fn(*turn_);
}

void zeltoWarmProcess::installCallbacks() {
  client_.cfg = cfg_;
  client_.acceptNotification = [this](const std::string&) {
    bool accept = false;
    withActiveTurn([&](zeltoWarmTurn&) { accept = true; });
    return accept;
  };
  client_.onMessage = [this](Message msg) {
    withActiveTurn([&](zeltoWarmTurn& turn) {
      if (msg.SessionID.empty()) {
        std::lock_guard id(sessionMu_);
        msg.SessionID = clientSessionID_;
      }
      if (msg.Type == kMessageText) {
        std::lock_guard out(turn.outputMu);
        turn.output += msg.Content;
      }
      std::string kind = msg.Type;
      turn.messages.send(std::move(msg));
      turn.semanticActivity.TrySend(std::move(kind));
    });
  };
  client_.onPromptDone = [this](const acp::hermesPromptResult& pr) {
    withActiveTurn([&](zeltoWarmTurn& turn) { turn.promptDone.TrySend(pr); });
  };
  client_.onActivity = [this](const std::string& kind) {
    withActiveTurn([&](zeltoWarmTurn& turn) { turn.semanticActivity.TrySend(kind); });
  };
}

base::Error zeltoWarmProcess::exitError() const {
  std::lock_guard lk(exitMu_);
  return exitErr_ ? *exitErr_ : base::Error::New("zelto process exited");
}

base::Result<std::string> zeltoWarmProcess::control(const Context& ctx, const std::string& method,
                                                    const json& params) {
  BoundContext req(ctx, dead_);
  auto r = zeltoControlRequest(req.get(), controlLimit_, client_, method, params);
  if (!r && !ctx.Done() && dead_.Done() && r.error().Is(base::kErrCanceled)) {
    return base::Fail(exitError());
  }
  return r;
}

base::Result<std::shared_ptr<zeltoWarmProcess>> startZeltoWarmProcess(
    const Context& ctx, const Config& cfg, const std::string& executable,
    const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
    const std::string& cwd, const std::vector<json>& mcpServers, const RunTuning& tuning) {
  // A run that ended while it waited for its entry starts nothing.
  if (auto err = ctx.Err()) return base::Fail(Wrapf(*err, "start zelto: {}", *err));
  std::shared_ptr<zeltoWarmProcess> p(new zeltoWarmProcess(cfg, env, tuning));
  p->installCallbacks();
  p->stderr_ = std::make_unique<zeltoWarmStderr>(*p, cfg.Logger);

  process::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(executable);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = buildEnv(env);
  cmd.dir = cwd;
  cmd.new_process_group = true;
  cmd.std_in = process::Stdio::MakePipe();
  cmd.std_out = process::Stdio::MakePipe();
  cmd.std_err = process::Stdio::Writer(
      [w = p->stderr_.get()](std::string_view chunk) { (void)w->Write(chunk); });
  // Bounds how long the end of the process waits for output a descendant still holds open.
  cmd.wait_delay = tuning.reader_wait.value_or(kACPWaitDelay);
  // A warm process outlives the runs it serves, never the daemon.
  auto started = process::StartDyingWithParent(std::move(cmd));
  if (!started) return base::Fail(Wrapf(started.error(), "start zelto: {}", started.error()));
  p->proc_ = std::move(*started);
  if (!p->proc_->Stdin()) return base::Fail(base::Error::New("zelto stdin pipe: no pipe"));
  if (!p->proc_->Stdout()) return base::Fail(base::Error::New("zelto stdout pipe: no pipe"));
  p->client_.stdinWriter = [in = p->proc_->Stdin()](std::string_view line) {
    return in->Write(line);
  };
  p->alive_.store(true);
  cfg.Logger.Info("zelto warm acp started", {{"pid", p->proc_->Pid()}, {"cwd", cwd}});

  zeltoWarmProcess* raw = p.get();
  auto [readerCtx, stopReader] = Context::WithCancel(Context::Background());
  p->stopReader_ = stopReader;
  p->reader_ = std::jthread([raw, readerCtx = readerCtx] {
    base::Error why = base::Error::New("zelto process exited");
    try {
      why = readACPOutput(readerCtx, *raw->proc_, raw->client_, "zelto",
                          raw->tuning_.max_line.value_or(kDefaultMaxLine));
    } catch (const std::exception& e) {
      // A process whose output cannot be followed any more is of no use.
      (void)raw->proc_->SignalGroup(SIGKILL);
      why = base::Errorf("zelto process exited: {}", e.what());
    }
    {
      std::lock_guard lk(raw->exitMu_);
      raw->exitErr_ = why;
    }
    raw->alive_.store(false);
    raw->client_.closeAllPending(why);
    raw->markDead_();
    raw->readerDone_.Close();
  });
  p->waiter_ = std::jthread([raw] {
    (void)raw->proc_->Wait();
    // The reader's account of the end (an overlong line, say) is settled before anyone sees the
    // process as done. Its end is near: the output ends with the process, or at the latest when
    // the wait delay cuts it off.
    (void)raw->readerDone_.Recv();
    raw->alive_.store(false);
    raw->markDead_();
    raw->done_.Close();
  });

  json init = {{"protocolVersion", 1},
               {"clientInfo", {{"name", "quorvantel-agent-sdk"}, {"version", "0.2.0"}}},
               {"clientCapabilities", json::object()}};
  auto reply = p->control(ctx, "initialize", init);
  if (!reply) {
    p->close();
    return base::Fail(Wrapf(reply.error(), "zelto initialize failed: {}", reply.error()));
  }
  auto [http, sse] = acp::extractACPMcpCapabilities(*reply);
  json servers = acp::filterACPMcpServersByCapability(mcpServers, http, sse, "zelto", &cfg.Logger);
  p->mcpServers_ = servers.is_array() ? std::move(servers) : json::array();
  return p;
}

base::Result<std::string> zeltoWarmProcess::ensureSession(const Context& ctx,
                                                          const ExecOptions& opts) {
  const std::string& resume = opts.ResumeSessionID;
  if (!resume.empty() && resume == sessionID_) return resume;
  if (!resume.empty()) {
    auto r = control(ctx, "session/resume",
                     {{"cwd", opts.Cwd}, {"sessionId", resume}, {"mcpServers", mcpServers_}});
    if (r) return acp::resolveResumedSessionID(resume, *r).first;
    if (!acp::isACPSessionNotFound(r.error())) {
      return base::Fail(Wrapf(r.error(), "zelto session/resume failed: {}", r.error()));
    }
    if (text::TrimSpace(opts.SystemPrompt).empty()) {
      return base::Fail(base::Error::New(
          "zelto fresh-session fallback after session/resume refused: system prompt is missing"));
    }
  }
  auto r = control(ctx, "session/new", {{"cwd", opts.Cwd}, {"mcpServers", mcpServers_}});
  if (!r) return base::Fail(Wrapf(r.error(), "zelto session/new failed: {}", r.error()));
  std::string id = acp::resolveResumedSessionID("", *r).first;
  if (id.empty()) return base::Fail(base::Error::New("zelto session/new returned no session ID"));
  return id;
}

std::optional<std::string> zeltoWarmProcess::openTurn(const Context& runCtx,
                                                      zeltoMessageStream& stream,
                                                      const ExecOptions& opts,
                                                      const std::string& model, Result& result) {
  auto session = ensureSession(runCtx, opts);
  if (!session) return session.error().Message();
  const std::string& sessionID = *session;
  {
    std::lock_guard lk(sessionMu_);
    clientSessionID_ = sessionID;
  }
  sessionID_ = sessionID;
  result.SessionID = sessionID;
  Message running;
  running.Type = std::string(kMessageStatus);
  running.Status = "running";
  running.SessionID = sessionID;
  stream.send(std::move(running));

  // The model is switched on every turn: the tool may have been switched by an earlier run.
  if (!model.empty()) {
    auto r = control(runCtx, "session/set_model", {{"sessionId", sessionID}, {"modelId", model}});
    if (!r) {
      return fmt::format("zelto could not switch to model {}: {}", text::Quote(opts.Model),
                         r.error());
    }
  }
  return std::nullopt;
}

acpPromptEnd zeltoWarmProcess::watchPrompt(const Context& runCtx, zeltoWarmTurn& turn,
                                           const std::string& prompt, base::Duration window) {
  // Requests end with the run and with the process.
  BoundContext req(runCtx, dead_);
  zeltoPromptWatch watch{client_, runCtx, req.get(), sessionID_, prompt, turn.semanticActivity,
                         clock(), window};
  watch.gone = done_;
  watch.goneError = [this] { return exitError(); };
  watch.kill = [this] { close(); };
  acpPromptEnd end = watchZeltoPrompt(watch);
  // A run that ended while the tool still works on its prompt leaves the tool unusable for the
  // next run: the prompt cannot be taken back.
  if (runCtx.Done() && end.err) close();
  // A request the end of the process cancelled failed for that end.
  if (end.err && dead_.Done() && end.err->Is(base::kErrCanceled)) end.err = exitError();
  return end;
}

std::pair<bool, Result> zeltoWarmProcess::runTurn(const Context& ctx, const std::string& prompt,
                                                  zeltoMessageStream& stream,
                                                  const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  auto [runCtx, cancelRun] = runContext(ctx, opts.Timeout, clock());

  auto turn = std::make_shared<zeltoWarmTurn>(stream);
  turn->active.store(true);
  setTurn(turn);
  base::ScopeGuard end([&] {
    turn->active.store(false);
    setTurn(nullptr);
    cancelRun();
  });

  // Each turn counts its own tokens and tool calls.
  client_.UpdateUsage([](TokenUsage& u) { u = TokenUsage{}; });
  client_.ResetPendingTools();

  Result result;
  const std::string model = zeltoEffectiveModel(opts.Model);
  if (auto failure = openTurn(runCtx, stream, opts, model, result)) {
    result.Status = std::string(kStatusFailed);
    result.Error = std::move(*failure);
    result.DurationMs = elapsedMs();
    return {alive(), std::move(result)};
  }

  const acpPromptEnd promptEnd =
      watchPrompt(runCtx, *turn, prompt, zeltoInactivityWindow(opts.SemanticInactivityTimeout));
  // Standard ACP agents report token counts only in the prompt's reply.
  const acpPromptRules rules{"zelto", runCtx,     opts.Timeout, acpUsageMerge::kReplacePresent,
                             nullptr, cfg_.Logger};
  (void)settleACPPrompt(rules, promptEnd, turn->promptDone, client_, result);

  std::string output;
  {
    std::lock_guard lk(turn->outputMu);
    output = turn->output;
  }
  finishACPResult(result, std::move(output), turn->providerErr, client_.Usage(), model);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.DurationMs = elapsedMs();
  cfg_.Logger.Info(
      "zelto warm turn finished",
      {{"pid", pid()},
       {"status", result.Status},
       {"duration", base::Duration(std::chrono::round<std::chrono::milliseconds>(elapsed))}});
  return {alive(), std::move(result)};
}

}  // namespace qv::agent::acpdrivers
