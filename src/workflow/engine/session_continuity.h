// Prompts and session continuity of a dispatch.
//
// The four prompt renderers fill the prompt templates from the dispatch's assignment, normalised
// package and attempt layout: the stable runtime contract (written to "runtime-contract.md" and
// handed to the comment interaction), the bootstrap prompt of a fresh provider session, the step
// prompt of one turn, and the returning-worker resume prompt. The contract and the resume prompt
// carry the recovery summary of a resumed attempt.
//
// The session rules decide, from the assignment's recovery policy, whether the workspace
// checkpoint is restored, which provider session the first agent run continues and whether it
// forks it. ReadProgress and MergeRecoveredProgress recover the workflow's progress from a
// restored or left-behind progress file.
//
// The rendered texts carry the dispatch's bearer token, which the agent needs for the local API:
// never log a rendered prompt.
//
// Thread-safety: pure functions of their inputs (apart from reading the recovery summary and the
// progress file); callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "agent/providers/types.h"
#include "task/capsule/layout.h"
#include "task/context/normalize.h"
#include "task/repos/prepare.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::engine {

using task::dispatch::DispatchAssignment;
using task::repos::PreparedRepo;

// What every renderer reads of the dispatch besides the repositories, endpoint and token.
struct PromptSource {
  DispatchAssignment Assignment;
  task::context::NormalizedContext Context;
  task::capsule::Layout Layout;
};

// The largest part of "recovery-summary.json" embedded into a prompt, in bytes.
inline constexpr size_t kRecoverySummaryLimit = 16384;

// The stable runtime contract: the root prompt with no active step, no gate feedback and step
// attempt 0, with the recovery summary appended when due.
std::string RenderSystemPrompt(const std::vector<PreparedRepo>& repos, const std::string& endpoint,
                               const std::string& token, const PromptSource& in);

// The bootstrap prompt of a fresh provider session (no recovery summary).
std::string RenderBootstrapPromptFor(const std::vector<PreparedRepo>& repos,
                                     const std::string& endpoint, const std::string& token,
                                     const PromptSource& in);

// The prompt of one turn of `StepID`. With `resume_turn` the step prompt carries the session
// context in full, for a resumed session that never saw this dispatch's bootstrap prompt.
std::string RenderStepPromptWithStableContext(const std::vector<PreparedRepo>& repos,
                                              const std::string& endpoint, const std::string& token,
                                              const std::string& step_id, const PromptSource& in,
                                              const std::string& gate_feedback,
                                              int64_t step_attempt, bool resume_turn = false);

// The returning-worker prompt of the first turn in a continued provider session: where the work
// stands, the local API (only when endpoint and token are both set), the repositories, then the
// step prompt with its session context, all with the recovery summary appended when due.
std::string RenderResumePrompt(const std::vector<PreparedRepo>& repos, const std::string& endpoint,
                               const std::string& token, const std::string& step_id,
                               const PromptSource& in, const std::string& gate_feedback,
                               int64_t step_attempt);

// For a recovery mode that restores the checkpoint, and for "LOCAL_RECOVERY": the prompt trimmed,
// then a "## Recovery summary" section holding the first kRecoverySummaryLimit bytes of the state
// directory's "recovery-summary.json" (cut back to a UTF-8 character boundary, then trimmed).
// Otherwise, or when the file is missing, unreadable or empty, the prompt unchanged.
std::string AppendRecoverySummary(const std::string& prompt, const DispatchAssignment& assignment,
                                  const task::capsule::Layout& layout);

// True for "RECOVERY", "COMMENT_REWORK" and the three interaction modes, ignoring case.
bool RestoresWorkspaceCheckpoint(std::string_view mode);

// The policy's session id (untrimmed) when it has one and its provider is empty or equals
// `provider` ignoring case; else "". `provider` is the assignment's agent provider, or the
// backend's name when that is empty.
std::string InitialProviderSessionID(std::string_view provider,
                                     const DispatchAssignment& assignment);

// True for a "SIDE_INTERACTION" whose session behaviour is not "CANONICAL" and that has an initial
// provider session.
bool ForksProviderSession(std::string_view provider, const DispatchAssignment& assignment);

// The session transition of the first agent run: "FORK" when it forks, else "RESUME" when the
// policy names a source dispatch and a session id was found, else "CONTINUE".
agent::providers::SessionTransition InitialSessionTransition(const DispatchAssignment& assignment,
                                                             const std::string& session_id,
                                                             bool fork);

// The progress file at `path`. A read failure (a missing file included) is returned unchanged; a
// document that does not decode fails with "decode recovered SDLC progress: <cause>".
Result<sdlc::Progress> ReadProgress(std::string_view path);

// The freshly loaded workflow `current` with the finished ("completed" or "skipped") steps of
// `recovered` taken over; every other step is pending again, keeping its recovered attempt.
// Fails with `checkpoint SDLC "<recovered id>" does not match current SDLC "<current id>"` when
// both name a different sdlc.
Result<sdlc::Progress> MergeRecoveredProgress(sdlc::Progress current,
                                              const sdlc::Progress& recovered);

// True when the result's error or output says that the provider session could not be resumed.
bool IsResumeSessionUnavailable(const agent::providers::AgentResult& result);

}  // namespace qv::workflow::engine
