// Dispatches offered over the WebSocket session: whether to take one, and running it.
//
// HandleWsDispatch decides on the connection's reader, without waiting, what to do with one
// "TASK_DISPATCH": refuse it ("TASK_BUSY" with "AT_CAPACITY") while ingress is closed or the pool
// is full; acknowledge it without running anything when its outcome for this attempt already waits
// in the outbox (every stored outcome is then sent again) or when it already runs here. An offer
// that cannot run here (meant for another executor, an attempt below 1, a server path that would
// lead the executor token to another origin) is answered with a failed "TASK_RESULT" "invalid
// dispatch: <why>" before anything is taken or stored. An attempt that already ended here is
// acknowledged and answered with the outcome it ended with, through the outbox, never run again.
// Otherwise take a slot, register it for pause and guidance, store the assignment durably (upload
// and refresh URLs made absolute on the server's origin, carrying the executor token where the
// server's endpoints expect it) together with the attempt's tree holding a copy of it, acknowledge
// it ("TASK_ACK") and start ExecuteWsDispatch on a task of its own. Because the store comes
// first, a daemon that dies once the server has read "TASK_ACK" leaves an attempt that start-up
// recovery resumes. A failed store or acknowledgement undoes the admission; a failed store
// answers nothing.
//
// ExecuteWsDispatch runs the stored assignment (storing it first when the admission did not) with
// live progress, and ends by
// handing exactly one outcome to the durable sender: "TASK_RESULT", "TASK_PAUSED" or
// "TASK_PAUSE_FAILED", unless the dispatch ended without its outcome in its ledger
// (LeftForRecovery, as every run the daemon's own stop cuts short does): then nothing is sent,
// and start-up recovery publishes the outcome it settles. A "TASK_RESULT" that outlives the
// process (stored on disk in the outbox, or acknowledged) is told to the environment's Settled.
// It runs under the process context, so it outlives the connection that delivered it; its outcome
// waits in the outbox until a connection takes it.
//
// Log texts relied on: "ws dispatch received dispatchId=<id> workitemId=<id> attempt=<n>",
// "ws update-drain busy dispatch=<id>: <cause>", "ws outbox lookup dispatch=<id>: <cause>",
// "ws recovered ack dispatch=<id>: <cause>", "ws recovered result dispatch=<id>: <cause>",
// "ws invalid dispatch dispatchId=<id>: <why>", "ws reserve dispatch=<id>: <cause>", "ws busy
// dispatch=<id>: <cause>", "ws duplicate ack dispatch=<id>: <cause>", "ws finished attempt lookup
// dispatch=<id>: <cause>", "ws dispatch already finished dispatchId=<id> attempt=<n>", "ws
// finished ack dispatch=<id>: <cause>", "ws store dispatch=<id>: <cause>", "ws ack
// dispatch=<id>: <cause>", "ws dispatch failed dispatchId=<id> error=<cause>", "ws dispatch left
// for recovery dispatchId=<id> error=<cause>", "ws dispatch completed dispatchId=<id>
// success=<bool>", "ws handoff invalid dispatchId=<id> error=<cause>".
//
// Thread-safety: HandleWsDispatch runs on one connection's reader at a time per connection;
// admissions of several connections may overlap (the pool, brokers, table and sender guard
// themselves). ExecuteWsDispatch owns everything it is handed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/intake/task_runner.h"
#include "daemon/config/config.h"
#include "daemon/slots/pool.h"
#include "daemon/websocket/frames_in.h"
#include "host/workgate/gate.h"
#include "workflow/guidance/broker.h"
#include "workflow/pause/pause.h"

namespace qv::daemon::serversession {

using task::dispatch::DispatchAssignment;

inline constexpr std::string_view kBusyAtCapacity = "AT_CAPACITY";
inline constexpr std::string_view kCheckpointReceiptMissing =
    "durable checkpoint receipt is missing";

// What the WebSocket dispatch path shares for the life of the session. Every member but Settled is
// required; the brokers are the session's (the handlers make fresh ones when the session has none).
struct WsDispatchEnv {
  std::shared_ptr<slots::Pool> Pool;
  std::shared_ptr<intake::DaemonState> State;
  std::shared_ptr<TaskResultSender> Sender;
  std::shared_ptr<config::Config> Cfg;
  std::string Provider;
  std::string RuntimeID;
  std::shared_ptr<workflow::pause::Broker> Pauses;
  std::shared_ptr<workflow::guidance::Broker> Guidance;
  intake::DispatchEngineFactory Engines;
  // Owns each dispatch's task; must outlive them (the process's task group).
  std::shared_ptr<intake::TaskGroup> Tasks;
  // Told of each outcome that outlives the process; may be null.
  std::shared_ptr<intake::SettledAttempts> Settled;
};

// What an admission hands to the dispatch's task, which gives each back exactly once.
struct WsAdmittedDispatch {
  // The frame; once the admission has made the assignment, only its numbers are left.
  websocket::DispatchFrame Frame;
  // The assignment made of the frame and where it is stored, once the admission has stored it;
  // an empty path makes the task build and store it itself, from the frame.
  DispatchAssignment Assignment;
  std::string AssignmentPath;
  slots::ReservationPtr Reservation;
  host::workgate::Release Ingress;
  std::shared_ptr<workflow::pause::Controller> Pause;
  workflow::guidance::Broker::Subscription Guidance;
};

// See the file comment. Never throws for anything the frame holds.
void HandleWsDispatch(const Context& process_ctx, const WsDispatchEnv& env,
                      websocket::DispatchFrame frame);

// See the file comment. On every way out, an exception included, it unsubscribes the guidance
// queue, unregisters the pause, gives back a slot the bridge did not take, and releases the
// ingress token, in that order; a fault is answered with the failed "TASK_RESULT" "unexpected
// failure: <what>". Blocks until the dispatch has ended.
void ExecuteWsDispatch(const Context& process_ctx, const WsDispatchEnv& env,
                       WsAdmittedDispatch admitted);

// base + path + "?token=" + the token escaped as a query value ("a b" becomes "a+b"). A path
// that would name another origin than base's is refused (base::http::URLOnOrigin's errors).
Result<std::string> TokenURL(std::string_view base, std::string_view path, std::string_view token);

// Whether a frame's "executorId" names this daemon's configured executor.
bool IsOwnExecutor(int64_t executor_id, const config::Config& cfg);

}  // namespace qv::daemon::serversession
