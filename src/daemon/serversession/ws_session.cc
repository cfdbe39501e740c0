#include "daemon/serversession/ws_session.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>

#include "base/backoff.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "daemon/serversession/redact.h"
#include "daemon/intake/task_runner.h"
#include "daemon/websocket/conn.h"
#include "daemon/websocket/frames_in.h"
#include "daemon/websocket/frames_out.h"
#include "task/packagesource/source.h"

namespace qv::daemon::serversession {

namespace json = base::json;
namespace log = base::log;
namespace text = base::text;

namespace {

class BeastConnection final : public WsConnection {
 public:
  explicit BeastConnection(std::unique_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {}
  Result<std::string> ReadFrame() override { return conn_->ReadFrame(); }
  Status SendJSON(const json::Value& frame) override { return conn_->SendJSON(frame); }
  Status Close() override { return conn_->Close(); }
  bool ExecutorReplaced() const override { return conn_->ExecutorReplaced(); }
  Status Ping() override { return conn_->Ping(); }
  uint64_t Arrivals() const override { return conn_->Arrivals(); }

 private:
  std::unique_ptr<websocket::Conn> conn_;
};

json::Value HeartbeatFrame(const slots::Pool* pool,
                           const conversation::ActiveConversationTurns& turns) {
  return websocket::HeartbeatFrameWithFeatures(pool ? pool->Limit() : 0, RunningDispatchIDs(pool),
                                               turns.Snapshot(),
                                               {std::string(kFeatureWorkspaceCleanup)});
}

// Parses the frame once, frees its text, and hands the document to the handler of its type.
void HandleFrame(const WsFrameHandlers& handlers, const WsConnScope& scope, std::string text) {
  auto parsed = websocket::ParseFrame(text);
  // A dispatch can be large: its text is not held beside the document while the handler runs.
  text = std::string();
  if (!parsed) return;  // not a JSON object with a text type: dropped without a word
  WsFrame& frame = *parsed;
  log::Printf("ws frame received type={} size={}", frame.Type, frame.Size);
  auto it = handlers.find(frame.Type);
  if (it == handlers.end() || !it->second) return;
  try {
    it->second(scope, frame);
  } catch (const std::exception& e) {
    log::Printf("ws frame handler type={}: {}", frame.Type, e.what());
  } catch (...) {
    log::Printf("ws frame handler type={}: unknown exception", frame.Type);
  }
}

// Notices a connection on which nothing arrives any more: fed at every heartbeat with the count
// of what has arrived so far, it says when that count has not moved for the whole limit.
class SilenceWatch {
 public:
  SilenceWatch(base::Duration limit, TimePoint now, uint64_t arrived)
      : limit_(limit), since_(now), seen_(arrived) {}
  // True when nothing arrived from `limit` ago until now.
  bool Silent(uint64_t arrived, TimePoint now) {
    if (arrived != seen_) {
      seen_ = arrived;
      since_ = now;
      return false;
    }
    return now - since_ >= limit_;
  }
  base::Duration Since(TimePoint now) const { return now - since_; }

 private:
  base::Duration limit_;
  TimePoint since_;
  uint64_t seen_;
};

// What one pass of the loop asks of the next.
enum class PassEnd { kRedial, kBackOff, kStop };

}  // namespace

WsDialFunc RealWsDialer() {
  return [](const Context& ctx, const config::Config& cfg,
            int64_t max_concurrent) -> Result<std::shared_ptr<WsConnection>> {
    QV_ASSIGN_OR_RETURN(auto conn, websocket::Dial(ctx, cfg.ServerWSURL, cfg.ExecutorID,
                                                   cfg.ExecutorToken, max_concurrent));
    return std::make_shared<BeastConnection>(std::move(conn));
  };
}

base::Duration WsReconnectWait(int failure, double jitter) {
  return base::JitteredBackoff(kWsInitialBackoff, kWsMaxBackoff, failure, (jitter + 1) / 2,
                               kWsBackoffJitter);
}

bool SleepCtx(const Context& ctx, base::Duration d, base::Clock& clock) {
  if (ctx.Done()) return false;
  return task::packagesource::SleepContext(ctx, d, clock);
}

void RefreshAdaptiveCapacity(slots::Pool* pool, const config::Config& cfg) {
  if (pool == nullptr || !cfg.AdaptiveConcurrency) return;
  const int64_t effective = std::clamp<int64_t>(cfg.MaxConcurrentDispatches, 1, 10);
  const int64_t previous = pool->Limit();
  if (effective == previous) return;
  if (Status st = pool->SetLimit(effective); !st) {
    log::Printf("runtime capacity update failed: {}", st.error().Message());
    return;
  }
  log::Printf("runtime capacity updated previous={} effective={} configuredMax={} inUse={}",
              previous, effective, cfg.MaxConcurrentDispatches, pool->InUse());
}

std::vector<int64_t> RunningDispatchIDs(const slots::Pool* pool) {
  std::vector<int64_t> ids;
  if (pool == nullptr) return ids;
  for (const std::string& held : pool->HeldIDs()) {
    std::string_view s = held;
    if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) ids.push_back(id);
  }
  return ids;
}

void HandleResultAck(const WsConnScope& scope, const WsFrame& frame) {
  auto ack = websocket::DecodeResultAck(frame);
  if (!ack) {
    log::Printf("ws result ack decode: {}", ack.error().Message());
    return;
  }
  auto deleted = scope.Sender->Acknowledge(ack->DispatchID, scope.ReadMark);
  if (!deleted) {
    log::Printf("ws result ack dispatchId={}: {}", ack->DispatchID, deleted.error().Message());
    return;
  }
  if (!*deleted) {
    log::Printf(
        "ws result ack dispatchId={} answers an earlier frame; stored outcome kept for "
        "resend",
        ack->DispatchID);
    return;
  }
  if (ack->IsAccepted()) {
    log::Printf("ws result acknowledged dispatchId={}", ack->DispatchID);
  } else {
    log::Printf("ws result terminally rejected dispatchId={}; durable outbox record deleted",
                ack->DispatchID);
  }
}

WsFrameHandlers SessionFrameHandlers() { return {{"TASK_RESULT_ACK", HandleResultAck}}; }

void ServeWsConn(const Context& ctx, const WsLoopDeps& deps, const WsSessionInfo& session_in,
                 const std::shared_ptr<WsConnection>& conn, uint64_t generation) {
  base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  WsSessionInfo session = session_in;
  if (!session.Pauses) session.Pauses = std::make_shared<workflow::pause::Broker>();
  if (!session.Guidance) session.Guidance = std::make_shared<workflow::guidance::Broker>();
  if (!session.Conversations)
    session.Conversations = std::make_shared<conversation::ConversationBackendCache>();
  const base::Duration interval = session.Cfg.ServerHeartbeatInterval > base::Duration::zero()
                                      ? session.Cfg.ServerHeartbeatInterval
                                      : kWsDefaultHeartbeat;
  TaskResultSender& sender = *deps.Sender;

  auto [conn_ctx, cancel_conn] = Context::WithCancel(ctx);
  auto turns = std::make_shared<conversation::ActiveConversationTurns>();
  WsConnScope scope{ctx,  conn_ctx,    deps.Pool, deps.Progress, deps.State,
                    conn, deps.Sender, &session,  turns};

  // Declared before the tasks, which use them. What arrived shows the connection alive; the reader
  // takes nothing in while a handler runs, so that time is not silence (handled is odd then).
  std::atomic<uint64_t> handled{0};
  auto alive = [&] { return conn->Arrivals() + handled.load(); };
  // A ping after every heartbeat draws an answer from a live server even when it has nothing to
  // say; a heartbeat alone would "succeed" into the kernel's buffers on a dead path.
  auto beat = [&](bool refresh) -> bool {
    if (refresh) RefreshAdaptiveCapacity(deps.Pool.get(), session.Cfg);
    if (Status st = sender.SendJSON(HeartbeatFrame(deps.Pool.get(), *turns)); !st) {
      log::Printf("ws heartbeat: {}", st.error().Message());
      return false;
    }
    if (Status st = conn->Ping(); !st) {
      log::Printf("ws ping: {}", st.error().Message());
      return false;
    }
    return true;
  };
  SilenceWatch silence(kWsSilentHeartbeats * interval, clock.Now(), alive());
  intake::TaskGroup tasks;
  // Declared after the tasks so that it runs first: the tasks end with the connection context.
  base::ScopeGuard end([&, cancel = cancel_conn] {
    sender.Detach(generation);
    cancel();
  });

  tasks.Go("ws closer", [conn, c = conn_ctx] {
    c.Wait();
    (void)conn->Close();
  });
  tasks.Go("ws heartbeat", [&, c = conn_ctx] {
    while (SleepCtx(c, interval, clock)) {
      bool failed = false;
      intake::RunTask("ws heartbeat", [&] {
        const TimePoint now = clock.Now();
        const bool handling = handled.load() % 2 == 1;
        if (!handling && silence.Silent(alive(), now)) {
          log::Printf("ws connection silent for {}; closing",
                      text::FormatDuration(silence.Since(now)));
          failed = true;
          return;
        }
        failed = !beat(true);
      });
      if (failed) {
        sender.Detach(generation);
        (void)conn->Close();
        return;
      }
    }
  });

  if (!beat(false)) return;
  Error read_err = Error::New("connection closed");
  for (;;) {
    auto frame = conn->ReadFrame();
    if (!frame) {
      read_err = frame.error();
      break;
    }
    ++handled;
    // Outcome frames written from here on are written after this frame was read.
    scope.ReadMark = sender.WriteMark();
    HandleFrame(deps.Handlers, scope, std::move(*frame));
    ++handled;
  }
  sender.Detach(generation);
  log::Printf("ws read: {}", read_err.Message());
}

void RunWsLoop(const Context& ctx, const config::Config& cfg, WsLoopDeps deps) {
  base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  WsSessionInfo session;
  session.Cfg = cfg;
  session.Provider = cfg.Provider.empty() ? "claude" : cfg.Provider;
  session.RuntimeID = cfg.RuntimeID.empty() ? "rt_" + session.Provider + "_default" : cfg.RuntimeID;
  session.Pauses = std::make_shared<workflow::pause::Broker>();
  session.Guidance = std::make_shared<workflow::guidance::Broker>();
  session.Conversations = std::make_shared<conversation::ConversationBackendCache>();
  if (!deps.Sender) {
    deps.Sender = std::make_shared<TaskResultSender>(
        std::make_shared<resultoutbox::Store>(cfg.WorkspaceRoot));
  }
  if (!deps.Dial) deps.Dial = RealWsDialer();
  TaskResultSender& sender = *deps.Sender;

  auto [loop_ctx, stop_loop] = Context::WithCancel(ctx);
  intake::TaskGroup tasks;
  base::ScopeGuard end(stop_loop);  // before the tasks are joined
  tasks.Go("ws pending result retry", [&, c = loop_ctx] {
    while (SleepCtx(c, kWsRetryInterval, clock)) {
      intake::RunTask("ws pending result retry", [&] {
        Status st = sender.Retry();
        if (!st && !text::Contains(st.error().Message(), kErrWebsocketDisconnected.Text)) {
          log::Printf("ws pending result retry: {}", st.error().Message());
        }
      });
    }
  });

  // The injected source speaks in [-1, 1]; the shared sample is in [0, 1).
  const std::function<double()> jitter =
      deps.Jitter ? deps.Jitter : [] { return 2 * base::JitterSample() - 1; };
  int failure = 1;  // the back-off step of the next wait: 1 after a stable connection
  base::Duration wait = kWsInitialBackoff;  // the step with its jitter
  // One dial and, when it succeeds, the connection to its end.
  auto pass = [&]() -> PassEnd {
    wait = WsReconnectWait(failure, jitter());
    log::Printf("ws connecting url={} executorId={}", cfg.ServerWSURL, cfg.ExecutorID);
    RefreshAdaptiveCapacity(deps.Pool.get(), cfg);
    const int64_t limit = deps.Pool ? deps.Pool->Limit() : 0;
    auto conn = deps.Dial(ctx, cfg, limit);
    if (!conn) {
      log::Printf("ws dial: {} (retry in {})", RedactSecretAndURLs(conn.error().Message()),
                  text::FormatDuration(wait));
      return PassEnd::kBackOff;
    }
    std::shared_ptr<WsConnection> c = *conn;
    auto [generation, replay] = sender.Attach(c, [c] { (void)c->Close(); });
    if (!replay) {
      log::Printf("ws pending result retry: {} (retry in {})", replay.error().Message(),
                  text::FormatDuration(wait));
      (void)c->Close();
      return PassEnd::kBackOff;
    }
    const TimePoint connected = clock.Now();
    log::Printf("ws connected executorId={}", cfg.ExecutorID);
    ServeWsConn(ctx, deps, session, c, generation);
    (void)c->Close();
    if (c->ExecutorReplaced()) {
      log::Printf("ws executor connection replaced; stopping runtime executorId={}",
                  cfg.ExecutorID);
      if (deps.Stop) deps.Stop();
      return PassEnd::kStop;
    }
    if (clock.Now() - connected < kWsStableInterval) {
      log::Printf("ws disconnected before stable interval, reconnecting executorId={} retryIn={}",
                  cfg.ExecutorID, text::FormatDuration(wait));
      return PassEnd::kBackOff;
    }
    log::Printf("ws disconnected, reconnecting executorId={}", cfg.ExecutorID);
    failure = 1;
    return PassEnd::kRedial;
  };

  while (!ctx.Done()) {
    PassEnd next = PassEnd::kBackOff;  // also after a pass that threw
    intake::RunTask("ws loop", [&] { next = pass(); });
    if (next == PassEnd::kStop) return;
    if (next == PassEnd::kBackOff) {
      if (!SleepCtx(ctx, wait, clock)) return;
      ++failure;
    }
  }
}

}  // namespace qv::daemon::serversession
