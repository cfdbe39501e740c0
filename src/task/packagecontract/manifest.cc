#include "task/packagecontract/manifest.h"

#include "base/json_fields.h"

namespace qv::task::packagecontract {

Status Manifest::ValidateIdentity() const {
  if (SchemaVersion != kTaskPackageSchema) return Fail(Error::New("unsupported schemaVersion"));
  if (PackageID.empty()) return Fail(Error::New("packageId is required"));
  if (TenantID.empty()) return Fail(Error::New("tenantId is required"));
  if (WorkitemID.empty()) return Fail(Error::New("workitemId is required"));
  if (DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  if (Attempt <= 0) return Fail(Error::New("attempt must be positive"));
  return Ok();
}

namespace {

using json::EmptyAsNull;
using json::Member;
using json::OmitEmpty;

constexpr json::Fields kTeammateFields{
    Member{"roleName", &Teammate::RoleName},
    Member{"agentId", &Teammate::AgentID},
    Member{"agentVersionId", &Teammate::AgentVersionID},
    Member{"dispatchId", &Teammate::DispatchID},
    Member{"hasConclusion", &Teammate::HasConclusion},
    Member{"artifactCount", &Teammate::ArtifactCount},
};

constexpr json::Fields kRequirementDocumentFields{
    Member{"name", &RequirementDocument::Name},
    Member{"size", &RequirementDocument::Size},
    Member{"sha256", &RequirementDocument::SHA256},
};

using M = Manifest;
constexpr json::Fields kManifestFields{
    Member{"schemaVersion", &M::SchemaVersion},
    Member{"packageId", &M::PackageID},
    Member{"tenantId", &M::TenantID},
    Member{"workitemId", &M::WorkitemID},
    Member{"workType", &M::WorkType},
    Member{"taskPatternKey", &M::TaskPatternKey, OmitEmpty},
    Member{"sessionRole", &M::SessionRole, OmitEmpty},
    Member{"trialId", &M::TrialID, OmitEmpty},
    Member{"trialArm", &M::TrialArm, OmitEmpty},
    Member{"dispatchId", &M::DispatchID},
    Member{"sourceDispatchId", &M::SourceDispatchID, OmitEmpty},
    Member{"attempt", &M::Attempt},
    Member{"idempotencyKey", &M::IdempotencyKey},
    Member{"sdlcId", &M::SDLCID},
    Member{"sdlcStepId", &M::SDLCStepID},
    Member{"agentId", &M::AgentID},
    Member{"agentVersionId", &M::AgentVersionID},
    Member{"executorId", &M::ExecutorID},
    Member{"roleCode", &M::RoleCode},
    Member{"roleName", &M::RoleName},
    Member{"createdAt", &M::CreatedAt},
    Member{"packageBvkRef", &M::PackageBVKRef},
    Member{"checksum", &M::Checksum},
    Member{"md5", &M::MD5},
    Member{"fileDigests", &M::FileDigests, EmptyAsNull},
    Member{"artifactCount", &M::ArtifactCount},
    Member{"teammates", &M::Teammates, EmptyAsNull},
    Member{"requirementDocuments", &M::RequirementDocuments, OmitEmpty},
};

constexpr json::Fields kPolicyFields{
    Member{"permissionMode", &Policy::PermissionMode},
    Member{"repoPreparationMode", &Policy::RepoPreparationMode},
    Member{"requiredSkills", &Policy::RequiredSkills, EmptyAsNull},
    Member{"requiredMcpServers", &Policy::RequiredMCPServers, EmptyAsNull},
    Member{"maxSubagents", &Policy::MaxSubagents},
    Member{"allowNetwork", &Policy::AllowNetwork},
    Member{"allowCommit", &Policy::AllowCommit},
    Member{"allowPush", &Policy::AllowPush},
    Member{"requiredUploads", &Policy::RequiredUploads, EmptyAsNull},
};

}  // namespace

Status Decode(const json::Value& v, Teammate& out) { return kTeammateFields.Decode(v, out); }
Status Decode(const json::Value& v, RequirementDocument& out) {
  return kRequirementDocumentFields.Decode(v, out);
}
Status Decode(const json::Value& v, Manifest& m) { return kManifestFields.Decode(v, m); }
Status Decode(const json::Value& v, Policy& p) { return kPolicyFields.Decode(v, p); }

Result<Manifest> DecodeManifest(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Manifest>(v);
}

Result<Policy> DecodePolicy(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Policy>(v);
}

void Encode(json::Writer& w, const Teammate& t) { kTeammateFields.Encode(w, t); }
void Encode(json::Writer& w, const RequirementDocument& d) {
  kRequirementDocumentFields.Encode(w, d);
}

json::OrderedValue EncodeManifest(const Manifest& m) { return kManifestFields.ToOrdered(m); }
json::OrderedValue EncodePolicy(const Policy& p) { return kPolicyFields.ToOrdered(p); }

}  // namespace qv::task::packagecontract
