// The task package read into memory once, after it has been verified and extracted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/packagecontract/manifest.h"

namespace qv::task::context {

namespace json = qv::base::json;

// Everything of the package the system passes on. Text fields hold the file's bytes unchanged;
// raw JSON fields hold the bytes unchanged and unvalidated; an absent or unreadable optional file
// leaves its field empty.
struct NormalizedContext {
  packagecontract::Manifest Manifest;
  packagecontract::Policy Policy;
  std::string WorkitemMarkdown;
  std::string WorkerProfileMarkdown;
  // "worker-profile.md" or "identity.json": which file gave the profile.
  std::string WorkerProfileSource;
  std::string ClarificationMarkdown;
  std::string CommentsMarkdown;
  std::string InteractionContextMarkdown;
  std::string AppsJSON;
  std::string ReposJSON;
  std::string RepoMapJSON;
  std::string SkillsJSON;
  std::string MCPJSON;
  std::string SDLCJSON;
  std::string WorkitemStatusJSON;
  // "<name>.md" directly inside "memory" -> content.
  std::map<std::string, std::string> Memory;
  // Teammate directory name -> its non-empty "conclusion.md".
  std::map<std::string, std::string> TeammateConclusions;
  // "/"-separated path below "requirements" -> content.
  std::map<std::string, std::string> RequirementDocuments;
};

// The agent's snapshot inside "identity.json".
struct AgentSnapshot {
  std::string BusinessBackground;
  std::vector<std::string> Responsibilities;
  std::vector<std::string> OperatingRules;
};
constexpr auto FieldsOf(const AgentSnapshot*) {
  return base::json::Fields{
      base::json::Member{"businessBackground", &AgentSnapshot::BusinessBackground},
      base::json::Member{"responsibilities", &AgentSnapshot::Responsibilities},
      base::json::Member{"operatingRules", &AgentSnapshot::OperatingRules},
  };
}

// The worker's identity document "identity.json". Note that "responsibilities" is one text here
// and a list inside the snapshot.
struct Identity {
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;
  std::string SDLCID;
  std::string SDLCStepID;
  std::string AgentID;
  std::string AgentVersionID;
  std::string ExecutorID;
  std::string Name;
  std::string RoleCode;
  std::string RoleName;
  std::string WorkerName;
  std::string BusinessBackground;
  std::string Responsibilities;
  context::AgentSnapshot AgentSnapshot;
};
constexpr auto FieldsOf(const Identity*) {
  return base::json::Fields{
      base::json::Member{"tenantId", &Identity::TenantID},
      base::json::Member{"workitemId", &Identity::WorkitemID},
      base::json::Member{"dispatchId", &Identity::DispatchID},
      base::json::Member{"attempt", &Identity::Attempt},
      base::json::Member{"sdlcId", &Identity::SDLCID},
      base::json::Member{"sdlcStepId", &Identity::SDLCStepID},
      base::json::Member{"agentId", &Identity::AgentID},
      base::json::Member{"agentVersionId", &Identity::AgentVersionID},
      base::json::Member{"executorId", &Identity::ExecutorID},
      base::json::Member{"name", &Identity::Name},
      base::json::Member{"roleCode", &Identity::RoleCode},
      base::json::Member{"roleName", &Identity::RoleName},
      base::json::Member{"workerName", &Identity::WorkerName},
      base::json::Member{"businessBackground", &Identity::BusinessBackground},
      base::json::Member{"responsibilities", &Identity::Responsibilities},
      base::json::Member{"agentSnapshot", &Identity::AgentSnapshot},
  };
}

// RenderIdentity writes the worker profile markdown of an identity: a title, then the role,
// business background, responsibilities and operating rules sections, each left out when its data
// is empty. An identity with none of these set renders as "".
std::string RenderIdentity(const Identity& id);

// Normalize reads the extracted package in `package_dir`. Only these fail it (returning an empty
// record): an empty directory argument ("package dir is required"); "manifest.json" unreadable
// ("read manifest.json: <cause>"), malformed ("decode manifest.json: <cause>") or failing its
// identity check (that error unchanged); a "policy.json" that exists but cannot be read or decoded
// (an empty one included); and a "memory", "teammates" or "requirements" directory that exists
// but cannot be listed or walked ("read memory dir: <cause>", ...), or a requirement document that
// cannot be read. Files are read without following a symbolic link out of the package. Changes
// nothing on disk.
Result<NormalizedContext> Normalize(std::string_view package_dir);

}  // namespace qv::task::context
