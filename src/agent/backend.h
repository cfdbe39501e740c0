// The contract every agent backend implements.
//
// A backend wraps one coding-agent command-line tool. Execute starts the tool for one prompt and
// hands back at once a Session made of two queues: Messages streams what the tool does while it
// runs, Result carries exactly one final outcome. Both queues are owned and closed by the backend.
//
// Consumer protocol:
//   1. Call Execute. An error means nothing runs (no process, no temporary file).
//   2. Read Messages on a task of its own while waiting for the one value on Result. Result
//      receives its value before either queue is closed; then both are closed.
//   3. A consumer that stops reading Messages loses messages but never blocks the backend
//      (messages are dropped when the queue is full). The result is never dropped.
//   4. Cancelling the context given to Execute ends the run; its Result still arrives, with status
//      "aborted" (or "timeout" when the run's deadline passed).
//
// Thread-safety: a Backend is immutable after New and may serve any number of concurrent runs.
// Destroying a backend cancels the runs it still has going and waits for their tasks; their
// results are still delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace qv::agent {

// Kind of a streamed event.
using MessageType = std::string;
inline constexpr std::string_view kMessageText = "text";
inline constexpr std::string_view kMessageThinking = "thinking";
inline constexpr std::string_view kMessageToolUse = "tool-use";
inline constexpr std::string_view kMessageToolResult = "tool-result";
inline constexpr std::string_view kMessageStatus = "status";
inline constexpr std::string_view kMessageLog = "log";
inline constexpr std::string_view kMessageError = "error";

// Statuses of a Result; no other value is produced.
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusTimeout = "timeout";
inline constexpr std::string_view kStatusAborted = "aborted";

// Capacities of the two session queues.
inline constexpr size_t kMessageQueueCapacity = 256;
inline constexpr size_t kResultQueueCapacity = 1;

// Token counts of one model.
struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// One streamed event of a run.
struct Message {
  MessageType Type;
  std::string Content;  // text of a text, thinking, log or error event
  std::string Tool;     // tool name of a tool-use (and of a tool-result where reported)
  std::string CallID;   // links a tool-result to its tool-use
  // Arguments of a tool-use: a JSON object, or null when there are none. Never nested deeper than
  // base::json's parse limit (every backend reads tool output through it), so that copying and
  // writing it cannot exhaust the stack.
  nlohmann::json Input;
  std::string Output;     // result text of a tool-result
  std::string Status;     // status of a status event or of a tool-result
  std::string Level;      // level of a log event as the tool wrote it
  std::string SessionID;  // the tool's session id where the event carries one
};

// The outcome of a run.
struct Result {
  std::string Status;  // "completed", "failed", "timeout" or "aborted"
  std::string Output;  // the agent's final answer
  std::string Error;   // failure text; as a rule empty when completed
  int64_t DurationMs = 0;
  std::string SessionID;                    // session to resume later; empty when none is known
  std::map<std::string, TokenUsage> Usage;  // token counts per model id
};

// One item of mid-run user guidance. Ack is called with "APPLIED" and an empty message once the
// guidance reached the running turn, or "FAILED" and the failure's text.
struct Guidance {
  int64_t ID = 0;
  std::string Content;
  std::function<void(const std::string& status, const std::string& message)> Ack;
};

// Options of one run (a value record).
struct ExecOptions {
  std::string Cwd;            // working directory; empty: the daemon's own
  std::string Model;          // model id; also the fallback key for token usage
  std::string SystemPrompt;   // appended to the tool's system prompt
  std::string ThreadName;     // display name of the conversation
  int MaxTurns = 0;           // applies when greater than 0
  base::Duration Timeout{0};  // limit of the whole run; 0 or less: none
  base::Duration SemanticInactivityTimeout{0};
  std::string ResumeSessionID;
  bool ForkSession = false;
  std::vector<std::string> ExtraArgs;   // added by the system; filtered
  std::vector<std::string> CustomArgs;  // from the assignment; filtered
  std::string McpConfig;                // raw MCP configuration document; empty: none
  bool KeepStdinOpenForControlRequests = false;
  std::string ThinkingLevel;
  std::string PermissionMode;
  std::string VuzodaveMode;
  std::optional<base::Chan<agent::Guidance>> Guidance;  // mid-run guidance; absent: none
  std::string ProcessReuseKey;
  std::string ProcessReuseFingerprint;
  base::Duration ProcessReuseIdleTTL{0};
  std::map<std::string, std::string> Env;
};

// The two streams of a running tool. The backend is the only sender on both.
struct Session {
  base::Chan<Message> Messages{kMessageQueueCapacity};
  base::Chan<agent::Result> Result{kResultQueueCapacity};
};

// Fixed configuration of one backend.
struct Config {
  std::string ExecutablePath;              // empty: the backend's default command
  std::map<std::string, std::string> Env;  // laid over the daemon's environment
  base::log::Logger Logger;  // a default-constructed logger logs to the process default
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts one run. An error means that nothing runs; a Session means that the process runs and
  // will deliver exactly one Result. Never throws.
  virtual base::Result<Session> Execute(const Context& ctx, const std::string& prompt,
                                        const ExecOptions& opts) = 0;
};

// Builds the backend of a provider id (exact match, case-sensitive, no trimming). Defined in
// factory.cc, the one file that knows every backend, so that this contract stays below them. A null
// logger is left default-constructed, which logs to the process default logger. Starts nothing and
// touches no file. Unknown ids fail with `unknown agent type: "<id>" (supported: ...)`.
base::Result<std::shared_ptr<Backend>> New(const std::string& agent_type,
                                           const std::string& executable_path,
                                           std::map<std::string, std::string> env,
                                           base::log::Logger logger = {});

// The cancellation context of one run: a deadline `timeout` from now (on `clock`) when it is
// positive, else cancel-only. The caller calls the cancel function on every way out.
std::pair<Context, CancelFunc> RunContext(const Context& parent, base::Duration timeout,
                                          base::Clock& clock = base::RealClock());

}  // namespace qv::agent
