// Publishing the outcome of a recovered attempt.
//
// After a start, an attempt that recovery ran again, or one that had finished before the stop (its
// "runtime-result.json" on disk), must reach the server exactly as a live WebSocket dispatch's
// outcome does: one "TASK_RESULT" stored in the result outbox under the attempt and sent through
// the result sender, which resends it until the server acknowledges it. Without a WebSocket URL
// there is no sender and nothing is published.
//
// An outcome counts as published only once it outlives the process: its record is on disk in the
// outbox, or the server acknowledged it (an acknowledgement may delete the record between the send
// and the check below). A frame the outbox cannot write to disk is still held in memory and sent,
// and resent until acknowledged, but a stop would lose it: the publication fails with "persist
// recovered TASK_RESULT dispatchId=<id>: held in memory only", so that nothing records the
// attempt as delivered and the next start publishes it again. A frame neither stored, held nor
// acknowledged fails with "persist recovered TASK_RESULT dispatchId=<id>".
//
// Thread-safety: both functions may run on several recovery workers at once; the sender and its
// outbox guard themselves.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/config/config.h"
#include "task/dispatch/assignment.h"
#include "workflow/engine/runtime_result.h"

namespace qv::daemon::recoveryrun {

namespace config = qv::daemon::config;
using task::dispatch::DispatchAssignment;
using workflow::engine::RuntimeResult;

// Publishes the outcome of the attempt `assignment`: the completion frame when exec_err is empty
// and result's state is "completed" (a failure "invalid handoff proposal: <cause>" when its
// hand-off proposal is invalid), else the failure frame with the result's output, category,
// scope and retryable flag and exec_err's text or the result's failure message. Nothing without a
// sender. Errors: `parse recovered dispatch id "<text>": <cause>`, `parse recovered workitem id
// "<text>": <cause>`, the layout's, the outbox's, "persist recovered TASK_RESULT dispatchId=<id>"
// (followed by ": held in memory only" when the outbox holds the outcome in memory only).
// The outbox's wait for a passing shortage of space ends with ctx (and the daemon's stop).
Status PublishRecoveredResult(const Context& ctx, serversession::TaskResultSender* sender,
                              const std::optional<Error>& exec_err, const config::Config& cfg,
                              const DispatchAssignment& assignment, const RuntimeResult& result);

// Reads the attempt's stored "runtime-result.json", publishes it (when there is a sender) and
// returns its state. Errors: the layout's, "read recovered runtime result: <cause>", "decode
// recovered runtime result: <cause>", "recovered runtime result state is required",
// PublishRecoveredResult's.
Result<task::dispatch::RunState> PublishRecoveredUploadResult(
    const Context& ctx, serversession::TaskResultSender* sender, const config::Config& cfg,
    const DispatchAssignment& assignment);

// Publishes the outcome a finished attempt left in its tree (see FindFinishedAttempt), as its
// offer would be answered: a failed, cancelled or timed-out attempt is told again at a start just
// as a completed one is. Nothing without a sender, or when the attempt has not ended. Errors:
// "read finished attempt: <cause>", PublishRecoveredResult's.
Status PublishFinishedAttempt(const Context& ctx, serversession::TaskResultSender* sender,
                              const config::Config& cfg, const DispatchAssignment& assignment);

}  // namespace qv::daemon::recoveryrun
