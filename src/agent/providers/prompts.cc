/*
 * Builds the texts of three special agent turns: answering a batch of user comments, deciding the
 * workflow route beforehand, and repairing a reply that lacks its workflow marker. Each renderer
 * appends its instructions line by line, shows the marker in both forms, and puts the comments
 * after the instructions. The functions keep no state and return a new string, so equal input
 * gives equal text. One small helper takes the user-facing reply out of a finished result.
 */
#include "agent/providers/prompts.h"

#include <fmt/core.h>

#include "base/text.h"

namespace qv::agent::providers {
namespace {

using base::text::TrimSpace;

// The backquotes are part of the text and set the marker off as code. The examples are passed to
// `fmt::format` as arguments, so their JSON braces are printed as they are; inside a format string
// they would have to be doubled.
constexpr std::string_view kNoChangeExample =
    R"(`<!-- quorvantel-workflow-effect: {"effect":"NO_WORKFLOW_CHANGE"} -->`)";
// This form alone has `targetAgentId`, as the batch prompt asks the agent to identify the
// responsible worker.
constexpr std::string_view kBatchReworkExample =
    R"(`<!-- quorvantel-workflow-effect: {"effect":"REWORK","targetAgentId":123,"targetStepId":"<step-id-if-known>","targetStepHint":"<earliest affected step>","reason":"<brief reason>"} -->`)";
// Has no worker id, because the routing and repair prompts state that the server supplies the
// target worker.
constexpr std::string_view kReworkExample =
    R"(`<!-- quorvantel-workflow-effect: {"effect":"REWORK","targetStepId":"<step-id-if-known>","targetStepHint":"<earliest affected step>","reason":"<brief reason>"} -->`)";

// Shared by the guidance batch prompt and the repair prompt.
constexpr std::string_view kStartOrRedoParagraph =
    "When the user asks the mentioned worker to start or redo work covered by that worker's SDLC, "
    "return `REWORK` before calling tools and identify the earliest affected step. The "
    "authoritative workflow reuses or skips earlier steps according to its existing execution "
    "plan; questions, evidence lookup, and actions outside that worker's formal SDLC remain "
    "interaction work.";

// Adds a single newline, so consecutive instructions stand on adjacent lines without a blank line
// between them.
void AddParagraph(std::string& out, std::string_view paragraph) {
  out += paragraph;
  out += '\n';
}

// Each item opens with a newline, which sets it off by a blank line. Item 7 with "  please also
// check X " becomes a "[comment 7]" line followed by "please also check X". An empty list adds
// nothing. The content is a format argument, so braces typed by a user do no harm to the layout.
void AddItems(std::string& out, const std::vector<Guidance>& items) {
  for (const auto& item : items) {
    out += fmt::format("\n[comment {}]\n{}\n", item.ID, TrimSpace(item.Content));
  }
}

}  // namespace

// Hands over the final response first and the complete output second; the order matters because
// both are plain text and a swap would compile.
std::string GuidanceReplyForResult(const AgentResult& result) {
  return GuidanceReplyMarkdown(result.FinalResponse, result.Output);
}

// Items appear in the order given, and the marker rule comes last among the instructions, right
// before the comments.
std::string RenderGuidanceBatchPrompt(const std::vector<Guidance>& items) {
  std::string out;
  AddParagraph(out,
               "The comments below form one interaction turn. Use the full workitem, comments, "
               "repository, delivery, hand-off, and worker context that the runtime provides, "
               "handle every comment, and give one consolidated reply. Do not run the formal SDLC "
               "merely to answer or to perform a bounded operation.");
  // The runtime sends the final response itself, so a comment posted by the agent would reach the
  // user a second time.
  AddParagraph(out,
               "Do not call workitem comment or workitem status APIs, or equivalent MCP/platform "
               "actions, in this interaction turn. Put only the consolidated user-facing reply in "
               "the final assistant response, without progress narration. The runtime sends that "
               "response exactly once through TASK_GUIDANCE_ACK.");
  AddParagraph(out,
               "When a comment requests a bounded operation, perform it now if your tools and "
               "permissions allow it rather than promising it (for example, creating a merge "
               "request from an already delivered branch, or executing a requested operational "
               "action). Action verbs such as execute, apply, create, or deploy do not by "
               "themselves request formal SDLC execution. An interaction may complete work in its "
               "own session without advancing the formal SDLC; that session can be resumed later "
               "when normal workflow reaches this worker.");
  // Appended as it is and not run through `fmt::format`, so braces added to this shared text would
  // need no doubling.
  AddParagraph(out, kStartOrRedoParagraph);
  AddParagraph(out,
               "When a change invalidates workflow results, analyse it and report the execution "
               "plan in this turn, but do not run formal steps; the server will safely pause and "
               "resume the authoritative workflow.");
  // The two placeholders are filled by position, first the no-change form and then the rework
  // form. Swapping the arguments would still compile but would tell the agent the opposite.
  AddParagraph(
      out, fmt::format("Every interaction must end with exactly one hidden workflow effect "
                       "marker. Use {} for consultation, summaries, evidence lookup, or bounded "
                       "actions completed inside this interaction. Use {} only when existing "
                       "workflow results must be invalidated or the user explicitly asks to "
                       "invalidate, restart, rewind, or transfer the formal workflow; identify "
                       "the responsible worker and earliest affected step. The marker is "
                       "mandatory but hidden from the user.",
                       kNoChangeExample, kBatchReworkExample));
  AddItems(out, items);
  return out;
}

// Asks for a decision and no work: the whole answer should be one marker. Rework is explained
// first here and no-change second, the reverse of the other two prompts.
std::string RenderWorkflowRoutingPrompt(const std::vector<Guidance>& items) {
  std::string out;
  AddParagraph(out,
               "QuorVantel workflow routing preflight. Decide routing only; do not perform the "
               "requested work, answer the user, call tools, MCP, CLI, APIs, inspect files, or "
               "modify anything. Return exactly one HTML comment and nothing else.");
  AddParagraph(
      out, fmt::format("Use {} when the user asks this worker to start, begin, continue, resume, "
                       "redo, rework, or formally execute work covered by this worker's SDLC. "
                       "This includes a worker that has never run a formal Dispatch. Identify "
                       "the earliest affected SDLC step. The target worker is supplied by the "
                       "server; never select or invent one.",
                       kReworkExample));
  AddParagraph(out,
               fmt::format("Use {} for availability questions, explanations, summaries, evidence "
                           "lookup, or a bounded standalone operation that does not start, resume, "
                           "invalidate, or transfer formal SDLC work.",
                           kNoChangeExample));
  AddItems(out, items);
  return out;
}

// Repeats the comments and the earlier reply, so the agent can choose the marker from what it has
// already said without answering the user again.
std::string RenderWorkflowEffectRepairPrompt(const std::vector<Guidance>& items,
                                             std::string_view preceding_reply) {
  std::string out;
  AddParagraph(out,
               "QuorVantel workflow effect protocol repair. The preceding interaction reply "
               "omitted or malformed its required workflow effect. Do not answer the user again. "
               "Do not call tools, MCP, CLI, APIs, or modify files. Return exactly one HTML "
               "comment and nothing else.");
  AddParagraph(out,
               fmt::format("Use {} for consultation, summaries, evidence lookup, or a bounded "
                           "operation performed inside the interaction. Action verbs such as "
                           "execute, apply, create, or deploy do not by themselves request formal "
                           "SDLC execution.",
                           kNoChangeExample));
  AddParagraph(out, kStartOrRedoParagraph);
  AddParagraph(out,
               fmt::format("Use {} only when existing workflow results must be invalidated or the "
                           "user explicitly asks to invalidate, restart, rewind, or transfer the "
                           "formal workflow. REWORK requires targetStepId or targetStepHint. The "
                           "target worker is supplied by the server.",
                           kReworkExample));
  AddItems(out, items);
  // Just a view, so the text behind `preceding_reply` has to stay valid until it is copied into
  // `out` below.
  std::string_view reply = TrimSpace(preceding_reply);
  // A reply that is empty or all blanks gets no heading, so the prompt does not end in an empty
  // section.
  if (!reply.empty()) out += fmt::format("\n[preceding assistant reply]\n{}\n", reply);
  return out;
}

}  // namespace qv::agent::providers
