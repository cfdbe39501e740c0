#include "workflow/engine/execute_dispatch.h"

#include <exception>
#include <string>
#include <utility>

#include "base/crash_point.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/log.h"
#include "task/dispatch/modes.h"
#include "workflow/engine/dispatch_documents.h"

namespace qv::workflow::engine {

namespace pd = task::dispatch;

DispatchOutcome Engine::ExecuteDispatch(const Context& ctx,
                                        pd::DispatchAssignment assignment) const {
  return ExecuteDispatch(ctx,
                         std::make_shared<const pd::DispatchAssignment>(std::move(assignment)));
}

DispatchOutcome Engine::ExecuteDispatch(
    const Context& ctx, std::shared_ptr<const pd::DispatchAssignment> assignment) const {
  std::shared_ptr<DispatchRun> run;
  DispatchOutcome outcome;
  std::optional<std::string> fault = ExceptionOf([&] {
    run = std::make_shared<DispatchRun>(*this, ctx, std::move(assignment));
    outcome = run->Execute();
  });
  if (fault && run && run->OutcomeRecorded()) {
    // The closing event is in the ledger: the outcome it names stands.
    base::log::Default().Error("dispatch delivery failed after its outcome was recorded",
                               {{"error", *fault}});
    outcome = run->RecordedOutcome();
  } else if (fault) {
    outcome =
        DispatchOutcome{RuntimeResult{}, Error::New("execute dispatch: internal error: " + *fault)};
  }
  if (!run) return outcome;
  const std::string token = RuntimeAPI.DispatchToken;
  outcome.Result.Output = RedactDispatchToken(std::move(outcome.Result.Output), token);
  outcome.Result.FailureMessage =
      RedactDispatchToken(std::move(outcome.Result.FailureMessage), token);
  if (outcome.Err && !run->OutcomeRecorded() && base::fs::StopContext().Done()) {
    // The daemon's own stop is not an outcome: a run it cut short tells nothing, and start-up
    // recovery carries the attempt on from its ledger, exactly as after a crash.
    base::log::Default().Info(
        "dispatch cut short by the daemon's stop; left for start-up recovery",
        {{"dispatchId", run->DispatchID()}, {"error", outcome.Err->Message()}});
    outcome = DispatchOutcome{RuntimeResult{}, Error::Make<OutcomeNotRecordedError>(
                                                   *outcome.Err, Error::Of(kErrDaemonStopping))};
    if (auto f = ExceptionOf([&] { run->Cleanup(); })) {
      base::log::Default().Error("dispatch clean-up failed", {{"error", *f}});
    }
    return outcome;
  }
  // The failure goes into the ledger before the clean-up, so that the backfilled copy ends
  // with it.
  std::optional<Error> unrecorded;
  if (auto f = ExceptionOf([&] { unrecorded = run->RecordFailure(outcome); });
      f && !run->OutcomeRecorded()) {
    unrecorded = Error::New(*f);
  }
  if (unrecorded) {
    // Reporting the failure now would contradict what start-up recovery finds in the ledger.
    base::log::Default().Error(
        "record dispatch failure failed; left for start-up recovery",
        {{"dispatchId", run->DispatchID()}, {"error", unrecorded->Message()}});
    outcome = DispatchOutcome{RuntimeResult{},
                              Error::Make<OutcomeNotRecordedError>(*outcome.Err, *unrecorded)};
  }
  if (auto f = ExceptionOf([&] { run->Cleanup(); })) {
    base::log::Default().Error("dispatch clean-up failed", {{"error", *f}});
  }
  return outcome;
}

Status DispatchRun::EmitOutcomeEvent(std::string_view type, const json::Value& payload) {
  // A test build can be made to meet a failed write exactly here.
  if (base::FailPoint("dispatch.outcome_event")) {
    return Fail(Error::New("write event: no space left on device (injected)"));
  }
  return emitter_->Emit(type, payload);
}

std::optional<Error> DispatchRun::RecordFailure(const DispatchOutcome& outcome) {
  if (!outcome.Err || closing_written_ || upload_failed_) return std::nullopt;
  // A dispatch cancelled on its own (the daemon's stop never comes here) ended as cancelled:
  // that is its outcome, recorded so that start-up recovery does not run it again.
  const bool cancelled = ctx_.Done();
  if (!ledger_) {
    // It failed before its ledger was open. A tree that exists all the same (stored before the
    // run, or left by an earlier one) is what start-up recovery would run again, so the failure
    // goes into its ledger too; without a tree there is nothing to run again.
    task::capsule::Layout layout = layout_;
    if (layout.StateDir.empty()) {
      auto computed = LayoutForAssignment(engine_.WorkspacesRoot, a_);
      if (!computed) return std::nullopt;
      layout = std::move(*computed);
    }
    if (!base::fs::Exists(layout.StateDir)) return std::nullopt;
    auto opened = record::ledger::Open(layout.StateDir);
    if (!opened) return opened.error().Wrap("open ledger");
    ledger_ = std::move(*opened);
  }
  if (!emitter_) {
    emitter_ = std::make_shared<EventEmitter>(ctx_, *ledger_, a_, engine_.EventReporter, token_);
  }
  const std::string_view state = cancelled ? pd::kRunStateCancelled : pd::kRunStateFailed;
  json::Value payload = json::Value::object();
  payload["state"] = std::string(state);
  payload["error"] = outcome.Err->Message();
  if (!outcome.Result.FailureCategory.empty()) {
    payload["failureCategory"] = outcome.Result.FailureCategory;
  }
  if (Status appended =
          EmitOutcomeEvent(cancelled ? "dispatch.cancelled" : "dispatch.failed", payload);
      !appended) {
    return appended.error();
  }
  closing_written_ = true;
  if (Status st = ledger_->WriteSnapshot(emitter_->LastSeq(), state); !st) {
    base::log::Default().Warn("write failed snapshot failed",
                              {{"dispatchId", a_.DispatchID}, {"error", st.error().Message()}});
  }
  return std::nullopt;
}

void DispatchRun::Cleanup() {
  if (cleaned_up_) return;
  cleaned_up_ = true;
  if (coordinator_) {
    coordinator_->Close();
  }
  if (emitter_) emitter_->SetAfterEmit({});
  if (guidance_cancel_) guidance_cancel_();
  if (backfill_registered_) TelemetryBackfill();
}

}  // namespace qv::workflow::engine
