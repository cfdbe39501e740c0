/*
 * Converts a task package's Manifest and Policy between structs and JSON, and checks the
 * manifest's identity. Decoding is driven by constant tables that pair a JSON key with a struct
 * member; encoding is written out by hand in EncodeManifest and EncodePolicy. The two sides share
 * no key list, so a new field has to be added to both the table and the encoder. DecodeManifest
 * and DecodePolicy parse strictly and then fill the struct, without calling ValidateIdentity.
 */
#include "protocol/packagecontract/manifest.h"

#include "base/json_fields.h"

namespace qv::protocol::packagecontract {

namespace {

using OJson = json::OrderedValue;

// Gives JSON null for an empty vector, where the plain conversion would give []. EncodePolicy uses
// it for its three lists.
OJson listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return OJson(v);
}

}  // namespace

// The schema version is tested first, so a manifest of another schema is reported as unsupported
// even when its ids are missing too. The first failure is returned and later fields are not looked
// at. DecodeManifest does not run this check, so it is a separate step for the caller.
Status Manifest::ValidateIdentity() const {
  if (SchemaVersion != kTaskPackageSchema) return Fail(Error::New("unsupported schemaVersion"));
  if (PackageID.empty()) return Fail(Error::New("packageId is required"));
  if (TenantID.empty()) return Fail(Error::New("tenantId is required"));
  if (WorkitemID.empty()) return Fail(Error::New("workitemId is required"));
  if (DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  // Attempts count from 1: a value of 0 or below is refused.
  if (Attempt <= 0) return Fail(Error::New("attempt must be positive"));
  return Ok();
}

namespace {

using json::Member;

// Read by Decode only. EncodeManifest spells out the same six keys in its teammates loop, and the
// two must agree for a teammate to survive a round trip.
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
// The keys accepted for a manifest, the same set that EncodeManifest can write. The table does not
// show which members may be left out on output; that choice is made in the encoder. A key spelled
// differently on the two sides would still compile, but the value written could not be read back
// into its member.
constexpr json::Fields kManifestFields{
    Member{"schemaVersion", &M::SchemaVersion},
    Member{"packageId", &M::PackageID},
    Member{"tenantId", &M::TenantID},
    Member{"workitemId", &M::WorkitemID},
    Member{"workType", &M::WorkType},
    Member{"taskPatternKey", &M::TaskPatternKey},
    Member{"sessionRole", &M::SessionRole},
    Member{"trialId", &M::TrialID},
    Member{"trialArm", &M::TrialArm},
    Member{"dispatchId", &M::DispatchID},
    Member{"sourceDispatchId", &M::SourceDispatchID},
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
    Member{"fileDigests", &M::FileDigests},
    Member{"artifactCount", &M::ArtifactCount},
    Member{"teammates", &M::Teammates},
    Member{"requirementDocuments", &M::RequirementDocuments},
};

constexpr json::Fields kPolicyFields{
    Member{"permissionMode", &Policy::PermissionMode},
    Member{"repoPreparationMode", &Policy::RepoPreparationMode},
    Member{"requiredSkills", &Policy::RequiredSkills},
    Member{"requiredMcpServers", &Policy::RequiredMCPServers},
    Member{"maxSubagents", &Policy::MaxSubagents},
    Member{"allowNetwork", &Policy::AllowNetwork},
    Member{"allowCommit", &Policy::AllowCommit},
    Member{"allowPush", &Policy::AllowPush},
    Member{"requiredUploads", &Policy::RequiredUploads},
};

}  // namespace

// These overloads bind a struct to its table and hold no logic of their own. Teammate and
// RequirementDocument have theirs because Manifest holds lists of them.
Status Decode(const json::Value& v, Teammate& out) { return kTeammateFields.Decode(v, out); }
Status Decode(const json::Value& v, RequirementDocument& out) {
  return kRequirementDocumentFields.Decode(v, out);
}
Status Decode(const json::Value& v, Manifest& m) { return kManifestFields.Decode(v, m); }
Status Decode(const json::Value& v, Policy& p) { return kPolicyFields.Decode(v, p); }

// Text that is not valid JSON fails in the parser, before a Manifest exists. A failure in either
// step returns an error and no partly filled manifest.
Result<Manifest> DecodeManifest(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Manifest>(v);
}

Result<Policy> DecodePolicy(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Policy>(v);
}

// An empty member is written in one of three ways: as an empty string, as null, or not at all.
// Which one applies is part of the format, so moving a member from one group to another changes
// the document that readers receive.
json::OrderedValue EncodeManifest(const Manifest& m) {
  OJson o = OJson::object();
  // For the optional strings: an empty trialId gives no trialId key, while an empty agentId,
  // assigned directly below, gives "agentId": "".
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
  // An empty set of digests is written as null, not as an empty JSON container.
  o["fileDigests"] = m.FileDigests.empty() ? OJson(nullptr) : OJson(m.FileDigests);
  o["artifactCount"] = m.ArtifactCount;
  // Without teammates the key stays, with null as its value. This differs from
  // requirementDocuments below, which is left out when empty.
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

// The nine keys are written whatever their values, so a false permission or a zero maxSubagents is
// explicit in the output. Empty lists appear as null.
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
