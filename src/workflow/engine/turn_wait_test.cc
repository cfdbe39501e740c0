/*
 * Covers the wait for a completion request or the agent's end, and then the retry, classification,
 * timeout and merge functions. The wait tests run the call on a second thread against a real
 * broker or a scripted waiter, while the test thread sends the agent's result, posts the request
 * and moves a fake clock. They synchronize on parked waits and pending timers, so the order of
 * events is fixed without sleeping. The remaining tests are mostly tables of input and expected
 * answer.
 */
#include "workflow/engine/turn_wait.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "workflow/progress/broker.h"

namespace qv::workflow::engine {
namespace {

using namespace std::chrono_literals;
using agent::providers::AgentResult;

constexpr char kDispatch[] = "d1";
constexpr char kStep[] = "s1";

class TurnWaitTest : public ::testing::Test {
 protected:
  // The broker needs an active attempt before events come in; the number 1 is the one
  // RequestCompletion posts for.
  void SetUp() override { broker_.BeginStepAttempt(kDispatch, kStep, 1); }

  // Runs on a thread of its own because the call blocks until the test moves the clock or sends
  // something. The thread uses the fixture's members, so each test collects the future before it
  // ends.
  std::future<StepWaitResult> StartWait(const Context& ctx) {
    return std::async(std::launch::async, [this, ctx] {
      return WaitForStepRequestOrAgentDone(ctx, broker_, kDispatch, kStep, agent_, clock_);
    });
  }
  void RequestCompletion() {
    progress::StepEvent e;
    e.StepID = kStep;
    e.StepAttempt = 1;
    e.Type = "completion_requested";
    e.EvidenceRefs = {"ev1"};
    ASSERT_TRUE(broker_.AppendStepEvent(Context::Background(), kDispatch, e));
  }
  // Returns once the broker holds a waiting call, so what the test does next meets a wait in
  // progress and not one about to start.
  void WaitParked() {
    while (broker_.ParkedWaits(kDispatch, kStep) == 0) std::this_thread::yield();
  }
  static AgentResult Done() {
    AgentResult r;
    r.Status = "completed";
    r.Output = "out";
    return r;
  }

  // Time stands still unless a test calls Advance, so the grace can't run out by itself on a slow
  // machine.
  FakeClock clock_;
  progress::Broker broker_;
  // With one slot a test can send the agent's result before the wait has begun to listen.
  Chan<AgentResult> agent_{1};
};

TEST_F(TurnWaitTest, RequestWhileAgentRuns) {
  auto wait = StartWait(Context::Background());
  WaitParked();
  RequestCompletion();
  StepWaitResult r = wait.get();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Request.StepID, kStep);
  EXPECT_EQ(r.Request.EvidenceRefs, std::vector<std::string>{"ev1"});
  EXPECT_FALSE(r.AgentFinished);
  // The agent never reported, so its part of the answer must be empty and not a made-up failure.
  EXPECT_TRUE(r.Agent.Status.empty());
}

TEST_F(TurnWaitTest, RequestWithinGraceAfterAgentEnded) {
  auto wait = StartWait(Context::Background());
  WaitParked();
  agent_.TrySend(Done());
  // The grace timer is set only after the agent's result was taken, so a pending timer proves the
  // wait is in its grace. Advancing earlier would move the clock before the timer exists and shift
  // its end.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // 50 ms is half of kCompletionGrace, so the request arrives with the timer still pending.
  clock_.Advance(50ms);
  RequestCompletion();
  StepWaitResult r = wait.get();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Request.StepID, kStep);
  EXPECT_TRUE(r.AgentFinished);
  EXPECT_EQ(r.Agent.Output, "out");
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // the grace timer was stopped
}

TEST_F(TurnWaitTest, NoRequestWithinGrace) {
  auto wait = StartWait(Context::Background());
  agent_.TrySend(Done());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Exactly kCompletionGrace, which is enough to fire the timer. The cancelled wait and the last
  // ask both end in an error, and neither may show up in the result.
  clock_.Advance(100ms);
  StepWaitResult r = wait.get();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.Request.StepID.empty());
  EXPECT_TRUE(r.Request.Events.empty());
  EXPECT_TRUE(r.AgentFinished);
  EXPECT_EQ(r.Agent.Status, "completed");
  EXPECT_EQ(broker_.ParkedWaits(kDispatch, kStep), 0u);  // the wait task is gone
}

TEST_F(TurnWaitTest, DeadlineFirst) {
  // The deadline is on the fake clock, so it is also the one timer waited for below; no grace
  // timer exists as the agent never ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s, clock_);
  auto wait = StartWait(ctx);
  WaitParked();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10s);
  StepWaitResult r = wait.get();
  ASSERT_TRUE(r.Err.has_value());
  // The wait may notice ctx first or the broker's error first. Both lead to the deadline error
  // with the agent unfinished, so the test doesn't depend on which wins.
  EXPECT_TRUE(r.Err->Is(base::kErrDeadlineExceeded));
  EXPECT_FALSE(r.AgentFinished);
  EXPECT_EQ(broker_.ParkedWaits(kDispatch, kStep), 0u);
  cancel();
}

// A waiter that behaves like the broker when a request reaches a wait just as it is cancelled:
// the wait returns the context's error and the request is kept for the next wait.
class EdgeWaiter : public StepCompletionWaiter {
 public:
  Result<CompletionRequest> WaitForCompletionRequest(const Context& ctx, const std::string&,
                                                     const std::string& step) override {
    // The first call is the wait task's, since that task is joined before the waiter is asked
    // again. The second must therefore be the last ask on the caller's thread.
    const int n = ++Calls;
    if (n == 1) {
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    // Recorded to show that the last ask comes with a context already ended, which keeps a real
    // broker from blocking in it.
    SecondCallEnded = ctx.Done();
    return CompletionRequest{step, {"kept"}, {}};
  }
  std::atomic<int> Calls{0};
  std::atomic<bool> SecondCallEnded{false};
};

TEST_F(TurnWaitTest, RequestKeptAtTheEdgeOfTheGraceIsJudged) {
  EdgeWaiter waiter;
  auto wait = std::async(std::launch::async, [&] {
    return WaitForStepRequestOrAgentDone(Context::Background(), waiter, kDispatch, kStep, agent_,
                                         clock_);
  });
  agent_.TrySend(Done());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Ends the grace: the first call returns the cancellation error, which is dropped, and the
  // second call's "kept" becomes the answer.
  clock_.Advance(100ms);
  StepWaitResult r = wait.get();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Request.EvidenceRefs, std::vector<std::string>{"kept"});
  EXPECT_TRUE(r.AgentFinished);
  EXPECT_EQ(waiter.Calls.load(), 2);
  EXPECT_TRUE(waiter.SecondCallEnded.load());
}

class ThrowingWaiter : public StepCompletionWaiter {
 public:
  Result<CompletionRequest> WaitForCompletionRequest(const Context&, const std::string&,
                                                     const std::string&) override {
    throw std::runtime_error("boom");
  }
};

TEST_F(TurnWaitTest, WaiterExceptionBecomesTheError) {
  ThrowingWaiter waiter;
  // Called directly, with no second thread: the agent channel stays empty, so only the waiter's
  // exception can end the wait.
  StepWaitResult r = WaitForStepRequestOrAgentDone(Context::Background(), waiter, kDispatch, kStep,
                                                   agent_, clock_);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "wait for completion request: boom");
  EXPECT_FALSE(r.AgentFinished);
}

TEST(ProviderRetryTest, WaitsForTheDelayOrTheContext) {
  FakeClock clock;
  // A zero delay sets no timer, so the count of one awaited below belongs to the 30 s wait.
  EXPECT_TRUE(WaitForProviderRetry(Context::Background(), 0s, clock));
  auto elapsed = std::async(
      std::launch::async, [&] { return WaitForProviderRetry(Context::Background(), 30s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  EXPECT_TRUE(elapsed.get());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled =
      std::async(std::launch::async, [&, c = ctx] { return WaitForProviderRetry(c, 120s, clock); });
  // Cancelling only once the timer is pending tests the interrupted wait, not the check at the
  // start. The clock isn't moved, so true would be impossible here by timing.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  EXPECT_EQ(ProviderRetrySchedule(0s), (std::vector<Duration>{3s, 5s, 30s, 60s, 120s}));
  EXPECT_EQ(ProviderRetrySchedule(2s), (std::vector<Duration>{2s, 2s, 2s}));
}

// "4031" and "14030 x" hold a listed code only inside a longer number. The Arabic digits are
// multi-byte UTF-8 and not 0-9, so in that case the match comes from "401" alone.
TEST(StatusCodeTest, WholeNumbersOnly) {
  const std::vector<std::string> codes{"400", "401", "402", "403", "404"};
  struct Case {
    const char* Text;
    bool Want;
  } cases[] = {
      {"code=403", true},        {"v1.403", true}, {"4031", false},         {"14030 x", false},
      {"error 404: gone", true}, {"", false},      {"status٤٠٣ 401", true}, {"no digits", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsStatusCode(c.Text, codes), c.Want) << c.Text;
}

AgentResult Failed(std::string error, std::string status = "failed", std::string output = "") {
  AgentResult r;
  r.Status = std::move(status);
  r.Error = std::move(error);
  r.Output = std::move(output);
  return r;
}

// The two rate limit texts with 401 and 403 show the code outweighing the wording. The 429 with
// status "timeout" fails on status alone, and "quota exceeded" is a known category that isn't a
// passing one.
TEST(TransientFailureTest, Table) {
  struct Case {
    AgentResult Result;
    bool Want;
  } cases[] = {
      {Failed("HTTP 429 Too Many Requests"), true},
      {Failed("503 service unavailable"), true},
      {Failed("dial tcp: connection refused"), true},
      {Failed("401 unauthorized: rate limit"), false},
      {Failed("HTTP 403 rate limit"), false},
      {Failed("429 too many requests", "timeout"), false},
      {Failed("   "), false},
      {Failed("quota exceeded"), false},
      {Failed("something odd"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransientProviderFailure(c.Result), c.Want) << c.Result.Error;
  }
}

// In the second row the sign of the lost session is in the output and the error is just "x", so
// both texts count. A blank error or a status other than "failed" gives empty metadata, even for
// "session not found".
TEST(FailureMetadataTest, Table) {
  struct Case {
    AgentResult Result;
    FailureMetadata Want;
  } cases[] = {
      {Failed("session not found"), {"runtime_recovery", "EXECUTOR", true}},
      {Failed("x", "failed", "No rollout found for thread id 7"),
       {"runtime_recovery", "EXECUTOR", true}},
      {Failed("429 too many requests"),
       {"agent_error.provider_capacity_or_rate_limit", "EXECUTOR", true}},
      {Failed("401 rate limit"), {"agent_error.provider_auth_or_access", "EXECUTOR", false}},
      {Failed("quota exceeded"), {"agent_error.provider_quota_limit", "EXECUTOR", false}},
      {Failed("executable not found"),
       {"agent_error.runtime_missing_executable", "EXECUTOR", false}},
      {Failed("exit status 2"), {"agent_error.process_failure", "", false}},
      {Failed("weird"), {"agent_error.unknown", "", false}},
      {Failed(" \n"), {}},
      {Failed("session not found", "timeout"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureMetadataForAgentResult(c.Result), c.Want) << c.Result.Error;
  }
}

TEST(TurnTimeoutTest, Placement) {
  struct Case {
    const char* Provider;
    Duration Timeout;
    Duration WantTimeout;
    Duration WantInactivity;
    bool WantDeadline;
  } cases[] = {
      {" Codex ", 600s, 0s, 600s, false},
      {"zelto", 60s, 0s, 60s, false},
      {"claude", 0s, 0s, 0s, false},
      {"claude", 600s, 600s, 0s, true},
      {"", 5s, 5s, 0s, true},
  };
  for (const Case& c : cases) {
    ExecOptions opts;
    // Set to values no row expects, so a field left unwritten shows up. " Codex " also checks that
    // the name is trimmed and compared without regard to case.
    opts.Timeout = 1s;
    opts.SemanticInactivityTimeout = 2s;
    EXPECT_EQ(ApplyProviderTurnTimeout(c.Provider, opts, c.Timeout), c.WantDeadline) << c.Provider;
    EXPECT_EQ(opts.Timeout, c.WantTimeout) << c.Provider;
    EXPECT_EQ(opts.SemanticInactivityTimeout, c.WantInactivity) << c.Provider;
  }
}

TEST(MergeAgentResultTest, FieldByField) {
  AgentResult a;
  a.Status = "completed";
  a.Output = "a";
  a.FinalResponse = "fa";
  a.SessionID = "s1";
  // The repeated 2 must survive, while the 2 in b must not be added a third time.
  a.GuidanceIDs = {1, 2, 2};
  a.Usage["m1"] = {1, 2, 3, 4};
  AgentResult b;
  b.Output = "b";
  b.FinalResponse = "fb";
  b.Error = "e";
  b.GuidanceIDs = {2, 3};
  b.Usage["m1"] = {10, 20, 30, 40};
  b.Usage["m2"] = {5, 0, 0, 1};
  AgentResult m = MergeAgentResult(a, b);
  EXPECT_EQ(m.Status, "completed");
  EXPECT_EQ(m.SessionID, "s1");
  EXPECT_EQ(m.Error, "e");
  EXPECT_EQ(m.Output, "a\nb");
  EXPECT_EQ(m.FinalResponse, "fa");
  EXPECT_EQ(m.GuidanceIDs, (std::vector<int64_t>{1, 2, 2, 3}));
  EXPECT_EQ(m.Usage["m1"], (agent::providers::TokenUsage{11, 22, 33, 44}));
  EXPECT_EQ(m.Usage["m2"], (agent::providers::TokenUsage{5, 0, 0, 1}));

  AgentResult empty;
  // With nothing gathered so far, the output gets no leading line feed. FinalResponse stays empty
  // although b has one, since it is never taken from next.
  AgentResult only_next = MergeAgentResult(empty, b);
  EXPECT_EQ(only_next.Output, "b");
  EXPECT_TRUE(only_next.FinalResponse.empty());
  AgentResult status;
  status.Status = "failed";
  status.SessionID = "s2";
  // The reverse case: next has no output, so "a" must stay without a trailing line feed while
  // status and session are replaced.
  AgentResult m2 = MergeAgentResult(a, status);
  EXPECT_EQ(m2.Status, "failed");
  EXPECT_EQ(m2.SessionID, "s2");
  EXPECT_EQ(m2.Output, "a");
}

}  // namespace
}  // namespace qv::workflow::engine
