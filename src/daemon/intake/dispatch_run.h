// How the daemon runs one admitted dispatch, and the dispatch engine of this build.
//
// Every intake (the queue directory, a local start) hands its dispatch to ExecuteAssignment,
// which records it in the dispatch table ("assigned", "running", then its final state),
// registers its cancel function for the time it runs, and runs it through the engine bridge,
// which holds a slot of the pool while the engine works.
//
// The engine factory of the process (NewEngineFactory) makes, per dispatch, one agent backend and
// one dispatch token and hands them to an engine builder: the daemon's is WorkflowEngineBuilder
// (engine_builder.h); UnavailableEngineBuilder fails every dispatch with kErrEngineUnavailable.
//
// Thread-safety: ExecuteAssignment runs on the caller's task and blocks until the dispatch ends
// (StartAssignment is its form that holds no thread while the dispatch waits for a slot);
// concurrent calls for different dispatches are safe (the table and the pool guard themselves).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/bridge/bridge.h"
#include "daemon/slots/pool.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"
#include "task/dispatch/modes.h"
#include "workflow/engine/emitter.h"
#include "workflow/pause/pause.h"
#include "workflow/progress/broker.h"

namespace qv::daemon::intake {

namespace bridge = qv::daemon::bridge;
namespace slots = qv::daemon::slots;

inline constexpr Sentinel kErrEngineUnavailable{"dispatch engine is not available in this build"};

// What the caller of one dispatch adds to it beyond the assignment; every member may be empty.
// The WebSocket path gives all four, HTTP polling the reporter, start-up recovery the reservation.
struct ExecuteExtras {
  // Receives the dispatch's runtime events as they are recorded (the server's live progress).
  std::shared_ptr<workflow::engine::RuntimeEventReporter> Reporter;
  // Asked by the engine whether to stop the running turn for a pause.
  std::shared_ptr<workflow::pause::PauseController> Pause;
  // Receive side of the dispatch's guidance queue.
  std::optional<base::Chan<agent::providers::Guidance>> Guidance;
  // The slot the dispatch already holds: the bridge then reserves none itself and releases this
  // one when the engine returns.
  slots::ReservationPtr Reservation;
  // The caller holds the id's running claim (DaemonState::ClaimRunning) for the whole call, taken
  // before it stored anything of the dispatch; otherwise ExecuteAssignment claims it itself.
  bool IDClaimed = false;
};

// What the engine of one dispatch is built from, besides the assignment.
struct EngineWiring {
  std::shared_ptr<agent::providers::AgentBackend> Backend;
  std::string Endpoint;       // the local API URL given to the agent (LocalAPIEndpoint)
  std::string DispatchToken;  // the dispatch's own bearer token, fresh for every dispatch
  std::shared_ptr<workflow::engine::RuntimeEventReporter> Reporter;  // the caller's, may be null
  std::shared_ptr<workflow::pause::PauseController> Pause;           // the caller's, may be null
  std::optional<base::Chan<agent::providers::Guidance>> Guidance;    // the caller's, may be absent
};
using EngineBuilder = std::function<Result<std::unique_ptr<bridge::DispatchEngine>>(
    const DispatchAssignment&, EngineWiring)>;

// The engine factory of the process: builds one dispatch's engine from its (defaulted) assignment
// and its caller's extras. ExecuteAssignment binds the extras and hands the bridge the result.
using DispatchEngineFactory = std::function<Result<std::unique_ptr<bridge::DispatchEngine>>(
    const DispatchAssignment&, const ExecuteExtras&)>;

// Fails every call with kErrEngineUnavailable.
EngineBuilder UnavailableEngineBuilder();

// The factory called once per dispatch: builds the agent backend of the assignment's provider
// ("claude" when empty), issues the dispatch's token from the broker, and hands both with
// LocalAPIEndpoint(local_api_addr) and the extras' reporter, pause controller and guidance queue
// to build. Each step's error is
// returned unchanged.
DispatchEngineFactory NewEngineFactory(std::shared_ptr<workflow::progress::Broker> broker,
                                       std::string local_api_addr, EngineBuilder build);

// NewEngineFactory over UnavailableEngineBuilder with a broker of its own.
DispatchEngineFactory UnavailableEngineFactory();

// A factory that builds every engine with f and has no use for the extras.
DispatchEngineFactory IgnoringExtras(bridge::EngineFactory f);

// Completes an assignment from the configuration: empty provider, model and thinking level take
// the configured defaults; the memory mode is always the configured one ("none",
// "provider-local", otherwise "platform"); a "claude" provider (any letter case) gains
// "--settings <path>" and a "zelto" one "--context-window <n>" unless the flag is already given.
void ApplyProviderDefaults(DispatchAssignment* a, const config::Config& cfg);

// The URL given to the agent for the local API: empty stays empty, "http://" and "https://"
// addresses stay as they are, anything else gains "http://".
std::string LocalAPIEndpoint(std::string_view addr);

// The directories under the workspace root that keep the assignments a server and the local
// API's start route gave, and the name of one attempt's file in them.
inline constexpr std::string_view kServerAssignmentsDir = ".server-assignments";
inline constexpr std::string_view kLocalAssignmentsDir = ".local-api-assignments";
std::string StoredAssignmentName(std::string_view dispatch_id, int64_t attempt);

// Stores a server-given assignment as two-space JSON plus a newline in
// <root>/.server-assignments/<id>-attempt-<n>.json and returns the path. An id that is not a
// safe path segment is refused before anything is written. The file is replaced whole (written
// beside it and renamed over it), mode 0600 (it carries upload URLs with the executor token), so
// that whatever stops the write leaves the earlier copy or the new one. It is durable (file and
// directory flushed) when this returns. Errors: "create server assignment dir: <cause>",
// "write server assignment: <cause>".
Result<std::string> WriteServerAssignment(std::string_view root, const DispatchAssignment& a);

// Replaces path with data (mode 0600) through a temporary file and a rename, flushed: the file is
// the old one or the new one whatever stops the write.
Status WriteStoredAssignment(const std::string& path, std::string_view data);

// Told by each intake once the outcome of one of its dispatches is settled for good, as a start
// would have to settle it: its queue claim marked, its outcome stored on disk in the result outbox
// or acknowledged by the server (`delivered`), or, for an intake that keeps no outcome, its run
// ended with its outcome in its ledger. The implementation decides from the attempt's tree
// whether the workitem can be recorded settled. Called while the intake still holds the dispatch
// (its slot, its running claim), from any thread; must not throw.
class SettledAttempts {
 public:
  virtual ~SettledAttempts() = default;
  virtual void Settled(const task::dispatch::LocalDispatchRef& ref, bool delivered) = 0;
  // The attempt's run ended; called while the run still holds its id's claim, before its outcome
  // is told settled. Once the claim is let go, another run of the same id can publish the attempt
  // again before the first one's tell arrives: such a tell then speaks of a run that is no longer
  // the attempt's, and must not count.
  virtual void Ended(const task::dispatch::LocalDispatchRef& ref) { (void)ref; }
};

// What every dispatch of the process shares. All members but Settled are set by the entry point.
struct DispatchDeps {
  std::shared_ptr<slots::Pool> Slots;
  std::shared_ptr<DaemonState> State;  // may be null: nothing is recorded or logged
  DispatchEngineFactory Engines;
  std::shared_ptr<SettledAttempts> Settled;  // may be null: nothing is told
};

// True when the dispatch ended without its outcome in its ledger (the engine could not write it,
// or the daemon's own stop cut the run short): no intake reports anything for it, and its
// attempt, queue claim included, stays as it is for start-up recovery, which carries it to its
// one outcome.
bool LeftForRecovery(const Error& err);

// True when LeftForRecovery and what kept the outcome out of the ledger is the daemon's own stop.
bool CutShortByStop(const Error& err);

// A dispatch whose id already runs in this process (see DaemonState::ClaimRunning) is refused with
// that error before anything is recorded. Otherwise runs one dispatch to its end under a context
// derived from ctx (cancelled by the table's cancel
// function or when ctx ends). The assignment is first completed by ApplyProviderDefaults with the
// table's configuration. The table shows "assigned", "running", then the real final state (which
// replaces any "cancelling" mark): the result's state, or "cancelled" / "failed" when the bridge
// fails (cancelled when the derived context had ended), or "recovering" when the error is one
// that LeftForRecovery recognises. An exception escaping the engine or the
// run marks the dispatch "failed" and becomes the error
// "execute dispatch: unexpected failure: <what>". A bridge error while the daemon stops
// (base::fs::StopContext has ended) before the engine had the dispatch is one that
// LeftForRecovery recognises. Other bridge errors are returned unchanged.
// The extras reach the engine factory; a given reservation is passed to the bridge, which
// releases it when the engine returns (and leaves it to the caller when it refuses the dispatch
// before that, see RunLocalDispatch). The assignment is taken by value: a caller done with it
// moves it in.
Result<bridge::RuntimeResult> ExecuteAssignment(const Context& ctx, const DispatchDeps& deps,
                                                const std::string& assignment_path,
                                                DispatchAssignment assignment,
                                                const ExecuteExtras& extras = {});

// ExecuteAssignment without a thread of the caller's while the dispatch waits for its slot:
// returns at once and calls done exactly once with what ExecuteAssignment would return. The
// table shows the same states; the engine runs in a task started with spawn (see
// bridge::StartLocalDispatch), and done runs on that task, on the thread that ended the wait
// (ctx's end, a cancel) or, for a refusal, at once on the caller's. Like ExecuteAssignment it
// takes the assignment by value.
void StartAssignment(const Context& ctx, const DispatchDeps& deps,
                     const std::string& assignment_path, DispatchAssignment assignment,
                     const ExecuteExtras& extras, bridge::Spawner spawn, bridge::DispatchDone done);

}  // namespace qv::daemon::intake
