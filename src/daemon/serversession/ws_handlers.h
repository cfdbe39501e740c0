// The handlers of the frames the coordinating server sends over the WebSocket session.
//
// The reader of a connection hands each frame to the handler of its "type". A handler decodes the
// frame into its record (a frame that does not decode is logged and dropped), acts on it and logs
// the outcome. Dispatch admission, result acknowledgements, hand-off results, pauses, guidance
// and workspace clean-ups run on the reader, one frame at a time; conversation turns and MCP
// connection tests run on tasks of their own under the connection's context, and every admitted
// dispatch on one under the process context.
//
// Log texts relied on: "ws decode dispatch: <cause>", "ws handoff result decode: <cause>",
// "ws handoff result dispatchId=<id> status=<s> downstreamDispatchId=<id> reasonCode=<c>",
// "ws pause decode: <cause>", "ws pause dispatchId=<id> delivered=<bool>", "ws guidance decode:
// <cause>", "ws guidance ack guidanceId=<id>: <cause>", "ws workflow guidance ack guidanceId=<id>:
// <cause>", "ws decode conversation turn: <cause>", "ws MCP connection test decode: <cause>",
// "ws workspace cleanup decode: <cause>", "ws workspace cleanup ignored foreign executorId=<id>
// localExecutorId=<id>", "ws workspace cleanup failed tenantId=<id> workitemId=<id> version=<n>:
// <cause>", "ws workspace cleanup result=<r> tenantId=<id> workitemId=<id> version=<n>
// publishedAt=<t>" (and those of HandleResultAck and HandleWsDispatch).
//
// Thread-safety: the handlers run on a connection's reader; the guidance acknowledgements they
// hand out may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/intake/task_runner.h"
#include "daemon/serversession/ws_session.h"
#include "daemon/websocket/frames_in.h"

namespace qv::daemon::serversession {

// Runs one MCP connection test to its end and answers it through the sender (called on a task of
// its own, under the connection's context).
using McpConnectionTestFunc =
    std::function<void(const Context& conn_ctx, std::shared_ptr<FrameSink> sender,
                       const websocket::MCPConnectionTestFrame& frame)>;

// What the handlers need beyond a connection's scope.
struct WsHandlerDeps {
  intake::DispatchEngineFactory Engines;
  // Owns the tasks of dispatches, conversation turns and MCP connection tests; lives as long as
  // the process and is waited for at its end.
  std::shared_ptr<intake::TaskGroup> Tasks;
  // Null: a test is answered failed with kMCPTestUnavailable.
  McpConnectionTestFunc MCPConnectionTest;
  // Told of each dispatch outcome that outlives the process; may be null.
  std::shared_ptr<intake::SettledAttempts> Settled;
};

inline constexpr std::string_view kMCPTestUnavailable =
    "MCP connection test is not available in this build";

// The answer to a conversation turn or an MCP connection test that arrives while a daemon
// update drains or applies (the server asks again later).
inline constexpr std::string_view kUpdateInProgress = "daemon update in progress";

// The eight handlers: "TASK_DISPATCH", "TASK_RESULT_ACK", "TASK_HANDOFF_RESULT", "TASK_PAUSE",
// "TASK_GUIDANCE", "CONVERSATION_TURN", "MCP_CONNECTION_TEST", "WORKITEM_WORKSPACE_CLEANUP".
WsFrameHandlers WsDispatchFrameHandlers(WsHandlerDeps deps);

// The handlers that need nothing beyond the scope, exposed for tests.
void HandleHandoffResult(const WsConnScope& scope, const WsFrame& frame);
void HandlePause(const WsConnScope& scope, const WsFrame& frame);
void HandleGuidance(const WsConnScope& scope, const WsFrame& frame);
void HandleWorkspaceCleanup(const WsConnScope& scope, const WsFrame& frame);

}  // namespace qv::daemon::serversession
