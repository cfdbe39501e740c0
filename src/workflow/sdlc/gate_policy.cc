#include "workflow/sdlc/gate_policy.h"

#include "base/json_fields.h"

namespace qv::workflow::sdlc {

constexpr json::Fields kChecklistItemFields{
    json::Member{"id", &ChecklistItem::ID},
    json::Member{"text", &ChecklistItem::Text},
    json::Member{"checked", &ChecklistItem::Checked},
};

Status Decode(const json::Value& v, ChecklistItem& out) {
  return kChecklistItemFields.Decode(v, out);
}

constexpr json::Fields kEvidenceRequirementFields{
    json::Member{"kind", &EvidenceRequirement::Kind},
    json::Member{"acceptedStates", &EvidenceRequirement::AcceptedStates, json::OmitEmpty},
};

Status Decode(const json::Value& v, EvidenceRequirement& out) {
  return kEvidenceRequirementFields.Decode(v, out);
}

constexpr json::Fields kVerificationCommandFields{
    json::Member{"argv", &VerificationCommand::Argv},
    json::Member{"cwd", &VerificationCommand::Cwd},
    json::Member{"timeoutSeconds", &VerificationCommand::TimeoutSeconds},
};

Status Decode(const json::Value& v, VerificationCommand& out) {
  return kVerificationCommandFields.Decode(v, out);
}

constexpr json::Fields kGitDeliveryPolicyFields{
    json::Member{"repositories", &GitDeliveryPolicy::Repositories, json::OmitEmpty},
    json::Member{"scope", &GitDeliveryPolicy::Scope, json::OmitEmpty},
    json::Member{"branch", &GitDeliveryPolicy::Branch},
    json::Member{"branchPattern", &GitDeliveryPolicy::BranchPattern, json::OmitEmpty},
    json::Member{"requireRemoteHead", &GitDeliveryPolicy::RequireRemoteHead, json::OmitEmpty},
};

Status Decode(const json::Value& v, GitDeliveryPolicy& out) {
  return kGitDeliveryPolicyFields.Decode(v, out);
}

constexpr json::Fields kGatePolicyFields{
    json::Member{"checklistRequired", &GatePolicy::ChecklistRequired, json::OmitEmpty},
    json::Member{"evidenceRequired", &GatePolicy::EvidenceRequired, json::OmitEmpty},
    json::Member{"requiredArtifacts", &GatePolicy::RequiredArtifacts, json::OmitEmpty},
    json::Member{"requiredEvidence", &GatePolicy::RequiredEvidence, json::OmitEmpty},
    json::Member{"reviewRequired", &GatePolicy::ReviewRequired, json::OmitEmpty},
    json::Member{"verificationCommands", &GatePolicy::VerificationCommands, json::OmitEmpty},
    json::Member{"gitDelivery", &GatePolicy::GitDelivery, json::OmitEmpty},
};

Status Decode(const json::Value& v, GatePolicy& out) { return kGatePolicyFields.Decode(v, out); }

void Encode(json::Writer& w, const ChecklistItem& item) { kChecklistItemFields.Encode(w, item); }
void Encode(json::Writer& w, const EvidenceRequirement& r) {
  kEvidenceRequirementFields.Encode(w, r);
}
void Encode(json::Writer& w, const VerificationCommand& c) {
  kVerificationCommandFields.Encode(w, c);
}
void Encode(json::Writer& w, const GitDeliveryPolicy& g) { kGitDeliveryPolicyFields.Encode(w, g); }
void Encode(json::Writer& w, const GatePolicy& p) { kGatePolicyFields.Encode(w, p); }

}  // namespace qv::workflow::sdlc
