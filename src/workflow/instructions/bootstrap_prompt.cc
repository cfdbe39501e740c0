// The bootstrap prompt: a short orientation for a new provider session.
#include <fmt/core.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/unicode.h"
#include "workflow/instructions/sections.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::instructions {

namespace fs = qv::base::fs;
namespace text = qv::base::text;

// Reduces an instruction to its first sentence on one line: whitespace runs collapse to single
// spaces, the text is cut at a separator, then capped in length. Blank input gives an empty
// string, which the overview uses to drop the dash.
std::string InstructionSummary(std::string_view instruction) {
  std::string s = text::Join(text::UnicodeFields(instruction), " ");
  if (s.empty()) return "";
  // The first separator in this order that occurs anywhere decides. A line feed cannot survive
  // the collapsing above; it stays in the list so the order reads as intended.
  struct Separator {
    std::string_view Text;
    size_t Keep;  // bytes of the separator kept at the cut
  };
  for (const Separator& sep : {Separator{"\u3002", 3}, Separator{". ", 1}, Separator{"\n", 1}}) {
    size_t at = s.find(sep.Text);
    if (at != std::string::npos) {
      s.resize(at + sep.Keep);
      break;
    }
  }
  // Counted in runes, not bytes, so a cut cannot split a multi-byte character. The ellipsis comes
  // on top: 100 runes become 96 plus the ellipsis.
  constexpr size_t kMaxRunes = 96;
  if (text::RuneCount(s) > kMaxRunes) {
    return std::string(text::PrefixRunes(s, kMaxRunes)) + "\u2026";
  }
  return s;
}

void WriteSDLCOverview(std::string& out, const PromptInput& in) {
  auto wf = sdlc::LoadWorkflow(in.Context.SDLCJSON, in.Assignment.SDLCStepID);
  // An unloadable workflow and one without steps give the same line, so the heading the caller has
  // already written is never left with nothing under it.
  if (!wf || wf->Steps.empty()) {
    out += "- The package defines a single active step.\n";
    return;
  }
  int n = 0;
  for (const auto& step : wf->Steps) {
    const std::string& label = step.Name.empty() ? step.ID : step.Name;
    const std::string summary = InstructionSummary(step.Instruction);
    if (summary.empty()) {
      // Exactly one branch runs per step, so the increment in each keeps the numbering
      // consecutive.
      out += fmt::format("{}. {}\n", ++n, label);
    } else {
      out += fmt::format("{}. {} \u2014 {}\n", ++n, label, summary);
    }
  }
}

std::string RenderBootstrapPrompt(PromptInput in) {
  std::string out;
  out += "# QuorVantel Runtime \u00b7 Bootstrap Lite\n\n";
  out += fmt::format("- dispatchId: {}\n", in.Assignment.DispatchID);
  out += fmt::format("- workitemId: {}\n", in.Assignment.WorkitemID);
  out += "- Execution model: one active step per turn in the same provider session.\n\n";
  out += "## Start Here\n\n";
  out += fmt::format("- Read `{}/index.json` for the effective input manifest.\n", in.ContextDir);
  WriteApprovedMemoryFiles(out, in);
  WriteTransferredSideConversation(out, in);
  out += fmt::format(
      "- Full runtime contract: `{}` (read it when a rule or recovery detail is needed).\n",
      fs::Join(in.BootstrapDir, "runtime-contract.md"));
  out += fmt::format("- Workspace: `{}`\n", in.WorkspaceDir);
  out += fmt::format("- Outputs: `{}`\n", in.ArtifactsOutputDir);
  // Endpoint and token are printed together or not at all. This line puts the live bearer token
  // into the text, so the result must be handled as a secret.
  if (ApiAvailable(in)) {
    out += fmt::format("- Runtime API: `{}` with `Authorization: Bearer {}`\n",
                       in.RuntimeAPIEndpoint, in.DispatchToken);
  }
  if (!in.Repos.empty()) {
    out += "\n## Prepared Repositories\n\n";
    for (const auto& r : in.Repos) {
      out += fmt::format("- `{}`: `{}` at `{}`\n", r.Name, r.WorkspacePath, r.Commit);
    }
    // Nested on purpose within the repository section: a repo map without prepared repositories
    // adds no line here.
    if (!in.Context.RepoMapJSON.empty()) {
      out += fmt::format(
          "- Read `{}` before multi-repository impact analysis or changing a repository.\n",
          fs::Join(in.ContextDir, "repo-map.json"));
    }
  }
  WriteRequirementDocuments(out, in);
  out += "\n## SDLC Overview\n\n";
  // Must directly follow its heading, because the function writes only the list.
  WriteSDLCOverview(out, in);
  out += "\n## Essential Boundaries\n\n";
  out +=
      "- Only the active step below is executable; its detailed instruction and gate are "
      "authoritative.\n";
  out +=
      "- Do not call platform CLIs or remote APIs outside package-declared MCP servers and local "
      "runtime APIs.\n";
  out +=
      "- Write only new outputs under `artifacts/output`: `deliverables/`, `patches/`, "
      "`evidence/`, or an explicitly required handoff/delta directory.\n";
  out +=
      "- The complete safety, artifact, handoff, recovery, and completion rules stay in the full "
      "runtime contract above.\n";
  return out;
}

}  // namespace qv::workflow::instructions
