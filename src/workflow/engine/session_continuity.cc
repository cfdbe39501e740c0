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

instructions::PromptInput promptInputFor(const std::vector<PreparedRepo>& repos,
                                         const std::string& endpoint, const std::string& token,
                                         const promptSource& in) {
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

bool modeIs(std::string_view mode, std::string_view want) {
  return text::EqualFoldUnicode(mode, want);
}

// Modes whose prompts carry the recovery summary and whose progress is recovered.
bool resumesEarlierWork(std::string_view mode) {
  return restoresWorkspaceCheckpoint(mode) || modeIs(mode, dispatch::kModeLocalRecovery);
}

// The text with every rune that folds to an ASCII letter written as that letter, so that the
// ASCII phrases below match however the tool capitalised them.
std::string foldForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    const size_t len = d.size == 0 ? 1 : d.size;
    const int32_t folded = text::FoldRune(d.rune);
    if (d.rune >= 0 && folded >= 0 && folded < 0x80) {
      out.push_back(static_cast<char>(folded));
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::string renderSystemPrompt(const std::vector<PreparedRepo>& repos, const std::string& endpoint,
                               const std::string& token, const promptSource& in) {
  std::string prompt = instructions::RenderRootPrompt(promptInputFor(repos, endpoint, token, in));
  return appendRecoverySummary(prompt, in.Assignment, in.Layout);
}

std::string renderBootstrapPromptFor(const std::vector<PreparedRepo>& repos,
                                     const std::string& endpoint, const std::string& token,
                                     const promptSource& in) {
  return instructions::RenderBootstrapPrompt(promptInputFor(repos, endpoint, token, in));
}

std::string renderStepPromptWithStableContext(const std::vector<PreparedRepo>& repos,
                                              const std::string& endpoint, const std::string& token,
                                              const std::string& stepID, const promptSource& in,
                                              const std::string& gateFeedback, int64_t stepAttempt,
                                              bool resumeTurn) {
  instructions::PromptInput p = promptInputFor(repos, endpoint, token, in);
  p.ActiveStepID = stepID;
  p.StepAttempt = stepAttempt;
  p.GateFeedback = gateFeedback;
  p.IncludeSessionContext = resumeTurn;
  return instructions::RenderStepPrompt(std::move(p));
}

std::string renderResumePrompt(const std::vector<PreparedRepo>& repos, const std::string& endpoint,
                               const std::string& token, const std::string& stepID,
                               const promptSource& in, const std::string& gateFeedback,
                               int64_t stepAttempt) {
  const DispatchAssignment& a = in.Assignment;
  const task::capsule::Layout& layout = in.Layout;
  std::string b = "# QuorVantel Returning Worker Resume\n\n";
  b += fmt::format("Resume the same worker session for dispatch `{}` from source dispatch `{}`.\n",
                   a.DispatchID, a.Recovery.SourceDispatchID);
  b += fmt::format("The active step is `{}`. The current workspace is `{}`.\n", stepID,
                   layout.WorkspaceDir);
  if (stepAttempt > 0) {
    b += fmt::format(
        "The active step attempt is `{0}`; include `\"stepAttempt\":{0}` in every runtime step "
        "event.\n",
        stepAttempt);
  }
  b += fmt::format("Write new artifacts under `{}`.\n", layout.ArtifactsOutputDir);
  b += "The current task package, direct predecessor artifacts, and current workspace are "
       "authoritative. Do not rely on stale session memory when it conflicts with these files.\n";
  if (resumesEarlierWork(a.Recovery.Mode)) {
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
  b += renderStepPromptWithStableContext(repos, endpoint, token, stepID, in, gateFeedback,
                                         stepAttempt, true);
  return appendRecoverySummary(b, a, layout);
}

std::string appendRecoverySummary(const std::string& prompt, const DispatchAssignment& assignment,
                                  const task::capsule::Layout& layout) {
  if (!resumesEarlierWork(assignment.Recovery.Mode)) return prompt;
  Result<std::string> raw = fs::ReadFile(fs::Join(layout.StateDir, "recovery-summary.json"));
  if (!raw || raw->empty()) return prompt;
  // Cut on a character boundary so that the prompt stays valid UTF-8.
  const std::string_view head = text::TruncateUTF8(*raw, kRecoverySummaryLimit);
  std::string out(text::TrimUnicodeSpace(prompt));
  out += "\n\n## Recovery summary\n\n```json\n";
  out += text::TrimUnicodeSpace(head);
  out += "\n```\n";
  return out;
}

bool restoresWorkspaceCheckpoint(std::string_view mode) {
  return modeIs(mode, dispatch::kModeRecovery) || modeIs(mode, dispatch::kModeCommentRework) ||
         dispatch::IsInteractionMode(mode);
}

std::string initialProviderSessionID(std::string_view provider,
                                     const DispatchAssignment& assignment) {
  const dispatch::RecoveryPolicy& policy = assignment.Recovery;
  if (policy.SessionID.empty()) return "";
  if (policy.Provider.empty() || text::EqualFoldUnicode(policy.Provider, provider)) {
    return policy.SessionID;
  }
  return "";
}

bool forksProviderSession(std::string_view provider, const DispatchAssignment& assignment) {
  const dispatch::RecoveryPolicy& policy = assignment.Recovery;
  return modeIs(policy.Mode, dispatch::kModeSideInteraction) &&
         !modeIs(policy.SessionBehavior, dispatch::kSessionBehaviorCanonical) &&
         !initialProviderSessionID(provider, assignment).empty();
}

agent::providers::SessionTransition initialSessionTransition(const DispatchAssignment& assignment,
                                                             const std::string& sessionID,
                                                             bool fork) {
  if (fork) return "FORK";
  if (!assignment.Recovery.SourceDispatchID.empty() && !sessionID.empty()) return "RESUME";
  return "CONTINUE";
}

Result<sdlc::Progress> readProgress(std::string_view path) {
  // The steps' states go into the result: a passing descriptor shortage must not leave an older
  // progress in their place.
  QV_ASSIGN_OR_RETURN(std::string raw, fs::ReadFileWaitingOut(Context::Background(), path));
  auto decoded = [&]() -> Result<sdlc::Progress> {
    QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(raw));
    sdlc::Progress progress;
    QV_RETURN_IF_ERROR(json::FieldsFor<sdlc::Progress>().Decode(v, progress));
    return progress;
  }();
  if (!decoded) return Fail(decoded.error().Wrap("decode recovered SDLC progress"));
  return decoded;
}

Result<sdlc::Progress> mergeRecoveredProgress(sdlc::Progress current,
                                              const sdlc::Progress& recovered) {
  if (!recovered.SDLCID.empty() && !current.SDLCID.empty() && recovered.SDLCID != current.SDLCID) {
    return Fail(Errorf("checkpoint SDLC {} does not match current SDLC {}",
                       text::Quote(recovered.SDLCID), text::Quote(current.SDLCID)));
  }
  std::map<std::string, const sdlc::WorkflowStep*> byID;
  for (const sdlc::WorkflowStep& s : recovered.Steps) byID[s.ID] = &s;  // the last one wins
  std::string firstReset;
  for (sdlc::WorkflowStep& step : current.Steps) {
    auto it = byID.find(step.ID);
    const sdlc::WorkflowStep* old = it == byID.end() ? nullptr : it->second;
    if (old != nullptr &&
        (old->State == sdlc::kStatusCompleted || old->State == sdlc::kStatusSkipped)) {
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
    if (old != nullptr) step.Attempt = old->Attempt;
    step.StartedAt.clear();
    step.CompletedAt.clear();
    step.GateVerdict.clear();
    step.EvidenceRefs.clear();
    if (firstReset.empty()) firstReset = step.ID;
  }
  if (!firstReset.empty()) {
    current.CurrentStepID = firstReset;
  } else if (!current.Steps.empty()) {
    current.CurrentStepID = current.Steps.back().ID;
  }
  current.PlanRevision = recovered.PlanRevision;
  current.PlanDispatchID = recovered.PlanDispatchID;
  return current;
}

bool isResumeSessionUnavailable(const agent::providers::AgentResult& result) {
  static constexpr std::string_view kPhrases[] = {
      "session not found",      "thread not found",
      "conversation not found", "no conversation found",
      "unknown session",        "invalid session",
      "no such session",        "session does not exist",
      "unable to resume",       "no rollout found for thread id"};
  const std::string joined = result.Error + "\n" + result.Output;
  const std::string folded = foldForMatch(text::TrimUnicodeSpace(joined));
  for (std::string_view phrase : kPhrases) {
    if (folded.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::workflow::engine
