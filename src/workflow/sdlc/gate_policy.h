// A workflow step's completion gate and checklist entries, as the workflow definition
// ("sdlc.json") and the progress document ("sdlc-progress.json") carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::workflow::sdlc {

namespace json = qv::base::json;

// One checklist entry of a step. All three keys are always written.
struct ChecklistItem {
  std::string ID;
  std::string Text;
  bool Checked = false;

  bool operator==(const ChecklistItem&) const = default;
};
constexpr auto FieldsOf(const ChecklistItem*) {
  return base::json::Fields{
      base::json::Member{"id", &ChecklistItem::ID},
      base::json::Member{"text", &ChecklistItem::Text},
      base::json::Member{"checked", &ChecklistItem::Checked},
  };
}

// A kind of delivery evidence the step must record ("kind" always written, "acceptedStates"
// when not empty).
struct EvidenceRequirement {
  std::string Kind;
  std::vector<std::string> AcceptedStates;

  bool operator==(const EvidenceRequirement&) const = default;
};
constexpr auto FieldsOf(const EvidenceRequirement*) {
  return base::json::Fields{
      base::json::Member{"kind", &EvidenceRequirement::Kind},
      base::json::Member{"acceptedStates", &EvidenceRequirement::AcceptedStates,
                         base::json::kOmitEmpty},
  };
}

// A command the completion gate runs. Cwd "repo://<name>" means that repository's checkout. All
// three keys are always written.
struct VerificationCommand {
  std::vector<std::string> Argv;
  std::string Cwd;
  int64_t TimeoutSeconds = 0;

  bool operator==(const VerificationCommand&) const = default;
};
constexpr auto FieldsOf(const VerificationCommand*) {
  return base::json::Fields{
      base::json::Member{"argv", &VerificationCommand::Argv},
      base::json::Member{"cwd", &VerificationCommand::Cwd},
      base::json::Member{"timeoutSeconds", &VerificationCommand::TimeoutSeconds},
  };
}

// Which repositories the completion gate checks for delivered commits, and how.
struct GitDeliveryPolicy {
  std::vector<std::string> Repositories;
  std::string Scope;  // "CHANGED" (any case) instead of naming repositories
  std::string
      Branch;  // "CURRENT", "SOURCE_DELIVERY" or "SOURCE_DELIVERY_OR_CURRENT"; always written
  std::string BranchPattern;
  bool RequireRemoteHead = false;

  bool operator==(const GitDeliveryPolicy&) const = default;
};
constexpr auto FieldsOf(const GitDeliveryPolicy*) {
  return base::json::Fields{
      base::json::Member{"repositories", &GitDeliveryPolicy::Repositories, base::json::kOmitEmpty},
      base::json::Member{"scope", &GitDeliveryPolicy::Scope, base::json::kOmitEmpty},
      base::json::Member{"branch", &GitDeliveryPolicy::Branch},
      base::json::Member{"branchPattern", &GitDeliveryPolicy::BranchPattern,
                         base::json::kOmitEmpty},
      base::json::Member{"requireRemoteHead", &GitDeliveryPolicy::RequireRemoteHead,
                         base::json::kOmitEmpty},
  };
}

// The completion gate of one step. Its JSON form leaves out every key whose value is false, empty
// or absent, so an empty policy is written as {}. The step state machine evaluates
// ChecklistRequired, EvidenceRequired, RequiredArtifacts and ReviewRequired; the workflow loop's
// completion gate the rest.
struct GatePolicy {
  bool ChecklistRequired = false;
  bool EvidenceRequired = false;
  std::vector<std::string> RequiredArtifacts;
  std::vector<EvidenceRequirement> RequiredEvidence;
  bool ReviewRequired = false;
  std::vector<VerificationCommand> VerificationCommands;
  std::optional<GitDeliveryPolicy> GitDelivery;

  bool operator==(const GatePolicy&) const = default;
};
constexpr auto FieldsOf(const GatePolicy*) {
  return base::json::Fields{
      base::json::Member{"checklistRequired", &GatePolicy::ChecklistRequired,
                         base::json::kOmitEmpty},
      base::json::Member{"evidenceRequired", &GatePolicy::EvidenceRequired, base::json::kOmitEmpty},
      base::json::Member{"requiredArtifacts", &GatePolicy::RequiredArtifacts,
                         base::json::kOmitEmpty},
      base::json::Member{"requiredEvidence", &GatePolicy::RequiredEvidence, base::json::kOmitEmpty},
      base::json::Member{"reviewRequired", &GatePolicy::ReviewRequired, base::json::kOmitEmpty},
      base::json::Member{"verificationCommands", &GatePolicy::VerificationCommands,
                         base::json::kOmitEmpty},
      base::json::Member{"gitDelivery", &GatePolicy::GitDelivery, base::json::kOmitEmpty},
  };
}

}  // namespace qv::workflow::sdlc
