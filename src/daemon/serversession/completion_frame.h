// The "TASK_RESULT" frame of a dispatch that ran to its end.
//
// Both the WebSocket dispatch task and the publishing of outcomes found on disk at start-up build
// the frame here, so that the server sees the same frame for the same result whichever way it was
// produced.
//
// Thread-safety: a pure function apart from reading the hand-off proposal and the roster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/websocket/frames_out.h"
#include "task/dispatch/assignment.h"
#include "workflow/engine/runtime_result.h"

namespace qv::daemon::serversession {

// The proposal file the agent leaves in the result directory, and the roster of the package that
// says which recipients are people.
inline constexpr std::string_view kHandoffProposalFile = "handoff-proposal.json";
inline constexpr std::string_view kRosterFile = "roster.json";

// Builds the outcome frame of one finished dispatch. `result` may be null (nothing is known of
// the run beyond the flag and the texts).
//
// A failure carries the result's failure category ("failureCategory" and "retryable" when the
// category is set) and scope. A success carries "workitemId", the checkpoint receipt when the
// result has both a positive sequence and a digest, the hand-off read from
// <result_dir>/handoff-proposal.json (resolved against <package_dir>/roster.json) unless the
// result's metadata "interactionMode" names a side or comment interaction (any letter case),
// "workflowChanged" true when the metadata says exactly "true", and the metadata's
// "workflowPlan" when it decodes as a JSON object (left out otherwise).
//
// Fails only when the proposal file exists but cannot be read or decoded; the error is the read
// or decode error itself.
Result<websocket::Frame> CompletionFrame(int64_t dispatch_id, int64_t workitem_id, bool success,
                                         std::string_view summary, std::string_view error,
                                         const std::string& result_dir,
                                         const std::string& package_dir,
                                         const workflow::engine::RuntimeResult* result);

// The "TASK_RESULT" reporting how the attempt `a` (under workspace_root) ended, as the server is
// told of any attempt that ended on its own: with no err and a "completed" result, the
// CompletionFrame of the attempt's result and package directories (a failure "invalid handoff
// proposal: <cause>" when its proposal cannot be read); otherwise a failure carrying the result's
// output, category, scope and retryable flag, and err's text when there is an err, else the
// result's failure message. Errors: NewLayout's, for a completed result only.
Result<websocket::Frame> AttemptOutcomeFrame(std::string_view workspace_root, int64_t dispatch_id,
                                             int64_t workitem_id,
                                             const task::dispatch::DispatchAssignment& a,
                                             const std::optional<Error>& err,
                                             const workflow::engine::RuntimeResult& result);

}  // namespace qv::daemon::serversession
