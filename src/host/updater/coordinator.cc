/*
 * Runs the self-update cycle and decides how long to wait between cycles. A cycle takes the staged
 * candidate or fetches and stages a newer release, then drains the gate, swaps the executable and
 * restarts. Run feeds each cycle's error and the failure count to NextUpdateDelay, which picks the
 * next wait. The lock guards the status record, the staged candidate and the flag that admits one
 * cycle at a time. The gate is reopened on each way out after the drain except a successful
 * restart.
 */
#include "host/updater/coordinator.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "base/json_fields.h"
#include "host/updater/errors.h"
#include "host/updater/installer.h"
#include "host/updater/release.h"

namespace qv::host::updater {

using base::Duration;

namespace {

constexpr Duration kRetryBase = std::chrono::seconds(30);
constexpr Duration kRetryDoublingStop = std::chrono::seconds(900);
constexpr Duration kRetryCap = std::chrono::seconds(1800);

double Clamp01(double r) { return std::clamp(r, 0.0, 1.0); }

// base × factor in floating point, truncated to whole nanoseconds.
Duration Scale(Duration base, double factor) {
  return Duration(static_cast<int64_t>(static_cast<double>(base.count()) * factor));
}

// Runs a function when the scope ends unless disarmed.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (fn_) fn_();
  }
  void Disarm() { fn_ = nullptr; }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Waits `d` on `clock`; false when ctx ended first.
bool Sleep(const Context& ctx, base::Clock& clock, Duration d) {
  auto [timed, cancel] = Context::WithTimeout(ctx, d, clock);
  timed.Wait();
  cancel();
  // Asks the parent context, because the timed one has ended in either case.
  return !ctx.Done();
}

}  // namespace

namespace json = base::json;

std::pair<Duration, int> NextUpdateDelay(const std::optional<Error>& err, int failures,
                                         Duration interval, double r) {
  r = Clamp01(r);
  const RetryableError* retryable = err ? FindRetryable(*err) : nullptr;
  if (retryable == nullptr) {
    Duration base = interval > Duration::zero() ? interval : kDefaultInterval;
    // The factor runs from 0.8 at r = 0 to 1.2 at r = 1, so 300 s becomes 240 s to 360 s.
    return {Scale(base, 1 + (2 * r - 1) * 0.2), 0};
  }
  if (retryable->RetryAfter > Duration::zero()) {
    // The server's wait is its own to choose, up to the longest wait this loop would choose by
    // itself: a wait of centuries would stop updates for good.
    const Duration longest =
        std::max(interval > Duration::zero() ? interval : kDefaultInterval, kRetryCap);
    return {std::min(retryable->RetryAfter, longest), failures + 1};
  }
  Duration base = kRetryBase;
  for (int i = 0; i < failures; ++i) {
    // Six earlier failures double 30 s five times to 960 s, and the sixth pass then jumps to 1800
    // s. Leaving the loop here also keeps a large count from overflowing the duration.
    if (base > kRetryDoublingStop) {
      base = kRetryCap;
      break;
    }
    base *= 2;
  }
  base = std::min(base, kRetryCap);
  double jitter = std::clamp((2 * r - 1) * 0.2, -0.5, 0.5);
  // Jitter is applied after the cap, so the longest of these waits is 2160 s, not 1800 s.
  return {base + Scale(base, jitter), failures + 1};
}

Duration FirstUpdateDelay(Duration initial, double r) {
  Duration base = initial > Duration::zero() ? initial : kDefaultInitialDelay;
  return Scale(base, 1 + (2 * Clamp01(r) - 1) * 0.5);
}

base::Clock& Coordinator::Clk() const { return Clock != nullptr ? *Clock : base::RealClock(); }

double Coordinator::NextRandom() {
  if (Random) return Random();
  // The generator is used without the lock, which holds as long as only Run draws from it.
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

std::optional<Candidate> Coordinator::StagedCandidate() const {
  std::lock_guard lock(mu_);
  return staged_;
}

void Coordinator::ClearStaged(const Candidate& c) {
  std::lock_guard lock(mu_);
  if (staged_ && *staged_ == c) {
    staged_.reset();
    snapshot_.TargetVersion.clear();
  }
}

void Coordinator::RecordCheck(const Status& st) {
  std::lock_guard lock(mu_);
  snapshot_.LastCheckedAt = Clk().Now();
  if (st) {
    snapshot_.LastError.clear();
    snapshot_.State = "idle";
  } else {
    // State is left alone, so a failed check after an earlier error still shows "error", and a
    // failed first check shows an empty state.
    snapshot_.LastError = st.error().Message();
  }
}

void Coordinator::RecordError(const Error& err) {
  std::lock_guard lock(mu_);
  snapshot_.LastError = err.Message();
  snapshot_.State = "error";
}

updater::Snapshot Coordinator::Snapshot() const {
  std::lock_guard lock(mu_);
  updater::Snapshot s = snapshot_;
  s.CurrentVersion = CurrentVersion;
  return s;
}

Status Coordinator::CheckOnce(const Context& ctx) {
  if (!ParseStableVersion(CurrentVersion)) return Ok();
  {
    std::lock_guard lock(mu_);
    if (checking_) return Ok();
    checking_ = true;
  }
  // Created only after this call has set the flag, so a call turned away above does not clear the
  // flag of the cycle under way. It also runs when a hook throws.
  OnExit done([this] {
    std::lock_guard lock(mu_);
    checking_ = false;
  });

  std::optional<Candidate> staged = StagedCandidate();
  // While a candidate is staged the source is not asked, so a still newer release goes unnoticed
  // until this one is applied or found unavailable.
  if (!staged) {
    auto release = Source->Latest(ctx);
    RecordCheck(release ? Ok() : Status(Fail(release.error())));
    if (!release) return Fail(release.error());
    QV_ASSIGN_OR_RETURN(int newer, CompareStableVersions(release->Version, CurrentVersion));
    if (newer < 1) return Ok();
    auto candidate = Stager->Stage(ctx, *release);
    if (!candidate) {
      RecordError(candidate.error());
      return Fail(candidate.error());
    }
    // A candidate that fails here has not been stored yet, so the next cycle asks the source and
    // stages again.
    if (CheckCandidate) {
      if (Status checked = CheckCandidate(ctx, *candidate); !checked) {
        RecordError(checked.error());
        return checked;
      }
    }
    std::lock_guard lock(mu_);
    staged_ = *candidate;
    snapshot_.State = "staged";
    snapshot_.TargetVersion = candidate->Version;
    staged = *candidate;
  }

  // Work is running (or there is no gate at all): the candidate waits for a later cycle.
  if (Gate == nullptr || !Gate->TryBeginDrain()) return Ok();
  // From here on, early returns and exceptions reopen the gate, without which the daemon would
  // stay drained.
  OnExit reopen([this] { Gate->Reopen(); });
  if (StrictIdle && !StrictIdle()) return Ok();
  if (!Gate->SetApplying()) return Fail(Error::New("update gate did not enter applying state"));

  base::TimePoint now = Clk().Now();
  Transaction t;
  t.Id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  t.SourceVersion = CurrentVersion;
  t.TargetVersion = staged->Version;
  t.CandidateSHA256 = staged->SHA256;
  t.Phase = kPhasePrepared;
  t.StartedAt = now;
  auto swapped = Installer->Swap(staged->Path, t);
  if (!swapped) {
    // Other swap failures keep the candidate, and the next cycle tries the same file again.
    if (IsAny(swapped.error(), kErrCandidateUnavailable)) ClearStaged(*staged);
    RecordError(swapped.error());
    return Fail(swapped.error());
  }
  {
    std::lock_guard lock(mu_);
    snapshot_.State = "restarting";
  }
  Status restarted = Restart ? Restart() : Fail(Error::New("restart function is not configured"));
  if (restarted) {
    // The process is being replaced; the gate goes with it.
    reopen.Disarm();
    return Ok();
  }
  std::vector<Error> errs{restarted.error()};
  // An unchanged executable leaves nothing to undo.
  if (swapped->Changed) {
    if (Status rolled = Installer->Rollback(t.Id); !rolled) errs.push_back(rolled.error());
  }
  // Disarmed first so that the gate is reopened once, not a second time at scope end.
  reopen.Disarm();
  Gate->Reopen();
  // The status record names only the restart failure, while the returned error also carries a
  // failed rollback.
  RecordError(restarted.error());
  return Fail(JoinErrors(std::move(errs)));
}

void Coordinator::Run(const Context& ctx) {
  Duration interval = Interval > Duration::zero() ? Interval : kDefaultInterval;
  if (!Sleep(ctx, Clk(), FirstUpdateDelay(InitialDelay, NextRandom()))) return;
  int failures = 0;
  for (;;) {
    std::optional<Error> err;
    try {
      if (Status st = CheckOnce(ctx); !st) err = st.error();
    } catch (const std::exception& e) {
      // Not a retryable error, so the next wait is the regular interval and the failure count
      // returns to zero.
      err = Errorf("update check failed: {}", e.what());
      RecordError(*err);
    } catch (...) {
      err = Error::New("update check failed: unknown exception");
      RecordError(*err);
    }
    Duration delay;
    std::tie(delay, failures) = NextUpdateDelay(err, failures, interval, NextRandom());
    if (!Sleep(ctx, Clk(), delay)) return;
  }
}

}  // namespace qv::host::updater
