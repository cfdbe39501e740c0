/*
 * Drives the coordinator through whole cycles with scripted fakes for the source, stager,
 * installer and gate, and checks the delay functions with plain numbers. The fixture wires the
 * fakes and a fake clock into one coordinator. Most tests then call CheckOnce directly and read
 * the fakes' counters and the status record. The last two run the loop on a thread of its own and
 * move the clock by hand. There a pending timer is the sign that a cycle has finished, so each
 * step waits for one before it reads counters or advances time.
 */
#include "host/updater/coordinator.h"

#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "host/updater/installer.h"
#include "host/updater/release.h"

namespace qv::host::updater {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A zero wait stands for a server that named none, which makes NextUpdateDelay use its own
// back-off table.
Error Busy(base::Duration retry_after = 0s) {
  return Retryable(Error::New("npm latest returned HTTP 503"), retry_after);
}

// Answers from a script; the last answer repeats.
class FakeSource : public ReleaseSource {
 public:
  Result<Release> Latest(const Context&) override {
    std::unique_lock lock(Mu);
    // Counted before the hook runs, so a call whose hook throws is still counted, but it uses up
    // no answer from the script.
    ++CallCount;
    if (OnCall) {
      // The hook is copied and run without the lock. Calls() can then be read while the hook
      // blocks, and a test can replace OnCall meanwhile.
      auto fn = OnCall;
      lock.unlock();
      fn();
      lock.lock();
    }
    Result<Release> r = Answers.front();
    if (Answers.size() > 1) Answers.pop_front();
    return r;
  }
  void Script(std::vector<Result<Release>> list) {
    std::lock_guard lock(Mu);
    Answers.assign(list.begin(), list.end());
  }
  int Calls() {
    std::lock_guard lock(Mu);
    return CallCount;
  }

  std::mutex Mu;
  // By default the source offers the version the fixture runs, so a test that scripts nothing
  // finds no update.
  std::deque<Result<Release>> Answers{
      Release{"quorvantel", "1.0.0", "https://x/1.0.0.tgz", "sha512-x"}};
  int CallCount = 0;
  std::function<void()> OnCall;
};

class FakeStager : public CandidateStager {
 public:
  Result<Candidate> Stage(const Context&, const Release& r) override {
    ++Calls;
    // An empty message means staging succeeds, so tests switch the failure off by assigning an
    // error without text.
    if (!Error.Message().empty()) return Fail(Error);
    return Candidate{r.Version, "/stage/" + r.Version + "/candidate", std::string(64, 'a')};
  }
  int Calls = 0;
  qv::base::Error Error = Error::New("");
};

class FakeInstaller : public BinaryInstaller {
 public:
  Result<updater::SwapResult> Swap(const std::string& path, Transaction t) override {
    Swaps.push_back({path, t});
    return SwapResult;
  }
  Status Rollback(const std::string& id) override {
    Rollbacks.push_back(id);
    return RollbackResult;
  }
  std::vector<std::pair<std::string, Transaction>> Swaps;
  std::vector<std::string> Rollbacks;
  // True reports a changed executable, which is what makes a failed restart call Rollback.
  Result<updater::SwapResult> SwapResult = updater::SwapResult{true};
  Status RollbackResult = Ok();
};

// A small state machine: open, draining, applying, and back to open through Reopen. Steps taken
// out of order are refused, so a coordinator that skipped the drain could not reach the applying
// state.
class FakeGate : public workgate::DrainGate {
 public:
  void Reopen() override {
    ++Reopens;
    State = "open";
  }
  bool SetApplying() override {
    if (!ApplyingOk || State != "draining") return false;
    State = "applying";
    return true;
  }
  bool TryBeginDrain() override {
    // Refused attempts count as well, which lets a test see that a busy gate was asked.
    ++Drains;
    if (!Idle || State != "open") return false;
    State = "draining";
    return true;
  }
  bool Idle = true;
  bool ApplyingOk = true;
  std::string State = "open";
  int Drains = 0;
  int Reopens = 0;
};

Release Rel(std::string version) {
  return Release{"quorvantel", version, "https://x/" + version + ".tgz", "sha512-x"};
}

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() {
    c_.CurrentVersion = "1.0.0";
    c_.Source = &source_;
    c_.Stager = &stager_;
    c_.Installer = &installer_;
    c_.Gate = &gate_;
    c_.Clock = &clock_;
    // A success here stands for a replaced process, yet the test goes on running. The gate and the
    // staged candidate therefore stay as the cycle left them.
    c_.Restart = [this]() -> Status {
      ++restarts_;
      return restart_result_;
    };
  }

  FakeClock clock_;
  FakeSource source_;
  FakeStager stager_;
  FakeInstaller installer_;
  FakeGate gate_;
  int restarts_ = 0;
  Status restart_result_ = Ok();
  // Declared last, so it is destroyed first, while the fakes it points to still exist.
  Coordinator c_;
};

TEST_F(CoordinatorTest, SameReleaseIsIdle) {
  // The state is empty until a first check has succeeded or an error has been recorded.
  EXPECT_EQ(c_.Snapshot().State, "");
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  Snapshot s = c_.Snapshot();
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.CurrentVersion, "1.0.0");
  EXPECT_EQ(s.LastCheckedAt, clock_.Now());
  EXPECT_EQ(stager_.Calls, 0);
  EXPECT_EQ(gate_.Drains, 0);
}

TEST(SnapshotTest, EncodesTheStatusRecord) {
  Snapshot s;
  s.State = "idle";
  s.CurrentVersion = "1.0.0";
  s.LastCheckedAt = base::TimePoint(std::chrono::seconds(1700000000));
  EXPECT_EQ(base::json::Compact(base::json::ToOrdered(s)),
            R"({"state":"idle","currentVersion":"1.0.0","lastCheckedAt":"2023-11-14T22:13:20Z"})");
  s.TargetVersion = "1.1.0";
  s.LastError = "npm latest returned HTTP 503";
  EXPECT_EQ(
      base::json::Compact(base::json::ToOrdered(s)),
      R"({"state":"idle","currentVersion":"1.0.0","targetVersion":"1.1.0","lastCheckedAt":"2023-11-14T22:13:20Z",)"
      R"("lastError":"npm latest returned HTTP 503"})");
}

// The pre-release suffix keeps the version from parsing as stable, so the cycle ends before the
// source is asked.
TEST_F(CoordinatorTest, UnstableRunningVersionDoesNothing) {
  c_.CurrentVersion = "1.0.0-dev";
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(source_.Calls(), 0);
}

TEST_F(CoordinatorTest, AppliesANewerReleaseAndRestarts) {
  source_.Script({Rel("1.1.0")});
  std::vector<std::string> checked;
  c_.CheckCandidate = [&](const Context&, const Candidate& cand) {
    checked.push_back(cand.Version);
    return Ok();
  };
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_THAT(checked, ElementsAre("1.1.0"));
  ASSERT_EQ(installer_.Swaps.size(), 1u);
  const auto& [path, t] = installer_.Swaps[0];
  EXPECT_EQ(path, "/stage/1.1.0/candidate");
  // The fake clock stands still during the cycle, so the ID can be computed again from the same
  // instant.
  EXPECT_EQ(t.Id, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     clock_.Now().time_since_epoch())
                                     .count()));
  EXPECT_EQ(t.SourceVersion, "1.0.0");
  EXPECT_EQ(t.TargetVersion, "1.1.0");
  EXPECT_EQ(t.CandidateSHA256, std::string(64, 'a'));
  EXPECT_EQ(t.Phase, "prepared");
  EXPECT_EQ(t.StartedAt, clock_.Now());
  EXPECT_EQ(t.RollbackAttempts, 0);
  EXPECT_EQ(restarts_, 1);
  // The process is being replaced: the gate is left applying.
  EXPECT_EQ(gate_.State, "applying");
  EXPECT_EQ(gate_.Reopens, 0);
  EXPECT_EQ(c_.Snapshot().State, "restarting");
  EXPECT_EQ(c_.Snapshot().TargetVersion, "1.1.0");
}

// Five cycles share one staged candidate: two find the gate busy, one fails the idle test, one is
// refused the applying state, and the last one swaps. The source is asked only in the first.
TEST_F(CoordinatorTest, StagedCandidateWaitsForIdleWithoutAskingTheRegistryAgain) {
  source_.Script({Rel("1.1.0")});
  gate_.Idle = false;
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(source_.Calls(), 1);
  EXPECT_EQ(stager_.Calls, 1);
  EXPECT_EQ(gate_.Drains, 2);
  EXPECT_EQ(c_.Snapshot().State, "staged");
  EXPECT_TRUE(installer_.Swaps.empty());

  // The idle test fails after the drain: no error, the gate is open again, the candidate stays.
  gate_.Idle = true;
  int idle_calls = 0;
  c_.StrictIdle = [&]() -> Status {
    ++idle_calls;
    return Fail(Error::New("2 dispatches are active"));
  };
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(idle_calls, 1);
  EXPECT_EQ(gate_.State, "open");
  EXPECT_EQ(gate_.Reopens, 1);
  EXPECT_TRUE(installer_.Swaps.empty());
  EXPECT_EQ(c_.Snapshot().State, "staged");

  // The gate refuses the applying state: an error, not recorded, gate reopened.
  c_.StrictIdle = nullptr;
  gate_.ApplyingOk = false;
  auto refused = c_.CheckOnce(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "update gate did not enter applying state");
  EXPECT_EQ(gate_.State, "open");
  EXPECT_EQ(c_.Snapshot().State, "staged");
  // This refusal reaches the caller only, so the status record still describes a staged candidate
  // without an error.
  EXPECT_EQ(c_.Snapshot().LastError, "");

  gate_.ApplyingOk = true;
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(installer_.Swaps.size(), 1u);
  EXPECT_EQ(source_.Calls(), 1);
}

TEST_F(CoordinatorTest, WithoutAGateNothingIsApplied) {
  c_.Gate = nullptr;
  source_.Script({Rel("1.1.0")});
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(c_.Snapshot().State, "staged");
  EXPECT_TRUE(installer_.Swaps.empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(CoordinatorTest, UnavailableCandidateIsForgotten) {
  source_.Script({Rel("1.1.0")});
  // The sentinel sits inside a retryable error, so the coordinator has to look through the
  // wrapping to recognise it. The same error then selects the short back-off below.
  installer_.SwapResult =
      Fail(Retryable(Error::WithCause("update candidate unavailable: /stage/1.1.0/candidate: gone",
                                      Error::Of(kErrCandidateUnavailable))));
  auto r = c_.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCandidateUnavailable));
  Snapshot s = c_.Snapshot();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.TargetVersion, "");
  EXPECT_EQ(s.LastError, "update candidate unavailable: /stage/1.1.0/candidate: gone");
  EXPECT_EQ(gate_.State, "open");
  auto [delay, failures] = NextUpdateDelay(r.error(), 0, 300s, 0.5);
  // With r at 0.5 the jitter is zero, which leaves the first entry of the back-off table.
  EXPECT_EQ(delay, 30s);
  EXPECT_EQ(failures, 1);

  // The next cycle asks the registry again.
  installer_.SwapResult = SwapResult{true};
  // The scripted restart succeeds, so the new candidate is still staged when the next cycle
  // starts. That is why the count of source calls stays at two to the end.
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(source_.Calls(), 2);
  EXPECT_EQ(stager_.Calls, 2);

  // Any other swap failure keeps the candidate.
  gate_.State = "open";
  installer_.SwapResult = Fail(Error::New("install candidate daemon: rename: permission denied"));
  ASSERT_FALSE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(c_.Snapshot().TargetVersion, "1.1.0");
  EXPECT_EQ(c_.Snapshot().State, "error");
  EXPECT_EQ(source_.Calls(), 2);
}

TEST_F(CoordinatorTest, FailedRestartRollsBackOnlyAChangedExecutable) {
  constexpr base::Sentinel kErrExec{"exec failed"};
  constexpr base::Sentinel kErrRollback{"rollback failed"};
  source_.Script({Rel("1.1.0")});
  restart_result_ = Fail(Error::Of(kErrExec));
  installer_.RollbackResult = Fail(Error::Of(kErrRollback));
  auto r = c_.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAny(r.error(), kErrExec));
  EXPECT_TRUE(IsAny(r.error(), kErrRollback));
  ASSERT_EQ(installer_.Rollbacks.size(), 1u);
  // The rollback must carry the ID of the transaction that was swapped.
  EXPECT_EQ(installer_.Rollbacks[0], installer_.Swaps[0].second.Id);
  EXPECT_EQ(gate_.State, "open");
  EXPECT_EQ(c_.Snapshot().State, "error");
  // Only the restart error is recorded, although the returned error holds both.
  EXPECT_EQ(c_.Snapshot().LastError, "exec failed");
  EXPECT_EQ(c_.Snapshot().TargetVersion, "1.1.0");  // still staged

  // The executable now counts as unchanged, so the second failed restart must leave the rollback
  // count at one.
  installer_.SwapResult = SwapResult{false};
  installer_.RollbackResult = Ok();
  c_.Restart = nullptr;
  r = c_.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "restart function is not configured");
  EXPECT_EQ(installer_.Rollbacks.size(), 1u);
  EXPECT_EQ(gate_.State, "open");
}

TEST_F(CoordinatorTest, FailuresBeforeApplyingAreRecorded) {
  source_.Script({Fail(Busy(120s))});
  auto r = c_.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(c_.Snapshot().State, "");  // left as it was
  EXPECT_EQ(c_.Snapshot().LastError, "npm latest returned HTTP 503");
  // The server's 120 s wins over both the three earlier failures and the jitter that r = 0.9 would
  // give.
  EXPECT_EQ(NextUpdateDelay(r.error(), 3, 300s, 0.9).first, 120s);

  source_.Script({Rel("1.1.0")});
  stager_.Error = Error::New("npm package integrity mismatch");
  ASSERT_FALSE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(c_.Snapshot().State, "error");
  EXPECT_EQ(c_.Snapshot().LastError, "npm package integrity mismatch");

  // Lets staging succeed again, so that the cycle gets as far as the candidate check.
  stager_.Error = Error::New("");
  c_.CheckCandidate = [](const Context&, const Candidate&) -> Status {
    return Fail(Error::New("candidate self-check: exit status 1: boom"));
  };
  ASSERT_FALSE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(c_.Snapshot().State, "error");
  // The candidate was rejected before it was stored, so no target version appears and the gate is
  // not asked.
  EXPECT_EQ(c_.Snapshot().TargetVersion, "");
  EXPECT_EQ(gate_.Drains, 0);

  // An older release: idle, error cleared.
  source_.Script({Rel("0.9.0")});
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(c_.Snapshot().State, "idle");
  EXPECT_EQ(c_.Snapshot().LastError, "");
}

// The first cycle is held inside the source call while a second one is tried, which must return
// without an error and without reaching the source.
TEST_F(CoordinatorTest, OneCycleAtATime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  source_.OnCall = [&, released] {
    entered.set_value();
    released.wait();
  };
  std::jthread first([&] { EXPECT_TRUE(c_.CheckOnce(Context::Background())); });
  // Once this returns, the first cycle has set its flag and is blocked in the hook.
  entered.get_future().wait();
  // Cleared so that later calls do not fulfil the same promise twice, which would throw. The
  // blocked call runs its own copy.
  source_.OnCall = nullptr;
  EXPECT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(source_.Calls(), 1);
  release.set_value();
  first.join();
  // Succeeds in asking the source only if the first cycle cleared its flag on the way out.
  ASSERT_TRUE(c_.CheckOnce(Context::Background()));
  EXPECT_EQ(source_.Calls(), 2);
}

TEST(NextUpdateDelayTest, BackOffTableJitterAndResets) {
  // Success and plain failures: the interval ±20 %, count reset.
  for (const std::optional<Error>& err :
       {std::optional<Error>(), std::optional<Error>(Error::New("plain"))}) {
    EXPECT_EQ(NextUpdateDelay(err, 4, 300s, 0.5), std::make_pair(base::Duration(300s), 0));
    EXPECT_EQ(NextUpdateDelay(err, 4, 300s, 0.0).first, 240s);
    EXPECT_EQ(NextUpdateDelay(err, 4, 300s, 1.0).first, 360s);
    EXPECT_EQ(NextUpdateDelay(err, 4, 0s, 0.0).first, 240s);
    EXPECT_EQ(NextUpdateDelay(err, 4, 100s, -3).first, 80s);  // r clamped
  }
  // Indexed by the number of earlier retryable failures. Doubling goes on to 960 s, and the step
  // after that is the 1800 s cap instead of 1920 s.
  const base::Duration table[] = {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s, 1800s};
  for (int failures = 0; failures < 9; ++failures) {
    SCOPED_TRACE(failures);
    auto [mid, next] = NextUpdateDelay(Busy(), failures, 300s, 0.5);
    EXPECT_EQ(mid, table[failures]);
    EXPECT_EQ(next, failures + 1);
    EXPECT_EQ(NextUpdateDelay(Busy(), failures, 300s, 0.0).first, table[failures] * 4 / 5);
    // An r of 7 is clamped to 1, giving the full 20 % on top, even for the capped entries.
    EXPECT_EQ(NextUpdateDelay(Busy(), failures, 300s, 7.0).first, table[failures] * 6 / 5);
  }
  // Retry-After is taken exactly and counts as a failure; a retryable error inside a wrap counts.
  EXPECT_EQ(NextUpdateDelay(Busy(120s).Wrap("cycle"), 2, 300s, 0.0),
            std::make_pair(base::Duration(120s), 3));
  EXPECT_EQ(NextUpdateDelay(JoinErrors({Error::New("restart"), Busy()}), 1, 300s, 0.5).first, 60s);
  // A server's wait longer than the loop's own longest is cut to it.
  EXPECT_EQ(NextUpdateDelay(Busy(base::Duration::max()), 0, 300s, 0.5).first, 1800s);
  // The interval is longer than 1800 s here, so it becomes the limit and 7200 s is cut to 3600 s.
  EXPECT_EQ(NextUpdateDelay(Busy(7200s), 0, 3600s, 0.5).first, 3600s);
  EXPECT_EQ(NextUpdateDelay(Busy(1801s), 0, 0s, 0.5).first, 1800s);

  EXPECT_EQ(FirstUpdateDelay(0s, 0.0), 30s);
  EXPECT_EQ(FirstUpdateDelay(-5s, 1.0), 90s);
  EXPECT_EQ(FirstUpdateDelay(10s, 0.5), 10s);
  // The factor is 0.75, and 2.25 ns loses its fraction.
  EXPECT_EQ(FirstUpdateDelay(1ns * 3, 0.25), 2ns);  // truncated
}

TEST_F(CoordinatorTest, RunFollowsTheScheduleAndSurvivesExceptions) {
  // The midpoint cancels the jitter, so each wait can be expected to the nanosecond.
  c_.Random = [] { return 0.5; };
  source_.Script({Fail(Busy()), Fail(Busy()), Fail(Busy()), Fail(Busy()), Fail(Busy()),
                  Rel("1.0.0"), Fail(Busy(120s)), Fail(Busy()), Rel("1.0.0")});
  int throws = 1;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, run_ctx = ctx] { c_.Run(run_ctx); });

  // Each wait must end exactly at its delay: one nanosecond earlier the registry is not asked.
  auto expect_next_after = [&](base::Duration d, int calls_after) {
    // Advancing before the loop has armed its timer would start the wait from the later time, and
    // the step would miss its end.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(d - 1ns);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(1ns);
    // The cycle runs on the loop's thread; its next wait is armed once it is done.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(source_.Calls(), calls_after);
  };
  expect_next_after(60s, 1);  // first check: InitialDelay defaults to 60 s
  expect_next_after(30s, 2);  // then the back-off table
  expect_next_after(60s, 3);
  expect_next_after(120s, 4);
  expect_next_after(240s, 5);
  // This wait follows the fifth failure in a row, and the sixth answer is the first success, which
  // resets the count.
  expect_next_after(480s, 6);  // success
  expect_next_after(300s, 7);  // regular interval; Retry-After 120 s
  expect_next_after(120s, 8);  // exactly; then a plain 503 continues the count (1 before it: 60 s)
  // The loop is parked in its wait at this point, so the hook is in place before the next call.
  // Only the first call throws, since the counter then stands at zero.
  source_.OnCall = [&] {
    if (throws-- > 0) throw std::runtime_error("boom");
  };
  expect_next_after(60s, 9);  // the cycle threw: recorded, regular interval
  EXPECT_EQ(c_.Snapshot().State, "error");
  EXPECT_EQ(c_.Snapshot().LastError, "update check failed: boom");
  // The thrown error was not retryable, hence 300 s. The throwing call consumed no answer, so this
  // cycle receives the last one in the script.
  expect_next_after(300s, 10);  // and the loop goes on
  cancel();
  // The loop ends only through the cancelled context, and it has to be gone before the locals used
  // by the hook are.
  loop.join();
}

TEST_F(CoordinatorTest, HugeRetryAfterWaitsTheLongestIntervalInsteadOfSpinning) {
  // 9e9 s added to the clock's present in nanoseconds would wrap unless the sum saturates: the
  // wait would end at once and the registry be asked again without pause, for ever.
  c_.Random = [] { return 0.5; };
  const base::Duration huge = base::http::ParseRetryAfter("9000000000", clock_.Now());
  // Makes sure the parser passes the long wait on, about 285 years, so that the limit under test
  // is the coordinator's own.
  ASSERT_GT(huge, std::chrono::hours(24 * 365 * 250));
  source_.Script({Fail(Busy(huge)), Fail(Busy(huge)), Rel("1.0.0")});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, run_ctx = ctx] { c_.Run(run_ctx); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(60s);
  for (int calls = 1; calls <= 2; ++calls) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(source_.Calls(), calls);
    // One nanosecond short of the 1800 s limit the call count must not have moved and the timer
    // must still be pending.
    clock_.Advance(1800s - 1ns);
    EXPECT_EQ(source_.Calls(), calls);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(1ns);
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(source_.Calls(), 3);
  cancel();
  loop.join();
}

}  // namespace
}  // namespace qv::host::updater
