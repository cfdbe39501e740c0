// The daemon's end of one codex app-server run: JSON-RPC 2.0, one compact JSON object per line on
// the tool's standard input and output.
//
// CodexClient numbers and sends the driver's requests (ids from 1) and hands each waiting caller
// its reply, answers the requests the tool sends itself (approvals, permissions, MCP
// elicitations: a run never asks a person), turns the tool's notifications into Messages,
// activity texts and the end of the turn, and keeps the run's shared state: thread and turn ids,
// the turn's first error, token usage and the tool calls in flight.
//
// The client starts no process and owns no thread. The driver sets the thread id before the
// turn starts and the callbacks before the first line; one reader task hands every trimmed,
// non-empty output line to HandleLine and calls MarkProcessExited when the output ends.
//
// Threads: request, notify, the turn, error, usage and in-flight accessors may be called from any
// thread; HandleLine only from the reader task. Every callback runs on the reader task, in line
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
#include "agent/rpc.h"

namespace qv::agent::codex {

// Every end of the codex process: the plain end of its output, or wrapped with the read error.
inline constexpr base::Sentinel kErrCodexProcessExited{"codex process exited"};

// Token figures of one "thread/tokenUsage/updated" breakdown.
struct CodexTokenBreakdown {
  int64_t InputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
  int64_t OutputTokens = 0;
};

class CodexClient {
 public:
  // clock times the tool calls in flight; null: the real clock.
  CodexClient(Config cfg, StdinWriter stdin_writer, base::Clock* clock = nullptr);
  CodexClient(const CodexClient&) = delete;
  CodexClient& operator=(const CodexClient&) = delete;

  // ---- Set by the driver ----
  std::function<void(Message)> OnMessage;
  std::function<void(const std::string&)> OnSemanticActivity;
  std::function<void(bool interrupted)> OnTurnDone;

  // ---- Sending ----
  // Sends one request and waits for its reply, the end of the process or the end of ctx.
  // Errors: the context's, the process's exit error, "write <method>: <cause>", and for an error
  // reply "<method>: <message> (code=<code>)".
  base::Result<std::string> Request(const Context& ctx, const std::string& method,
                                    base::json::Value params = nullptr);
  void Notify(const std::string& method);
  void Respond(const base::json::Value& id, base::json::Value result);
  void RespondError(const base::json::Value& id, int64_t code, const std::string& message);
  base::Status WriteLine(std::string_view line);

  // ---- Process end ----
  // Records the first exit error (none: kErrCodexProcessExited), fails every pending request and
  // refuses later ones.
  void MarkProcessExited(std::optional<base::Error> err = std::nullopt);
  std::optional<base::Error> GetProcessErr() const;
  // Closed once the process is marked as exited.
  const base::Chan<bool>& ProcessDone() const { return process_done_; }

  // ---- Input (reader task only) ----
  void HandleLine(std::string_view line);

  // ---- Shared state ----
  void SetTurnError(const std::string& text);
  std::string GetTurnError() const;
  void SetTurnID(const std::string& id);
  std::string GetTurnID() const;
  // The run's thread, set by the driver once the thread is open; notifications of other threads
  // are dropped from then on.
  void SetThreadID(const std::string& id);
  std::string GetThreadID() const;
  void MarkToolStarted(const std::string& id);
  void MarkToolFinished(const std::string& id);
  // (any call in flight, age of the oldest).
  std::pair<bool, base::Duration> InFlightToolState() const;
  // The usage of the run: from "thread/tokenUsage/updated" when such notifications of this
  // thread's turn were seen, else the sum of the completion reports.
  TokenUsage Usage() const;
  // True when the usage came from "thread/tokenUsage/updated".
  bool UsageFromTokenUpdates() const;

  // ---- Thread start and steering ----
  struct ThreadOpened {
    std::string Id;
    std::string Path;  // the answer's "thread"."path", when given
    bool Resumed = false;
  };
  // Fork, resume or start the run's thread with the fallbacks between them.
  base::Result<ThreadOpened> StartOrResumeThread(const Context& ctx,
                                                 const base::log::Logger& logger,
                                                 const ExecOptions& opts);
  void TrySetThreadName(const Context& ctx, const std::string& thread_id, const std::string& name,
                        const base::log::Logger& logger);
  base::Status SteerTurn(const Context& ctx, const std::string& thread_id,
                         const std::string& turn_id, const std::string& text);

 private:
  void HandleResponse(const base::json::Value& msg);
  void HandleServerRequest(const base::json::Value& msg);
  void HandleNotification(const base::json::Value& msg);
  // An "item/" notification without an item, read in one pass.
  void HandleItemDelta(const std::string& method, const std::string& thread);
  void HandleEvent(const base::json::Value& event);
  void HandleRawNotification(const std::string& method, const base::json::Value& params);
  void HandleItemNotification(const std::string& method, const base::json::Value& params);
  void HandleTokenUsageUpdated(const base::json::Value& params);
  void ExtractUsageFromMap(const base::json::Value& obj);
  void Emit(Message m);
  void Activity(const std::string& text);
  void TurnDone(bool interrupted);

  Config cfg_;
  StdinWriter stdin_writer_;
  base::Clock& clock_;
  std::mutex write_mu_;

  mutable std::mutex mu_;  // guards pending_ and process_err_
  PendingRPCTable pending_{/*first_id=*/1};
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
  CodexTokenBreakdown token_baseline_;
  CodexTokenBreakdown token_latest_;

  mutable std::mutex turn_error_mu_;
  std::string turn_error_;

  mutable std::mutex in_flight_mu_;
  std::map<std::string, base::TimePoint> in_flight_;
};

// True for the process's exit error (wrapped or not) and for a failed write of a request.
bool IsCodexTransportError(const std::optional<base::Error>& err);

// The answer to "item/permissions/requestApproval": "fileSystem" and "network" granted as asked
// (nulls left out), everything else dropped (logged), scope "turn".
base::json::Value CodexPermissionsApprovalResponse(const base::json::Value* params,
                                                   const base::log::Logger* logger);

// "<method>:<type or unknown>[:<id>]".
std::string DescribeCodexItemProgressActivity(const std::string& method, const std::string& type,
                                              const std::string& id);

// The "turn"."id" / "thread"."id" text of a reply; empty when absent.
std::string ExtractCodexTurnID(std::string_view raw);
std::string ExtractThreadID(std::string_view raw);
// Sets "effort" (turn requests, which hold "input") or "config"."model_reasoning_effort".
void ApplyCodexReasoningEffort(base::json::Value& params, const std::string& level);
// PermissionMode, trimmed, is empty or "full_access_unattended".
bool CodexRunsUnattended(const ExecOptions& opts);

}  // namespace qv::agent::codex
