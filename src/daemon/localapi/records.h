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

// Answer of StateProvider::Health. Inside this struct the name Status means the string member, not
// the Status type that the interfaces return.
struct Health {
  std::string Status;
  std::string InstanceID;     // "instanceId", omitted
  std::string DaemonVersion;  // omitted
  std::string UpdateState;    // omitted
  std::string UpdateTarget;   // omitted
  std::string UpdateError;    // omitted
};
// The parameter is unnamed and never read: its pointer type alone picks the overload, so the table
// can be had without a Health object. A member added to the struct stays out of the JSON until a
// Member entry names it here. With Status "ok" and the other strings empty, the answer is
// {"status":"ok"}.
constexpr auto FieldsOf(const Health*) {
  return base::json::Fields{
      base::json::Member{"status", &Health::Status},
      base::json::Member{"instanceId", &Health::InstanceID, base::json::kOmitEmpty},
      base::json::Member{"daemonVersion", &Health::DaemonVersion, base::json::kOmitEmpty},
      base::json::Member{"updateState", &Health::UpdateState, base::json::kOmitEmpty},
      base::json::Member{"updateTarget", &Health::UpdateTarget, base::json::kOmitEmpty},
      base::json::Member{"updateError", &Health::UpdateError, base::json::kOmitEmpty},
  };
}

struct RuntimeInfo {
  std::string ID;
  std::string Provider;
  // Starts as false and has no kOmitEmpty in the table below, so an unavailable runtime is written
  // with "available":false instead of lacking the key.
  bool Available = false;
  std::string Version;  // omitted
  std::string Error;    // omitted
};
constexpr auto FieldsOf(const RuntimeInfo*) {
  return base::json::Fields{
      base::json::Member{"id", &RuntimeInfo::ID},
      base::json::Member{"provider", &RuntimeInfo::Provider},
      base::json::Member{"available", &RuntimeInfo::Available},
      base::json::Member{"version", &RuntimeInfo::Version, base::json::kOmitEmpty},
      base::json::Member{"error", &RuntimeInfo::Error, base::json::kOmitEmpty},
  };
}

struct DispatchSummary {
  std::string DispatchID;
  RunState State;
  int64_t Attempt = 0;    // omitted
  std::string RuntimeID;  // omitted
};
// The omit flag on attempt drops a zero: with Attempt 0 and an empty RuntimeID a list entry holds
// just dispatchId and state, while Attempt 2 adds "attempt":2. A client has to read a missing
// attempt as 0.
constexpr auto FieldsOf(const DispatchSummary*) {
  return base::json::Fields{
      base::json::Member{"dispatchId", &DispatchSummary::DispatchID},
      base::json::Member{"state", &DispatchSummary::State},
      base::json::Member{"attempt", &DispatchSummary::Attempt, base::json::kOmitEmpty},
      base::json::Member{"runtimeId", &DispatchSummary::RuntimeID, base::json::kOmitEmpty},
  };
}

// Has the same members as DispatchSummary but stays a type of its own, because the field table is
// chosen by type and the two treat a zero attempt differently.
struct DispatchDetail {
  std::string DispatchID;
  RunState State;
  int64_t Attempt = 0;    // always written
  std::string RuntimeID;  // omitted
};
// No omit flag on attempt here, unlike in the summary: Attempt 0 is written as "attempt":0.
constexpr auto FieldsOf(const DispatchDetail*) {
  return base::json::Fields{
      base::json::Member{"dispatchId", &DispatchDetail::DispatchID},
      base::json::Member{"state", &DispatchDetail::State},
      base::json::Member{"attempt", &DispatchDetail::Attempt},
      base::json::Member{"runtimeId", &DispatchDetail::RuntimeID, base::json::kOmitEmpty},
  };
}

struct ArtifactSummary {
  std::string Path;
  std::string Kind;
  std::string SHA256;     // omitted
  // Zero is left out of the JSON, so an artifact of 0 bytes and one whose size was never set look
  // the same to a client.
  int64_t SizeBytes = 0;  // omitted
};
constexpr auto FieldsOf(const ArtifactSummary*) {
  return base::json::Fields{
      base::json::Member{"path", &ArtifactSummary::Path},
      base::json::Member{"kind", &ArtifactSummary::Kind},
      base::json::Member{"sha256", &ArtifactSummary::SHA256, base::json::kOmitEmpty},
      base::json::Member{"sizeBytes", &ArtifactSummary::SizeBytes, base::json::kOmitEmpty},
  };
}

struct AgentEvent {
  std::string Type;
  std::string Message;  // omitted
};
// The order matters for reading too: members are checked in table order, not in the order of the
// text. For {"message":1,"type":2} the error names "type", because it stands first here; swapping
// the entries would change that. There are no omit flags, since they only affect writing and this
// record is only read.
constexpr auto FieldsOf(const AgentEvent*) {
  return base::json::Fields{
      base::json::Member{"type", &AgentEvent::Type},
      base::json::Member{"message", &AgentEvent::Message},
  };
}

// Carries no dispatch id; SubagentEventSink::AppendSubagentEvent gets that as a separate argument.
struct SubagentEvent {
  std::string SubagentID;
  std::string Name;    // omitted
  std::string Prompt;  // omitted
};
constexpr auto FieldsOf(const SubagentEvent*) {
  return base::json::Fields{
      base::json::Member{"subagentId", &SubagentEvent::SubagentID},
      base::json::Member{"name", &SubagentEvent::Name},
      base::json::Member{"prompt", &SubagentEvent::Prompt},
  };
}

struct CommentRequest {
  std::string ContentMd;  // Markdown
};
constexpr auto FieldsOf(const CommentRequest*) {
  return base::json::Fields{base::json::Member{"contentMd", &CommentRequest::ContentMd}};
}

// Decoding checks only that the status is a JSON string. Which values are acceptable is left to
// WorkitemActionSink::SetWorkitemStatus.
struct WorkitemStatusRequest {
  std::string Status;
};
constexpr auto FieldsOf(const WorkitemStatusRequest*) {
  return base::json::Fields{base::json::Member{"status", &WorkitemStatusRequest::Status}};
}

// Nothing here judges NextRole. A target that HandoffSink::SubmitHandoff refuses comes back as
// HandoffValidationError, which is answered 400 and not 500.
struct HandoffRequest {
  std::string NextRole;
  std::string Reason;
};
constexpr auto FieldsOf(const HandoffRequest*) {
  return base::json::Fields{
      base::json::Member{"nextRole", &HandoffRequest::NextRole},
      base::json::Member{"reason", &HandoffRequest::Reason},
  };
}

struct CancelRequest {
  std::string Reason;  // omitted
};
// The body must be a JSON object even for this single member: a bare "x" fails as a whole, with an
// error that names no field.
constexpr auto FieldsOf(const CancelRequest*) {
  return base::json::Fields{base::json::Member{"reason", &CancelRequest::Reason}};
}

struct RepoCheckoutSpec {
  std::string Ref;     // omitted
  std::string Mode;    // omitted
  std::string Branch;  // omitted
};
constexpr auto FieldsOf(const RepoCheckoutSpec*) {
  return base::json::Fields{
      base::json::Member{"ref", &RepoCheckoutSpec::Ref},
      base::json::Member{"mode", &RepoCheckoutSpec::Mode},
      base::json::Member{"branch", &RepoCheckoutSpec::Branch},
  };
}

struct RepoCheckoutRequest {
  std::string RepoID;
  std::string Reason;  // omitted
  // Held by value with no presence flag, so a sink can't tell a missing checkout from one whose
  // three strings are empty. Errors inside it are reported with a dotted path, such as
  // "checkout.branch".
  RepoCheckoutSpec Checkout;
};
constexpr auto FieldsOf(const RepoCheckoutRequest*) {
  return base::json::Fields{
      base::json::Member{"repoId", &RepoCheckoutRequest::RepoID},
      base::json::Member{"reason", &RepoCheckoutRequest::Reason},
      base::json::Member{"checkout", &RepoCheckoutRequest::Checkout},
  };
}

// Answer of RepoCheckoutSink::CheckoutRepo. RepoID and Path are written even when empty; a client
// must cope with a missing commit or branch.
struct RepoCheckoutResult {
  std::string RepoID;
  std::string Path;
  std::string Commit;  // omitted
  std::string Branch;  // omitted
};
constexpr auto FieldsOf(const RepoCheckoutResult*) {
  return base::json::Fields{
      base::json::Member{"repoId", &RepoCheckoutResult::RepoID},
      base::json::Member{"path", &RepoCheckoutResult::Path},
      base::json::Member{"commit", &RepoCheckoutResult::Commit, base::json::kOmitEmpty},
      base::json::Member{"branch", &RepoCheckoutResult::Branch, base::json::kOmitEmpty},
  };
}

}  // namespace qv::daemon::localapi
