#include <fmt/core.h>

#include "base/json_fields.h"
#include "base/text.h"
#include "task/context/normalize.h"

namespace qv::task::context {

namespace {

using base::text::TrimSpace;

// Items trimmed, blank ones skipped; always ends with one "\n".
void AppendList(std::string& out, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    const std::string_view t = TrimSpace(item);
    if (t.empty()) continue;
    out += fmt::format("- {}\n", t);
  }
  out += "\n";
}

}  // namespace

std::string RenderIdentity(const Identity& id) {
  std::string out;
  const std::string& title = id.WorkerName.empty() ? id.Name : id.WorkerName;
  if (!title.empty()) out += fmt::format("# {}\n\n", title);

  if (!id.RoleName.empty() || !id.RoleCode.empty()) {
    out += "## Role\n\n";
    if (!id.RoleName.empty()) out += fmt::format("- roleName: {}\n", id.RoleName);
    if (!id.RoleCode.empty()) out += fmt::format("- roleCode: {}\n", id.RoleCode);
    out += "\n";
  }

  const std::string& background = id.AgentSnapshot.BusinessBackground.empty()
                                      ? id.BusinessBackground
                                      : id.AgentSnapshot.BusinessBackground;
  if (!background.empty()) out += "## Business Background\n\n" + background + "\n\n";

  const std::string_view top_responsibilities = TrimSpace(id.Responsibilities);
  if (!id.AgentSnapshot.Responsibilities.empty() || !top_responsibilities.empty()) {
    out += "## Responsibilities\n\n";
    out += "These responsibilities apply throughout every SDLC step.\n\n";
    if (!id.AgentSnapshot.Responsibilities.empty()) {
      AppendList(out, id.AgentSnapshot.Responsibilities);
    } else {
      out += std::string(top_responsibilities) + "\n\n";
    }
  }

  if (!id.AgentSnapshot.OperatingRules.empty()) {
    out += fmt::format("## {}\n\n", "Operating Rules");
    AppendList(out, id.AgentSnapshot.OperatingRules);
  }
  return out;
}

}  // namespace qv::task::context
