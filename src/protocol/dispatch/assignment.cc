#include "protocol/dispatch/assignment.h"

#include "base/json.h"

namespace qv::protocol::dispatch {

namespace {

using json::ObjectReader;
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

Status Decode(const json::Value& v, TaskPackageRef& out) {
  return ObjectReader(v)
      .Field("packageId", out.PackageID)
      .Field("version", out.Version)
      .Field("bvkRef", out.BVKRef)
      .Field("downloadUrl", out.DownloadURL)
      .Field("refreshUrl", out.RefreshURL)
      .Field("md5", out.MD5)
      .Field("sha256", out.SHA256)
      .Field("checksum", out.Checksum)
      .Field("checksumAlgorithm", out.ChecksumAlgorithm)
      .Field("checksumScope", out.ChecksumScope)
      .Field("signatureRef", out.SignatureRef)
      .Field("expiresAt", out.ExpiresAt)
      .Finish();
}

Status Decode(const json::Value& v, AgentSelection& out) {
  return ObjectReader(v)
      .Field("provider", out.Provider)
      .Field("model", out.Model)
      .Field("thinkingLevel", out.ThinkingLevel)
      .Field("customArgs", out.CustomArgs)
      .Finish();
}

Status Decode(const json::Value& v, RuntimePolicy& out) {
  return ObjectReader(v)
      .Field("permissionMode", out.PermissionMode)
      .Field("repoPreparationMode", out.RepoPreparationMode)
      .Field("maxSubagents", out.MaxSubagents)
      .Field("maxConcurrentSubagents", out.MaxConcurrentSubagents)
      .Field("timeoutSeconds", out.TimeoutSeconds)
      .Field("agentTurnTimeoutSeconds", out.AgentTurnTimeoutSeconds)
      .Field("allowCommit", out.AllowCommit)
      .Field("allowPush", out.AllowPush)
      .Field("memoryMode", out.MemoryMode)
      .Finish();
}

Status Decode(const json::Value& v, UploadPolicy& out) {
  return ObjectReader(v)
      .Field("artifactBucket", out.ArtifactBucket)
      .Field("artifactKeyPrefix", out.ArtifactKeyPrefix)
      .Field("artifactUploadUrl", out.ArtifactUploadURL)
      .Field("observabilityUploadUrl", out.ObservabilityUploadURL)
      .Field("resumable", out.Resumable)
      .Field("idempotencyKey", out.IdempotencyKey)
      .Finish();
}

Status Decode(const json::Value& v, ServerLease& out) {
  return ObjectReader(v)
      .Field("prepareLeaseSeconds", out.PrepareLeaseSeconds)
      .Field("runLeaseSeconds", out.RunLeaseSeconds)
      .Field("heartbeatSeconds", out.HeartbeatSeconds)
      .Finish();
}

Status Decode(const json::Value& v, CheckpointCandidate& out) {
  return ObjectReader(v)
      .Field("downloadUrl", out.DownloadURL)
      .Field("sha256", out.SHA256)
      .Field("checkpointSeq", out.CheckpointSeq)
      .Finish();
}

Status Decode(const json::Value& v, RecoveryPolicy& out) {
  return ObjectReader(v)
      .Field("mode", out.Mode)
      .Field("sessionBehavior", out.SessionBehavior)
      .Field("sourceDispatchId", out.SourceDispatchID)
      .Field("provider", out.Provider)
      .Field("sessionId", out.SessionID)
      .Field("checkpointDownloadUrl", out.CheckpointDownloadURL)
      .Field("checkpointSha256", out.CheckpointSHA256)
      .Field("checkpointSeq", out.CheckpointSeq)
      .Field("checkpointCandidates", out.CheckpointCandidates)
      .Field("checkpointUploadUrl", out.CheckpointUploadURL)
      .Finish();
}

Status Decode(const json::Value& v, DispatchAssignment& out) {
  return ObjectReader(v)
      .Field("dispatchId", out.DispatchID)
      .Field("attempt", out.Attempt)
      .Field("idempotencyKey", out.IdempotencyKey)
      .Field("tenantId", out.TenantID)
      .Field("workitemId", out.WorkitemID)
      .Field("workType", out.WorkType)
      .Field("sdlcId", out.SDLCID)
      .Field("sdlcStepId", out.SDLCStepID)
      .Field("agentId", out.AgentID)
      .Field("agentVersionId", out.AgentVersionID)
      .Field("executorId", out.ExecutorID)
      .Field("runtimeId", out.RuntimeID)
      .Field("taskPackageRef", out.TaskPackageRef)
      .Field("agentSelection", out.AgentSelection)
      .Field("runtimePolicy", out.RuntimePolicy)
      .Field("uploadPolicy", out.UploadPolicy)
      .Field("serverLease", out.ServerLease)
      .Field("recovery", out.Recovery)
      .Field("dispatchMcpToken", out.DispatchMCPToken)
      .Finish();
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
