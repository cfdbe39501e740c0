// The root prompt: the full runtime contract of one dispatch.
#include <fmt/core.h>

#include "base/fs.h"
#include "base/unicode.h"
#include "task/dispatch/modes.h"
#include "base/fs_within.h"
#include "workflow/handoff/resolve.h"
#include "workflow/instructions/sections.h"

namespace qv::workflow::instructions {

namespace {

namespace fs = qv::base::fs;
namespace dispatch = task::dispatch;

// Identifiers come first because later endpoint paths and the handoff text refer to this dispatch.
// Two bullets are conditional, so the block has four to six lines, and an absent value leaves out
// its whole bullet instead of showing an empty one.
void WriteIdentity(std::string& out, const PromptInput& in) {
  const auto& a = in.Assignment;
  out += "## Dispatch Identity\n\n";
  out += fmt::format("- tenantId: {}\n", a.TenantID);
  out += fmt::format("- workitemId: {}\n", a.WorkitemID);
  out += fmt::format("- dispatchId: {}\n", a.DispatchID);
  // The source id is read from the package manifest, while the other identifiers come from the
  // assignment. An empty one means there is no predecessor to name.
  if (!in.Context.Manifest.SourceDispatchID.empty()) {
    out += fmt::format("- sourceDispatchId: {}\n", in.Context.Manifest.SourceDispatchID);
  }
  out += fmt::format("- attempt: {}\n", a.Attempt);
  if (!a.SDLCStepID.empty()) out += fmt::format("- sdlcStepId: {}\n", a.SDLCStepID);
  out += "\n";
}

// Lists the directories that the execution rules later call the paths given above, so this section
// has to be written before them.
void WriteContextFiles(std::string& out, const PromptInput& in) {
  // The index and input-artifact paths are plain concatenations, as the agent's tools expect
  // them.
  out += "## Context Files\n\n";
  out += fmt::format("- Context index: `{}/index.json`\n", in.ContextDir);
  out += fmt::format("- Package directory: `{}`\n", in.PackageDir);
  out += fmt::format("- Bootstrap directory: `{}`\n", in.BootstrapDir);
  out += fmt::format("- Workspace directory: `{}`\n", in.WorkspaceDir);
  out += fmt::format("- Result directory: `{}`\n", in.ResultDir);
  // The path is left unnormalised: a context directory of `/w/context` prints as
  // `/w/context/../artifacts/input/`, which places the inputs in a sibling of the context
  // directory.
  out += fmt::format("- Artifacts input: `{}/../artifacts/input/`\n", in.ContextDir);
  out += "\n";
  out += fmt::format("Start by reading `{}/index.json` for the complete input manifest. ",
                     in.ContextDir);
  out += "Context and input artifacts are read-only; do not modify them.\n\n";
}

// Holds for every dispatch, whatever its mode and whether or not the runtime API is configured.
// The text is appended without formatting, so a literal brace added here needs no doubling.
void WriteExecutionRules(std::string& out) {
  out += "## Execution Rules\n\n";
  out +=
      "- Do not call platform command-line tools or remote product APIs outside the "
      "package-declared MCP servers and the local runtime APIs.\n";
  out +=
      "- Package-declared MCP servers are allowed task tools; use them when the package, task or "
      "profile says that they are required for repository, CR, change or pre-production work.\n";
  out +=
      "- Do not claim that a package-declared MCP server is unavailable unless you attempted the "
      "relevant MCP tool and recorded its exact error as evidence.\n";
  out += "- Do not assume any issue, comment or status workflow outside this dispatch package.\n";
  out += "- Keep all work inside the workspace and capsule paths given above.\n";
  out +=
      "- Never force-push or overwrite another delivery branch. Follow the active SDLC step for "
      "branch or worktree creation and for push behaviour; the runtime chooses no business "
      "branch for you.\n";
  out +=
      "- When repository checkout or package context is missing, report the blocker through "
      "artifacts instead of inventing server state.\n\n";
}

// Expects the caller to have checked ApiAvailable, since it prints the endpoint and token without
// testing them. An interaction turn gets the progress API and the reply rule but returns before
// the comment and status endpoints, so the agent is not handed calls that the reply rule forbids.
void WriteProgressAPI(std::string& out, const PromptInput& in, bool interaction) {
  // The request URLs are built from the trimmed endpoint, so an endpoint ending in two slashes
  // still gives a single slash before `dispatches/77/step-events`. The Endpoint bullet below shows
  // the configured value unchanged.
  const std::string endpoint = TrimmedEndpoint(in);
  const std::string& id = in.Assignment.DispatchID;
  out += "## Runtime Progress API\n\n";
  out += fmt::format("- Endpoint: `{}`\n", in.RuntimeAPIEndpoint);
  out += fmt::format("- Authorization header: `Authorization: Bearer {}`\n", in.DispatchToken);
  out += fmt::format("- Step events URL: `POST {}/dispatches/{}/step-events`\n", endpoint, id);
  out +=
      "- Send `progress` while working, `checklist_updated` as checklist boxes change, and "
      "`completion_requested` with evidence refs when the step is ready for runtime gate "
      "verification.\n";
  out += "- Work only on the active SDLC step in this turn and use its exact step id.\n";
  out +=
      "- Do not exit successfully until `completion_requested` has been accepted by the local "
      "runtime API.\n\n";
  // The interaction variant must end here. Falling through would describe the comment and status
  // calls right after telling the agent not to use them.
  if (interaction) {
    out += "## Interaction Reply Delivery\n\n";
    out +=
        "The interaction reply is delivered exactly once through `TASK_GUIDANCE_ACK`. Do not call "
        "workitem comment or workitem status APIs or tools. Return the concise user-facing reply "
        "as your final assistant response.\n\n";
    return;
  }
  // Relies on the Authorization bullet written earlier in this function, to which its text points
  // back, so the two must stay in this order.
  out += "## Runtime Workitem Capabilities\n\n";
  out +=
      "You can act on the workitem through the local runtime API (same `Authorization: Bearer` "
      "header as above):\n";
  // These strings pass through fmt::format, so each literal brace of the JSON body is doubled:
  // `{{` comes out as `{`, while a lone `{}` takes the endpoint or the id.
  out += fmt::format(
      "- Comment on the workitem: `POST {}/dispatches/{}/comment` body "
      "`{{\"contentMd\":\"<markdown>\"}}`\n",
      endpoint, id);
  out += fmt::format(
      "- Update workitem status: `POST {}/dispatches/{}/workitem-status` body "
      "`{{\"status\":\"<statusCode>\"}}`\n",
      endpoint, id);
  out +=
      "- Use these ONLY when your SDLC step instruction tells you to (e.g. "
      "\"\u8bc4\u8bba\u5de5\u5355\u8bf4\u660e\u5206\u652f\u4e0e MR \u94fe\u63a5\").\n";
  out +=
      "- Comments are visible to humans and teammates; keep them concise (2 to 6 lines) and "
      "include key links such as MR URLs.\n\n";
}

// Describes the output directories. Just the `learning_delta/` bullet varies, by memory mode; the
// indented rules about `evolution_delta.json` follow it in every mode, because non-memory
// proposals stay possible when memory is off.
void WriteArtifactContract(std::string& out, const PromptInput& in) {
  out += "## Artifact Contract\n\n";
  out += fmt::format("Write outputs under `{}` using these typed directories:\n",
                     in.ArtifactsOutputDir);
  out += "- `deliverables/` for final user-facing output\n";
  out += "- `patches/` for code diffs or patch files\n";
  out += "- `evidence/` for test logs, screenshots, and verification proof\n";
  // The policy value is normalised before the comparisons, so both tests below work on the same
  // form. A mode that matches neither constant falls to the last branch, which permits platform
  // memory proposals.
  const std::string mode = dispatch::NormalizeMemoryMode(in.Assignment.RuntimePolicy.MemoryMode);
  if (mode == dispatch::kMemoryModeNone) {
    out +=
        "- `learning_delta/` for non-memory knowledge updates proposed by this run; memory is "
        "disabled, so do not read or write `memory_delta.json`\n";
  } else if (mode == dispatch::kMemoryModeProviderLocal) {
    out +=
        "- `learning_delta/` for non-memory knowledge updates proposed by this run; "
        "provider-native memory is managed locally, so do not write `memory_delta.json`\n";
  } else {
    out += "- `learning_delta/` for platform memory or knowledge updates proposed by this run\n";
  }
  out +=
      "  - Use `learning_delta/evolution_delta.json` only when this run found a traceable "
      "candidate to improve platform memory, the repository map or skills; the file is a "
      "proposal input, not an active asset update.\n";
  // Appended as a plain literal and not through fmt::format, so the JSON braces are single here.
  // Turning this into a format call would require doubling every one of them.
  out +=
      "  - Minimal valid example: "
      "`{\"candidates\":[{\"assetType\":\"SKILL\",\"assetId\":88,\"contextKey\":\"skill:review-"
      "handoff\",\"failureSummary\":\"Observed repeatable handoff "
      "failure\",\"suggestedPatch\":{\"mode\":\"UPDATE\",\"name\":\"review-handoff\",\"type\":"
      "\"WORKFLOW\",\"installSpec\":\"Use the corrected handoff "
      "rule.\",\"description\":\"Prevent repeated invalid handoffs.\"}}]}`. Replace every "
      "example value with real traceable data.\n";
  out +=
      "  - Do not create `learning_delta/evolution_delta.json` when no traceable candidate "
      "exists; never write an empty placeholder.\n";
  out += "- `handoff/` for successful delivery handoff context or blocker handoff notes\n";
  out += "- `observability/` for structured execution traces or diagnostic summaries\n\n";
  out +=
      "- Do not copy unchanged input artifacts into the output directory: input artifacts are "
      "read-only context, and only files created or changed by this dispatch are output.\n\n";
}

// Explains how to submit a handoff, then adds the permitted targets when the package supplies a
// usable roster. The section heading is written in every case, so a reader of the prompt finds
// either the protocol or a statement that it is unavailable.
void WriteHandoffProtocol(std::string& out, const PromptInput& in, bool interaction) {
  out += "## Handoff Protocol\n\n";
  // Either condition alone is enough to withhold the protocol: without an endpoint and token the
  // POST cannot be described, and an interaction turn answers through its own result channel.
  if (!ApiAvailable(in) || interaction) {
    out +=
        "Handoff is not available in this interaction turn. Return the interaction reply through "
        "its designated result channel.\n\n";
    return;
  }
  // The JSON body is split across two appends. This format string ends in `{{`, which prints one
  // opening brace; the next append is not formatted, so its single closing brace is printed as it
  // stands.
  out += fmt::format(
      "Submit the handoff target through the runtime capability before completing the handoff "
      "step: `POST {}/dispatches/{}/handoff` body `{{",
      TrimmedEndpoint(in), in.Assignment.DispatchID);
  out += "\"nextRole\":\"<roleCode or human relation>\",\"reason\":\"<brief reason>\"}`.\n";
  out +=
      "- Send the same runtime Authorization header. The runtime validates and persists the "
      "canonical handoff at once; do not create or edit handoff metadata yourself.\n";
  out +=
      "- Successful delivery to a reviewer also requires this structured handoff; a comment or a "
      "prose claim of a handoff does not suffice.\n";
  out +=
      "- You may submit the handoff from any active SDLC step when responsibility must transfer; "
      "the gate validates every submitted handoff before ordinary step progression continues.\n";
  out += fmt::format("- Optional supporting context may still be written under `{}/handoff/`.\n",
                     in.ArtifactsOutputDir);
  out +=
      "- `nextRole` is the SDLC-selected destination role or human relation. Do not send "
      "`nextOwner`; routing resolution belongs to the runtime and server.\n\n";
  // A link planted in the package must not make the prompt quote a file from outside it.
  auto roster = base::fs::ReadFileWithin(in.PackageDir, "roster.json");
  // The roster is optional here. When it cannot be read, the protocol above still stands and just
  // the list of targets is left out.
  if (!roster) return;
  auto allowed = handoff::DescribeAllowed(*roster);
  // An empty description is dropped as well, since the sentence below would otherwise tell the
  // agent to choose from a blank list.
  if (!allowed || allowed->empty()) return;
  out += fmt::format(
      "- Use one exact target from the package roster: {}. The runtime rejects unknown or "
      "ambiguous targets and returns this list for correction.\n\n",
      *allowed);
}

// Must come after the SDLC plan and the delivery context, because its text refers to both as being
// above. The leading newline completes the blank line before the heading, as the completion rules
// end in a single newline.
void WriteSideInteractionBoundary(std::string& out) {
  out += "\n## SIDE_INTERACTION Workflow Boundary\n\n";
  out +=
      "This is an isolated side session while the authoritative worker session continues; use "
      "the complete SDLC plan and delivery context above to identify the responsible worker and "
      "the earliest affected step. You may answer questions or complete bounded actions that do "
      "not invalidate existing workflow results, such as inspecting evidence or creating an MR "
      "from already delivered code. When the user's request invalidates, restarts, rewinds or "
      "transfers any formal SDLC work, do not perform that rework in the side session: stop "
      "before implementation and return a `REWORK` workflow effect naming the target agent and "
      "the earliest affected step. The server pauses the authoritative dispatch and routes that "
      "rework to the canonical session; never report `NO_WORKFLOW_CHANGE` after performing "
      "formal SDLC rework in the side session.\n";
}

}  // namespace

// Builds the whole prompt by passing one string through the section writers in reading order.
// Order matters, since later sections point back to earlier ones: execution rules to the context
// paths, handoff to the Authorization header, and the side-session boundary to the plan. Package
// material comes first, then rules and API, then the task brief and completion rules.
std::string RenderRootPrompt(PromptInput in) {
  // Worked out once and handed to both the progress and handoff writers, so they cannot disagree
  // about whether this is an interaction turn.
  const bool interaction = dispatch::IsInteractionMode(in.Assignment.Recovery.Mode);
  std::string out;
  out += "# QuorVantel Runtime\n\n";
  out += "You are executing one QuorVantel dispatch from an immutable local task package. ";
  out +=
      "The server context has already been materialized into local files; use those files as "
      "the source of truth.\n\n";
  WriteTransferredSideConversation(out, in);
  WriteIdentity(out, in);
  WriteContextFiles(out, in);

  WriteRequirementDocuments(out, in);
  WriteApprovedMemoryFiles(out, in);
  WriteSDLCPlan(out, in);
  WriteMCPPlan(out, in);
  WritePersistentMemoryGuidance(out, in);
  WritePreparedRepos(out, in.Repos);
  WriteRepoMapGuidance(out, in);
  WriteLazyRepoCheckout(out, in);
  WriteDirectHandoffRevisionPlan(out, in);
  WriteWorkitemStatusCatalog(out, in);

  WriteExecutionRules(out);
  // With no endpoint or no token the whole section is skipped. The handoff writer and the
  // completion rules test the same condition, so neither refers to a call that was not explained.
  if (ApiAvailable(in)) WriteProgressAPI(out, in, interaction);
  WriteArtifactContract(out, in);
  WriteHandoffProtocol(out, in, interaction);

  out += "## Task Brief\n\n";
  // A blank brief still leaves text under the heading, as the writer puts `(not provided)` in its
  // place. It ends with one newline, which is why the next heading starts with another.
  WriteTrimmedSection(out, in.Context.WorkitemMarkdown);

  out += "\n## Completion Rules\n\n";
  out +=
      "Complete only after the requested work is done or a concrete blocker has been written to "
      "`handoff/` or `evidence/`. ";
  // Mentions the accepted `completion_requested` event under the same condition that wrote its
  // instructions. Without the API, the agent would be told to wait for an event it has no means to
  // send.
  if (ApiAvailable(in)) {
    out +=
        "A successful process exit is not sufficient; the runtime will only run the completion "
        "gate after your accepted `completion_requested` event. ";
  }
  out += "The runtime will collect artifacts and upload results after your process exits.\n";

  // Compares with this one mode, ignoring case, instead of reusing `interaction`, so an
  // interaction turn in a different mode does not receive the side-session boundary.
  if (base::text::EqualFoldUnicode(in.Assignment.Recovery.Mode, dispatch::kModeSideInteraction)) {
    WriteSideInteractionBoundary(out);
  }
  return out;
}

}  // namespace qv::workflow::instructions
