#include "agent/acpdrivers/zelto.h"

#include <signal.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/timer.h"
#include "agent/acp/mcp_servers.h"
#include "agent/acp/provider_error.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/acpdrivers/zelto_session.h"
#include "agent/acpdrivers/zelto_warm.h"

namespace qv::agent::acpdrivers {

namespace process = base::process;
namespace text = base::text;
using nlohmann::json;

namespace {

constexpr base::Duration kDefaultControlTimeout = std::chrono::seconds(60);
constexpr base::Duration kDefaultInactivityWindow = std::chrono::seconds(600);

std::string envEntryOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// How long the pipes stay open after the tool was killed.
constexpr base::Duration kPipeGrace = std::chrono::seconds(10);

const acpMember& zeltoMember() {
  static const acpMember m = [] {
    acpMember x;
    x.name = "zelto";
    x.defaultCommand = "zeltocli";
    // The system prompt reaches the tool on its command line.
    x.prependSystemPrompt = false;
    x.usageMerge = acpUsageMerge::kReplacePresent;
    x.fillSessionID = true;
    x.announceRunning = true;
    x.reapBeforeResult = false;
    return x;
  }();
  return m;
}

// A new session, or the resumed or forked one; a source session the tool no longer knows falls
// back to a new one when the run brings its system prompt.
acpSessionResult openZeltoSession(const ExecOptions& opts, const base::log::Logger& logger,
                                  const acpCall& control, const json& servers) {
  const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
  json newParams = {{"cwd", cwd}, {"mcpServers", servers}};
  if (opts.ResumeSessionID.empty()) {
    auto r = control("session/new", newParams);
    if (!r) return std::unexpected(fmt::format("zelto session/new failed: {}", r.error()));
    std::string id = acp::resolveResumedSessionID("", *r).first;
    if (id.empty()) return std::unexpected("zelto session/new returned no session ID");
    return acpSession{std::move(id), std::move(*r)};
  }
  const std::string method = opts.ForkSession ? "session/fork" : "session/resume";
  json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", servers}};
  auto r = control(method, params);
  if (r && opts.ForkSession) {
    std::string id = acp::resolveResumedSessionID("", *r).first;
    if (id.empty()) return std::unexpected("zelto session/fork returned no session ID");
    return acpSession{std::move(id), std::move(*r)};
  }
  if (r) {
    auto [id, changed] = acp::resolveResumedSessionID(opts.ResumeSessionID, *r);
    if (changed) {
      logger.Warn(
          "agent returned a different session id on resume \u2014 original was likely lost; "
          "continuing with the new id",
          {{"backend", "zelto"}, {"requested", opts.ResumeSessionID}, {"actual", id}});
    }
    return acpSession{std::move(id), std::move(*r)};
  }
  if (!acp::isACPSessionNotFound(r.error())) {
    return std::unexpected(fmt::format("zelto {} failed: {}", method, r.error()));
  }
  logger.Warn("zelto source session is unavailable; starting a fresh session",
              {{"method", method}, {"session_id", opts.ResumeSessionID}, {"error", r.error()}});
  if (text::TrimSpace(opts.SystemPrompt).empty()) {
    return std::unexpected(fmt::format(
        "zelto fresh-session fallback after {} refused: system prompt is missing", method));
  }
  auto fresh = control("session/new", newParams);
  if (!fresh) {
    return std::unexpected(
        fmt::format("zelto session/new after {} failed: {}", method, fresh.error()));
  }
  std::string id = acp::resolveResumedSessionID("", *fresh).first;
  if (id.empty()) {
    return std::unexpected("zelto session/new after stale session returned no session ID");
  }
  return acpSession{std::move(id), std::move(*fresh)};
}

// What sets a one-shot zelto run apart from the other ACP runs: every control request is bounded
// by the control limit, the session step falls back to a fresh session, the model is the effective
// one, and the prompt runs under the inactivity watch.
acpRunHooks zeltoHooks(const Config& cfg, const RunTuning& tuning, const ExecOptions& opts,
                       const std::string& prompt) {
  acpRunHooks h;
  h.request = [limit = zeltoControlTimeout(cfg.Env)](const Context& ctx, acp::hermesClient& client,
                                                     const std::string& method,
                                                     const json& params) {
    return zeltoControlRequest(ctx, limit, client, method, params);
  };
  h.openSession = [opts, logger = cfg.Logger](const acpCall& control, const json& servers) {
    return openZeltoSession(opts, logger, control, servers);
  };
  h.model = zeltoEffectiveModel(opts.Model);
  base::Chan<std::string> activity(256);
  h.onActivity = [activity](const std::string& kind) { activity.TrySend(kind); };
  base::Clock* clock = tuning.clock ? tuning.clock : &base::RealClock();
  const base::Duration window = zeltoInactivityWindow(opts.SemanticInactivityTimeout);
  h.prompt = [activity, clock, prompt, window, logger = cfg.Logger](acpPromptStep& step) {
    process::Process& proc = step.run.process();
    zeltoPromptWatch watch{step.client, step.run.ctx(), step.requests, step.sessionID,
                           prompt,      activity,       *clock,        window};
    watch.kill = [&proc] {
      proc.Stdin()->Close();
      signalProcessGroup(&proc, SIGKILL);
    };
    watch.logger = &logger;
    watch.pid = proc.Pid();
    return watchZeltoPrompt(watch);
  };
  return h;
}

}  // namespace

std::string zeltoEffectiveModel(std::string_view model) {
  std::string m(text::TrimSpace(model));
  if (m == "yvra3.8-max-preview" || m == "ymodel_preview") return "ymodel_38max";
  return m;
}

base::Duration zeltoControlTimeout(const std::map<std::string, std::string>& env) {
  std::string v(text::TrimSpace(envEntryOf(env, "QUORVANTEL_ZELTO_CONTROL_TIMEOUT")));
  // "0" alone parses without a unit, and is refused as zero anyway.
  if (v.empty()) return kDefaultControlTimeout;
  auto d = text::ParseDuration(v);
  if (!d || *d <= base::Duration::zero()) return kDefaultControlTimeout;
  return *d;
}

base::Result<std::string> zeltoControlRequest(const Context& ctx, base::Duration limit,
                                              acp::hermesClient& client, const std::string& method,
                                              const json& params) {
  auto [child, release] = Context::WithTimeout(ctx, limit);
  auto r = client.request(child, method, params);
  const bool limitPassed = child.Err() && child.Err()->Is(base::kErrDeadlineExceeded);
  release();
  if (!r && limitPassed && !ctx.Done()) {
    return base::Fail(base::Errorf("{} timed out after {}", method, text::FormatDuration(limit)));
  }
  return r;
}

std::vector<std::string> zeltoCommandArgs(const std::map<std::string, std::string>& env,
                                          const ExecOptions& opts,
                                          const base::log::Logger& logger) {
  std::vector<std::string> args = {"--yolo", "--acp"};
  args = appendPluginDirs(std::move(args), envEntryOf(env, "QUORVANTEL_PLUGIN_ROOT"));
  args = appendZeltoLocalPluginDirs(std::move(args), envEntryOf(env, "ZELTO_CONFIG_DIR"));
  if (!opts.SystemPrompt.empty()) {
    args.push_back("--append-system-prompt");
    args.push_back(opts.SystemPrompt);
  }
  if (!opts.ThinkingLevel.empty()) {
    args.push_back("--reasoning-effort");
    args.push_back(opts.ThinkingLevel);
  }
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor("zelto"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

std::jthread startZeltoPrompt(acp::hermesClient& client, const Context& ctx,
                              const std::string& sessionID, const std::string& prompt,
                              base::Chan<std::optional<base::Error>> outcome) {
  json params = {{"sessionId", sessionID},
                 {"prompt", json::array({{{"type", "text"}, {"text", prompt}}})}};
  return std::jthread([&client, outcome, params = std::move(params), ctx] {
    std::optional<base::Error> err;
    try {
      auto r = client.request(ctx, "session/prompt", params);
      if (!r) err = r.error();
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    outcome.TrySend(std::move(err));
  });
}

base::Duration zeltoInactivityWindow(base::Duration configured) {
  return configured == base::Duration::zero() ? kDefaultInactivityWindow : configured;
}

acpPromptEnd watchZeltoPrompt(const zeltoPromptWatch& w) {
  base::Chan<std::optional<base::Error>> promptErr(1);
  auto [promptCtx, cancelPrompt] = Context::WithCancel(w.requests);
  std::jthread promptTask = startZeltoPrompt(w.client, promptCtx, w.sessionID, w.prompt, promptErr);
  // Should the watch throw, the request ends before its task is joined.
  base::ScopeGuard endPrompt([&] { cancelPrompt(); });
  auto killTool = [&] {
    cancelPrompt();
    w.kill();
  };
  base::Timer timer(w.clock, w.window);
  std::optional<base::Error> watchErr;
  bool inactive = false;
  for (bool watching = true; watching;) {
    switch (base::Select(w.run, promptErr, w.gone, w.activity, timer.C())) {
      case 0:
        stopTimer(&timer);
        cancelPrompt();
        if (auto e = promptErr.TryRecv()) watchErr = std::move(*e);
        watching = false;
        break;
      case 1:
        watchErr = w.goneError();
        watching = false;
        break;
      case 2:
        while (w.activity.TryRecv()) {
        }
        resetTimer(timer, w.window);
        break;
      case 3:
        (void)timer.C().TryRecv();
        if (w.client.hasPendingTools()) {
          if (w.logger != nullptr) {
            w.logger->Info("zelto tool still in flight; extending semantic activity lease",
                           {{"session_id", w.sessionID}});
          }
          resetTimer(timer, w.window);
          break;
        }
        killTool();
        inactive = true;
        watching = false;
        break;
      default:
        killTool();
        watchErr = w.run.Err();
        watching = false;
        break;
    }
  }
  if (promptTask.joinable()) promptTask.join();

  acpPromptEnd end;
  if (inactive) {
    end.decided = zeltoInactivityOutcome(w.window);
    if (w.logger != nullptr) {
      w.logger->Warn("zelto semantic inactivity timeout",
                     {{"pid", w.pid},
                      {"session_id", w.sessionID},
                      {"timeout", text::FormatDuration(w.window)}});
    }
    return end;
  }
  end.err = std::move(watchErr);
  return end;
}

std::pair<std::string, std::string> zeltoInactivityOutcome(base::Duration window) {
  return {std::string(kStatusTimeout),
          fmt::format("zelto semantic inactivity timeout after {}", text::FormatDuration(window))};
}

zeltoBackend::zeltoBackend(Config cfg, RunTuning tuning)
    : cfg_(std::move(cfg)),
      tuning_(tuning),
      warm_(
          std::make_unique<zeltoWarmPool>(tuning.warm_max.value_or(kZeltoWarmMax), tuning.clock)) {}

zeltoBackend::~zeltoBackend() = default;

base::Result<Session> zeltoBackend::Execute(const Context& ctx, const std::string& prompt,
                                            const ExecOptions& opts) {
  if (!text::TrimSpace(opts.ProcessReuseKey).empty()) {
    return executeWarm(ctx, prompt, opts);
  }
  return executeOneShot(ctx, prompt, opts);
}

base::Result<Session> zeltoBackend::executeOneShot(const Context& ctx, const std::string& prompt,
                                                   const ExecOptions& opts) {
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(cfg_.ExecutablePath, "zeltocli", "zelto"));
  auto servers = acp::buildACPMcpServers(opts.McpConfig, &cfg_.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "zelto: invalid mcp_config: {}", servers.error()));
  }
  const std::string configDir = envEntryOf(cfg_.Env, "ZELTO_CONFIG_DIR");

  std::vector<std::string> args = zeltoCommandArgs(cfg_.Env, opts, cfg_.Logger);
  // The system prompt never reaches the log; the process gets the real text.
  std::vector<std::string> logArgs;
  if (!opts.SystemPrompt.empty()) {
    logArgs = args;
    auto flag = std::find(logArgs.begin(), logArgs.end(), "--append-system-prompt");
    if (flag != logArgs.end() && std::next(flag) != logArgs.end()) {
      *std::next(flag) =
          fmt::format("[redacted system prompt: {} bytes]", opts.SystemPrompt.size());
    }
  }

  // Staging never fails the run: the tool's own resume may still find the session.
  if (!opts.ResumeSessionID.empty()) {
    auto staged = stageZeltoResumeSession(configDir, opts.Cwd, opts.ResumeSessionID);
    if (!staged) {
      cfg_.Logger.Warn("zelto session staging failed; trying native resume",
                       {{"session_id", opts.ResumeSessionID}, {"error", staged.error()}});
    } else if (*staged) {
      cfg_.Logger.Info("zelto session staged for current workspace",
                       {{"session_id", opts.ResumeSessionID}, {"cwd", opts.Cwd}});
    }
  }

  ProcessSpec spec;
  spec.name = "zelto";
  spec.executable = std::move(resolved);
  spec.args = std::move(args);
  spec.log_args = std::move(logArgs);
  spec.env = buildEnv(cfg_.Env);
  spec.std_in = process::Stdio::MakePipe();
  spec.new_process_group = true;
  spec.wait_delay = tuning_.wait_delay.value_or(kPipeGrace);
  spec.clock = tuning_.clock;
  spec.stderr_prefix = "[zelto:stderr] ";

  acpRunSpec run{&zeltoMember(), tuning_, zeltoHooks(cfg_, tuning_, opts, prompt),
                 std::move(*servers)};
  // The readers' wait after the kill is the ACP one, not the pipes' grace.
  run.tuning.reader_wait = tuning_.reader_wait.value_or(kACPWaitDelay);
  return startACPRun(runs_, cfg_, std::move(run), std::move(spec), ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
