/*
 * Takes batches of user comments from a channel and has an agent backend answer them until no more
 * arrive. For each batch a throwaway routing run picks the path: a rework batch is acknowledged as
 * a whole and ends the interaction, while other comments get one turn each in a shared session.
 * The loop carries two pieces of state: the current session ID and a merged result that gathers
 * every run. Each exit copies the merged result, so a run has to be merged before the outcome is
 * built.
 */
#include "workflow/engine/comment_interaction.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "base/unicode.h"
#include "agent/providers/prompts.h"
#include "workflow/engine/turn_wait.h"

namespace qv::workflow::engine {

namespace pd = task::dispatch;

namespace {

namespace text = base::text;
using agent::providers::AgentResult;
using agent::providers::ExecOptions;

// Trimming the joined text also removes the blank lines that an empty base or an empty rendered
// part would leave at the ends.
std::string JoinPrompt(const std::string& base, const std::string& rendered) {
  return std::string(text::TrimUnicodeSpace(base + "\n\n" + rendered));
}

// Runs one acknowledgement callback; a throwing callback must not end the interaction.
template <class Fn>
void CallAck(const base::log::Logger& logger, int64_t id, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger.Warn("guidance acknowledgement failed", {{"guidanceId", id}, {"error", e.what()}});
  } catch (...) {
    logger.Warn("guidance acknowledgement failed",
                {{"guidanceId", id}, {"error", "unknown exception"}});
  }
}

// Falls back to a plain cancellation error, so callers always have an error to return even if the
// context gives none.
Error ContextError(const Context& ctx) { return ctx.Err().value_or(Error::Of(base::kErrCanceled)); }

// The items from index `from` to the end. When the turn for item 1 of three fails, Tail(batch, 1)
// holds items 1 and 2; item 0 was acknowledged before.
std::vector<Guidance> Tail(const std::vector<Guidance>& batch, size_t from) {
  return std::vector<Guidance>(batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
}

// Keeps the order of first appearance and skips IDs already present, so merging a batch twice
// changes nothing.
void AddIDs(std::vector<int64_t>& ids, const std::vector<Guidance>& batch) {
  for (const Guidance& g : batch) {
    if (std::find(ids.begin(), ids.end(), g.ID) == ids.end()) ids.push_back(g.ID);
  }
}

// Meant for turns that did not complete: any status other than timeout or cancelled counts as
// failed. A cancellation caused by a pause is handled before this is called.
std::string StatusForTurn(std::string_view turn_status) {
  if (turn_status == agent::providers::kAgentTimeout) return std::string(pd::kRunStateTimedOut);
  if (turn_status == agent::providers::kAgentCancelled) return std::string(pd::kRunStateCancelled);
  return std::string(pd::kRunStateFailed);
}

}  // namespace

Result<std::vector<Guidance>> ReceiveGuidanceBatch(const Context& ctx,
                                                   const std::optional<Chan<Guidance>>& queue,
                                                   bool wait_for_first,
                                                   const GuidanceWaits& waits) {
  std::vector<Guidance> batch;
  if (!queue) return batch;
  Clock& clock = *waits.Clock;
  if (wait_for_first) {
    // Room for one value lets the timer callback send without a waiting reader. The callback holds
    // its own copy of the channel, so it does not depend on this scope.
    Chan<int> expired(1);
    std::unique_ptr<base::ClockTimer> timer =
        clock.AfterFunc(waits.FirstWait, [expired] { expired.TrySend(1); });
    for (;;) {
      // A negative result means the context ended; otherwise it is the position of the ready
      // channel, 0 for the queue and 1 for the timer.
      const int ready = Select(ctx, *queue, expired);
      if (ready < 0) {
        timer->Stop();
        return Fail(ContextError(ctx));
      }
      if (ready == 1) return Fail(Error::New("timed out waiting for bound user comments"));
      // Tried before the closed check, so an item still buffered in a closed queue is delivered.
      // If neither holds, the loop waits again on the same timer, which keeps FirstWait a limit on
      // the total wait.
      if (std::optional<Guidance> item = queue->TryRecv()) {
        timer->Stop();
        batch.push_back(std::move(*item));
        break;
      }
      if (queue->Closed()) {
        timer->Stop();
        return Fail(Error::New("guidance stream closed before comment interaction started"));
      }
    }
  }
  // Every item starts a new quiet window. With 200 ms, items at 0, 150 and 300 ms form one batch
  // that is returned at 500 ms. Without wait_for_first the first item has only this window too,
  // and an empty batch is a normal result.
  for (;;) {
    Chan<int> quiet(1);
    std::unique_ptr<base::ClockTimer> timer =
        clock.AfterFunc(waits.Quiet, [quiet] { quiet.TrySend(1); });
    int ready = -1;
    std::optional<Guidance> item;
    for (;;) {
      ready = Select(ctx, *queue, quiet);
      // Leaves on the quiet timer or an ended context; a wake-up from the queue without an item,
      // while it is still open, waits on within the same window.
      if (ready != 0) break;
      item = queue->TryRecv();
      if (item || queue->Closed()) break;
    }
    timer->Stop();
    if (ready < 0) return Fail(ContextError(ctx));
    if (!item) break;  // quiet window passed, or the queue closed
    batch.push_back(std::move(*item));
  }
  return batch;
}

Result<RoutingPreflight> RunWorkflowRoutingPreflight(const Context& ctx,
                                                     agent::providers::AgentBackend& backend,
                                                     const std::string& base_prompt,
                                                     const std::vector<Guidance>& batch,
                                                     const ExecOptions& options) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt has its own child context, so cancelling one that used a tool leaves ctx usable
    // for the next.
    auto [attempt_ctx, cancel] = Context::WithCancel(ctx);
    // The sink may run after Execute returned; it holds what it touches.
    auto forbidden = std::make_shared<std::atomic<bool>>(false);
    ExecOptions opts = options;
    // Strips the dispatch's guidance, tool configuration, extra arguments and session from the
    // copied options, so routing starts a fresh run and leaves the agent's own session alone.
    opts.Guidance.reset();
    opts.McpConfigPath.clear();
    opts.ExtraArgs.clear();
    opts.CustomArgs.clear();
    opts.ResumeSessionID.clear();
    opts.ForkSession = false;
    opts.SystemPrompt = std::string(kRoutingPreflightSystemPrompt);
    opts.Prompt = JoinPrompt(base_prompt, agent::providers::RenderWorkflowRoutingPrompt(batch));
    opts.EventSink = [forbidden,
                      cancel = cancel](std::vector<agent::providers::ProviderEvent>&& events) {
      for (const agent::providers::ProviderEvent& e : events) {
        if (text::TrimUnicodeSpace(e.Tool).empty()) continue;
        // Set before cancelling: Execute may return as soon as the context ends, and the check
        // after it must already see the flag.
        forbidden->store(true);
        cancel();
        return;
      }
    };
    AgentResult result = backend.Execute(attempt_ctx, opts);
    cancel();
    // Checked before the status, so a run that used a tool is rejected even if it completed with a
    // valid marker.
    if (forbidden->load()) {
      last = Error::New("workflow routing preflight attempted a forbidden tool");
      continue;
    }
    if (result.Status == agent::providers::kAgentCompleted) {
      if (std::optional<agent::providers::WorkflowEffect> effect =
              agent::providers::ParseWorkflowEffect(result.Output)) {
        // Without the ID the caller cannot mistake the routing session for the one to continue.
        // Output stays, because a rework marker in it may still be needed.
        result.SessionID.clear();
        result.FinalResponse.clear();
        return RoutingPreflight{std::move(*effect), std::move(result)};
      }
      last = Error::New("workflow routing preflight returned an invalid result");
      continue;
    }
    last = Error::New("workflow routing preflight failed: " +
                      std::string(text::TrimUnicodeSpace(result.Error)));
  }
  // `last` is set here, since each attempt either returns or stores an error.
  return Fail(*last);
}

// Takes the result by value and hands it back in every case, so the caller keeps the turn's output
// and usage beside an error. Only the repair run's own output is searched for the marker, and the
// repair is tried once.
EffectRepair EnsureWorkflowEffect(const Context& ctx, agent::providers::AgentBackend& backend,
                                  const std::string& session_id, const std::vector<Guidance>& batch,
                                  const ExecOptions& options, AgentResult result) {
  if (agent::providers::ParseWorkflowEffect(result.Output))
    return {std::move(result), std::nullopt};
  if (session_id.empty()) {
    return {std::move(result),
            Error::New("workflow effect missing and interaction session is unavailable for "
                       "protocol repair")};
  }
  ExecOptions opts = options;
  // The repair has to continue the very session that gave the reply, not a fork of it.
  opts.ForkSession = false;
  opts.Guidance.reset();
  opts.Prompt = agent::providers::RenderWorkflowEffectRepairPrompt(
      batch, agent::providers::GuidanceReplyForResult(result));
  AgentResult repair = backend.Resume(ctx, session_id, opts);
  if (repair.Status == agent::providers::kAgentCompleted) {
    if (agent::providers::ParseWorkflowEffect(repair.Output)) {
      return {MergeAgentResult(std::move(result), repair), std::nullopt};
    }
    return {std::move(result),
            Error::New("workflow effect protocol repair returned an invalid result")};
  }
  return {std::move(result), Error::New("workflow effect protocol repair failed: " +
                                        std::string(text::TrimUnicodeSpace(repair.Error)))};
}

void AckGuidanceBatch(const std::vector<Guidance>& batch, std::string_view status,
                      std::string_view error, std::string_view reply,
                      const base::log::Logger& logger) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const Guidance& g = batch[i];
    if (!g.Ack) continue;
    // In a batch of three the replies are "", "" and the text. A batch of one always gets the
    // text, which is how each answered comment receives its own reply.
    const std::string item_reply = i + 1 == batch.size() ? std::string(reply) : std::string();
    CallAck(logger, g.ID, [&] { g.Ack(std::string(status), std::string(error), item_reply); });
  }
}

bool AckWorkflowGuidanceBatch(const std::vector<Guidance>& batch, std::string_view status,
                              std::string_view error, std::string_view reply,
                              const agent::providers::WorkflowEffect& effect,
                              const base::log::Logger& logger) {
  bool all = true;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Guidance& g = batch[i];
    const std::string item_reply = i + 1 == batch.size() ? std::string(reply) : std::string();
    if (g.AckWorkflow) {
      CallAck(logger, g.ID,
              [&] { g.AckWorkflow(std::string(status), std::string(error), item_reply, effect); });
      continue;
    }
    // One item without AckWorkflow makes the whole answer false, even if its plain Ack is called;
    // the caller then keeps the marker in the output.
    all = false;
    if (g.Ack) {
      CallAck(logger, g.ID, [&] { g.Ack(std::string(status), std::string(error), item_reply); });
    }
  }
  return all;
}

InteractionOutcome RunCommentInteraction(const Context& ctx, const CommentInteractionEnv& env) {
  Result<std::vector<Guidance>> batch = ReceiveGuidanceBatch(ctx, env.Guidance, true, env.Waits);
  if (!batch) {
    // Err stays empty: a missing first comment is reported as a failed run, unlike a failure to
    // take a later batch.
    InteractionOutcome out;
    out.Status = std::string(pd::kRunStateFailed);
    out.Result.Status = std::string(agent::providers::kAgentFailed);
    out.Result.Error = batch.error().Message();
    return out;
  }
  return RunCommentInteractionWithBatch(ctx, env, std::move(*batch));
}

InteractionOutcome RunCommentInteractionWithBatch(const Context& ctx,
                                                  const CommentInteractionEnv& env,
                                                  std::vector<Guidance> batch) {
  agent::providers::AgentBackend& backend = *env.Backend;
  const base::log::Logger& logger = env.Logger;
  // A local copy, because turns can report a new ID and env is const.
  std::string session = env.SessionID;
  AgentResult merged;
  merged.SessionID = session;
  // Captures merged by reference and copies it when called, so changes made after the call are not
  // in the outcome.
  auto answer = [&merged](std::string_view status) {
    return InteractionOutcome{std::string(status), merged, std::nullopt};
  };

  for (;;) {
    // The normal end: the quiet window passed, or the queue is closed or absent. An empty batch
    // from the caller also ends here, without any run.
    if (batch.empty()) return answer(pd::kRunStateCompleted);
    Result<RoutingPreflight> preflight =
        RunWorkflowRoutingPreflight(ctx, backend, env.BasePrompt, batch, env.Options);
    if (!preflight) {
      const std::string err = preflight.error().Message();
      AckGuidanceBatch(batch, agent::providers::kGuidanceFailed, err, "", logger);
      merged.Status = std::string(agent::providers::kAgentFailed);
      merged.Error = err;
      AddIDs(merged.GuidanceIDs, batch);
      return answer(pd::kRunStateFailed);
    }

    if (preflight->Effect.Effect == agent::providers::kEffectRework) {
      AgentResult routed = std::move(preflight->Result);
      // No turn handles these comments, so their IDs are recorded here.
      AddIDs(routed.GuidanceIDs, batch);
      // With every item acknowledged as a workflow change the server has the plan; otherwise the
      // marker stays in the output for the dispatch to apply.
      if (AckWorkflowGuidanceBatch(batch, agent::providers::kGuidanceApplied, "",
                                   kWorkflowChangeReply, preflight->Effect, logger)) {
        routed.Output.clear();
      }
      merged = MergeAgentResult(std::move(merged), routed);
      // Restores the interaction's session, as the routed result carries none.
      merged.SessionID = session;
      return answer(pd::kRunStateCompleted);
    }

    // Only the usage of the routing run is counted; its output, with the routing marker, must not
    // mix with the answers.
    AgentResult usage_only;
    usage_only.Usage = preflight->Result.Usage;
    merged = MergeAgentResult(std::move(merged), usage_only);

    for (size_t i = 0; i < batch.size(); ++i) {
      const Guidance& item = batch[i];
      const std::vector<Guidance> one{item};
      // A pause cancels this child context and so ends just the turn; ctx stays valid for later
      // work.
      auto [turn_ctx, cancel_turn] = Context::WithCancel(ctx);
      if (env.Pause != nullptr) env.Pause->BindTurn(cancel_turn);
      ExecOptions opts = env.Options;
      opts.Prompt = JoinPrompt(env.BasePrompt, agent::providers::RenderGuidanceBatchPrompt(one));
      opts.Guidance.reset();
      // With no session yet, the first turn starts one, and later comments resume the ID it
      // reported.
      AgentResult turn = session.empty() ? backend.Execute(turn_ctx, opts)
                                         : backend.Resume(turn_ctx, session, opts);
      if (std::find(turn.GuidanceIDs.begin(), turn.GuidanceIDs.end(), item.ID) ==
          turn.GuidanceIDs.end()) {
        turn.GuidanceIDs.push_back(item.ID);
      }
      // The controller lets go of the turn before its context is cancelled, so it no longer holds
      // a finished turn.
      if (env.Pause != nullptr) env.Pause->ClearTurn();
      cancel_turn();
      // Done before the status checks, so the session of a paused or failed turn is passed on as
      // well. An empty ID keeps the previous session.
      if (!turn.SessionID.empty()) {
        if (env.OnSession) env.OnSession(turn.SessionID);
        session = turn.SessionID;
      }
      // Cancelled counts as paused only if a pause was requested; otherwise the next check ends
      // the run as cancelled. The paused path sends no acknowledgement for this item or those
      // after it.
      if (turn.Status == agent::providers::kAgentCancelled && env.Pause != nullptr &&
          env.Pause->Requested()) {
        merged = MergeAgentResult(std::move(merged), turn);
        return answer(pd::kRunStatePaused);
      }
      if (turn.Status != agent::providers::kAgentCompleted) {
        merged = MergeAgentResult(std::move(merged), turn);
        AckGuidanceBatch(Tail(batch, i), agent::providers::kGuidanceFailed, turn.Error, "", logger);
        return answer(StatusForTurn(turn.Status));
      }
      // Read before `turn` is moved into the repair, and taken from the turn itself, so the user
      // gets this answer and not the text of a repair run.
      const std::string reply = agent::providers::GuidanceReplyForResult(turn);
      // Runs under ctx because turn_ctx has already been cancelled.
      EffectRepair repaired =
          EnsureWorkflowEffect(ctx, backend, session, one, opts, std::move(turn));
      if (repaired.Err) {
        const std::string err = repaired.Err->Message();
        AckGuidanceBatch(Tail(batch, i), agent::providers::kGuidanceFailed, err, "", logger);
        // The turn itself completed, so its status is overwritten to make the merged result agree
        // with the failed outcome.
        repaired.Result.Status = std::string(agent::providers::kAgentFailed);
        repaired.Result.Error = err;
        merged = MergeAgentResult(std::move(merged), repaired.Result);
        return answer(pd::kRunStateFailed);
      }
      merged = MergeAgentResult(std::move(merged), repaired.Result);
      // Sent only once a valid marker is there, so an item is not acknowledged as applied and then
      // again as failed.
      AckGuidanceBatch(one, agent::providers::kGuidanceApplied, "", reply, logger);
    }

    // Comments that came in during the turns are picked up here; if the quiet window passes
    // without one, the next pass ends as completed.
    Result<std::vector<Guidance>> next = ReceiveGuidanceBatch(ctx, env.Guidance, false, env.Waits);
    if (!next) {
      InteractionOutcome out = answer(pd::kRunStateFailed);
      out.Err = next.error();
      return out;
    }
    batch = std::move(*next);
  }
}

}  // namespace qv::workflow::engine
