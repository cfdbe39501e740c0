// The run shared by the Agent Client Protocol backends (hermes, kimi, traecli, kiro, and zelto's
// one-shot runs).
//
// One Execute is one agent process speaking ACP over its standard input and output: "initialize",
// a session request ("session/new", or the member's resume request), an optional
// "session/set_model", then one "session/prompt" whose notifications become Messages. The members
// differ in the details an acpMember describes; kiro and zelto add per-run hooks (acpRunHooks).
//
// Every run's tool leads a process group of its own, and every end of the run (its deadline, the
// caller's cancellation, the normal close after the prompt, an early failure) kills the whole
// group at once, so no helper the tool started outlives the run. After the kill the run waits at
// most RunTuning::reader_wait in all for its output readers; whatever a reader still delivers after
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
struct hermesPromptResult;
class hermesClient;
class acpProviderErrorSniffer;
}  // namespace qv::agent::acp

namespace qv::agent::acpdrivers {

// How the prompt's own token counts are folded into the counts gathered from usage updates.
enum class acpUsageMerge {
  kReplacePresent,           // each count the prompt result carries replaces the running one
  kAddInputOutput,           // input and output counts are added
  kAddInputOutputCacheRead,  // input, output and cache-read counts are added
  kAddAll,                   // all four counts are added
};

// Folds the prompt result's counts into the running counts u by the rule.
void mergeUsage(acpUsageMerge rule, const acp::hermesPromptResult& pr, TokenUsage& u);

// Hands the tool's standard output to client line by line (trimmed, blank lines skipped) until
// the output ends or ctx ends. A line over maxLine ends the reading and kills the tool's group.
// Returns the reason for the requests still waiting: "<name> process exited", with ": output
// line longer than 10 MiB" after an overlong line. Runs on the run's one reader task.
base::Error readACPOutput(const Context& ctx, base::process::Process& proc,
                          acp::hermesClient& client, const std::string& name, size_t maxLine);

// Why an ACP tool's output ended, as the run's reader task recorded it.
class acpExit {
 public:
  void Set(base::Error err);
  // err, unless err is the cancellation that the end of the tool's output brought about while the
  // run itself goes on (runCtx not ended): then why the output ended.
  base::Error Instead(const Context& runCtx, base::Error err);

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// Points client at the tool's standard input (written under the run's context) with cfg.
void connectACPClient(acp::hermesClient& client, const Config& cfg, ProcessRun& run);

// The body of an ACP run's reader task: reads the tool's output into client (readACPOutput),
// records why it ended in exit, fails the requests still waiting with that, calls endRequests and
// reports on done.
void runACPReader(const Context& ctx, ProcessRun& run, acp::hermesClient& client,
                  const std::string& name, size_t maxLine, acpExit& exit,
                  const std::function<void()>& endRequests, base::Chan<bool>& done);

// Sends "initialize" through request and returns the entries of servers whose remote transport
// the agent's answer accepts (an array), or the request's error.
base::Result<nlohmann::json> initializeACP(
    const std::function<base::Result<std::string>(const std::string&, const nlohmann::json&)>&
        request,
    const std::vector<nlohmann::json>& servers, const std::string& name,
    const base::log::Logger& logger);

// A start function for ProcessSpec::start that also feeds the tool's standard error to sniffer.
std::function<base::Result<std::unique_ptr<base::process::Process>>(base::process::Command)>
startFeedingSniffer(std::shared_ptr<acp::acpProviderErrorSniffer> sniffer);

// Ends an ACP tool's run: closes its input, ends the run's context, kills its whole process group
// and waits at most `wait` for the output reader to report its end on readerDone.
void endACPProcess(ProcessRun& run, base::Chan<bool>& readerDone, base::Duration wait);

// Completes the Result of a run that reached its prompt: a provider error seen in the output or
// on standard error turns it failed, and the output and the token usage (under modelKey, else
// "unknown"; nothing when every count is zero) are filled in.
void finishACPResult(Result& result, std::string output, acp::acpProviderErrorSniffer& sniffer,
                     const TokenUsage& usage, const std::string& modelKey);

// What sets one ACP backend apart from the others.
struct acpMember {
  std::string name;            // "hermes": the word in every text, log line and prefix
  std::string defaultCommand;  // the command when Config::ExecutablePath is empty
  std::vector<std::string> fixedArgs;
  std::vector<std::string> envAdditions;  // KEY=VALUE entries laid over everything else
  std::string resumeMethod;               // "session/resume" or "session/load"
  bool modelInNewSession = false;         // "session/new" carries "model"
  // The usage key is the trimmed model, else the session's current model; otherwise the model
  // exactly as given.
  bool trimmedModelKey = true;
  // Notifications are handled only once the prompt is sent (what a resumed session replays
  // before that is dropped).
  bool gated = true;
  bool prependSystemPrompt = true;     // else the system prompt is only logged as ignored
  bool promptUnderContentToo = false;  // the prompt block also goes under "content"
  acpUsageMerge usageMerge = acpUsageMerge::kReplacePresent;
  // Renames the tool of every "tool-use" message; null keeps the client's name.
  std::string (*toolName)(std::string_view) = nullptr;
  bool hermesStartLogs = false;  // "hermes acp starting" and the ignored system prompt
  // A message without a session id gets the run's.
  bool fillSessionID = false;
  // A "running" status message with the session id is queued once the session exists.
  bool announceRunning = false;
  // The process is reaped (its standard error read to the end, within the wait delay) before
  // the result takes the provider errors seen there.
  bool reapBeforeResult = true;
};

// The production wait of an ACP run for its output, both after the exit (ProcessSpec::wait_delay)
// and in all for its readers after the kill (RunTuning::reader_wait).
inline constexpr base::Duration kACPWaitDelay = std::chrono::seconds(2);

// One request of a run's set-up, answered with the reply's result text. When the tool's output
// ended first, the reader's reason is the error.
using acpCall =
    std::function<base::Result<std::string>(const std::string& method, const nlohmann::json&)>;

// The session a run works in: its id and the reply that opened it (for the current model).
struct acpSession {
  std::string id;
  std::string reply;
};
// An opened session, or the run's failure text.
using acpSessionResult = std::expected<acpSession, std::string>;

// How the prompt step ended.
struct acpPromptEnd {
  // The prompt request's error; none when it was answered.
  std::optional<base::Error> err;
  // Set when the step decided the run's status and error itself.
  std::optional<std::pair<std::string, std::string>> decided;
};

// What the prompt step works with; everything outlives the step.
struct acpPromptStep {
  ProcessRun& run;
  acp::hermesClient& client;
  // The requests' context: ended with the run and when the tool's output ends.
  const Context& requests;
  const std::string& sessionID;
  // The "session/prompt" parameters.
  const nlohmann::json& params;
  // The default step: the one prompt request under `requests`.
  acpCall call;
};

// How the prompt step's end is weighed into a run's Result (see settleACPPrompt).
struct acpPromptRules {
  std::string name;
  // The run's context and ExecOptions::Timeout.
  const Context& runCtx;
  base::Duration timeout;
  acpUsageMerge usageMerge;
  // True when a failed prompt request still counts as a completed run; may be null.
  std::function<bool(const base::Error&)> failureIsCompletion;
  const base::log::Logger& logger;
};

// Decides the status and error of a run that reached its prompt, the same for a one-shot and a
// warm run: a decision of the step stands; a failed prompt request (end.err, already the
// reader's reason when the tool's output ended) gives way to the end of the run's context, then
// to failureIsCompletion (logged), and otherwise fails the run ("<name> session/prompt failed:
// <err>"); an answered prompt the tool cancelled (the reply waiting on `answers`) is "aborted"
// with "<name> cancelled the prompt", and the reply's token counts are folded into client's
// usage. True when the run failed for the prompt request.
bool settleACPPrompt(const acpPromptRules& rules, const acpPromptEnd& end,
                     base::Chan<acp::hermesPromptResult>& answers, acp::hermesClient& client,
                     Result& result);

// Per-run additions of a member (kiro's completion rule, zelto's control limit, session fallback
// and inactivity watch). onMessage and onActivity run on the output reader, the others on the
// driver. Every one may be null.
struct acpRunHooks {
  // Sees every accepted message (tool already renamed) before it is queued; may fill it in.
  std::function<void(Message&)> onMessage;
  // Told the type of every accepted message after it is queued, and every activity notice the
  // client reports while the prompt runs.
  std::function<void(const std::string& kind)> onActivity;
  // True when a failed prompt request still counts as a completed run.
  std::function<bool(const base::Error&)> promptFailureIsCompletion;
  // Sends one set-up request under ctx; null: the client's plain request.
  std::function<base::Result<std::string>(const Context& ctx, acp::hermesClient& client,
                                          const std::string& method, const nlohmann::json&)>
      request;
  // Opens the session in place of "session/new" or the member's resume request.
  std::function<acpSessionResult(const acpCall& call, const nlohmann::json& mcpServers)>
      openSession;
  // The model of "session/set_model" and of the usage key, in place of ExecOptions::Model.
  std::optional<std::string> model;
  // Runs the prompt in place of the one request (acpPromptStep::call).
  std::function<acpPromptEnd(acpPromptStep& step)> prompt;
};

// The parts of one ACP run that its backend decides: the member, the test knobs, the hooks and
// the MCP servers the run offers (already translated from ExecOptions::McpConfig).
struct acpRunSpec {
  const acpMember* member = nullptr;
  RunTuning tuning;
  acpRunHooks hooks;
  std::vector<nlohmann::json> mcpServers;
};

// Starts a run of spec's member on the process `process` describes (see StartProcessRun). Its
// start function is replaced by one that also feeds the run's standard error to the run's
// provider-error sniffer. Errors as StartProcessRun's.
base::Result<Session> startACPRun(RunGroup& runs, const Config& cfg, acpRunSpec spec,
                                  ProcessSpec process, const Context& ctx,
                                  const std::string& prompt, const ExecOptions& opts);

// Starts one run of `member` (see the file comment). Errors, with nothing left running:
// `<name> executable not found at "<path>": <cause>`, "<name>: invalid mcp_config: <cause>",
// "<name> stdout pipe: no pipe", "start <name>: <cause>".
base::Result<Session> executeACP(RunGroup& runs, const Config& cfg, const acpMember& member,
                                 const RunTuning& tuning, acpRunHooks hooks, const Context& ctx,
                                 const std::string& prompt, const ExecOptions& opts);

// The message queue of one run with a closed flag: once closed, every message offered is dropped,
// so that a reader still running after the run gave up waiting for it delivers nothing.
//
// Thread-safety: send and close may be called from any thread; they exclude each other.
class traecliMessageStream {
 public:
  // `offer` hands a message to the queue without blocking; `closeQueue` (may be null) closes it.
  traecliMessageStream(std::function<void(Message)> offer, std::function<void()> closeQueue)
      : offer_(std::move(offer)), closeQueue_(std::move(closeQueue)) {}
  // Offers m unless the stream is closed.
  void send(Message m);
  // Marks the stream closed and closes the queue; later calls do nothing.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::function<void(Message)> offer_;
  std::function<void()> closeQueue_;
};

}  // namespace qv::agent::acpdrivers
