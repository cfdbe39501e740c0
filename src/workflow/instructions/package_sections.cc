// The root prompt's sections that render the task package's own declarations.
#include <fmt/core.h>

#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unicode.h"
#include "task/dispatch/modes.h"
#include "workflow/instructions/sections.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::instructions {

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

// A package document decoded as a whole (trailing data refused), or nothing when it is empty or
// cannot be decoded.
template <class T>
std::optional<T> DecodeOptionalDocument(std::string_view text) {
  // Absent, malformed and wrongly shaped documents all come back as nullopt, so callers cannot
  // tell them apart and simply leave out their section.
  if (text.empty()) return std::nullopt;
  auto v = json::ParseStrict(text);
  if (!v) return std::nullopt;
  auto out = json::FromValue<T>(*v);
  if (!out) return std::nullopt;
  // Dereferencing gives an lvalue, so without the move the whole decoded document would be copied
  // into the returned optional.
  return std::move(*out);
}

// Name is the key for the other fields: a server without one is not listed. URL and Command only
// decide the "remote" or "local" mark, and neither value is printed.
struct MCPServer {
  std::string Name;
  std::vector<std::string> RequiredFor;
  std::string URL;
  std::string Command;
};

struct SkillsDocument {
  std::vector<MCPServer> MCPServers;
};

// The decoder picks the overload by the pointer's type and the argument's value is unused. A field
// added to the struct is not read from the document until it is also listed here.
constexpr auto FieldsOf(const MCPServer*) {
  return json::Fields{
      json::Member{"name", &MCPServer::Name},
      json::Member{"requiredFor", &MCPServer::RequiredFor},
      json::Member{"url", &MCPServer::URL},
      json::Member{"command", &MCPServer::Command},
  };
}

constexpr auto FieldsOf(const SkillsDocument*) {
  return json::Fields{
      json::Member{"mcpServers", &SkillsDocument::MCPServers},
  };
}

struct RepoEntry {
  std::string Name;
  // Optional: when empty, the checkout request carries no ref.
  std::string Ref;
  // Optional: when empty, the assignment's repository preparation mode applies.
  std::string Mode;
};

struct ReposDocument {
  std::vector<RepoEntry> Repos;
};

constexpr auto FieldsOf(const RepoEntry*) {
  return json::Fields{
      json::Member{"name", &RepoEntry::Name},
      json::Member{"ref", &RepoEntry::Ref},
      json::Member{"mode", &RepoEntry::Mode},
  };
}

constexpr auto FieldsOf(const ReposDocument*) {
  return json::Fields{json::Member{"repos", &ReposDocument::Repos}};
}

}  // namespace

// Appends a numbered list with the full instruction of each step, where the bootstrap overview
// shows only a summary.
void WriteSDLCPlan(std::string& out, const PromptInput& in) {
  auto wf = sdlc::LoadWorkflow(in.Context.SDLCJSON, in.Assignment.SDLCStepID);
  // Returns before the artifact list too, so success artifacts declared without any steps are not
  // shown.
  if (!wf || wf->Steps.empty()) return;
  out += "## SDLC Plan\n\n";
  out +=
      "The runtime gate tracks these package-declared steps. Complete them in order and report "
      "each step independently.\n\n";
  int n = 0;
  for (const auto& step : wf->Steps) {
    // The id is printed even when a name exists, because step events must carry the exact step id.
    // A step with id "b" and no name reads "`b` - b".
    out +=
        fmt::format("{}. `{}` - {} ({})\n", ++n, step.ID, step.Name.empty() ? step.ID : step.Name,
                    step.Required ? "required" : "optional");
    std::string instruction = Trimmed(step.Instruction);
    if (!instruction.empty()) out += fmt::format("   Instruction: {}\n", instruction);
  }
  const auto& artifacts = wf->OutputContract.TaskSpecificSuccessArtifacts;
  if (!artifacts.empty()) {
    out += "\nRequired success artifacts:\n";
    for (const auto& a : artifacts) out += fmt::format("- `{}`\n", a);
  }
  out += "\n";
}

// A server "docs" required for "plan" and "build", with a URL, reads "- `docs` for plan, build
// (remote)".
void WriteMCPPlan(std::string& out, const PromptInput& in) {
  auto doc = DecodeOptionalDocument<SkillsDocument>(in.Context.SkillsJSON);
  if (!doc || doc->MCPServers.empty()) return;
  out += "## Package MCP Servers\n\n";
  out +=
      "The runtime loads these package-declared MCP servers before starting the agent. Treat "
      "them as allowed task tools.\n\n";
  for (const auto& s : doc->MCPServers) {
    if (s.Name.empty()) continue;
    out += fmt::format("- `{}`", s.Name);
    if (!s.RequiredFor.empty()) out += " for " + base::text::Join(s.RequiredFor, ", ");
    // The URL is tested first, so a server with both a URL and a command counts as remote; one
    // with neither gets no mark.
    if (!s.URL.empty()) {
      out += " (remote)";
    } else if (!s.Command.empty()) {
      out += " (local)";
    }
    out += "\n";
  }
  out += "\n";
}

// Compares names without regard to case but does not trim them. Missing or undecodable skills data
// counts as not declared. The document is decoded anew on each call.
bool PackageDeclaresMCP(std::string_view name, const PromptInput& in) {
  auto doc = DecodeOptionalDocument<SkillsDocument>(in.Context.SkillsJSON);
  if (!doc) return false;
  for (const auto& s : doc->MCPServers) {
    if (base::text::EqualFoldUnicode(s.Name, name)) return true;
  }
  return false;
}

void WritePersistentMemoryGuidance(std::string& out, const PromptInput& in) {
  // Needs both the platform memory mode and the declared server, since the text below tells the
  // agent to call that server's tools. The mode is tested first, so in other modes the skills
  // document is not decoded at all.
  if (task::dispatch::NormalizeMemoryMode(in.Assignment.RuntimePolicy.MemoryMode) !=
          task::dispatch::kMemoryModePlatform ||
      !PackageDeclaresMCP("quorvantel", in)) {
    return;
  }
  out += "## Persistent Memory\n\n";
  out +=
      "- When these tools are available in the session, use `quorvantel.search_memories` before "
      "deciding whether previously adopted worker, squad or organisation knowledge could "
      "materially affect the task, not merely to repeat task context.\n";
  out +=
      "- When these tools are available, decide before final completion whether this run "
      "established a reusable rule, constraint, pitfall, best practice, tool usage or domain "
      "fact. If it did, call `quorvantel.create_memory` and state the reusable conclusion, not "
      "the task's narrative.\n";
  out +=
      "- When these tools are available, `quorvantel.create_memory` replaces "
      "`learning_delta/memory_delta.json`. The server records the current worker, workitem and "
      "dispatch, and a human must adopt the memory before later tasks reuse it. When the tools "
      "are unavailable, the existing `learning_delta/memory_delta.json` flow stays.\n";
  out +=
      "- Without a durable reusable conclusion, create no placeholder memory. "
      "`learning_delta/evolution_delta.json` remains only for platform asset proposals (memory, "
      "repository map or skill improvements).\n\n";
}

// Prints paths and commits as the preparation step recorded them, in the order given.
void WritePreparedRepos(std::string& out, const std::vector<task::repos::PreparedRepo>& repos) {
  if (repos.empty()) return;
  out += "## Prepared Repositories\n\n";
  out += "Use these exact workspace-facing paths and resolved commits.\n\n";
  for (const auto& r : repos) {
    out += fmt::format("- `{}`\n", r.Name);
    out += fmt::format("  - Path: `{}`\n", r.WorkspacePath);
    out += fmt::format("  - Resolved commit: `{}`\n", r.Commit);
    out += fmt::format("  - Branch: `{}`\n", r.Branch);
    out += fmt::format("  - Mode: `{}`\n", r.Mode);
  }
  out += "\n";
}

void WriteRepoMapGuidance(std::string& out, const PromptInput& in) {
  // Depends only on the map's text being present, not on prepared repositories, unlike the
  // matching line of the bootstrap prompt. The JSON is not parsed here; the agent is pointed to
  // the file.
  if (in.Context.RepoMapJSON.empty()) return;
  out += "## Repository Relationships\n\n";
  out += fmt::format(
      "Read `{}` before multi-repository impact analysis or modifying a bound repository. ",
      fs::Join(in.ContextDir, "repo-map.json"));
  out +=
      "It contains every known inbound and outbound Repo Map relation touching this worker's "
      "bound repositories. Use the QuorVantel Repo Map MCP tools for live lookup or maintenance; "
      "do not infer missing relations.\n\n";
}

// Builds one ready-to-send request body for each repository whose effective mode is "lazy". It
// needs the local API, as the whole section describes a call to it.
void WriteLazyRepoCheckout(std::string& out, const PromptInput& in) {
  if (!ApiAvailable(in) || in.Context.ReposJSON.empty()) return;
  auto doc = DecodeOptionalDocument<ReposDocument>(in.Context.ReposJSON);
  if (!doc) return;
  // Bodies are gathered before anything is written, so a package with no lazy repository leaves no
  // heading behind.
  std::vector<std::string> bodies;
  for (const auto& r : doc->Repos) {
    // The entry's own mode wins over the policy: with policy "lazy", an entry that sets another
    // mode is skipped and one with no mode is included. The comparison is exact, so "Lazy" does
    // not count.
    const std::string& mode =
        r.Mode.empty() ? in.Assignment.RuntimePolicy.RepoPreparationMode : r.Mode;
    if (r.Name.empty() || mode != "lazy") continue;
    json::Value checkout = {{"mode", "clone"}};
    // A repository "api" at ref "main" gives a checkout of mode "clone" with ref "main" and the
    // repoId "api"; without a ref the key is absent rather than empty.
    if (!r.Ref.empty()) checkout["ref"] = r.Ref;
    json::Value body = {{"checkout", std::move(checkout)}, {"repoId", r.Name}};
    bodies.push_back(json::CompactSorted(body));
  }
  if (bodies.empty()) return;
  out += "## Lazy Repository Checkout\n\n";
  // Built from the trimmed endpoint, since a slash left at its end would double the one before
  // "dispatches".
  out += fmt::format(
      "POST `{}/dispatches/{}/repo-checkout` with the runtime Authorization header before using "
      "a lazy repository. Use the returned absolute path.\n\n",
      TrimmedEndpoint(in), in.Assignment.DispatchID);
  for (const auto& b : bodies) out += fmt::format("- `{}`\n", b);
  out +=
      "If the active SDLC step explicitly requires a worktree branch, send mode `worktree` and "
      "its exact configured `branch`; the runtime never invents that branch.\n";
  out += "\n";
}

// Applies only when the manifest names a source dispatch; otherwise there is no predecessor to
// continue from.
void WriteDirectHandoffRevisionPlan(std::string& out, const PromptInput& in) {
  if (in.Context.Manifest.SourceDispatchID.empty()) return;
  out += "## Authoritative Direct Handoff\n\n";
  out +=
      "The runtime resolved the direct predecessor. Use only these delivery facts; do not search "
      "historical reviews or branches to guess a newer version.\n\n";
  bool any = false;
  for (const auto& r : in.Repos) {
    // The review range needs both ends, so a repository lacking either the base commit or the ref
    // is skipped whole. A missing delivery branch drops only its own line.
    if (r.DeliveryBaseCommit.empty() || r.Ref.empty()) continue;
    any = true;
    out += fmt::format("- `{}`\n", r.Name);
    if (!r.DeliveryBranch.empty()) {
      out += fmt::format("  - Source delivery branch: `{}`\n", r.DeliveryBranch);
    }
    // With base "aaa" and ref "bbb" this prints "aaa...bbb". In git diff, the three-dot form
    // compares the second commit with the merge base of the two.
    out += fmt::format("  - Authoritative review range: `{}...{}`\n", r.DeliveryBaseCommit, r.Ref);
    out += fmt::format("  - Required source HEAD: `{}`\n", r.Ref);
  }
  // States the absence outright, so that the instruction above to use only these facts is not
  // followed by an empty list.
  if (!any) {
    out +=
        "- The direct predecessor contains no code-delivery revision for the prepared "
        "repositories.\n";
  }
  out +=
      "\nFor implementation or rework, continue from the required source HEAD. For review, "
      "inspect the complete authoritative review range. For verification, test or deploy the "
      "required source HEAD. Verify the local HEAD before acting.\n\n";
}

void WriteWorkitemStatusCatalog(std::string& out, const PromptInput& in) {
  // Trimmed before the emptiness test, so a catalog of nothing but whitespace yields no section,
  // and the code fence encloses the text without stray blank lines.
  const std::string catalog = Trimmed(in.Context.WorkitemStatusJSON);
  if (catalog.empty()) return;
  out += "## Workitem Status Catalog\n\n";
  out += fmt::format("Source: `{}`\n\n", fs::Join(in.PackageDir, "workitem-status.json"));
  // The catalog goes in as text without being parsed, so malformed JSON would appear as it stands
  // rather than suppress the section.
  out += "```json\n" + catalog + "\n```\n\n";
  out +=
      "- Before a status change that the active SDLC step requests, read the source file and "
      "interpret the requested target semantically against every candidate and its descriptive "
      "fields.\n";
  out +=
      "- Require no exact text match, and use no hard-coded status names, codes or categories.\n";
  out +=
      "- Select only a candidate present in the catalog, and send its actual `code` in the "
      "runtime workitem-status request.\n";
  out += "- Never invent a status code.\n\n";
}

}  // namespace qv::workflow::instructions
