// The server's HTTP API of the polling mode.
//
// With a server URL but no WebSocket URL the daemon registers its runtime, sends heartbeats,
// claims dispatches and reports each claimed dispatch's acknowledgement, start, progress and
// outcome as JSON POST requests. HTTPClient makes those requests; the polling loop and the
// progress reporter use it through Client. Nothing here is retried: the loop decides, with
// IsTransient and RetryAfter, whether and when a failed request is made again.
//
// Each answer is read only as far as its route can need: an error page up to 512 bytes, the
// claim answer up to 16 MiB (a bigger one fails at once, before it is buffered), and the answer
// to a report, which nothing reads, hardly at all.
//
// Identifiers are escaped as single path segments (decimal ids are unchanged), so an id taken
// from a server answer cannot change which endpoint is called. No error text holds the base
// URL's query or user information.
//
// Thread-safety: HTTPClient holds no changing state; any number of threads may use one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/dispatch/assignment.h"
#include "task/dispatch/modes.h"

namespace qv::daemon::serverapi {

namespace json = base::json;
using task::dispatch::DispatchAssignment;
using task::dispatch::RunState;

// A key marked "omitted" is left out of the JSON when its value is empty, zero or false.
struct RuntimeRegistration {
  std::string DaemonID;                         // "daemonId", omitted
  std::string ExecutorID;                       // "executorId", omitted
  std::string TenantID;                         // "tenantId", omitted
  std::string AgentID;                          // "agentId", omitted
  std::string HostID;                           // "hostId", omitted
  std::string RuntimeID;                        // "runtimeId", omitted
  std::string Provider;                         // "provider", omitted
  std::string Command;                          // "command", omitted
  std::string Version;                          // "version", omitted
  std::vector<std::string> Models;              // "models", omitted
  std::map<std::string, json::Value> Features;  // "features", omitted
  int64_t MaxConcurrent = 0;                    // "maxConcurrentRuns", omitted
};
constexpr auto FieldsOf(const RuntimeRegistration*) {
  return json::Fields{
      json::Member{"daemonId", &RuntimeRegistration::DaemonID, json::kOmitEmpty},
      json::Member{"executorId", &RuntimeRegistration::ExecutorID, json::kOmitEmpty},
      json::Member{"tenantId", &RuntimeRegistration::TenantID, json::kOmitEmpty},
      json::Member{"agentId", &RuntimeRegistration::AgentID, json::kOmitEmpty},
      json::Member{"hostId", &RuntimeRegistration::HostID, json::kOmitEmpty},
      json::Member{"runtimeId", &RuntimeRegistration::RuntimeID, json::kOmitEmpty},
      json::Member{"provider", &RuntimeRegistration::Provider, json::kOmitEmpty},
      json::Member{"command", &RuntimeRegistration::Command, json::kOmitEmpty},
      json::Member{"version", &RuntimeRegistration::Version, json::kOmitEmpty},
      json::Member{"models", &RuntimeRegistration::Models, json::kOmitEmpty},
      json::Member{"features", &RuntimeRegistration::Features, json::kOmitEmpty},
      json::Member{"maxConcurrentRuns", &RuntimeRegistration::MaxConcurrent, json::kOmitEmpty},
  };
}

struct RuntimeRegistrationResult {
  std::string RuntimeID;  // "runtimeId"
};
constexpr auto FieldsOf(const RuntimeRegistrationResult*) {
  return json::Fields{json::Member{"runtimeId", &RuntimeRegistrationResult::RuntimeID}};
}

struct Heartbeat {
  std::string RuntimeID;   // "runtimeId"
  std::string DaemonID;    // "daemonId", omitted
  std::string ExecutorID;  // "executorId", omitted
  std::string Status;      // "status", omitted
};
constexpr auto FieldsOf(const Heartbeat*) {
  return json::Fields{
      json::Member{"runtimeId", &Heartbeat::RuntimeID},
      json::Member{"daemonId", &Heartbeat::DaemonID, json::kOmitEmpty},
      json::Member{"executorId", &Heartbeat::ExecutorID, json::kOmitEmpty},
      json::Member{"status", &Heartbeat::Status, json::kOmitEmpty},
  };
}

struct ClaimRequest {
  std::string RuntimeID;   // "runtimeId"
  std::string ExecutorID;  // "executorId", omitted
  int64_t Capacity = 0;    // "capacity", omitted
};
constexpr auto FieldsOf(const ClaimRequest*) {
  return json::Fields{
      json::Member{"runtimeId", &ClaimRequest::RuntimeID},
      json::Member{"executorId", &ClaimRequest::ExecutorID, json::kOmitEmpty},
      json::Member{"capacity", &ClaimRequest::Capacity, json::kOmitEmpty},
  };
}

struct Progress {
  std::string DispatchID;                   // "dispatchId"
  RunState State;                           // "state"
  std::string Message;                      // "message", omitted
  std::map<std::string, json::Value> Meta;  // "meta", omitted
};
constexpr auto FieldsOf(const Progress*) {
  return json::Fields{
      json::Member{"dispatchId", &Progress::DispatchID},
      json::Member{"state", &Progress::State},
      json::Member{"message", &Progress::Message, json::kOmitEmpty},
      json::Member{"meta", &Progress::Meta, json::kOmitEmpty},
  };
}

struct DispatchResult {
  DispatchAssignment Assignment;   // "assignment"
  RunState State;                  // "state"
  std::string Summary;             // "summary", omitted
  std::string Error;               // "error", omitted
  std::string FailureCategory;     // "failureCategory", omitted
  std::string FailureScope;        // "failureScope", omitted
  bool Retryable = false;          // "retryable", omitted
  int64_t ArtifactCount = 0;       // "artifactCount", omitted
  std::string LearningDeltaRef;    // "learningDeltaRef", omitted
  std::string HandoffProposalRef;  // "handoffProposalRef", omitted
  std::string ObservabilityRef;    // "observabilityRef", omitted
  int64_t CheckpointSeq = 0;       // "checkpointSeq", omitted
  std::string CheckpointSHA256;    // "checkpointSha256", omitted
};
constexpr auto FieldsOf(const DispatchResult*) {
  return json::Fields{
      json::Member{"assignment", &DispatchResult::Assignment},
      json::Member{"state", &DispatchResult::State},
      json::Member{"summary", &DispatchResult::Summary, json::kOmitEmpty},
      json::Member{"error", &DispatchResult::Error, json::kOmitEmpty},
      json::Member{"failureCategory", &DispatchResult::FailureCategory, json::kOmitEmpty},
      json::Member{"failureScope", &DispatchResult::FailureScope, json::kOmitEmpty},
      json::Member{"retryable", &DispatchResult::Retryable, json::kOmitEmpty},
      json::Member{"artifactCount", &DispatchResult::ArtifactCount, json::kOmitEmpty},
      json::Member{"learningDeltaRef", &DispatchResult::LearningDeltaRef, json::kOmitEmpty},
      json::Member{"handoffProposalRef", &DispatchResult::HandoffProposalRef, json::kOmitEmpty},
      json::Member{"observabilityRef", &DispatchResult::ObservabilityRef, json::kOmitEmpty},
      json::Member{"checkpointSeq", &DispatchResult::CheckpointSeq, json::kOmitEmpty},
      json::Member{"checkpointSha256", &DispatchResult::CheckpointSHA256, json::kOmitEmpty},
  };
}

// The detail of an answer outside 2xx. Its text is the request's error text.
class StatusError : public base::ErrorDetail {
 public:
  StatusError(std::string message, int status, std::string retry_after)
      : message_(std::move(message)), status_(status), retry_after_(std::move(retry_after)) {}
  std::string Message() const override { return message_; }
  int Status() const { return status_; }
  // The answer's Retry-After header as sent; empty when it had none.
  const std::string& RetryAfter() const { return retry_after_; }

 private:
  std::string message_;
  int status_;
  std::string retry_after_;
};

// True when a request that failed with err may well succeed if made again: it got no answer (a
// connection failure or a time-out) or one of 408, 429 and 5xx. False for other statuses, which
// the server means for good, for a request refused before it was sent and for the end of the
// caller's context.
bool IsTransient(const Error& err);

// How long, from now, the server asked through Retry-After (seconds or an HTTP date) to wait
// before the next request; zero when err holds no such answer.
base::Duration RetryAfter(const Error& err, base::TimePoint now);

// The operations of the polling mode. Every call takes the caller's context first; errors are
// returned, never thrown.
class Client {
 public:
  virtual ~Client() = default;
  virtual Status AckDispatch(const Context& ctx, const DispatchAssignment& a) = 0;
  virtual Status CancelDispatch(const Context& ctx, const DispatchResult& r) = 0;
  // The claimed assignment, or nullopt when the server has none.
  virtual Result<std::optional<DispatchAssignment>> ClaimDispatch(const Context& ctx,
                                                                  const ClaimRequest& req) = 0;
  virtual Status CompleteDispatch(const Context& ctx, const DispatchResult& r) = 0;
  virtual Status FailDispatch(const Context& ctx, const DispatchResult& r) = 0;
  virtual Status Heartbeat(const Context& ctx, const serverapi::Heartbeat& hb) = 0;
  virtual Result<RuntimeRegistrationResult> RegisterRuntime(const Context& ctx,
                                                            const RuntimeRegistration& reg) = 0;
  virtual Status ReportDispatchProgress(const Context& ctx, const Progress& p) = 0;
  virtual Status StartDispatch(const Context& ctx, const DispatchAssignment& a) = 0;
};

// Client over HTTP. Errors: "server base URL is required" (empty BaseURL), "runtimeId is
// required" / "dispatchId is required" (before any request), the transport's error unchanged
// (a claim answer over its limit included), "decode response: <cause>", and "POST <path>
// returned <status>: <first 512 bytes of the answer, trimmed>" with a StatusError.
class HTTPClient : public Client {
 public:
  // The server's base URL; each request goes to it followed by the operation's path. The daemon
  // gives the configured server URL with every trailing "/" removed.
  std::string BaseURL;
  // Limit of each request; zero means none. The daemon uses 30 s.
  base::Duration Timeout{0};

  Status AckDispatch(const Context& ctx, const DispatchAssignment& a) override;
  Status CancelDispatch(const Context& ctx, const DispatchResult& r) override;
  Result<std::optional<DispatchAssignment>> ClaimDispatch(const Context& ctx,
                                                          const ClaimRequest& req) override;
  Status CompleteDispatch(const Context& ctx, const DispatchResult& r) override;
  Status FailDispatch(const Context& ctx, const DispatchResult& r) override;
  Status Heartbeat(const Context& ctx, const serverapi::Heartbeat& hb) override;
  Result<RuntimeRegistrationResult> RegisterRuntime(const Context& ctx,
                                                    const RuntimeRegistration& reg) override;
  Status ReportDispatchProgress(const Context& ctx, const Progress& p) override;
  Status StartDispatch(const Context& ctx, const DispatchAssignment& a) override;

 private:
  // POSTs body to BaseURL + path; the 2xx answer body (empty for 204) goes to *answer when given.
  // An answer over max_answer bytes fails the request.
  Status PostJSON(const Context& ctx, const std::string& path, const json::OrderedValue& body,
                  std::optional<std::string>* answer, int64_t max_answer) const;
  Status PostDispatch(const Context& ctx, const std::string& dispatch_id, std::string_view action,
                      const json::OrderedValue& body) const;
};

}  // namespace qv::daemon::serverapi
