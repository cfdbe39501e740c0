/*
 * Runs the zelto tool over ACP, by default as one process for one prompt; a reuse key sends
 * Execute to the warm path instead. executeOneShot stages a resumed session, builds the command
 * line and starts the process, and drive carries out the protocol: initialize, session, model,
 * prompt. Control requests have a time limit each, while the prompt runs on a task of its own
 * under an inactivity watch. The reader thread, the prompt task and the driver meet in zeltoLive,
 * so both threads are joined before it is destroyed. Small helpers settle the model name, time
 * limits and arguments.
 */
#include "pkg/agent/acpdrivers/zelto.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timer.h"
#include "pkg/agent/acp/mcp_servers.h"
#include "pkg/agent/acp/provider_error.h"
#include "pkg/agent/custom_args.h"
#include "pkg/agent/env.h"
#include "pkg/agent/plumbing.h"
#include "pkg/agent/process_run.h"
#include "pkg/agent/acpdrivers/zelto_session.h"
#include "pkg/agent/acpdrivers/zelto_warm.h"

namespace qv::pkg::agent {

namespace process = base::process;
namespace text = base::text;
using nlohmann::json;

namespace {

constexpr base::Duration kDefaultControlTimeout = std::chrono::seconds(60);
constexpr base::Duration kDefaultInactivityWindow = std::chrono::seconds(600);

std::string envValue(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// Everything one run needs on its driver task, made in executeOneShot.
struct zeltoRun {
  Config cfg;
  zeltoTuning tuning;
  ExecOptions opts;
  std::string prompt;
  std::vector<json> mcpServers;
  std::shared_ptr<acp::acpProviderErrorSniffer> sniffer;
  base::Duration controlLimit{};
  std::string model;  // the effective model
};

// The state the output reader, the prompt task and the driver share during one run.
struct zeltoLive {
  acp::hermesClient client;
  std::atomic<bool> gate{false};
  std::mutex outputMu;
  std::string output;
  base::Chan<acp::hermesPromptResult> promptResults{1};
  // Wakes the inactivity watch. A full channel drops the new entry, which costs nothing: the watch
  // empties the channel and needs just one entry to renew its window.
  base::Chan<std::string> activity{256};
  std::optional<zeltoMessageStream> stream;
  // Set by the reader before it ends the requests' context.
  acpExit exit;
};

// Drives one run to its Result. Three threads are at work during the prompt: this one watches,
// promptTask waits for the reply and the reader delivers messages. A failure in any step leaves
// the lambda early and goes through the teardown after it.
Result drive(ProcessRun& run, const zeltoRun& cfg) {
  const ExecOptions& opts = cfg.opts;
  const base::log::Logger& logger = cfg.cfg.Logger;
  process::Process& proc = run.process();
  const auto start = std::chrono::steady_clock::now();
  base::Clock& clock = cfg.tuning.clock ? *cfg.tuning.clock : base::RealClock();

  zeltoLive liveState;
  zeltoLive* live = &liveState;
  live->stream.emplace([&run](Message msg) { run.Emit(std::move(msg)); }, nullptr);

  // Requests end with the run, and also when the tool's output ends: a request written after the
  // reader gave up would otherwise wait for a reply that can never come.
  auto [reqCtx, endRequests] = Context::WithCancel(run.ctx());
  auto [readerCtx, stopReader] = Context::WithCancel(Context::Background());

  acp::hermesClient& client = live->client;
  connectACPClient(client, cfg.cfg, run);
  client.onMessage = [live](Message msg) {
    if (!live->gate.load()) return;
    // A message without a session id gets the current one, which was set before the gate opened.
    if (msg.SessionID.empty()) msg.SessionID = live->client.sessionID;
    if (msg.Type == kMessageText) {
      std::lock_guard lk(live->outputMu);
      live->output += msg.Content;
    }
    std::string kind = msg.Type;
    live->stream->send(std::move(msg));
    live->activity.TrySend(std::move(kind));
  };
  client.onPromptDone = [live](const acp::hermesPromptResult& pr) {
    if (!live->gate.load()) return;
    acp::hermesPromptResult copy = pr;
    live->promptResults.TrySend(std::move(copy));
  };
  // Activity the client reports apart from messages renews the window as well, though not before
  // the prompt.
  client.onActivity = [live](const std::string& kind) {
    if (live->gate.load()) live->activity.TrySend(kind);
  };
  client.acceptNotification = [live](const std::string&) { return live->gate.load(); };

  base::Chan<bool> readerDone(1);
  std::jthread reader([&] {
    runACPReader(readerCtx, run, client, "zelto", acpTuning{}.maxLine, live->exit, endRequests,
                 readerDone);
  });

  // The prompt task, started at the prompt; joined before the reader (declared after it).
  std::jthread promptTask;
  // A child of reqCtx, so the prompt ends with the run or with the output, and can also be
  // cancelled alone when the watch gives up.
  auto [promptCtx, cancelPrompt] = Context::WithCancel(reqCtx);

  // Should anything below throw, the tool and both tasks must still end before they are joined.
  scopeExit endGuard{[&] {
    cancelPrompt();
    proc.Stdin()->Close();
    run.Cancel();
    (void)proc.SignalGroup(SIGKILL);
    stopReader();
  }};

  // When the tool's output ended first, the reader's text replaces the cancellation.
  auto exitInstead = [&](base::Error err) { return live->exit.Instead(run.ctx(), std::move(err)); };
  auto control = [&](const std::string& method, const json& params) -> base::Result<std::string> {
    auto r = zeltoControlRequest(reqCtx, cfg.controlLimit, client, method, params);
    if (!r) return base::Fail(exitInstead(r.error()));
    return r;
  };

  Result result;
  bool reachedPrompt = false;
  std::string modelKey = cfg.model;
  auto fail = [&](std::string error) {
    result.Status = std::string(kStatusFailed);
    result.Error = std::move(error);
  };
  const bool resumed = !opts.ResumeSessionID.empty();

  [&] {
    auto accepted = initializeACP(control, cfg.mcpServers, "zelto", logger);
    if (!accepted) return fail(fmt::format("zelto initialize failed: {}", accepted.error()));
    const json& servers = *accepted;

    // Session set-up.
    const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
    json newParams = {{"cwd", cwd}, {"mcpServers", servers}};
    std::string sessionID;
    std::string sessionReply;
    if (!resumed) {
      auto r = control("session/new", newParams);
      if (!r) return fail(fmt::format("zelto session/new failed: {}", r.error()));
      sessionID = acp::resolveResumedSessionID("", *r).first;
      if (sessionID.empty()) return fail("zelto session/new returned no session ID");
      sessionReply = std::move(*r);
    } else {
      const std::string method = opts.ForkSession ? "session/fork" : "session/resume";
      json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", servers}};
      auto r = control(method, params);
      // A fork is meant to get an id of its own, so the source id is not offered as a fallback and
      // a reply without one is an error. A resume does pass the requested id.
      if (r && opts.ForkSession) {
        sessionID = acp::resolveResumedSessionID("", *r).first;
        if (sessionID.empty()) return fail("zelto session/fork returned no session ID");
        sessionReply = std::move(*r);
      } else if (r) {
        bool changed = false;
        std::tie(sessionID, changed) = acp::resolveResumedSessionID(opts.ResumeSessionID, *r);
        if (changed) {
          logger.Warn(
              "agent returned a different session id on resume \u2014 original was likely lost; "
              "continuing with the new id",
              {{"backend", "zelto"}, {"requested", opts.ResumeSessionID}, {"actual", sessionID}});
        }
        sessionReply = std::move(*r);
      } else if (acp::isACPSessionNotFound(r.error())) {
        logger.Warn("zelto source session is unavailable; starting a fresh session",
                    {{"method", method},
                     {"session_id", opts.ResumeSessionID},
                     {"error", r.error()}});
        // The new session goes ahead only when the options bring a system prompt; one of blanks
        // alone does not count. An error other than a missing session ends the run without this
        // second try.
        if (text::TrimSpace(opts.SystemPrompt).empty()) {
          return fail(fmt::format(
              "zelto fresh-session fallback after {} refused: system prompt is missing", method));
        }
        auto fresh = control("session/new", newParams);
        if (!fresh) {
          return fail(fmt::format("zelto session/new after {} failed: {}", method, fresh.error()));
        }
        sessionID = acp::resolveResumedSessionID("", *fresh).first;
        if (sessionID.empty()) {
          return fail("zelto session/new after stale session returned no session ID");
        }
        sessionReply = std::move(*fresh);
      } else {
        return fail(fmt::format("zelto {} failed: {}", method, r.error()));
      }
    }
    if (modelKey.empty()) modelKey = acp::extractACPCurrentModelID(sessionReply);
    client.sessionID = sessionID;
    result.SessionID = sessionID;
    logger.Info("zelto session created", {{"session_id", sessionID}});
    // Sent straight to the stream, since the gate in onMessage is still closed at this point.
    Message running;
    running.Type = std::string(kMessageStatus);
    running.Status = "running";
    running.SessionID = sessionID;
    live->stream->send(std::move(running));

    // Model switch.
    if (!cfg.model.empty()) {
      auto r = control("session/set_model", {{"sessionId", sessionID}, {"modelId", cfg.model}});
      if (!r) {
        // The error text names the model the caller asked for, while the request used the
        // effective one; the log line has both.
        logger.Warn("zelto set_session_model failed", {{"error", r.error()},
                                                       {"requested_model", opts.Model},
                                                       {"effective_model", cfg.model}});
        fail(fmt::format("zelto could not switch to model {}: {}", text::Quote(opts.Model),
                         r.error()));
        if (resumed && acp::isACPSessionNotFound(r.error())) {
          logger.Warn(
              "resumed session not found at set_model time; clearing session id so the daemon "
              "retries fresh",
              {{"backend", "zelto"}, {"session_id", sessionID}});
          result.SessionID.clear();
        }
        return;
      }
      logger.Info("zelto session model set", {{"model", opts.Model}});
    }

    // Prompt, on a task of its own under the inactivity watch.
    live->gate.store(true);
    reachedPrompt = true;
    // One slot lets the prompt task leave its outcome and finish even when the watch has already
    // stopped listening.
    base::Chan<std::optional<base::Error>> promptErr(1);
    promptTask = startZeltoPrompt(client, promptCtx, sessionID, cfg.prompt, promptErr);
    const base::Duration window = zeltoInactivityWindow(opts.SemanticInactivityTimeout);
    // Ends the prompt from this side: the cancelled context releases the waiting request, so the
    // join after the loop does not wait for a reply that the killed tool cannot send.
    auto killTool = [&] {
      cancelPrompt();
      proc.Stdin()->Close();
      signalProcessGroup(&proc, SIGKILL);
    };
    base::Timer timer(clock, window);
    std::optional<base::Error> watchErr;
    bool inactive = false;
    // Select gives -1 when the run's context is done, else the position of the ready source: 0 the
    // timer, 1 activity, 2 the prompt's outcome, handled by default.
    for (bool watching = true; watching;) {
      switch (base::Select(run.ctx(), timer.C(), live->activity, promptErr)) {
        case -1:
          killTool();
          watchErr = run.ctx().Err();
          watching = false;
          break;
        case 0:
          (void)timer.C().TryRecv();
          // Silence is accepted while a tool call is open. With a window of 600 s, a call that
          // stays quiet for 25 minutes gets past the ticks at 10 and 20 minutes.
          if (client.hasPendingTools()) {
            logger.Info("zelto tool still in flight; extending semantic activity lease",
                        {{"session_id", sessionID}});
            resetTimer(timer, window);
            break;
          }
          killTool();
          inactive = true;
          watching = false;
          break;
        case 1:
          while (live->activity.TryRecv()) {
          }
          resetTimer(timer, window);
          break;
        default:
          stopTimer(&timer);
          cancelPrompt();
          if (auto e = promptErr.TryRecv()) watchErr = std::move(*e);
          watching = false;
          break;
      }
    }
    // Past this point the prompt request is over and the task no longer uses client or promptCtx.
    if (promptTask.joinable()) promptTask.join();

    result.Status = std::string(kStatusCompleted);
    // Checked ahead of watchErr: the watch killed the tool itself, so the outcome is a timeout
    // with the window in its text, and the prompt's late error is left unread.
    if (inactive) {
      result.Status = std::string(kStatusTimeout);
      result.Error = fmt::format("zelto semantic inactivity timeout after {}",
                                 text::FormatDuration(window));
      logger.Warn("zelto semantic inactivity timeout",
                  {{"pid", proc.Pid()},
                   {"session_id", sessionID},
                   {"timeout", text::FormatDuration(window)}});
      return;
    }
    if (watchErr) {
      // The run's own deadline or cancellation settles status and error here, so it is not
      // reported as a failed prompt.
      if (contextOutcome(run.ctx(), "zelto", opts.Timeout, result.Status, result.Error)) return;
      base::Error err = exitInstead(*watchErr);
      fail(fmt::format("zelto session/prompt failed: {}", err));
      if (resumed && acp::isACPSessionNotFound(err)) {
        logger.Warn(
            "resumed session not found at prompt time; clearing session id so the daemon "
            "retries fresh",
            {{"backend", "zelto"}, {"session_id", sessionID}});
        result.SessionID.clear();
      }
      return;
    }
    // The reply may have come without a stored result; the run then stays completed and the usage
    // stays as the client counted it. A count present in the result replaces the total and is not
    // added to it.
    if (auto pr = live->promptResults.TryRecv()) {
      if (pr->stopReason == "cancelled") {
        result.Status = std::string(kStatusAborted);
        result.Error = "zelto cancelled the prompt";
      }
      client.UpdateUsage([&](TokenUsage& u) { mergeUsage(acpUsageMerge::kReplacePresent, *pr, u); });
    }
  }();

  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (reachedPrompt) run.LogFinished(result.Status, elapsed);

  endACPProcess(run, readerDone, cfg.tuning.readerWait);
  // From here no message is taken in; closing the stream and joining the reader come before output
  // and usage are read, so both are final by then.
  live->gate.store(false);
  live->stream->close();
  stopReader();
  reader.join();

  if (!reachedPrompt) return result;

  std::string output;
  {
    std::lock_guard lk(live->outputMu);
    output = live->output;
  }
  finishACPResult(result, std::move(output), *cfg.sniffer, client.Usage(), modelKey);
  return result;
}

}  // namespace

// Trims the name and maps two accepted spellings to the id sent to the tool: " ymodel_preview "
// becomes ymodel_38max. Others pass through, and blanks give an empty string, which skips the
// model switch.
std::string zeltoEffectiveModel(std::string_view model) {
  std::string m(text::TrimSpace(model));
  if (m == "yvra3.8-max-preview" || m == "ymodel_preview") return "ymodel_38max";
  return m;
}

// Reads the control limit from the configured environment. Unset, unreadable, zero and negative
// values give 60 s; a value like 90s is used as it is.
base::Duration zeltoControlTimeout(const std::map<std::string, std::string>& env) {
  std::string v(text::TrimSpace(envValue(env, "QUORVANTEL_ZELTO_CONTROL_TIMEOUT")));
  // "0" alone parses without a unit, and is refused as zero anyway.
  if (v.empty()) return kDefaultControlTimeout;
  auto d = text::ParseDuration(v);
  if (!d || *d <= base::Duration::zero()) return kDefaultControlTimeout;
  return *d;
}

// Sends one request with a limit of its own inside ctx. A failure turns into the timed-out text
// only if the limit passed while ctx was still live; when ctx ended too, the client's error
// stands, so callers can see the cancellation.
base::Result<std::string> zeltoControlRequest(const Context& ctx, base::Duration limit,
                                              acp::hermesClient& client, const std::string& method,
                                              const json& params) {
  auto [child, release] = Context::WithTimeout(ctx, limit);
  auto r = client.request(child, method, params);
  // Read before release(), which ends the child context and could otherwise blur whether the limit
  // had passed.
  const bool limitPassed = child.Err() && child.Err()->Is(base::kErrDeadlineExceeded);
  release();
  if (!r && limitPassed && !ctx.Done()) {
    return base::Fail(
        base::Errorf("{} timed out after {}", method, text::FormatDuration(limit)));
  }
  return r;
}

// The order is fixed switches, plugin directories, system prompt, effort, then the caller's
// arguments without the blocked flags. executeOneShot relies on the prompt following its flag as a
// separate argument.
std::vector<std::string> zeltoCommandArgs(const std::map<std::string, std::string>& env,
                                          const ExecOptions& opts,
                                          const base::log::Logger& logger) {
  std::vector<std::string> args = {"--yolo", "--acp"};
  args = appendPluginDirs(std::move(args), envValue(env, "QUORVANTEL_PLUGIN_ROOT"));
  args = appendZeltoLocalPluginDirs(std::move(args), envValue(env, "ZELTO_CONFIG_DIR"));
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

// Starts the prompt request on its own thread. client is held by reference and must outlive the
// thread; the parameters are moved in, and the context and channel are copied.
std::jthread startZeltoPrompt(acp::hermesClient& client, const Context& ctx,
                              const std::string& sessionID, const std::string& prompt,
                              base::Chan<std::optional<base::Error>> outcome) {
  json params = {{"sessionId", sessionID},
                 {"prompt", json::array({{{"type", "text"}, {"text", prompt}}})}};
  return std::jthread([&client, outcome, params = std::move(params), ctx] {
    std::optional<base::Error> err;
    // An exception leaving a thread function would end the whole program, so it is turned into the
    // outcome; the watch then also gets an answer.
    try {
      auto r = client.request(ctx, "session/prompt", params);
      if (!r) err = r.error();
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    outcome.TrySend(std::move(err));
  });
}

// Only exactly zero means unset and selects 600 s; 30 s stays 30 s.
base::Duration zeltoInactivityWindow(base::Duration configured) {
  return configured == base::Duration::zero() ? kDefaultInactivityWindow : configured;
}

zeltoBackend::zeltoBackend(Config cfg, zeltoTuning tuning)
    : cfg_(std::move(cfg)),
      tuning_(tuning),
      warm_(std::make_unique<zeltoWarmPool>(tuning.warmMax, tuning.clock)) {}

zeltoBackend::~zeltoBackend() = default;

base::Result<Session> zeltoBackend::Execute(const Context& ctx, const std::string& prompt,
                                            const ExecOptions& opts) {
  // A key of blanks alone counts as none, and the prompt gets a process of its own.
  if (!text::TrimSpace(opts.ProcessReuseKey).empty()) {
    return executeWarm(ctx, prompt, opts);
  }
  return executeOneShot(ctx, prompt, opts);
}

// The executable and the MCP configuration are checked first, so a bad one fails the call before a
// session is staged or a process started.
base::Result<Session> zeltoBackend::executeOneShot(const Context& ctx, const std::string& prompt,
                                                   const ExecOptions& opts) {
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(cfg_.ExecutablePath, "zeltocli", "zelto"));
  auto servers = acp::buildACPMcpServers(opts.McpConfig, &cfg_.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "zelto: invalid mcp_config: {}", servers.error()));
  }
  const std::string configDir = envValue(cfg_.Env, "ZELTO_CONFIG_DIR");

  std::vector<std::string> args = zeltoCommandArgs(cfg_.Env, opts, cfg_.Logger);
  // The system prompt never reaches the log; the process gets the real text.
  std::vector<std::string> logArgs;
  if (!opts.SystemPrompt.empty()) {
    // The log copy is made only when there is a prompt to hide. The search stops at the first
    // flag, which zeltoCommandArgs put in ahead of the caller's arguments, and the value after it
    // is replaced by its length.
    logArgs = args;
    auto flag = std::find(logArgs.begin(), logArgs.end(), "--append-system-prompt");
    if (flag != logArgs.end() && std::next(flag) != logArgs.end()) {
      *std::next(flag) = fmt::format("[redacted system prompt: {} bytes]", opts.SystemPrompt.size());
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

  auto run = std::make_shared<zeltoRun>();
  run->cfg = cfg_;
  run->tuning = tuning_;
  run->opts = opts;
  run->prompt = prompt;
  run->mcpServers = std::move(*servers);
  run->sniffer = std::make_shared<acp::acpProviderErrorSniffer>("zelto");
  run->controlLimit = zeltoControlTimeout(cfg_.Env);
  run->model = zeltoEffectiveModel(opts.Model);

  ProcessSpec spec;
  spec.name = "zelto";
  spec.executable = std::move(resolved);
  spec.args = std::move(args);
  spec.log_args = std::move(logArgs);
  spec.env = buildEnv(cfg_.Env);
  spec.std_in = process::Stdio::MakePipe();
  spec.new_process_group = true;
  spec.wait_delay = tuning_.pipeGrace;
  spec.clock = tuning_.clock;
  spec.stderr_prefix = "[zelto:stderr] ";
  spec.start = startFeedingSniffer(run->sniffer);
  return StartProcessRun(runs_, ctx, cfg_.Logger, prompt, opts, std::move(spec),
                         [run](ProcessRun& r) { return drive(r, *run); });
}

}  // namespace qv::pkg::agent
