/*
 * Runs one prompt against an agent process that speaks ACP over its standard streams. ExecuteACP
 * builds the command line and environment, StartACPRun parks the settings in shared storage and
 * starts the process, and AcpDriver then does set-up, prompt and shutdown in order on the driver
 * task. A second task reads the output and feeds the client, whose callbacks fill the output text,
 * the message stream and the prompt result held in AcpLive. An atomic gate decides when those
 * callbacks count, and AcpExit carries the reason the output ended to requests that were cancelled
 * by it. The prompt's outcome has to be settled before the shutdown cancels the run's context, and
 * the reader is joined before the output and usage are collected.
 */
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

// The offer is made with the lock held, so once Close has returned no offer is in flight and none
// can start. For the same reason offer_ must not call back into this stream: the mutex is not
// recursive.
void TraecliMessageStream::Send(Message m) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  offer_(std::move(m));
}

void TraecliMessageStream::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (close_queue_) close_queue_();
}

// Under kReplacePresent a count missing from the result leaves the running one alone. With 100
// input tokens gathered and 40 in the result, kReplacePresent gives 40 if the count is marked
// present and 100 if not, while the adding rules give 140.
void MergeUsage(AcpUsageMerge rule, const acp::ACPPromptResult& pr, TokenUsage& u) {
  const TokenUsage& p = pr.Usage;
  switch (rule) {
    case AcpUsageMerge::kReplacePresent:
      if (pr.UsagePresence.InputTokens) u.InputTokens = p.InputTokens;
      if (pr.UsagePresence.OutputTokens) u.OutputTokens = p.OutputTokens;
      if (pr.UsagePresence.CacheReadTokens) u.CacheReadTokens = p.CacheReadTokens;
      if (pr.UsagePresence.CacheWriteTokens) u.CacheWriteTokens = p.CacheWriteTokens;
      break;
    // The adding cases run from widest to narrowest and fall through, so each adds its own count
    // and then those of the narrower rules: kAddAll enters here and ends up adding all four.
    // Reordering the cases would change what each rule adds.
    case AcpUsageMerge::kAddAll:
      u.CacheWriteTokens = SaturatingAdd(u.CacheWriteTokens, p.CacheWriteTokens);
      [[fallthrough]];
    case AcpUsageMerge::kAddInputOutputCacheRead:
      u.CacheReadTokens = SaturatingAdd(u.CacheReadTokens, p.CacheReadTokens);
      [[fallthrough]];
    case AcpUsageMerge::kAddInputOutput:
      u.InputTokens = SaturatingAdd(u.InputTokens, p.InputTokens);
      u.OutputTokens = SaturatingAdd(u.OutputTokens, p.OutputTokens);
      break;
  }
}

// The returned error is a reason to hand on, not a sign of failure: a normal end of output yields
// one too. Read errors other than an overlong line end the loop with the plain "process exited"
// text.
base::Error ReadACPOutput(const Context& ctx, process::Process& proc, acp::ACPClient& client,
                          const std::string& name, size_t max_line) {
  std::string why = name + " process exited";
  base::LineReader lines(proc.Stdout(), max_line);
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
    // An empty optional is the end of the output; a blank line arrives as a present but empty view
    // and is skipped below.
    if (!*line) break;
    std::string_view trimmed = text::TrimSpace(**line);
    if (!trimmed.empty()) client.HandleLine(trimmed);
  }
  return base::Error::New(why);
}

std::function<base::Result<std::unique_ptr<process::Process>>(process::Command)>
StartFeedingSniffer(std::shared_ptr<acp::AcpProviderErrorSniffer> sniffer) {
  // The returned function shares ownership of the sniffer, and so does the writer it installs, so
  // the standard error copier can go on using it for as long as it holds that writer.
  return [sniffer = std::move(sniffer)](process::Command cmd) {
    // The writer already configured is taken out before StdErr is replaced, so the wrapper can
    // pass each chunk on to it as well as to the sniffer. It may be empty, hence the test inside.
    auto logged = cmd.StdErr.WriterFn();
    cmd.StdErr = process::Stdio::Writer([logged, sniffer](std::string_view chunk) {
      if (logged) logged(chunk);
      (void)sniffer->Write(chunk);
    });
    return process::Start(std::move(cmd));
  };
}

void AcpExit::Set(base::Error err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

// A cancellation seen while the run's context is still live can stem from the reader calling
// end_requests, and then the recorded reason says more than "canceled". If nothing has been
// recorded, err is returned unchanged. This must be asked before EndACPProcess cancels the run,
// since after that err is returned as it is.
base::Error AcpExit::Instead(const Context& run_ctx, base::Error err) {
  if (run_ctx.Done() || !err.Is(base::kErrCanceled)) return err;
  std::lock_guard lk(mu_);
  return err_ ? *err_ : err;
}

void ConnectACPClient(acp::ACPClient& client, const Config& cfg, ProcessRun& run) {
  client.Cfg = cfg;
  // Captures the input handle and a copy of the context, not a reference to run. The client must
  // have this writer before its first request is sent.
  client.StdinWriter = [in = run.Process().Stdin(), ctx = run.Ctx()](std::string_view line) {
    return in->Write(ctx, line);
  };
}

void RunACPReader(const Context& ctx, ProcessRun& run, acp::ACPClient& client,
                  const std::string& name, size_t max_line, AcpExit& exit,
                  const std::function<void()>& end_requests, base::Chan<bool>& done) {
  base::Error err = ReadACPOutput(ctx, run.Process(), client, name, max_line);
  // The reason is recorded before any request is released. A request woken by end_requests fails
  // with a cancellation, and AcpExit::Instead can replace that only if err_ is already set.
  exit.Set(err);
  client.CloseAllPending(err);
  end_requests();
  // The channel holds one value, so the report can be left there even when the driver has stopped
  // waiting for it.
  done.TrySend(true);
}

base::Result<json> InitializeACP(
    const std::function<base::Result<std::string>(const std::string&, const json&)>& request,
    const std::vector<json>& servers, const std::string& name, const base::log::Logger& logger) {
  // The capabilities are written as json::object() so that they are sent as {}; a default-made
  // json value would be sent as null.
  json init = {{"protocolVersion", 1},
               {"clientInfo", {{"name", "quorvantel-agent-sdk"}, {"version", "0.2.0"}}},
               {"clientCapabilities", json::object()}};
  QV_ASSIGN_OR_RETURN(const std::string reply, request("initialize", init));
  auto [http, sse] = acp::ExtractACPMcpCapabilities(reply);
  json accepted = acp::FilterACPMcpServersByCapability(servers, http, sse, name, &logger);
  // The result goes into the session request as "mcpServers", so anything but an array, such as
  // null, is turned into an empty array first.
  if (!accepted.is_array()) accepted = json::array();
  return accepted;
}

void EndACPProcess(ProcessRun& run, base::Chan<bool>& reader_done, base::Duration wait) {
  // The input first, then the whole group at once; the readers get a bounded wait.
  run.Process().Stdin()->Close();
  // Cancelling the run's context also ends the request context derived from it. Whoever needs to
  // tell a deadline or a caller's cancellation from a failure must do so before this call.
  run.Cancel();
  (void)run.Process().SignalGroup(SIGKILL);
  // The wait hangs off the background context because the run's own was just cancelled and would
  // end the wait at once.
  auto [wait_ctx, stop_wait] = Context::WithTimeout(Context::Background(), wait);
  (void)reader_done.Recv(wait_ctx);
  stop_wait();
}

void FinishACPResult(Result& result, std::string output, acp::AcpProviderErrorSniffer& sniffer,
                     const TokenUsage& usage, const std::string& model_key) {
  // Promotion reads the output text, so it comes before the move into the result below.
  std::tie(result.Status, result.Error) =
      acp::PromoteACPResultOnProviderError(result.Status, result.Error, output, sniffer);
  result.Output = std::move(output);
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 ||
      usage.CacheWriteTokens > 0) {
    // An empty key becomes "unknown", so the counts are still reported when neither the options
    // nor the session named a model.
    result.Usage[model_key.empty() ? "unknown" : model_key] = usage;
  }
}

// Must run before the tool is ended: shutting down cancels rules.RunCtx, after which a plain
// prompt failure would be taken for a cancelled run. The checks go from strongest to weakest, and
// the first that applies decides.
bool SettleACPPrompt(const AcpPromptRules& rules, const AcpPromptEnd& end,
                     base::Chan<acp::ACPPromptResult>& answers, acp::ACPClient& client,
                     Result& result) {
  // Completed is the starting point; the branches below overwrite it, and the FailureIsCompletion
  // branch relies on it by returning without touching the status.
  result.Status = std::string(kStatusCompleted);
  if (end.Decided) {
    std::tie(result.Status, result.Error) = *end.Decided;
    return false;
  }
  if (end.Err) {
    if (ContextOutcome(rules.RunCtx, rules.Name, rules.Timeout, result.Status, result.Error)) {
      return false;  // the run's deadline or the caller's cancellation decides
    }
    if (rules.FailureIsCompletion && rules.FailureIsCompletion(*end.Err)) {
      rules.Logger.Warn(rules.Name +
                            " session/prompt failed after completed task result; preserving "
                            "completed task status",
                        {{"error", *end.Err}});
      return false;
    }
    result.Status = std::string(kStatusFailed);
    result.Error = fmt::format("{} session/prompt failed: {}", rules.Name, *end.Err);
    return true;
  }
  // Takes the result only if the client has already delivered one and does not wait for it.
  // Without one the run stays completed and the usage gathered so far stands.
  if (auto pr = answers.TryRecv()) {
    if (pr->StopReason == "cancelled") {
      result.Status = std::string(kStatusAborted);
      result.Error = rules.Name + " cancelled the prompt";
    }
    // Reached for a cancelled prompt too, so tokens spent before the cancellation are still
    // counted.
    client.UpdateUsage([&](TokenUsage& u) { MergeUsage(rules.UsageMerge, *pr, u); });
  }
  return false;
}

namespace {

// Everything one run needs on its driver task, made when it starts.
struct AcpRun {
  // AcpDriver keeps references into this struct, so it has to outlive the driver; StartACPRun sees
  // to that with a shared pointer.
  AcpRunSpec Spec;
  Config Cfg;
  ExecOptions Opts;
  std::string Prompt;
  std::shared_ptr<acp::AcpProviderErrorSniffer> Sniffer;
};

// The state the output reader and the driver share during one run.
struct AcpLive {
  acp::ACPClient Client;
  // Closed during set-up, opened just before the prompt is sent and closed again in EndTool.
  // Members that are not gated ignore it for messages, but activity notices from the client depend
  // on it for every member.
  std::atomic<bool> Gate{false};
  // Guards Output, which the reader appends to and the driver copies.
  std::mutex OutputMu;
  std::string Output;
  // Carries the prompt's result from the reader's callback to SettleACPPrompt on the driver.
  base::Chan<acp::ACPPromptResult> PromptResults{1};
  // Empty until WireClient builds it in place; the stream holds a mutex, so it cannot be moved in.
  std::optional<TraecliMessageStream> Stream;
  // Set by the reader before it ends the requests' context.
  AcpExit Exit;
};

// The default session step: "session/new", or the member's resume request.
AcpSessionResult OpenMemberSession(const AcpMember& m, const ExecOptions& opts,
                                   const base::log::Logger& logger, const AcpCall& call,
                                   const json& servers) {
  // An empty Cwd is sent as ".", so the request carries a directory in either case.
  const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
  if (!opts.ResumeSessionID.empty()) {
    json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", servers}};
    auto r = call(m.ResumeMethod, params);
    if (!r) {
      return std::unexpected(fmt::format("{} {} failed: {}", m.Name, m.ResumeMethod, r.error()));
    }
    // The id in the reply is weighed against the requested one, and the resolved id is used from
    // here on. A changed id is only logged; the run goes on in that session.
    auto [id, changed] = acp::ResolveResumedSessionID(opts.ResumeSessionID, *r);
    if (changed) {
      logger.Warn(
          "agent returned a different session id on resume \u2014 original was likely lost; "
          "continuing with the new id",
          {{"backend", m.Name}, {"requested", opts.ResumeSessionID}, {"actual", id}});
    }
    return AcpSession{std::move(id), std::move(*r)};
  }
  json params = {{"cwd", cwd}, {"mcpServers", servers}};
  if (m.ModelInNewSession && !opts.Model.empty()) params["model"] = opts.Model;
  auto r = call("session/new", params);
  if (!r) return std::unexpected(fmt::format("{} session/new failed: {}", m.Name, r.error()));
  // No id was requested here, so the changed flag has no use. An empty id is an error because the
  // later requests need one to name the session.
  auto [id, changed] = acp::ResolveResumedSessionID("", *r);
  if (id.empty()) return std::unexpected(m.Name + " session/new returned no session ID");
  return AcpSession{std::move(id), std::move(*r)};
}

// One run on its driver task, step by step: wire the client and start the reader, set up the
// session, prompt, then end the tool and complete the result.
class AcpDriver {
 public:
  AcpDriver(ProcessRun& run, const AcpRun& cfg)
      : run_(run),
        cfg_(cfg),
        m_(*cfg.Spec.Member),
        hooks_(cfg.Spec.Hooks),
        opts_(cfg.Opts),
        logger_(cfg.Cfg.Logger),
        model_(hooks_.Model ? *hooks_.Model : opts_.Model) {
    // The usage key can differ from the model sent to the tool. With Model " m1 " and
    // TrimmedModelKey set, the key is "m1" while "session/set_model" still sends " m1 ". A model
    // given by the hooks is used untrimmed for both.
    model_key_ = hooks_.Model         ? *hooks_.Model
                 : m_.TrimmedModelKey ? std::string(text::TrimSpace(opts_.Model))
                                      : opts_.Model;
  }

  // Set-up failures and prompt failures both pass through EndTool, so the process is ended on
  // either path. Only a run that reached its prompt gets a finish log line, output and usage.
  Result Run() {
    const auto start = std::chrono::steady_clock::now();
    // Derived from the run's context, so a deadline or cancellation ends the requests, and
    // end_requests_ lets the reader end them without ending the run.
    std::tie(req_ctx_, end_requests_) = Context::WithCancel(run_.Ctx());
    // Independent of the run's context on purpose: the reader can keep draining what the tool
    // wrote after the run was cancelled, until EndTool stops it.
    std::tie(reader_ctx_, stop_reader_) = Context::WithCancel(Context::Background());
    // The callbacks are in place before the reader task exists, so no line can arrive at an
    // unwired client.
    WireClient();
    // The reader task, the only user of the client's callbacks, ends before this function
    // returns.
    std::jthread reader([this] {
      RunACPReader(reader_ctx_, run_, live_.Client, m_.Name,
                   cfg_.Spec.Tuning.MaxLine.value_or(kDefaultMaxLine), live_.Exit, end_requests_,
                   reader_done_);
    });
    // Should anything below throw, the tool and the reader must still end before the reader is
    // joined; on the normal path these calls have already been made and do nothing more.
    base::ScopeGuard end_guard([&] {
      run_.Process().Stdin()->Close();
      run_.Cancel();
      (void)run_.Process().SignalGroup(SIGKILL);
      stop_reader_();
    });

    if (auto session_id = SetUp()) PromptStep(*session_id);

    // Taken before EndTool, so the reported duration leaves out the wait for the readers.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    result_.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (reached_prompt_) run_.LogFinished(result_.Status, elapsed);
    // Joining the reader here is what makes the output and usage final for CompleteResult.
    EndTool(reader);
    if (reached_prompt_) CompleteResult();
    return std::move(result_);
  }

 private:
  void Fail(std::string error) {
    result_.Status = std::string(kStatusFailed);
    result_.Error = std::move(error);
  }

  // A resumed session the tool no longer knows: the id is dropped so that the daemon retries
  // with a fresh one.
  void DropLostSession(const base::Error& err, std::string_view stage,
                       const std::string& session_id) {
    // Does nothing for a run that opened a new session, or for an error of another kind; the
    // session id then stays in the result.
    if (opts_.ResumeSessionID.empty() || !acp::IsACPSessionNotFound(err)) return;
    logger_.Warn(fmt::format("resumed session not found at {} time; clearing session id so the "
                             "daemon retries fresh",
                             stage),
                 {{"backend", m_.Name}, {"session_id", session_id}});
    result_.SessionID.clear();
  }

  void WireClient() {
    live_.Stream.emplace([this](Message msg) { run_.Emit(std::move(msg)); }, nullptr);
    acp::ACPClient& client = live_.Client;
    ConnectACPClient(client, cfg_.Cfg, run_);
    // Runs on the reader task. The order matters: the session id and tool name are settled before
    // the hook sees the message, and the hook's changes are made before the text is added to
    // Output and the message is queued.
    client.OnMessage = [this](Message msg) {
      if (m_.Gated && !live_.Gate.load()) return;
      if (m_.FillSessionID && msg.SessionID.empty()) msg.SessionID = live_.Client.SessionID;
      if (msg.Type == kMessageToolUse && m_.ToolName != nullptr) msg.Tool = m_.ToolName(msg.Tool);
      if (hooks_.OnMessage) hooks_.OnMessage(msg);
      if (msg.Type == kMessageText) {
        std::lock_guard lk(live_.OutputMu);
        live_.Output += msg.Content;
      }
      // The type is copied out first because msg is moved into the stream on the next line.
      std::string kind = hooks_.OnActivity ? msg.Type : std::string();
      live_.Stream->Send(std::move(msg));
      if (hooks_.OnActivity) hooks_.OnActivity(kind);
    };
    client.OnPromptDone = [this](const acp::ACPPromptResult& pr) {
      if (m_.Gated && !live_.Gate.load()) return;
      // The client lends the result by const reference, so a copy is queued. TrySend keeps the
      // reader from blocking on the driver.
      acp::ACPPromptResult copy = pr;
      live_.PromptResults.TrySend(std::move(copy));
    };
    if (hooks_.OnActivity) {
      client.OnActivity = [this](const std::string& kind) {
        // Notices are passed on only while the gate is open, so an inactivity watch hears nothing
        // from here during set-up.
        if (live_.Gate.load()) hooks_.OnActivity(kind);
      };
    }
    if (m_.Gated) {
      client.AcceptNotification = [this](const std::string&) { return live_.Gate.load(); };
    }
  }

  // A set-up request of the run; when the tool's output ended first, the reader's text is the
  // error.
  base::Result<std::string> Call(const std::string& method, const json& params) {
    // hooks_.Request covers set-up requests only; PromptStep calls the client directly, so a limit
    // imposed by the hook does not apply to the prompt.
    auto r = hooks_.Request ? hooks_.Request(req_ctx_, live_.Client, method, params)
                            : live_.Client.Request(req_ctx_, method, params);
    if (!r) return base::Fail(live_.Exit.Instead(run_.Ctx(), r.error()));
    return r;
  }

  // "initialize", the session and the model switch; the session id, or none after a failure.
  std::optional<std::string> SetUp() {
    AcpCall request = [this](const std::string& method, const json& params) {
      return Call(method, params);
    };
    auto accepted = InitializeACP(request, cfg_.Spec.McpServers, m_.Name, logger_);
    if (!accepted) {
      Fail(fmt::format("{} initialize failed: {}", m_.Name, accepted.error()));
      return std::nullopt;
    }
    AcpSessionResult session = hooks_.OpenSession
                                   ? hooks_.OpenSession(request, *accepted)
                                   : OpenMemberSession(m_, opts_, logger_, request, *accepted);
    if (!session) {
      Fail(std::move(session.error()));
      return std::nullopt;
    }
    // Fills the key from the session's reply when no model was named. If that finds nothing
    // either, FinishACPResult falls back to "unknown".
    if (m_.TrimmedModelKey && model_key_.empty()) {
      model_key_ = acp::ExtractACPCurrentModelID(session->Reply);
    }
    const std::string& session_id = session->Id;
    // Set before the gate opens, because the message callback copies it into messages that lack a
    // session id.
    live_.Client.SessionID = session_id;
    result_.SessionID = session_id;
    logger_.Info(m_.Name + " session created", {{"session_id", session_id}});
    if (m_.AnnounceRunning) {
      Message running;
      running.Type = std::string(kMessageStatus);
      running.Status = "running";
      running.SessionID = session_id;
      live_.Stream->Send(std::move(running));
    }
    if (!SwitchModel(session_id)) return std::nullopt;
    return session_id;
  }

  bool SwitchModel(const std::string& session_id) {
    // No model was asked for, so the tool keeps its own and no request is sent.
    if (model_.empty()) return true;
    auto r = Call("session/set_model", {{"sessionId", session_id}, {"modelId", model_}});
    if (r) {
      logger_.Info(m_.Name + " session model set", {{"model", opts_.Model}});
      return true;
    }
    if (hooks_.Model) {
      logger_.Warn(
          m_.Name + " set_session_model failed",
          {{"error", r.error()}, {"requested_model", opts_.Model}, {"effective_model", model_}});
    } else {
      logger_.Warn(m_.Name + " set_session_model failed",
                   {{"error", r.error()}, {"requested_model", opts_.Model}});
    }
    // A refused switch fails the run instead of prompting whichever model the tool has selected.
    // The text names the model from the options, even when the hooks supplied the one that was
    // sent.
    Fail(fmt::format("{} could not switch to model {}: {}", m_.Name, text::Quote(opts_.Model),
                     r.error()));
    DropLostSession(r.error(), "set_model", session_id);
    return false;
  }

  void PromptStep(const std::string& session_id) {
    std::string prompt_text = cfg_.Prompt;
    if (m_.PrependSystemPrompt && !opts_.SystemPrompt.empty()) {
      // System prompt "S" and prompt "P" become "S", a blank line, "---", a blank line and "P" in
      // one text block.
      prompt_text = opts_.SystemPrompt + "\n\n---\n\n" + cfg_.Prompt;
    }
    // Opened before the request goes out; opened later, the first notifications of the answer
    // could be dropped by gated members.
    live_.Gate.store(true);
    reached_prompt_ = true;
    json block = json::array({{{"type", "text"}, {"text", prompt_text}}});
    json params = {{"sessionId", session_id}, {"prompt", block}};
    if (m_.PromptUnderContentToo) params["content"] = block;
    // The step refers to session_id and params without owning them; both live until the prompt has
    // ended.
    AcpPromptStep step{run_,
                       live_.Client,
                       req_ctx_,
                       session_id,
                       params,
                       [this](const std::string& method, const json& p) {
                         return live_.Client.Request(req_ctx_, method, p);
                       }};
    AcpPromptEnd end;
    if (hooks_.Prompt) {
      end = hooks_.Prompt(step);
    } else if (auto r = step.Call("session/prompt", params); !r) {
      end.Err = r.error();
    }
    // Applied to a hook's error as well as the default request's, so both report why the tool's
    // output ended.
    if (end.Err) end.Err = live_.Exit.Instead(run_.Ctx(), *end.Err);

    const AcpPromptRules rules{
        m_.Name, run_.Ctx(), opts_.Timeout, m_.UsageMerge, hooks_.PromptFailureIsCompletion,
        logger_};
    if (SettleACPPrompt(rules, end, live_.PromptResults, live_.Client, result_)) {
      // Reading end.Err is valid here because SettleACPPrompt returns true only from the branch
      // where it is set.
      DropLostSession(*end.Err, "prompt", session_id);
    }
  }

  void EndTool(std::jthread& reader) {
    const RunTuning& t = cfg_.Spec.Tuning;
    // The wait is the first value that is set: ReaderWait, then WaitDelay, then the default of 2
    // seconds. With only WaitDelay at 500 ms, the reader gets 500 ms.
    EndACPProcess(run_, reader_done_, t.ReaderWait.value_or(t.WaitDelay.value_or(kACPWaitDelay)));
    // The gate and the stream are closed before the reader is stopped, so messages handled after
    // the wait ran out are not queued, and for gated members do not reach Output either.
    live_.Gate.store(false);
    live_.Stream->Close();
    stop_reader_();
    reader.join();
    // The standard error copier: bounded by the process's wait delay after the kill.
    if (m_.ReapBeforeResult) (void)run_.Process().Wait();
  }

  void CompleteResult() {
    std::string output;
    {
      std::lock_guard lk(live_.OutputMu);
      output = live_.Output;
    }
    FinishACPResult(result_, std::move(output), *cfg_.Sniffer, live_.Client.Usage(), model_key_);
  }

  ProcessRun& run_;
  const AcpRun& cfg_;
  const AcpMember& m_;
  const AcpRunHooks& hooks_;
  const ExecOptions& opts_;
  const base::log::Logger& logger_;
  // Initialised from hooks_ and opts_, so it must stay declared after them: members are
  // initialised in declaration order.
  const std::string model_;
  std::string model_key_;
  AcpLive live_;
  // Requests end with the run, and also when the tool's output ends: a request written after the
  // reader gave up would otherwise wait for a reply that can never come.
  Context req_ctx_ = Context::Background();
  CancelFunc end_requests_;
  Context reader_ctx_ = Context::Background();
  CancelFunc stop_reader_;
  base::Chan<bool> reader_done_{1};
  Result result_;
  bool reached_prompt_ = false;
};

}  // namespace

base::Result<Session> StartACPRun(RunGroup& runs, const Config& cfg, AcpRunSpec spec,
                                  ProcessSpec process, const Context& ctx,
                                  const std::string& prompt, const ExecOptions& opts) {
  auto run = std::make_shared<AcpRun>();
  // Built while spec is intact, since it needs the member's name and spec is moved away on the
  // next line.
  run->Sniffer = std::make_shared<acp::AcpProviderErrorSniffer>(spec.Member->Name);
  run->Spec = std::move(spec);
  run->Cfg = cfg;
  run->Opts = opts;
  run->Prompt = prompt;
  // Standard error also feeds the provider-error sniffer.
  process.Start = StartFeedingSniffer(run->Sniffer);
  // The lambda's copy of the shared pointer keeps the settings alive for the driver. The member
  // itself is held by plain pointer and must outlive the run.
  return StartProcessRun(runs, ctx, cfg.Logger, prompt, opts, std::move(process),
                         [run](ProcessRun& r) { return AcpDriver(r, *run).Run(); });
}

// The executable and the MCP configuration are checked before anything is started, so these errors
// leave no process to clean up.
base::Result<Session> ExecuteACP(RunGroup& runs, const Config& cfg, const AcpMember& member,
                                 const RunTuning& tuning, AcpRunHooks hooks, const Context& ctx,
                                 const std::string& prompt, const ExecOptions& opts) {
  const std::string& name = member.Name;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(cfg.ExecutablePath, member.DefaultCommand, name));
  auto servers = acp::BuildACPMcpServers(opts.McpConfig, &cfg.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "{}: invalid mcp_config: {}", name, servers.error()));
  }

  ProcessSpec spec;
  spec.Name = name;
  spec.Executable = std::move(resolved);
  spec.Args = member.FixedArgs;
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor(name), cfg.Logger);
  // Custom arguments follow the member's fixed ones, after the flags blocked for this member have
  // been filtered out.
  spec.Args.insert(spec.Args.end(), custom.begin(), custom.end());
  spec.Env = BuildEnv(cfg.Env);
  // The member's entries are appended last so that they lie over those built from the
  // configuration.
  spec.Env.insert(spec.Env.end(), member.EnvAdditions.begin(), member.EnvAdditions.end());
  spec.StdIn = process::Stdio::MakePipe();
  // EndACPProcess signals a whole group, so the tool needs one of its own for the kill to reach
  // its helpers.
  spec.NewProcessGroup = true;
  spec.WaitDelay = tuning.WaitDelay.value_or(kACPWaitDelay);
  spec.Clock = tuning.Clock;
  spec.StderrPrefix = "[" + name + ":stderr] ";

  // This block only logs; whether the system prompt is sent is decided by PrependSystemPrompt in
  // PromptStep.
  if (member.HermesStartLogs) {
    bool agents_md = !opts.Cwd.empty() && base::fs::Exists(base::fs::Join(opts.Cwd, "AGENTS.md"));
    cfg.Logger.Info(name + " acp starting", {{"cwd", opts.Cwd}, {"agents_md_present", agents_md}});
    if (!opts.SystemPrompt.empty()) {
      cfg.Logger.Debug(name + " ignoring ExecOptions.SystemPrompt; using cwd-scoped context files",
                       {{"cwd", opts.Cwd}});
    }
  }

  AcpRunSpec run{&member, tuning, std::move(hooks), std::move(*servers)};
  return StartACPRun(runs, cfg, std::move(run), std::move(spec), ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
