// The daemon's session with the coordinating server over WebSocket.
//
// RunWsLoop keeps one connection to the server's executor endpoint open at a time for the life of
// the process: it dials, attaches the connection to the result sender (which first replays every
// stored outcome), serves it with ServeWsConn until it fails, and dials again. A failed dial, a
// replay whose write failed, or a connection that lived less than 30 s is followed by a back-off
// of 1 s doubling up to 30 s; after a longer connection the loop redials at once. A close with
// code 4001 (another connection of this executor took over) stops the whole daemon through its
// stop function, and the loop never redials. A task of the loop resends stored outcomes every 30 s.
//
// Every back-off wait carries a jitter of up to 20% either way (never above the 30 s cap), so that
// executors cut off together by a server restart do not all redial at the same moment.
//
// ServeWsConn announces the daemon with "HEARTBEAT" at once and then every heartbeat interval,
// each followed by a WebSocket ping, and reads frames, parsing each once and handing it by its
// "type" to a handler of the table it is given. A frame that is not a JSON object with a text
// "type" is dropped; a type without a handler is only logged; a handler that throws is logged
// ("ws frame handler type=<t>: <what>") and the connection goes on. A path can die without either
// end closing it: when nothing at all (frame, pong, ping) has arrived for three heartbeat
// intervals, the connection is closed ("ws connection silent for <d>; closing") and the loop
// redials as after any other failure.
//
// Log texts relied on: "ws connecting url=<url> executorId=<id>", "ws dial: <cause> (retry in
// <d>)", "ws pending result retry: <cause> (retry in <d>)", "ws connected executorId=<id>",
// "ws executor connection replaced; stopping runtime executorId=<id>", "ws disconnected before
// stable interval, reconnecting executorId=<id> retryIn=<d>", "ws disconnected, reconnecting
// executorId=<id>", "ws frame received type=<t> size=<n>", "ws read: <cause>", "ws heartbeat:
// <cause>", "ws ping: <cause>".
//
// Thread-safety: RunWsLoop runs on one task of its own and owns every task it starts; it returns
// only when they have ended. The helpers are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/conversation/conversation_turns.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/config/config.h"
#include "daemon/slots/pool.h"
#include "daemon/websocket/frames_in.h"
#include "workflow/guidance/broker.h"
#include "workflow/pause/pause.h"
#include "workflow/progress/broker.h"

namespace qv::daemon::serversession {

namespace slots = qv::daemon::slots;

inline constexpr base::Duration kWsInitialBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kWsMaxBackoff = std::chrono::seconds(30);
// A connection that lived at least this long resets the back-off.
inline constexpr base::Duration kWsStableInterval = std::chrono::seconds(30);
inline constexpr base::Duration kWsRetryInterval = std::chrono::seconds(30);
inline constexpr base::Duration kWsDefaultHeartbeat = std::chrono::seconds(15);
// A connection on which nothing arrived for this many heartbeat intervals is taken for dead.
inline constexpr int kWsSilentHeartbeats = 3;
// The largest share by which a back-off wait is lengthened or shortened at random.
inline constexpr double kWsBackoffJitter = 0.2;
inline constexpr std::string_view kFeatureWorkspaceCleanup = "WORKITEM_WORKSPACE_CLEANUP";

// One WebSocket connection as the session uses it. ReadFrame from the reader only; SendJSON,
// Close and ExecutorReplaced from any task.
class WsConnection : public FrameSink {
 public:
  // The next text message, or the read error (a CloseError when the server closed).
  virtual Result<std::string> ReadFrame() = 0;
  // Closes at once; a read or write in progress fails. Safe to call again.
  virtual Status Close() = 0;
  // Whether the server closed with code 4001.
  virtual bool ExecutorReplaced() const = 0;
  // Sends a WebSocket ping under the write deadline. A connection without pings does nothing.
  virtual Status Ping() { return Ok(); }
  // A count that grows whenever anything arrives (a message's data, a pong, a ping), read from any
  // task. A connection that counts nothing leaves only the frames read to show it is alive.
  virtual uint64_t Arrivals() const { return 0; }
};

// Opens a connection to cfg's WebSocket URL as cfg's executor, announcing max_concurrent.
using WsDialFunc = std::function<Result<std::shared_ptr<WsConnection>>(
    const Context& ctx, const config::Config& cfg, int64_t max_concurrent)>;

// Dial of the WebSocket client.
WsDialFunc RealWsDialer();

// What lives across connections, made once by the loop.
struct WsSessionInfo {
  config::Config Cfg;
  std::string Provider;   // the configured provider, or "claude"
  std::string RuntimeID;  // the configured runtime id, or "rt_<provider>_default"
  std::shared_ptr<workflow::pause::Broker> Pauses;
  std::shared_ptr<workflow::guidance::Broker> Guidance;
  std::shared_ptr<conversation::ConversationBackendCache> Conversations;
};

// Everything a frame handler can reach on one connection. Session points into the connection's
// own state: a handler that starts work outliving the connection copies what it needs of it.
struct WsConnScope {
  Context ProcessCtx;  // for work that outlives the connection
  Context ConnCtx;     // ends with the connection
  std::shared_ptr<slots::Pool> Pool;
  std::shared_ptr<workflow::progress::Broker> Progress;
  std::shared_ptr<intake::DaemonState> State;
  std::shared_ptr<WsConnection> Conn;
  std::shared_ptr<TaskResultSender> Sender;
  const WsSessionInfo* Session = nullptr;
  std::shared_ptr<conversation::ActiveConversationTurns> ActiveTurns;
  // The sender's WriteMark() when the frame being handled was read (set by the reader).
  uint64_t ReadMark = 0;
};

// One frame read from the server, parsed once.
using WsFrame = websocket::InboundFrame;

// Handles one frame of the handler's type on the reader. It either finishes quickly or starts a
// task of its own; it may throw (the reader logs it and goes on). The frame lives only for the
// call, and the handler may take what it holds (a large frame is then never copied).
using WsFrameHandler = std::function<void(const WsConnScope& scope, WsFrame& frame)>;
using WsFrameHandlers = std::map<std::string, WsFrameHandler, std::less<>>;

// The handlers of the session itself: "TASK_RESULT_ACK".
WsFrameHandlers SessionFrameHandlers();

// "TASK_RESULT_ACK": deletes the dispatch's outbox record, whether accepted or rejected, unless
// the record was stored after its last write before the frame was read (it answers an earlier
// frame: the record stays and goes out again). Logs "ws result ack decode: <cause>", "ws result
// ack dispatchId=<id>: <cause>" (the record stays), "ws result ack dispatchId=<id> answers an
// earlier frame; stored outcome kept for resend", "ws result acknowledged dispatchId=<id>" or
// "ws result terminally rejected dispatchId=<id>; durable outbox record deleted".
void HandleResultAck(const WsConnScope& scope, const WsFrame& frame);

// What the entry point gives the loop.
struct WsLoopDeps {
  CancelFunc Stop;  // the daemon's stop function
  std::shared_ptr<slots::Pool> Pool;
  std::shared_ptr<workflow::progress::Broker> Progress;
  std::shared_ptr<intake::DaemonState> State;
  std::shared_ptr<TaskResultSender> Sender;  // null: the loop makes one over the workspace root
  WsFrameHandlers Handlers = SessionFrameHandlers();
  WsDialFunc Dial;               // null: RealWsDialer()
  base::Clock* Clock = nullptr;  // back-offs, heartbeats, retries, connection age; null: real
  // A number in [-1, 1] scaling the jitter of one back-off wait; null: uniformly random.
  std::function<double()> Jitter;
};

// The wait before the next dial after the failure-th consecutive failed pass (1 for the first):
// the shared back-off from kWsInitialBackoff doubling to kWsMaxBackoff, lengthened or shortened by
// jitter (in [-1, 1], clamped) times kWsBackoffJitter, never above kWsMaxBackoff.
base::Duration WsReconnectWait(int failure, double jitter);

// See the file comment. Returns when ctx ends or the connection was replaced.
void RunWsLoop(const Context& ctx, const config::Config& cfg, WsLoopDeps deps);

// Serves one attached connection (generation from attach) until its first heartbeat or a read
// fails; the connection is closed and the sender detached from this generation on return, and the
// connection's tasks have ended.
void ServeWsConn(const Context& ctx, const WsLoopDeps& deps, const WsSessionInfo& session,
                 const std::shared_ptr<WsConnection>& conn, uint64_t generation);

// Waits d on clock unless ctx ends first; true when the whole duration passed.
bool SleepCtx(const Context& ctx, base::Duration d, base::Clock& clock = base::RealClock());

// In adaptive mode, sets the pool's limit to the configured maximum clamped to 1..10 when it
// differs, logging "runtime capacity updated previous=<n> effective=<n> configuredMax=<n>
// inUse=<n>" (or "runtime capacity update failed: <cause>"). Nothing without a pool.
void RefreshAdaptiveCapacity(slots::Pool* pool, const config::Config& cfg);

// The held slot ids that are decimal 64-bit integers, in the pool's text order ("10" before "9");
// empty without a pool.
std::vector<int64_t> RunningDispatchIDs(const slots::Pool* pool);

}  // namespace qv::daemon::serversession
