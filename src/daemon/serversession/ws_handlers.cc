#include "daemon/serversession/ws_handlers.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "daemon/conversation/conversation_turns.h"
#include "daemon/serversession/ws_dispatch.h"
#include "daemon/websocket/frames_out.h"
#include "agent/providers/workflow_effect.h"
#include "task/workspacecleanup/cleanup.h"

namespace qv::daemon::serversession {

namespace json = base::json;
namespace log = base::log;
namespace workspacecleanup = task::workspacecleanup;

namespace {

// The dispatch path's view of one connection's scope. The configuration is copied: the dispatch
// outlives the connection and the session.
WsDispatchEnv DispatchEnv(const WsConnScope& scope, const WsHandlerDeps& deps) {
  const WsSessionInfo& session = *scope.Session;
  WsDispatchEnv env;
  env.Pool = scope.Pool;
  env.State = scope.State;
  env.Sender = scope.Sender;
  env.Cfg = std::make_shared<config::Config>(session.Cfg);
  env.Provider = session.Provider;
  env.RuntimeID = session.RuntimeID;
  env.Pauses = session.Pauses ? session.Pauses : std::make_shared<workflow::pause::Broker>();
  env.Guidance =
      session.Guidance ? session.Guidance : std::make_shared<workflow::guidance::Broker>();
  env.Engines = deps.Engines;
  env.Tasks = deps.Tasks;
  env.Settled = deps.Settled;
  return env;
}

// Takes the frame's contents: a dispatch can be large, and nothing reads the frame after it.
void HandleDispatch(const WsConnScope& scope, const WsHandlerDeps& deps, WsFrame& data) {
  auto frame = websocket::DecodeDispatch(std::move(data));
  if (!frame) {
    log::Printf("ws decode dispatch: {}", frame.error().Message());
    return;
  }
  // The process context: the dispatch outlives the connection that delivered it.
  HandleWsDispatch(scope.ProcessCtx, DispatchEnv(scope, deps), std::move(*frame));
}

// The work gate's token of a conversation turn or an MCP connection test, given back when the
// task ends or, should it never run, when the task is dropped.
struct SideWorkToken {
  host::workgate::Release Release;
  ~SideWorkToken() {
    if (Release) Release();
  }
  SideWorkToken() = default;
  explicit SideWorkToken(host::workgate::Release r) : Release(std::move(r)) {}
  SideWorkToken(const SideWorkToken&) = delete;
  SideWorkToken& operator=(const SideWorkToken&) = delete;
};

// Admits side work through the gate: null when an update is draining or applying.
std::shared_ptr<SideWorkToken> EnterSideWork(const WsConnScope& scope) {
  if (!scope.State) return std::make_shared<SideWorkToken>();
  auto [release, admitted] = scope.State->EnterSideWork();
  if (!admitted) return nullptr;
  return std::make_shared<SideWorkToken>(std::move(release));
}

void HandleConversationTurnFrame(const WsConnScope& scope, const WsHandlerDeps& deps,
                                 const WsFrame& data) {
  auto frame = websocket::DecodeConversationTurn(data);
  if (!frame) {
    log::Printf("ws decode conversation turn: {}", frame.error().Message());
    return;
  }
  // The exec that follows an update's swap would cut a running turn off with its agent orphaned:
  // while an update drains, new turns are refused and the drain waits for running ones.
  std::shared_ptr<SideWorkToken> token = EnterSideWork(scope);
  if (!token) {
    (void)scope.Conn->SendJSON(websocket::ConversationTurnAckFrame(
        frame->ConversationID, frame->TurnID, "FAILED", std::string(kUpdateInProgress), "", ""));
    return;
  }
  // A turn keeps its files under the workspace root: none is taken while the directory at the
  // root's path is not the one held, lest it be made again there unheld.
  if (scope.State && !scope.State->WorkspaceRootHeld()) {
    (void)scope.Conn->SendJSON(websocket::ConversationTurnAckFrame(
        frame->ConversationID, frame->TurnID, "FAILED",
        std::string(localapi::kErrWorkspaceRootNotHeld.Text), "", ""));
    return;
  }
  auto backend = scope.Session->Conversations
                     ? scope.Session->Conversations->Get(scope.Session->Provider)
                     : Result<std::shared_ptr<agent::providers::AgentBackend>>(
                           Fail(Error::New("conversation provider is required")));
  if (!backend) {
    // Answered on the connection itself, like every frame of a turn; a failed write is not
    // looked at, the server asks again.
    (void)scope.Conn->SendJSON(websocket::ConversationTurnAckFrame(
        frame->ConversationID, frame->TurnID, "FAILED", backend.error().Message(), "", ""));
    return;
  }
  std::shared_ptr<conversation::FrameSender> conn = scope.Conn;
  deps.Tasks->Go("conversation turn " + std::to_string(frame->TurnID),
                 [ctx = scope.ConnCtx, pool = scope.Pool, active = scope.ActiveTurns, conn,
                  backend = *backend, cfg = scope.Session->Cfg, turn = *frame, token] {
                   SideWorkToken held(std::exchange(token->Release, nullptr));
                   conversation::HandleAdmittedConversationTurn(ctx, pool, active, conn, backend,
                                                                cfg, turn);
                 });
}

void HandleMCPTestFrame(const WsConnScope& scope, const WsHandlerDeps& deps, const WsFrame& data) {
  auto frame = websocket::DecodeMCPConnectionTest(data);
  if (!frame) {
    log::Printf("ws MCP connection test decode: {}", frame.error().Message());
    return;
  }
  std::shared_ptr<FrameSink> sender = scope.Sender;
  std::shared_ptr<SideWorkToken> token = EnterSideWork(scope);
  if (!token) {
    (void)sender->SendJSON(websocket::MCPConnectionTestResultFrame(
        frame->TestID, false, std::string(kUpdateInProgress), 0));
    return;
  }
  McpConnectionTestFunc test = deps.MCPConnectionTest;
  deps.Tasks->Go("mcp connection test " + frame->TestID,
                 [ctx = scope.ConnCtx, sender, test, f = *frame, token] {
                   SideWorkToken held(std::exchange(token->Release, nullptr));
                   if (test) {
                     test(ctx, sender, f);
                     return;
                   }
                   (void)sender->SendJSON(websocket::MCPConnectionTestResultFrame(
                       f.TestID, false, kMCPTestUnavailable, 0));
                 });
}

// The workflow plan of a guidance acknowledgement. The target agent is the one the server named
// in the guidance frame: the agent's own reading of the target is not trusted for routing.
json::Value WorkflowPlan(const agent::providers::WorkflowEffect& effect, int64_t target_agent_id) {
  return json::Value{{"effect", effect.Effect},
                     {"targetAgentId", target_agent_id},
                     {"targetStepId", effect.TargetStepID},
                     {"targetStepHint", effect.TargetStepHint},
                     {"reason", effect.Reason}};
}

}  // namespace

void HandleHandoffResult(const WsConnScope& /*scope*/, const WsFrame& data) {
  auto frame = websocket::DecodeHandoffResult(data);
  if (!frame) {
    log::Printf("ws handoff result decode: {}", frame.error().Message());
    return;
  }
  log::Printf("ws handoff result dispatchId={} status={} downstreamDispatchId={} reasonCode={}",
              frame->DispatchID, frame->Status, frame->DownstreamDispatchID, frame->ReasonCode);
}

void HandlePause(const WsConnScope& scope, const WsFrame& data) {
  auto frame = websocket::DecodePause(data);
  if (!frame) {
    log::Printf("ws pause decode: {}", frame.error().Message());
    return;
  }
  const bool delivered = scope.Session->Pauses->Request(std::to_string(frame->DispatchID));
  log::Printf("ws pause dispatchId={} delivered={}", frame->DispatchID, delivered);
}

void HandleGuidance(const WsConnScope& scope, const WsFrame& data) {
  auto frame = websocket::DecodeGuidance(data);
  if (!frame) {
    log::Printf("ws guidance decode: {}", frame.error().Message());
    return;
  }
  std::shared_ptr<TaskResultSender> sender = scope.Sender;
  const int64_t guidance_id = frame->GuidanceID;
  const int64_t dispatch_id = frame->DispatchID;
  const int64_t target_agent_id = frame->TargetAgentID;
  agent::providers::Guidance item;
  item.ID = guidance_id;
  item.Content = frame->Content;
  item.Ack = [sender, guidance_id](const std::string& status, const std::string& error,
                                   const std::string& reply) {
    if (Status st =
            sender->SendJSON(websocket::GuidanceAckFrame(guidance_id, status, error, reply));
        !st) {
      log::Printf("ws guidance ack guidanceId={}: {}", guidance_id, st.error().Message());
    }
  };
  item.AckWorkflow = [sender, guidance_id, dispatch_id, target_agent_id](
                         const std::string& status, const std::string& error,
                         const std::string& reply, const agent::providers::WorkflowEffect& effect) {
    const json::Value frame = websocket::GuidanceAckFrameWithWorkflowPlan(
        guidance_id, dispatch_id, status, error, reply, WorkflowPlan(effect, target_agent_id));
    if (Status st = sender->SendJSON(frame); !st) {
      log::Printf("ws workflow guidance ack guidanceId={}: {}", guidance_id, st.error().Message());
    }
  };
  // Publish never waits: a dispatch whose queue is full gets the item later, so the reader is
  // never held up by a slow agent.
  scope.Session->Guidance->Publish(std::to_string(dispatch_id), std::move(item));
}

void HandleWorkspaceCleanup(const WsConnScope& scope, const WsFrame& data) {
  auto frame = websocket::DecodeWorkitemWorkspaceCleanup(data);
  if (!frame) {
    log::Printf("ws workspace cleanup decode: {}", frame.error().Message());
    return;
  }
  const config::Config& cfg = scope.Session->Cfg;
  if (!IsOwnExecutor(frame->ExecutorID, cfg)) {
    log::Printf("ws workspace cleanup ignored foreign executorId={} localExecutorId={}",
                frame->ExecutorID, cfg.ExecutorID);
    return;
  }
  std::shared_ptr<intake::DaemonState> state = scope.State;
  auto result = workspacecleanup::Clean(cfg.WorkspaceRoot, frame->TenantID, frame->WorkitemID,
                                        [state](int64_t tenant, int64_t workitem) {
                                          // Without a dispatch table nothing can be known to be
                                          // idle: keep the tree.
                                          return state == nullptr ||
                                                 state->HasActiveWorkitem(tenant, workitem);
                                        });
  if (!result) {
    log::Printf("ws workspace cleanup failed tenantId={} workitemId={} version={}: {}",
                frame->TenantID, frame->WorkitemID, frame->WorkitemVersion,
                result.error().Message());
    return;
  }
  log::Printf("ws workspace cleanup result={} tenantId={} workitemId={} version={} publishedAt={}",
              workspacecleanup::ResultText(*result), frame->TenantID, frame->WorkitemID,
              frame->WorkitemVersion, frame->PublishedAt);
}

WsFrameHandlers WsDispatchFrameHandlers(WsHandlerDeps deps) {
  auto shared = std::make_shared<const WsHandlerDeps>(std::move(deps));
  WsFrameHandlers handlers = SessionFrameHandlers();
  handlers["TASK_DISPATCH"] = [shared](const WsConnScope& scope, WsFrame& data) {
    HandleDispatch(scope, *shared, data);
  };
  handlers["TASK_HANDOFF_RESULT"] = HandleHandoffResult;
  handlers["TASK_PAUSE"] = HandlePause;
  handlers["TASK_GUIDANCE"] = HandleGuidance;
  handlers["CONVERSATION_TURN"] = [shared](const WsConnScope& scope, const WsFrame& data) {
    HandleConversationTurnFrame(scope, *shared, data);
  };
  handlers["MCP_CONNECTION_TEST"] = [shared](const WsConnScope& scope, const WsFrame& data) {
    HandleMCPTestFrame(scope, *shared, data);
  };
  handlers["WORKITEM_WORKSPACE_CLEANUP"] = HandleWorkspaceCleanup;
  return handlers;
}

}  // namespace qv::daemon::serversession
