/*
 * Turns the end of a dispatch into the frame sent to the server. AttemptOutcomeFrame first settles
 * whether the attempt succeeded: an err or a state other than completed becomes a failure frame at
 * once, while a completed result goes through CompletionFrame with the directories of the
 * attempt's layout. CompletionFrame reads the proposal and roster from disk, and only for a
 * success that may hand off. The two treat a bad proposal differently: CompletionFrame returns it
 * as an error, AttemptOutcomeFrame turns it into a failure frame.
 */
#include "daemon/serversession/completion_frame.h"

#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "task/dispatch/modes.h"
#include "task/capsule/layout.h"

namespace qv::daemon::serversession {

namespace json = base::json;
using workflow::engine::RuntimeResult;

namespace {

// A null result and a missing key both read as "", so callers compare the text without telling the
// two apart.
std::string Metadata(const RuntimeResult* result, const std::string& key) {
  if (result == nullptr) return "";
  auto it = result->Metadata.find(key);
  return it == result->Metadata.end() ? "" : it->second;
}

// A side or comment interaction answers its user through guidance acknowledgements; it never
// hands the workitem on.
bool IsHandoffFreeInteraction(std::string_view mode) {
  namespace pd = task::dispatch;
  return base::text::EqualFold(mode, pd::kModeSideInteraction) ||
         base::text::EqualFold(mode, pd::kModeCommentInteraction);
}

}  // namespace

Result<websocket::Frame> CompletionFrame(int64_t dispatch_id, int64_t workitem_id, bool success,
                                         std::string_view summary, std::string_view error,
                                         const std::string& result_dir,
                                         const std::string& package_dir,
                                         const RuntimeResult* result) {
  if (!success) {
    // Returns before any file is read or metadata looked at, so a broken proposal cannot hide the
    // failure being reported.
    return websocket::ResultFrameWithFailure(
        dispatch_id, false, summary, error, result ? result->FailureCategory : "",
        result ? result->FailureScope : "", result ? result->Retryable : false);
  }

  std::optional<websocket::HandoffPayload> handoff;
  // A null result gives an empty mode, which matches neither interaction, so the proposal is still
  // read.
  if (!IsHandoffFreeInteraction(Metadata(result, "interactionMode"))) {
    auto read = websocket::HandoffPayloadFromFile(
        base::fs::Join(result_dir, std::string(kHandoffProposalFile)),
        base::fs::Join(package_dir, std::string(kRosterFile)));
    // Checked before the payload is used; an unreadable proposal must not pass for a success
    // without a hand-off.
    if (read.Problem) return Fail(*read.Problem);
    handoff = std::move(read.Payload);
  }

  // Without a result the sequence is 0 and the digest empty, which yields a frame with no receipt.
  websocket::Frame frame = websocket::ResultFrameWithHandoffAndCheckpoint(
      dispatch_id, workitem_id, true, summary, error, handoff, result ? result->CheckpointSeq : 0,
      result ? result->CheckpointSHA256 : "");
  if (Metadata(result, "workflowChanged") == "true") frame["workflowChanged"] = true;
  if (const std::string plan = Metadata(result, "workflowPlan"); !plan.empty()) {
    // A plan that does not decode is left out: the outcome itself still has to reach the server.
    if (auto v = json::ParseStrict(plan); v && v->is_object())
      frame["workflowPlan"] = std::move(*v);
  }
  return frame;
}

Result<websocket::Frame> AttemptOutcomeFrame(std::string_view workspace_root, int64_t dispatch_id,
                                             int64_t workitem_id,
                                             const task::dispatch::DispatchAssignment& a,
                                             const std::optional<Error>& err,
                                             const RuntimeResult& result) {
  const std::string message = err ? err->Message() : result.FailureMessage;
  // An err outweighs the state: even a "completed" result is reported as a failure when err is
  // set.
  if (err || result.State != task::dispatch::kRunStateCompleted) {
    return websocket::ResultFrameWithFailure(dispatch_id, false, result.Output, message,
                                             result.FailureCategory, result.FailureScope,
                                             result.Retryable);
  }
  QV_ASSIGN_OR_RETURN(
      task::capsule::Layout layout,
      task::capsule::NewLayout(workspace_root, a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt));
  auto built = CompletionFrame(dispatch_id, workitem_id, true, result.Output, message,
                               layout.ResultDir, layout.PackageDir, &result);
  if (!built) {
    // Returned as a frame, not an error, so the server still learns that the attempt ended.
    return websocket::ResultFrame(dispatch_id, false, "",
                                  "invalid handoff proposal: " + built.error().Message());
  }
  return std::move(*built);
}

}  // namespace qv::daemon::serversession
