#include "daemon/session/completion_frame.h"

#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "protocol/dispatch/modes.h"
#include "runtime/capsule/layout.h"

namespace qv::cmd::daemon {

namespace json = base::json;
namespace wsclient = qv::daemon::wsclient;
using runtime::engine::RuntimeResult;

namespace {

std::string metadata(const RuntimeResult* result, const std::string& key) {
  if (result == nullptr) return "";
  auto it = result->Metadata.find(key);
  return it == result->Metadata.end() ? "" : it->second;
}

// A side or comment interaction answers its user through guidance acknowledgements; it never
// hands the workitem on.
bool isHandoffFreeInteraction(std::string_view mode) {
  namespace pd = protocol::dispatch;
  return base::text::EqualFold(mode, pd::kModeSideInteraction) ||
         base::text::EqualFold(mode, pd::kModeCommentInteraction);
}

}  // namespace

Result<wsclient::Frame> completionFrame(int64_t dispatch_id, int64_t workitem_id, bool success,
                                        std::string_view summary, std::string_view error,
                                        const std::string& result_dir,
                                        const std::string& package_dir,
                                        const RuntimeResult* result) {
  if (!success) {
    return wsclient::ResultFrameWithFailure(
        dispatch_id, false, summary, error, result ? result->FailureCategory : "",
        result ? result->FailureScope : "", result ? result->Retryable : false);
  }

  std::optional<wsclient::HandoffPayload> handoff;
  if (!isHandoffFreeInteraction(metadata(result, "interactionMode"))) {
    auto read = wsclient::HandoffPayloadFromFile(
        base::fs::Join(result_dir, std::string(kHandoffProposalFile)),
        base::fs::Join(package_dir, std::string(kRosterFile)));
    if (read.Problem) return Fail(*read.Problem);
    handoff = std::move(read.Payload);
  }

  wsclient::Frame frame = wsclient::ResultFrameWithHandoffAndCheckpoint(
      dispatch_id, workitem_id, true, summary, error, handoff,
      result ? result->CheckpointSeq : 0, result ? result->CheckpointSHA256 : "");
  if (metadata(result, "workflowChanged") == "true") frame["workflowChanged"] = true;
  if (const std::string plan = metadata(result, "workflowPlan"); !plan.empty()) {
    // A plan that does not decode is left out: the outcome itself still has to reach the server.
    if (auto v = json::ParseStrict(plan); v && v->is_object()) frame["workflowPlan"] = std::move(*v);
  }
  return frame;
}

Result<wsclient::Frame> attemptOutcomeFrame(std::string_view workspace_root, int64_t dispatch_id,
                                            int64_t workitem_id,
                                            const protocol::dispatch::DispatchAssignment& a,
                                            const std::optional<Error>& err,
                                            const RuntimeResult& result) {
  const std::string message = err ? err->Message() : result.FailureMessage;
  if (err || result.State != protocol::dispatch::kRunStateCompleted) {
    return wsclient::ResultFrameWithFailure(dispatch_id, false, result.Output, message,
                                            result.FailureCategory, result.FailureScope,
                                            result.Retryable);
  }
  QV_ASSIGN_OR_RETURN(runtime::capsule::Layout layout,
                      runtime::capsule::NewLayout(workspace_root, a.TenantID, a.WorkitemID,
                                                  a.DispatchID, a.Attempt));
  auto built = completionFrame(dispatch_id, workitem_id, true, result.Output, message,
                               layout.ResultDir, layout.PackageDir, &result);
  if (!built) {
    return wsclient::ResultFrame(dispatch_id, false, "",
                                 "invalid handoff proposal: " + built.error().Message());
  }
  return std::move(*built);
}

}  // namespace qv::cmd::daemon
