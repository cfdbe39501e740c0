/*
 * Drives the zelto tool over ACP, through the warm path when the options carry a reuse key and
 * otherwise with one process per run. A one-shot run prepares the arguments, MCP servers and
 * resumed session, then hands StartACPRun a process spec and a set of hooks. The hooks bound each
 * control request, open the session and run the prompt under a watch. Client activity reaches that
 * watch through a shared channel and restarts its timer; a full window without activity or a
 * pending tool kills the process group.
 */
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

// A missing key reads as an empty string, so callers treat unset and empty alike.
std::string EnvEntryOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// How long the pipes stay open after the tool was killed.
constexpr base::Duration kPipeGrace = std::chrono::seconds(10);

// No ResumeMethod is set here, because the OpenSession hook chooses between session/new,
// session/resume and session/fork itself.
const AcpMember& ZeltoMember() {
  static const AcpMember kM = [] {
    AcpMember x;
    x.Name = "zelto";
    x.DefaultCommand = "zeltocli";
    // The system prompt reaches the tool on its command line.
    x.PrependSystemPrompt = false;
    x.UsageMerge = AcpUsageMerge::kReplacePresent;
    x.FillSessionID = true;
    x.AnnounceRunning = true;
    x.ReapBeforeResult = false;
    return x;
  }();
  return kM;
}

// A new session, or the resumed or forked one; a source session the tool no longer knows falls
// back to a new one when the run brings its system prompt.
AcpSessionResult OpenZeltoSession(const ExecOptions& opts, const base::log::Logger& logger,
                                  const AcpCall& control, const json& servers) {
  const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
  json new_params = {{"cwd", cwd}, {"mcpServers", servers}};
  if (opts.ResumeSessionID.empty()) {
    auto r = control("session/new", new_params);
    if (!r) return std::unexpected(fmt::format("zelto session/new failed: {}", r.error()));
    // With "" as the requested id there is nothing to fall back on, so an empty result means the
    // response named no session and the run cannot go on.
    std::string id = acp::ResolveResumedSessionID("", *r).first;
    if (id.empty()) return std::unexpected("zelto session/new returned no session ID");
    return AcpSession{std::move(id), std::move(*r)};
  }
  const std::string method = opts.ForkSession ? "session/fork" : "session/resume";
  json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", servers}};
  auto r = control(method, params);
  // A fork must name its own session. The source id is not used in its place, since the prompt
  // would then go to the source and not to its copy.
  if (r && opts.ForkSession) {
    std::string id = acp::ResolveResumedSessionID("", *r).first;
    if (id.empty()) return std::unexpected("zelto session/fork returned no session ID");
    return AcpSession{std::move(id), std::move(*r)};
  }
  if (r) {
    // The requested id goes in so that a different one in the response can be noticed; the run
    // then continues under the id the tool gave.
    auto [id, changed] = acp::ResolveResumedSessionID(opts.ResumeSessionID, *r);
    if (changed) {
      logger.Warn(
          "agent returned a different session id on resume \u2014 original was likely lost; "
          "continuing with the new id",
          {{"backend", "zelto"}, {"requested", opts.ResumeSessionID}, {"actual", id}});
    }
    return AcpSession{std::move(id), std::move(*r)};
  }
  // Only an unknown session leads to the fallback. Other failures, a timed-out request among them,
  // end the run here, so a passing fault does not silently drop the conversation.
  if (!acp::IsACPSessionNotFound(r.error())) {
    return std::unexpected(fmt::format("zelto {} failed: {}", method, r.error()));
  }
  logger.Warn("zelto source session is unavailable; starting a fresh session",
              {{"method", method}, {"session_id", opts.ResumeSessionID}, {"error", r.error()}});
  // A fresh session has none of the source's history, so without a system prompt the agent would
  // start with no instructions. A prompt of blanks counts as missing.
  if (text::TrimSpace(opts.SystemPrompt).empty()) {
    return std::unexpected(fmt::format(
        "zelto fresh-session fallback after {} refused: system prompt is missing", method));
  }
  auto fresh = control("session/new", new_params);
  if (!fresh) {
    return std::unexpected(
        fmt::format("zelto session/new after {} failed: {}", method, fresh.error()));
  }
  std::string id = acp::ResolveResumedSessionID("", *fresh).first;
  if (id.empty()) {
    return std::unexpected("zelto session/new after stale session returned no session ID");
  }
  return AcpSession{std::move(id), std::move(*fresh)};
}

// What sets a one-shot zelto run apart from the other ACP runs: every control request is bounded
// by the control limit, the session step falls back to a fresh session, the model is the effective
// one, and the prompt runs under the inactivity watch.
AcpRunHooks ZeltoHooks(const Config& cfg, const RunTuning& tuning, const ExecOptions& opts,
                       const std::string& prompt) {
  // The hooks run after this function has returned, so they hold copies of the options, prompt and
  // logger. The clock is held by pointer and must outlive the run.
  AcpRunHooks h;
  h.Request = [limit = ZeltoControlTimeout(cfg.Env)](const Context& ctx, acp::ACPClient& client,
                                                     const std::string& method,
                                                     const json& params) {
    return ZeltoControlRequest(ctx, limit, client, method, params);
  };
  h.OpenSession = [opts, logger = cfg.Logger](const AcpCall& control, const json& servers) {
    return OpenZeltoSession(opts, logger, control, servers);
  };
  h.Model = ZeltoEffectiveModel(opts.Model);
  // The hooks share this queue. A report lost because it is full does no harm: the watch looks
  // only at whether something arrived, and the entries already waiting restart the timer.
  base::Chan<std::string> activity(256);
  h.OnActivity = [activity](const std::string& kind) { activity.TrySend(kind); };
  base::Clock* clock = tuning.Clock ? tuning.Clock : &base::RealClock();
  const base::Duration window = ZeltoInactivityWindow(opts.SemanticInactivityTimeout);
  h.Prompt = [activity, clock, prompt, window, logger = cfg.Logger](AcpPromptStep& step) {
    process::Process& proc = step.Run.Process();
    ZeltoPromptWatch watch{step.Client, step.Run.Ctx(), step.Requests, step.SessionID,
                           prompt,      activity,       *clock,        window};
    // The signal goes to the whole process group, so helpers the tool started end with it; this
    // relies on NewProcessGroup being set in ExecuteOneShot.
    watch.Kill = [&proc] {
      proc.Stdin()->Close();
      SignalProcessGroup(&proc, SIGKILL);
    };
    watch.Logger = &logger;
    watch.Pid = proc.Pid();
    return WatchZeltoPrompt(watch);
  };
  return h;
}

}  // namespace

// Maps two alternative names to "ymodel_38max" and passes others on trimmed, so " ymodel_preview "
// gives "ymodel_38max" and a blank name gives an empty one.
std::string ZeltoEffectiveModel(std::string_view model) {
  std::string m(text::TrimSpace(model));
  if (m == "yvra3.8-max-preview" || m == "ymodel_preview") return "ymodel_38max";
  return m;
}

base::Duration ZeltoControlTimeout(const std::map<std::string, std::string>& env) {
  std::string v(text::TrimSpace(EnvEntryOf(env, "QUORVANTEL_ZELTO_CONTROL_TIMEOUT")));
  // "0" alone parses without a unit, and is refused as zero anyway.
  if (v.empty()) return kDefaultControlTimeout;
  auto d = text::ParseDuration(v);
  // An unreadable, zero or negative value falls back to 60 seconds, so a bad setting cannot leave
  // control requests without a limit.
  if (!d || *d <= base::Duration::zero()) return kDefaultControlTimeout;
  return *d;
}

base::Result<std::string> ZeltoControlRequest(const Context& ctx, base::Duration limit,
                                              acp::ACPClient& client, const std::string& method,
                                              const json& params) {
  auto [child, release] = Context::WithTimeout(ctx, limit);
  auto r = client.Request(child, method, params);
  // Read before release(), which cancels the child and could otherwise blur why it ended.
  const bool limit_passed = child.Err() && child.Err()->Is(base::kErrDeadlineExceeded);
  release();
  // The timeout message is used only when the request failed, its own limit passed and the
  // caller's context is still live. If the caller was cancelled, the request's own error is
  // returned, and a response that arrives just as the limit passes is kept.
  if (!r && limit_passed && !ctx.Done()) {
    return base::Fail(base::Errorf("{} timed out after {}", method, text::FormatDuration(limit)));
  }
  return r;
}

std::vector<std::string> ZeltoCommandArgs(const std::map<std::string, std::string>& env,
                                          const ExecOptions& opts,
                                          const base::log::Logger& logger) {
  std::vector<std::string> args = {"--yolo", "--acp"};
  args = AppendPluginDirs(std::move(args), EnvEntryOf(env, "QUORVANTEL_PLUGIN_ROOT"));
  args = AppendZeltoLocalPluginDirs(std::move(args), EnvEntryOf(env, "ZELTO_CONFIG_DIR"));
  if (!opts.SystemPrompt.empty()) {
    // ExecuteOneShot looks for this exact flag to redact the argument after it. Changing the flag
    // here alone would put the system prompt in the log.
    args.push_back("--append-system-prompt");
    args.push_back(opts.SystemPrompt);
  }
  if (!opts.ThinkingLevel.empty()) {
    args.push_back("--reasoning-effort");
    args.push_back(opts.ThinkingLevel);
  }
  // Custom arguments are filtered against the flags blocked for zelto and come last, after those
  // set here.
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor("zelto"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

// Sends one value when the request ends: an empty optional for success, otherwise the error. The
// session id and prompt are copied into the parameters, but the client is held by reference and
// must outlive the thread.
std::jthread StartZeltoPrompt(acp::ACPClient& client, const Context& ctx,
                              const std::string& session_id, const std::string& prompt,
                              base::Chan<std::optional<base::Error>> outcome) {
  json params = {{"sessionId", session_id},
                 {"prompt", json::array({{{"type", "text"}, {"text", prompt}}})}};
  return std::jthread([&client, outcome, params = std::move(params), ctx] {
    std::optional<base::Error> err;
    // An exception that left the thread function would terminate the program, so it is turned into
    // an ordinary prompt error.
    try {
      auto r = client.Request(ctx, "session/prompt", params);
      if (!r) err = r.error();
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    outcome.TrySend(std::move(err));
  });
}

// Only zero selects the default of 600 seconds; other values are passed on unchanged.
base::Duration ZeltoInactivityWindow(base::Duration configured) {
  return configured == base::Duration::zero() ? kDefaultInactivityWindow : configured;
}

// Runs the prompt on its own thread while this one waits for its outcome, the loss of the tool,
// activity, the timer or the end of the run. An inactivity timeout comes back as a decided status
// and message, the other endings as an error or none.
AcpPromptEnd WatchZeltoPrompt(const ZeltoPromptWatch& w) {
  base::Chan<std::optional<base::Error>> prompt_err(1);
  auto [prompt_ctx, cancel_prompt] = Context::WithCancel(w.Requests);
  // Declared before end_prompt on purpose: locals are destroyed in reverse order, so the cancel
  // comes before the thread's own join.
  std::jthread prompt_task =
      StartZeltoPrompt(w.Client, prompt_ctx, w.SessionID, w.Prompt, prompt_err);
  // Should the watch throw, the request ends before its task is joined.
  base::ScopeGuard end_prompt([&] { cancel_prompt(); });
  // Cancelling lets the pending request return, so that the join after the loop can finish.
  auto kill_tool = [&] {
    cancel_prompt();
    w.Kill();
  };
  base::Timer timer(w.Clock, w.Window);
  std::optional<base::Error> watch_err;
  bool inactive = false;
  for (bool watching = true; watching;) {
    // The case numbers follow the order of the channels after w.Run, from prompt_err as 0 to the
    // timer as 3, and default is the end of the run itself. Moving an argument changes what the
    // cases mean.
    switch (base::Select(w.Run, prompt_err, w.Gone, w.Activity, timer.C())) {
      case 0:
        StopTimer(&timer);
        cancel_prompt();
        // The outer optional tells whether a value was there, the inner one whether the prompt
        // failed. A successful prompt therefore leaves watch_err empty.
        if (auto e = prompt_err.TryRecv()) watch_err = std::move(*e);
        watching = false;
        break;
      case 1:
        watch_err = w.GoneError();
        watching = false;
        break;
      case 2:
        // Empties the queue first, so a burst of forty reports costs one timer reset and not
        // forty.
        while (w.Activity.TryRecv()) {
        }
        ResetTimer(timer, w.Window);
        break;
      case 3:
        (void)timer.C().TryRecv();
        // A long tool call may report nothing while it works, so it earns another full window.
        // With 600 seconds, a call silent for 1500 seconds is checked at 600 and 1200 and survives
        // both.
        if (w.Client.HasPendingTools()) {
          if (w.Logger != nullptr) {
            w.Logger->Info("zelto tool still in flight; extending semantic activity lease",
                           {{"session_id", w.SessionID}});
          }
          ResetTimer(timer, w.Window);
          break;
        }
        kill_tool();
        inactive = true;
        watching = false;
        break;
      default:
        kill_tool();
        // The run's own error tells a cancel from a deadline, so it is reported instead of that of
        // the request just cancelled.
        watch_err = w.Run.Err();
        watching = false;
        break;
    }
  }
  // The thread uses w.Client by reference, so it must end before this function returns.
  if (prompt_task.joinable()) prompt_task.join();

  AcpPromptEnd end;
  // The error of the request that the kill cancelled is left unread, as the timeout is the real
  // cause.
  if (inactive) {
    end.Decided = ZeltoInactivityOutcome(w.Window);
    if (w.Logger != nullptr) {
      w.Logger->Warn("zelto semantic inactivity timeout",
                     {{"pid", w.Pid},
                      {"session_id", w.SessionID},
                      {"timeout", text::FormatDuration(w.Window)}});
    }
    return end;
  }
  end.Err = std::move(watch_err);
  return end;
}

std::pair<std::string, std::string> ZeltoInactivityOutcome(base::Duration window) {
  return {std::string(kStatusTimeout),
          fmt::format("zelto semantic inactivity timeout after {}", text::FormatDuration(window))};
}

ZeltoBackend::ZeltoBackend(Config cfg, RunTuning tuning)
    : cfg_(std::move(cfg)),
      tuning_(tuning),
      warm_(std::make_unique<ZeltoWarmPool>(tuning.WarmMax.value_or(kZeltoWarmMax), tuning.Clock)) {
}

ZeltoBackend::~ZeltoBackend() = default;

base::Result<Session> ZeltoBackend::Execute(const Context& ctx, const std::string& prompt,
                                            const ExecOptions& opts) {
  // A key of blanks counts as none and gives a one-shot run.
  if (!text::TrimSpace(opts.ProcessReuseKey).empty()) {
    return ExecuteWarm(ctx, prompt, opts);
  }
  return ExecuteOneShot(ctx, prompt, opts);
}

base::Result<Session> ZeltoBackend::ExecuteOneShot(const Context& ctx, const std::string& prompt,
                                                   const ExecOptions& opts) {
  // A missing executable or a bad MCP config returns an error here, before any session is staged
  // or process started.
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(cfg_.ExecutablePath, "zeltocli", "zelto"));
  auto servers = acp::BuildACPMcpServers(opts.McpConfig, &cfg_.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "zelto: invalid mcp_config: {}", servers.error()));
  }
  const std::string config_dir = EnvEntryOf(cfg_.Env, "ZELTO_CONFIG_DIR");

  std::vector<std::string> args = ZeltoCommandArgs(cfg_.Env, opts, cfg_.Logger);
  // The system prompt never reaches the log; the process gets the real text.
  std::vector<std::string> log_args;
  if (!opts.SystemPrompt.empty()) {
    // The redaction works on a copy, as args itself goes to the process.
    log_args = args;
    auto flag = std::find(log_args.begin(), log_args.end(), "--append-system-prompt");
    if (flag != log_args.end() && std::next(flag) != log_args.end()) {
      *std::next(flag) =
          fmt::format("[redacted system prompt: {} bytes]", opts.SystemPrompt.size());
    }
  }

  // Staging never fails the run: the tool's own resume may still find the session.
  if (!opts.ResumeSessionID.empty()) {
    auto staged = StageZeltoResumeSession(config_dir, opts.Cwd, opts.ResumeSessionID);
    if (!staged) {
      cfg_.Logger.Warn("zelto session staging failed; trying native resume",
                       {{"session_id", opts.ResumeSessionID}, {"error", staged.error()}});
    } else if (*staged) {
      cfg_.Logger.Info("zelto session staged for current workspace",
                       {{"session_id", opts.ResumeSessionID}, {"cwd", opts.Cwd}});
    }
  }

  ProcessSpec spec;
  spec.Name = "zelto";
  spec.Executable = std::move(resolved);
  spec.Args = std::move(args);
  spec.LogArgs = std::move(log_args);
  spec.Env = BuildEnv(cfg_.Env);
  spec.StdIn = process::Stdio::MakePipe();
  // Needed by the kill in ZeltoHooks, which signals the group and not just the tool.
  spec.NewProcessGroup = true;
  spec.WaitDelay = tuning_.WaitDelay.value_or(kPipeGrace);
  spec.Clock = tuning_.Clock;
  spec.StderrPrefix = "[zelto:stderr] ";

  AcpRunSpec run{&ZeltoMember(), tuning_, ZeltoHooks(cfg_, tuning_, opts, prompt),
                 std::move(*servers)};
  // The readers' wait after the kill is the ACP one, not the pipes' grace.
  run.Tuning.ReaderWait = tuning_.ReaderWait.value_or(kACPWaitDelay);
  return StartACPRun(runs_, cfg_, std::move(run), std::move(spec), ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
