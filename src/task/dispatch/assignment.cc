#include "task/dispatch/assignment.h"

#include <utility>

#include "base/json_fields.h"

namespace qv::task::dispatch {

std::vector<CheckpointCandidate> CheckpointCandidateList(const RecoveryPolicy& policy) {
  if (!policy.CheckpointCandidates.empty()) return policy.CheckpointCandidates;
  if (policy.CheckpointDownloadURL.empty()) return {};
  return {CheckpointCandidate{policy.CheckpointDownloadURL, policy.CheckpointSHA256,
                              policy.CheckpointSeq}};
}

namespace {

using json::Member;

using Pkg = TaskPackageRef;
constexpr json::Fields kPackageRefFields{
    Member{"packageId", &Pkg::PackageID},
    Member{"version", &Pkg::Version},
    Member{"bvkRef", &Pkg::BVKRef},
    Member{"downloadUrl", &Pkg::DownloadURL},
    Member{"refreshUrl", &Pkg::RefreshURL, json::OmitEmpty},
    Member{"md5", &Pkg::MD5},
    Member{"sha256", &Pkg::SHA256},
    Member{"checksum", &Pkg::Checksum},
    Member{"checksumAlgorithm", &Pkg::ChecksumAlgorithm},
    Member{"checksumScope", &Pkg::ChecksumScope},
    Member{"signatureRef", &Pkg::SignatureRef},
    Member{"expiresAt", &Pkg::ExpiresAt},
};

constexpr json::Fields kAgentSelectionFields{
    Member{"provider", &AgentSelection::Provider},
    Member{"model", &AgentSelection::Model},
    Member{"thinkingLevel", &AgentSelection::ThinkingLevel},
    // Written "always": an absent list is null, as the server's encoder writes it.
    Member{"customArgs", &AgentSelection::CustomArgs, json::EmptyAsNull},
};

using Run = RuntimePolicy;
constexpr json::Fields kRuntimePolicyFields{
    Member{"permissionMode", &Run::PermissionMode},
    Member{"repoPreparationMode", &Run::RepoPreparationMode},
    Member{"maxSubagents", &Run::MaxSubagents},
    Member{"maxConcurrentSubagents", &Run::MaxConcurrentSubagents},
    Member{"timeoutSeconds", &Run::TimeoutSeconds},
    Member{"agentTurnTimeoutSeconds", &Run::AgentTurnTimeoutSeconds},
    Member{"allowCommit", &Run::AllowCommit},
    Member{"allowPush", &Run::AllowPush},
    Member{"memoryMode", &Run::MemoryMode, json::OmitEmpty},
};

using Up = UploadPolicy;
constexpr json::Fields kUploadPolicyFields{
    Member{"artifactBucket", &Up::ArtifactBucket},
    Member{"artifactKeyPrefix", &Up::ArtifactKeyPrefix},
    Member{"artifactUploadUrl", &Up::ArtifactUploadURL},
    Member{"observabilityUploadUrl", &Up::ObservabilityUploadURL},
    Member{"resumable", &Up::Resumable},
    Member{"idempotencyKey", &Up::IdempotencyKey},
};

constexpr json::Fields kServerLeaseFields{
    Member{"prepareLeaseSeconds", &ServerLease::PrepareLeaseSeconds},
    Member{"runLeaseSeconds", &ServerLease::RunLeaseSeconds},
    Member{"heartbeatSeconds", &ServerLease::HeartbeatSeconds},
};

constexpr json::Fields kCandidateFields{
    Member{"downloadUrl", &CheckpointCandidate::DownloadURL},
    Member{"sha256", &CheckpointCandidate::SHA256, json::OmitEmpty},
    Member{"checkpointSeq", &CheckpointCandidate::CheckpointSeq, json::OmitEmpty},
};

using Rec = RecoveryPolicy;
constexpr json::Fields kRecoveryFields{
    Member{"mode", &Rec::Mode, json::OmitEmpty},
    Member{"sessionBehavior", &Rec::SessionBehavior, json::OmitEmpty},
    Member{"sourceDispatchId", &Rec::SourceDispatchID, json::OmitEmpty},
    Member{"provider", &Rec::Provider, json::OmitEmpty},
    Member{"sessionId", &Rec::SessionID, json::OmitEmpty},
    Member{"checkpointDownloadUrl", &Rec::CheckpointDownloadURL, json::OmitEmpty},
    Member{"checkpointSha256", &Rec::CheckpointSHA256, json::OmitEmpty},
    Member{"checkpointSeq", &Rec::CheckpointSeq, json::OmitEmpty},
    Member{"checkpointCandidates", &Rec::CheckpointCandidates, json::OmitEmpty},
    Member{"checkpointUploadUrl", &Rec::CheckpointUploadURL, json::OmitEmpty},
};

using A = DispatchAssignment;
constexpr json::Fields kAssignmentFields{
    Member{"dispatchId", &A::DispatchID},
    Member{"attempt", &A::Attempt},
    Member{"idempotencyKey", &A::IdempotencyKey},
    Member{"tenantId", &A::TenantID},
    Member{"workitemId", &A::WorkitemID},
    Member{"workType", &A::WorkType},
    Member{"sdlcId", &A::SDLCID},
    Member{"sdlcStepId", &A::SDLCStepID},
    Member{"agentId", &A::AgentID},
    Member{"agentVersionId", &A::AgentVersionID},
    Member{"executorId", &A::ExecutorID},
    Member{"runtimeId", &A::RuntimeID},
    Member{"taskPackageRef", &A::TaskPackageRef},
    Member{"agentSelection", &A::AgentSelection},
    Member{"runtimePolicy", &A::RuntimePolicy},
    Member{"uploadPolicy", &A::UploadPolicy},
    Member{"serverLease", &A::ServerLease},
    Member{"recovery", &A::Recovery},
    Member{"dispatchMcpToken", &A::DispatchMCPToken, json::OmitEmpty},
};

}  // namespace

Status Decode(const json::Value& v, TaskPackageRef& out) {
  return kPackageRefFields.Decode(v, out);
}
Status Decode(const json::Value& v, AgentSelection& out) {
  return kAgentSelectionFields.Decode(v, out);
}
Status Decode(const json::Value& v, RuntimePolicy& out) {
  return kRuntimePolicyFields.Decode(v, out);
}
Status Decode(const json::Value& v, UploadPolicy& out) {
  return kUploadPolicyFields.Decode(v, out);
}
Status Decode(const json::Value& v, ServerLease& out) { return kServerLeaseFields.Decode(v, out); }
Status Decode(const json::Value& v, CheckpointCandidate& out) {
  return kCandidateFields.Decode(v, out);
}
Status Decode(const json::Value& v, RecoveryPolicy& out) { return kRecoveryFields.Decode(v, out); }
Status Decode(const json::Value& v, DispatchAssignment& out) {
  return kAssignmentFields.Decode(v, out);
}

Result<DispatchAssignment> DecodeAssignmentJSON(const json::Value& v) {
  auto a = json::FromValue<DispatchAssignment>(v);
  if (!a) return Fail(a.error().Wrap("decode assignment"));
  return a;
}

Result<DispatchAssignment> DecodeAssignment(std::string_view json_text) {
  auto v = json::ParseStrict(json_text);
  if (!v) return Fail(v.error().Wrap("decode assignment"));
  return DecodeAssignmentJSON(*v);
}

void Encode(json::Writer& w, const TaskPackageRef& v) { kPackageRefFields.Encode(w, v); }
void Encode(json::Writer& w, const AgentSelection& v) { kAgentSelectionFields.Encode(w, v); }
void Encode(json::Writer& w, const RuntimePolicy& v) { kRuntimePolicyFields.Encode(w, v); }
void Encode(json::Writer& w, const UploadPolicy& v) { kUploadPolicyFields.Encode(w, v); }
void Encode(json::Writer& w, const ServerLease& v) { kServerLeaseFields.Encode(w, v); }
void Encode(json::Writer& w, const CheckpointCandidate& v) { kCandidateFields.Encode(w, v); }
void Encode(json::Writer& w, const RecoveryPolicy& v) { kRecoveryFields.Encode(w, v); }
void Encode(json::Writer& w, const DispatchAssignment& v) { kAssignmentFields.Encode(w, v); }

json::OrderedValue EncodeAssignment(const DispatchAssignment& a) {
  return kAssignmentFields.ToOrdered(a);
}

bool WriteAssignmentText(const DispatchAssignment& a, const json::TextSink& sink) {
  json::IndentWriter w(sink);
  kAssignmentFields.Write(w, a);
  w.Finish();
  return w.ok();
}

std::string MarshalAssignment(const DispatchAssignment& a) {
  return json::Compact(EncodeAssignment(a));
}

}  // namespace qv::task::dispatch
