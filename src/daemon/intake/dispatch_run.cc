#include "daemon/intake/dispatch_run.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/fs_stream.h"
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
class FaultGuardEngine final : public bridge::DispatchEngine {
 public:
  explicit FaultGuardEngine(std::unique_ptr<bridge::DispatchEngine> inner)
      : inner_(std::move(inner)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> a) override {
    std::optional<Result<bridge::RuntimeResult>> out;
    const std::optional<std::string> fault =
        RunTask("dispatch " + a->DispatchID, [&] { out.emplace(inner_->ExecuteDispatch(ctx, a)); });
    if (fault) return Fail(Error::New("unexpected failure: " + *fault));
    return std::move(*out);
  }

 private:
  std::unique_ptr<bridge::DispatchEngine> inner_;
};

// The bridge refuses a missing factory itself, so none stays none.
bridge::EngineFactory GuardedFactory(bridge::EngineFactory inner) {
  if (!inner) return inner;
  return [inner = std::move(inner)](
             const DispatchAssignment& a) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    std::optional<Result<std::unique_ptr<bridge::DispatchEngine>>> engine;
    const std::optional<std::string> fault =
        RunTask("engine factory " + a.DispatchID, [&] { engine.emplace(inner(a)); });
    if (fault) return Fail(Error::New("unexpected failure: " + *fault));
    if (!*engine) return Fail(engine->error());
    return std::unique_ptr<bridge::DispatchEngine>(
        std::make_unique<FaultGuardEngine>(std::move(**engine)));
  };
}

bool HasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::any_of(args, [&](const std::string& arg) {
    return arg == flag ||
           (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=');
  });
}

}  // namespace

EngineBuilder UnavailableEngineBuilder() {
  return [](const DispatchAssignment&,
            EngineWiring) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    return Fail(kErrEngineUnavailable);
  };
}

DispatchEngineFactory NewEngineFactory(std::shared_ptr<workflow::progress::Broker> broker,
                                       std::string local_api_addr, EngineBuilder build) {
  return [broker = std::move(broker), endpoint = LocalAPIEndpoint(local_api_addr),
          build = std::move(build)](
             const DispatchAssignment& a,
             const ExecuteExtras& extras) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
    EngineWiring w;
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

DispatchEngineFactory UnavailableEngineFactory() {
  return NewEngineFactory(std::make_shared<workflow::progress::Broker>(), "",
                          UnavailableEngineBuilder());
}

DispatchEngineFactory IgnoringExtras(bridge::EngineFactory f) {
  if (!f) return nullptr;
  return [f = std::move(f)](const DispatchAssignment& a, const ExecuteExtras&) { return f(a); };
}

void ApplyProviderDefaults(DispatchAssignment* a, const config::Config& cfg) {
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
      !HasFlag(sel.CustomArgs, "--settings")) {
    sel.CustomArgs.push_back("--settings");
    sel.CustomArgs.push_back(cfg.ClaudeSettingsPath);
  }
  if (sel.Provider == "zelto" && cfg.DefaultContextWindow > 0 &&
      !HasFlag(sel.CustomArgs, "--context-window")) {
    sel.CustomArgs.push_back("--context-window");
    sel.CustomArgs.push_back(std::to_string(cfg.DefaultContextWindow));
  }
}

std::string LocalAPIEndpoint(std::string_view addr) {
  if (addr.empty() || addr.starts_with("http://") || addr.starts_with("https://")) {
    return std::string(addr);
  }
  return "http://" + std::string(addr);
}

std::string StoredAssignmentName(std::string_view dispatch_id, int64_t attempt) {
  return fmt::format("{}-attempt-{}.json", dispatch_id, attempt);
}

Status WriteStoredAssignment(const std::string& path, std::string_view data) {
  // A passing shortage of space or descriptors is waited out rather than refusing the dispatch.
  // Replaced whole: recovery falls back to this copy when the attempt's own is unreadable, so a
  // crash or a full disk during the write must leave the old copy, never an empty or torn one.
  return fs::RetryTransient(Context::Background(),
                            [&] { return fs::WriteFileAtomic(path, data, fs::kSecretMode); });
}

Result<std::string> WriteServerAssignment(std::string_view root, const DispatchAssignment& a) {
  QV_RETURN_IF_ERROR(task::dispatch::CheckSafeID("dispatchId", a.DispatchID));
  const std::string dir = fs::Join(root, kServerAssignmentsDir);
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode), "create server assignment dir");
  const std::string path = fs::Join(dir, StoredAssignmentName(a.DispatchID, a.Attempt));
  // Streamed from the record: a large assignment is never held a second time as its text. Staged
  // beside the copy and renamed over it, so that the copy is the old one or the new one whatever
  // stops the write; a retry after a passing shortage writes it again from the start.
  Status written = fs::RetryTransient(Context::Background(), [&] {
    return fs::WriteFileAtomicStream(path, fs::kSecretMode, [&](const fs::AppendPiece& write) {
      (void)task::dispatch::WriteAssignmentText(a, write);
      return Ok();
    });
  });
  QV_RETURN_IF_ERROR(written, "write server assignment");
  return path;
}

namespace {

// One admitted dispatch from its "assigned" mark to its final state in the table.
struct RunRecord {
  DaemonState* Table = nullptr;
  // Completed with the configured defaults, then shared read-only with the bridge and the engine.
  std::shared_ptr<const DispatchAssignment> Assignment;
  RunningClaim Claim;
  Context Ctx = Context::Background();
  CancelFunc Cancel;
  // Set once the engine was handed the dispatch: before that nothing of its outcome is recorded.
  std::shared_ptr<std::atomic<bool>> EngineStarted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SettledAttempts> Settled;  // told when the run ends; may be null
};

// Claims the id (unless the caller holds it), records "assigned" and "running" and registers the
// cancel function of the run's context.
Result<std::shared_ptr<RunRecord>> BeginRun(const Context& ctx, const DispatchDeps& deps,
                                            DispatchAssignment given, const ExecuteExtras& extras) {
  auto rec = std::make_shared<RunRecord>();
  rec->Table = deps.State.get();
  rec->Settled = deps.Settled;
  if (rec->Table != nullptr) ApplyProviderDefaults(&given, rec->Table->Cfg());
  rec->Assignment = std::make_shared<const DispatchAssignment>(std::move(given));
  const DispatchAssignment& a = *rec->Assignment;
  const std::string& id = a.DispatchID;
  if (rec->Table != nullptr && !extras.IDClaimed) {
    QV_ASSIGN_OR_RETURN(rec->Claim, rec->Table->ClaimRunning(id));
  }
  std::tie(rec->Ctx, rec->Cancel) = Context::WithCancel(ctx);
  if (rec->Table != nullptr) {
    log::Printf("dispatch state=ASSIGNED dispatchId={}", id);
    rec->Table->Mark(a, "assigned");
    rec->Table->SetCancel(id, rec->Cancel);
    log::Printf("dispatch state=RUNNING dispatchId={}", id);
    rec->Table->Mark(a, "running");
  }
  return rec;
}

bridge::LocalDispatchOptions BridgeOptions(const DispatchDeps& deps, const std::string& path,
                                           const RunRecord& rec, const ExecuteExtras& extras) {
  bridge::LocalDispatchOptions o;
  o.AssignmentPath = path;
  o.Assignment = rec.Assignment;
  o.Slots = deps.Slots;
  o.Reservation = extras.Reservation;
  bridge::EngineFactory engines;
  if (deps.Engines) {
    engines = [engines = deps.Engines, extras,
               started = rec.EngineStarted](const DispatchAssignment& a) {
      started->store(true);
      return engines(a, extras);
    };
  }
  o.EngineFactory = GuardedFactory(std::move(engines));
  return o;
}

// Records the run's real final state and ends its context; a fault is the run's error.
// Ends what the dispatch's agents started and left behind: a descendant that left their process
// group (and so outlived its kill) still carries the dispatch's id in its environment.
void EndLeftoverProcesses(const std::string& id) {
  const size_t ended = base::process::EndOrphans(
      base::process::EnvironHas(std::string(task::providerenv::kDispatchIDEnv) + "=" + id));
  if (ended > 0) log::Printf("dispatch ended leftover processes={} dispatchId={}", ended, id);
}

Result<bridge::RuntimeResult> EndRun(RunRecord& rec, Result<bridge::RuntimeResult> out,
                                     const std::optional<std::string>& fault) {
  if (fault) out = Fail(Error::New("execute dispatch: unexpected failure: " + *fault));
  if (!fault && !out && !LeftForRecovery(out.error()) && !rec.EngineStarted->load() &&
      fs::StopContext().Done()) {
    // The daemon's stop ended the dispatch before its engine had it (a wait for a slot): no
    // outcome, as after a crash; whatever of it is stored is start-up recovery's.
    out = Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
        out.error(), Error::Of(workflow::engine::kErrDaemonStopping)));
  }
  const DispatchAssignment& a = *rec.Assignment;
  const std::string& id = a.DispatchID;
  EndLeftoverProcesses(id);
  // The real final state always replaces what the table shows, a "cancelling" mark included. It
  // is marked before it is logged, so that whoever reads the line finds it in the table.
  if (rec.Table != nullptr) {
    if (fault) {
      rec.Table->Mark(a, "failed");
    } else if (!out) {
      if (LeftForRecovery(out.error())) {
        // Nothing tells an outcome the ledger does not hold; the next start settles it.
        rec.Table->Mark(a, std::string(task::dispatch::kRunStateRecovering));
        log::Printf("dispatch state=RECOVERING dispatchId={} error={}", id, out.error().Message());
      } else if (rec.Ctx.Done()) {
        rec.Table->Mark(a, "cancelled");
        log::Printf("dispatch state=CANCELLED dispatchId={}", id);
      } else {
        rec.Table->Mark(a, "failed");
        log::Printf("dispatch state=FAILED dispatchId={} error={}", id, out.error().Message());
      }
    } else {
      rec.Table->Mark(a, out->State);
      log::Printf("dispatch state={} dispatchId={}", out->State, id);
    }
    rec.Table->ClearCancel(id);
  }
  // While the id is still claimed: no other run of it can have published the attempt again yet.
  if (rec.Settled) rec.Settled->Ended({a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt});
  rec.Cancel();
  return out;
}

}  // namespace

bool LeftForRecovery(const Error& err) {
  return err.As<workflow::engine::OutcomeNotRecordedError>() != nullptr;
}

bool CutShortByStop(const Error& err) {
  const auto* left = err.As<workflow::engine::OutcomeNotRecordedError>();
  return left != nullptr && left->Record().Is(workflow::engine::kErrDaemonStopping);
}

Result<bridge::RuntimeResult> ExecuteAssignment(const Context& ctx, const DispatchDeps& deps,
                                                const std::string& assignment_path,
                                                DispatchAssignment given,
                                                const ExecuteExtras& extras) {
  QV_ASSIGN_OR_RETURN(auto rec, BeginRun(ctx, deps, std::move(given), extras));
  std::optional<Result<bridge::RuntimeResult>> out;
  const std::optional<std::string> fault = RunTask("dispatch " + rec->Assignment->DispatchID, [&] {
    out.emplace(
        bridge::RunLocalDispatch(rec->Ctx, BridgeOptions(deps, assignment_path, *rec, extras)));
  });
  return EndRun(*rec, out ? std::move(*out) : Fail(Error::New("no result")), fault);
}

void StartAssignment(const Context& ctx, const DispatchDeps& deps,
                     const std::string& assignment_path, DispatchAssignment given,
                     const ExecuteExtras& extras, bridge::Spawner spawn,
                     bridge::DispatchDone done) {
  auto rec = BeginRun(ctx, deps, std::move(given), extras);
  if (!rec) return done(Fail(rec.error()));
  // Answered once: by the bridge, or by the fault of the run that kept it from answering.
  struct Pending {
    std::shared_ptr<RunRecord> Rec;
    bridge::DispatchDone Done;
    std::atomic<bool> Answered{false};
    void Answer(Result<bridge::RuntimeResult> out, const std::optional<std::string>& fault) {
      if (Answered.exchange(true)) return;
      Done(EndRun(*Rec, std::move(out), fault));
    }
  };
  auto p = std::make_shared<Pending>();
  p->Rec = *rec;
  p->Done = std::move(done);
  const std::string name = "dispatch " + p->Rec->Assignment->DispatchID;
  auto guarded_spawn = [spawn = std::move(spawn), p, name](std::function<void()> body) {
    spawn([p, name, body = std::move(body)] {
      const std::optional<std::string> fault = RunTask(name, body);
      if (fault) p->Answer(Fail(Error::New("no result")), fault);
    });
  };
  const std::optional<std::string> fault = RunTask(name, [&] {
    bridge::StartLocalDispatch(p->Rec->Ctx, BridgeOptions(deps, assignment_path, *p->Rec, extras),
                               std::move(guarded_spawn), [p](Result<bridge::RuntimeResult> out) {
                                 p->Answer(std::move(out), std::nullopt);
                               });
  });
  if (fault) p->Answer(Fail(Error::New("no result")), fault);
}

}  // namespace qv::daemon::intake
