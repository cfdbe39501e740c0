/*
 * Runs one dispatch to its end and hands back an outcome even when a stage throws. ExecuteDispatch
 * builds a dispatchRun, executes it, strips the dispatch token from the result's output and
 * failure message, then lets the run record its failure and clean up, in that order. The two
 * closing stages are guarded separately, so a throw while recording doesn't skip the clean-up.
 * Flags on the run keep the closing event and the clean-up from being done twice.
 */
#include "runtime/engine/execute_dispatch.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"
#include "protocol/dispatch/modes.h"

namespace qv::runtime::engine {

namespace pd = protocol::dispatch;

namespace {

// Runs fn, turning an exception into its text.
template <class F>
std::optional<std::string> guarded(F&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace

DispatchOutcome Engine::ExecuteDispatch(const Context& ctx,
                                        pd::DispatchAssignment assignment) const {
  std::shared_ptr<dispatchRun> run;
  DispatchOutcome outcome;
  std::optional<std::string> fault = guarded([&] {
    run = std::make_shared<dispatchRun>(*this, ctx, std::move(assignment));
    outcome = run->execute();
  });
  if (fault) {
    // Whatever the run had gathered is dropped here: the caller gets an empty result and the
    // exception's text as the error.
    outcome = DispatchOutcome{RuntimeResult{},
                              Error::New("execute dispatch: internal error: " + *fault)};
  }
  // A null run means its constructor threw, so there is nothing to record into or to clean up.
  if (!run) return outcome;
  const std::string token = RuntimeAPI.DispatchToken;
  outcome.Result.Output = redactDispatchToken(std::move(outcome.Result.Output), token);
  outcome.Result.FailureMessage =
      redactDispatchToken(std::move(outcome.Result.FailureMessage), token);
  // The failure goes into the ledger before the clean-up, so that the backfilled copy ends
  // with it.
  if (auto f = guarded([&] { run->recordFailure(outcome); })) {
    base::log::Default().Error("record dispatch failure failed", {{"error", *f}});
  }
  if (auto f = guarded([&] { run->cleanup(); })) {
    base::log::Default().Error("dispatch clean-up failed", {{"error", *f}});
  }
  return outcome;
}

void dispatchRun::recordFailure(const DispatchOutcome& outcome) {
  if (!outcome.Err || !ledger_ || closingWritten_ || uploadFailed_) return;
  // A dispatch ended by its own context (cancelled, the daemon stopping) is left to start-up
  // recovery, which picks the attempt up from its events.
  if (ctx_.Done()) return;
  // A run that failed before it had an emitter gets one now, so the failure still becomes an
  // event.
  if (!emitter_) {
    emitter_ = std::make_shared<eventEmitter>(ctx_, *ledger_, a_, engine_.EventReporter, token_);
  }
  json::Value payload = json::Value::object();
  payload["state"] = std::string(pd::kRunStateFailed);
  payload["error"] = outcome.Err->Message();
  if (!outcome.Result.FailureCategory.empty()) {
    payload["failureCategory"] = outcome.Result.FailureCategory;
  }
  // emit waits for the append, unlike the queued calls, so a refused write is known before the
  // flag and snapshot below.
  Status appended = emitter_->emit("dispatch.failed", payload);
  if (!appended) {
    base::log::Default().Warn("record dispatch failure failed",
                              {{"dispatchId", a_.DispatchID},
                               {"error", appended.error().Message()}});
    return;
  }
  closingWritten_ = true;
  // The snapshot goes second because it names the event's sequence number. If it fails, the event
  // still stands in the ledger, hence only a warning.
  if (Status st = ledger_->WriteSnapshot(emitter_->lastSeq(), pd::kRunStateFailed); !st) {
    base::log::Default().Warn("write failed snapshot failed",
                              {{"dispatchId", a_.DispatchID}, {"error", st.error().Message()}});
  }
}

void dispatchRun::cleanup() {
  if (cleanedUp_) return;
  // Set before the work, so a later call does nothing even if a step below throws.
  cleanedUp_ = true;
  if (coordinator_) {
    coordinator_->Close();
  }
  if (emitter_) emitter_->setAfterEmit({});
  if (guidanceCancel_) guidanceCancel_();
  if (backfillRegistered_) telemetryBackfill();
}

}  // namespace qv::runtime::engine
