#include "daemon/serversession/ws_dispatch.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/crash_point.h"
#include "base/http.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "daemon/serversession/completion_frame.h"
#include "daemon/serversession/finished_attempt.h"
#include "daemon/websocket/conn.h"
#include "daemon/websocket/frames_out.h"
#include "task/capsule/layout.h"
#include "record/recoveryplan/recovery.h"

namespace qv::daemon::serversession {

namespace log = base::log;

namespace {

// Calls its function when the scope ends, unless it was handed on.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(host::workgate::Release fn) : fn_(std::move(fn)) {}
  ~ReleaseOnExit() {
    if (fn_) fn_();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  // The function, now the caller's to call.
  host::workgate::Release HandOver() { return std::exchange(fn_, nullptr); }

 private:
  host::workgate::Release fn_;
};

// Makes the three server paths of the frame absolute; each carries the executor token in its
// query, which is where the server's upload and refresh endpoints read it. A path that would
// lead anywhere but the server is refused: the token must never go elsewhere. The refresh path
// is read from the assignment, which took it from the frame as is.
Status ApplyServerURLs(DispatchAssignment& a, const websocket::DispatchFrame& f,
                       const config::Config& cfg) {
  if (cfg.ServerWSURL.empty()) return Ok();
  const std::string base = websocket::HttpBaseFromWS(cfg.ServerWSURL);
  if (!a.TaskPackageRef.RefreshURL.empty()) {
    QV_ASSIGN_OR_RETURN(a.TaskPackageRef.RefreshURL,
                        TokenURL(base, a.TaskPackageRef.RefreshURL, cfg.ExecutorToken),
                        "packageRefreshPath");
  }
  if (!f.ArtifactUploadPath.empty()) {
    QV_ASSIGN_OR_RETURN(a.UploadPolicy.ArtifactUploadURL,
                        TokenURL(base, f.ArtifactUploadPath, cfg.ExecutorToken),
                        "artifactUploadPath");
    a.UploadPolicy.ObservabilityUploadURL = a.UploadPolicy.ArtifactUploadURL;
  }
  if (!f.CheckpointUploadPath.empty()) {
    QV_ASSIGN_OR_RETURN(a.Recovery.CheckpointUploadURL,
                        TokenURL(base, f.CheckpointUploadPath, cfg.ExecutorToken),
                        "checkpointUploadPath");
  }
  return Ok();
}

// The assignment a frame offers, with the server's absolute URLs; refused when the frame cannot
// be run here at all: it is meant for another executor, names no attempt (attempts count from
// 1), or carries a server path that leads elsewhere. The assignment takes the frame's strings
// (a frame can be large); its numbers stay.
Result<DispatchAssignment> AssignmentOf(const WsDispatchEnv& env,
                                        websocket::DispatchFrame&& frame) {
  const config::Config& cfg = *env.Cfg;
  if (!IsOwnExecutor(frame.ExecutorID, cfg)) {
    return Fail(Errorf("dispatch is for executorId {}, not this executor ({})", frame.ExecutorID,
                       cfg.ExecutorID));
  }
  if (frame.Attempt <= 0) return Fail(Errorf("invalid dispatch attempt {}", frame.Attempt));
  DispatchAssignment a =
      websocket::AssignmentFromDispatch(std::move(frame), env.Provider, env.RuntimeID);
  QV_RETURN_IF_ERROR(ApplyServerURLs(a, frame, cfg));
  return a;
}

// Answers an offer of an attempt that already ended here with the outcome it ended with, through
// the outbox like any outcome, after its acknowledgement. Returns false when the attempt has not
// ended (or it cannot be told), and the offer is to be run.
bool AnswerFinishedAttempt(TaskResultSender& sender, const config::Config& cfg,
                           const websocket::DispatchFrame& frame, const DispatchAssignment& a) {
  const int64_t id = frame.DispatchID;
  auto finished = FindFinishedAttempt(cfg.WorkspaceRoot, a);
  if (!finished) {
    log::Printf("ws finished attempt lookup dispatch={}: {}", id, finished.error().Message());
    return false;
  }
  if (!*finished) return false;
  auto out = AttemptOutcomeFrame(cfg.WorkspaceRoot, id, frame.WorkitemID, a, (*finished)->Err,
                                 (*finished)->Result);
  log::Printf("ws dispatch already finished dispatchId={} attempt={}", id, frame.Attempt);
  if (Status st = sender.SendJSON(websocket::AckFrame(id)); !st) {
    log::Printf("ws finished ack dispatch={}: {}", id, st.error().Message());
  }
  sender.Send(id, frame.Attempt,
              out ? std::move(*out) : websocket::ResultFrame(id, false, "", out.error().Message()));
  return true;
}

// Makes an offered dispatch survive a crash before it is acknowledged: the stored server
// assignment, and the attempt's tree with its copy inside, which start-up recovery resumes like
// any interrupted attempt. Returns the stored assignment's path. Both files hold the same text:
// it is encoded once, and the attempt's copy is taken from the stored file.
Result<std::string> RememberDispatch(const Context& ctx, const config::Config& cfg,
                                     const DispatchAssignment& a) {
  QV_ASSIGN_OR_RETURN(std::string path, intake::WriteServerAssignment(cfg.WorkspaceRoot, a));
  QV_RETURN_IF_ERROR(record::recoveryplan::PublishAttempt(ctx, cfg.WorkspaceRoot, a, path));
  return path;
}

// The body of a dispatch's task once the admission's clean-ups are arranged; takes the
// assignment (or the frame's strings) over.
void RunWsDispatch(const Context& process_ctx, const WsDispatchEnv& env,
                   WsAdmittedDispatch& admitted) {
  const websocket::DispatchFrame& frame = admitted.Frame;
  const int64_t id = frame.DispatchID;
  const config::Config& cfg = *env.Cfg;
  auto fail = [&](std::string_view error) {
    env.Sender->Send(id, frame.Attempt, websocket::ResultFrame(id, false, "", error));
  };

  DispatchAssignment a = std::move(admitted.Assignment);
  Result<std::string> path = admitted.AssignmentPath;
  if (admitted.AssignmentPath.empty()) {
    auto made = AssignmentOf(env, std::move(admitted.Frame));
    if (made) a = std::move(*made);
    path = made ? intake::WriteServerAssignment(cfg.WorkspaceRoot, a)
                : Result<std::string>(Fail(made.error()));
  }
  if (!path) {
    if (admitted.Reservation) admitted.Reservation->Release();
    fail(path.error().Message());
    return;
  }

  intake::ExecuteExtras extras;
  extras.Pause = admitted.Pause;
  extras.Guidance = admitted.Guidance.Queue;
  extras.Reporter = std::make_shared<WsProgressReporter>(env.Sender, id);
  extras.Reservation = admitted.Reservation;
  const intake::DispatchDeps deps{env.Pool, env.State, env.Engines, env.Settled};
  // Where the attempt's results are, named before the run takes the assignment.
  auto layout = task::capsule::NewLayout(cfg.WorkspaceRoot, a.TenantID, a.WorkitemID, a.DispatchID,
                                         a.Attempt);
  const task::dispatch::LocalDispatchRef ref{a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
  auto run = intake::ExecuteAssignment(process_ctx, deps, *path, std::move(a), extras);
  // Hands the run's result frame to the sender; once it outlives this process (stored on disk, or
  // acknowledged), the attempt is settled as a start would settle it.
  auto deliver = [&](base::json::Value out) {
    auto kept = env.Sender->SendKept(Context::Background(), id, frame.Attempt, std::move(out));
    if (!kept) log::Printf("ws outbox lookup dispatch={}: {}", id, kept.error().Message());
    if (kept && *kept && env.Settled) env.Settled->Settled(ref, true);
  };
  auto fail_run = [&](std::string_view error) {
    deliver(websocket::ResultFrame(id, false, "", error));
  };
  if (!run && intake::LeftForRecovery(run.error())) {
    // No outcome frame: the outbox stays empty for this dispatch until start-up recovery has
    // carried it to the outcome its ledger will hold, and publishes that one.
    log::Printf("ws dispatch left for recovery dispatchId={} error={}", id, run.error().Message());
    return;
  }
  if (!run) {
    const std::string error = run.error().Message();
    log::Printf("ws dispatch failed dispatchId={} error={}", id, error);
    if (admitted.Pause && admitted.Pause->Requested()) {
      env.Sender->Send(id, frame.Attempt, websocket::PauseFailedFrame(id, error));
    } else {
      fail_run(error);
    }
    return;
  }
  const bridge::RuntimeResult& result = *run;

  if (result.State == task::dispatch::kRunStatePaused) {
    if (result.CheckpointSeq > 0 && !result.CheckpointSHA256.empty()) {
      env.Sender->Send(id, frame.Attempt,
                       websocket::PausedFrame(id, result.CheckpointSeq, result.CheckpointSHA256));
    } else {
      env.Sender->Send(id, frame.Attempt,
                       websocket::PauseFailedFrame(id, kCheckpointReceiptMissing));
    }
    return;
  }

  const bool success = result.State == task::dispatch::kRunStateCompleted;
  log::Printf("ws dispatch completed dispatchId={} success={}", id, success);
  if (!layout) {
    fail_run(layout.error().Message());
    return;
  }
  auto out = CompletionFrame(id, frame.WorkitemID, success, result.Output, result.FailureMessage,
                             layout->ResultDir, layout->PackageDir, &result);
  if (!out) {
    log::Printf("ws handoff invalid dispatchId={} error={}", id, out.error().Message());
    fail_run("invalid handoff proposal: " + out.error().Message());
    return;
  }
  deliver(std::move(*out));
}

}  // namespace

bool IsOwnExecutor(int64_t executor_id, const config::Config& cfg) {
  return executor_id > 0 && std::to_string(executor_id) == cfg.ExecutorID;
}

Result<std::string> TokenURL(std::string_view base, std::string_view path, std::string_view token) {
  QV_ASSIGN_OR_RETURN(std::string url, base::http::URLOnOrigin(base, path));
  url += "?token=";
  url += base::http::QueryEscape(token);
  return url;
}

void ExecuteWsDispatch(const Context& process_ctx, const WsDispatchEnv& env,
                       WsAdmittedDispatch admitted) {
  const int64_t id = admitted.Frame.DispatchID;
  // Declared first so that it runs last, after the result is handed to the sender. A slot the
  // bridge never took (the assignment was refused before the engine ran) would otherwise stay
  // held for good; releasing a taken one again does nothing.
  base::ScopeGuard end([&d = admitted, &env] {
    if (d.Guidance.Unsubscribe) d.Guidance.Unsubscribe();
    if (env.Pauses) env.Pauses->Unregister(std::to_string(d.Frame.DispatchID));
    if (d.Reservation) d.Reservation->Release();
    if (d.Ingress) d.Ingress();
  });

  const std::optional<std::string> fault = intake::RunTask(
      "ws dispatch " + std::to_string(id), [&] { RunWsDispatch(process_ctx, env, admitted); });
  if (fault) {
    // One broken dispatch reports itself and leaves the rest of the daemon running.
    (void)intake::RunTask("ws dispatch result " + std::to_string(id), [&] {
      env.Sender->Send(id, admitted.Frame.Attempt,
                       websocket::ResultFrame(id, false, "", "unexpected failure: " + *fault));
    });
  }
}

void HandleWsDispatch(const Context& process_ctx, const WsDispatchEnv& env,
                      websocket::DispatchFrame frame) {
  const int64_t id = frame.DispatchID;
  const int64_t attempt = frame.Attempt;
  log::Printf("ws dispatch received dispatchId={} workitemId={} attempt={}", id, frame.WorkitemID,
              frame.Attempt);
  TaskResultSender& sender = *env.Sender;
  auto [ingress, admitted] = env.State ? env.State->EnterIngress()
                                       : std::pair<host::workgate::Release, bool>{nullptr, true};
  if (!admitted) {
    if (Status st = sender.SendJSON(websocket::BusyFrame(id, kBusyAtCapacity)); !st) {
      log::Printf("ws update-drain busy dispatch={}: {}", id, st.error().Message());
    }
    return;
  }
  ReleaseOnExit ingress_token(std::move(ingress));

  // The outcome of this very attempt waits for its acknowledgement: send it again instead of
  // running the attempt twice. An older attempt's outcome does not stop a new attempt.
  auto stored = sender.Outbox().Get(id);
  if (!stored) {
    log::Printf("ws outbox lookup dispatch={}: {}", id, stored.error().Message());
  } else if (*stored && (*stored)->MatchesAttempt(frame.Attempt)) {
    if (Status st = sender.SendJSON(websocket::AckFrame(id)); !st) {
      log::Printf("ws recovered ack dispatch={}: {}", id, st.error().Message());
    } else if (Status rt = sender.Retry(); !rt) {
      log::Printf("ws recovered result dispatch={}: {}", id, rt.error().Message());
    }
    return;
  }

  // An offer that cannot run here is answered with a failed outcome before anything of it is
  // taken or stored. From here on the frame keeps its numbers only.
  Result<DispatchAssignment> offered = AssignmentOf(env, std::move(frame));
  if (!offered) {
    const std::string why = offered.error().Message();
    log::Printf("ws invalid dispatch dispatchId={}: {}", id, why);
    sender.Send(id, frame.Attempt,
                websocket::ResultFrame(id, false, "", "invalid dispatch: " + why));
    return;
  }

  const std::string key = std::to_string(id);
  Result<slots::TryResult> slot =
      env.Pool ? env.Pool->TryReserve(key) : Fail(Error::New("slots pool is required"));
  if (!slot) {
    log::Printf("ws reserve dispatch={}: {}", id, slot.error().Message());
    return;
  }
  if (slot->Status == slots::kStatusFull) {
    if (Status st = sender.SendJSON(websocket::BusyFrame(id, kBusyAtCapacity)); !st) {
      log::Printf("ws busy dispatch={}: {}", id, st.error().Message());
    }
    return;
  }
  if (slot->Status == slots::kStatusAlreadyHeld) {
    if (Status st = sender.SendJSON(websocket::AckFrame(id)); !st) {
      log::Printf("ws duplicate ack dispatch={}: {}", id, st.error().Message());
    }
    return;
  }

  // The slot is held, so no run of this dispatch is going on: an attempt whose tree says it
  // ended is not run again.
  if (AnswerFinishedAttempt(sender, *env.Cfg, frame, *offered)) {
    slot->Reservation->Release();
    return;
  }

  WsAdmittedDispatch run;
  run.Frame = std::move(frame);
  run.Reservation = slot->Reservation;
  run.Pause = env.Pauses->Register(key);
  run.Guidance = env.Guidance->Subscribe(key);
  auto undo = [&env, &key](WsAdmittedDispatch& d) {
    env.Pauses->Unregister(key);
    if (d.Guidance.Unsubscribe) d.Guidance.Unsubscribe();
    if (d.Reservation) d.Reservation->Release();
  };
  // Acknowledged work must survive a crash: nothing is acknowledged before it is stored. A store
  // that fails answers nothing, so the server offers the dispatch again.
  run.Assignment = std::move(*offered);
  auto remembered = RememberDispatch(process_ctx, *env.Cfg, run.Assignment);
  if (!remembered) {
    undo(run);
    log::Printf("ws store dispatch={}: {}", id, remembered.error().Message());
    return;
  }
  run.AssignmentPath = std::move(*remembered);
  if (Status st = sender.SendJSON(websocket::AckFrame(id)); !st) {
    undo(run);
    log::Printf("ws ack dispatch={}: {}", id, st.error().Message());
    return;
  }
  base::CrashPoint("ws.acked");

  run.Ingress = ingress_token.HandOver();
  // Shared with the task, so that what it holds is still here when no task could be started.
  auto handed = std::make_shared<WsAdmittedDispatch>(std::move(run));
  try {
    env.Tasks->Go("ws dispatch " + key, [process_ctx, env, handed] {
      ExecuteWsDispatch(process_ctx, env, std::move(*handed));
    });
  } catch (const std::exception& e) {
    // No task could be started: nothing runs, so nothing may stay held. The server already has
    // its acknowledgement and learns the outcome from the failed result.
    log::Printf("ws dispatch task dispatchId={}: {}", id, e.what());
    undo(*handed);
    if (handed->Ingress) handed->Ingress();
    sender.Send(
        id, attempt,
        websocket::ResultFrame(id, false, "", std::string("unexpected failure: ") + e.what()));
  }
}

}  // namespace qv::daemon::serversession
