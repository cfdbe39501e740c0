// The Agent Client Protocol client shared by every ACP driver.
//
// ACPClient is a JSON-RPC 2.0 peer speaking to an agent tool over its standard input and
// output, one compact JSON object per line. It sends the driver's requests and matches their
// replies, answers the requests the agent sends (permission requests are approved for the
// session, everything else is refused as an unknown method), and turns session notifications into
// Messages, prompt outcomes and token usage for the driver's callbacks.
//
// The client starts no process and owns no thread. A driver:
//   1. fills cfg, StdinWriter and the callbacks before the first line is handled;
//   2. runs one reader task that splits the tool's standard output into lines (up to 10 MiB),
//      trims them, skips blank ones and passes every other line to HandleLine, in order;
//   3. calls CloseAllPending with "<tool> process exited" when the output ends;
//   4. issues its requests ("initialize", a session request, optionally "session/set_model",
//      then "session/prompt"), each after the previous one returned.
//
// Threads: Request, HasPendingTools, Usage, UpdateUsage and ResetPendingTools may be called from
// any thread; HandleLine only from the one reader task. Every callback runs on the reader task,
// synchronously, in line order and with no lock of the client held: a callback that blocks holds
// back every reply, so callbacks must hand their data on without waiting, and must not capture
// anything that dies before the reader task has stopped calling HandleLine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "agent/acp/raw_json.h"
#include "agent/backend.h"
#include "agent/rpc.h"

namespace qv::agent::acp {

// The error of a reply carrying an "error" member.
struct AcpRPCError {
  std::string Method;  // the method of the request that failed
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // the error data as text; empty when absent or null

  // "<method>: <message> (code=<code>, data=<data>)", or without ", data=..." when Data is empty.
  std::string Text() const;
};

// Carries an AcpRPCError in an Error chain; find it with AsACPRPCError.
class AcpRPCErrorDetail : public base::ErrorDetail {
 public:
  explicit AcpRPCErrorDetail(AcpRPCError e) : Rpc(std::move(e)) {}
  std::string Message() const override { return Rpc.Text(); }
  AcpRPCError Rpc;
};

// An Error holding e.
base::Error NewACPRPCError(AcpRPCError e);
// The AcpRPCError anywhere in err's chain, or nullptr.
const AcpRPCError* AsACPRPCError(const base::Error& err);

// Which of the four token counts a usage object carried (under any of the count's names).
struct AcpUsagePresence {
  bool InputTokens = false;
  bool OutputTokens = false;
  bool CacheReadTokens = false;
  bool CacheWriteTokens = false;

  friend bool operator==(const AcpUsagePresence&, const AcpUsagePresence&) = default;
};

// The outcome of one prompt, from the reply to "session/prompt" or from a "turn_end" update. One
// prompt can report both; drivers keep the first.
struct ACPPromptResult {
  std::string StopReason;  // as sent; "cancelled" means the turn was aborted
  TokenUsage Usage;        // zero where absent
  AcpUsagePresence UsagePresence;
};

// A tool call in flight, keyed by its "toolCallId".
struct PendingToolCall {
  std::string ToolName;
  nlohmann::json Input;  // the call's input (an object) once known; null while unknown
  std::string ArgsText;  // argument text from the call's content while no input is known
  bool Emitted = false;  // the "tool-use" message has been sent
  std::string SessionID;
};

class ACPClient {
 public:
  ACPClient() = default;
  ACPClient(const ACPClient&) = delete;
  ACPClient& operator=(const ACPClient&) = delete;

  // ---- Filled by the driver before the first line is handled ----

  Config Cfg;                      // only its Logger is used
  agent::StdinWriter StdinWriter;  // the agent's standard input
  std::string SessionID;           // recorded and read back by the driver; never read by the client
  // Messages built from notifications (answer and reasoning chunks, tool uses and results),
  // handed over by rvalue so that a message is moved once per hop on the way to the run's queue.
  std::function<void(Message&&)> OnMessage;
  // The outcome of a prompt. For a reply to "session/prompt" it runs before request returns.
  std::function<void(const ACPPromptResult&)> OnPromptDone;
  // Told of every accepted notification of a known kind.
  std::function<void(const std::string& kind)> OnActivity;
  // Gate: a notification for which it answers false is dropped (its kind may be empty).
  std::function<bool(const std::string& kind)> AcceptNotification;

  // ---- Transport ----

  // Sends a request and waits for its reply. Returns the raw text of the reply's "result", or:
  // an AcpRPCError for an error reply; "write <method>: <cause>" when the line cannot be written;
  // the error given to CloseAllPending when the agent's output ended first; the context's error
  // when ctx ends first (nothing is sent to the agent then, and a later reply is dropped).
  // Requests are numbered 0, 1, 2, ... per client. Thread-safe.
  base::Result<std::string> Request(const Context& ctx, const std::string& method,
                                    const nlohmann::json& params);

  // Writes one complete line (newline included) in one call, never interleaved with another.
  base::Status WriteLine(std::string_view line);

  // Ends every waiting request with err. The client stays usable: later requests are written and
  // wait as usual.
  void CloseAllPending(const base::Error& err);

  // Handles one line of the agent's output: a reply, a request from the agent or a notification.
  // Lines that are not JSON objects are ignored. Reader task only.
  void HandleLine(std::string_view line);

  // ---- Token usage and tool calls ----

  // True while any tool call is tracked. Thread-safe.
  bool HasPendingTools() const;
  // Empties the tool-call table (a warm process does this at the start of each turn).
  void ResetPendingTools();

  // The token counts gathered from usage notifications so far.
  TokenUsage Usage() const;
  // Runs fn on the counts under the usage lock (drivers fold in prompt outcomes, or zero them).
  void UpdateUsage(const std::function<void(TokenUsage&)>& fn);

 private:
  // Each line is parsed once: `doc` is the whole line decoded, `members` its top-level members
  // as written (for the values handed on verbatim).
  void HandleResponse(const std::vector<internal::RawMember>& members, const nlohmann::json& doc);
  void HandleAgentRequest(const nlohmann::json& doc);

  // Notifications.
  void HandleNotification(const std::vector<internal::RawMember>& members,
                          const nlohmann::json& doc);
  void ExtractPromptResult(std::string_view raw);
  // A text or thought chunk; `decoded` is the payload already decoded, or null.
  void HandleChunk(std::string_view payload, const nlohmann::json* decoded,
                   const std::string& session_id, std::string_view type);
  void HandleUsageUpdate(std::string_view payload);

  // Tool calls.
  void HandleToolCallStart(std::string_view payload, const std::string& session_id);
  void HandleToolCallUpdate(std::string_view payload, const std::string& session_id);
  void TrackTool(const std::string& call_id, std::shared_ptr<PendingToolCall> call);
  std::shared_ptr<PendingToolCall> GetPendingTool(const std::string& call_id);
  std::shared_ptr<PendingToolCall> TakePendingTool(const std::string& call_id);
  void EmitDeferredToolUse(const std::shared_ptr<PendingToolCall>& call, const std::string& call_id,
                           const std::string& title, const std::string& kind,
                           const nlohmann::json& input, const std::string& session_id);

  std::mutex write_mu_;

  std::mutex mu_;                            // guards pending_
  PendingRPCTable pending_{/*first_id=*/0};  // requests are numbered from 0

  mutable std::mutex tool_mu_;  // guards pending_tools_ (not the calls' fields)
  std::map<std::string, std::shared_ptr<PendingToolCall>> pending_tools_;

  mutable std::mutex usage_mu_;  // guards usage
  TokenUsage usage_;
};

// True when err's chain holds an AcpRPCError with code -32603 or -32602 whose message and data
// say that the session is unknown. Drivers then leave the session id out of their result so that
// the next attempt opens a fresh session.
bool IsACPSessionNotFound(const base::Error& err);

// The session id a resume or load request settled on: the result's "sessionId" when not empty
// (with true when it differs from `requested`), else `requested` and false.
std::pair<std::string, bool> ResolveResumedSessionID(const std::string& requested,
                                                     std::string_view raw_result);

// The agent's current model id from the result of a session request (models.currentModelId,
// models.current_model_id, currentModelId, current_model_id: the first that is not blank,
// trimmed); empty when none is or the result does not decode.
std::string ExtractACPCurrentModelID(std::string_view raw_result);

}  // namespace qv::agent::acp
