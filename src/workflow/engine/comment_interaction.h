// The comment interaction: answering user comments with the dispatch's agent session instead of
// running the SDLC workflow.
//
// Comments arrive as guidance items. They are collected into batches (items less than the quiet
// window apart share a batch); a tool-free routing preflight decides per batch whether the
// comments need only an answer or ask for formal rework. Answered comments each get their own
// agent turn and are acknowledged "APPLIED" with the agent's reply; a rework batch is acknowledged
// as a workflow change without any turn. Every reply must end with one workflow-effect marker; a
// reply without one gets one repair turn in the same session.
//
// The interaction changes no workflow state: a rework request the acknowledgements did not take to
// the server stays in the merged result's output, where the dispatch reads it.
//
// Thread-safety: runs on the dispatch's task, one agent run at a time. Acknowledgement callbacks
// run on that task; one that throws is logged and the interaction goes on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"
#include "agent/providers/workflow_effect.h"
#include "task/dispatch/modes.h"
#include "workflow/pause/pause.h"

namespace qv::workflow::engine {

using agent::providers::Guidance;

inline constexpr std::string_view kRoutingPreflightSystemPrompt =
    "You are QuorVantel's workflow routing preflight. Route only. Never perform work or call "
    "tools.";
inline constexpr std::string_view kWorkflowChangeReply = "收到，已转入正式工作流程。";

// The waits of guidance collection, and the clock they run on.
struct GuidanceWaits {
  qv::base::Clock* Clock = &RealClock();
  Duration FirstWait = std::chrono::seconds(30);    // for the first comment of a dispatch
  Duration Quiet = std::chrono::milliseconds(200);  // between comments of one batch
};

// What the interaction works with besides the batch.
struct CommentInteractionEnv {
  agent::providers::AgentBackend* Backend = nullptr;  // required; not owned
  std::string BasePrompt;                             // the dispatch's stable runtime contract
  std::string SessionID;                              // the session to continue; empty: none yet
  std::optional<Chan<agent::providers::Guidance>> Guidance;  // absent: no comments
  agent::providers::ExecOptions Options;                     // the dispatch's turn options
  pause::PauseController* Pause = nullptr;                   // absent: turns cannot be paused
  std::function<void(const std::string&)> OnSession;         // pins a session the turns reported
  GuidanceWaits Waits;
  base::log::Logger Logger;
};

// Status, the merged result of every run, and an error only when taking a later batch failed.
// The status is the dispatch's run state the interaction ends in: completed, failed, timed_out,
// cancelled or paused.
struct InteractionOutcome {
  task::dispatch::RunState Status;
  agent::providers::AgentResult Result;
  std::optional<Error> Err;
};

// Waits up to FirstWait for the first comment, then answers the batch with
// RunCommentInteractionWithBatch. No first comment (time-out, closed queue, ended context) answers
// "failed" with the reason in the result's Error and no error.
InteractionOutcome RunCommentInteraction(const Context& ctx, const CommentInteractionEnv& env);

// Answers `batch` and every batch that follows within the quiet window, until a batch comes back
// empty, a rework batch was acknowledged, a turn failed or a pause interrupted a turn.
InteractionOutcome RunCommentInteractionWithBatch(const Context& ctx,
                                                  const CommentInteractionEnv& env,
                                                  std::vector<Guidance> batch);

// The next batch: with `waitForFirst`, wait up to FirstWait for a first item ("timed out waiting
// for bound user comments"; a closed queue: "guidance stream closed before comment interaction
// started"); then collect until Quiet passes without a new item or the queue closes. An absent
// queue gives an empty batch at once. An ended context answers its error.
Result<std::vector<Guidance>> ReceiveGuidanceBatch(const Context& ctx,
                                                   const std::optional<Chan<Guidance>>& queue,
                                                   bool wait_for_first,
                                                   const GuidanceWaits& waits = {});

struct RoutingPreflight {
  agent::providers::WorkflowEffect Effect;
  agent::providers::AgentResult Result;  // without SessionID and FinalResponse
};

// Asks a fresh, tool-free session how the batch is routed; at most two attempts. An attempt that
// calls a tool is cancelled ("workflow routing preflight attempted a forbidden tool").
Result<RoutingPreflight> RunWorkflowRoutingPreflight(const Context& ctx,
                                                     agent::providers::AgentBackend& backend,
                                                     const std::string& base_prompt,
                                                     const std::vector<Guidance>& batch,
                                                     const agent::providers::ExecOptions& options);

// `result` when its output holds a valid marker; else one repair turn in `session_id`, whose result
// is merged in when it brings a valid marker. On failure the result is returned beside the error.
struct EffectRepair {
  agent::providers::AgentResult Result;
  std::optional<Error> Err;
};
EffectRepair EnsureWorkflowEffect(const Context& ctx, agent::providers::AgentBackend& backend,
                                  const std::string& session_id, const std::vector<Guidance>& batch,
                                  const agent::providers::ExecOptions& options,
                                  agent::providers::AgentResult result);

// Acknowledges each item with an Ack; only the last item of the batch gets the reply.
void AckGuidanceBatch(const std::vector<Guidance>& batch, std::string_view status,
                      std::string_view error, std::string_view reply,
                      const base::log::Logger& logger = {});

// Acknowledges each item as a workflow change (with Ack when it has no AckWorkflow); only the last
// item gets the reply. True when every item had an AckWorkflow (an empty batch included).
bool AckWorkflowGuidanceBatch(const std::vector<Guidance>& batch, std::string_view status,
                              std::string_view error, std::string_view reply,
                              const agent::providers::WorkflowEffect& effect,
                              const base::log::Logger& logger = {});

}  // namespace qv::workflow::engine
