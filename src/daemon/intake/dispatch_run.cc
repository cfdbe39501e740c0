#include "daemon/intake/dispatch_run.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/fs_stream.h"
#include "base/fs_sync.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process_orphans.h"
#include "base/text.h"
#include "daemon/intake/task_runner.h"
#include "task/dispatch/modes.h"
#include "task/dispatch/safe_id.h"
#include "workflow/engine/engine.h"
#include "task/providerenv/project.h"

namespace qv::daemon::intake {

namespace fs = base::fs;
namespace log = base::log;

namespace {

// Ends a fault of the engine as an error of the dispatch, with the text the daemon reports for
// every fault of a run; the bridge puts "execute dispatch: " in front.
class faultGuardEngine final : public bridge::DispatchEngine {
 public:
  explicit faultGuardEngine(std::unique_ptr<bridge::DispatchEngine> inner)
      : inner_(std::move(inner)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> a) override {
    std::optional<Result<bridge::RuntimeResult>> out;
    const std::optional<std::string> fault =
        runTask("dispatch " + a->DispatchID, [&] { out.emplace(inner_->ExecuteDispatch(ctx, a)); });
    if (fault) return Fail(Error::New("unexpected failure: " + *fault));
    return std::move(*out);
  }

 private:
  std::unique_ptr<bridge::DispatchEngine> inner_;
};

// The bridge refuses a missing factory itself, so none stays none.
bridge::EngineFactory guardedFactory(bridge::EngineFactory inner) {
  if (!inner) return inner;
  return [inner = std::move(inner)](
             const DispatchAssignment& a) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    std::optional<Result<std::unique_ptr<bridge::DispatchEngine>>> engine;
    const std::optional<std::string> fault =
        runTask("engine factory " + a.DispatchID, [&] { engine.emplace(inner(a)); });
    if (fault) return Fail(Error::New("unexpected failure: " + *fault));
    if (!*engine) return Fail(engine->error());
    return std::unique_ptr<bridge::DispatchEngine>(
        std::make_unique<faultGuardEngine>(std::move(**engine)));
  };
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::any_of(args, [&](const std::string& arg) {
    return arg == flag ||
           (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=');
  });
}

}  // namespace

engineBuilder unavailableEngineBuilder() {
  return [](const DispatchAssignment&,
            engineWiring) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    return Fail(kErrEngineUnavailable);
  };
}

dispatchEngineFactory newEngineFactory(std::shared_ptr<workflow::progress::Broker> broker,
                                       std::string local_api_addr, engineBuilder build) {
  return [broker = std::move(broker), endpoint = localAPIEndpoint(local_api_addr),
          build = std::move(build)](
             const DispatchAssignment& a,
             const executeExtras& extras) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    engineWiring w;
    w.Reporter = extras.Reporter;
    w.Pause = extras.Pause;
    w.Guidance = extras.Guidance;
    const std::string provider =
        a.AgentSelection.Provider.empty() ? "claude" : a.AgentSelection.Provider;
    QV_ASSIGN_OR_RETURN(w.Backend, agent::providers::NewAgentBackend(provider));
    QV_ASSIGN_OR_RETURN(w.DispatchToken, broker->IssueDispatchToken(a.DispatchID));
    w.Endpoint = endpoint;
    return build(a, std::move(w));
  };
}

dispatchEngineFactory unavailableEngineFactory() {
  return newEngineFactory(std::make_shared<workflow::progress::Broker>(), "",
                          unavailableEngineBuilder());
}

dispatchEngineFactory ignoringExtras(bridge::EngineFactory f) {
  if (!f) return nullptr;
  return [f = std::move(f)](const DispatchAssignment& a, const executeExtras&) { return f(a); };
}

void applyProviderDefaults(DispatchAssignment* a, const config::Config& cfg) {
  if (a == nullptr) return;
  auto& sel = a->AgentSelection;
  if (sel.Provider.empty()) sel.Provider = cfg.Provider;
  if (sel.Model.empty()) sel.Model = cfg.DefaultModel;
  if (sel.ThinkingLevel.empty()) sel.ThinkingLevel = cfg.DefaultThinkingLevel;
  namespace pd = task::dispatch;
  a->RuntimePolicy.MemoryMode =
      cfg.MemoryMode == pd::kMemoryModeNone || cfg.MemoryMode == pd::kMemoryModeProviderLocal
          ? cfg.MemoryMode
          : std::string(pd::kMemoryModePlatform);
  if (base::text::EqualFold(sel.Provider, "claude") && !cfg.ClaudeSettingsPath.empty() &&
      !hasFlag(sel.CustomArgs, "--settings")) {
    sel.CustomArgs.push_back("--settings");
    sel.CustomArgs.push_back(cfg.ClaudeSettingsPath);
  }
  if (sel.Provider == "zelto" && cfg.DefaultContextWindow > 0 &&
      !hasFlag(sel.CustomArgs, "--context-window")) {
    sel.CustomArgs.push_back("--context-window");
    sel.CustomArgs.push_back(std::to_string(cfg.DefaultContextWindow));
  }
}

std::string localAPIEndpoint(std::string_view addr) {
  if (addr.empty() || addr.starts_with("http://") || addr.starts_with("https://")) {
    return std::string(addr);
  }
  return "http://" + std::string(addr);
}

std::string storedAssignmentName(std::string_view dispatch_id, int64_t attempt) {
  return fmt::format("{}-attempt-{}.json", dispatch_id, attempt);
}

Status writeStoredAssignment(const std::string& path, std::string_view data) {
  // A passing shortage of space or descriptors is waited out rather than refusing the dispatch.
  return fs::RetryTransient(Context::Background(),
                            [&] { return fs::WriteFileDurable(path, data, fs::kSecretMode); });
}

Result<std::string> writeServerAssignment(std::string_view root, const DispatchAssignment& a) {
  QV_RETURN_IF_ERROR(task::dispatch::CheckSafeID("dispatchId", a.DispatchID));
  const std::string dir = fs::Join(root, kServerAssignmentsDir);
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode), "create server assignment dir");
  const std::string path = fs::Join(dir, storedAssignmentName(a.DispatchID, a.Attempt));
  // Streamed from the record: a large assignment is never held a second time as its text. A
  // retry after a passing shortage writes it again from the start.
  Status written = fs::RetryTransient(Context::Background(), [&] {
    return fs::WriteFileDurableStream(path, fs::kSecretMode, [&](const fs::AppendPiece& write) {
      (void)task::dispatch::WriteAssignmentText(a, write);
      return Ok();
    });
  });
  QV_RETURN_IF_ERROR(written, "write server assignment");
  return path;
}

namespace {

// One admitted dispatch from its "assigned" mark to its final state in the table.
struct runRecord {
  daemonState* table = nullptr;
  // Completed with the configured defaults, then shared read-only with the bridge and the engine.
  std::shared_ptr<const DispatchAssignment> assignment;
  runningClaim claim;
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Set once the engine was handed the dispatch: before that nothing of its outcome is recorded.
  std::shared_ptr<std::atomic<bool>> engineStarted = std::make_shared<std::atomic<bool>>(false);
};

// Claims the id (unless the caller holds it), records "assigned" and "running" and registers the
// cancel function of the run's context.
Result<std::shared_ptr<runRecord>> beginRun(const Context& ctx, const dispatchDeps& deps,
                                            DispatchAssignment given, const executeExtras& extras) {
  auto rec = std::make_shared<runRecord>();
  rec->table = deps.State.get();
  if (rec->table != nullptr) applyProviderDefaults(&given, rec->table->cfg());
  rec->assignment = std::make_shared<const DispatchAssignment>(std::move(given));
  const DispatchAssignment& a = *rec->assignment;
  const std::string& id = a.DispatchID;
  if (rec->table != nullptr && !extras.IDClaimed) {
    QV_ASSIGN_OR_RETURN(rec->claim, rec->table->claimRunning(id));
  }
  std::tie(rec->ctx, rec->cancel) = Context::WithCancel(ctx);
  if (rec->table != nullptr) {
    log::Printf("dispatch state=ASSIGNED dispatchId={}", id);
    rec->table->mark(a, "assigned");
    rec->table->setCancel(id, rec->cancel);
    log::Printf("dispatch state=RUNNING dispatchId={}", id);
    rec->table->mark(a, "running");
  }
  return rec;
}

bridge::LocalDispatchOptions bridgeOptions(const dispatchDeps& deps, const std::string& path,
                                           const runRecord& rec, const executeExtras& extras) {
  bridge::LocalDispatchOptions o;
  o.AssignmentPath = path;
  o.Assignment = rec.assignment;
  o.Slots = deps.Slots;
  o.Reservation = extras.Reservation;
  bridge::EngineFactory engines;
  if (deps.Engines) {
    engines = [engines = deps.Engines, extras,
               started = rec.engineStarted](const DispatchAssignment& a) {
      started->store(true);
      return engines(a, extras);
    };
  }
  o.EngineFactory = guardedFactory(std::move(engines));
  return o;
}

// Records the run's real final state and ends its context; a fault is the run's error.
// Ends what the dispatch's agents started and left behind: a descendant that left their process
// group (and so outlived its kill) still carries the dispatch's id in its environment.
void endLeftoverProcesses(const std::string& id) {
  const size_t ended = base::process::EndOrphans(
      base::process::EnvironHas(std::string(task::providerenv::kDispatchIDEnv) + "=" + id));
  if (ended > 0) log::Printf("dispatch ended leftover processes={} dispatchId={}", ended, id);
}

Result<bridge::RuntimeResult> endRun(runRecord& rec, Result<bridge::RuntimeResult> out,
                                     const std::optional<std::string>& fault) {
  if (fault) out = Fail(Error::New("execute dispatch: unexpected failure: " + *fault));
  if (!fault && !out && !leftForRecovery(out.error()) && !rec.engineStarted->load() &&
      fs::StopContext().Done()) {
    // The daemon's stop ended the dispatch before its engine had it (a wait for a slot): no
    // outcome, as after a crash; whatever of it is stored is start-up recovery's.
    out = Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
        out.error(), Error::Of(workflow::engine::kErrDaemonStopping)));
  }
  const DispatchAssignment& a = *rec.assignment;
  const std::string& id = a.DispatchID;
  endLeftoverProcesses(id);
  // The real final state always replaces what the table shows, a "cancelling" mark included. It
  // is marked before it is logged, so that whoever reads the line finds it in the table.
  if (rec.table != nullptr) {
    if (fault) {
      rec.table->mark(a, "failed");
    } else if (!out) {
      if (leftForRecovery(out.error())) {
        // Nothing tells an outcome the ledger does not hold; the next start settles it.
        rec.table->mark(a, std::string(task::dispatch::kRunStateRecovering));
        log::Printf("dispatch state=RECOVERING dispatchId={} error={}", id, out.error().Message());
      } else if (rec.ctx.Done()) {
        rec.table->mark(a, "cancelled");
        log::Printf("dispatch state=CANCELLED dispatchId={}", id);
      } else {
        rec.table->mark(a, "failed");
        log::Printf("dispatch state=FAILED dispatchId={} error={}", id, out.error().Message());
      }
    } else {
      rec.table->mark(a, out->State);
      log::Printf("dispatch state={} dispatchId={}", out->State, id);
    }
    rec.table->clearCancel(id);
  }
  rec.cancel();
  return out;
}

}  // namespace

bool leftForRecovery(const Error& err) {
  return err.As<workflow::engine::OutcomeNotRecordedError>() != nullptr;
}

bool cutShortByStop(const Error& err) {
  const auto* left = err.As<workflow::engine::OutcomeNotRecordedError>();
  return left != nullptr && left->Record().Is(workflow::engine::kErrDaemonStopping);
}

Result<bridge::RuntimeResult> executeAssignment(const Context& ctx, const dispatchDeps& deps,
                                                const std::string& assignment_path,
                                                DispatchAssignment given,
                                                const executeExtras& extras) {
  QV_ASSIGN_OR_RETURN(auto rec, beginRun(ctx, deps, std::move(given), extras));
  std::optional<Result<bridge::RuntimeResult>> out;
  const std::optional<std::string> fault = runTask("dispatch " + rec->assignment->DispatchID, [&] {
    out.emplace(
        bridge::RunLocalDispatch(rec->ctx, bridgeOptions(deps, assignment_path, *rec, extras)));
  });
  return endRun(*rec, out ? std::move(*out) : Fail(Error::New("no result")), fault);
}

void startAssignment(const Context& ctx, const dispatchDeps& deps,
                     const std::string& assignment_path, DispatchAssignment given,
                     const executeExtras& extras, bridge::Spawner spawn,
                     bridge::DispatchDone done) {
  auto rec = beginRun(ctx, deps, std::move(given), extras);
  if (!rec) return done(Fail(rec.error()));
  // Answered once: by the bridge, or by the fault of the run that kept it from answering.
  struct pending {
    std::shared_ptr<runRecord> rec;
    bridge::DispatchDone done;
    std::atomic<bool> answered{false};
    void answer(Result<bridge::RuntimeResult> out, const std::optional<std::string>& fault) {
      if (answered.exchange(true)) return;
      done(endRun(*rec, std::move(out), fault));
    }
  };
  auto p = std::make_shared<pending>();
  p->rec = *rec;
  p->done = std::move(done);
  const std::string name = "dispatch " + p->rec->assignment->DispatchID;
  auto guarded_spawn = [spawn = std::move(spawn), p, name](std::function<void()> body) {
    spawn([p, name, body = std::move(body)] {
      const std::optional<std::string> fault = runTask(name, body);
      if (fault) p->answer(Fail(Error::New("no result")), fault);
    });
  };
  const std::optional<std::string> fault = runTask(name, [&] {
    bridge::StartLocalDispatch(p->rec->ctx, bridgeOptions(deps, assignment_path, *p->rec, extras),
                               std::move(guarded_spawn), [p](Result<bridge::RuntimeResult> out) {
                                 p->answer(std::move(out), std::nullopt);
                               });
  });
  if (fault) p->answer(Fail(Error::New("no result")), fault);
}

}  // namespace qv::daemon::intake
