#include "runtime/sdlc/gate_policy.h"

namespace qv::runtime::sdlc {

json::OrderedValue EncodeStrings(const std::vector<std::string>& list) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Status Decode(const json::Value& v, ChecklistItem& out) {
  return json::ObjectReader(v)
      .Field("id", out.ID)
      .Field("text", out.Text)
      .Field("checked", out.Checked)
      .Finish();
}

Status Decode(const json::Value& v, EvidenceRequirement& out) {
  return json::ObjectReader(v)
      .Field("kind", out.Kind)
      .Field("acceptedStates", out.AcceptedStates)
      .Finish();
}

Status Decode(const json::Value& v, VerificationCommand& out) {
  return json::ObjectReader(v)
      .Field("argv", out.Argv)
      .Field("cwd", out.Cwd)
      .Field("timeoutSeconds", out.TimeoutSeconds)
      .Finish();
}

Status Decode(const json::Value& v, GitDeliveryPolicy& out) {
  return json::ObjectReader(v)
      .Field("repositories", out.Repositories)
      .Field("scope", out.Scope)
      .Field("branch", out.Branch)
      .Field("branchPattern", out.BranchPattern)
      .Field("requireRemoteHead", out.RequireRemoteHead)
      .Finish();
}

Status Decode(const json::Value& v, GatePolicy& out) {
  return json::ObjectReader(v)
      .Field("checklistRequired", out.ChecklistRequired)
      .Field("evidenceRequired", out.EvidenceRequired)
      .Field("requiredArtifacts", out.RequiredArtifacts)
      .Field("requiredEvidence", out.RequiredEvidence)
      .Field("reviewRequired", out.ReviewRequired)
      .Field("verificationCommands", out.VerificationCommands)
      .Field("gitDelivery", out.GitDelivery)
      .Finish();
}

json::OrderedValue Encode(const ChecklistItem& item) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = item.ID;
  out["text"] = item.Text;
  out["checked"] = item.Checked;
  return out;
}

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
      e["argv"] = EncodeStrings(c.Argv);
      e["cwd"] = c.Cwd;
      e["timeoutSeconds"] = c.TimeoutSeconds;
      list.push_back(std::move(e));
    }
    out["verificationCommands"] = std::move(list);
  }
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
