// The dispatch assignment: one attempt at one step of a workitem's workflow.
//
// The same record arrives from the server (WebSocket frame or polling reply), from the local
// queue directory and from the local HTTP API, and is stored beside the attempt and read back at
// start-up recovery. Identifiers are decimal strings; an identifier sent as a JSON number is a
// decoding error, as is any member of the wrong JSON type. Undeclared members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_stream.h"

namespace qv::task::dispatch {

namespace json = qv::base::json;

// Where the task package comes from and how it is checked.
struct TaskPackageRef {
  std::string PackageID;
  std::string Version;
  std::string BVKRef;
  std::string DownloadURL;
  std::string RefreshURL;  // written only when set
  std::string MD5;
  std::string SHA256;
  std::string Checksum;
  std::string ChecksumAlgorithm;
  std::string ChecksumScope;
  std::string SignatureRef;
  std::string ExpiresAt;

  bool operator==(const TaskPackageRef&) const = default;
};
constexpr auto FieldsOf(const TaskPackageRef*) {
  return json::Fields{
      json::Member{"packageId", &TaskPackageRef::PackageID},
      json::Member{"version", &TaskPackageRef::Version},
      json::Member{"bvkRef", &TaskPackageRef::BVKRef},
      json::Member{"downloadUrl", &TaskPackageRef::DownloadURL},
      json::Member{"refreshUrl", &TaskPackageRef::RefreshURL, json::kOmitEmpty},
      json::Member{"md5", &TaskPackageRef::MD5},
      json::Member{"sha256", &TaskPackageRef::SHA256},
      json::Member{"checksum", &TaskPackageRef::Checksum},
      json::Member{"checksumAlgorithm", &TaskPackageRef::ChecksumAlgorithm},
      json::Member{"checksumScope", &TaskPackageRef::ChecksumScope},
      json::Member{"signatureRef", &TaskPackageRef::SignatureRef},
      json::Member{"expiresAt", &TaskPackageRef::ExpiresAt},
  };
}

// The agent tool to run.
struct AgentSelection {
  std::string Provider;
  std::string Model;
  std::string ThinkingLevel;
  std::vector<std::string> CustomArgs;

  bool operator==(const AgentSelection&) const = default;
};
constexpr auto FieldsOf(const AgentSelection*) {
  return json::Fields{
      json::Member{"provider", &AgentSelection::Provider},
      json::Member{"model", &AgentSelection::Model},
      json::Member{"thinkingLevel", &AgentSelection::ThinkingLevel},
      // Written "always": an absent list is null, as the server's encoder writes it.
      json::Member{"customArgs", &AgentSelection::CustomArgs, json::kEmptyAsNull},
  };
}

// How the agent may work.
struct RuntimePolicy {
  std::string PermissionMode;
  std::string RepoPreparationMode;
  int64_t MaxSubagents = 0;
  int64_t MaxConcurrentSubagents = 0;
  int64_t TimeoutSeconds = 0;
  int64_t AgentTurnTimeoutSeconds = 0;
  bool AllowCommit = false;
  bool AllowPush = false;
  std::string MemoryMode;  // written only when set; read through NormalizeMemoryMode

  bool operator==(const RuntimePolicy&) const = default;
};
constexpr auto FieldsOf(const RuntimePolicy*) {
  return json::Fields{
      json::Member{"permissionMode", &RuntimePolicy::PermissionMode},
      json::Member{"repoPreparationMode", &RuntimePolicy::RepoPreparationMode},
      json::Member{"maxSubagents", &RuntimePolicy::MaxSubagents},
      json::Member{"maxConcurrentSubagents", &RuntimePolicy::MaxConcurrentSubagents},
      json::Member{"timeoutSeconds", &RuntimePolicy::TimeoutSeconds},
      json::Member{"agentTurnTimeoutSeconds", &RuntimePolicy::AgentTurnTimeoutSeconds},
      json::Member{"allowCommit", &RuntimePolicy::AllowCommit},
      json::Member{"allowPush", &RuntimePolicy::AllowPush},
      json::Member{"memoryMode", &RuntimePolicy::MemoryMode, json::kOmitEmpty},
  };
}

// Where results go.
struct UploadPolicy {
  std::string ArtifactBucket;
  std::string ArtifactKeyPrefix;
  std::string ArtifactUploadURL;
  std::string ObservabilityUploadURL;
  bool Resumable = false;
  std::string IdempotencyKey;

  bool operator==(const UploadPolicy&) const = default;
};
constexpr auto FieldsOf(const UploadPolicy*) {
  return json::Fields{
      json::Member{"artifactBucket", &UploadPolicy::ArtifactBucket},
      json::Member{"artifactKeyPrefix", &UploadPolicy::ArtifactKeyPrefix},
      json::Member{"artifactUploadUrl", &UploadPolicy::ArtifactUploadURL},
      json::Member{"observabilityUploadUrl", &UploadPolicy::ObservabilityUploadURL},
      json::Member{"resumable", &UploadPolicy::Resumable},
      json::Member{"idempotencyKey", &UploadPolicy::IdempotencyKey},
  };
}

// The lease the server grants; carried unchanged.
struct ServerLease {
  int64_t PrepareLeaseSeconds = 0;
  int64_t RunLeaseSeconds = 0;
  int64_t HeartbeatSeconds = 0;

  bool operator==(const ServerLease&) const = default;
};
constexpr auto FieldsOf(const ServerLease*) {
  return json::Fields{
      json::Member{"prepareLeaseSeconds", &ServerLease::PrepareLeaseSeconds},
      json::Member{"runLeaseSeconds", &ServerLease::RunLeaseSeconds},
      json::Member{"heartbeatSeconds", &ServerLease::HeartbeatSeconds},
  };
}

// One checkpoint that may be restored.
struct CheckpointCandidate {
  std::string DownloadURL;
  std::string SHA256;         // written only when set
  int64_t CheckpointSeq = 0;  // written only when set

  bool operator==(const CheckpointCandidate&) const = default;
};
constexpr auto FieldsOf(const CheckpointCandidate*) {
  return json::Fields{
      json::Member{"downloadUrl", &CheckpointCandidate::DownloadURL},
      json::Member{"sha256", &CheckpointCandidate::SHA256, json::kOmitEmpty},
      json::Member{"checkpointSeq", &CheckpointCandidate::CheckpointSeq, json::kOmitEmpty},
  };
}

// The dispatch mode and how a continued attempt resumes earlier work. Every key is written only
// when set.
struct RecoveryPolicy {
  std::string Mode;
  std::string SessionBehavior;
  std::string SourceDispatchID;
  std::string Provider;
  std::string SessionID;
  std::string CheckpointDownloadURL;
  std::string CheckpointSHA256;
  int64_t CheckpointSeq = 0;
  std::vector<CheckpointCandidate> CheckpointCandidates;
  std::string CheckpointUploadURL;

  bool operator==(const RecoveryPolicy&) const = default;
};
constexpr auto FieldsOf(const RecoveryPolicy*) {
  return json::Fields{
      json::Member{"mode", &RecoveryPolicy::Mode, json::kOmitEmpty},
      json::Member{"sessionBehavior", &RecoveryPolicy::SessionBehavior, json::kOmitEmpty},
      json::Member{"sourceDispatchId", &RecoveryPolicy::SourceDispatchID, json::kOmitEmpty},
      json::Member{"provider", &RecoveryPolicy::Provider, json::kOmitEmpty},
      json::Member{"sessionId", &RecoveryPolicy::SessionID, json::kOmitEmpty},
      json::Member{"checkpointDownloadUrl", &RecoveryPolicy::CheckpointDownloadURL,
                   json::kOmitEmpty},
      json::Member{"checkpointSha256", &RecoveryPolicy::CheckpointSHA256, json::kOmitEmpty},
      json::Member{"checkpointSeq", &RecoveryPolicy::CheckpointSeq, json::kOmitEmpty},
      json::Member{"checkpointCandidates", &RecoveryPolicy::CheckpointCandidates, json::kOmitEmpty},
      json::Member{"checkpointUploadUrl", &RecoveryPolicy::CheckpointUploadURL, json::kOmitEmpty},
  };
}

struct DispatchAssignment {
  std::string DispatchID;
  int64_t Attempt = 0;
  std::string IdempotencyKey;
  std::string TenantID;
  std::string WorkitemID;
  std::string WorkType;
  std::string SDLCID;
  std::string SDLCStepID;
  std::string AgentID;
  std::string AgentVersionID;
  std::string ExecutorID;
  std::string RuntimeID;
  dispatch::TaskPackageRef TaskPackageRef;
  dispatch::AgentSelection AgentSelection;
  dispatch::RuntimePolicy RuntimePolicy;
  dispatch::UploadPolicy UploadPolicy;
  dispatch::ServerLease ServerLease;
  RecoveryPolicy Recovery;
  std::string DispatchMCPToken;  // written only when set

  bool operator==(const DispatchAssignment&) const = default;
};
constexpr auto FieldsOf(const DispatchAssignment*) {
  return json::Fields{
      json::Member{"dispatchId", &DispatchAssignment::DispatchID},
      json::Member{"attempt", &DispatchAssignment::Attempt},
      json::Member{"idempotencyKey", &DispatchAssignment::IdempotencyKey},
      json::Member{"tenantId", &DispatchAssignment::TenantID},
      json::Member{"workitemId", &DispatchAssignment::WorkitemID},
      json::Member{"workType", &DispatchAssignment::WorkType},
      json::Member{"sdlcId", &DispatchAssignment::SDLCID},
      json::Member{"sdlcStepId", &DispatchAssignment::SDLCStepID},
      json::Member{"agentId", &DispatchAssignment::AgentID},
      json::Member{"agentVersionId", &DispatchAssignment::AgentVersionID},
      json::Member{"executorId", &DispatchAssignment::ExecutorID},
      json::Member{"runtimeId", &DispatchAssignment::RuntimeID},
      json::Member{"taskPackageRef", &DispatchAssignment::TaskPackageRef},
      json::Member{"agentSelection", &DispatchAssignment::AgentSelection},
      json::Member{"runtimePolicy", &DispatchAssignment::RuntimePolicy},
      json::Member{"uploadPolicy", &DispatchAssignment::UploadPolicy},
      json::Member{"serverLease", &DispatchAssignment::ServerLease},
      json::Member{"recovery", &DispatchAssignment::Recovery},
      json::Member{"dispatchMcpToken", &DispatchAssignment::DispatchMCPToken, json::kOmitEmpty},
  };
}

// The checkpoints to try, in order: the policy's candidates when it lists any, else the single
// checkpoint it names (when it names one), else none.
std::vector<CheckpointCandidate> CheckpointCandidateList(const RecoveryPolicy& policy);

// Decodes an assignment document ("decode assignment: <cause>" on failure): malformed JSON,
// trailing data after the object, a document that is not an object, and a member of the wrong
// type (an identifier given as a JSON number, "attempt" given as a string) are refused. Never
// throws.
Result<DispatchAssignment> DecodeAssignment(std::string_view json_text);
// The same for a record already parsed, e.g. embedded in a frame.
Result<DispatchAssignment> DecodeAssignmentJSON(const json::Value& v);

// The record as a JSON object in field order: keys marked "always" are written even when empty
// (an empty list as null), the others only when set; "recovery" is always an object ({} when
// every key of it is empty).
json::OrderedValue EncodeAssignment(const DispatchAssignment& a);
// The text of json::Indent(EncodeAssignment(a)), final newline included, handed to sink in
// bounded pieces instead of being built whole: an assignment can be large. A long string goes to
// the sink straight from the record. False when the sink refused a piece (nothing more is
// written then).
bool WriteAssignmentText(const DispatchAssignment& a, const json::TextSink& sink);
// EncodeAssignment in compact form.
std::string MarshalAssignment(const DispatchAssignment& a);

}  // namespace qv::task::dispatch
