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

// The agent tool to run.
struct AgentSelection {
  std::string Provider;
  std::string Model;
  std::string ThinkingLevel;
  std::vector<std::string> CustomArgs;

  bool operator==(const AgentSelection&) const = default;
};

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

// The lease the server grants; carried unchanged.
struct ServerLease {
  int64_t PrepareLeaseSeconds = 0;
  int64_t RunLeaseSeconds = 0;
  int64_t HeartbeatSeconds = 0;

  bool operator==(const ServerLease&) const = default;
};

// One checkpoint that may be restored.
struct CheckpointCandidate {
  std::string DownloadURL;
  std::string SHA256;         // written only when set
  int64_t CheckpointSeq = 0;  // written only when set

  bool operator==(const CheckpointCandidate&) const = default;
};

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

// The checkpoints to try, in order: the policy's candidates when it lists any, else the single
// checkpoint it names (when it names one), else none.
std::vector<CheckpointCandidate> CheckpointCandidateList(const RecoveryPolicy& policy);

// Record decoders, found by json::ObjectReader through argument-dependent lookup. Lenient:
// undeclared members are ignored, names match ignoring case after an exact match, null leaves a
// field empty, and a member of the wrong JSON type fails the record with an error naming it.
Status Decode(const json::Value& v, TaskPackageRef& out);
Status Decode(const json::Value& v, AgentSelection& out);
Status Decode(const json::Value& v, RuntimePolicy& out);
Status Decode(const json::Value& v, UploadPolicy& out);
Status Decode(const json::Value& v, ServerLease& out);
Status Decode(const json::Value& v, CheckpointCandidate& out);
Status Decode(const json::Value& v, RecoveryPolicy& out);
Status Decode(const json::Value& v, DispatchAssignment& out);
// The records' writers, for a document that holds one (see json::Fields).
void Encode(json::Writer& w, const TaskPackageRef& v);
void Encode(json::Writer& w, const AgentSelection& v);
void Encode(json::Writer& w, const RuntimePolicy& v);
void Encode(json::Writer& w, const UploadPolicy& v);
void Encode(json::Writer& w, const ServerLease& v);
void Encode(json::Writer& w, const CheckpointCandidate& v);
void Encode(json::Writer& w, const RecoveryPolicy& v);
void Encode(json::Writer& w, const DispatchAssignment& v);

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
