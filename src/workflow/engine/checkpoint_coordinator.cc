/*
 * Runs the background loop that saves checkpoints and the save itself. Run waits for cancellation,
 * a trigger or a tick; it, FlushRequired and Close all end up in SaveWithContext, which builds a
 * checkpoint and hands it to UploadCheckpointWithRetry. save_mu_ covers the sequence number, the
 * last fingerprint and the last receipt, while state_mu_ covers only the session and step ids.
 * Shutdown has a fixed order: cancel, join the task, then save a last time.
 */
#include "workflow/engine/checkpoint_coordinator.h"

#include <chrono>
#include <utility>

#include "base/fs_retry.h"
#include "base/log.h"

namespace qv::workflow::engine {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultInterval = 60s;
constexpr Duration kTriggerSettle = 200ms;
constexpr Duration kAttemptLimit = 30s;
constexpr Duration kCloseLimit = 30s;

std::vector<Duration> CheckpointRetryDelays() { return {3s, 5s, 30s, 60s, 120s}; }

// Waits d on clock; false when ctx ended first.
bool SleepContext(const Context& ctx, Duration d, base::Clock& clock) {
  // The derived context ends after d or together with ctx, whichever is first. Asking ctx
  // afterwards tells which one it was.
  auto [wait, cancel] = Context::WithTimeout(ctx, d, clock);
  wait.Wait();
  cancel();
  return !ctx.Done();
}

// Sends the clock's time on `ticks` every interval, dropping ticks the receiver has not taken
// yet. Stop disarms it; a tick being delivered meanwhile is harmless.
class Ticker {
 public:
  Ticker(base::Clock& clock, Duration interval, base::Chan<TimePoint> ticks)
      : s_(std::make_shared<State>(clock, interval, std::move(ticks))) {
    // Held so that a callback firing at once waits until Arm has stored the timer.
    std::lock_guard lk(s_->Mu);
    Arm(s_);
  }
  ~Ticker() {
    std::lock_guard lk(s_->Mu);
    // A callback may already be waiting for the lock when the timer is stopped. It then sees
    // Stopped and returns without arming a new timer.
    s_->Stopped = true;
    if (s_->Timer) s_->Timer->Stop();
    s_->Timer.reset();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  // Kept apart from the Ticker so that a late callback does not touch a destroyed object.
  struct State {
    State(base::Clock& c, Duration i, base::Chan<TimePoint> t)
        : Clock(c), Interval(i), Ticks(std::move(t)) {}
    base::Clock& Clock;
    const Duration Interval;
    base::Chan<TimePoint> Ticks;
    std::mutex Mu;
    bool Stopped = false;
    std::unique_ptr<base::ClockTimer> Timer;
  };

  // Called with s->mu held.
  static void Arm(const std::shared_ptr<State>& s) {
    // A strong pointer would form a cycle, because the state owns the timer and the timer owns the
    // callback. Each timer fires once and arms the next, so the interval counts from the moment
    // the callback runs.
    std::weak_ptr<State> weak = s;
    s->Timer = s->Clock.AfterFunc(s->Interval, [weak] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lk(st->Mu);
      if (st->Stopped) return;
      st->Ticks.TrySend(st->Clock.Now());
      Arm(st);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace

CheckpointCoordinator::CheckpointCoordinator(const Context& ctx, CheckpointCoordinatorOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : base::RealClock()),
      ctx_(Context::Background()) {
  auto [own, cancel] = Context::WithCancel(ctx);
  ctx_ = own;
  cancel_ = cancel;
}

std::unique_ptr<CheckpointCoordinator> NewCheckpointCoordinator(const Context& ctx,
                                                                CheckpointCoordinatorOptions opts) {
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  std::unique_ptr<CheckpointCoordinator> c(new CheckpointCoordinator(ctx, std::move(opts)));
  if (!c->Inert()) {
    const Duration interval =
        c->opts_.Interval > Duration::zero() ? c->opts_.Interval : kDefaultInterval;
    // Started last, when the members Run uses are complete. The raw pointer stays valid because
    // Close and the destructor join the task before the members go.
    c->task_ = std::jthread([raw = c.get(), interval] { raw->Run(interval); });
  }
  return c;
}

CheckpointCoordinator::~CheckpointCoordinator() {
  // Cancelling must come before the join: Run's loop leaves normally only when ctx_ has ended.
  cancel_();
  if (task_.joinable()) task_.join();
}

void CheckpointCoordinator::SetSession(std::string_view session_id) {
  if (session_id.empty()) return;
  {
    std::unique_lock lk(state_mu_);
    session_id_ = session_id;
  }
  // Comes after the id is stored, so the save it causes carries the new session.
  if (!Inert()) Trigger();
}

void CheckpointCoordinator::SetActiveStep(std::string_view step_id) {
  if (step_id.empty()) return;
  std::unique_lock lk(state_mu_);
  active_step_id_ = step_id;
}

void CheckpointCoordinator::Trigger() {
  if (Inert()) return;
  trigger_.TrySend(true);
}

CheckpointSaveResult CheckpointCoordinator::FlushRequired(const Context& ctx) {
  if (Inert()) return {};
  return SaveWithContext(ctx, opts_.RetryDelays);
}

void CheckpointCoordinator::Close() {
  {
    // The lock covers just the flag. A second caller returns at once and does not wait for the
    // first one's last save.
    std::lock_guard lk(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  // Joined first so that no background save can follow the last one. Afterwards task_ is no longer
  // joinable, and the destructor skips its own join.
  if (task_.joinable()) task_.join();
  if (Inert()) return;
  // The dispatch's context may be over already: the last save gets a limit of its own.
  auto [last, cancel] = Context::WithTimeout(Context::Background(), kCloseLimit);
  (void)SaveWithContext(last, std::vector<Duration>{});
  cancel();
}

void CheckpointCoordinator::Run(Duration interval) {
  // No exception may leave the task: a failure ends background saving, never the daemon.
  try {
    base::Chan<TimePoint> ticks(1);
    Ticker ticker(clock_, interval, ticks);
    for (;;) {
      // The result is the position among the channels: 0 for trigger_, 1 for ticks, negative when
      // ctx_ has ended. The value itself is taken separately with TryRecv.
      const int ready = base::Select(ctx_, trigger_, ticks);
      if (ready < 0) return;
      if (ready == 0) {
        // Taken before the wait, which frees the single slot. A trigger arriving during the wait
        // or the save leads to one more pass, and that pass uploads nothing if the fingerprint is
        // unchanged.
        if (!trigger_.TryRecv()) continue;
        // Collect the several step events of one state change into one save.
        if (!SleepContext(ctx_, kTriggerSettle, clock_)) return;
      } else if (!ticks.TryRecv()) {
        continue;
      }
      Save();
    }
  } catch (const std::exception& e) {
    base::log::Logger().Error("checkpoint coordinator stopped", {{"error", std::string(e.what())}});
  }
}

void CheckpointCoordinator::Save() {
  CheckpointSaveResult r = SaveWithContext(ctx_, opts_.RetryDelays);
  // A failed save does not end the loop; the next tick or trigger tries again.
  if (r.Err && opts_.OnError) opts_.OnError(*r.Err);
}

CheckpointSaveResult CheckpointCoordinator::SaveWithContext(
    const Context& ctx, const std::optional<std::vector<Duration>>& retry_delays) {
  std::lock_guard save_lock(save_mu_);
  // Checked after the lock is taken, since ctx may have ended while this call waited behind
  // another save.
  if (ctx.Done()) return CheckpointSaveResult{0, "", ctx.Err()};
  std::string session;
  std::string step;
  {
    // Copied so that the lock is free during the build and the upload; SetSession and
    // SetActiveStep would otherwise block for that long.
    std::shared_lock lk(state_mu_);
    session = session_id_;
    step = active_step_id_;
  }
  // Strictly rising, also when the clock steps back or two saves share a nanosecond.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  // With 1000 as the last number, a clock at 990 or 1000 gives 1001 and a clock at 2000 gives
  // 2000. A number is used up even when the upload is skipped or fails.
  checkpoint_seq_ = now > checkpoint_seq_ ? now : checkpoint_seq_ + 1;

  record::checkpoint::BuildOptions bo;
  bo.Layout = opts_.Layout;
  bo.Repos = opts_.Repos;
  bo.CheckpointSeq = checkpoint_seq_;
  bo.DispatchID = opts_.DispatchID;
  bo.Provider = opts_.Provider;
  bo.SessionID = session;
  bo.RuntimeID = opts_.RuntimeID;
  bo.ActiveStepID = step;
  bo.Clock = &clock_;
  // Built from the workspace and the attempt's state: a passing shortage of descriptors while it
  // reads them is waited out rather than failing the checkpoint.
  auto built = base::fs::RetryTransientResult<record::checkpoint::BuildResult>(
      ctx, [&] { return record::checkpoint::Build(bo); });
  // What is reported when this save stores nothing new: the previous receipt, with an error added
  // if the build or upload failed.
  const CheckpointSaveResult stored{last_receipt_.CheckpointSeq, last_receipt_.SHA256,
                                    std::nullopt};
  if (!built) return CheckpointSaveResult{stored.CheckpointSeq, stored.SHA256, built.error()};
  if (built->Metadata.StateSHA256 == last_state_sha_) return stored;

  auto receipt = UploadCheckpointWithRetry(ctx, retry_delays, *built);
  if (!receipt) return CheckpointSaveResult{stored.CheckpointSeq, stored.SHA256, receipt.error()};
  // Set only after a successful upload, so a state whose upload failed is not mistaken for a
  // stored one and the next save sends it.
  last_state_sha_ = built->Metadata.StateSHA256;
  last_receipt_ = *receipt;
  return CheckpointSaveResult{receipt->CheckpointSeq, receipt->SHA256, std::nullopt};
}

Result<record::checkpoint::Receipt> CheckpointCoordinator::UploadCheckpointWithRetry(
    const Context& ctx, const std::optional<std::vector<Duration>>& retry_delays,
    const record::checkpoint::BuildResult& built) {
  // Only nullopt selects the defaults; an empty list is kept as it is. With n delays there are at
  // most n + 1 attempts, so the five default delays allow six.
  const std::vector<Duration> delays = retry_delays ? *retry_delays : CheckpointRetryDelays();
  for (size_t attempt = 0;; ++attempt) {
    if (ctx.Done()) return Fail(*ctx.Err());
    // Derived from ctx, so the attempt ends at whichever limit comes first. When only this one
    // runs out, ctx is still live and the failure is judged by IsRetryable below.
    auto [limited, cancel] = Context::WithTimeout(ctx, kAttemptLimit);
    auto receipt = record::checkpoint::Upload(limited, opts_.UploadURL, built);
    cancel();
    if (receipt) return receipt;
    // Asked before the upload's error is judged, so a cancelled save reports the cancellation and
    // not the error it caused.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!record::checkpoint::IsRetryable(receipt.error()) || attempt >= delays.size())
      return receipt;
    if (!SleepContext(ctx, delays[attempt], clock_)) return Fail(*ctx.Err());
  }
}

}  // namespace qv::workflow::engine
