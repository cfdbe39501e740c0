/*
 * Builds the prompt texts of a dispatch and works out how a returning worker picks up its earlier
 * provider session and step progress. The contract, bootstrap and step prompts are rendered from
 * one shared PromptInput builder, so they agree on paths, endpoint and token; the resume prompt
 * writes its own preamble and then embeds the step prompt. The recovery mode, compared without
 * regard to case, selects both the resume wording and the recovery summary. The session id and the
 * fork decision are inputs of the first transition, so a caller settles those two before asking
 * for it. No state is kept between calls.
 */
#include "workflow/engine/session_continuity.h"

#include <map>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unicode.h"
#include "task/dispatch/modes.h"
#include "workflow/instructions/prompts.h"

namespace qv::workflow::engine {

namespace {

namespace dispatch = task::dispatch;
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

// Leaves the step id, step attempt, gate feedback and session context flag at their defaults. The
// contract and bootstrap prompts are rendered that way; the step renderer fills in those four
// afterwards.
instructions::PromptInput PromptInputFor(const std::vector<PreparedRepo>& repos,
                                         const std::string& endpoint, const std::string& token,
                                         const PromptSource& in) {
  instructions::PromptInput p;
  p.Assignment = in.Assignment;
  p.Context = in.Context;
  p.Repos = repos;
  p.PackageDir = in.Layout.PackageDir;
  p.BootstrapDir = in.Layout.BootstrapDir;
  p.WorkspaceDir = in.Layout.WorkspaceDir;
  p.ContextDir = in.Layout.ContextDir;
  p.ArtifactsOutputDir = in.Layout.ArtifactsOutputDir;
  p.ResultDir = in.Layout.ResultDir;
  p.RuntimeAPIEndpoint = endpoint;
  p.DispatchToken = token;
  return p;
}

bool ModeIs(std::string_view mode, std::string_view want) {
  return text::EqualFoldUnicode(mode, want);
}

// Modes whose prompts carry the recovery summary and whose progress is recovered.
bool ResumesEarlierWork(std::string_view mode) {
  // Local recovery is added here rather than in RestoresWorkspaceCheckpoint, because it gets the
  // summary and the recovery wording without counting as a mode that restores the workspace
  // checkpoint.
  return RestoresWorkspaceCheckpoint(mode) || ModeIs(mode, dispatch::kModeLocalRecovery);
}

// The text with every rune that folds to an ASCII letter written as that letter, so that the
// ASCII phrases below match however the tool capitalised them.
std::string FoldForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    // A decoded size of zero would keep the loop from advancing, so at least one byte is consumed.
    // The loop condition guarantees that this byte exists.
    const size_t len = d.Size == 0 ? 1 : d.Size;
    const int32_t folded = text::FoldRune(d.Rune);
    // The test is on the folded value, not on the input rune: U+212A takes three bytes in UTF-8
    // but folds to 'k' and is written as that one byte, so the result can be shorter than the
    // input.
    if (d.Rune >= 0 && folded >= 0 && folded < 0x80) {
      out.push_back(static_cast<char>(folded));
    } else {
      // Anything else is copied byte for byte, undecodable input included, so it can separate
      // words but never turn into a letter of a phrase.
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::string RenderSystemPrompt(const std::vector<PreparedRepo>& repos, const std::string& endpoint,
                               const std::string& token, const PromptSource& in) {
  std::string prompt = instructions::RenderRootPrompt(PromptInputFor(repos, endpoint, token, in));
  return AppendRecoverySummary(prompt, in.Assignment, in.Layout);
}

std::string RenderBootstrapPromptFor(const std::vector<PreparedRepo>& repos,
                                     const std::string& endpoint, const std::string& token,
                                     const PromptSource& in) {
  return instructions::RenderBootstrapPrompt(PromptInputFor(repos, endpoint, token, in));
}

std::string RenderStepPromptWithStableContext(const std::vector<PreparedRepo>& repos,
                                              const std::string& endpoint, const std::string& token,
                                              const std::string& step_id, const PromptSource& in,
                                              const std::string& gate_feedback,
                                              int64_t step_attempt, bool resume_turn) {
  instructions::PromptInput p = PromptInputFor(repos, endpoint, token, in);
  p.ActiveStepID = step_id;
  p.StepAttempt = step_attempt;
  p.GateFeedback = gate_feedback;
  // Callers that omit `resume_turn` get false, which suits a session that already received the
  // bootstrap prompt.
  p.IncludeSessionContext = resume_turn;
  return instructions::RenderStepPrompt(std::move(p));
}

std::string RenderResumePrompt(const std::vector<PreparedRepo>& repos, const std::string& endpoint,
                               const std::string& token, const std::string& step_id,
                               const PromptSource& in, const std::string& gate_feedback,
                               int64_t step_attempt) {
  const DispatchAssignment& a = in.Assignment;
  const task::capsule::Layout& layout = in.Layout;
  std::string b = "# QuorVantel Returning Worker Resume\n\n";
  b += fmt::format("Resume the same worker session for dispatch `{}` from source dispatch `{}`.\n",
                   a.DispatchID, a.Recovery.SourceDispatchID);
  b += fmt::format("The active step is `{}`. The current workspace is `{}`.\n", step_id,
                   layout.WorkspaceDir);
  // Zero stands for no known attempt, so the worker is not told to send a number that means
  // nothing.
  if (step_attempt > 0) {
    b += fmt::format(
        "The active step attempt is `{0}`; include `\"stepAttempt\":{0}` in every runtime step "
        "event.\n",
        step_attempt);
  }
  b += fmt::format("Write new artifacts under `{}`.\n", layout.ArtifactsOutputDir);
  b += "The current task package, direct predecessor artifacts, and current workspace are "
       "authoritative. Do not rely on stale session memory when it conflicts with these files.\n";
  // The two texts give opposite instructions about the workspace: carry on from restored work, or
  // keep the memory but start from the predecessor's newer delivery. The choice must use the same
  // test as the summary, or the prompt would contradict itself.
  if (ResumesEarlierWork(a.Recovery.Mode)) {
    b += "A durable runtime checkpoint was restored when available. Continue completed work; "
         "rerun only the interrupted active step and any required verification.\n";
  } else {
    b += "This is a worker return after handoff. Keep the provider memory, but continue from the "
         "newer direct predecessor delivery rather than restoring the worker's older "
         "workspace.\n";
  }
  if (!layout.ContextDir.empty()) {
    b += fmt::format("Read `{}/index.json` for the current input manifest.\n", layout.ContextDir);
  }
  if (!endpoint.empty() && !token.empty()) {
    std::string_view base = endpoint;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    b += fmt::format(
        "Use the current local runtime endpoint `{}` with `Authorization: Bearer {}`; the active "
        "step-events URL is `POST {}/dispatches/{}/step-events`. Do not reuse the prior dispatch "
        "token.\n",
        endpoint, token, base, a.DispatchID);
  }
  for (const PreparedRepo& r : repos) {
    b += fmt::format("- `{}`: path `{}`, current authoritative ref `{}`\n", r.Name, r.WorkspacePath,
                     r.Ref);
  }
  b += "\n";
  // The step renderer adds no recovery summary of its own, so the append below puts it in once,
  // after the step prompt.
  b += RenderStepPromptWithStableContext(repos, endpoint, token, step_id, in, gate_feedback,
                                         step_attempt, true);
  return AppendRecoverySummary(b, a, layout);
}

std::string AppendRecoverySummary(const std::string& prompt, const DispatchAssignment& assignment,
                                  const task::capsule::Layout& layout) {
  // Testing the mode first means that an ordinary dispatch ignores a summary file lying in its
  // state directory.
  if (!ResumesEarlierWork(assignment.Recovery.Mode)) return prompt;
  Result<std::string> raw = fs::ReadFile(fs::Join(layout.StateDir, "recovery-summary.json"));
  // The summary is an optional aid: failing to read it must not stop the prompt from being
  // rendered, so the error is dropped.
  if (!raw || raw->empty()) return prompt;
  // Cut on a character boundary so that the prompt stays valid UTF-8.
  const std::string_view head = text::TruncateUTF8(*raw, kRecoverySummaryLimit);
  // Trimming the prompt fixes the gap before the heading at one blank line, however many newlines
  // the template ended with.
  std::string out(text::TrimUnicodeSpace(prompt));
  out += "\n\n## Recovery summary\n\n```json\n";
  // Trimming comes after the cut, so blanks at the start of the file count towards the limit and
  // blanks exposed by the cut are removed.
  out += text::TrimUnicodeSpace(head);
  out += "\n```\n";
  return out;
}

bool RestoresWorkspaceCheckpoint(std::string_view mode) {
  return ModeIs(mode, dispatch::kModeRecovery) || ModeIs(mode, dispatch::kModeCommentRework) ||
         dispatch::IsInteractionMode(mode);
}

std::string InitialProviderSessionID(std::string_view provider,
                                     const DispatchAssignment& assignment) {
  const dispatch::RecoveryPolicy& policy = assignment.Recovery;
  if (policy.SessionID.empty()) return "";
  // A session id means something only to the provider that issued it: an id recorded for "codex"
  // is withheld from "claude". A policy that names no provider is taken to fit whichever one runs.
  if (policy.Provider.empty() || text::EqualFoldUnicode(policy.Provider, provider)) {
    return policy.SessionID;
  }
  return "";
}

bool ForksProviderSession(std::string_view provider, const DispatchAssignment& assignment) {
  const dispatch::RecoveryPolicy& policy = assignment.Recovery;
  // Without a usable session there is nothing to fork, so a side interaction whose policy names
  // another provider does not fork and ends up as "CONTINUE".
  return ModeIs(policy.Mode, dispatch::kModeSideInteraction) &&
         !ModeIs(policy.SessionBehavior, dispatch::kSessionBehaviorCanonical) &&
         !InitialProviderSessionID(provider, assignment).empty();
}

agent::providers::SessionTransition InitialSessionTransition(const DispatchAssignment& assignment,
                                                             const std::string& session_id,
                                                             bool fork) {
  if (fork) return "FORK";
  // A session id alone is not enough: with no source dispatch the transition stays "CONTINUE",
  // although the session id is still returned by InitialProviderSessionID.
  if (!assignment.Recovery.SourceDispatchID.empty() && !session_id.empty()) return "RESUME";
  return "CONTINUE";
}

Result<sdlc::Progress> ReadProgress(std::string_view path) {
  // The steps' states go into the result: a passing descriptor shortage must not leave an older
  // progress in their place.
  QV_ASSIGN_OR_RETURN(std::string raw, fs::ReadFileWaitingOut(Context::Background(), path));
  // Parsing and field decoding share one lambda so that a failure of either gets the same prefix
  // below, while a read failure has already returned with its own error.
  auto decoded = [&]() -> Result<sdlc::Progress> {
    QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(raw));
    sdlc::Progress progress;
    QV_RETURN_IF_ERROR(json::FieldsFor<sdlc::Progress>().Decode(v, progress));
    return progress;
  }();
  if (!decoded) return Fail(decoded.error().Wrap("decode recovered SDLC progress"));
  return decoded;
}

Result<sdlc::Progress> MergeRecoveredProgress(sdlc::Progress current,
                                              const sdlc::Progress& recovered) {
  // An empty id on either side counts as compatible; only two different non-empty ids are refused.
  if (!recovered.SDLCID.empty() && !current.SDLCID.empty() && recovered.SDLCID != current.SDLCID) {
    return Fail(Errorf("checkpoint SDLC {} does not match current SDLC {}",
                       text::Quote(recovered.SDLCID), text::Quote(current.SDLCID)));
  }
  // The map holds pointers into `recovered.Steps`, which stays unmodified for the whole call.
  std::map<std::string, const sdlc::WorkflowStep*> by_id;
  for (const sdlc::WorkflowStep& s : recovered.Steps) by_id[s.ID] = &s;  // the last one wins
  std::string first_reset;
  // Walking the current steps keeps their order and number: a recovered step whose id is no longer
  // in the workflow is dropped.
  for (sdlc::WorkflowStep& step : current.Steps) {
    auto it = by_id.find(step.ID);
    const sdlc::WorkflowStep* old = it == by_id.end() ? nullptr : it->second;
    if (old != nullptr &&
        (old->State == sdlc::kStatusCompleted || old->State == sdlc::kStatusSkipped)) {
      // Only the run's results are copied; fields not listed here keep what the current workflow
      // says.
      step.State = old->State;
      step.Checklist = old->Checklist;
      step.Attempt = old->Attempt;
      step.StartedAt = old->StartedAt;
      step.CompletedAt = old->CompletedAt;
      step.GateVerdict = old->GateVerdict;
      step.EvidenceRefs = old->EvidenceRefs;
      continue;
    }
    step.State = std::string(sdlc::kStatusPending);
    // The attempt survives the reset, so a step interrupted in attempt 3 is pending with attempt
    // 3. A step the checkpoint does not know keeps its current attempt, and the current checklist
    // stays in both cases.
    if (old != nullptr) step.Attempt = old->Attempt;
    step.StartedAt.clear();
    step.CompletedAt.clear();
    step.GateVerdict.clear();
    step.EvidenceRefs.clear();
    if (first_reset.empty()) first_reset = step.ID;
  }
  if (!first_reset.empty()) {
    // The first unfinished step in workflow order becomes active, even when later ones are
    // finished: with completed, executing, skipped it is the second.
    current.CurrentStepID = first_reset;
  } else if (!current.Steps.empty()) {
    current.CurrentStepID = current.Steps.back().ID;
  }
  // The plan fields are taken over unconditionally, even when the recovered revision is lower or
  // the dispatch id is empty.
  current.PlanRevision = recovered.PlanRevision;
  current.PlanDispatchID = recovered.PlanDispatchID;
  return current;
}

// The result's status is not consulted, so a completed run whose output contains one of the
// phrases also counts.
bool IsResumeSessionUnavailable(const agent::providers::AgentResult& result) {
  // The phrases must be written in lower case, because the text they are searched in has been
  // folded.
  static constexpr std::string_view kPhrases[] = {
      "session not found",      "thread not found",
      "conversation not found", "no conversation found",
      "unknown session",        "invalid session",
      "no such session",        "session does not exist",
      "unable to resume",       "no rollout found for thread id"};
  // The newline keeps a phrase from being formed by the end of the error and the start of the
  // output.
  const std::string joined = result.Error + "\n" + result.Output;
  const std::string folded = FoldForMatch(text::TrimUnicodeSpace(joined));
  for (std::string_view phrase : kPhrases) {
    if (folded.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::workflow::engine
