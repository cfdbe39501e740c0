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

Error Busy(base::Duration retry_after = 0s) {
  return Retryable(Error::New("npm latest returned HTTP 503"), retry_after);
}

// Answers from a script; the last answer repeats.
class FakeSource : public ReleaseSource {
 public:
  Result<Release> Latest(const Context&) override {
    std::unique_lock lock(mu);
    ++calls;
    if (on_call) {
      auto fn = on_call;
      lock.unlock();
      fn();
      lock.lock();
    }
    Result<Release> r = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return r;
  }
  void Script(std::vector<Result<Release>> list) {
    std::lock_guard lock(mu);
    answers.assign(list.begin(), list.end());
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::deque<Result<Release>> answers{
      Release{"quorvantel", "1.0.0", "https://x/1.0.0.tgz", "sha512-x"}};
  int calls = 0;
  std::function<void()> on_call;
};

class FakeStager : public CandidateStager {
 public:
  Result<Candidate> Stage(const Context&, const Release& r) override {
    ++calls;
    if (!error.Message().empty()) return Fail(error);
    return Candidate{r.Version, "/stage/" + r.Version + "/candidate", std::string(64, 'a')};
  }
  int calls = 0;
  Error error = Error::New("");
};

class FakeInstaller : public BinaryInstaller {
 public:
  Result<SwapResult> Swap(const std::string& path, Transaction t) override {
    swaps.push_back({path, t});
    return swap_result;
  }
  Status Rollback(const std::string& id) override {
    rollbacks.push_back(id);
    return rollback_result;
  }
  std::vector<std::pair<std::string, Transaction>> swaps;
  std::vector<std::string> rollbacks;
  Result<SwapResult> swap_result = SwapResult{true};
  Status rollback_result = Ok();
};

class FakeGate : public workgate::DrainGate {
 public:
  void Reopen() override {
    ++reopens;
    state = "open";
  }
  bool SetApplying() override {
    if (!applying_ok || state != "draining") return false;
    state = "applying";
    return true;
  }
  bool TryBeginDrain() override {
    ++drains;
    if (!idle || state != "open") return false;
    state = "draining";
    return true;
  }
  bool idle = true;
  bool applying_ok = true;
  std::string state = "open";
  int drains = 0;
  int reopens = 0;
};

Release Rel(std::string version) {
  return Release{"quorvantel", version, "https://x/" + version + ".tgz", "sha512-x"};
}

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() {
    c.CurrentVersion = "1.0.0";
    c.Source = &source;
    c.Stager = &stager;
    c.Installer = &installer;
    c.Gate = &gate;
    c.clock = &clock;
    c.Restart = [this]() -> Status {
      ++restarts;
      return restart_result;
    };
  }

  FakeClock clock;
  FakeSource source;
  FakeStager stager;
  FakeInstaller installer;
  FakeGate gate;
  int restarts = 0;
  Status restart_result = Ok();
  Coordinator c;
};

TEST_F(CoordinatorTest, SameReleaseIsIdle) {
  EXPECT_EQ(c.Snapshot().State, "");
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  Snapshot s = c.Snapshot();
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.CurrentVersion, "1.0.0");
  EXPECT_EQ(s.LastCheckedAt, clock.Now());
  EXPECT_EQ(stager.calls, 0);
  EXPECT_EQ(gate.drains, 0);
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

TEST_F(CoordinatorTest, UnstableRunningVersionDoesNothing) {
  c.CurrentVersion = "1.0.0-dev";
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(source.Calls(), 0);
}

TEST_F(CoordinatorTest, AppliesANewerReleaseAndRestarts) {
  source.Script({Rel("1.1.0")});
  std::vector<std::string> checked;
  c.CheckCandidate = [&](const Context&, const Candidate& cand) {
    checked.push_back(cand.Version);
    return Ok();
  };
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_THAT(checked, ElementsAre("1.1.0"));
  ASSERT_EQ(installer.swaps.size(), 1u);
  const auto& [path, t] = installer.swaps[0];
  EXPECT_EQ(path, "/stage/1.1.0/candidate");
  EXPECT_EQ(t.id, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     clock.Now().time_since_epoch())
                                     .count()));
  EXPECT_EQ(t.sourceVersion, "1.0.0");
  EXPECT_EQ(t.targetVersion, "1.1.0");
  EXPECT_EQ(t.candidateSHA256, std::string(64, 'a'));
  EXPECT_EQ(t.phase, "prepared");
  EXPECT_EQ(t.startedAt, clock.Now());
  EXPECT_EQ(t.rollbackAttempts, 0);
  EXPECT_EQ(restarts, 1);
  // The process is being replaced: the gate is left applying.
  EXPECT_EQ(gate.state, "applying");
  EXPECT_EQ(gate.reopens, 0);
  EXPECT_EQ(c.Snapshot().State, "restarting");
  EXPECT_EQ(c.Snapshot().TargetVersion, "1.1.0");
}

TEST_F(CoordinatorTest, StagedCandidateWaitsForIdleWithoutAskingTheRegistryAgain) {
  source.Script({Rel("1.1.0")});
  gate.idle = false;
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(source.Calls(), 1);
  EXPECT_EQ(stager.calls, 1);
  EXPECT_EQ(gate.drains, 2);
  EXPECT_EQ(c.Snapshot().State, "staged");
  EXPECT_TRUE(installer.swaps.empty());

  // The idle test fails after the drain: no error, the gate is open again, the candidate stays.
  gate.idle = true;
  int idle_calls = 0;
  c.StrictIdle = [&]() -> Status {
    ++idle_calls;
    return Fail(Error::New("2 dispatches are active"));
  };
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(idle_calls, 1);
  EXPECT_EQ(gate.state, "open");
  EXPECT_EQ(gate.reopens, 1);
  EXPECT_TRUE(installer.swaps.empty());
  EXPECT_EQ(c.Snapshot().State, "staged");

  // The gate refuses the applying state: an error, not recorded, gate reopened.
  c.StrictIdle = nullptr;
  gate.applying_ok = false;
  auto refused = c.CheckOnce(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "update gate did not enter applying state");
  EXPECT_EQ(gate.state, "open");
  EXPECT_EQ(c.Snapshot().State, "staged");
  EXPECT_EQ(c.Snapshot().LastError, "");

  gate.applying_ok = true;
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(installer.swaps.size(), 1u);
  EXPECT_EQ(source.Calls(), 1);
}

TEST_F(CoordinatorTest, WithoutAGateNothingIsApplied) {
  c.Gate = nullptr;
  source.Script({Rel("1.1.0")});
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(c.Snapshot().State, "staged");
  EXPECT_TRUE(installer.swaps.empty());
  EXPECT_EQ(restarts, 0);
}

TEST_F(CoordinatorTest, UnavailableCandidateIsForgotten) {
  source.Script({Rel("1.1.0")});
  installer.swap_result =
      Fail(Retryable(Error::WithCause("update candidate unavailable: /stage/1.1.0/candidate: gone",
                                      Error::Of(kErrCandidateUnavailable))));
  auto r = c.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCandidateUnavailable));
  Snapshot s = c.Snapshot();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.TargetVersion, "");
  EXPECT_EQ(s.LastError, "update candidate unavailable: /stage/1.1.0/candidate: gone");
  EXPECT_EQ(gate.state, "open");
  auto [delay, failures] = nextUpdateDelay(r.error(), 0, 300s, 0.5);
  EXPECT_EQ(delay, 30s);
  EXPECT_EQ(failures, 1);

  // The next cycle asks the registry again.
  installer.swap_result = SwapResult{true};
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(source.Calls(), 2);
  EXPECT_EQ(stager.calls, 2);

  // Any other swap failure keeps the candidate.
  gate.state = "open";
  installer.swap_result = Fail(Error::New("install candidate daemon: rename: permission denied"));
  ASSERT_FALSE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(c.Snapshot().TargetVersion, "1.1.0");
  EXPECT_EQ(c.Snapshot().State, "error");
  EXPECT_EQ(source.Calls(), 2);
}

TEST_F(CoordinatorTest, FailedRestartRollsBackOnlyAChangedExecutable) {
  constexpr base::Sentinel kErrExec{"exec failed"};
  constexpr base::Sentinel kErrRollback{"rollback failed"};
  source.Script({Rel("1.1.0")});
  restart_result = Fail(Error::Of(kErrExec));
  installer.rollback_result = Fail(Error::Of(kErrRollback));
  auto r = c.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAny(r.error(), kErrExec));
  EXPECT_TRUE(IsAny(r.error(), kErrRollback));
  ASSERT_EQ(installer.rollbacks.size(), 1u);
  EXPECT_EQ(installer.rollbacks[0], installer.swaps[0].second.id);
  EXPECT_EQ(gate.state, "open");
  EXPECT_EQ(c.Snapshot().State, "error");
  EXPECT_EQ(c.Snapshot().LastError, "exec failed");
  EXPECT_EQ(c.Snapshot().TargetVersion, "1.1.0");  // still staged

  installer.swap_result = SwapResult{false};
  installer.rollback_result = Ok();
  c.Restart = nullptr;
  r = c.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "restart function is not configured");
  EXPECT_EQ(installer.rollbacks.size(), 1u);
  EXPECT_EQ(gate.state, "open");
}

TEST_F(CoordinatorTest, FailuresBeforeApplyingAreRecorded) {
  source.Script({Fail(Busy(120s))});
  auto r = c.CheckOnce(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(c.Snapshot().State, "");  // left as it was
  EXPECT_EQ(c.Snapshot().LastError, "npm latest returned HTTP 503");
  EXPECT_EQ(nextUpdateDelay(r.error(), 3, 300s, 0.9).first, 120s);

  source.Script({Rel("1.1.0")});
  stager.error = Error::New("npm package integrity mismatch");
  ASSERT_FALSE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(c.Snapshot().State, "error");
  EXPECT_EQ(c.Snapshot().LastError, "npm package integrity mismatch");

  stager.error = Error::New("");
  c.CheckCandidate = [](const Context&, const Candidate&) -> Status {
    return Fail(Error::New("candidate self-check: exit status 1: boom"));
  };
  ASSERT_FALSE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(c.Snapshot().State, "error");
  EXPECT_EQ(c.Snapshot().TargetVersion, "");
  EXPECT_EQ(gate.drains, 0);

  // An older release: idle, error cleared.
  source.Script({Rel("0.9.0")});
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(c.Snapshot().State, "idle");
  EXPECT_EQ(c.Snapshot().LastError, "");
}

TEST_F(CoordinatorTest, OneCycleAtATime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  source.on_call = [&, released] {
    entered.set_value();
    released.wait();
  };
  std::jthread first([&] { EXPECT_TRUE(c.CheckOnce(Context::Background())); });
  entered.get_future().wait();
  source.on_call = nullptr;
  EXPECT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(source.Calls(), 1);
  release.set_value();
  first.join();
  ASSERT_TRUE(c.CheckOnce(Context::Background()));
  EXPECT_EQ(source.Calls(), 2);
}

TEST(NextUpdateDelayTest, BackOffTableJitterAndResets) {
  // Success and plain failures: the interval ±20 %, count reset.
  for (const std::optional<Error>& err :
       {std::optional<Error>(), std::optional<Error>(Error::New("plain"))}) {
    EXPECT_EQ(nextUpdateDelay(err, 4, 300s, 0.5), std::make_pair(base::Duration(300s), 0));
    EXPECT_EQ(nextUpdateDelay(err, 4, 300s, 0.0).first, 240s);
    EXPECT_EQ(nextUpdateDelay(err, 4, 300s, 1.0).first, 360s);
    EXPECT_EQ(nextUpdateDelay(err, 4, 0s, 0.0).first, 240s);
    EXPECT_EQ(nextUpdateDelay(err, 4, 100s, -3).first, 80s);  // r clamped
  }
  const base::Duration table[] = {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s, 1800s};
  for (int failures = 0; failures < 9; ++failures) {
    SCOPED_TRACE(failures);
    auto [mid, next] = nextUpdateDelay(Busy(), failures, 300s, 0.5);
    EXPECT_EQ(mid, table[failures]);
    EXPECT_EQ(next, failures + 1);
    EXPECT_EQ(nextUpdateDelay(Busy(), failures, 300s, 0.0).first, table[failures] * 4 / 5);
    EXPECT_EQ(nextUpdateDelay(Busy(), failures, 300s, 7.0).first, table[failures] * 6 / 5);
  }
  // Retry-After is taken exactly and counts as a failure; a retryable error inside a wrap counts.
  EXPECT_EQ(nextUpdateDelay(Busy(120s).Wrap("cycle"), 2, 300s, 0.0),
            std::make_pair(base::Duration(120s), 3));
  EXPECT_EQ(nextUpdateDelay(JoinErrors({Error::New("restart"), Busy()}), 1, 300s, 0.5).first, 60s);
  // A server's wait longer than the loop's own longest is cut to it.
  EXPECT_EQ(nextUpdateDelay(Busy(base::Duration::max()), 0, 300s, 0.5).first, 1800s);
  EXPECT_EQ(nextUpdateDelay(Busy(7200s), 0, 3600s, 0.5).first, 3600s);
  EXPECT_EQ(nextUpdateDelay(Busy(1801s), 0, 0s, 0.5).first, 1800s);

  EXPECT_EQ(firstUpdateDelay(0s, 0.0), 30s);
  EXPECT_EQ(firstUpdateDelay(-5s, 1.0), 90s);
  EXPECT_EQ(firstUpdateDelay(10s, 0.5), 10s);
  EXPECT_EQ(firstUpdateDelay(1ns * 3, 0.25), 2ns);  // truncated
}

TEST_F(CoordinatorTest, RunFollowsTheScheduleAndSurvivesExceptions) {
  c.Random = [] { return 0.5; };
  source.Script({Fail(Busy()), Fail(Busy()), Fail(Busy()), Fail(Busy()), Fail(Busy()), Rel("1.0.0"),
                 Fail(Busy(120s)), Fail(Busy()), Rel("1.0.0")});
  int throws = 1;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, run_ctx = ctx] { c.Run(run_ctx); });

  // Each wait must end exactly at its delay: one nanosecond earlier the registry is not asked.
  auto expect_next_after = [&](base::Duration d, int calls_after) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(d - 1ns);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(1ns);
    // The cycle runs on the loop's thread; its next wait is armed once it is done.
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(source.Calls(), calls_after);
  };
  expect_next_after(60s, 1);  // first check: InitialDelay defaults to 60 s
  expect_next_after(30s, 2);  // then the back-off table
  expect_next_after(60s, 3);
  expect_next_after(120s, 4);
  expect_next_after(240s, 5);
  expect_next_after(480s, 6);  // success
  expect_next_after(300s, 7);  // regular interval; Retry-After 120 s
  expect_next_after(120s, 8);  // exactly; then a plain 503 continues the count (1 before it: 60 s)
  source.on_call = [&] {
    if (throws-- > 0) throw std::runtime_error("boom");
  };
  expect_next_after(60s, 9);  // the cycle threw: recorded, regular interval
  EXPECT_EQ(c.Snapshot().State, "error");
  EXPECT_EQ(c.Snapshot().LastError, "update check failed: boom");
  expect_next_after(300s, 10);  // and the loop goes on
  cancel();
  loop.join();
}

TEST_F(CoordinatorTest, HugeRetryAfterWaitsTheLongestIntervalInsteadOfSpinning) {
  // 9e9 s added to the clock's present in nanoseconds would wrap unless the sum saturates: the
  // wait would end at once and the registry be asked again without pause, for ever.
  c.Random = [] { return 0.5; };
  const base::Duration huge = base::http::ParseRetryAfter("9000000000", clock.Now());
  ASSERT_GT(huge, std::chrono::hours(24 * 365 * 250));
  source.Script({Fail(Busy(huge)), Fail(Busy(huge)), Rel("1.0.0")});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, run_ctx = ctx] { c.Run(run_ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60s);
  for (int calls = 1; calls <= 2; ++calls) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(source.Calls(), calls);
    clock.Advance(1800s - 1ns);
    EXPECT_EQ(source.Calls(), calls);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(1ns);
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(source.Calls(), 3);
  cancel();
  loop.join();
}

}  // namespace
}  // namespace qv::host::updater
