/*
 * Appends Markdown sections of an agent prompt to a string owned by the caller, so the order of
 * the calls is the order of the text. The section writers return before their heading when their
 * source is empty, which keeps absent inputs out of the prompt; WriteTrimmedSection prints a
 * placeholder instead. Context files are named by path under the context directory, and their
 * content is not copied in.
 */
#include <fmt/core.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/unicode.h"
#include "workflow/instructions/sections.h"

namespace qv::workflow::instructions {

namespace fs = qv::base::fs;

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimUnicodeSpace(s)); }

std::string TrimmedEndpoint(const PromptInput& in) {
  // The view borrows from `in` and is copied only on return. An endpoint `api//` becomes `api`, so
  // callers can append `/dispatches/...` without doubling the slash.
  std::string_view e = in.RuntimeAPIEndpoint;
  while (e.ends_with('/')) e.remove_suffix(1);
  return std::string(e);
}

bool ApiAvailable(const PromptInput& in) {
  // Both parts are needed: the request described in the prompt takes the endpoint for its path and
  // the token for its authorization.
  return !in.RuntimeAPIEndpoint.empty() && !in.DispatchToken.empty();
}

void WriteTransferredSideConversation(std::string& out, const PromptInput& in) {
  // Markdown made of white space alone counts as no conversation.
  if (Trimmed(in.Context.InteractionContextMarkdown).empty()) return;
  out += "\n## Transferred Side Conversation\n\n";
  out += fmt::format(
      "- The clarification happened in a separate SIDE interaction. Read `{}` before executing "
      "the formal SDLC step.\n",
      fs::Join(in.ContextDir, "interaction-context.md"));
  out +=
      "- Treat the complete conversation as context transferred into this canonical worker "
      "session, including the request that started the formal work.\n";
}

void WriteRequirementDocuments(std::string& out, const PromptInput& in) {
  if (in.Context.RequirementDocuments.empty()) return;
  out += "\n## Requirement Documents\n\n";
  out +=
      "Every file under `requirements/` is mandatory and must be read in full before analysis, "
      "planning, implementation, review or testing. These documents have the same authority and "
      "priority as the workitem task brief; they are not optional attachments. Report a document "
      "that cannot be read, or that conflicts with the task brief, as an exact issue instead of "
      "guessing or silently choosing one source. Read other effective context files on demand as "
      "the active task needs them.\n\n";
  // The table is ordered by name, byte-wise.
  for (const auto& [name, content] : in.Context.RequirementDocuments) {
    out += fmt::format("- `{}`\n", fs::Join(in.ContextDir, "requirements", name));
  }
  out += "\n";
}

void WriteApprovedMemoryFiles(std::string& out, const PromptInput& in) {
  if (in.Context.Memory.empty()) return;
  std::vector<std::string> paths;
  for (const auto& [name, content] : in.Context.Memory) {
    // Each path carries its own backticks, so the plain ", " join below yields `a`, `b` as
    // separate code spans.
    paths.push_back("`" + fs::Join(in.ContextDir, "memory", name) + "`");
  }
  out += fmt::format("Approved memories \u2014 read before acting: {}.\n",
                     base::text::Join(paths, ", "));
}

void WriteTrimmedSection(std::string& out, std::string_view text) {
  std::string t = Trimmed(text);
  out += t.empty() ? "(not provided)" : t;
  out += "\n";
}

}  // namespace qv::workflow::instructions
