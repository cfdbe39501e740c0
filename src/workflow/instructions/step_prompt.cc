// The step prompt: the instructions of one agent turn of one workflow step.
#include <fmt/core.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "workflow/instructions/sections.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::instructions {

namespace {

namespace fs = qv::base::fs;
namespace text = qv::base::text;

// Looks up the active step in the workflow JSON and writes a section for each part of it that has
// content. A workflow that does not load, or an active step id that is not in it, ends the
// function with nothing written; the prompt then keeps just what RenderStepPrompt adds itself.
void WriteStepSections(std::string& out, const PromptInput& in) {
  auto wf = sdlc::LoadWorkflow(in.Context.SDLCJSON, in.Assignment.SDLCStepID);
  if (!wf) return;
  // Points into wf->Steps, so it is valid only while wf lives and its step list is unchanged. With
  // duplicate ids the first step wins.
  const sdlc::WorkflowStep* step = nullptr;
  for (const auto& s : wf->Steps) {
    if (s.ID == in.ActiveStepID) {
      step = &s;
      break;
    }
  }
  if (step == nullptr) return;
  if (!step->Name.empty()) out += fmt::format("- Step name: {}\n", step->Name);
  const std::string instruction = Trimmed(step->Instruction);
  if (!instruction.empty()) out += "\n## Step Instruction\n\n" + instruction + "\n";
  if (!step->Checklist.empty()) {
    out += "\n## Checklist\n\n";
    // The agent reports progress through the runtime; the box is always written unchecked.
    for (const auto& item : step->Checklist) out += fmt::format("- [ ] {}\n", item.Text);
  }
  const auto& gate = step->GatePolicy;
  if (!gate.RequiredEvidence.empty()) {
    out += "\n## Required Delivery Evidence\n\n";
    for (const auto& r : gate.RequiredEvidence) {
      out += fmt::format("- `{}`", r.Kind);
      if (!r.AcceptedStates.empty()) {
        // The separator closes one code span and opens the next: states "a" and "b" come out as
        // `a`, `b` inside the outer backticks.
        out += fmt::format(" with state in `{}`", text::Join(r.AcceptedStates, "`, `"));
      }
      out += "\n";
    }
  }
  if (!gate.VerificationCommands.empty()) {
    out += "\n## Runtime-Owned Verification\n\n";
    out +=
        "The runtime gate will run these commands after completion_requested. Run focused tests "
        "while implementing; do not repeat these full commands unless debugging a failure:\n";
    for (const auto& c : gate.VerificationCommands) {
      out += fmt::format("- `{}`\n", text::Join(c.Argv, " "));
    }
  }
  // The handoff is asked for in the last step alone. Comparing addresses works because step points
  // into this same list, and having found a step means the list is not empty, as back() requires.
  if (wf->OutputContract.ReviewerHandoffRequired && step == &wf->Steps.back()) {
    out += "\n## Required Structured Handoff\n\n";
    out +=
        "Structured reviewer handoff is required before this step can complete. A comment or "
        "completion summary does not count.\n";
    // The requirement above is stated even without an API; just the instruction on how to submit
    // depends on having an endpoint and a token.
    if (ApiAvailable(in)) {
      out += fmt::format(
          "Submit it for the current step attempt with `POST {}/dispatches/{}/handoff` using the "
          "runtime Authorization header, then request completion.\n",
          TrimmedEndpoint(in), in.Assignment.DispatchID);
    }
  }
}

}  // namespace

// Digests names as well as contents, so renaming a document changes the hash even when its text
// stays the same.
std::string RequirementDocumentsHash(const PromptInput& in) {
  // The table is ordered by name, so the hash does not depend on the order of reading.
  std::string data;
  for (const auto& [name, content] : in.Context.RequirementDocuments) {
    data += name;
    // The NUL after each name and each content marks where it ends. Without it, name "a" with
    // content "bc" and name "ab" with content "c" would both feed "abc" to the hash.
    data += '\0';
    data += content;
    data += '\0';
  }
  return base::hash::Sha256Hex(data);
}

// Stands in for WriteRequirementDocuments in turns without session context: it gives the digest of
// the set instead of the list of files to read.
void WriteRequirementReference(std::string& out, const PromptInput& in) {
  if (in.Context.RequirementDocuments.empty()) return;
  out += "\n## Requirement Set\n\n";
  out += fmt::format("- requirementsHash: `sha256:{}`\n", RequirementDocumentsHash(in));
  out +=
      "- The mandatory requirement set was established and read when this session was "
      "bootstrapped; do not reread every document merely because the SDLC step changed. Consult "
      "the requirement documents on demand when the active step needs exact wording or when the "
      "session history is unavailable.\n";
}

void WriteCommentReworkReference(std::string& out, const PromptInput& in) {
  if (Trimmed(in.Context.InteractionContextMarkdown).empty()) return;
  out += "\n## Transferred Side Conversation Reference\n\n";
  out += fmt::format(
      "- The SIDE clarification transferred into this canonical session remains `{}`; consult it "
      "when the active step needs the clarified intent or session history is unavailable.\n",
      fs::Join(in.ContextDir, "interaction-context.md"));
}

// Assembles the turn's prompt from identity, context, step, feedback and closing orders, in that
// sequence. Later text refers to the active step named at the top.
std::string RenderStepPrompt(PromptInput in) {
  std::string out;
  out += "# Active SDLC Turn\n\n";
  out += fmt::format("- Active step: `{}`\n", in.ActiveStepID);
  // An attempt of zero or less is left out here and in the closing instruction, so the prompt
  // never demands a number it has not shown.
  if (in.StepAttempt > 0) out += fmt::format("- Step attempt: `{}`\n", in.StepAttempt);
  out += fmt::format("- Stable dispatch contract: `{}`\n",
                     fs::Join(in.BootstrapDir, "runtime-contract.md"));
  out +=
      "- The stable contract from the first turn remains authoritative; read that file before "
      "acting when the provider session was recreated or its history is unavailable.\n";
  // Exactly one branch runs: the full reading orders for a turn that carries the session context,
  // or short references for one that continues it.
  if (in.IncludeSessionContext) {
    WriteRequirementDocuments(out, in);
    WriteTransferredSideConversation(out, in);
  } else {
    WriteRequirementReference(out, in);
    WriteCommentReworkReference(out, in);
  }
  WriteApprovedMemoryFiles(out, in);
  WriteStepSections(out, in);
  const std::string feedback = Trimmed(in.GateFeedback);
  if (!feedback.empty()) {
    out += "\n## Gate Feedback\n\n" + feedback +
           "\n\nFix only the remaining issue and request completion again.\n";
  }
  if (in.StepAttempt > 0) {
    // For attempt 2 the agent is told to send `"stepAttempt":2`. The progress broker refuses
    // events without the number once the active attempt is above 1.
    out += fmt::format(
        "\nEvery runtime step event for this turn must include `\"stepAttempt\":{}` together "
        "with the exact active step id.\n",
        in.StepAttempt);
  }
  out +=
      "\nExecute only this active step. Use the runtime step-events API and request completion "
      "when ready.\n";
  return out;
}

}  // namespace qv::workflow::instructions
