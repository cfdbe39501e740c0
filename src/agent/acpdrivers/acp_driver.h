// The run shared by the Agent Client Protocol backends (hermes, kimi, traecli, kiro, and zelto's
// one-shot runs).
//
// One Execute is one agent process speaking ACP over its standard input and output: "initialize",
// a session request ("session/new", or the member's resume request), an optional
// "session/set_model", then one "session/prompt" whose notifications become Messages. The members
// differ in the details an AcpMember describes; kiro and zelto add per-run hooks (AcpRunHooks).
//
// Every run's tool leads a process group of its own, and every end of the run (its deadline, the
// caller's cancellation, the normal close after the prompt, an early failure) kills the whole
// group at once, so no helper the tool started outlives the run. After the kill the run waits at
// most RunTuning::ReaderWait in all for its output readers; whatever a reader still delivers after
// that is dropped.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <expected>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "agent/backend.h"
#include "agent/process_run.h"
#include "agent/run_group.h"
#include "agent/run_tuning.h"

namespace qv::agent::acp {
struct ACPPromptResult;
class ACPClient;
class AcpProviderErrorSniffer;
}  // namespace qv::agent::acp

namespace qv::agent::acpdrivers {

// How the prompt's own token counts are folded into the counts gathered from usage updates.
enum class AcpUsageMerge {
  kReplacePresent,           // each count the prompt result carries replaces the running one
  kAddInputOutput,           // input and output counts are added
  kAddInputOutputCacheRead,  // input, output and cache-read counts are added
  kAddAll,                   // all four counts are added
};

// Folds the prompt result's counts into the running counts u by the rule.
void MergeUsage(AcpUsageMerge rule, const acp::ACPPromptResult& pr, TokenUsage& u);

// Hands the tool's standard output to client line by line (trimmed, blank lines skipped) until
// the output ends or ctx ends. A line over MaxLine ends the reading and kills the tool's group.
// Returns the reason for the requests still waiting: "<name> process exited", with ": output
// line longer than 10 MiB" after an overlong line. Runs on the run's one reader task.
base::Error ReadACPOutput(const Context& ctx, base::process::Process& proc, acp::ACPClient& client,
                          const std::string& name, size_t max_line);

// Why an ACP tool's output ended, as the run's reader task recorded it.
class AcpExit {
 public:
  void Set(base::Error err);
  // err, unless err is the cancellation that the end of the tool's output brought about while the
  // run itself goes on (RunCtx not ended): then why the output ended.
  base::Error Instead(const Context& run_ctx, base::Error err);

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// Points client at the tool's standard input (written under the run's context) with cfg.
void ConnectACPClient(acp::ACPClient& client, const Config& cfg, ProcessRun& run);

// The body of an ACP run's reader task: reads the tool's output into client (ReadACPOutput),
// records why it ended in exit, fails the requests still waiting with that, calls end_requests and
// reports on done.
void RunACPReader(const Context& ctx, ProcessRun& run, acp::ACPClient& client,
                  const std::string& name, size_t max_line, AcpExit& exit,
                  const std::function<void()>& end_requests, base::Chan<bool>& done);

// Sends "initialize" through request and returns the entries of servers whose remote transport
// the agent's answer accepts (an array), or the request's error.
base::Result<nlohmann::json> InitializeACP(
    const std::function<base::Result<std::string>(const std::string&, const nlohmann::json&)>&
        request,
    const std::vector<nlohmann::json>& servers, const std::string& name,
    const base::log::Logger& logger);

// A start function for ProcessSpec::Start that also feeds the tool's standard error to sniffer.
std::function<base::Result<std::unique_ptr<base::process::Process>>(base::process::Command)>
StartFeedingSniffer(std::shared_ptr<acp::AcpProviderErrorSniffer> sniffer);

// Ends an ACP tool's run: closes its input, ends the run's context, kills its whole process group
// and waits at most `wait` for the output reader to report its end on reader_done.
void EndACPProcess(ProcessRun& run, base::Chan<bool>& reader_done, base::Duration wait);

// Completes the Result of a run that reached its prompt: a provider error seen in the output or
// on standard error turns it failed, and the output and the token usage (under model_key, else
// "unknown"; nothing when every count is zero) are filled in.
void FinishACPResult(Result& result, std::string output, acp::AcpProviderErrorSniffer& sniffer,
                     const TokenUsage& usage, const std::string& model_key);

// What sets one ACP backend apart from the others.
struct AcpMember {
  std::string Name;            // "hermes": the word in every text, log line and prefix
  std::string DefaultCommand;  // the command when Config::ExecutablePath is empty
  std::vector<std::string> FixedArgs;
  std::vector<std::string> EnvAdditions;  // KEY=VALUE entries laid over everything else
  std::string ResumeMethod;               // "session/resume" or "session/load"
  bool ModelInNewSession = false;         // "session/new" carries "model"
  // The usage key is the trimmed model, else the session's current model; otherwise the model
  // exactly as given.
  bool TrimmedModelKey = true;
  // Notifications are handled only once the prompt is sent (what a resumed session replays
  // before that is dropped).
  bool Gated = true;
  bool PrependSystemPrompt = true;     // else the system prompt is only logged as ignored
  bool PromptUnderContentToo = false;  // the prompt block also goes under "content"
  AcpUsageMerge UsageMerge = AcpUsageMerge::kReplacePresent;
  // Renames the tool of every "tool-use" message; null keeps the client's name.
  std::string (*ToolName)(std::string_view) = nullptr;
  bool HermesStartLogs = false;  // "hermes acp starting" and the ignored system prompt
  // A message without a session id gets the run's.
  bool FillSessionID = false;
  // A "running" status message with the session id is queued once the session exists.
  bool AnnounceRunning = false;
  // The process is reaped (its standard error read to the end, within the wait delay) before
  // the result takes the provider errors seen there.
  bool ReapBeforeResult = true;
};

// The production wait of an ACP run for its output, both after the exit (ProcessSpec::WaitDelay)
// and in all for its readers after the kill (RunTuning::ReaderWait).
inline constexpr base::Duration kACPWaitDelay = std::chrono::seconds(2);

// One request of a run's set-up, answered with the reply's result text. When the tool's output
// ended first, the reader's reason is the error.
using AcpCall =
    std::function<base::Result<std::string>(const std::string& method, const nlohmann::json&)>;

// The session a run works in: its id and the reply that opened it (for the current model).
struct AcpSession {
  std::string Id;
  std::string Reply;
};
// An opened session, or the run's failure text.
using AcpSessionResult = std::expected<AcpSession, std::string>;

// How the prompt step ended.
struct AcpPromptEnd {
  // The prompt request's error; none when it was answered.
  std::optional<base::Error> Err;
  // Set when the step decided the run's status and error itself.
  std::optional<std::pair<std::string, std::string>> Decided;
};

// What the prompt step works with; everything outlives the step.
struct AcpPromptStep {
  ProcessRun& Run;
  acp::ACPClient& Client;
  // The requests' context: ended with the run and when the tool's output ends.
  const Context& Requests;
  const std::string& SessionID;
  // The "session/prompt" parameters.
  const nlohmann::json& Params;
  // The default step: the one prompt request under `requests`.
  AcpCall Call;
};

// How the prompt step's end is weighed into a run's Result (see SettleACPPrompt).
struct AcpPromptRules {
  std::string Name;
  // The run's context and ExecOptions::Timeout.
  const Context& RunCtx;
  base::Duration Timeout;
  AcpUsageMerge UsageMerge;
  // True when a failed prompt request still counts as a completed run; may be null.
  std::function<bool(const base::Error&)> FailureIsCompletion;
  const base::log::Logger& Logger;
};

// Decides the status and error of a run that reached its prompt, the same for a one-shot and a
// warm run: a decision of the step stands; a failed prompt request (end.err, already the
// reader's reason when the tool's output ended) gives way to the end of the run's context, then
// to FailureIsCompletion (logged), and otherwise fails the run ("<name> session/prompt failed:
// <err>"); an answered prompt the tool cancelled (the reply waiting on `answers`) is "aborted"
// with "<name> cancelled the prompt", and the reply's token counts are folded into client's
// usage. True when the run failed for the prompt request.
bool SettleACPPrompt(const AcpPromptRules& rules, const AcpPromptEnd& end,
                     base::Chan<acp::ACPPromptResult>& answers, acp::ACPClient& client,
                     Result& result);

// Per-run additions of a member (kiro's completion rule, zelto's control limit, session fallback
// and inactivity watch). OnMessage and OnActivity run on the output reader, the others on the
// driver. Every one may be null.
struct AcpRunHooks {
  // Sees every accepted message (tool already renamed) before it is queued; may fill it in.
  std::function<void(Message&)> OnMessage;
  // Told the type of every accepted message after it is queued, and every activity notice the
  // client reports while the prompt runs.
  std::function<void(const std::string& kind)> OnActivity;
  // True when a failed prompt request still counts as a completed run.
  std::function<bool(const base::Error&)> PromptFailureIsCompletion;
  // Sends one set-up request under ctx; null: the client's plain request.
  std::function<base::Result<std::string>(const Context& ctx, acp::ACPClient& client,
                                          const std::string& method, const nlohmann::json&)>
      Request;
  // Opens the session in place of "session/new" or the member's resume request.
  std::function<AcpSessionResult(const AcpCall& call, const nlohmann::json& mcp_servers)>
      OpenSession;
  // The model of "session/set_model" and of the usage key, in place of ExecOptions::Model.
  std::optional<std::string> Model;
  // Runs the prompt in place of the one request (AcpPromptStep::Call).
  std::function<AcpPromptEnd(AcpPromptStep& step)> Prompt;
};

// The parts of one ACP run that its backend decides: the member, the test knobs, the hooks and
// the MCP servers the run offers (already translated from ExecOptions::McpConfig).
struct AcpRunSpec {
  const AcpMember* Member = nullptr;
  RunTuning Tuning;
  AcpRunHooks Hooks;
  std::vector<nlohmann::json> McpServers;
};

// Starts a run of spec's member on the process `process` describes (see StartProcessRun). Its
// start function is replaced by one that also feeds the run's standard error to the run's
// provider-error sniffer. Errors as StartProcessRun's.
base::Result<Session> StartACPRun(RunGroup& runs, const Config& cfg, AcpRunSpec spec,
                                  ProcessSpec process, const Context& ctx,
                                  const std::string& prompt, const ExecOptions& opts);

// Starts one run of `member` (see the file comment). Errors, with nothing left running:
// `<name> executable not found at "<path>": <cause>`, "<name>: invalid mcp_config: <cause>",
// "<name> stdout pipe: no pipe", "start <name>: <cause>".
base::Result<Session> ExecuteACP(RunGroup& runs, const Config& cfg, const AcpMember& member,
                                 const RunTuning& tuning, AcpRunHooks hooks, const Context& ctx,
                                 const std::string& prompt, const ExecOptions& opts);

// The message queue of one run with a closed flag: once closed, every message offered is dropped,
// so that a reader still running after the run gave up waiting for it delivers nothing.
//
// Thread-safety: send and close may be called from any thread; they exclude each other.
class TraecliMessageStream {
 public:
  // `offer` hands a message to the queue without blocking; `close_queue` (may be null) closes it.
  TraecliMessageStream(std::function<void(Message)> offer, std::function<void()> close_queue)
      : offer_(std::move(offer)), close_queue_(std::move(close_queue)) {}
  // Offers m unless the stream is closed.
  void Send(Message m);
  // Marks the stream closed and closes the queue; later calls do nothing.
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::function<void(Message)> offer_;
  std::function<void()> close_queue_;
};

}  // namespace qv::agent::acpdrivers
