#include "protocol/packagecontract/manifest.h"


namespace qv::protocol::packagecontract {

namespace {

using json::ObjectReader;
using OJson = json::OrderedValue;

OJson listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return OJson(v);
}

}  // namespace

Status Manifest::ValidateIdentity() const {
  if (SchemaVersion != kTaskPackageSchema) return Fail(Error::New("unsupported schemaVersion"));
  if (PackageID.empty()) return Fail(Error::New("packageId is required"));
  if (TenantID.empty()) return Fail(Error::New("tenantId is required"));
  if (WorkitemID.empty()) return Fail(Error::New("workitemId is required"));
  if (DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  if (Attempt <= 0) return Fail(Error::New("attempt must be positive"));
  return Ok();
}

Status Decode(const json::Value& v, Teammate& out) {
  return ObjectReader(v)
      .Field("roleName", out.RoleName)
      .Field("agentId", out.AgentID)
      .Field("agentVersionId", out.AgentVersionID)
      .Field("dispatchId", out.DispatchID)
      .Field("hasConclusion", out.HasConclusion)
      .Field("artifactCount", out.ArtifactCount)
      .Finish();
}

Status Decode(const json::Value& v, RequirementDocument& out) {
  return ObjectReader(v)
      .Field("name", out.Name)
      .Field("size", out.Size)
      .Field("sha256", out.SHA256)
      .Finish();
}

Status Decode(const json::Value& v, Manifest& m) {
  return ObjectReader(v)
      .Field("schemaVersion", m.SchemaVersion)
      .Field("packageId", m.PackageID)
      .Field("tenantId", m.TenantID)
      .Field("workitemId", m.WorkitemID)
      .Field("workType", m.WorkType)
      .Field("taskPatternKey", m.TaskPatternKey)
      .Field("sessionRole", m.SessionRole)
      .Field("trialId", m.TrialID)
      .Field("trialArm", m.TrialArm)
      .Field("dispatchId", m.DispatchID)
      .Field("sourceDispatchId", m.SourceDispatchID)
      .Field("attempt", m.Attempt)
      .Field("idempotencyKey", m.IdempotencyKey)
      .Field("sdlcId", m.SDLCID)
      .Field("sdlcStepId", m.SDLCStepID)
      .Field("agentId", m.AgentID)
      .Field("agentVersionId", m.AgentVersionID)
      .Field("executorId", m.ExecutorID)
      .Field("roleCode", m.RoleCode)
      .Field("roleName", m.RoleName)
      .Field("createdAt", m.CreatedAt)
      .Field("packageBvkRef", m.PackageBVKRef)
      .Field("checksum", m.Checksum)
      .Field("md5", m.MD5)
      .Field("fileDigests", m.FileDigests)
      .Field("artifactCount", m.ArtifactCount)
      .Field("teammates", m.Teammates)
      .Field("requirementDocuments", m.RequirementDocuments)
      .Finish();
}

Status Decode(const json::Value& v, Policy& p) {
  return ObjectReader(v)
      .Field("permissionMode", p.PermissionMode)
      .Field("repoPreparationMode", p.RepoPreparationMode)
      .Field("requiredSkills", p.RequiredSkills)
      .Field("requiredMcpServers", p.RequiredMCPServers)
      .Field("maxSubagents", p.MaxSubagents)
      .Field("allowNetwork", p.AllowNetwork)
      .Field("allowCommit", p.AllowCommit)
      .Field("allowPush", p.AllowPush)
      .Field("requiredUploads", p.RequiredUploads)
      .Finish();
}

Result<Manifest> DecodeManifest(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Manifest>(v);
}

Result<Policy> DecodePolicy(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Policy>(v);
}

json::OrderedValue EncodeManifest(const Manifest& m) {
  OJson o = OJson::object();
  auto ifSet = [&o](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  o["schemaVersion"] = m.SchemaVersion;
  o["packageId"] = m.PackageID;
  o["tenantId"] = m.TenantID;
  o["workitemId"] = m.WorkitemID;
  o["workType"] = m.WorkType;
  ifSet("taskPatternKey", m.TaskPatternKey);
  ifSet("sessionRole", m.SessionRole);
  ifSet("trialId", m.TrialID);
  ifSet("trialArm", m.TrialArm);
  o["dispatchId"] = m.DispatchID;
  ifSet("sourceDispatchId", m.SourceDispatchID);
  o["attempt"] = m.Attempt;
  o["idempotencyKey"] = m.IdempotencyKey;
  o["sdlcId"] = m.SDLCID;
  o["sdlcStepId"] = m.SDLCStepID;
  o["agentId"] = m.AgentID;
  o["agentVersionId"] = m.AgentVersionID;
  o["executorId"] = m.ExecutorID;
  o["roleCode"] = m.RoleCode;
  o["roleName"] = m.RoleName;
  o["createdAt"] = m.CreatedAt;
  o["packageBvkRef"] = m.PackageBVKRef;
  o["checksum"] = m.Checksum;
  o["md5"] = m.MD5;
  o["fileDigests"] = m.FileDigests.empty() ? OJson(nullptr) : OJson(m.FileDigests);
  o["artifactCount"] = m.ArtifactCount;
  if (m.Teammates.empty()) {
    o["teammates"] = nullptr;
  } else {
    OJson list = OJson::array();
    for (const Teammate& t : m.Teammates) {
      list.push_back({{"roleName", t.RoleName},
                      {"agentId", t.AgentID},
                      {"agentVersionId", t.AgentVersionID},
                      {"dispatchId", t.DispatchID},
                      {"hasConclusion", t.HasConclusion},
                      {"artifactCount", t.ArtifactCount}});
    }
    o["teammates"] = std::move(list);
  }
  if (!m.RequirementDocuments.empty()) {
    OJson list = OJson::array();
    for (const RequirementDocument& d : m.RequirementDocuments) {
      list.push_back({{"name", d.Name}, {"size", d.Size}, {"sha256", d.SHA256}});
    }
    o["requirementDocuments"] = std::move(list);
  }
  return o;
}

json::OrderedValue EncodePolicy(const Policy& p) {
  OJson o = OJson::object();
  o["permissionMode"] = p.PermissionMode;
  o["repoPreparationMode"] = p.RepoPreparationMode;
  o["requiredSkills"] = listOrNull(p.RequiredSkills);
  o["requiredMcpServers"] = listOrNull(p.RequiredMCPServers);
  o["maxSubagents"] = p.MaxSubagents;
  o["allowNetwork"] = p.AllowNetwork;
  o["allowCommit"] = p.AllowCommit;
  o["allowPush"] = p.AllowPush;
  o["requiredUploads"] = listOrNull(p.RequiredUploads);
  return o;
}

}  // namespace qv::protocol::packagecontract
