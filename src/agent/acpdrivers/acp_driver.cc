#include "agent/acpdrivers/acp_driver.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "agent/acp/client.h"
#include "agent/acp/mcp_servers.h"
#include "agent/acp/provider_error.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/process_run.h"
#include "agent/usage_sum.h"

namespace qv::agent::acpdrivers {

namespace process = base::process;
namespace text = base::text;
using nlohmann::json;

void traecliMessageStream::send(Message m) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  offer_(std::move(m));
}

void traecliMessageStream::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (closeQueue_) closeQueue_();
}

void mergeUsage(acpUsageMerge rule, const acp::hermesPromptResult& pr, TokenUsage& u) {
  const TokenUsage& p = pr.usage;
  switch (rule) {
    case acpUsageMerge::kReplacePresent:
      if (pr.usagePresence.InputTokens) u.InputTokens = p.InputTokens;
      if (pr.usagePresence.OutputTokens) u.OutputTokens = p.OutputTokens;
      if (pr.usagePresence.CacheReadTokens) u.CacheReadTokens = p.CacheReadTokens;
      if (pr.usagePresence.CacheWriteTokens) u.CacheWriteTokens = p.CacheWriteTokens;
      break;
    case acpUsageMerge::kAddAll:
      u.CacheWriteTokens = SaturatingAdd(u.CacheWriteTokens, p.CacheWriteTokens);
      [[fallthrough]];
    case acpUsageMerge::kAddInputOutputCacheRead:
      u.CacheReadTokens = SaturatingAdd(u.CacheReadTokens, p.CacheReadTokens);
      [[fallthrough]];
    case acpUsageMerge::kAddInputOutput:
      u.InputTokens = SaturatingAdd(u.InputTokens, p.InputTokens);
      u.OutputTokens = SaturatingAdd(u.OutputTokens, p.OutputTokens);
      break;
  }
}

base::Error readACPOutput(const Context& ctx, process::Process& proc, acp::hermesClient& client,
                          const std::string& name, size_t maxLine) {
  std::string why = name + " process exited";
  base::LineReader lines(proc.Stdout(), maxLine);
  while (!ctx.Done()) {
    auto line = lines.NextView(ctx);
    if (!line) {
      if (line.error().Is(base::kErrLineTooLong)) {
        // The tool cannot be followed any more: end it rather than wait for a reply that is
        // stuck behind the line.
        (void)proc.SignalGroup(SIGKILL);
        why += ": output line longer than 10 MiB";
      }
      break;
    }
    if (!*line) break;
    std::string_view trimmed = text::TrimSpace(**line);
    if (!trimmed.empty()) client.handleLine(trimmed);
  }
  return base::Error::New(why);
}

std::function<base::Result<std::unique_ptr<process::Process>>(process::Command)>
startFeedingSniffer(std::shared_ptr<acp::acpProviderErrorSniffer> sniffer) {
  return [sniffer = std::move(sniffer)](process::Command cmd) {
    auto logged = cmd.std_err.writerFn();
    cmd.std_err = process::Stdio::Writer([logged, sniffer](std::string_view chunk) {
      if (logged) logged(chunk);
      (void)sniffer->Write(chunk);
    });
    return process::Start(std::move(cmd));
  };
}

void acpExit::Set(base::Error err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

base::Error acpExit::Instead(const Context& runCtx, base::Error err) {
  if (runCtx.Done() || !err.Is(base::kErrCanceled)) return err;
  std::lock_guard lk(mu_);
  return err_ ? *err_ : err;
}

void connectACPClient(acp::hermesClient& client, const Config& cfg, ProcessRun& run) {
  client.cfg = cfg;
  client.stdinWriter = [in = run.process().Stdin(), ctx = run.ctx()](std::string_view line) {
    return in->Write(ctx, line);
  };
}

void runACPReader(const Context& ctx, ProcessRun& run, acp::hermesClient& client,
                  const std::string& name, size_t maxLine, acpExit& exit,
                  const std::function<void()>& endRequests, base::Chan<bool>& done) {
  base::Error err = readACPOutput(ctx, run.process(), client, name, maxLine);
  exit.Set(err);
  client.closeAllPending(err);
  endRequests();
  done.TrySend(true);
}

base::Result<json> initializeACP(
    const std::function<base::Result<std::string>(const std::string&, const json&)>& request,
    const std::vector<json>& servers, const std::string& name, const base::log::Logger& logger) {
  json init = {{"protocolVersion", 1},
               {"clientInfo", {{"name", "quorvantel-agent-sdk"}, {"version", "0.2.0"}}},
               {"clientCapabilities", json::object()}};
  QV_ASSIGN_OR_RETURN(const std::string reply, request("initialize", init));
  auto [http, sse] = acp::extractACPMcpCapabilities(reply);
  json accepted = acp::filterACPMcpServersByCapability(servers, http, sse, name, &logger);
  if (!accepted.is_array()) accepted = json::array();
  return accepted;
}

void endACPProcess(ProcessRun& run, base::Chan<bool>& readerDone, base::Duration wait) {
  // The input first, then the whole group at once; the readers get a bounded wait.
  run.process().Stdin()->Close();
  run.Cancel();
  (void)run.process().SignalGroup(SIGKILL);
  auto [waitCtx, stopWait] = Context::WithTimeout(Context::Background(), wait);
  (void)readerDone.Recv(waitCtx);
  stopWait();
}

void finishACPResult(Result& result, std::string output, acp::acpProviderErrorSniffer& sniffer,
                     const TokenUsage& usage, const std::string& modelKey) {
  std::tie(result.Status, result.Error) =
      acp::promoteACPResultOnProviderError(result.Status, result.Error, output, sniffer);
  result.Output = std::move(output);
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 ||
      usage.CacheWriteTokens > 0) {
    result.Usage[modelKey.empty() ? "unknown" : modelKey] = usage;
  }
}

bool settleACPPrompt(const acpPromptRules& rules, const acpPromptEnd& end,
                     base::Chan<acp::hermesPromptResult>& answers, acp::hermesClient& client,
                     Result& result) {
  result.Status = std::string(kStatusCompleted);
  if (end.decided) {
    std::tie(result.Status, result.Error) = *end.decided;
    return false;
  }
  if (end.err) {
    if (contextOutcome(rules.runCtx, rules.name, rules.timeout, result.Status, result.Error)) {
      return false;  // the run's deadline or the caller's cancellation decides
    }
    if (rules.failureIsCompletion && rules.failureIsCompletion(*end.err)) {
      rules.logger.Warn(rules.name +
                            " session/prompt failed after completed task result; preserving "
                            "completed task status",
                        {{"error", *end.err}});
      return false;
    }
    result.Status = std::string(kStatusFailed);
    result.Error = fmt::format("{} session/prompt failed: {}", rules.name, *end.err);
    return true;
  }
  if (auto pr = answers.TryRecv()) {
    if (pr->stopReason == "cancelled") {
      result.Status = std::string(kStatusAborted);
      result.Error = rules.name + " cancelled the prompt";
    }
    client.UpdateUsage([&](TokenUsage& u) { mergeUsage(rules.usageMerge, *pr, u); });
  }
  return false;
}

namespace {

// Everything one run needs on its driver task, made when it starts.
struct acpRun {
  acpRunSpec spec;
  Config cfg;
  ExecOptions opts;
  std::string prompt;
  std::shared_ptr<acp::acpProviderErrorSniffer> sniffer;
};

// The state the output reader and the driver share during one run.
struct acpLive {
  acp::hermesClient client;
  std::atomic<bool> gate{false};
  std::mutex outputMu;
  std::string output;
  base::Chan<acp::hermesPromptResult> promptResults{1};
  std::optional<traecliMessageStream> stream;
  // Set by the reader before it ends the requests' context.
  acpExit exit;
};

// The default session step: "session/new", or the member's resume request.
acpSessionResult openMemberSession(const acpMember& m, const ExecOptions& opts,
                                   const base::log::Logger& logger, const acpCall& call,
                                   const json& servers) {
  const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
  if (!opts.ResumeSessionID.empty()) {
    json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", servers}};
    auto r = call(m.resumeMethod, params);
    if (!r) {
      return std::unexpected(fmt::format("{} {} failed: {}", m.name, m.resumeMethod, r.error()));
    }
    auto [id, changed] = acp::resolveResumedSessionID(opts.ResumeSessionID, *r);
    if (changed) {
      logger.Warn(
          "agent returned a different session id on resume \u2014 original was likely lost; "
          "continuing with the new id",
          {{"backend", m.name}, {"requested", opts.ResumeSessionID}, {"actual", id}});
    }
    return acpSession{std::move(id), std::move(*r)};
  }
  json params = {{"cwd", cwd}, {"mcpServers", servers}};
  if (m.modelInNewSession && !opts.Model.empty()) params["model"] = opts.Model;
  auto r = call("session/new", params);
  if (!r) return std::unexpected(fmt::format("{} session/new failed: {}", m.name, r.error()));
  auto [id, changed] = acp::resolveResumedSessionID("", *r);
  if (id.empty()) return std::unexpected(m.name + " session/new returned no session ID");
  return acpSession{std::move(id), std::move(*r)};
}

// One run on its driver task, step by step: wire the client and start the reader, set up the
// session, prompt, then end the tool and complete the result.
class acpDriver {
 public:
  acpDriver(ProcessRun& run, const acpRun& cfg)
      : run_(run),
        cfg_(cfg),
        m_(*cfg.spec.member),
        hooks_(cfg.spec.hooks),
        opts_(cfg.opts),
        logger_(cfg.cfg.Logger),
        model_(hooks_.model ? *hooks_.model : opts_.Model) {
    modelKey_ = hooks_.model         ? *hooks_.model
                : m_.trimmedModelKey ? std::string(text::TrimSpace(opts_.Model))
                                     : opts_.Model;
  }

  Result Run() {
    const auto start = std::chrono::steady_clock::now();
    std::tie(reqCtx_, endRequests_) = Context::WithCancel(run_.ctx());
    std::tie(readerCtx_, stopReader_) = Context::WithCancel(Context::Background());
    wireClient();
    // The reader task, the only user of the client's callbacks, ends before this function
    // returns.
    std::jthread reader([this] {
      runACPReader(readerCtx_, run_, live_.client, m_.name,
                   cfg_.spec.tuning.max_line.value_or(kDefaultMaxLine), live_.exit, endRequests_,
                   readerDone_);
    });
    // Should anything below throw, the tool and the reader must still end before the reader is
    // joined; on the normal path these calls have already been made and do nothing more.
    base::ScopeGuard endGuard([&] {
      run_.process().Stdin()->Close();
      run_.Cancel();
      (void)run_.process().SignalGroup(SIGKILL);
      stopReader_();
    });

    if (auto sessionID = setUp()) promptStep(*sessionID);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    result_.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (reachedPrompt_) run_.LogFinished(result_.Status, elapsed);
    endTool(reader);
    if (reachedPrompt_) completeResult();
    return std::move(result_);
  }

 private:
  void fail(std::string error) {
    result_.Status = std::string(kStatusFailed);
    result_.Error = std::move(error);
  }

  // A resumed session the tool no longer knows: the id is dropped so that the daemon retries
  // with a fresh one.
  void dropLostSession(const base::Error& err, std::string_view stage,
                       const std::string& sessionID) {
    if (opts_.ResumeSessionID.empty() || !acp::isACPSessionNotFound(err)) return;
    logger_.Warn(fmt::format("resumed session not found at {} time; clearing session id so the "
                             "daemon retries fresh",
                             stage),
                 {{"backend", m_.name}, {"session_id", sessionID}});
    result_.SessionID.clear();
  }

  void wireClient() {
    live_.stream.emplace([this](Message msg) { run_.Emit(std::move(msg)); }, nullptr);
    acp::hermesClient& client = live_.client;
    connectACPClient(client, cfg_.cfg, run_);
    client.onMessage = [this](Message msg) {
      if (m_.gated && !live_.gate.load()) return;
      if (m_.fillSessionID && msg.SessionID.empty()) msg.SessionID = live_.client.sessionID;
      if (msg.Type == kMessageToolUse && m_.toolName != nullptr) msg.Tool = m_.toolName(msg.Tool);
      if (hooks_.onMessage) hooks_.onMessage(msg);
      if (msg.Type == kMessageText) {
        std::lock_guard lk(live_.outputMu);
        live_.output += msg.Content;
      }
      std::string kind = hooks_.onActivity ? msg.Type : std::string();
      live_.stream->send(std::move(msg));
      if (hooks_.onActivity) hooks_.onActivity(kind);
    };
    client.onPromptDone = [this](const acp::hermesPromptResult& pr) {
      if (m_.gated && !live_.gate.load()) return;
      acp::hermesPromptResult copy = pr;
      live_.promptResults.TrySend(std::move(copy));
    };
    if (hooks_.onActivity) {
      client.onActivity = [this](const std::string& kind) {
        if (live_.gate.load()) hooks_.onActivity(kind);
      };
    }
    if (m_.gated) {
      client.acceptNotification = [this](const std::string&) { return live_.gate.load(); };
    }
  }

  // A set-up request of the run; when the tool's output ended first, the reader's text is the
  // error.
  base::Result<std::string> call(const std::string& method, const json& params) {
    auto r = hooks_.request ? hooks_.request(reqCtx_, live_.client, method, params)
                            : live_.client.request(reqCtx_, method, params);
    if (!r) return base::Fail(live_.exit.Instead(run_.ctx(), r.error()));
    return r;
  }

  // "initialize", the session and the model switch; the session id, or none after a failure.
  std::optional<std::string> setUp() {
    acpCall request = [this](const std::string& method, const json& params) {
      return call(method, params);
    };
    auto accepted = initializeACP(request, cfg_.spec.mcpServers, m_.name, logger_);
    if (!accepted) {
      fail(fmt::format("{} initialize failed: {}", m_.name, accepted.error()));
      return std::nullopt;
    }
    acpSessionResult session = hooks_.openSession
                                   ? hooks_.openSession(request, *accepted)
                                   : openMemberSession(m_, opts_, logger_, request, *accepted);
    if (!session) {
      fail(std::move(session.error()));
      return std::nullopt;
    }
    if (m_.trimmedModelKey && modelKey_.empty()) {
      modelKey_ = acp::extractACPCurrentModelID(session->reply);
    }
    const std::string& sessionID = session->id;
    live_.client.sessionID = sessionID;
    result_.SessionID = sessionID;
    logger_.Info(m_.name + " session created", {{"session_id", sessionID}});
    if (m_.announceRunning) {
      Message running;
      running.Type = std::string(kMessageStatus);
      running.Status = "running";
      running.SessionID = sessionID;
      live_.stream->send(std::move(running));
    }
    if (!switchModel(sessionID)) return std::nullopt;
    return sessionID;
  }

  bool switchModel(const std::string& sessionID) {
    if (model_.empty()) return true;
    auto r = call("session/set_model", {{"sessionId", sessionID}, {"modelId", model_}});
    if (r) {
      logger_.Info(m_.name + " session model set", {{"model", opts_.Model}});
      return true;
    }
    if (hooks_.model) {
      logger_.Warn(
          m_.name + " set_session_model failed",
          {{"error", r.error()}, {"requested_model", opts_.Model}, {"effective_model", model_}});
    } else {
      logger_.Warn(m_.name + " set_session_model failed",
                   {{"error", r.error()}, {"requested_model", opts_.Model}});
    }
    fail(fmt::format("{} could not switch to model {}: {}", m_.name, text::Quote(opts_.Model),
                     r.error()));
    dropLostSession(r.error(), "set_model", sessionID);
    return false;
  }

  void promptStep(const std::string& sessionID) {
    std::string promptText = cfg_.prompt;
    if (m_.prependSystemPrompt && !opts_.SystemPrompt.empty()) {
      promptText = opts_.SystemPrompt + "\n\n---\n\n" + cfg_.prompt;
    }
    live_.gate.store(true);
    reachedPrompt_ = true;
    json block = json::array({{{"type", "text"}, {"text", promptText}}});
    json params = {{"sessionId", sessionID}, {"prompt", block}};
    if (m_.promptUnderContentToo) params["content"] = block;
    acpPromptStep step{run_,
                       live_.client,
                       reqCtx_,
                       sessionID,
                       params,
                       [this](const std::string& method, const json& p) {
                         return live_.client.request(reqCtx_, method, p);
                       }};
    acpPromptEnd end;
    if (hooks_.prompt) {
      end = hooks_.prompt(step);
    } else if (auto r = step.call("session/prompt", params); !r) {
      end.err = r.error();
    }
    if (end.err) end.err = live_.exit.Instead(run_.ctx(), *end.err);

    const acpPromptRules rules{
        m_.name, run_.ctx(), opts_.Timeout, m_.usageMerge, hooks_.promptFailureIsCompletion,
        logger_};
    if (settleACPPrompt(rules, end, live_.promptResults, live_.client, result_)) {
      dropLostSession(*end.err, "prompt", sessionID);
    }
  }

  void endTool(std::jthread& reader) {
    const RunTuning& t = cfg_.spec.tuning;
    endACPProcess(run_, readerDone_, t.reader_wait.value_or(t.wait_delay.value_or(kACPWaitDelay)));
    live_.gate.store(false);
    live_.stream->close();
    stopReader_();
    reader.join();
    // The standard error copier: bounded by the process's wait delay after the kill.
    if (m_.reapBeforeResult) (void)run_.process().Wait();
  }

  void completeResult() {
    std::string output;
    {
      std::lock_guard lk(live_.outputMu);
      output = live_.output;
    }
    finishACPResult(result_, std::move(output), *cfg_.sniffer, live_.client.Usage(), modelKey_);
  }

  ProcessRun& run_;
  const acpRun& cfg_;
  const acpMember& m_;
  const acpRunHooks& hooks_;
  const ExecOptions& opts_;
  const base::log::Logger& logger_;
  const std::string model_;
  std::string modelKey_;
  acpLive live_;
  // Requests end with the run, and also when the tool's output ends: a request written after the
  // reader gave up would otherwise wait for a reply that can never come.
  Context reqCtx_ = Context::Background();
  CancelFunc endRequests_;
  Context readerCtx_ = Context::Background();
  CancelFunc stopReader_;
  base::Chan<bool> readerDone_{1};
  Result result_;
  bool reachedPrompt_ = false;
};

}  // namespace

base::Result<Session> startACPRun(RunGroup& runs, const Config& cfg, acpRunSpec spec,
                                  ProcessSpec process, const Context& ctx,
                                  const std::string& prompt, const ExecOptions& opts) {
  auto run = std::make_shared<acpRun>();
  run->sniffer = std::make_shared<acp::acpProviderErrorSniffer>(spec.member->name);
  run->spec = std::move(spec);
  run->cfg = cfg;
  run->opts = opts;
  run->prompt = prompt;
  // Standard error also feeds the provider-error sniffer.
  process.start = startFeedingSniffer(run->sniffer);
  return StartProcessRun(runs, ctx, cfg.Logger, prompt, opts, std::move(process),
                         [run](ProcessRun& r) { return acpDriver(r, *run).Run(); });
}

base::Result<Session> executeACP(RunGroup& runs, const Config& cfg, const acpMember& member,
                                 const RunTuning& tuning, acpRunHooks hooks, const Context& ctx,
                                 const std::string& prompt, const ExecOptions& opts) {
  const std::string& name = member.name;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(cfg.ExecutablePath, member.defaultCommand, name));
  auto servers = acp::buildACPMcpServers(opts.McpConfig, &cfg.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "{}: invalid mcp_config: {}", name, servers.error()));
  }

  ProcessSpec spec;
  spec.name = name;
  spec.executable = std::move(resolved);
  spec.args = member.fixedArgs;
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor(name), cfg.Logger);
  spec.args.insert(spec.args.end(), custom.begin(), custom.end());
  spec.env = buildEnv(cfg.Env);
  spec.env.insert(spec.env.end(), member.envAdditions.begin(), member.envAdditions.end());
  spec.std_in = process::Stdio::MakePipe();
  spec.new_process_group = true;
  spec.wait_delay = tuning.wait_delay.value_or(kACPWaitDelay);
  spec.clock = tuning.clock;
  spec.stderr_prefix = "[" + name + ":stderr] ";

  if (member.hermesStartLogs) {
    bool agentsMd = !opts.Cwd.empty() && base::fs::Exists(base::fs::Join(opts.Cwd, "AGENTS.md"));
    cfg.Logger.Info(name + " acp starting", {{"cwd", opts.Cwd}, {"agents_md_present", agentsMd}});
    if (!opts.SystemPrompt.empty()) {
      cfg.Logger.Debug(name + " ignoring ExecOptions.SystemPrompt; using cwd-scoped context files",
                       {{"cwd", opts.Cwd}});
    }
  }

  acpRunSpec run{&member, tuning, std::move(hooks), std::move(*servers)};
  return startACPRun(runs, cfg, std::move(run), std::move(spec), ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
