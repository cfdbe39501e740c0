/*
 * Turns the outcome of a recovered or finished attempt into one frame and hands it to the result
 * sender. PublishRecoveredUploadResult takes the outcome from the stored result file and
 * PublishFinishedAttempt from the attempt's tree; both end in PublishRecoveredResult, which parses
 * the ids, builds the frame and judges from the sender's answer whether the outcome counts as
 * published. A null sender is a normal mode, in which nothing is sent and the ids are not even
 * parsed.
 */
#include "daemon/recoveryrun/recovered_results.h"

#include <charconv>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "daemon/serversession/completion_frame.h"
#include "daemon/serversession/finished_attempt.h"
#include "task/capsule/layout.h"

namespace qv::daemon::recoveryrun {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// A stored result is small; anything bigger than this is not one.
constexpr uint64_t kMaxRuntimeResultBytes = 64ull << 20;

// A decimal 64-bit integer with an optional sign, nothing else.
Result<int64_t> ParseSignedDecimal(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading '-' but no '+', so one '+' is dropped first: "+7" gives 7, while
  // "++7" still starts with '+' and is refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // Syntax is judged before range. On overflow from_chars still moves ptr past the digits, so
  // "99999999999999999999" reaches the range error, while the same digits followed by "x" are a
  // syntax error.
  if (digits.empty() || digits.front() == '+' || ptr != end || ec == std::errc::invalid_argument) {
    return Fail(Error::New("invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) return Fail(Error::New("value out of range"));
  return v;
}

Result<int64_t> ParseID(std::string_view what, std::string_view text) {
  auto v = ParseSignedDecimal(text);
  if (!v) {
    return Fail(Wrapf(v.error(), "parse recovered {} id {}: {}", what, base::text::Quote(text),
                      v.error().Message()));
  }
  return *v;
}

Result<task::capsule::Layout> LayoutOf(const config::Config& cfg, const DispatchAssignment& a) {
  return task::capsule::NewLayout(cfg.WorkspaceRoot, a.TenantID, a.WorkitemID, a.DispatchID,
                                  a.Attempt);
}

}  // namespace

Status PublishRecoveredResult(const Context& ctx, serversession::TaskResultSender* sender,
                              const std::optional<Error>& exec_err, const config::Config& cfg,
                              const DispatchAssignment& assignment, const RuntimeResult& result) {
  // This comes before the ids are parsed, so without a sender an assignment with a non-numeric id
  // still succeeds.
  if (sender == nullptr) return Ok();
  QV_ASSIGN_OR_RETURN(const int64_t dispatch_id, ParseID("dispatch", assignment.DispatchID));
  QV_ASSIGN_OR_RETURN(const int64_t workitem_id, ParseID("workitem", assignment.WorkitemID));
  QV_ASSIGN_OR_RETURN(json::Value frame, serversession::AttemptOutcomeFrame(
                                             cfg.WorkspaceRoot, dispatch_id, workitem_id,
                                             assignment, exec_err, result));

  // Only a record on disk, or an acknowledgement, outlives this process; one held in memory is
  // still sent and resent, but a stop would lose it, so it does not count as published.
  QV_ASSIGN_OR_RETURN(const bool kept,
                      sender->SendKept(ctx, dispatch_id, assignment.Attempt, std::move(frame)));
  if (kept) return Ok();
  // The outcome has already failed to count as published; this look-up only chooses which of the
  // two errors the caller gets.
  QV_ASSIGN_OR_RETURN(const bool held, sender->Outbox().Has(dispatch_id));
  if (held) {
    return Fail(
        Errorf("persist recovered TASK_RESULT dispatchId={}: held in memory only", dispatch_id));
  }
  return Fail(Errorf("persist recovered TASK_RESULT dispatchId={}", dispatch_id));
}

Result<task::dispatch::RunState> PublishRecoveredUploadResult(
    const Context& ctx, serversession::TaskResultSender* sender, const config::Config& cfg,
    const DispatchAssignment& assignment) {
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout, LayoutOf(cfg, assignment));
  auto data =
      fs::ReadFile(fs::Join(layout.ResultDir, "runtime-result.json"), kMaxRuntimeResultBytes);
  if (!data) return Fail(data.error().Wrap("read recovered runtime result"));
  RuntimeResult result;
  auto v = json::ParseStrict(*data);
  // A text that does not parse and a field that does not decode both end up in one Status, so they
  // share the same error prefix.
  Status decoded =
      v ? json::FieldsFor<RuntimeResult>().Decode(*v, result) : Status(Fail(v.error()));
  if (!decoded) return Fail(decoded.error().Wrap("decode recovered runtime result"));
  // A result without "state" decodes without error and leaves the field empty. Stopping here keeps
  // such a result from being sent as an outcome.
  if (result.State.empty()) return Fail(Error::New("recovered runtime result state is required"));
  if (sender != nullptr) {
    // If publishing fails, the error replaces the state, so a caller that receives a state with a
    // sender present knows the outcome was published.
    QV_RETURN_IF_ERROR(PublishRecoveredResult(ctx, sender, std::nullopt, cfg, assignment, result));
  }
  return result.State;
}

Status PublishFinishedAttempt(const Context& ctx, serversession::TaskResultSender* sender,
                              const config::Config& cfg, const DispatchAssignment& assignment) {
  if (sender == nullptr) return Ok();
  QV_ASSIGN_OR_RETURN(std::optional<serversession::FinishedAttempt> finished,
                      serversession::FindFinishedAttempt(cfg.WorkspaceRoot, assignment),
                      "read finished attempt");
  // An attempt that has not ended is no error, so Ok here does not tell the caller that something
  // was sent.
  if (!finished) return Ok();
  return PublishRecoveredResult(ctx, sender, finished->Err, cfg, assignment, finished->Result);
}

}  // namespace qv::daemon::recoveryrun
