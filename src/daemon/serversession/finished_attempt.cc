/*
 * Works out from an attempt's files whether it ended, and with what result. The ledger is replayed
 * first and alone decides whether the attempt is closed; the result file is opened only after
 * that. When the file is missing or holds no final state, the error text of the closing event
 * takes its place.
 */
#include "daemon/serversession/finished_attempt.h"

#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"
#include "record/recoveryplan/recovery.h"

namespace qv::daemon::serversession {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// A stored result is small; anything bigger than this is not one.
constexpr uint64_t kMaxRuntimeResultBytes = 64ull << 20;

// Falls back to a fixed text so that the error is never blank.
Error EndedWithout(const std::string& closing_error) {
  return Error::New(closing_error.empty() ? "the attempt ended without a runtime result"
                                          : closing_error);
}

// What the event that closes an attempt says of how it ended.
struct ClosingPayload {
  std::string Error;
};
constexpr json::Fields kClosingFields{json::Member{"error", &ClosingPayload::Error}};

bool ClosesAttempt(std::string_view type) {
  return type == "dispatch.completed" || type == "dispatch.failed" || type == "dispatch.cancelled";
}

}  // namespace

Result<std::optional<FinishedAttempt>> FindFinishedAttempt(
    std::string_view workspace_root, const task::dispatch::DispatchAssignment& a) {
  QV_ASSIGN_OR_RETURN(
      task::capsule::Layout layout,
      task::capsule::NewLayout(workspace_root, a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt));
  // Checked before the replay, so an attempt that never ran here is "not finished" and not a read
  // error.
  if (!fs::Exists(layout.StateDir)) return std::nullopt;
  bool closed = false;
  ClosingPayload closing;
  QV_RETURN_IF_ERROR(record::ledger::RebuildEach(
      layout.StateDir, [&](record::events::RuntimeEvent& e, json::Value& payload) {
        // Events that do not change the run state are skipped, so one that follows the closing
        // event does not reopen the attempt.
        if (!record::recoveryplan::RunStateOfEvent(e.Type)) return;
        // Assigned anew for each state change, so the last one wins: a "dispatch.failed" followed
        // by a later non-closing state change leaves the attempt open.
        closed = ClosesAttempt(e.Type);
        // Drops the error of an earlier closing event, which must not be attributed to a later
        // one.
        closing = ClosingPayload{};
        // The event type is enough to close the attempt, so a payload that does not decode is not
        // treated as a failure.
        if (closed) (void)kClosingFields.Decode(payload, closing);
      }));
  if (!closed) return std::nullopt;

  FinishedAttempt out;
  auto data = fs::ReadFile(fs::Join(layout.ResultDir, workflow::engine::kRuntimeResultFile),
                           kMaxRuntimeResultBytes);
  if (!data) {
    // Only a missing file means "no result"; any other read error is passed on, since the outcome
    // may exist.
    if (!fs::IsNotExist(data.error())) return Fail(data.error().Wrap("read runtime result"));
    out.Err = EndedWithout(closing.Error);
    return out;
  }
  QV_ASSIGN_OR_RETURN(out.Result, workflow::engine::DecodeRuntimeResult(*data));
  // A result a pause left behind is not how the attempt ended.
  if (out.Result.State.empty() || out.Result.State == task::dispatch::kRunStatePaused) {
    // Clears the whole result, not just its state, so output or a checkpoint from the pause is not
    // reported with the error.
    out.Result = {};
    out.Err = EndedWithout(closing.Error);
  }
  return out;
}

}  // namespace qv::daemon::serversession
