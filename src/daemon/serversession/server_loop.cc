#include "daemon/serversession/server_loop.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "base/log.h"
#include "base/timer.h"
#include "daemon/serversession/event_detail.h"
#include "daemon/serversession/finished_attempt.h"
#include "daemon/serversession/redact.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/intake/task_runner.h"
#include "daemon/serversession/ws_session.h"
#include "task/dispatch/safe_id.h"
#include "record/events/types.h"

namespace qv::daemon::serversession {

namespace json = base::json;
namespace log = base::log;

// ---- CoalescingTicker ----

struct CoalescingTicker::Shared {
  Shared(base::Clock& c, base::Duration p, base::Chan<base::TimePoint> ch)
      : Clock(c), Period(p), Ticks(std::move(ch)), Next(c.Now() + p) {}
  base::Clock& Clock;
  const base::Duration Period;
  const base::Chan<base::TimePoint> Ticks;
  std::mutex Mu;  // guards everything below
  base::TimePoint Next;
  std::unique_ptr<base::ClockTimer> Timer;
  bool Stopped = false;
};

CoalescingTicker::CoalescingTicker(base::Clock& clock, base::Duration period)
    : shared_(std::make_shared<Shared>(clock, period, c_)) {
  std::lock_guard lock(shared_->Mu);
  Arm(shared_);
}

CoalescingTicker::~CoalescingTicker() {
  std::lock_guard lock(shared_->Mu);
  shared_->Stopped = true;
  if (shared_->Timer) shared_->Timer->Stop();
}

// Called with s->mu held. The next deadline always lies ahead, so the clock never runs the
// callback inside AfterFunc (which would take s->mu again).
void CoalescingTicker::Arm(const std::shared_ptr<Shared>& s) {
  std::weak_ptr<Shared> weak = s;
  s->Timer = s->Clock.AfterFunc(s->Next - s->Clock.Now(), [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->Mu);
    if (s->Stopped) return;
    const base::TimePoint now = s->Clock.Now();
    s->Ticks.TrySend(now);  // a tick already waiting makes this one redundant
    while (s->Next <= now) s->Next += s->Period;
    // A wall clock set back must not hold the ticks up for as long as it went back.
    if (s->Next - now > s->Period) s->Next = now + s->Period;
    Arm(s);
  });
}

// ---- server client and progress ----

std::shared_ptr<serverapi::Client> NewServerClient(const config::Config& cfg) {
  auto client = std::make_shared<serverapi::HTTPClient>();
  std::string_view base = cfg.ServerBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  client->BaseURL = std::string(base);
  client->Timeout = kServerRequestTimeout;
  return client;
}

namespace {

std::string ProgressState(std::string_view type) {
  if (type == "dispatch.failed") return "failed";
  if (type == "dispatch.cancelled") return "cancelled";
  if (type == "dispatch.completed") return "completed";
  return "running";
}

}  // namespace

void ServerProgressReporter::ReportRuntimeEvent(const Context& ctx,
                                                const record::events::RuntimeEvent& event) {
  if (!client_ || !record::events::IsKnownEventType(event.Type)) return;
  json::Value detail = RuntimeEventDetail(event);
  MergeRuntimeEventPayload(detail, event);
  // The payload may quote agent output or URLs; what leaves the host passes the redaction.
  detail = RedactFrame(std::move(detail));
  serverapi::Progress p;
  p.DispatchID = event.DispatchID;
  p.State = ProgressState(event.Type);
  p.Message = event.Type;
  for (auto& [key, value] : detail.items()) p.Meta.emplace(key, std::move(value));
  if (Status st = client_->ReportDispatchProgress(ctx, p); !st) {
    log::Printf("server runtime progress dispatch={} seq={}: {}", event.DispatchID, event.Seq,
                st.error().Message());
  }
}

// ---- one claim ----

namespace {

serverapi::DispatchResult ResultBody(const DispatchAssignment& a, const bridge::RuntimeResult& r) {
  serverapi::DispatchResult out;
  out.Assignment = a;
  out.State = r.State;
  out.Summary = RedactSecretAndURLs(r.Output);
  out.Error = RedactSecretAndURLs(r.FailureMessage);
  out.FailureCategory = r.FailureCategory;
  out.FailureScope = r.FailureScope;
  out.Retryable = r.Retryable;
  out.ArtifactCount = static_cast<int64_t>(r.Artifacts.size());
  out.LearningDeltaRef = r.LearningDeltaRef;
  out.HandoffProposalRef = r.HandoffProposalRef;
  out.ObservabilityRef = r.ObservabilityRef;
  out.CheckpointSeq = r.CheckpointSeq;
  out.CheckpointSHA256 = r.CheckpointSHA256;
  return out;
}

base::Clock& ClockOf(const ServerPacing& p) { return p.Clock ? *p.Clock : base::RealClock(); }

// The wait before the next try after the failure-th consecutive failure, err being the latest:
// the back-off step from `first`, or longer when the server asked for longer.
base::Duration RetryWait(const ServerPacing& p, base::Duration first, int failure,
                         const Error& err) {
  const double r = p.Jitter ? p.Jitter() : base::JitterSample();
  const base::Duration step = base::JitteredBackoff(first, kServerBackoffMax, failure, r);
  const base::Duration asked = serverapi::RetryAfter(err, ClockOf(p).Now());
  return std::max(step, std::min(asked, kServerRetryAfterMax));
}

// Waits d on the pacing's clock; false when ctx ended first.
bool Pause(const Context& ctx, const ServerPacing& p, base::Duration d) {
  base::Timer t(ClockOf(p), d);
  return base::Select(ctx, t.C()) == 0;
}

// Sends one request of a claimed dispatch until it succeeds, fails for good, `retries` retries
// (negative: no limit) have failed too, or ctx ends; returns the last result.
Status SendWithRetry(const Context& ctx, const ServerPacing& p, std::string_view request,
                     const DispatchAssignment& a, int retries,
                     const std::function<Status()>& send) {
  for (int attempt = 1;; ++attempt) {
    Status st = send();
    if (st || ctx.Done() || !serverapi::IsTransient(st.error())) return st;
    if (retries >= 0 && attempt > retries) return st;
    const base::Duration wait = RetryWait(p, kServerReportBackoff, attempt, st.error());
    log::Default().Warn("server request failed, retrying", {{"request", request},
                                                            {"dispatchId", a.DispatchID},
                                                            {"attempt", attempt},
                                                            {"retryIn", wait},
                                                            {"error", st.error()}});
    if (!Pause(ctx, p, wait)) return st;
  }
}

// An outcome report, made until the server takes it or refuses it for good.
Status Report(const Context& ctx, const ServerPacing& p, std::string_view request,
              const DispatchAssignment& a, const std::function<Status()>& send) {
  return SendWithRetry(ctx, p, request, a, -1, send);
}

Status ReportFailure(const Context& ctx, const ServerPacing& p, serverapi::Client& client,
                     const DispatchAssignment& a, const Error& cause) {
  serverapi::DispatchResult body;
  body.Assignment = a;
  body.State = "failed";
  body.Error = RedactSecretAndURLs(cause.Message());
  return Report(ctx, p, "fail", a, [&] { return client.FailDispatch(ctx, body); });
}

// Reports the failure of a dispatch that will not run and returns its cause; a report that fails
// is logged, as the cause is what the loop logs.
Status NotRun(const Context& ctx, const ServerPacing& p, serverapi::Client& client,
              const DispatchAssignment& a, const Error& cause) {
  if (Status st = ReportFailure(ctx, p, client, a, cause); !st) {
    log::Printf("server dispatch loop: report fail dispatchId={}: {}", a.DispatchID,
                st.error().Message());
  }
  return Fail(cause);
}

Status ReportOutcome(const Context& ctx, const ServerPacing& p, serverapi::Client& client,
                     const DispatchAssignment& a, const Result<bridge::RuntimeResult>& run) {
  // An outcome the ledger does not hold is not told; start-up recovery settles the attempt.
  if (!run && intake::LeftForRecovery(run.error())) return Fail(run.error());
  if (!run) return ReportFailure(ctx, p, client, a, run.error());
  const serverapi::DispatchResult body = ResultBody(a, *run);
  if (run->State == "cancelled") {
    return Report(ctx, p, "cancel", a, [&] { return client.CancelDispatch(ctx, body); });
  }
  if (run->State == "completed") {
    return Report(ctx, p, "complete", a, [&] { return client.CompleteDispatch(ctx, body); });
  }
  return Report(ctx, p, "fail", a, [&] { return client.FailDispatch(ctx, body); });
}

// The ack or the start of a claimed dispatch, retried a few times; a claim that cannot be
// acknowledged or started is given up.
Status Handshake(const Context& ctx, const ServerPacing& p, std::string_view request,
                 const DispatchAssignment& a, const std::function<Status()>& send) {
  Status st = SendWithRetry(ctx, p, request, a, kServerHandshakeRetries, send);
  if (!st) {
    log::Default().Error(
        "server dispatch given up",
        {{"request", request}, {"dispatchId", a.DispatchID}, {"error", st.error()}});
  }
  return st;
}

// The outcome of the claimed attempt when it already ended here; a lookup that fails is logged
// and the attempt runs as offered.
std::optional<FinishedAttempt> FinishedAttemptOf(const config::Config& cfg,
                                                 const DispatchAssignment& a) {
  // Without its identity an assignment names no tree (and is refused further on).
  if (a.DispatchID.empty() || a.TenantID.empty() || a.WorkitemID.empty() || a.Attempt <= 0) {
    return std::nullopt;
  }
  auto finished = FindFinishedAttempt(cfg.WorkspaceRoot, a);
  if (!finished) {
    log::Printf("server finished attempt lookup dispatchId={}: {}", a.DispatchID,
                finished.error().Message());
    return std::nullopt;
  }
  return std::move(*finished);
}

}  // namespace

Status ClaimAndExecuteServerDispatch(const Context& ctx, const config::Config& cfg,
                                     const intake::DispatchDeps& deps,
                                     const std::shared_ptr<serverapi::Client>& client,
                                     const std::string& runtime_id, const ServerPacing& pacing,
                                     bool* claim_failed) {
  if (claim_failed != nullptr) *claim_failed = false;
  host::workgate::Release release;
  if (deps.State) {
    bool admitted = false;
    std::tie(release, admitted) = deps.State->EnterIngress();
    if (!admitted) return Ok();
  }
  const intake::IngressHold hold{release};
  if (!client) return Fail(Error::New("server client is required"));

  serverapi::ClaimRequest claim;
  claim.RuntimeID = runtime_id;
  claim.ExecutorID = cfg.ExecutorID;
  claim.Capacity = deps.Slots ? deps.Slots->Limit() : 0;
  auto claimed = client->ClaimDispatch(ctx, claim);
  if (!claimed) {
    if (claim_failed != nullptr) *claim_failed = true;
    return Fail(claimed.error());
  }
  if (!*claimed) return Ok();
  DispatchAssignment a = std::move(**claimed);
  if (a.RuntimeID.empty()) a.RuntimeID = runtime_id;

  // The ids name files and directories of the attempt: a hostile one is turned down before the
  // dispatch is acknowledged, so nothing of it is written. An empty dispatch id cannot even be
  // reported; the ack refuses it below.
  if (!a.DispatchID.empty()) {
    if (Status st = task::dispatch::CheckAssignmentIDs(a); !st) {
      return NotRun(ctx, pacing, *client, a, st.error());
    }
  }

  // A dispatch of the same id already running here is neither acknowledged nor reported on: its
  // stored assignment, table entry and outcome stay its own.
  intake::RunningClaim running;
  if (deps.State) {
    QV_ASSIGN_OR_RETURN(running, deps.State->ClaimRunning(a.DispatchID));
  }

  // An attempt that already ended here is not prepared and run again: the server hears the
  // outcome it ended with once more.
  if (std::optional<FinishedAttempt> finished = FinishedAttemptOf(cfg, a)) {
    QV_RETURN_IF_ERROR(
        Handshake(ctx, pacing, "ack", a, [&] { return client->AckDispatch(ctx, a); }));
    return ReportOutcome(ctx, pacing, *client, a,
                         finished->Err ? Result<bridge::RuntimeResult>(Fail(*finished->Err))
                                       : Result<bridge::RuntimeResult>(finished->Result));
  }

  QV_RETURN_IF_ERROR(Handshake(ctx, pacing, "ack", a, [&] { return client->AckDispatch(ctx, a); }));
  QV_RETURN_IF_ERROR(
      Handshake(ctx, pacing, "start", a, [&] { return client->StartDispatch(ctx, a); }));

  // The server now believes the dispatch is running: every way out below reports one outcome.
  std::optional<Status> out;
  bool reporting = false;  // an outcome request is made (a fault then must not make another)
  const std::optional<std::string> fault = intake::RunTask("server dispatch " + a.DispatchID, [&] {
    auto path = intake::WriteServerAssignment(cfg.WorkspaceRoot, a);
    if (!path) {
      reporting = true;
      out = NotRun(ctx, pacing, *client, a, path.error());
      return;
    }
    intake::ExecuteExtras extras;
    extras.Reporter = std::make_shared<ServerProgressReporter>(client);
    extras.IDClaimed = deps.State != nullptr;
    const auto run = intake::ExecuteAssignment(ctx, deps, *path, a, extras);
    reporting = true;
    out = ReportOutcome(ctx, pacing, *client, a, run);
    // Nothing keeps the outcome for the server beyond this report, whatever became of it: one
    // its ledger holds is settled.
    if (deps.Settled && (run || !intake::LeftForRecovery(run.error()))) {
      deps.Settled->Settled({a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt}, false);
    }
  });
  if (fault) {
    const Error err = Error::New("unexpected failure: " + *fault);
    return reporting ? Fail(err) : NotRun(ctx, pacing, *client, a, err);
  }
  return *out;
}

// ---- the loop ----

namespace {

std::string RegisteredRuntimeID(const Context& ctx, const config::Config& cfg,
                                const ServerLoopDeps& deps) {
  std::string runtime_id = cfg.RuntimeID;
  intake::RunTask("server register runtime", [&] {
    serverapi::RuntimeRegistration reg;
    reg.DaemonID = cfg.DaemonID;
    reg.ExecutorID = cfg.ExecutorID;
    reg.RuntimeID = cfg.RuntimeID;
    reg.Provider = cfg.Provider.empty() ? "claude" : cfg.Provider;
    reg.MaxConcurrent = deps.Dispatch.Slots ? deps.Dispatch.Slots->Limit() : 0;
    auto answer = deps.Client->RegisterRuntime(ctx, reg);
    if (!answer) {
      log::Printf("server register runtime: {}", answer.error().Message());
      return;
    }
    if (!answer->RuntimeID.empty()) runtime_id = answer->RuntimeID;
  });
  return runtime_id;
}

// One pass: the heartbeat and, when full, the claim (with the run of what it claims). Returns the
// failures that count against the server: the heartbeat's and the claim request's own. A failed
// heartbeat of a pass that is not full is logged only when it differs from *last_heartbeat.
std::vector<Error> ServerPass(const Context& ctx, const config::Config& cfg,
                              const ServerLoopDeps& deps, const ServerPacing& pacing,
                              const std::string& runtime_id, bool full,
                              std::string& last_heartbeat) {
  std::vector<Error> failed;
  RefreshAdaptiveCapacity(deps.Dispatch.Slots.get(), cfg);
  serverapi::Heartbeat hb;
  hb.RuntimeID = runtime_id;
  hb.DaemonID = cfg.DaemonID;
  hb.ExecutorID = cfg.ExecutorID;
  hb.Status = "online";
  if (Status st = deps.Client->Heartbeat(ctx, hb); !st) {
    const std::string text = st.error().Message();
    if (full || text != last_heartbeat) log::Printf("server heartbeat: {}", text);
    last_heartbeat = text;
    if (!ctx.Done()) failed.push_back(st.error());
  } else {
    last_heartbeat.clear();
  }
  if (!full) return failed;
  bool claim_failed = false;
  if (Status st = ClaimAndExecuteServerDispatch(ctx, cfg, deps.Dispatch, deps.Client, runtime_id,
                                                pacing, &claim_failed);
      !st) {
    log::Printf("server dispatch loop: {}", st.error().Message());
    if (claim_failed && !ctx.Done()) failed.push_back(st.error());
  }
  return failed;
}

base::Duration OrDefault(base::Duration d, base::Duration fallback) {
  return d > base::Duration::zero() ? d : fallback;
}

}  // namespace

void RunServerLoop(const Context& ctx, const config::Config& cfg, const ServerLoopDeps& deps) {
  if (!deps.Client) return;
  base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  const ServerPacing pacing{&clock, deps.Jitter};
  const std::string runtime_id = RegisteredRuntimeID(ctx, cfg, deps);

  const base::Duration poll_period = OrDefault(cfg.AssignmentPollInterval, kServerDefaultPoll);
  const CoalescingTicker heartbeat(clock,
                                   OrDefault(cfg.ServerHeartbeatInterval, kServerDefaultHeartbeat));
  const CoalescingTicker poll(clock, poll_period);
  int failures = 0;                    // consecutive full passes that failed
  std::optional<base::Timer> backoff;  // armed while the loop backs off: the next full pass
  bool quiet = false;                  // the server asked for no request until then
  std::string last_heartbeat;          // the failure of the latest heartbeat, as logged
  bool full = true;
  while (!ctx.Done()) {
    std::vector<Error> failed;
    intake::RunTask("server loop", [&] {
      failed = ServerPass(ctx, cfg, deps, pacing, runtime_id, full, last_heartbeat);
    });
    if (ctx.Done()) return;
    if (full && failed.empty()) {
      failures = 0;
      backoff.reset();
    } else if (full) {
      ++failures;
      base::Duration wait{0};
      quiet = false;
      for (const Error& err : failed) {
        wait = std::max(wait, RetryWait(pacing, poll_period, failures, err));
        quiet = quiet || serverapi::RetryAfter(err, clock.Now()) > base::Duration::zero();
      }
      log::Default().Warn("server loop backing off", {{"failures", failures}, {"retryIn", wait}});
      backoff.emplace(clock, wait);
    }

    if (!backoff) {
      const int ready = base::Select(ctx, heartbeat.C(), poll.C());
      if (ready < 0) return;
      (void)(ready == 0 ? heartbeat.C() : poll.C()).TryRecv();
      full = true;
      continue;
    }
    // Backing off: the next full pass waits for the timer; a heartbeat tick meanwhile sends the
    // heartbeat alone, so the server still hears from a runtime it answers at all.
    const int ready =
        quiet ? base::Select(ctx, backoff->C()) : base::Select(ctx, backoff->C(), heartbeat.C());
    if (ready < 0) return;
    full = ready == 0;
    (void)heartbeat.C().TryRecv();
    if (full) {
      // The full pass sends the heartbeat too, and a poll tick that fell due meanwhile is spent.
      (void)backoff->C().TryRecv();
      (void)poll.C().TryRecv();
    }
  }
}

}  // namespace qv::daemon::serversession
