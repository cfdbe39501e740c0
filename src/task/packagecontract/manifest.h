// The task package's manifest ("manifest.json") and policy ("policy.json").
//
// Both are read leniently: undeclared members are ignored, names match ignoring case after an
// exact match, and a member of the wrong JSON type fails the whole document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::task::packagecontract {

namespace json = qv::base::json;

inline constexpr std::string_view kTaskPackageSchema = "quorVantel.taskPackage.v1";

// A teammate whose work the package carries; its files lie under "teammates/".
struct Teammate {
  std::string RoleName;
  std::string AgentID;
  std::string AgentVersionID;
  std::string DispatchID;
  bool HasConclusion = false;
  int64_t ArtifactCount = 0;

  bool operator==(const Teammate&) const = default;
};
constexpr auto FieldsOf(const Teammate*) {
  return base::json::Fields{
      base::json::Member{"roleName", &Teammate::RoleName},
      base::json::Member{"agentId", &Teammate::AgentID},
      base::json::Member{"agentVersionId", &Teammate::AgentVersionID},
      base::json::Member{"dispatchId", &Teammate::DispatchID},
      base::json::Member{"hasConclusion", &Teammate::HasConclusion},
      base::json::Member{"artifactCount", &Teammate::ArtifactCount},
  };
}

// A requirement document carried under "requirements/".
struct RequirementDocument {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;

  bool operator==(const RequirementDocument&) const = default;
};
constexpr auto FieldsOf(const RequirementDocument*) {
  return base::json::Fields{
      base::json::Member{"name", &RequirementDocument::Name},
      base::json::Member{"size", &RequirementDocument::Size},
      base::json::Member{"sha256", &RequirementDocument::SHA256},
  };
}

struct Manifest {
  std::string SchemaVersion;
  std::string PackageID;
  std::string TenantID;
  std::string WorkitemID;
  std::string WorkType;
  std::string TaskPatternKey;  // written only when set
  std::string SessionRole;     // written only when set
  std::string TrialID;         // written only when set
  std::string TrialArm;        // written only when set
  std::string DispatchID;
  std::string SourceDispatchID;  // written only when set
  int64_t Attempt = 0;
  std::string IdempotencyKey;
  std::string SDLCID;
  std::string SDLCStepID;
  std::string AgentID;
  std::string AgentVersionID;
  std::string ExecutorID;
  std::string RoleCode;
  std::string RoleName;
  std::string CreatedAt;
  std::string PackageBVKRef;
  std::string Checksum;
  std::string MD5;
  // Archive entry name exactly as stored in the zip -> "sha256:<hex>".
  std::map<std::string, std::string> FileDigests;
  int64_t ArtifactCount = 0;
  std::vector<Teammate> Teammates;
  std::vector<RequirementDocument> RequirementDocuments;  // written only when set

  // Checks, in order, the schema ("unsupported schemaVersion"), then that packageId, tenantId,
  // workitemId and dispatchId are not empty ("packageId is required", ...), then that attempt is
  // above 0 ("attempt must be positive"). Whitespace counts as content.
  Status ValidateIdentity() const;

  bool operator==(const Manifest&) const = default;
};
constexpr auto FieldsOf(const Manifest*) {
  return base::json::Fields{
      base::json::Member{"schemaVersion", &Manifest::SchemaVersion},
      base::json::Member{"packageId", &Manifest::PackageID},
      base::json::Member{"tenantId", &Manifest::TenantID},
      base::json::Member{"workitemId", &Manifest::WorkitemID},
      base::json::Member{"workType", &Manifest::WorkType},
      base::json::Member{"taskPatternKey", &Manifest::TaskPatternKey, base::json::kOmitEmpty},
      base::json::Member{"sessionRole", &Manifest::SessionRole, base::json::kOmitEmpty},
      base::json::Member{"trialId", &Manifest::TrialID, base::json::kOmitEmpty},
      base::json::Member{"trialArm", &Manifest::TrialArm, base::json::kOmitEmpty},
      base::json::Member{"dispatchId", &Manifest::DispatchID},
      base::json::Member{"sourceDispatchId", &Manifest::SourceDispatchID, base::json::kOmitEmpty},
      base::json::Member{"attempt", &Manifest::Attempt},
      base::json::Member{"idempotencyKey", &Manifest::IdempotencyKey},
      base::json::Member{"sdlcId", &Manifest::SDLCID},
      base::json::Member{"sdlcStepId", &Manifest::SDLCStepID},
      base::json::Member{"agentId", &Manifest::AgentID},
      base::json::Member{"agentVersionId", &Manifest::AgentVersionID},
      base::json::Member{"executorId", &Manifest::ExecutorID},
      base::json::Member{"roleCode", &Manifest::RoleCode},
      base::json::Member{"roleName", &Manifest::RoleName},
      base::json::Member{"createdAt", &Manifest::CreatedAt},
      base::json::Member{"packageBvkRef", &Manifest::PackageBVKRef},
      base::json::Member{"checksum", &Manifest::Checksum},
      base::json::Member{"md5", &Manifest::MD5},
      base::json::Member{"fileDigests", &Manifest::FileDigests, base::json::kEmptyAsNull},
      base::json::Member{"artifactCount", &Manifest::ArtifactCount},
      base::json::Member{"teammates", &Manifest::Teammates, base::json::kEmptyAsNull},
      base::json::Member{"requirementDocuments", &Manifest::RequirementDocuments,
                         base::json::kOmitEmpty},
  };
}

// The package's policy; every key is always written. Only RequiredMCPServers is acted upon.
struct Policy {
  std::string PermissionMode;
  std::string RepoPreparationMode;
  std::vector<std::string> RequiredSkills;
  std::vector<std::string> RequiredMCPServers;
  int64_t MaxSubagents = 0;
  bool AllowNetwork = false;
  bool AllowCommit = false;
  bool AllowPush = false;
  std::vector<std::string> RequiredUploads;

  bool operator==(const Policy&) const = default;
};
constexpr auto FieldsOf(const Policy*) {
  return base::json::Fields{
      base::json::Member{"permissionMode", &Policy::PermissionMode},
      base::json::Member{"repoPreparationMode", &Policy::RepoPreparationMode},
      base::json::Member{"requiredSkills", &Policy::RequiredSkills, base::json::kEmptyAsNull},
      base::json::Member{"requiredMcpServers", &Policy::RequiredMCPServers,
                         base::json::kEmptyAsNull},
      base::json::Member{"maxSubagents", &Policy::MaxSubagents},
      base::json::Member{"allowNetwork", &Policy::AllowNetwork},
      base::json::Member{"allowCommit", &Policy::AllowCommit},
      base::json::Member{"allowPush", &Policy::AllowPush},
      base::json::Member{"requiredUploads", &Policy::RequiredUploads, base::json::kEmptyAsNull},
  };
}

// Decode a whole manifest or policy document. Malformed JSON, trailing data and members of the
// wrong type are errors naming what is wrong; never throws.
Result<Manifest> DecodeManifest(std::string_view json_text);
Result<Policy> DecodePolicy(std::string_view json_text);

// The documents as JSON objects in field order ("always" keys even when empty, empty lists and
// tables as null).
json::OrderedValue EncodeManifest(const Manifest& m);
json::OrderedValue EncodePolicy(const Policy& p);

}  // namespace qv::task::packagecontract
