#include "protocol/dispatch/assignment.h"

#include "base/json.h"
#include "base/json_fields.h"

namespace qv::protocol::dispatch {

namespace {

using OJson = json::OrderedValue;

// A list written "always": an absent list is null, as the server's encoder writes it.
OJson stringList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return OJson(items);
}

void putIfSet(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putIfSet(OJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

OJson encodeRecovery(const RecoveryPolicy& r) {
  OJson o = OJson::object();
  putIfSet(o, "mode", r.Mode);
  putIfSet(o, "sessionBehavior", r.SessionBehavior);
  putIfSet(o, "sourceDispatchId", r.SourceDispatchID);
  putIfSet(o, "provider", r.Provider);
  putIfSet(o, "sessionId", r.SessionID);
  putIfSet(o, "checkpointDownloadUrl", r.CheckpointDownloadURL);
  putIfSet(o, "checkpointSha256", r.CheckpointSHA256);
  putIfSet(o, "checkpointSeq", r.CheckpointSeq);
  if (!r.CheckpointCandidates.empty()) {
    OJson list = OJson::array();
    for (const CheckpointCandidate& c : r.CheckpointCandidates) {
      OJson e = OJson::object();
      e["downloadUrl"] = c.DownloadURL;
      putIfSet(e, "sha256", c.SHA256);
      putIfSet(e, "checkpointSeq", c.CheckpointSeq);
      list.push_back(std::move(e));
    }
    o["checkpointCandidates"] = std::move(list);
  }
  putIfSet(o, "checkpointUploadUrl", r.CheckpointUploadURL);
  return o;
}

}  // namespace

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
    Member{"refreshUrl", &Pkg::RefreshURL},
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
    Member{"customArgs", &AgentSelection::CustomArgs},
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
    Member{"memoryMode", &Run::MemoryMode},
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
    Member{"sha256", &CheckpointCandidate::SHA256},
    Member{"checkpointSeq", &CheckpointCandidate::CheckpointSeq},
};

using Rec = RecoveryPolicy;
constexpr json::Fields kRecoveryFields{
    Member{"mode", &Rec::Mode},
    Member{"sessionBehavior", &Rec::SessionBehavior},
    Member{"sourceDispatchId", &Rec::SourceDispatchID},
    Member{"provider", &Rec::Provider},
    Member{"sessionId", &Rec::SessionID},
    Member{"checkpointDownloadUrl", &Rec::CheckpointDownloadURL},
    Member{"checkpointSha256", &Rec::CheckpointSHA256},
    Member{"checkpointSeq", &Rec::CheckpointSeq},
    Member{"checkpointCandidates", &Rec::CheckpointCandidates},
    Member{"checkpointUploadUrl", &Rec::CheckpointUploadURL},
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
    Member{"dispatchMcpToken", &A::DispatchMCPToken},
};

}  // namespace

Status Decode(const json::Value& v, TaskPackageRef& out) { return kPackageRefFields.Decode(v, out); }
Status Decode(const json::Value& v, AgentSelection& out) {
  return kAgentSelectionFields.Decode(v, out);
}
Status Decode(const json::Value& v, RuntimePolicy& out) {
  return kRuntimePolicyFields.Decode(v, out);
}
Status Decode(const json::Value& v, UploadPolicy& out) { return kUploadPolicyFields.Decode(v, out); }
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

json::OrderedValue EncodeAssignment(const DispatchAssignment& a) {
  OJson o = OJson::object();
  o["dispatchId"] = a.DispatchID;
  o["attempt"] = a.Attempt;
  o["idempotencyKey"] = a.IdempotencyKey;
  o["tenantId"] = a.TenantID;
  o["workitemId"] = a.WorkitemID;
  o["workType"] = a.WorkType;
  o["sdlcId"] = a.SDLCID;
  o["sdlcStepId"] = a.SDLCStepID;
  o["agentId"] = a.AgentID;
  o["agentVersionId"] = a.AgentVersionID;
  o["executorId"] = a.ExecutorID;
  o["runtimeId"] = a.RuntimeID;

  const TaskPackageRef& p = a.TaskPackageRef;
  OJson pkg = OJson::object();
  pkg["packageId"] = p.PackageID;
  pkg["version"] = p.Version;
  pkg["bvkRef"] = p.BVKRef;
  pkg["downloadUrl"] = p.DownloadURL;
  putIfSet(pkg, "refreshUrl", p.RefreshURL);
  pkg["md5"] = p.MD5;
  pkg["sha256"] = p.SHA256;
  pkg["checksum"] = p.Checksum;
  pkg["checksumAlgorithm"] = p.ChecksumAlgorithm;
  pkg["checksumScope"] = p.ChecksumScope;
  pkg["signatureRef"] = p.SignatureRef;
  pkg["expiresAt"] = p.ExpiresAt;
  o["taskPackageRef"] = std::move(pkg);

  const AgentSelection& s = a.AgentSelection;
  OJson sel = OJson::object();
  sel["provider"] = s.Provider;
  sel["model"] = s.Model;
  sel["thinkingLevel"] = s.ThinkingLevel;
  sel["customArgs"] = stringList(s.CustomArgs);
  o["agentSelection"] = std::move(sel);

  const RuntimePolicy& r = a.RuntimePolicy;
  OJson rp = OJson::object();
  rp["permissionMode"] = r.PermissionMode;
  rp["repoPreparationMode"] = r.RepoPreparationMode;
  rp["maxSubagents"] = r.MaxSubagents;
  rp["maxConcurrentSubagents"] = r.MaxConcurrentSubagents;
  rp["timeoutSeconds"] = r.TimeoutSeconds;
  rp["agentTurnTimeoutSeconds"] = r.AgentTurnTimeoutSeconds;
  rp["allowCommit"] = r.AllowCommit;
  rp["allowPush"] = r.AllowPush;
  putIfSet(rp, "memoryMode", r.MemoryMode);
  o["runtimePolicy"] = std::move(rp);

  const UploadPolicy& u = a.UploadPolicy;
  OJson up = OJson::object();
  up["artifactBucket"] = u.ArtifactBucket;
  up["artifactKeyPrefix"] = u.ArtifactKeyPrefix;
  up["artifactUploadUrl"] = u.ArtifactUploadURL;
  up["observabilityUploadUrl"] = u.ObservabilityUploadURL;
  up["resumable"] = u.Resumable;
  up["idempotencyKey"] = u.IdempotencyKey;
  o["uploadPolicy"] = std::move(up);

  const ServerLease& l = a.ServerLease;
  OJson lease = OJson::object();
  lease["prepareLeaseSeconds"] = l.PrepareLeaseSeconds;
  lease["runLeaseSeconds"] = l.RunLeaseSeconds;
  lease["heartbeatSeconds"] = l.HeartbeatSeconds;
  o["serverLease"] = std::move(lease);

  o["recovery"] = encodeRecovery(a.Recovery);
  putIfSet(o, "dispatchMcpToken", a.DispatchMCPToken);
  return o;
}

std::string MarshalAssignment(const DispatchAssignment& a) {
  return json::Compact(EncodeAssignment(a));
}

}  // namespace qv::protocol::dispatch
