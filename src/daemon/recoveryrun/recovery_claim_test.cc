/*
 * Runs the recovery claim against a local fake HTTP server and checks the requests made, the waits
 * asked for and the error returned. Waits are replaced by a recorder or by a function that cancels
 * the context, so the long default schedule costs no time. One test uses the real wait, with a
 * context that has already ended.
 */
#include "daemon/recoveryrun/recovery_claim.h"

#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testkit/fake_http_server.h"

namespace qv::daemon::recoveryrun {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeHttpServer;
using testkit::FakeResponse;

// The 42 has to match Assignment42, because the fake server answers and counts by this path.
constexpr std::string_view kClaimPath = "/api/daemon/dispatches/42/recovery-claim";

config::Config WsConfig(const FakeHttpServer& server) {
  config::Config cfg;
  cfg.ServerWSURL = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws/executor";
  // The space and the '&' would break the query if the token were not escaped.
  cfg.ExecutorToken = "tok en&x";
  return cfg;
}

DispatchAssignment Assignment42() {
  DispatchAssignment a;
  a.DispatchID = "42";
  return a;
}

// Records the waits asked for and never really waits.
struct RecordedWaits {
  std::vector<base::Duration> Asked;
  // The returned function points back to this object, so the object must stay in place for as long
  // as the function is used.
  RecoveryClaimWait Fn() {
    return [this](const Context&, base::Duration d) {
      Asked.push_back(d);
      return true;
    };
  }
};

TEST(RecoveryClaim, RetriesAndFinalAnswers) {
  // The additional member shows that unknown keys in the answer are ignored.
  const FakeResponse allowed = FakeResponse::Json(200, R"({"allowed":true,"extra":1})");
  const FakeResponse refused = FakeResponse::Json(200, R"({"allowed":false})");
  struct Case {
    std::string Name;
    // Served in order, with the last one repeated when more requests come, so a single entry can
    // answer all six.
    std::vector<FakeResponse> Answers;
    int Requests;
    std::optional<std::string> Err;  // nullopt: granted
    std::optional<int> Status;       // the RecoveryClaimHTTPError's status, when one is expected
  };
  // Six requests is the full series: the first one plus one after each of the five default delays.
  // A final answer stops at one.
  const std::vector<Case> cases = {
      {"granted at once", {allowed}, 1, std::nullopt, std::nullopt},
      {"503 then granted",
       {FakeResponse::Text(503, "busy"), allowed},
       2,
       std::nullopt,
       std::nullopt},
      {"408 and 429 are retried",
       {FakeResponse::Text(408, ""), FakeResponse::Text(429, ""), allowed},
       3,
       std::nullopt,
       std::nullopt},
      {"refused six times", {refused}, 6, "server rejected recovery claim", std::nullopt},
      {"absent allowed is a refusal",
       {FakeResponse::Json(200, "{}")},
       6,
       "server rejected recovery claim",
       std::nullopt},
      {"empty body", {FakeResponse::Json(200, "")}, 6, "decode recovery claim: ", std::nullopt},
      {"allowed not a boolean",
       {FakeResponse::Json(200, R"({"allowed":"yes"})")},
       6,
       "decode recovery claim: ",
       std::nullopt},
      {"404 is final",
       {FakeResponse::Text(404, "  no such dispatch\n")},
       1,
       "server returned HTTP 404: no such dispatch",
       404},
      {"401 is final",
       {FakeResponse::Text(401, "bad token")},
       1,
       "server returned HTTP 401: bad token",
       401},
      {"403 is final", {FakeResponse::Text(403, "")}, 1, "server returned HTTP 403: ", 403},
      {"409 is final",
       {FakeResponse::Text(409, "taken")},
       1,
       "server returned HTTP 409: taken",
       409},
      {"503 throughout",
       {FakeResponse::Text(503, "busy")},
       6,
       "server returned HTTP 503: busy",
       503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new server for each case starts the request count at zero.
    FakeHttpServer server;
    server.RespondSequence("POST", std::string(kClaimPath), c.Answers);
    RecordedWaits waits;
    const Status st =
        ClaimLocalRecoveryWithRetry(Context::Background(), DefaultRecoveryClaimDelays(),
                                    WsConfig(server), Assignment42(), waits.Fn());
    EXPECT_EQ(server.Count(kClaimPath), c.Requests);
    // One wait between two requests, taken from the schedule in order.
    const std::vector<base::Duration> all = {3s, 5s, 30s, 60s, 120s};
    // For example, three requests must have asked for 3 s and 5 s, and a single request for no
    // wait at all.
    EXPECT_EQ(waits.Asked, std::vector<base::Duration>(all.begin(), all.begin() + c.Requests - 1));
    if (!c.Err) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(*c.Err));
    const auto* http_err = st.error().As<RecoveryClaimHTTPError>();
    // A null pointer becomes nullopt, so this also checks that refusals and decoding failures are
    // not reported as HTTP errors.
    EXPECT_EQ(http_err ? std::optional<int>(http_err->StatusCode) : std::nullopt, c.Status);
  }
}

TEST(RecoveryClaim, RequestCarriesTheEscapedTokenAndNoBody) {
  FakeHttpServer server;
  server.Respond("POST", std::string(kClaimPath), FakeResponse::Json(200, R"({"allowed":true})"));
  config::Config cfg = WsConfig(server);
  // The "/ws/executor" path of the WebSocket URL is gone and "ws" has become "http". In the query
  // the space turns into '+' and '&' into "%26".
  EXPECT_EQ(RecoveryClaimURL(cfg, "4/2"),
            "http://127.0.0.1:" + std::to_string(server.Port()) +
                "/api/daemon/dispatches/4%2F2/recovery-claim?token=tok+en%26x");
  ASSERT_TRUE(ClaimLocalRecoveryOnce(Context::Background(), cfg, Assignment42()));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  // The server decodes the query, so the original token must come back unchanged.
  EXPECT_EQ(reqs[0].Param("token"), "tok en&x");
  EXPECT_EQ(reqs[0].Body, "");
}

TEST(RecoveryClaim, NoWebSocketURLAsksNobody) {
  FakeHttpServer server;
  config::Config cfg = WsConfig(server);
  // The token is left in place, so the missing URL alone decides that the claim succeeds.
  cfg.ServerWSURL.clear();
  RecordedWaits waits;
  EXPECT_TRUE(ClaimLocalRecoveryWithRetry(Context::Background(), DefaultRecoveryClaimDelays(), cfg,
                                          Assignment42(), waits.Fn()));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(RecoveryClaim, CancellationDuringAWaitReturnsTheContextError) {
  FakeHttpServer server;
  // A 503 can be retried, so the claim goes on to the wait in which the stop arrives.
  server.Respond("POST", std::string(kClaimPath), FakeResponse::Text(503, "busy"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The stop arrives while the claim waits; the real wait ends at once with the context.
  const RecoveryClaimWait wait = [&](const Context& c, base::Duration) {
    cancel();
    return !c.Done();
  };
  const Status st = ClaimLocalRecoveryWithRetry(ctx, DefaultRecoveryClaimDelays(), WsConfig(server),
                                                Assignment42(), wait);
  ASSERT_FALSE(st);
  // The context's error is expected here, not the 503 that led to the wait.
  EXPECT_TRUE(st.error().Is(base::kErrCanceled));
  EXPECT_EQ(server.Count(kClaimPath), 1);

  // The default wait honours the context too, without waiting out the 3 s.
  auto [ended, stop] = Context::WithCancel(Context::Background());
  stop();
  // The context has ended before the first request. Whether the request or the wait notices it,
  // the result must be the cancellation.
  const Status st2 = ClaimLocalRecoveryWithRetry(ended, {3s}, WsConfig(server), Assignment42());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(base::kErrCanceled));
}

TEST(RecoveryClaim, TransportErrorsAreRetriedAndNeverShowTheToken) {
  config::Config cfg;
  {
    // The server is destroyed at the end of this block, while cfg keeps its port, so connecting
    // fails.
    FakeHttpServer gone;  // a port nobody listens on any more
    cfg = WsConfig(gone);
  }
  RecordedWaits waits;
  const Status st =
      ClaimLocalRecoveryWithRetry(Context::Background(), {1s, 2s}, cfg, Assignment42(), waits.Fn());
  ASSERT_FALSE(st);
  // Both delays were used up, which means three requests were tried and the transport error
  // counted as retryable each time.
  EXPECT_THAT(waits.Asked, ElementsAre(1s, 2s));
  // The raw token "tok en&x" and its escaped form "tok+en%26x" both begin with "tok", so this one
  // check covers both.
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("tok")));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("token=")));
}

TEST(RecoveryClaim, RetryableTable) {
  struct Case {
    Status Err;
    bool Want;
  };
  // The pair 499 and 500 marks the lower edge of the retried server errors, and the wrapped
  // cancellation shows that added context does not make it retryable.
  const std::vector<Case> cases = {
      {Ok(), false},
      {Fail(Error::Of(base::kErrCanceled).Wrap("POST x")), false},
      {Fail(Error::Of(base::kErrDeadlineExceeded)), true},
      {Fail(kErrRecoveryClaimRejected), true},
      {Fail(Error::Make<RecoveryClaimHTTPError>(500, "")), true},
      {Fail(Error::Make<RecoveryClaimHTTPError>(499, "")), false},
      {Fail(Error::Make<RecoveryClaimHTTPError>(404, "")), false},
      {Fail(Error::New("decode recovery claim: x")), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RetryableRecoveryClaim(cases[i].Err), cases[i].Want) << i;
  }
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
