/*
 * Converts gate policies and checklist items between JSON and their structs. Decoding is
 * table-driven: a constexpr table pairs each JSON key with a struct member, and the Decode
 * overload for that type hands the value to its table and returns the resulting Status. Encoding
 * is written out by hand in the two Encode functions, which repeat the same key names, so a key
 * renamed or added on one side must be changed on the other too. A policy is written sparsely,
 * while a checklist item is written in full.
 */
#include "runtime/sdlc/gate_policy.h"

#include "base/json_fields.h"

namespace qv::runtime::sdlc {

json::OrderedValue EncodeStrings(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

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
    json::Member{"acceptedStates", &EvidenceRequirement::AcceptedStates},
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
    json::Member{"repositories", &GitDeliveryPolicy::Repositories},
    json::Member{"scope", &GitDeliveryPolicy::Scope},
    json::Member{"branch", &GitDeliveryPolicy::Branch},
    json::Member{"branchPattern", &GitDeliveryPolicy::BranchPattern},
    json::Member{"requireRemoteHead", &GitDeliveryPolicy::RequireRemoteHead},
};

Status Decode(const json::Value& v, GitDeliveryPolicy& out) {
  return kGitDeliveryPolicyFields.Decode(v, out);
}

// Each key here must be spelled as in Encode(const GatePolicy&); otherwise a written policy would
// lose that field when it is read back.
constexpr json::Fields kGatePolicyFields{
    json::Member{"checklistRequired", &GatePolicy::ChecklistRequired},
    json::Member{"evidenceRequired", &GatePolicy::EvidenceRequired},
    json::Member{"requiredArtifacts", &GatePolicy::RequiredArtifacts},
    json::Member{"requiredEvidence", &GatePolicy::RequiredEvidence},
    json::Member{"reviewRequired", &GatePolicy::ReviewRequired},
    json::Member{"verificationCommands", &GatePolicy::VerificationCommands},
    json::Member{"gitDelivery", &GatePolicy::GitDelivery},
};

Status Decode(const json::Value& v, GatePolicy& out) { return kGatePolicyFields.Decode(v, out); }

// Writes all three keys unconditionally, so an unchecked item carries "checked": false rather than
// lacking the key.
json::OrderedValue Encode(const ChecklistItem& item) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = item.ID;
  out["text"] = item.Text;
  out["checked"] = item.Checked;
  return out;
}

// Leaves out top-level flags that are false and lists that are empty, so a policy with nothing set
// encodes as {}. A reader must therefore take a missing key as false, empty or not set.
json::OrderedValue Encode(const GatePolicy& p) {
  json::OrderedValue out = json::OrderedValue::object();
  if (p.ChecklistRequired) out["checklistRequired"] = true;
  if (p.EvidenceRequired) out["evidenceRequired"] = true;
  if (!p.RequiredArtifacts.empty()) out["requiredArtifacts"] = EncodeStrings(p.RequiredArtifacts);
  if (!p.RequiredEvidence.empty()) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& r : p.RequiredEvidence) {
      json::OrderedValue e = json::OrderedValue::object();
      e["kind"] = r.Kind;
      // An absent "acceptedStates" stands for an empty list; "kind" is written even when it is
      // empty.
      if (!r.AcceptedStates.empty()) e["acceptedStates"] = EncodeStrings(r.AcceptedStates);
      list.push_back(std::move(e));
    }
    out["requiredEvidence"] = std::move(list);
  }
  if (p.ReviewRequired) out["reviewRequired"] = true;
  if (!p.VerificationCommands.empty()) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& c : p.VerificationCommands) {
      json::OrderedValue e = json::OrderedValue::object();
      // The three keys of a command are written whatever they hold, so an empty argv shows as []
      // and a zero timeout as 0.
      e["argv"] = EncodeStrings(c.Argv);
      e["cwd"] = c.Cwd;
      e["timeoutSeconds"] = c.TimeoutSeconds;
      list.push_back(std::move(e));
    }
    out["verificationCommands"] = std::move(list);
  }
  // The presence of the object carries meaning of its own: a delivery policy with only default
  // values still gives "gitDelivery" with its "branch" key, while an unset one gives no key at
  // all.
  if (p.GitDelivery) {
    const GitDeliveryPolicy& g = *p.GitDelivery;
    json::OrderedValue e = json::OrderedValue::object();
    if (!g.Repositories.empty()) e["repositories"] = EncodeStrings(g.Repositories);
    if (!g.Scope.empty()) e["scope"] = g.Scope;
    e["branch"] = g.Branch;
    if (!g.BranchPattern.empty()) e["branchPattern"] = g.BranchPattern;
    if (g.RequireRemoteHead) e["requireRemoteHead"] = true;
    out["gitDelivery"] = std::move(e);
  }
  return out;
}

}  // namespace qv::runtime::sdlc
