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

std::string joinPrompt(const std::string& base, const std::string& rendered) {
  return std::string(text::TrimUnicodeSpace(base + "\n\n" + rendered));
}

// Runs one acknowledgement callback; a throwing callback must not end the interaction.
template <class Fn>
void callAck(const base::log::Logger& logger, int64_t id, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger.Warn("guidance acknowledgement failed", {{"guidanceId", id}, {"error", e.what()}});
  } catch (...) {
    logger.Warn("guidance acknowledgement failed",
                {{"guidanceId", id}, {"error", "unknown exception"}});
  }
}

Error contextError(const Context& ctx) { return ctx.Err().value_or(Error::Of(base::kErrCanceled)); }

std::vector<Guidance> tail(const std::vector<Guidance>& batch, size_t from) {
  return std::vector<Guidance>(batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
}

void addIDs(std::vector<int64_t>& ids, const std::vector<Guidance>& batch) {
  for (const Guidance& g : batch) {
    if (std::find(ids.begin(), ids.end(), g.ID) == ids.end()) ids.push_back(g.ID);
  }
}

std::string statusForTurn(std::string_view turnStatus) {
  if (turnStatus == agent::providers::kAgentTimeout) return std::string(pd::kRunStateTimedOut);
  if (turnStatus == agent::providers::kAgentCancelled) return std::string(pd::kRunStateCancelled);
  return std::string(pd::kRunStateFailed);
}

}  // namespace

Result<std::vector<Guidance>> receiveGuidanceBatch(const Context& ctx,
                                                   const std::optional<Chan<Guidance>>& queue,
                                                   bool waitForFirst, const guidanceWaits& waits) {
  std::vector<Guidance> batch;
  if (!queue) return batch;
  Clock& clock = *waits.clock;
  if (waitForFirst) {
    Chan<int> expired(1);
    std::unique_ptr<base::ClockTimer> timer =
        clock.AfterFunc(waits.FirstWait, [expired] { expired.TrySend(1); });
    for (;;) {
      const int ready = Select(ctx, *queue, expired);
      if (ready < 0) {
        timer->Stop();
        return Fail(contextError(ctx));
      }
      if (ready == 1) return Fail(Error::New("timed out waiting for bound user comments"));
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
  for (;;) {
    Chan<int> quiet(1);
    std::unique_ptr<base::ClockTimer> timer =
        clock.AfterFunc(waits.Quiet, [quiet] { quiet.TrySend(1); });
    int ready = -1;
    std::optional<Guidance> item;
    for (;;) {
      ready = Select(ctx, *queue, quiet);
      if (ready != 0) break;
      item = queue->TryRecv();
      if (item || queue->Closed()) break;
    }
    timer->Stop();
    if (ready < 0) return Fail(contextError(ctx));
    if (!item) break;  // quiet window passed, or the queue closed
    batch.push_back(std::move(*item));
  }
  return batch;
}

Result<routingPreflight> runWorkflowRoutingPreflight(const Context& ctx,
                                                     agent::providers::AgentBackend& backend,
                                                     const std::string& basePrompt,
                                                     const std::vector<Guidance>& batch,
                                                     const ExecOptions& options) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [attemptCtx, cancel] = Context::WithCancel(ctx);
    // The sink may run after Execute returned; it holds what it touches.
    auto forbidden = std::make_shared<std::atomic<bool>>(false);
    ExecOptions opts = options;
    opts.Guidance.reset();
    opts.McpConfigPath.clear();
    opts.ExtraArgs.clear();
    opts.CustomArgs.clear();
    opts.ResumeSessionID.clear();
    opts.ForkSession = false;
    opts.SystemPrompt = std::string(kRoutingPreflightSystemPrompt);
    opts.Prompt = joinPrompt(basePrompt, agent::providers::RenderWorkflowRoutingPrompt(batch));
    opts.EventSink = [forbidden,
                      cancel = cancel](std::vector<agent::providers::ProviderEvent>&& events) {
      for (const agent::providers::ProviderEvent& e : events) {
        if (text::TrimUnicodeSpace(e.Tool).empty()) continue;
        forbidden->store(true);
        cancel();
        return;
      }
    };
    AgentResult result = backend.Execute(attemptCtx, opts);
    cancel();
    if (forbidden->load()) {
      last = Error::New("workflow routing preflight attempted a forbidden tool");
      continue;
    }
    if (result.Status == agent::providers::kAgentCompleted) {
      if (std::optional<agent::providers::WorkflowEffect> effect =
              agent::providers::ParseWorkflowEffect(result.Output)) {
        result.SessionID.clear();
        result.FinalResponse.clear();
        return routingPreflight{std::move(*effect), std::move(result)};
      }
      last = Error::New("workflow routing preflight returned an invalid result");
      continue;
    }
    last = Error::New("workflow routing preflight failed: " +
                      std::string(text::TrimUnicodeSpace(result.Error)));
  }
  return Fail(*last);
}

effectRepair ensureWorkflowEffect(const Context& ctx, agent::providers::AgentBackend& backend,
                                  const std::string& sessionID, const std::vector<Guidance>& batch,
                                  const ExecOptions& options, AgentResult result) {
  if (agent::providers::ParseWorkflowEffect(result.Output))
    return {std::move(result), std::nullopt};
  if (sessionID.empty()) {
    return {std::move(result),
            Error::New("workflow effect missing and interaction session is unavailable for "
                       "protocol repair")};
  }
  ExecOptions opts = options;
  opts.ForkSession = false;
  opts.Guidance.reset();
  opts.Prompt = agent::providers::RenderWorkflowEffectRepairPrompt(
      batch, agent::providers::GuidanceReplyForResult(result));
  AgentResult repair = backend.Resume(ctx, sessionID, opts);
  if (repair.Status == agent::providers::kAgentCompleted) {
    if (agent::providers::ParseWorkflowEffect(repair.Output)) {
      return {mergeAgentResult(std::move(result), repair), std::nullopt};
    }
    return {std::move(result),
            Error::New("workflow effect protocol repair returned an invalid result")};
  }
  return {std::move(result), Error::New("workflow effect protocol repair failed: " +
                                        std::string(text::TrimUnicodeSpace(repair.Error)))};
}

void ackGuidanceBatch(const std::vector<Guidance>& batch, std::string_view status,
                      std::string_view error, std::string_view reply,
                      const base::log::Logger& logger) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const Guidance& g = batch[i];
    if (!g.Ack) continue;
    const std::string itemReply = i + 1 == batch.size() ? std::string(reply) : std::string();
    callAck(logger, g.ID, [&] { g.Ack(std::string(status), std::string(error), itemReply); });
  }
}

bool ackWorkflowGuidanceBatch(const std::vector<Guidance>& batch, std::string_view status,
                              std::string_view error, std::string_view reply,
                              const agent::providers::WorkflowEffect& effect,
                              const base::log::Logger& logger) {
  bool all = true;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Guidance& g = batch[i];
    const std::string itemReply = i + 1 == batch.size() ? std::string(reply) : std::string();
    if (g.AckWorkflow) {
      callAck(logger, g.ID,
              [&] { g.AckWorkflow(std::string(status), std::string(error), itemReply, effect); });
      continue;
    }
    all = false;
    if (g.Ack) {
      callAck(logger, g.ID, [&] { g.Ack(std::string(status), std::string(error), itemReply); });
    }
  }
  return all;
}

interactionOutcome runCommentInteraction(const Context& ctx, const commentInteractionEnv& env) {
  Result<std::vector<Guidance>> batch = receiveGuidanceBatch(ctx, env.Guidance, true, env.Waits);
  if (!batch) {
    interactionOutcome out;
    out.Status = std::string(pd::kRunStateFailed);
    out.Result.Status = std::string(agent::providers::kAgentFailed);
    out.Result.Error = batch.error().Message();
    return out;
  }
  return runCommentInteractionWithBatch(ctx, env, std::move(*batch));
}

interactionOutcome runCommentInteractionWithBatch(const Context& ctx,
                                                  const commentInteractionEnv& env,
                                                  std::vector<Guidance> batch) {
  agent::providers::AgentBackend& backend = *env.Backend;
  const base::log::Logger& logger = env.Logger;
  std::string session = env.SessionID;
  AgentResult merged;
  merged.SessionID = session;
  auto answer = [&merged](std::string_view status) {
    return interactionOutcome{std::string(status), merged, std::nullopt};
  };

  for (;;) {
    if (batch.empty()) return answer(pd::kRunStateCompleted);
    Result<routingPreflight> preflight =
        runWorkflowRoutingPreflight(ctx, backend, env.BasePrompt, batch, env.Options);
    if (!preflight) {
      const std::string err = preflight.error().Message();
      ackGuidanceBatch(batch, agent::providers::kGuidanceFailed, err, "", logger);
      merged.Status = std::string(agent::providers::kAgentFailed);
      merged.Error = err;
      addIDs(merged.GuidanceIDs, batch);
      return answer(pd::kRunStateFailed);
    }

    if (preflight->Effect.Effect == agent::providers::kEffectRework) {
      AgentResult routed = std::move(preflight->Result);
      addIDs(routed.GuidanceIDs, batch);
      // With every item acknowledged as a workflow change the server has the plan; otherwise the
      // marker stays in the output for the dispatch to apply.
      if (ackWorkflowGuidanceBatch(batch, agent::providers::kGuidanceApplied, "",
                                   kWorkflowChangeReply, preflight->Effect, logger)) {
        routed.Output.clear();
      }
      merged = mergeAgentResult(std::move(merged), routed);
      merged.SessionID = session;
      return answer(pd::kRunStateCompleted);
    }

    AgentResult usageOnly;
    usageOnly.Usage = preflight->Result.Usage;
    merged = mergeAgentResult(std::move(merged), usageOnly);

    for (size_t i = 0; i < batch.size(); ++i) {
      const Guidance& item = batch[i];
      const std::vector<Guidance> one{item};
      auto [turnCtx, cancelTurn] = Context::WithCancel(ctx);
      if (env.Pause != nullptr) env.Pause->BindTurn(cancelTurn);
      ExecOptions opts = env.Options;
      opts.Prompt = joinPrompt(env.BasePrompt, agent::providers::RenderGuidanceBatchPrompt(one));
      opts.Guidance.reset();
      AgentResult turn =
          session.empty() ? backend.Execute(turnCtx, opts) : backend.Resume(turnCtx, session, opts);
      if (std::find(turn.GuidanceIDs.begin(), turn.GuidanceIDs.end(), item.ID) ==
          turn.GuidanceIDs.end()) {
        turn.GuidanceIDs.push_back(item.ID);
      }
      if (env.Pause != nullptr) env.Pause->ClearTurn();
      cancelTurn();
      if (!turn.SessionID.empty()) {
        if (env.OnSession) env.OnSession(turn.SessionID);
        session = turn.SessionID;
      }
      if (turn.Status == agent::providers::kAgentCancelled && env.Pause != nullptr &&
          env.Pause->Requested()) {
        merged = mergeAgentResult(std::move(merged), turn);
        return answer(pd::kRunStatePaused);
      }
      if (turn.Status != agent::providers::kAgentCompleted) {
        merged = mergeAgentResult(std::move(merged), turn);
        ackGuidanceBatch(tail(batch, i), agent::providers::kGuidanceFailed, turn.Error, "", logger);
        return answer(statusForTurn(turn.Status));
      }
      const std::string reply = agent::providers::GuidanceReplyForResult(turn);
      effectRepair repaired =
          ensureWorkflowEffect(ctx, backend, session, one, opts, std::move(turn));
      if (repaired.Err) {
        const std::string err = repaired.Err->Message();
        ackGuidanceBatch(tail(batch, i), agent::providers::kGuidanceFailed, err, "", logger);
        repaired.Result.Status = std::string(agent::providers::kAgentFailed);
        repaired.Result.Error = err;
        merged = mergeAgentResult(std::move(merged), repaired.Result);
        return answer(pd::kRunStateFailed);
      }
      merged = mergeAgentResult(std::move(merged), repaired.Result);
      ackGuidanceBatch(one, agent::providers::kGuidanceApplied, "", reply, logger);
    }

    Result<std::vector<Guidance>> next = receiveGuidanceBatch(ctx, env.Guidance, false, env.Waits);
    if (!next) {
      interactionOutcome out = answer(pd::kRunStateFailed);
      out.Err = next.error();
      return out;
    }
    batch = std::move(*next);
  }
}

}  // namespace qv::workflow::engine
