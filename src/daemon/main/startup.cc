#include "daemon/main/startup.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/log.h"
#include "base/text.h"
#include "base/process_orphans.h"
#include "daemon/recoveryrun/crash_leftovers.h"
#include "daemon/sink/daemon_sink.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/intake/engine_builder.h"
#include "daemon/intake/intake.h"
#include "daemon/mcpprobe/mcp_connection.h"
#include "daemon/recoveryrun/recovery_run.h"
#include "daemon/recoveryrun/run_settled.h"
#include "daemon/serversession/redact.h"
#include "daemon/serversession/server_loop.h"
#include "daemon/intake/task_runner.h"
#include "daemon/main/self_update.h"
#include "daemon/serversession/ws_handlers.h"
#include "daemon/serversession/ws_session.h"
#include "daemon/localapi/control_token.h"
#include "host/service/runtime_lock.h"
#include "host/service/suffix.h"
#include "daemon/slots/pool.h"
#include "host/workgate/gate.h"
#include "agent/group_record_dir.h"
#include "task/capsule/agent_groups.h"
#include "workflow/progress/broker.h"

namespace qv::daemon::main {

namespace log = base::log;
namespace service = host::service;

namespace {

using namespace std::chrono_literals;

// Local API requests in flight get this long at a stop.
constexpr auto kLocalAPIShutdownLimit = 5s;
// Running dispatches get this long to return at a stop: the agents' 10 s grace plus a margin.
constexpr auto kDispatchStopLimit = 15s;

constexpr int kExitFatal = 1;

int Fatal(std::string_view line) {
  log::Print(line);
  return kExitFatal;
}

// A start that fails after an update swapped the executable in goes back to the previous one (which
// does not return); otherwise, or when that fails too, the failure is fatal.
int FatalAfterRollback(std::string_view step, const Error& err) {
  const StartupRollback rb = AttemptStartupRollback();
  if (rb.Attempted) {
    return Fatal(fmt::format("{} after update: {}; rollback failed: {}", step, err.Message(),
                             rb.Succeeded ? std::string() : rb.Succeeded.error().Message()));
  }
  return Fatal(fmt::format("{}: {}", step, err.Message()));
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Turns SIGINT and SIGTERM into the end of the process context. The signals are blocked in every
// thread (the mask is inherited from the thread that blocked them before any other started) and
// read from a signalfd; children get a clean mask from base/process.
class SignalWatcher {
 public:
  SignalWatcher(CancelFunc stop) {
    const sigset_t set = StopSignals();
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this, stop = std::move(stop)] {
      intake::RunTask("signal watcher", [&] { Watch(stop); });
    });
  }
  // Stops watching; a signal that comes later stays pending.
  ~SignalWatcher() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (sigfd_ >= 0) ::close(sigfd_);
    if (wake_ >= 0) ::close(wake_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch(const CancelFunc& stop) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        (void)!::read(sigfd_, &info, sizeof info);
        stop();
      }
    }
  }

  int sigfd_ = -1;
  int wake_ = -1;
  std::jthread thread_;
};

// The local API must listen before the objects it serves exist (their configuration carries the
// bound address), so the server starts with this stand-in and gets the real handler once built.
class HandlerSlot final : public localapi::HttpHandler {
 public:
  void Set(std::shared_ptr<localapi::HttpHandler> h) { handler_.store(std::move(h)); }
  localapi::HttpResponse ServeHTTP(const localapi::HttpRequest& req) override {
    auto h = handler_.load();
    if (!h) return localapi::ErrorResponse(503, "daemon is starting");
    return h->ServeHTTP(req);
  }
  void ServeHTTPAsync(const localapi::HttpRequest& req, localapi::Respond respond) override {
    auto h = handler_.load();
    if (!h) return respond(localapi::ErrorResponse(503, "daemon is starting"));
    h->ServeHTTPAsync(req, std::move(respond));
  }
  bool ServesInline(const localapi::HttpRequest& req) const override {
    auto h = handler_.load();
    return h != nullptr && h->ServesInline(req);
  }

 private:
  std::atomic<std::shared_ptr<localapi::HttpHandler>> handler_;
};

class BrokerTokenVerifier final : public localapi::TokenVerifier {
 public:
  explicit BrokerTokenVerifier(std::shared_ptr<workflow::progress::Broker> broker)
      : broker_(std::move(broker)) {}
  Status VerifyDispatchToken(const Context& ctx, const std::string& id,
                             const std::string& token) override {
    return broker_->VerifyDispatchToken(ctx, id, token);
  }

 private:
  std::shared_ptr<workflow::progress::Broker> broker_;
};

// Raises the soft descriptor limit to the hard one, as long-running services do: the default soft
// limit (often 1,024) is what a crowd of local clients alone could take. Returns the soft limit the
// daemon runs with (unlimited as RLIM_INFINITY); a failure to raise it is logged and the limit
// stays as it was.
rlim_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::Print("raise descriptor limit: " + base::fs::ErrnoText(errno));
    return RLIM_INFINITY;
  }
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    log::Print("raise descriptor limit: " + base::fs::ErrnoText(errno));
  }
  return rl.rlim_cur;
}

std::string LimitText(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

void ShutdownLocalAPI(localapi::Server& server) {
  const auto started = std::chrono::steady_clock::now();
  server.Stop();
  if (std::chrono::steady_clock::now() - started > kLocalAPIShutdownLimit) {
    log::Print("shutdown local api: context deadline exceeded");
  }
}

// What the daemon's loops run on. The references point at RunDaemon's locals, which outlive
// every task.
struct DaemonLoops {
  const config::Config& Cfg;
  CancelFunc Stop;
  const intake::DispatchDeps& Deps;
  std::shared_ptr<slots::Pool> Pool;
  std::shared_ptr<workflow::progress::Broker> Broker;
  std::shared_ptr<intake::DaemonState> State;
  std::shared_ptr<host::workgate::Gate> Gate;
  std::shared_ptr<serversession::TaskResultSender> Sender;  // null without a WebSocket URL
  const recoveryrun::PreparedRecovery& Recovered;
  std::shared_ptr<intake::TaskGroup> WsTasks;  // where WebSocket dispatches run
  std::shared_ptr<AutoUpdater> Updater;        // null: automatic update is off
};

// Starts the daemon's loops on `tasks`, each ending with `ctx`: start-up recovery, the assignment
// queue, the server's WebSocket session or its polling (whichever is configured), and the update
// coordinator when there is one.
void StartLoops(intake::TaskGroup& tasks, const Context& ctx, const DaemonLoops& loops) {
  tasks.Go("recovery", [&cfg = loops.Cfg, &deps = loops.Deps, gate = loops.Gate,
                        sender = loops.Sender, &recovered = loops.Recovered, ctx] {
    recoveryrun::RunRecoveryOnce(ctx,
                                 recoveryrun::RecoveryDeps{.Cfg = cfg,
                                                           .Dispatch = deps,
                                                           .Gate = gate,
                                                           .Sender = sender,
                                                           .Settled = recovered.Settled},
                                 recovered.Decisions);
  });
  tasks.Go("assignment loop", [&deps = loops.Deps, ctx] { intake::RunAssignmentLoop(ctx, deps); });
  const config::Config& cfg = loops.Cfg;
  if (!cfg.ServerWSURL.empty()) {
    serversession::WsLoopDeps ws{
        .Stop = loops.Stop,
        .Pool = loops.Pool,
        .Progress = loops.Broker,
        .State = loops.State,
        .Sender = loops.Sender,
        .Handlers = serversession::WsDispatchFrameHandlers(
            {.Engines = loops.Deps.Engines,
             .Tasks = loops.WsTasks,
             .MCPConnectionTest =
                 [](const Context& ctx, std::shared_ptr<serversession::FrameSink> to,
                    const websocket::MCPConnectionTestFrame& f) {
                   mcpprobe::HandleMCPConnectionTest(ctx, *to, f);
                 },
             .Settled = loops.Deps.Settled})};
    tasks.Go("ws loop", [&cfg, ws = std::move(ws), ctx]() mutable {
      serversession::RunWsLoop(ctx, cfg, std::move(ws));
    });
  } else if (!cfg.ServerBaseURL.empty()) {
    serversession::ServerLoopDeps polling{.Dispatch = loops.Deps,
                                          .Client = serversession::NewServerClient(cfg)};
    tasks.Go("server loop", [&cfg, polling = std::move(polling), ctx] {
      serversession::RunServerLoop(ctx, cfg, polling);
    });
  }
  if (loops.Updater) {
    tasks.Go("update coordinator", [u = loops.Updater, ctx] { u->Coordinator.Run(ctx); });
  }
}

// How often the daemon looks whether it still holds its workspace root and queue directory: two
// seconds, or the duration QV_HOLD_CHECK_INTERVAL gives ("50ms"), so that a test of a directory
// replaced under the daemon need not wait for the real interval.
base::Duration HoldCheckInterval() {
  constexpr base::Duration kDefault = std::chrono::seconds(2);
  const char* v = std::getenv("QV_HOLD_CHECK_INTERVAL");
  if (v == nullptr || *v == '\0') return kDefault;
  auto d = base::text::ParseDuration(v);
  return d && *d > base::Duration::zero() ? *d : kDefault;
}

// The daemon's holds on its workspace root and its queue directory, shared with what asks whether
// they stand. The queue's hold is empty when the root's covers it (the queue is the root itself),
// and both are empty for an empty path.
struct DirectoryHolds {
  service::DirectoryLock Root;
  service::DirectoryLock Queue;
  bool QueueIsRoot = false;

  // What the dispatch table asks before it takes up new work: whether the directory at each path
  // is the one held. An empty path holds nothing and keeps nothing out.
  intake::HeldDirectories Held(const config::Config& cfg, std::shared_ptr<DirectoryHolds> self) {
    intake::HeldDirectories held;
    if (!cfg.WorkspaceRoot.empty()) {
      held.WorkspaceRoot = [self] { return self->Root.Stands(); };
    }
    if (!cfg.AssignmentQueueDir.empty()) {
      held.AssignmentQueue = [self] {
        return self->QueueIsRoot ? self->Root.Stands() : self->Queue.Stands();
      };
    }
    return held;
  }

  // Logs what is amiss with the holds, and what became of a directory replaced under the daemon
  // (each finding once).
  void Check() {
    for (service::DirectoryLock* hold : {&Root, &Queue}) {
      if (std::string found = hold->Check(); !found.empty()) log::Print(found);
    }
  }

  void Release() {
    Queue.Release();
    Root.Release();
  }
};

// Stops taking requests and every dispatch, waits up to the stop limit for each to return, then
// ends what the daemon's children left behind outside their process groups. False when a
// dispatch still runs.
bool StopWork(localapi::Server& server, intake::DaemonState& state) {
  ShutdownLocalAPI(server);
  state.CancelAll();
  const bool dispatches_ended = state.WaitForDispatches(kDispatchStopLimit);
  if (size_t ended = base::process::EndOrphans([](pid_t) { return true; }); ended > 0) {
    log::Printf("shutdown: ended leftover processes={}", ended);
  }
  return dispatches_ended;
}

}  // namespace

int64_t EffectiveSlotLimit(const config::Config& cfg) {
  if (!cfg.AdaptiveConcurrency) return cfg.MaxConcurrentDispatches;
  return std::clamp<int64_t>(cfg.MaxConcurrentDispatches, 1, 10);
}

size_t DescriptorReserve(const config::Config& cfg) {
  return localapi::DescriptorReserveFor(
      static_cast<size_t>(std::max<int64_t>(EffectiveSlotLimit(cfg), 1)));
}

Result<std::unique_ptr<localapi::Server>> ListenLocalAPI(
    config::Config& cfg, std::shared_ptr<localapi::HttpHandler> handler,
    std::function<void(const Error&)> on_serve_error) {
  localapi::ServeOptions opts;
  opts.OnServeError = std::move(on_serve_error);
  // The connections leave the descriptors of every slot's dispatch free.
  opts.Limits.DescriptorReserve = DescriptorReserve(cfg);
  QV_ASSIGN_OR_RETURN(
      auto server, localapi::Server::Listen(cfg.LocalAPIAddr, std::move(handler), std::move(opts)));
  cfg.LocalAPIAddr = server->Addr();
  return server;
}

int RunDaemon() {
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  config::Config cfg = config::FromEnv();
  serversession::SetRedactedSecret(cfg.ExecutorToken);

  const rlim_t descriptors = RaiseDescriptorLimit();

  auto lock = service::AcquireRuntimeLock(cfg.ExecutorID);
  if (!lock) return Fatal("start runtime: " + lock.error().Message());
  service::RuntimeLockRelease release_lock = std::move(*lock);
  // Two daemons on one root would each take the other's running work for a crash's leftovers, and
  // two on one queue would each requeue the other's running claims. A queue that is the root
  // itself is held with it.
  auto root_lock = service::AcquireWorkspaceRootLock(cfg.WorkspaceRoot, cfg.ExecutorID);
  if (!root_lock) return Fatal("start runtime: " + root_lock.error().Message());
  auto holds = std::make_shared<DirectoryHolds>();
  holds->Root = std::move(*root_lock);
  holds->QueueIsRoot = holds->Root.Holds(cfg.AssignmentQueueDir);
  if (!holds->QueueIsRoot) {
    auto queue_lock = service::AcquireAssignmentQueueLock(cfg.AssignmentQueueDir, cfg.ExecutorID);
    if (!queue_lock) return Fatal("start runtime: " + queue_lock.error().Message());
    holds->Queue = std::move(*queue_lock);
  }
  holds->Check();
  // A descendant of an agent that leaves the agent's process group is reparented here once its
  // parent is gone, instead of to init, so that its dispatch's end (or the stop) can end it.
  if (Status st = base::process::BecomeSubreaper(); !st) log::Print(st.error().Message());
  // Only the holder of the lock may end an earlier daemon's agents and remove its files. The trees
  // are listed once for the sweep and for recovery, passing over the workitems recorded settled.
  recoveryrun::ForgetClaimedAttempts(cfg);
  const auto settled = record::recoveryplan::SettledRecord::Load(cfg.WorkspaceRoot);
  const auto trees =
      record::recoveryplan::ListAttemptTrees(cfg.WorkspaceRoot, &settled, !cfg.ServerWSURL.empty());
  const recoveryrun::CrashLeftovers leftovers = recoveryrun::SettleCrashLeftovers(cfg, trees);
  // Every agent working in an attempt's tree records its process group there from now on.
  agent::SetGroupRecordDirFunc(
      [](std::string_view cwd) { return task::capsule::AgentGroupsDirOfWorkspace(cwd); });

  // Taken only once the lock is held, so a start refused at the lock never touches the file.
  auto home = base::fs::HomeDir();
  if (!home) return Fatal("load local api control token: " + home.error().Message());
  auto token =
      localapi::LoadOrCreateControlToken(*home, service::ServiceInstanceSuffix(cfg.ExecutorID));
  if (!token) return Fatal("load local api control token: " + token.error().Message());

  auto [process_ctx, stop] = Context::WithCancel(Context::Background());
  // A stop ends every wait on a passing shortage, whoever waits.
  base::fs::SetStopContext(process_ctx);
  std::optional<SignalWatcher> signal_watch(std::in_place, stop);

  auto slot = std::make_shared<HandlerSlot>();
  // Agents report through the local API: a daemon that can no longer serve it stops, as an
  // orderly stop does, and exits with a failure.
  std::atomic<bool> serve_failed{false};
  auto server = ListenLocalAPI(cfg, slot, [&serve_failed, stop](const Error& err) {
    log::Print("serve local api: " + err.Message());
    serve_failed = true;
    stop();
  });
  if (!server) return FatalAfterRollback("listen local api", server.error());
  if (::setenv("QUORVANTEL_LOCAL_API_ADDR", cfg.LocalAPIAddr.c_str(), 1) != 0) {
    return Fatal("publish local api address: " + base::fs::ErrnoText(errno));
  }

  auto pool = slots::Pool::NewPool(EffectiveSlotLimit(cfg));
  if (!pool) return FatalAfterRollback("create slot pool", pool.error());
  log::Printf("runtime capacity effective={} configuredMax={} adaptive={}", (*pool)->Limit(),
              cfg.MaxConcurrentDispatches, cfg.AdaptiveConcurrency);
  const size_t reserve = DescriptorReserve(cfg);
  log::Printf(
      "runtime descriptors limit={} reserved={} localApiConnections={}", LimitText(descriptors),
      reserve,
      localapi::ConnectionCap(descriptors, reserve, localapi::ServerLimits{}.MaxConnections));

  auto broker = std::make_shared<workflow::progress::Broker>();
  auto gate = std::make_shared<host::workgate::Gate>();
  auto state = std::make_shared<intake::DaemonState>(cfg, gate);
  state->SetHeldDirectories(holds->Held(cfg, holds));
  // Marked before the local API serves, so that its first answers show the recovered dispatches;
  // the finished history the settled record vouches for is filled in beside the first answers
  // (below), and anything that asks the table about dispatches before then waits for it.
  const recoveryrun::PreparedRecovery recovered =
      recoveryrun::PrepareRecovery(state.get(), cfg, settled, trees, &leftovers, true);
  // Every intake tells it of the outcomes it settles, so that the next start has nothing of them
  // to read.
  const intake::DispatchDeps deps{
      *pool, state,
      intake::NewEngineFactory(broker, cfg.LocalAPIAddr,
                               intake::WorkflowEngineBuilder(broker, cfg.WorkspaceRoot)),
      std::make_shared<recoveryrun::RunSettledRecorder>(cfg)};
  localapi::ServerOptions opts;
  opts.State = state;
  opts.Sink = std::make_shared<sink::DaemonSink>(cfg, state, broker);
  opts.Starter = std::make_shared<intake::LocalStarter>(deps);
  opts.Verifier = std::make_shared<BrokerTokenVerifier>(broker);
  opts.ControlToken = token->Token;

  // Outcomes of WebSocket dispatches are kept in the outbox until the server acknowledges them.
  std::shared_ptr<serversession::TaskResultSender> sender;
  if (!cfg.ServerWSURL.empty()) {
    sender = std::make_shared<serversession::TaskResultSender>(
        std::make_shared<resultoutbox::Store>(cfg.WorkspaceRoot));
  }

  // Neither failure stops the start. The table learns of the coordinator before the local API
  // serves it.
  auto updates = PrepareAutoUpdate(*state, gate, *pool, sender, cfg);
  if (!updates) log::Print("auto-update disabled: " + updates.error().Message());
  if (auto st = CommitStartedUpdate(); !st) {
    log::Print("commit started auto-update: " + st.error().Message());
  }
  slot->Set(localapi::NewServerWithOptions(std::move(opts)));
  // Joined before the record and the trees the fill reads are gone. The record is compacted once
  // the start serves: a long run leaves many lines that no longer vouch for anything.
  std::jthread fill_table([state, &cfg, &settled, &trees] {
    state->FillDeferred();
    intake::RunTask("compact settled record",
                    [&] { recoveryrun::CompactSettledRecord(cfg, settled, trees); });
  });

  // WebSocket dispatches run on tasks of their own that outlive their connection; declared before
  // the loops so that it is joined after them.
  auto ws_tasks = std::make_shared<intake::TaskGroup>();
  intake::TaskGroup tasks;
  const DaemonLoops loops{.Cfg = cfg,
                          .Stop = stop,
                          .Deps = deps,
                          .Pool = *pool,
                          .Broker = broker,
                          .State = state,
                          .Gate = gate,
                          .Sender = sender,
                          .Recovered = recovered,
                          .WsTasks = ws_tasks,
                          .Updater = updates ? *updates : nullptr};
  StartLoops(tasks, process_ctx, loops);
  // A directory replaced under the daemon keeps new work out of its path (the table asks whether
  // the holds stand) until this watch holds the one found there.
  tasks.Go("directory hold watch", [holds, ctx = process_ctx, every = HoldCheckInterval()] {
    while (!ctx.WaitFor(every)) holds->Check();
  });

  log::Printf("quorvantel daemon local api listening on {}; assignment queue={}", cfg.LocalAPIAddr,
              cfg.AssignmentQueueDir);

  process_ctx.Wait();

  // No agent outlives the daemon: stop taking requests, stop every dispatch and wait for each to
  // return before the lock is given up.
  const bool dispatches_ended = StopWork(**server, *state);
  if (!dispatches_ended) {
    log::Print("shutdown: dispatches still running after 15s");
    signal_watch.reset();
    holds->Release();
    release_lock();
    std::_Exit(serve_failed ? kExitFatal : 0);  // the stuck dispatch threads cannot be joined
  }
  tasks.Wait();
  ws_tasks->Wait();
  server->reset();
  signal_watch.reset();
  holds->Release();
  release_lock();
  return serve_failed ? kExitFatal : 0;
}

}  // namespace qv::daemon::main
