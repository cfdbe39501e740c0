// The daemon's end of one codex app-server run: JSON-RPC 2.0, one compact JSON object per line on
// the tool's standard input and output.
//
// codexClient numbers and sends the driver's requests (ids from 1) and hands each waiting caller
// its reply, answers the requests the tool sends itself (approvals, permissions, MCP
// elicitations: a run never asks a person), turns the tool's notifications into Messages,
// activity texts and the end of the turn, and keeps the run's shared state: thread and turn ids,
// the turn's first error, token usage and the tool calls in flight.
//
// The client starts no process and owns no thread. The driver sets the thread id before the
// turn starts and the callbacks before the first line; one reader task hands every trimmed,
// non-empty output line to handleLine and calls markProcessExited when the output ends.
//
// Threads: request, notify, the turn, error, usage and in-flight accessors may be called from any
// thread; handleLine only from the reader task. Every callback runs on the reader task, in line
// order, with no lock of the client held, and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "agent/backend.h"

namespace qv::agent::codex {

// Every end of the codex process: the plain end of its output, or wrapped with the read error.
inline constexpr base::Sentinel kErrCodexProcessExited{"codex process exited"};

// One delivered reply: the raw "result" text, or an error.
struct codexRPCResult {
  std::string result;
  std::optional<base::Error> err;
};

// One request awaiting its reply; the queue receives exactly one value.
struct codexPendingRPC {
  base::Chan<codexRPCResult> ch{1};
  std::string method;
};

// Token figures of one "thread/tokenUsage/updated" breakdown.
struct codexTokenBreakdown {
  int64_t inputTokens = 0;
  int64_t cachedInputTokens = 0;
  int64_t cacheWriteInputTokens = 0;
  int64_t outputTokens = 0;
};

// Writes one whole line to the tool's standard input.
using CodexStdinWriter = std::function<base::Status(std::string_view)>;

class codexClient {
 public:
  // clock times the tool calls in flight; null: the real clock.
  codexClient(Config cfg, CodexStdinWriter stdinWriter, base::Clock* clock = nullptr);
  codexClient(const codexClient&) = delete;
  codexClient& operator=(const codexClient&) = delete;

  // ---- Set by the driver ----
  std::function<void(Message)> onMessage;
  std::function<void(const std::string&)> onSemanticActivity;
  std::function<void(bool interrupted)> onTurnDone;

  // ---- Sending ----
  // Sends one request and waits for its reply, the end of the process or the end of ctx.
  // Errors: the context's, the process's exit error, "write <method>: <cause>", and for an error
  // reply "<method>: <message> (code=<code>)".
  base::Result<std::string> request(const Context& ctx, const std::string& method,
                                    base::json::Value params = nullptr);
  void notify(const std::string& method);
  void respond(const base::json::Value& id, base::json::Value result);
  void respondError(const base::json::Value& id, int64_t code, const std::string& message);
  base::Status writeLine(std::string_view line);

  // ---- Process end ----
  // Records the first exit error (none: kErrCodexProcessExited), fails every pending request and
  // refuses later ones.
  void markProcessExited(std::optional<base::Error> err = std::nullopt);
  std::optional<base::Error> getProcessErr() const;
  // Closed once the process is marked as exited.
  const base::Chan<bool>& processDone() const { return process_done_; }

  // ---- Input (reader task only) ----
  void handleLine(std::string_view line);

  // ---- Shared state ----
  void setTurnError(const std::string& text);
  std::string getTurnError() const;
  void setTurnID(const std::string& id);
  std::string getTurnID() const;
  // The run's thread, set by the driver once the thread is open; notifications of other threads
  // are dropped from then on.
  void setThreadID(const std::string& id);
  std::string getThreadID() const;
  void markToolStarted(const std::string& id);
  void markToolFinished(const std::string& id);
  // (any call in flight, age of the oldest).
  std::pair<bool, base::Duration> inFlightToolState() const;
  // The usage of the run: from "thread/tokenUsage/updated" when such notifications of this
  // thread's turn were seen, else the sum of the completion reports.
  TokenUsage usage() const;
  // True when the usage came from "thread/tokenUsage/updated".
  bool usageFromTokenUpdates() const;

  // ---- Thread start and steering ----
  struct threadOpened {
    std::string id;
    std::string path;  // the answer's "thread"."path", when given
    bool resumed = false;
  };
  // Fork, resume or start the run's thread with the fallbacks between them.
  base::Result<threadOpened> startOrResumeThread(const Context& ctx,
                                                 const base::log::Logger& logger,
                                                 const ExecOptions& opts);
  void trySetThreadName(const Context& ctx, const std::string& threadID, const std::string& name,
                        const base::log::Logger& logger);
  base::Status steerTurn(const Context& ctx, const std::string& threadID, const std::string& turnID,
                         const std::string& text);

 private:
  void handleResponse(const base::json::Value& msg);
  void handleServerRequest(const base::json::Value& msg);
  void handleNotification(const base::json::Value& msg);
  // An "item/" notification without an item, read in one pass.
  void handleItemDelta(const std::string& method, const std::string& thread);
  void handleEvent(const base::json::Value& event);
  void handleRawNotification(const std::string& method, const base::json::Value& params);
  void handleItemNotification(const std::string& method, const base::json::Value& params);
  void handleTokenUsageUpdated(const base::json::Value& params);
  void extractUsageFromMap(const base::json::Value& obj);
  void emit(Message m);
  void activity(const std::string& text);
  void turnDone(bool interrupted);

  Config cfg_;
  CodexStdinWriter stdin_;
  base::Clock& clock_;
  std::mutex write_mu_;

  mutable std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, codexPendingRPC> pending_;
  base::Chan<bool> process_done_{1};
  std::optional<base::Error> process_err_;

  mutable std::shared_mutex turn_mu_;  // guards turn_id_ and thread_id_
  std::string turn_id_;
  std::string thread_id_;

  // Reader task only.
  std::string notification_protocol_ = "unknown";
  bool turn_started_ = false;
  std::set<std::string> completed_turn_ids_;

  mutable std::mutex usage_mu_;
  TokenUsage usage_;
  bool token_updates_seen_ = false;
  codexTokenBreakdown token_baseline_;
  codexTokenBreakdown token_latest_;

  mutable std::mutex turn_error_mu_;
  std::string turn_error_;

  mutable std::mutex in_flight_mu_;
  std::map<std::string, base::TimePoint> in_flight_;
};

// True for the process's exit error (wrapped or not) and for a failed write of a request.
bool isCodexTransportError(const std::optional<base::Error>& err);

// The answer to "item/permissions/requestApproval": "fileSystem" and "network" granted as asked
// (nulls left out), everything else dropped (logged), scope "turn".
base::json::Value codexPermissionsApprovalResponse(const base::json::Value* params,
                                                   const base::log::Logger* logger);

// "<method>:<type or unknown>[:<id>]".
std::string describeCodexItemProgressActivity(const std::string& method, const std::string& type,
                                              const std::string& id);

// The "turn"."id" / "thread"."id" text of a reply; empty when absent.
std::string extractCodexTurnID(std::string_view raw);
std::string extractThreadID(std::string_view raw);
// Sets "effort" (turn requests, which hold "input") or "config"."model_reasoning_effort".
void applyCodexReasoningEffort(base::json::Value& params, const std::string& level);
// PermissionMode, trimmed, is empty or "full_access_unattended".
bool codexRunsUnattended(const ExecOptions& opts);

}  // namespace qv::agent::codex
