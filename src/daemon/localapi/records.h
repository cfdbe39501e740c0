// The JSON records of the local HTTP API.
//
// Written keys follow the field order; a key marked "omitted" is left out when its value is empty,
// zero or false. Request records are read leniently: undeclared keys are ignored, names match
// ignoring case after an exact match, and a member of the wrong JSON type fails the record.
//
// Only the answers have encoders and only the requests decoders.
//
// Thread-safety: plain values; the functions here are pure and reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/dispatch/modes.h"

namespace qv::daemon::localapi {

namespace json = base::json;
using task::dispatch::RunState;

struct Health {
  std::string Status;
  std::string InstanceID;     // "instanceId", omitted
  std::string DaemonVersion;  // omitted
  std::string UpdateState;    // omitted
  std::string UpdateTarget;   // omitted
  std::string UpdateError;    // omitted
};

struct RuntimeInfo {
  std::string ID;
  std::string Provider;
  bool Available = false;
  std::string Version;  // omitted
  std::string Error;    // omitted
};

struct DispatchSummary {
  std::string DispatchID;
  RunState State;
  int64_t Attempt = 0;    // omitted
  std::string RuntimeID;  // omitted
};

struct DispatchDetail {
  std::string DispatchID;
  RunState State;
  int64_t Attempt = 0;    // always written
  std::string RuntimeID;  // omitted
};

struct ArtifactSummary {
  std::string Path;
  std::string Kind;
  std::string SHA256;     // omitted
  int64_t SizeBytes = 0;  // omitted
};

struct AgentEvent {
  std::string Type;
  std::string Message;  // omitted
};

struct SubagentEvent {
  std::string SubagentID;
  std::string Name;    // omitted
  std::string Prompt;  // omitted
};

struct CommentRequest {
  std::string ContentMd;  // Markdown
};

struct WorkitemStatusRequest {
  std::string Status;
};

struct HandoffRequest {
  std::string NextRole;
  std::string Reason;
};

struct CancelRequest {
  std::string Reason;  // omitted
};

struct RepoCheckoutSpec {
  std::string Ref;     // omitted
  std::string Mode;    // omitted
  std::string Branch;  // omitted
};

struct RepoCheckoutRequest {
  std::string RepoID;
  std::string Reason;  // omitted
  RepoCheckoutSpec Checkout;
};

struct RepoCheckoutResult {
  std::string RepoID;
  std::string Path;
  std::string Commit;  // omitted
  std::string Branch;  // omitted
};

json::OrderedValue Encode(const Health& v);
json::OrderedValue Encode(const RuntimeInfo& v);
json::OrderedValue Encode(const DispatchSummary& v);
json::OrderedValue Encode(const DispatchDetail& v);
json::OrderedValue Encode(const ArtifactSummary& v);
json::OrderedValue Encode(const RepoCheckoutResult& v);

Status Decode(const json::Value& v, AgentEvent& out);
Status Decode(const json::Value& v, SubagentEvent& out);
Status Decode(const json::Value& v, CommentRequest& out);
Status Decode(const json::Value& v, WorkitemStatusRequest& out);
Status Decode(const json::Value& v, HandoffRequest& out);
Status Decode(const json::Value& v, CancelRequest& out);
Status Decode(const json::Value& v, RepoCheckoutSpec& out);
Status Decode(const json::Value& v, RepoCheckoutRequest& out);
// The requests forwarded to the server as they were read (see json::Fields).
void Encode(json::Writer& w, const CommentRequest& v);
void Encode(json::Writer& w, const WorkitemStatusRequest& v);

}  // namespace qv::daemon::localapi
