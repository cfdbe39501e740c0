/*
 * Decodes an agent's identity from JSON and renders it as Markdown. RenderIdentity adds title,
 * role, background, responsibilities and operating rules in that order and leaves out a section
 * that has no source, so an identity with none of them gives an empty string. Where a value exists
 * both in the agent snapshot and at the top level, the snapshot's wins.
 */
#include <fmt/core.h>

#include "base/text.h"
#include "runtime/context/normalize.h"

namespace qv::runtime::context {

namespace {

using base::text::TrimSpace;

// Items trimmed, blank ones skipped; always ends with one "\n".
void appendList(std::string& out, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    const std::string_view t = TrimSpace(item);
    // For example, the items "a " and " " give "- a" and then the blank line.
    if (t.empty()) continue;
    out += fmt::format("- {}\n", t);
  }
  out += "\n";
}

}  // namespace

Status Decode(const json::Value& v, AgentSnapshot& out) {
  return json::ObjectReader(v)
      .Field("businessBackground", out.BusinessBackground)
      .Field("responsibilities", out.Responsibilities)
      .Field("operatingRules", out.OperatingRules)
      .Finish();
}

Status Decode(const json::Value& v, Identity& out) {
  return json::ObjectReader(v)
      .Field("tenantId", out.TenantID)
      .Field("workitemId", out.WorkitemID)
      .Field("dispatchId", out.DispatchID)
      .Field("attempt", out.Attempt)
      .Field("sdlcId", out.SDLCID)
      .Field("sdlcStepId", out.SDLCStepID)
      .Field("agentId", out.AgentID)
      .Field("agentVersionId", out.AgentVersionID)
      .Field("executorId", out.ExecutorID)
      .Field("name", out.Name)
      .Field("roleCode", out.RoleCode)
      .Field("roleName", out.RoleName)
      .Field("workerName", out.WorkerName)
      .Field("businessBackground", out.BusinessBackground)
      .Field("responsibilities", out.Responsibilities)
      .Field("agentSnapshot", out.AgentSnapshot)
      .Finish();
}

std::string RenderIdentity(const Identity& id) {
  std::string out;
  // The worker name wins and the plain name only fills in for an empty one. Neither is trimmed, so
  // a name of spaces counts as present.
  const std::string& title = id.WorkerName.empty() ? id.Name : id.WorkerName;
  if (!title.empty()) out += fmt::format("# {}\n\n", title);

  if (!id.RoleName.empty() || !id.RoleCode.empty()) {
    out += "## Role\n\n";
    if (!id.RoleName.empty()) out += fmt::format("- roleName: {}\n", id.RoleName);
    if (!id.RoleCode.empty()) out += fmt::format("- roleCode: {}\n", id.RoleCode);
    out += "\n";
  }

  // The fallback is decided field by field: the background may come from the top level while the
  // responsibilities come from the snapshot.
  const std::string& background = id.AgentSnapshot.BusinessBackground.empty()
                                      ? id.BusinessBackground
                                      : id.AgentSnapshot.BusinessBackground;
  if (!background.empty()) out += "## Business Background\n\n" + background + "\n\n";

  // A view into id, trimmed so that text of white space alone does not open the section.
  const std::string_view top_responsibilities = TrimSpace(id.Responsibilities);
  if (!id.AgentSnapshot.Responsibilities.empty() || !top_responsibilities.empty()) {
    out += "## Responsibilities\n\n";
    out += "These responsibilities apply throughout every SDLC step.\n\n";
    // The two sources are never merged: a snapshot list with entries replaces the top-level text,
    // which is otherwise written as it stands, without bullets.
    if (!id.AgentSnapshot.Responsibilities.empty()) {
      appendList(out, id.AgentSnapshot.Responsibilities);
    } else {
      out += std::string(top_responsibilities) + "\n\n";
    }
  }

  // Operating rules are read from the snapshot alone; there is no top-level fallback.
  if (!id.AgentSnapshot.OperatingRules.empty()) {
    out += fmt::format("## {}\n\n", "Operating Rules");
    appendList(out, id.AgentSnapshot.OperatingRules);
  }
  return out;
}

}  // namespace qv::runtime::context
