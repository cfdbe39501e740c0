/*
 * Runs an agent tool that speaks ACP over its standard input and output, and turns the exchange
 * into a Result. executeACP checks the executable and the MCP configuration, builds the command
 * and starts the process; drive then sends initialize, session set-up, an optional model switch
 * and the prompt, in that order. A reader thread feeds the output lines to the client, whose
 * callbacks pass messages on and collect the text. Both threads share an acpLive, so the reader is
 * joined before that state goes away. The helpers outside the unnamed namespace take what they
 * need as arguments.
 */
#include "pkg/agent/acpdrivers/acp_driver.h"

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
#include "base/text.h"
#include "pkg/agent/acp/client.h"
#include "pkg/agent/acp/mcp_servers.h"
#include "pkg/agent/acp/provider_error.h"
#include "pkg/agent/custom_args.h"
#include "pkg/agent/env.h"
#include "pkg/agent/process_run.h"
#include "pkg/agent/usage_sum.h"

namespace qv::pkg::agent {

namespace process = base::process;
namespace text = base::text;
using nlohmann::json;

// The lock is held while the message is offered, so once close() has returned no further message
// reaches offer_, and a late one is dropped.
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

// Folds the usage reported with a prompt's reply into the running totals. The adding rules are
// nested through the fallthroughs: with 100 input, 20 output, 7 cache-read and 5 cache-write
// tokens, kAddInputOutput adds 100 and 20, kAddInputOutputCacheRead adds the 7 as well, and
// kAddAll adds all four.
void mergeUsage(acpUsageMerge rule, const acp::hermesPromptResult& pr, TokenUsage& u) {
  const TokenUsage& p = pr.usage;
  switch (rule) {
    case acpUsageMerge::kReplacePresent:
      // Presence decides, not the value: a reported 0 overwrites a total of 40, while an
      // unreported count leaves the 40 in place.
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

// Reads until the output ends, fails or ctx is done, and returns an error in each case: it is the
// reason that pending requests get for having no reply.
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
    // The writer already set on the command is saved before it is replaced, so a standard error
    // chunk still goes there first and then to the sniffer. The shared pointer keeps the sniffer
    // alive as long as the callback.
    auto logged = cmd.std_err.writer();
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
  // Only a cancellation is replaced, and only while the run itself is live: seen then, it points
  // to the output having ended, and the reader's text says more. A run that is done keeps its own
  // error, as does a tool error such as a refused method.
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
  // The reason has to be stored before endRequests() cancels the requests, or a request woken by
  // that could find no text in Instead(). done comes last, so a receiver knows the pending
  // requests are already closed.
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
  // Servers are sent only after the agent has said which transports it takes, so the list is
  // filtered against the initialize reply. Anything but an array becomes [], and the session
  // requests carry an array even when nothing is left.
  json accepted = acp::filterACPMcpServersByCapability(servers, http, sse, name, &logger);
  if (!accepted.is_array()) accepted = json::array();
  return accepted;
}

void endACPProcess(ProcessRun& run, base::Chan<bool>& readerDone, base::Duration wait) {
  // The input first, then the whole group at once; the readers get a bounded wait.
  run.process().Stdin()->Close();
  run.Cancel();
  (void)run.process().SignalGroup(SIGKILL);
  // The run's context was cancelled just above, so the wait hangs on a fresh one; otherwise it
  // would end at once. A reader that misses the limit is left to the caller to stop and join.
  auto [waitCtx, stopWait] = Context::WithTimeout(Context::Background(), wait);
  (void)readerDone.Recv(waitCtx);
  stopWait();
}

void finishACPResult(Result& result, std::string output,
                     acp::acpProviderErrorSniffer& sniffer, const TokenUsage& usage,
                     const std::string& modelKey) {
  // This may change status and error on the evidence of the output and the sniffer, so it runs
  // before output is moved away.
  std::tie(result.Status, result.Error) =
      acp::promoteACPResultOnProviderError(result.Status, result.Error, output, sniffer);
  result.Output = std::move(output);
  // A run without counted tokens gets no usage entry at all; one with tokens but no known model is
  // filed under unknown.
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 ||
      usage.CacheWriteTokens > 0) {
    result.Usage[modelKey.empty() ? "unknown" : modelKey] = usage;
  }
}

namespace {

// Everything one run needs on its driver task, made in Execute.
struct acpRun {
  const acpMember* member = nullptr;
  Config cfg;
  acpTuning tuning;
  acpRunHooks hooks;
  ExecOptions opts;
  std::string prompt;
  std::vector<json> mcpServers;
  std::shared_ptr<acp::acpProviderErrorSniffer> sniffer;
};

// The state the output reader and the driver share during one run.
struct acpLive {
  acp::hermesClient client;
  // For a gated member, stays false until just before the prompt, so whatever the tool sends
  // during set-up, such as on a resume, reaches neither the messages nor the output text.
  std::atomic<bool> gate{false};
  std::mutex outputMu;
  std::string output;
  // One slot: the reader does not block on it, and a second result is dropped by TrySend while the
  // first is still unread.
  base::Chan<acp::hermesPromptResult> promptResults{1};
  std::optional<traecliMessageStream> stream;
  // Set by the reader before it ends the requests' context.
  acpExit exit;
};

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Runs on the driver task from the first request to the finished Result. Set-up and prompt sit in
// a lambda, so a failure at any step returns from there and still goes through the same teardown.
Result drive(ProcessRun& run, const acpRun& cfg) {
  const acpMember& m = *cfg.member;
  const ExecOptions& opts = cfg.opts;
  const base::log::Logger& logger = cfg.cfg.Logger;
  process::Process& proc = run.process();
  const auto start = std::chrono::steady_clock::now();

  // The reader task, the only user of the client's callbacks, ends before this function returns.
  acpLive liveState;
  acpLive* live = &liveState;
  live->stream.emplace([&run](Message msg) { run.Emit(std::move(msg)); }, nullptr);

  // Requests end with the run, and also when the tool's output ends: a request written after the
  // reader gave up would otherwise wait for a reply that can never come.
  auto [reqCtx, endRequests] = Context::WithCancel(run.ctx());
  // Rooted in the background context, not the run's, so that cancelling the run does not by itself
  // stop the reading; it ends with the output or with stopReader().
  auto [readerCtx, stopReader] = Context::WithCancel(Context::Background());

  acp::hermesClient& client = live->client;
  connectACPClient(client, cfg.cfg, run);
  client.onMessage = [live, &m, &cfg](Message msg) {
    if (m.gated && !live->gate.load()) return;
    if (msg.Type == kMessageToolUse && m.toolName != nullptr) msg.Tool = m.toolName(msg.Tool);
    if (cfg.hooks.onMessage) cfg.hooks.onMessage(msg);
    if (msg.Type == kMessageText) {
      std::lock_guard lk(live->outputMu);
      live->output += msg.Content;
    }
    live->stream->send(std::move(msg));
  };
  client.onPromptDone = [live, &m](const acp::hermesPromptResult& pr) {
    if (m.gated && !live->gate.load()) return;
    acp::hermesPromptResult copy = pr;
    live->promptResults.TrySend(std::move(copy));
  };
  if (m.gated) {
    client.acceptNotification = [live](const std::string&) { return live->gate.load(); };
  }

  base::Chan<bool> readerDone(1);
  // Declared after the state it uses, so on an early exit it is joined before that state is
  // destroyed.
  std::jthread reader([&] {
    runACPReader(readerCtx, run, client, m.name, cfg.tuning.maxLine, live->exit, endRequests,
                 readerDone);
  });

  // Should anything below throw, the tool and the reader must still end before the reader is
  // joined; on the normal path these calls have already been made and do nothing more.
  scopeExit endGuard{[&] {
    proc.Stdin()->Close();
    run.Cancel();
    (void)proc.SignalGroup(SIGKILL);
    stopReader();
  }};

  // A request of the run; when the tool's output ended first, the reader's text is the error.
  auto call = [&](const std::string& method, const json& params) -> base::Result<std::string> {
    auto r = client.request(reqCtx, method, params);
    if (!r) return base::Fail(live->exit.Instead(run.ctx(), r.error()));
    return r;
  };

  Result result;
  bool reachedPrompt = false;
  // With trimmedModelKey a blank model such as two spaces gives an empty key here, and the model
  // id from the session reply fills it below. Without it the model is used as typed, and an empty
  // one ends up as unknown.
  std::string modelKey = m.trimmedModelKey ? std::string(text::TrimSpace(opts.Model)) : opts.Model;
  auto fail = [&](std::string error) {
    result.Status = std::string(kStatusFailed);
    result.Error = std::move(error);
  };

  [&] {
    auto accepted = initializeACP(call, cfg.mcpServers, m.name, logger);
    if (!accepted) return fail(fmt::format("{} initialize failed: {}", m.name, accepted.error()));
    const json& servers = *accepted;

    // Session set-up.
    const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
    std::string sessionID;
    std::string sessionReply;
    if (!opts.ResumeSessionID.empty()) {
      json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", servers}};
      auto r = call(m.resumeMethod, params);
      if (!r) return fail(fmt::format("{} {} failed: {}", m.name, m.resumeMethod, r.error()));
      bool changed = false;
      std::tie(sessionID, changed) = acp::resolveResumedSessionID(opts.ResumeSessionID, *r);
      if (changed) {
        logger.Warn(
            "agent returned a different session id on resume \u2014 original was likely lost; "
            "continuing with the new id",
            {{"backend", m.name}, {"requested", opts.ResumeSessionID}, {"actual", sessionID}});
      }
      sessionReply = std::move(*r);
    } else {
      json params = {{"cwd", cwd}, {"mcpServers", servers}};
      if (m.modelInNewSession && !opts.Model.empty()) params["model"] = opts.Model;
      auto r = call("session/new", params);
      if (!r) return fail(fmt::format("{} session/new failed: {}", m.name, r.error()));
      // A new session has no requested id to fall back on, so an empty one here means the reply
      // carried none.
      auto [id, changed] = acp::resolveResumedSessionID("", *r);
      if (id.empty()) return fail(m.name + " session/new returned no session ID");
      sessionID = std::move(id);
      sessionReply = std::move(*r);
    }
    if (m.trimmedModelKey && modelKey.empty()) {
      modelKey = acp::extractACPCurrentModelID(sessionReply);
    }
    client.sessionID = sessionID;
    result.SessionID = sessionID;
    logger.Info(m.name + " session created", {{"session_id", sessionID}});

    // Model switch.
    if (!opts.Model.empty()) {
      auto r = call("session/set_model", {{"sessionId", sessionID}, {"modelId", opts.Model}});
      if (!r) {
        logger.Warn(m.name + " set_session_model failed",
                    {{"error", r.error()}, {"requested_model", opts.Model}});
        fail(fmt::format("{} could not switch to model {}: {}", m.name,
                         text::Quote(opts.Model), r.error()));
        if (!opts.ResumeSessionID.empty() && acp::isACPSessionNotFound(r.error())) {
          logger.Warn(
              "resumed session not found at set_model time; clearing session id so the daemon "
              "retries fresh",
              {{"backend", m.name}, {"session_id", sessionID}});
          result.SessionID.clear();
        }
        return;
      }
      logger.Info(m.name + " session model set", {{"model", opts.Model}});
    }

    // Prompt.
    std::string promptText = cfg.prompt;
    if (m.prependSystemPrompt && !opts.SystemPrompt.empty()) {
      promptText = opts.SystemPrompt + "\n\n---\n\n" + cfg.prompt;
    }
    // The gate opens before the request is written, as the reader may deliver the first message
    // before call() has even returned.
    live->gate.store(true);
    reachedPrompt = true;
    json block = json::array({{{"type", "text"}, {"text", promptText}}});
    json params = {{"sessionId", sessionID}, {"prompt", block}};
    if (m.promptUnderContentToo) params["content"] = block;
    auto r = call("session/prompt", params);

    // Completed is the starting value; contextOutcome and the checks below change it only when
    // they apply. The run's own timeout or cancellation is asked first, so the failed request it
    // causes is not reported as a prompt failure.
    result.Status = std::string(kStatusCompleted);
    if (!r) {
      if (contextOutcome(run.ctx(), m.name, opts.Timeout, result.Status, result.Error)) {
        // The run's deadline or the caller's cancellation decides.
      } else if (cfg.hooks.promptFailureIsCompletion &&
                 cfg.hooks.promptFailureIsCompletion(r.error())) {
        logger.Warn(m.name +
                        " session/prompt failed after completed task result; preserving "
                        "completed task status",
                    {{"error", r.error()}});
      } else {
        fail(fmt::format("{} session/prompt failed: {}", m.name, r.error()));
        if (!opts.ResumeSessionID.empty() && acp::isACPSessionNotFound(r.error())) {
          logger.Warn(
              "resumed session not found at prompt time; clearing session id so the daemon "
              "retries fresh",
              {{"backend", m.name}, {"session_id", sessionID}});
          result.SessionID.clear();
        }
      }
      return;
    }
    if (auto pr = live->promptResults.TryRecv()) {
      if (pr->stopReason == "cancelled") {
        result.Status = std::string(kStatusAborted);
        result.Error = m.name + " cancelled the prompt";
      }
      client.UpdateUsage([&](TokenUsage& u) { mergeUsage(m.usageMerge, *pr, u); });
    }
  }();

  // Taken before teardown, so the time spent waiting for the reader is not counted.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.DurationMs = Millis(elapsed);
  if (reachedPrompt) run.LogFinished(result.Status, elapsed);

  endACPProcess(run, readerDone, cfg.tuning.readerWait);
  // The stream is closed and the reader joined before the output is copied and the usage read, so
  // nothing is added to either afterwards.
  live->gate.store(false);
  live->stream->close();
  stopReader();
  reader.join();
  // The standard error copier: bounded by the process's wait delay after the kill.
  (void)proc.Wait();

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

base::Result<Session> executeACP(RunGroup& runs, const Config& cfg, const acpMember& member,
                                 const acpTuning& tuning, acpRunHooks hooks, const Context& ctx,
                                 const std::string& prompt, const ExecOptions& opts) {
  const std::string& name = member.name;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(cfg.ExecutablePath, member.defaultCommand, name));
  auto servers = acp::buildACPMcpServers(opts.McpConfig, &cfg.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "{}: invalid mcp_config: {}", name, servers.error()));
  }

  auto run = std::make_shared<acpRun>();
  // Only the address is kept, so the member has to outlive the run, which goes on after this
  // function has returned.
  run->member = &member;
  run->cfg = cfg;
  run->tuning = tuning;
  run->hooks = std::move(hooks);
  run->opts = opts;
  run->prompt = prompt;
  run->mcpServers = std::move(*servers);
  run->sniffer = std::make_shared<acp::acpProviderErrorSniffer>(name);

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
  spec.wait_delay = tuning.readerWait;
  spec.clock = tuning.clock;
  spec.stderr_prefix = "[" + name + ":stderr] ";
  // Standard error also feeds the provider-error sniffer.
  spec.start = startFeedingSniffer(run->sniffer);

  if (member.hermesStartLogs) {
    bool agentsMd = !opts.Cwd.empty() && base::fs::Exists(base::fs::Join(opts.Cwd, "AGENTS.md"));
    cfg.Logger.Info(name + " acp starting", {{"cwd", opts.Cwd}, {"agents_md_present", agentsMd}});
    if (!opts.SystemPrompt.empty()) {
      cfg.Logger.Debug(name + " ignoring ExecOptions.SystemPrompt; using cwd-scoped context files",
                       {{"cwd", opts.Cwd}});
    }
  }

  // The callback's shared pointer keeps acpRun alive. Options, prompt and configuration are copies
  // held there, so apart from member the caller's references may end once this returns.
  return StartProcessRun(runs, ctx, cfg.Logger, prompt, opts, std::move(spec),
                         [run](ProcessRun& r) { return drive(r, *run); });
}

}  // namespace qv::pkg::agent
