/*
 * Drives the single-claim step and the whole polling loop against an in-process HTTP server, a
 * scripted engine and a fake clock, then checks which requests arrived, in what order and at what
 * fake time. A test first queues claims and sets answers on the server, fills in the script, and
 * then either claims once or starts the loop on its own thread. A claimed assignment reaches the
 * engine, whose events and ending come back to the server as progress and outcome requests. Time
 * stands still until a test advances it, so a test waits for a request or for pending timers
 * before it advances; in the other order a wait could begin after the jump and not end.
 */
#include "daemon/serversession/server_loop.h"

#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/backoff.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "workflow/engine/engine.h"
#include "daemon/serversession/test_util.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::serversession {
namespace {

namespace json = base::json;
using testkit::FakeRequest;
using testkit::FakeResponse;
using namespace std::chrono_literals;

// Has no deadline or cancel, so a claim made under it ends by its own outcome. StartLoop derives a
// cancellable child from it.
const Context kCtx = Context::Background();

// What the scripted engine of a dispatch does: report these events (type, payload), wait for
// `hold` when given, then end the way the script says.
struct Script {
  // Reported in this order and numbered from 1, before the hold and before any kind of ending.
  std::vector<std::pair<std::string, std::string>> Events;
  // Used when none of the three failing endings below is chosen. A value other than "completed"
  // also gives the result a failure message, a category and the retryable mark.
  std::string State = "completed";
  std::string Error;        // the run fails with this error instead of a result
  bool Fault = false;       // the run throws
  bool Unrecorded = false;  // the run's outcome could not be recorded in its ledger
  // Holds a copy of the test's channel. The test sends on its own copy to let the run go on, so
  // the two must refer to one channel.
  std::optional<base::Chan<int>> Hold;
};

// Replays one Script as a dispatch run. The endings are tried in a fixed order: a throw first,
// then the unrecorded outcome, then the plain error, and a result if none of these is set.
class ScriptedEngine final : public bridge::DispatchEngine {
 public:
  // The script is taken by value, so a test can change its own for the next case without touching
  // an engine already built.
  ScriptedEngine(Script s, std::shared_ptr<workflow::engine::RuntimeEventReporter> reporter)
      : s_(std::move(s)), reporter_(std::move(reporter)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> shared) override {
    const DispatchAssignment& a = *shared;
    // Incremented before use, so the fourth event has number 4 even when the receiving side drops
    // an earlier one. The progress test relies on that in its log check.
    int64_t seq = 0;
    for (const auto& [type, payload] : s_.Events) {
      record::events::RuntimeEvent e;
      e.DispatchID = a.DispatchID;
      e.Seq = ++seq;
      e.Type = type;
      // A fixed time, which the progress test expects again as 1767323045000 in milliseconds.
      e.Time = "2026-01-02T03:04:05Z";
      e.Payload.Text = payload;
      if (reporter_) reporter_->ReportRuntimeEvent(ctx, e);
    }
    // The received value carries no meaning and is dropped; the run goes on to its scripted ending
    // either way.
    if (s_.Hold) (void)s_.Hold->Recv(ctx);
    // Leaves by exception rather than by a failed Result, which the caller has to turn into
    // "unexpected failure: boom".
    if (s_.Fault) throw std::runtime_error("boom");
    if (s_.Unrecorded) {
      // Carries two errors, the run's own and the one met while writing it down. The type of the
      // outer error sets this case apart from an ordinary failed run.
      return Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
          Error::New("agent crashed"), Error::New("write event: no space left on device")));
    }
    if (!s_.Error.empty()) return Fail(Error::New(s_.Error));
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    r.State = s_.State;
    r.Output = "all done";
    // The message contains the state as it stands, so "timed_out" gives "it timed_out", the text
    // the outcome table expects.
    if (s_.State != "completed") {
      r.FailureMessage = "it " + s_.State;
      r.FailureCategory = "agent";
      r.Retryable = true;
    }
    // Two entries, which come back as an artifactCount of 2. The error endings above return before
    // this point and so report no count.
    r.Artifacts = {{"a.txt", "file"}, {"b.txt", "file"}};
    return r;
  }

 private:
  Script s_;
  std::shared_ptr<workflow::engine::RuntimeEventReporter> reporter_;
};

// One request the fake server received, with the fake time it arrived at.
struct Call {
  std::string Path;
  // Parsed without exceptions: a request body that is not JSON is stored as a discarded value
  // instead of throwing on the server's thread.
  json::Value Body;
  // Read from the fake clock on arrival, so after one big jump it shows where the clock stands,
  // not when the request fell due.
  TimePoint At;
};

// The server's side of the polling mode, in the test process. Claims are answered from a queue
// (204 once it is empty); every other request gets 200 unless an answer is set for its path.
class PollingServer {
 public:
  // Both routes end in Serve, so registration is recorded and can be given an answer like the
  // other requests.
  explicit PollingServer(const Clock& clock) : clock_(clock) {
    http_.Handle("POST", "/api/daemon/runtimes/register",
                 [this](const FakeRequest& r) { return Serve(r); });
    http_.HandlePrefix("POST", "/api/daemon/", [this](const FakeRequest& r) { return Serve(r); });
  }

  std::string Url() const { return http_.Url(); }
  // Each queued answer serves one claim. An answer set for the claim path itself goes before the
  // queue and leaves it untouched.
  void QueueClaim(FakeResponse r) {
    std::lock_guard lock(mu_);
    claims_.push_back(std::move(r));
  }
  // A list of one is not used up, so this answer holds for its path until it is replaced or
  // cleared.
  void Answer(std::string path, FakeResponse r) { AnswerInTurn(std::move(path), {std::move(r)}); }
  // Answers in order, the last one repeated once the list is exhausted (claims included).
  void AnswerInTurn(std::string path, std::vector<FakeResponse> rs) {
    std::lock_guard lock(mu_);
    // Replaces what was set for the path before. An empty list counts as no answer set, and the
    // path falls back to its default.
    answers_[std::move(path)] = std::deque<FakeResponse>(rs.begin(), rs.end());
  }
  void ClearAnswers() {
    std::lock_guard lock(mu_);
    // Queued claims and recorded calls stay as they are.
    answers_.clear();
  }
  // Returns a copy taken under the lock, because the server may append to the list while a test
  // reads it.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls' paths with the common prefix "/api/daemon" cut.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    // The cut cannot run past the end of a path, since both routes registered above begin with
    // this prefix.
    for (const Call& c : Calls()) out.push_back(c.Path.substr(std::string("/api/daemon").size()));
    return out;
  }
  std::vector<Call> CallsEndingWith(std::string_view suffix) const {
    std::vector<Call> out;
    for (const Call& c : Calls()) {
      if (c.Path.ends_with(suffix)) out.push_back(c);
    }
    return out;
  }
  // Waits (30 s of real time at most, a guard) until `n` requests ending with suffix arrived.
  bool WaitFor(std::string_view suffix, size_t n) {
    // Counts from the server's first request, not from this call, so `n` is a running total. The
    // predicate reads calls_ directly because the lock is already held, and Calls would try to
    // take it again.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      size_t k = 0;
      for (const Call& c : calls_) k += c.Path.ends_with(suffix) ? 1 : 0;
      return k >= n;
    });
  }

 private:
  // Records the request, then picks the answer: one set for the exact path, else the next queued
  // claim or 204 for a claim path, else 200 with an empty object.
  FakeResponse Serve(const FakeRequest& r) {
    FakeResponse answer = FakeResponse::Json(200, "{}");
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out. A WaitFor that returns therefore tells that the
      // request arrived, not that the client has dealt with its answer.
      calls_.push_back({r.Path, json::Value::parse(r.Body, nullptr, false), clock_.Now()});
      if (auto it = answers_.find(r.Path); it != answers_.end() && !it->second.empty()) {
        answer = it->second.front();
        // Keeps the last entry. With 500, 500, 200 the first two requests use up the 500s, and the
        // third and later ones get 200.
        if (it->second.size() > 1) it->second.pop_front();
      } else if (r.Path.ends_with("/dispatches/claim")) {
        answer = FakeResponse::Text(204, "");
        if (!claims_.empty()) {
          answer = claims_.front();
          claims_.pop_front();
        }
      }
    }
    // Done after the lock is released, so a woken test need not wait for it again.
    cv_.notify_all();
    return answer;
  }

  const Clock& clock_;
  // Mutable so that the const readers can lock it. It guards the calls, the claims and the
  // answers.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<FakeResponse> claims_;
  std::map<std::string, std::deque<FakeResponse>> answers_;
  // Last, so that it is the first to go: its stop waits for the requests being served, which
  // still use the members above.
  testkit::FakeHttpServer http_;
};

FakeResponse ClaimOf(std::string assignment) {
  // The assignment is put in as raw JSON, so "null" gives a dispatch member that is null, not a
  // string.
  return FakeResponse::Json(200, R"({"dispatch":)" + assignment + "}");
}

class ServerLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    // The extra slashes must not show up in the requests, whose paths the tests compare exactly.
    cfg_.ServerBaseURL = server_.Url() + "//";
    cfg_.WorkspaceRoot = dir_.Join("ws");
    cfg_.DaemonID = "daemon-1";
    cfg_.ExecutorID = "7";
    cfg_.RuntimeID = "rt_claude_default";
    cfg_.Provider = "claude";
    cfg_.DefaultModel = "configured-model";
    // The same number as the slots Deps gives the pool, so the claims of most tests announce a
    // capacity of 2.
    cfg_.MaxConcurrentDispatches = 2;
    // Has to follow the settings above, which the state takes from cfg_. The client below is built
    // from cfg_ too, so a test with another server address makes its own client.
    ResetState();
    client_ = NewServerClient(cfg_);
  }

  // The table and gate are made from cfg_, so a test that changes cfg_ calls this again.
  void ResetState(bool recovery_done = true) {
    // The fixture keeps a handle on the gate, through which tests check that a claim has given
    // back its ingress count.
    gate_ = std::make_shared<host::workgate::Gate>();
    state_ = std::make_shared<intake::DaemonState>(cfg_, gate_);
    if (recovery_done) state_->FinishRecovery();
  }

  // Makes a new pool of two slots per call but shares state_, so what one claim did is known to
  // the next. ResetState must come before this call, since the state pointer is copied here.
  intake::DispatchDeps Deps() {
    intake::EngineBuilder build =
        [this](const DispatchAssignment&,
               intake::EngineWiring w) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      // Counts engines built, which the tests take as runs started. It is changed on the claiming
      // thread and read once that claim or loop is done.
      ++engines_;
      // The script is read when a dispatch is about to run, not when Deps is called.
      return std::make_unique<ScriptedEngine>(script_, w.Reporter);
    };
    return intake::DispatchDeps{
        *slots::Pool::NewPool(2), state_,
        intake::NewEngineFactory(std::make_shared<workflow::progress::Broker>(), "", build)};
  }

  // Waits on the fake clock, with the jitter of jitter_ (none by default).
  ServerPacing Pacing() {
    // The jitter is read again through the fixture on each use, so it is not frozen when the
    // pacing is made.
    return {.Clock = &clock_, .Jitter = [this] { return jitter_; }};
  }

  Status ClaimOnce() {
    // The runtime id differs from the configured "rt_claude_default", so a request shows which of
    // the two was used.
    return ClaimAndExecuteServerDispatch(kCtx, cfg_, Deps(), client_, "rt_loop", Pacing());
  }

  // ClaimOnce on a task of its own, which waits for retries on the fake clock: each of `waits`
  // is let pass once a retry is waiting for it.
  Status ClaimOnceWaiting(const std::vector<Duration>& waits) {
    // Declared before the thread, so the thread is joined before the promise it sets goes away.
    std::promise<Status> done;
    std::jthread claim([&] { done.set_value(ClaimOnce()); });
    for (Duration d : waits) {
      // The timer has to exist before time moves: a retry that began waiting after the jump would
      // wait for a later moment. EXPECT is used because ASSERT works only in functions that return
      // void.
      EXPECT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(d);
    }
    // Blocks until the claim ends, so `waits` must list as many waits as the claim makes, or this
    // call does not return.
    return done.get_future().get();
  }

  // Runs the loop on a task of its own until the returned stop is called.
  std::function<void()> StartLoop(std::shared_ptr<serverapi::Client> client = nullptr) {
    // There is one loop_ member, so a loop has to be stopped before the next is started. Assigning
    // over a running thread would join it without cancelling its context.
    auto [ctx, cancel] = Context::WithCancel(kCtx);
    ServerLoopDeps deps{.Dispatch = Deps(),
                        .Client = client ? client : client_,
                        .Clock = &clock_,
                        .Jitter = Pacing().Jitter};
    // The context and deps are copied into the thread, while cfg_ is reached through the fixture.
    // Tests therefore change cfg_ before the start or after the stop.
    loop_ = std::jthread([this, ctx, deps] { RunServerLoop(ctx, cfg_, deps); });
    return [this, cancel] {
      // Cancelling comes first, since the join waits for the loop to leave. After the join the
      // loop makes no more requests, so exact counts can be compared.
      cancel();
      loop_.join();
    };
  }

  bool Stored() const { return base::fs::Exists(dir_.Join("ws/.server-assignments")); }

  // One claim, and the paths (as Paths gives them) of the requests it made.
  std::vector<std::string> ClaimOncePaths() {
    // The server keeps its calls for the whole test, so the earlier ones are counted here and cut
    // off below.
    const size_t before = server_.Calls().size();
    EXPECT_TRUE(ClaimOnce());
    std::vector<std::string> paths = server_.Paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(before));
    return paths;
  }

  // Declared ahead of the server, which keeps a reference to it and stamps requests with it.
  FakeClock clock_;
  PollingServer server_{clock_};
  testkit::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<host::workgate::Gate> gate_;
  std::shared_ptr<intake::DaemonState> state_;
  std::shared_ptr<serverapi::Client> client_;
  Script script_;
  // Runs on through a whole test; tests with several cases compare it with its value before the
  // case.
  int engines_ = 0;
  // The midpoint leaves a back-off at its plain length, giving the 1, 2, 4, 8 and 16 s waits the
  // retry tests list.
  double jitter_ = 0.5;
  // Last, so that it is destroyed first and its thread is joined while the members the loop uses
  // still exist.
  std::jthread loop_;
};

TEST_F(ServerLoopTest, NoDispatchRunsNothingAndReleasesIngress) {
  // A 204 and a 200 whose dispatch is null both mean there is no work, and neither counts as an
  // error.
  for (FakeResponse answer : {FakeResponse::Text(204, ""), ClaimOf("null")}) {
    server_.QueueClaim(answer);
    EXPECT_TRUE(ClaimOnce());
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
  EXPECT_EQ(server_.Paths(), (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim",
                                                       "/runtimes/rt_loop/dispatches/claim"}));
  // The capacity of 2 is the whole new pool, as nothing is running.
  EXPECT_EQ(server_.Calls()[0].Body,
            json::Value::parse(R"({"runtimeId":"rt_loop","executorId":"7","capacity":2})"));
  EXPECT_EQ(engines_, 0);
  EXPECT_FALSE(Stored());
}

// "completed" and "cancelled" have endpoints of their own; the other endings, "paused" among them,
// go to "fail". A run that returned no result is reported with state and error alone.
TEST_F(ServerLoopTest, TheOutcomeGoesToTheEndpointOfItsState) {
  const struct {
    std::string Name;
    Script S;
    std::string Endpoint;
    json::Value Expected;  // members of the outcome body besides "assignment"
  } cases[] = {
      {"completed",
       {.State = "completed"},
       "complete",
       {{"state", "completed"}, {"summary", "all done"}, {"artifactCount", 2}}},
      {"cancelled",
       {.State = "cancelled"},
       "cancel",
       {{"state", "cancelled"},
        {"summary", "all done"},
        {"error", "it cancelled"},
        {"failureCategory", "agent"},
        {"retryable", true},
        {"artifactCount", 2}}},
      {"timed out",
       {.State = "timed_out"},
       "fail",
       {{"state", "timed_out"},
        {"summary", "all done"},
        {"error", "it timed_out"},
        {"failureCategory", "agent"},
        {"retryable", true},
        {"artifactCount", 2}}},
      {"paused",
       {.State = "paused"},
       "fail",
       {{"state", "paused"},
        {"summary", "all done"},
        {"error", "it paused"},
        {"failureCategory", "agent"},
        {"retryable", true},
        {"artifactCount", 2}}},
      {"run error",
       {.Error = "agent crashed"},
       "fail",
       {{"state", "failed"}, {"error", "execute dispatch: agent crashed"}}},
      {"run fault",
       {.Fault = true},
       "fail",
       {{"state", "failed"}, {"error", "execute dispatch: unexpected failure: boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The case's index makes the id unique, giving "d-0" for the first. The daemon state lives
    // across the cases, and an attempt that already ended would be reported again instead of run.
    const std::string id = "d-" + std::to_string(&c - cases);
    script_ = c.S;
    server_.QueueClaim(ClaimOf(R"({"dispatchId":")" + id + R"(","attempt":1})"));
    const size_t before = server_.Calls().size();
    // True for the failed runs as well: the claim succeeds once the server has taken the outcome,
    // whatever that outcome is.
    EXPECT_TRUE(ClaimOnce());

    std::vector<std::string> paths = server_.Paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(before));
    const std::string d = "/dispatches/" + id + "/";
    EXPECT_EQ(paths, (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim", d + "ack",
                                               d + "start", d + c.Endpoint}));
    json::Value body = server_.Calls().back().Body;
    EXPECT_EQ(body["assignment"]["dispatchId"], id);
    // With the assignment taken out, the rest is compared as a whole, so an unexpected extra
    // member fails the case too.
    body.erase("assignment");
    EXPECT_EQ(body, c.Expected);
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
}

// A run whose outcome its ledger could not take is reported through no endpoint: telling one
// would contradict what start-up recovery settles.
TEST_F(ServerLoopTest, AnUnrecordedOutcomeIsNotReported) {
  script_ = {.Unrecorded = true};
  server_.QueueClaim(ClaimOf(R"({"dispatchId":"u-1","attempt":1})"));
  // Here the claim itself fails, unlike an ordinary failed run, because no outcome reached the
  // server.
  EXPECT_FALSE(ClaimOnce());
  EXPECT_EQ(server_.Paths(),
            (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim", "/dispatches/u-1/ack",
                                      "/dispatches/u-1/start"}));
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

// A claim of an attempt that already ended here reports the outcome it ended with again; the
// attempt is neither started nor run a second time.
TEST_F(ServerLoopTest, AFinishedAttemptClaimedAgainReportsItsOutcome) {
  bridge::RuntimeResult done;
  done.State = "completed";
  done.Output = "all done before";
  // The first case has a stored result, which supplies the summary. The second has none, so its
  // report rests on the error text that was stored with the closing event.
  const struct {
    std::string Name, Closing, Error;
    std::optional<bridge::RuntimeResult> Result;
    std::string Endpoint;
    json::Value Expected;
  } cases[] = {
      {"completed",
       "dispatch.completed",
       "",
       done,
       "complete",
       {{"state", "completed"}, {"summary", "all done before"}}},
      {"failed without a result",
       "dispatch.failed",
       "execute dispatch: agent crashed",
       std::nullopt,
       "fail",
       {{"state", "failed"}, {"error", "execute dispatch: agent crashed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = "d" + std::to_string(&c - cases);
    // Leaves behind an attempt that has ended, with the tenant, work item, dispatch and attempt
    // number that the offer below repeats.
    testing_finished::FinishAttempt(cfg_.WorkspaceRoot, {"t1", "w1", id, 2}, c.Closing, c.Error,
                                    c.Result);
    const std::string offer =
        R"({"dispatchId":")" + id + R"(","tenantId":"t1","workitemId":"w1","attempt":2})";
    server_.QueueClaim(ClaimOf(offer));
    const std::string d = "/dispatches/" + id + "/";
    // The claim is still acknowledged; what is missing between ack and outcome is the start.
    EXPECT_EQ(ClaimOncePaths(), (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim",
                                                          d + "ack", d + c.Endpoint}));
    json::Value body = server_.Calls().back().Body;
    // Compares the listed members alone, so the body may hold others.
    for (const auto& [key, value] : c.Expected.items()) EXPECT_EQ(body[key], value) << key;
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
  EXPECT_EQ(engines_, 0);
}

TEST_F(ServerLoopTest, AMissingRuntimeIdIsFilledAndTheClaimedAssignmentIsReported) {
  // The offer names no runtime, so the "rt_loop" found below must have been filled in by the
  // claim.
  server_.QueueClaim(ClaimOf(R"({"dispatchId":"d1","attempt":3,"tenantId":"t1"})"));
  ASSERT_TRUE(ClaimOnce());

  // Every request and the stored file carry the loop's runtime id, and none of them the
  // daemon's provider defaults, which only the run sees.
  const auto calls = server_.Calls();
  // Claim, ack, start and complete. Ack and start send the assignment as their whole body, while
  // the outcome nests it in a member.
  ASSERT_EQ(calls.size(), 4u);
  for (const json::Value& a : {calls[1].Body, calls[2].Body, calls[3].Body["assignment"]}) {
    EXPECT_EQ(a["runtimeId"], "rt_loop");
    EXPECT_EQ(a["tenantId"], "t1");
    EXPECT_EQ(a["agentSelection"]["model"], "");
  }
  // The file is named after dispatch and attempt, so attempt 3 of "d1" has its own file.
  auto stored = base::fs::ReadFile(dir_.Join("ws/.server-assignments/d1-attempt-3.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::Value::parse(*stored)["runtimeId"], "rt_loop");
  // The outcome is recorded in the daemon's own state as well as sent to the server.
  EXPECT_EQ(state_->GetDispatch(kCtx, "d1")->State, "completed");
}

TEST_F(ServerLoopTest, AnIdFromTheServerThatIsNoSafePathSegmentIsReportedAndNothingIsWritten) {
  // Covers a climb out of the directory, a separator inside an id, a bare "..", and a bad tenant
  // beside a good dispatch id.
  const struct {
    std::string Assignment;
    std::string Error;
  } cases[] = {
      {R"({"dispatchId":"../evil","attempt":1})", R"(unsafe dispatchId "../evil")"},
      {R"({"dispatchId":"a/b","attempt":1})", R"(unsafe dispatchId "a/b")"},
      {R"({"dispatchId":"..","attempt":1})", R"(unsafe dispatchId "..")"},
      {R"({"dispatchId":"ok","tenantId":"../t","attempt":1})", R"(unsafe tenantId "../t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Assignment);
    server_.QueueClaim(ClaimOf(c.Assignment));
    const size_t before = server_.Calls().size();
    // The error goes to the caller and to the server with the same text, as the checks below
    // compare both with c.Error.
    Status st = ClaimOnce();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Error);

    const auto calls = server_.Calls();
    ASSERT_EQ(calls.size(), before + 2);  // the claim and the failure, no ack or start
    EXPECT_TRUE(calls.back().Path.ends_with("/fail")) << calls.back().Path;
    EXPECT_EQ(calls.back().Body["state"], "failed");
    EXPECT_EQ(calls.back().Body["error"], c.Error);
    json::Value reported = calls.back().Body["assignment"];
    const json::Value claimed = json::Value::parse(c.Assignment);
    // The report gives back the ids as the server sent them, unsafe ones included, with the
    // runtime id added.
    for (const auto& [key, value] : claimed.items()) {
      EXPECT_EQ(reported[key], value) << key;
    }
    EXPECT_EQ(reported["runtimeId"], "rt_loop");
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
  EXPECT_EQ(engines_, 0);
  // Stricter than Stored: not even the workspace root may have been made.
  EXPECT_FALSE(base::fs::Exists(dir_.Join("ws")));
}

TEST_F(ServerLoopTest, AFailedAckOrStartEndsTheClaimWithoutReport) {
  for (std::string step : {"ack", "start"}) {
    SCOPED_TRACE(step);
    // The step's name doubles as the dispatch id, so the refusal set for "ack" does not touch the
    // "start" case.
    server_.QueueClaim(ClaimOf(R"({"dispatchId":")" + step + R"(","attempt":1})"));
    // A 409 is not retried, so no one has to advance the clock here. The spaces around the text
    // must be gone from the error message.
    server_.Answer("/api/daemon/dispatches/" + step + "/" + step,
                   FakeResponse::Text(409, "  taken  "));
    Status st = ClaimOnce();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "POST /api/daemon/dispatches/" + step + "/" + step + " returned 409: taken");
    EXPECT_TRUE(server_.Paths().back().ends_with("/" + step));
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
  EXPECT_EQ(engines_, 0);
  // The assignment is written after the start succeeded, so a refusal at either step leaves no
  // directory.
  EXPECT_FALSE(Stored());
}

TEST_F(ServerLoopTest, AStartedDispatchThatCannotBeStoredIsReportedFailed) {
  // The workspace root is a file, so the assignment's directory cannot be made under it.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("ws"), "not a directory"));
  server_.QueueClaim(ClaimOf(R"({"dispatchId":"d1","attempt":1})"));
  Status st = ClaimOnce();
  ASSERT_FALSE(st);
  // The rest of the message comes from the file system error, so just the prefix is fixed.
  EXPECT_TRUE(st.error().Message().starts_with("create server assignment dir: "))
      << st.error().Message();

  // The server was already told of the start, so the failure has to be reported to it, unlike a
  // failed ack or start.
  EXPECT_EQ(server_.Paths(),
            (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim", "/dispatches/d1/ack",
                                      "/dispatches/d1/start", "/dispatches/d1/fail"}));
  const json::Value body = server_.Calls().back().Body;
  EXPECT_EQ(body["state"], "failed");
  EXPECT_EQ(body["error"], st.error().Message());
  EXPECT_EQ(engines_, 0);
  EXPECT_EQ(gate_->Current().Ingress, 0);
}

TEST_F(ServerLoopTest, KnownRuntimeEventsArePostedAsProgressBeforeTheOutcome) {
  // The payload has a seq of its own, 99, which ends up in the posted meta in place of the event's
  // number 1. The unknown type is left out, and the "dispatch.failed" event does not decide the
  // outcome, which follows the run's result.
  script_.Events = {{"agent.message", R"({"text":"hi","seq":99})"},
                    {"no.such_type", "{}"},
                    {"dispatch.failed", "{}"},
                    {"dispatch.completed", R"({"summary":"ok"})"}};
  // A progress post that fails is dropped; the dispatch goes on.
  server_.Answer("/api/daemon/dispatches/d1/progress", FakeResponse::Text(503, "busy"));
  server_.QueueClaim(ClaimOf(R"({"dispatchId":"d1","attempt":1})"));
  base::log::ScopedCapture logs;
  ASSERT_TRUE(ClaimOnce());

  EXPECT_EQ(server_.Paths(),
            (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim", "/dispatches/d1/ack",
                                      "/dispatches/d1/start", "/dispatches/d1/progress",
                                      "/dispatches/d1/progress", "/dispatches/d1/progress",
                                      "/dispatches/d1/complete"}));
  const auto posts = server_.CallsEndingWith("/progress");
  ASSERT_EQ(posts.size(), 3u);
  const int64_t event_time = 1767323045000;  // 2026-01-02T03:04:05Z
  // The meta joins the event's type and time with the members of its payload. The time is sent in
  // milliseconds, and the comparison treats 99 and 99.0 as equal.
  EXPECT_EQ(posts[0].Body, json::Value::parse(R"({"dispatchId":"d1","state":"running",
      "message":"agent.message","meta":{"seq":99.0,"eventType":"agent.message",
      "eventTime":)" + std::to_string(event_time) +
                                              R"(,"text":"hi"}})"));
  EXPECT_EQ(posts[1].Body["state"], "failed");
  EXPECT_EQ(posts[2].Body["state"], "completed");
  EXPECT_EQ(posts[2].Body["message"], "dispatch.completed");
  EXPECT_EQ(posts[2].Body["meta"]["summary"], "ok");
  // The last event keeps number 4, although the dropped second one makes it the third post.
  EXPECT_NE(logs.Text().find("server runtime progress dispatch=d1 seq=4: POST "
                             "/api/daemon/dispatches/d1/progress returned 503: busy"),
            std::string::npos)
      << logs.Text();
}

// ---- the loop ----

TEST(CoalescingTickerTest, KeepsOneMissedTickAndThenItsRhythm) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  const CoalescingTicker ticker(clock, 1s);
  EXPECT_FALSE(ticker.C().TryRecv());
  // Ten ticks fall due at once, for seconds 1 to 10. The first takes the one free place and the
  // other nine are lost.
  clock.Advance(10s);
  EXPECT_EQ(ticker.C().TryRecv(), start + 1s);  // the first tick missed; the later ones dropped
  EXPECT_FALSE(ticker.C().TryRecv());
  // The rhythm still counts from the start: nothing at 10.5 s, then the tick for 11 s. Counting
  // from the moment of reading would put a later one off the whole seconds.
  clock.Advance(500ms);
  EXPECT_FALSE(ticker.C().TryRecv());
  clock.Advance(500ms);
  EXPECT_EQ(ticker.C().TryRecv(), start + 11s);
}

TEST_F(ServerLoopTest, TheLoopRegistersAndFallsBackToTheConfiguredRuntimeId) {
  // An error, an empty id and an answer without a body all leave the configured id in use; a
  // non-empty id from the server replaces it in the paths and the bodies.
  const struct {
    std::string Name;
    FakeResponse Answer;
    std::string RuntimeId;
  } cases[] = {
      {"refused", FakeResponse::Text(500, "down"), "rt_claude_default"},
      {"empty id", FakeResponse::Json(200, R"({"runtimeId":""})"), "rt_claude_default"},
      {"no body", FakeResponse::Text(204, ""), "rt_claude_default"},
      {"answered", FakeResponse::Json(200, R"({"runtimeId":"rt_server"})"), "rt_server"},
  };
  cfg_.Provider = "";
  // Registration announces the pool as it is; each pass then first brings it to the configured
  // limit (clamped to 10), which the claim announces.
  cfg_.AdaptiveConcurrency = true;
  cfg_.MaxConcurrentDispatches = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new server per case lets the calls be read from index 0. It outlives the loop, which is
    // stopped before the case ends.
    PollingServer server(clock_);
    server.Answer("/api/daemon/runtimes/register", c.Answer);
    cfg_.ServerBaseURL = server.Url();
    auto stop = StartLoop(NewServerClient(cfg_));
    ASSERT_TRUE(server.WaitFor("/claim", 1));
    // The clock has not moved, so no second pass can be due and the three calls are the
    // registration plus one full pass.
    stop();

    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].Body, json::Value::parse(R"({"daemonId":"daemon-1","executorId":"7",
        "runtimeId":"rt_claude_default","provider":"claude","maxConcurrentRuns":2})"));
    EXPECT_EQ(calls[1].Path, "/api/daemon/runtimes/" + c.RuntimeId + "/heartbeat");
    EXPECT_EQ(calls[1].Body, json::Value::parse(R"({"runtimeId":")" + c.RuntimeId +
                                                R"(","daemonId":"daemon-1","executorId":"7",
        "status":"online"})"));
    EXPECT_EQ(calls[2].Path, "/api/daemon/runtimes/" + c.RuntimeId + "/dispatches/claim");
    EXPECT_EQ(calls[2].Body["runtimeId"], c.RuntimeId);
    EXPECT_EQ(calls[2].Body["capacity"], 10);
  }
}

TEST_F(ServerLoopTest, WhileRecoveryIsPendingTheLoopSendsHeartbeatsButClaimsNothing) {
  // Has to come before StartLoop, whose deps take the state pointer as it is then.
  ResetState(/*recovery_done=*/false);
  auto stop = StartLoop();
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 1));
  // The two timers are the heartbeat ticker and the poll ticker.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(1s);  // the next pass begins only once the first one has ended
  // A second heartbeat proves that the first pass ran to its end, so the claim missing from it is
  // not merely late.
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 2));
  stop();
  EXPECT_EQ(server_.CallsEndingWith("/register").size(), 1u);
  EXPECT_EQ(server_.CallsEndingWith("/claim").size(), 0u);
}

// A client whose first heartbeat throws, as a fault inside a pass would.
class FaultyHeartbeatClient final : public serverapi::HTTPClient {
 public:
  Status Heartbeat(const Context& ctx, const serverapi::Heartbeat& hb) override {
    // The exchange returns the old value, false on the first call alone, so that call throws and
    // later ones go through.
    if (!thrown_.exchange(true)) throw std::runtime_error("heartbeat exploded");
    return HTTPClient::Heartbeat(ctx, hb);
  }

 private:
  std::atomic<bool> thrown_{false};
};

TEST_F(ServerLoopTest, APassThatFaultsIsLoggedAndTheNextTickStartsAfresh) {
  auto client = std::make_shared<FaultyHeartbeatClient>();
  // The client is built by hand and not from the configuration, so it needs the address here.
  client->BaseURL = server_.Url();
  base::log::ScopedCapture logs;
  auto stop = StartLoop(client);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(1s);
  ASSERT_TRUE(server_.WaitFor("/claim", 1));
  stop();
  // The first heartbeat threw before anything was sent, so the one that arrived belongs to the
  // second pass, which goes on to claim.
  EXPECT_EQ(server_.CallsEndingWith("/heartbeat").size(), 1u);
  EXPECT_NE(logs.Text().find("server loop: unexpected failure: heartbeat exploded"),
            std::string::npos)
      << logs.Text();
}

TEST_F(ServerLoopTest, ALongDispatchIsFollowedByAtMostOnePassPerTicker) {
  cfg_.ServerHeartbeatInterval = 15s;
  cfg_.AssignmentPollInterval = 1s;
  // Room for one value lets the later send succeed even if the engine is not receiving yet; the
  // arrival of "/start" does not prove that it is.
  base::Chan<int> hold(1);
  script_.Hold = hold;
  server_.QueueClaim(ClaimOf(R"({"dispatchId":"long","attempt":1})"));
  auto stop = StartLoop();
  ASSERT_TRUE(server_.WaitFor("/start", 1));
  ASSERT_TRUE(clock_.WaitForTimers(2));
  const TimePoint start = clock_.Now();
  // Heartbeat ticks for 15 and 30 s shrink to one kept tick, and so do the poll ticks for 1 to 40
  // s. Two passes follow at 40 s, one per ticker, and the next poll tick is due at 41 s.
  clock_.Advance(40s);  // two heartbeat periods and forty poll periods pass during the dispatch
  hold.TrySend(1);
  // Three in total: the pass that claimed the dispatch and the two that follow it.
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 3));
  clock_.Advance(1s);
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 4));
  stop();

  std::vector<Duration> at;
  for (const Call& c : server_.CallsEndingWith("/heartbeat")) at.push_back(c.At - start);
  EXPECT_EQ(at, (std::vector<Duration>{0s, 40s, 40s, 41s}));
  EXPECT_EQ(server_.CallsEndingWith("/complete").size(), 1u);
}

// ---- retries and back-off ----

// The structured entries with this message, as "<attr>=<text>" of the named attributes.
std::vector<std::string> Entries(const base::log::Recorder& rec, std::string_view message,
                                 std::vector<std::string> keys) {
  std::vector<std::string> out;
  for (const auto& e : rec.Entries()) {
    if (e.Message != message) continue;
    std::string line;
    for (const auto& k : keys) {
      const auto* v = e.Find(k);
      line += (line.empty() ? "" : " ") + k + "=" + (v ? v->Text() : "?");
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(ServerLoopTest, AnOutcomeReportIsMadeAgainUntilTheServerTakesOrRefusesIt) {
  // Server errors, 408 and 429 are worth another try, while 400 and 404 end the report at once.
  // The waits double from 1 s.
  const struct {
    std::string Name;
    std::vector<int> Statuses;  // the answers to "complete", the last one repeated
    std::vector<Duration> Waits;
    bool Taken;
  } cases[] = {
      {"500 twice, then taken", {500, 500, 200}, {1s, 2s}, true},
      {"408, 429, 503, then taken", {408, 429, 503, 200}, {1s, 2s, 4s}, true},
      {"refused for good", {400}, {}, false},
      {"a 5xx, then refused", {502, 404}, {1s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = "d-" + std::to_string(&c - cases);
    std::vector<FakeResponse> answers;
    for (int status : c.Statuses) answers.push_back(FakeResponse::Text(status, "no"));
    server_.AnswerInTurn("/api/daemon/dispatches/" + id + "/complete", answers);
    server_.QueueClaim(ClaimOf(R"({"dispatchId":")" + id + R"(","attempt":1})"));
    base::log::ScopedDefaultRecorder logs;
    // Retrying must repeat the report and not the run, so the count may grow by one per case.
    const int engines_before = engines_;

    Status st = ClaimOnceWaiting(c.Waits);
    EXPECT_EQ(bool(st), c.Taken) << (st ? "" : st.error().Message());
    EXPECT_EQ(engines_ - engines_before, 1);  // the dispatch ran once, whatever its report met
    // One request comes before the first wait and one after each: 500, 500, 200 means two waits
    // and three requests.
    EXPECT_EQ(server_.CallsEndingWith(id + "/complete").size(), c.Waits.size() + 1);
    std::vector<std::string> want;
    for (size_t i = 0; i < c.Waits.size(); ++i) {
      // The attempt number is that of the try that just failed, starting at 1. The duration is
      // written by the logger's own formatter, so the test does not depend on how it looks.
      want.push_back(fmt::format("request=complete dispatchId={} attempt={} retryIn={}", id, i + 1,
                                 base::log::AttrValue(c.Waits[i]).Text()));
    }
    EXPECT_EQ(Entries(logs.Records(), "server request failed, retrying",
                      {"request", "dispatchId", "attempt", "retryIn"}),
              want);
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
}

TEST_F(ServerLoopTest, AReportThatHangsIsMadeAgainAfterItsTimeLimit) {
  auto client = std::make_shared<serverapi::HTTPClient>();
  client->BaseURL = server_.Url();
  // Set through the concrete type, before the pointer is stored in client_, whose type is the
  // general client.
  client->Timeout = 2s;  // the daemon's 30 s, shortened
  client_ = client;
  // The first answer begins a body and then stalls for far longer than the limit, so the client
  // has to give up on it. The second one is complete.
  server_.AnswerInTurn("/api/daemon/dispatches/d1/complete",
                       {FakeResponse::Stalled("{", 10min), FakeResponse::Json(200, "{}")});
  server_.QueueClaim(ClaimOf(R"({"dispatchId":"d1","attempt":1})"));
  // The time limit counts as a failure worth retrying: one wait of 1 s, then the report is made
  // again.
  ASSERT_TRUE(ClaimOnceWaiting({1s}));
  EXPECT_EQ(server_.CallsEndingWith("/complete").size(), 2u);
  EXPECT_EQ(engines_, 1);
}

TEST_F(ServerLoopTest, AFailedAckOrStartIsRetriedAFewTimesBeforeTheClaimIsGivenUp) {
  // With nothing but 500s, the step is tried six times with waits of 1, 2, 4, 8 and 16 s and then
  // given up. A 409 is given up after a single try.
  const struct {
    std::string Name;
    std::string Step;
    std::vector<int> Statuses;
    std::vector<Duration> Waits;
    bool Runs;
  } cases[] = {
      {"ack failing once", "ack", {503, 200}, {1s}, true},
      {"start failing twice", "start", {500, 429, 200}, {1s, 2s}, true},
      {"ack never answered", "ack", {500}, {1s, 2s, 4s, 8s, 16s}, false},
      {"start refused", "start", {409}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = "d-" + std::to_string(&c - cases);
    std::vector<FakeResponse> answers;
    for (int status : c.Statuses) answers.push_back(FakeResponse::Text(status, "no"));
    server_.AnswerInTurn("/api/daemon/dispatches/" + id + "/" + c.Step, answers);
    server_.QueueClaim(ClaimOf(R"({"dispatchId":")" + id + R"(","attempt":1})"));
    base::log::ScopedDefaultRecorder logs;
    const int engines_before = engines_;

    Status st = ClaimOnceWaiting(c.Waits);
    EXPECT_EQ(bool(st), c.Runs);
    EXPECT_EQ(server_.CallsEndingWith(id + "/" + c.Step).size(), c.Waits.size() + 1);
    // The final failure is not logged as a retry, so six tries leave five entries.
    EXPECT_EQ(Entries(logs.Records(), "server request failed, retrying", {"dispatchId"}).size(),
              c.Waits.size());
    if (c.Runs) {
      EXPECT_EQ(engines_ - engines_before, 1);
      EXPECT_EQ(server_.CallsEndingWith(id + "/complete").size(), 1u);
    } else {
      // Given up: nothing run and nothing reported after the step that failed.
      EXPECT_EQ(engines_ - engines_before, 0);
      EXPECT_EQ(server_.Paths().back(), "/dispatches/" + id + "/" + c.Step);
      // Exactly one such entry is expected, whether the tries ran out or the server refused.
      EXPECT_EQ(Entries(logs.Records(), "server dispatch given up", {"request", "dispatchId"}),
                std::vector<std::string>{"request=" + c.Step + " dispatchId=" + id});
      EXPECT_TRUE(logs.Records().Has(base::log::Level::kError, "server dispatch given up"));
    }
    EXPECT_EQ(gate_->Current().Ingress, 0);
  }
}

// The times, from start, of the requests whose path ends with suffix.
std::vector<Duration> TimesOf(const PollingServer& server, std::string_view suffix,
                              TimePoint start) {
  std::vector<Duration> out;
  // Both ends are fake times, so the differences are exact and can be compared for equality.
  for (const Call& c : server.CallsEndingWith(suffix)) out.push_back(c.At - start);
  return out;
}

TEST_F(ServerLoopTest, AFailingServerBacksTheLoopOffUntilItAnswersAgain) {
  cfg_.AssignmentPollInterval = 1s;
  cfg_.ServerHeartbeatInterval = 15s;
  // Some jitter, which also keeps the back-off's deadlines off the tickers' ones.
  jitter_ = 0.75;
  // The same formula and jitter as the loop is expected to use: a base of 1 s, a cap of 60 s, and
  // failures counted from 1.
  auto step = [&](int failure) { return base::JitteredBackoff(1s, 60s, failure, jitter_); };
  // Sums of the waits. Without jitter they would be 0, 1, 3, 7 and 15 s, and the last would fall
  // on the heartbeat tick at 15 s, leaving the order of the two open.
  std::vector<Duration> claim_at{0s};
  for (int failure = 1; failure <= 4; ++failure)
    claim_at.push_back(claim_at.back() + step(failure));
  // The steps below advance to 15 s, then to this claim, then to 30 s. They hold only while it
  // lies strictly between the two heartbeat ticks.
  ASSERT_GT(claim_at[4], 15s);
  ASSERT_LT(claim_at[4], 30s);

  // Far longer than the 512 bytes a log line may quote, so a missing cut would show.
  const std::string page(4096, 'z');
  server_.Answer("/api/daemon/runtimes/rt_claude_default/heartbeat", FakeResponse::Text(500, page));
  server_.Answer("/api/daemon/runtimes/rt_claude_default/dispatches/claim",
                 FakeResponse::Text(500, page));
  base::log::ScopedCapture lines;
  base::log::ScopedDefaultRecorder logs;
  const TimePoint start = clock_.Now();
  // Takes a time counted from the start and advances by what is left to it.
  auto advance_to = [&](Duration at) { clock_.Advance(at - (clock_.Now() - start)); };
  auto stop = StartLoop();
  ASSERT_TRUE(server_.WaitFor("/claim", 1));
  // Each failed pass doubles the wait for the next one, from the poll period on.
  for (size_t k = 1; k <= 3; ++k) {
    // The third timer appears after the pass has failed. Advancing earlier would make the loop
    // count its wait from the later time.
    ASSERT_TRUE(clock_.WaitForTimers(3));  // both tickers and the back-off
    advance_to(claim_at[k]);
    ASSERT_TRUE(server_.WaitFor("/claim", k + 1));
  }
  // Between the steps the heartbeat keeps its own period.
  ASSERT_TRUE(clock_.WaitForTimers(3));
  advance_to(15s);
  // The fifth heartbeat comes from the ticker at 15 s, after four from the failed passes. It
  // brings no claim with it.
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 5));
  advance_to(claim_at[4]);
  ASSERT_TRUE(server_.WaitFor("/claim", 5));
  ASSERT_TRUE(clock_.WaitForTimers(3));
  advance_to(30s);
  // The pass at the fifth claim sent the sixth heartbeat, so the ticker's one at 30 s is the
  // seventh.
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 7));
  EXPECT_EQ(TimesOf(server_, "/claim", start), claim_at);
  EXPECT_EQ(
      TimesOf(server_, "/heartbeat", start),
      (std::vector<Duration>{0s, claim_at[1], claim_at[2], claim_at[3], 15s, claim_at[4], 30s}));

  // Once the server answers again, the rhythm resumes.
  server_.ClearAnswers();
  // Clearing the answers does not shorten the wait already running, so the next pass still comes
  // after the fifth back-off.
  const Duration recovered = claim_at[4] + step(5);
  advance_to(recovered);
  ASSERT_TRUE(server_.WaitFor("/claim", 6));
  // A pass that succeeds leaves no back-off behind, so the poll ticker alone brings the next
  // claim.
  advance_to(35s);
  ASSERT_TRUE(server_.WaitFor("/claim", 7));
  stop();
  const auto claimed = TimesOf(server_, "/claim", start);
  // The first five times were compared above, so the check starts at index 5.
  EXPECT_EQ(std::vector<Duration>(claimed.begin() + 5, claimed.end()),
            (std::vector<Duration>{recovered, 35s}));

  // One log line per step and request, each with no more than 512 bytes of the server's page.
  std::vector<std::string> steps;
  for (int failure = 1; failure <= 5; ++failure) {
    steps.push_back(
        fmt::format("failures={} retryIn={}", failure, base::log::AttrValue(step(failure)).Text()));
  }
  EXPECT_EQ(Entries(logs.Records(), "server loop backing off", {"failures", "retryIn"}), steps);
  size_t heartbeat_lines = 0;
  size_t claim_lines = 0;
  for (const std::string& line : lines.Lines()) {
    if (line.ends_with("context canceled")) continue;  // the last pass, cut short by the stop
    heartbeat_lines += line.find("server heartbeat: ") != std::string::npos ? 1 : 0;
    claim_lines += line.find("server dispatch loop: ") != std::string::npos ? 1 : 0;
    // A run of 513 would mean that more than 512 bytes of the page were logged.
    EXPECT_EQ(line.find(std::string(513, 'z')), std::string::npos);
  }
  // Seven heartbeats failed, but those at 15 and 30 s, sent while backing off, add no line; five
  // belong to the failed passes.
  EXPECT_EQ(heartbeat_lines, 5u) << lines.Text();
  EXPECT_EQ(claim_lines, 5u) << lines.Text();
}

// An HTTP date `d` after t.
std::string HttpDate(TimePoint t, Duration d) {
  // HTTP dates have whole seconds, so a fraction in t is lost here.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t + d);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // Gives text such as "Fri, 02 Jan 2026 03:04:05 GMT", 29 characters, well within the buffer.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST_F(ServerLoopTest, RetryAfterHoldsTheLoopBackUpToTenMinutes) {
  // Periods that divide none of the waits below, so no tick falls due with the back-off's end.
  cfg_.AssignmentPollInterval = 7s;
  cfg_.ServerHeartbeatInterval = 45s;
  // The header is a function of the time because the clock moves on from case to case, and a date
  // has to be counted from the case's own start. The 3600 s asked for are cut to 600.
  const struct {
    std::string Name;
    std::function<std::string(TimePoint)> Header;
    Duration Want;
  } cases[] = {
      {"seconds", [](TimePoint) { return "60"; }, 60s},
      {"a date", [](TimePoint now) { return HttpDate(now, 120s); }, 120s},
      {"an hour, capped", [](TimePoint) { return "3600"; }, 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PollingServer server(clock_);
    FakeResponse busy = FakeResponse::Text(429, "slow down");
    busy.Headers.push_back({"Retry-After", c.Header(clock_.Now())});
    server.AnswerInTurn("/api/daemon/runtimes/rt_claude_default/dispatches/claim",
                        {busy, FakeResponse::Text(204, "")});
    cfg_.ServerBaseURL = server.Url();
    const TimePoint start = clock_.Now();
    auto stop = StartLoop(NewServerClient(cfg_));
    ASSERT_TRUE(server.WaitFor("/claim", 1));
    ASSERT_TRUE(clock_.WaitForTimers(3));
    // Stops one second short on purpose. A request made too early would be stamped with this time,
    // while a single jump to the end would give it the expected one.
    clock_.Advance(c.Want -
                   1s);  // a heartbeat tick falls due meanwhile: the server asked for quiet
    clock_.Advance(1s);
    ASSERT_TRUE(server.WaitFor("/claim", 2));
    stop();
    EXPECT_EQ(TimesOf(server, "/claim", start), (std::vector<Duration>{0s, c.Want}));
    // The heartbeat is held back as well, unlike during the back-off after plain 500 answers,
    // where it keeps its own period.
    EXPECT_EQ(TimesOf(server, "/heartbeat", start), (std::vector<Duration>{0s, c.Want}));
  }
}

}  // namespace
}  // namespace qv::daemon::serversession
