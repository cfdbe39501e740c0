/*
 * Turns a dispatch assignment and its layout into checks, paths and small files on disk. Nothing
 * is kept in memory between calls, so what one call leaves for the next lies in the files. Writes
 * replace the target whole and are retried on a background context, so the end of the dispatch's
 * own context does not stop them. The telemetry backfill builds on the copy helper: it copies the
 * ledger first and uploads only once that has succeeded.
 */
#include "workflow/engine/dispatch_documents.h"

#include <chrono>
#include <exception>

#include "base/context.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/unicode.h"
#include "task/dispatch/modes.h"
#include "record/artifacts/manifests.h"
#include "record/ledger/ledger.h"

namespace qv::workflow::engine {
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {

// The limit of the telemetry backfill's upload.
constexpr Duration kTelemetryBackfillTimeout = std::chrono::seconds(15);

}  // namespace

Status ValidateCommentReworkTarget(const task::dispatch::DispatchAssignment& assignment) {
  // Both conditions must hold: "comment_rework" with a step of "  \t" is refused, while "RECOVERY"
  // with an empty step passes.
  if (text::EqualFoldUnicode(assignment.Recovery.Mode, task::dispatch::kModeCommentRework) &&
      text::TrimUnicodeSpace(assignment.SDLCStepID).empty()) {
    return Fail(Error::New("comment rework is missing target SDLC step"));
  }
  return Ok();
}

Result<task::capsule::Layout> LayoutForAssignment(
    std::string_view workspaces_root, const task::dispatch::DispatchAssignment& assignment) {
  return task::capsule::NewLayout(workspaces_root, assignment.TenantID, assignment.WorkitemID,
                                  assignment.DispatchID, assignment.Attempt);
}

Status WriteRuntimeResult(std::string_view result_dir, const RuntimeResult& result) {
  // Encoded once, outside the retried body, so a repeated try writes the same bytes.
  const std::string data = MarshalRuntimeResult(result);
  // The result is what the attempt reports: a passing shortage of space or descriptors is
  // waited out rather than failing a finished run.
  return fs::RetryTransient(Context::Background(), [&]() -> Status {
    QV_RETURN_IF_ERROR(fs::MakeDirs(result_dir, fs::kDirMode), "create result dir");
    QV_RETURN_IF_ERROR(
        fs::WriteFileAtomic(fs::Join(result_dir, kRuntimeResultFile), data, fs::kFileMode),
        "write runtime result");
    return Ok();
  });
}

Status CopyFileAtomicRetrying(std::string_view source, std::string_view target) {
  return fs::RetryTransient(Context::Background(), [&]() -> Status {
    // The read is inside the retried body too, so a retry copies what the source holds at that
    // moment.
    QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(source));
    QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(target), fs::kDirMode));
    return fs::WriteFileAtomic(target, data, fs::kFileMode);
  });
}

std::map<std::string, std::string> ProducerByEvidence(const std::vector<StepResult>& steps) {
  std::map<std::string, std::string> producers;
  for (const StepResult& step : steps) {
    // Cleaning makes different spellings meet in one key: "evidence//log.txt" from "build" and
    // then "evidence/log.txt" from "review" leave one entry, naming "review".
    for (const std::string& ref : step.EvidenceRefs) producers[fs::Clean(ref)] = step.ID;
  }
  return producers;
}

std::string ResultFileRef(std::string_view result_dir, std::string_view name) {
  // Any failure of Stat, not only a missing file, gives the empty string.
  if (!fs::Stat(fs::Join(result_dir, name))) return "";
  return "result/" + std::string(name);
}

Status InvalidateReworkControlArtifacts(const task::capsule::Layout& layout) {
  QV_RETURN_IF_ERROR(fs::RemoveAll(fs::Join(layout.ArtifactsAcceptedDir, "handoff")));
  // Remove reports a missing file as an error, so that case is filtered out; otherwise a rework
  // without an earlier proposal would fail here.
  if (Status st = fs::Remove(fs::Join(layout.ResultDir, record::artifacts::kHandoffProposalFile));
      !st && !fs::IsNotExist(st.error())) {
    return st;
  }
  return Ok();
}

void BestEffortTelemetryBackfill(Uploader* uploader, const task::capsule::Layout& layout,
                                 const task::dispatch::DispatchAssignment& assignment) {
  if (uploader == nullptr) return;
  // The backfill only ever helps: every failure, of any kind, ends it without a trace.
  try {
    if (!fs::MakeDirs(layout.ObservabilityDir, fs::kDirMode)) return;
    if (!CopyFileAtomicRetrying(fs::Join(layout.StateDir, record::ledger::kEventsFile),
                                fs::Join(layout.ObservabilityDir, record::ledger::kEventsFile))) {
      return;
    }
    // Only the identity and the state are filled in; the other fields keep their defaults.
    RuntimeResult result;
    result.TenantID = assignment.TenantID;
    result.WorkitemID = assignment.WorkitemID;
    result.DispatchID = assignment.DispatchID;
    result.Attempt = assignment.Attempt;
    result.State = std::string(task::dispatch::kRunStateFailed);
    // A fresh context: the dispatch's own may already have ended.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTelemetryBackfillTimeout);
    // The inner try lets cancel() run even when the upload throws; the outer handler alone would
    // skip it.
    try {
      (void)uploader->UploadResult(ctx, result);
    } catch (...) {
    }
    cancel();
  } catch (...) {
  }
}

}  // namespace qv::workflow::engine
