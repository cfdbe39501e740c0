// The daemon's session with the coordinating server by plain HTTP requests (polling mode).
//
// With a server URL but no WebSocket URL, RunServerLoop registers the runtime once and then, at
// once and on every heartbeat or poll tick, runs one pass: refresh the pool's limit, send a
// heartbeat, and claim at most one dispatch, which it acknowledges, starts, stores, runs to its end
// on the loop's own task and reports as completed, failed or cancelled. While the dispatch runs,
// its runtime events are posted as progress by ServerProgressReporter. Nothing is kept in an
// outbox, so a finished dispatch's outcome lives only as long as this process tries to deliver it:
//  - an outcome report that fails transiently (no answer, a time-out, 408, 429 or 5xx) is made
//    again after 1 s, doubling to 60 s, with jitter, until the server takes it, refuses it for
//    good (another 4xx) or the daemon stops; each retry is logged at WARN with its attempt;
//  - a failed ack or start is retried the same way up to kServerHandshakeRetries times; then the
//    claim is given up, logged at ERROR, and nothing is run;
//  - progress posts are not retried: a later event supersedes them.
// A Retry-After in a failed answer replaces the back-off step (up to kServerRetryAfterMax).
//
// The loop itself backs off from a failing server: after consecutive passes whose heartbeat or
// claim failed, the next full pass waits the poll period doubled per failure up to 60 s, with
// jitter, or the Retry-After asked for (up to 10 min), and the rhythm resumes after a pass that
// succeeds. Meanwhile heartbeat ticks send the heartbeat alone, unless the server asked for quiet
// with Retry-After. Each failed full pass is one step and is logged once; a heartbeat of those
// between the steps is logged only when its failure differs from the last one logged.
//
// Once the server has heard "start", it hears at most one outcome for the dispatch, whatever goes
// wrong here: a dispatch that cannot be stored, or whose run faults, is reported through "fail".
// The only one it does not hear of is a dispatch whose outcome could not be recorded in its ledger
// (LeftForRecovery, which includes a run the daemon's own stop cut short): telling one would
// contradict what start-up recovery finds. Every other run is told to the deps' Settled once its
// outcome was reported (or given up), as no start reports it again.
// A claimed dispatch whose ids are not safe path segments is reported through "fail" at once and
// never acknowledged, stored or run.
//
// Log texts relied on: "server register runtime: <cause>", "server heartbeat: <cause>",
// "server dispatch loop: <cause>", "server runtime progress dispatch=<id> seq=<n>: <cause>";
// structured entries "server request failed, retrying" (WARN: request, dispatchId, attempt,
// retryIn, error), "server dispatch given up" (ERROR: request, dispatchId, error) and
// "server loop backing off" (WARN: failures, retryIn).
//
// Thread-safety: RunServerLoop runs on one task of its own and blocks until its context ends;
// ClaimAndExecuteServerDispatch runs on the caller's task; the reporter may be called from any
// task. CoalescingTicker may be read from one task and destroyed by its owner.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/config/config.h"
#include "daemon/serverapi/client.h"
#include "workflow/engine/emitter.h"

namespace qv::daemon::serversession {

namespace serverapi = qv::daemon::serverapi;
using task::dispatch::DispatchAssignment;

inline constexpr base::Duration kServerDefaultHeartbeat = std::chrono::seconds(15);
inline constexpr base::Duration kServerDefaultPoll = std::chrono::seconds(1);
inline constexpr base::Duration kServerRequestTimeout = std::chrono::seconds(30);
// The first wait before a failed report is made again, and the longest wait of any back-off.
inline constexpr base::Duration kServerReportBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kServerBackoffMax = std::chrono::seconds(60);
// The longest Retry-After honoured: a server asking for more is asked again after this.
inline constexpr base::Duration kServerRetryAfterMax = std::chrono::minutes(10);
// Retries of a failed ack or start before the claimed dispatch is given up.
inline constexpr int kServerHandshakeRetries = 5;

// The clock and randomness of the polling mode's waits, injectable for tests.
struct ServerPacing {
  base::Clock* Clock = nullptr;    // null: the real clock
  std::function<double()> Jitter;  // uniform in [0, 1); empty: base::JitterSample
};

// A tick on C() every period from construction on. At most one tick waits: ticks that fall due
// while one is waiting are dropped, so a reader that was busy for many periods finds one tick and
// then the rhythm again. Destruction stops the ticks.
class CoalescingTicker {
 public:
  // period must be positive. The clock must outlive the ticker.
  CoalescingTicker(base::Clock& clock, base::Duration period);
  ~CoalescingTicker();
  CoalescingTicker(const CoalescingTicker&) = delete;
  CoalescingTicker& operator=(const CoalescingTicker&) = delete;

  const base::Chan<base::TimePoint>& C() const { return c_; }

 private:
  struct Shared;
  static void Arm(const std::shared_ptr<Shared>& s);
  base::Chan<base::TimePoint> c_{1};
  std::shared_ptr<Shared> shared_;
};

// The server client of the polling mode: cfg.ServerBaseURL with every trailing "/" removed, 30 s
// per request.
std::shared_ptr<serverapi::Client> NewServerClient(const config::Config& cfg);

// The live progress reporter of a polled dispatch: each event of a known type is posted as
// progress {dispatchId, state, message = the event's type, meta = the event's detail with its
// payload merged over it}; the state is "failed", "cancelled" or "completed" for the three closing
// events and "running" for the rest. A failed post is logged and dropped.
class ServerProgressReporter final : public workflow::engine::RuntimeEventReporter {
 public:
  // A null client makes every report a no-op.
  explicit ServerProgressReporter(std::shared_ptr<serverapi::Client> client)
      : client_(std::move(client)) {}
  void ReportRuntimeEvent(const Context& ctx, const record::events::RuntimeEvent& event) override;

 private:
  std::shared_ptr<serverapi::Client> client_;
};

// What the entry point gives the loop.
struct ServerLoopDeps {
  intake::DispatchDeps Dispatch;              // State holds the ingress gate; may be null in tests
  std::shared_ptr<serverapi::Client> Client;  // null: the loop returns at once
  base::Clock* Clock = nullptr;               // tickers and back-off; null: the real clock
  std::function<double()> Jitter;             // see ServerPacing
};

// See the file comment. The heartbeat ticks every cfg.ServerHeartbeatInterval (15 s when not
// positive), the poll every cfg.AssignmentPollInterval (1 s when not positive), which is also the
// first step of the loop's back-off. A failed registration, or one that answers no runtime id,
// leaves the configured one in use; it is not tried again. A pass that faults is logged and the
// loop goes on. Returns when ctx ends.
void RunServerLoop(const Context& ctx, const config::Config& cfg, const ServerLoopDeps& deps);

// One claim: when ingress admits, claims at most one dispatch for runtime_id and carries it to its
// reported outcome, holding the ingress token until then (retries included; see the file
// comment). Returns the claim's error, the last ack or start error once the claim is given up
// (nothing further is reported then), the outcome report's last error, the error that kept a
// started dispatch from running (after it was reported through "fail"), or the error of a
// dispatch left for start-up recovery (not reported). *claim_failed, when given, tells whether
// the error was the claim request's own.
Status ClaimAndExecuteServerDispatch(const Context& ctx, const config::Config& cfg,
                                     const intake::DispatchDeps& deps,
                                     const std::shared_ptr<serverapi::Client>& client,
                                     const std::string& runtime_id, const ServerPacing& pacing = {},
                                     bool* claim_failed = nullptr);

}  // namespace qv::daemon::serversession
