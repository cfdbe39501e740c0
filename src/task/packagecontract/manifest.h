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

// A requirement document carried under "requirements/".
struct RequirementDocument {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;

  bool operator==(const RequirementDocument&) const = default;
};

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

// Record decoders for json::ObjectReader (lenient).
Status Decode(const json::Value& v, Teammate& out);
Status Decode(const json::Value& v, RequirementDocument& out);
Status Decode(const json::Value& v, Manifest& out);
Status Decode(const json::Value& v, Policy& out);
// The writers of the records a manifest lists (see json::Fields).
void Encode(json::Writer& w, const Teammate& t);
void Encode(json::Writer& w, const RequirementDocument& d);

// Decode a whole manifest or policy document. Malformed JSON, trailing data and members of the
// wrong type are errors naming what is wrong; never throws.
Result<Manifest> DecodeManifest(std::string_view json_text);
Result<Policy> DecodePolicy(std::string_view json_text);

// The documents as JSON objects in field order ("always" keys even when empty, empty lists and
// tables as null).
json::OrderedValue EncodeManifest(const Manifest& m);
json::OrderedValue EncodePolicy(const Policy& p);

}  // namespace qv::task::packagecontract
