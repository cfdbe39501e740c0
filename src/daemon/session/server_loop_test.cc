/*
 * Drives the claiming and running of server dispatches, and the polling loop around it, against an
 * HTTP server in the test process, a scripted engine and a fake clock. A test queues a claim and
 * then either runs one claim on its own thread or starts the loop on another; the server records
 * the requests with their fake time, and the expectations read the order and bodies of those
 * records. Loop tests wait for a request or for the loop's timers before they advance the clock,
 * and stop the loop before they read the final records.
 */
#include "daemon/session/server_loop.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::cmd::daemon {
namespace {

namespace json = base::json;
using testkit::FakeRequest;
using testkit::FakeResponse;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();

// What the scripted engine of a dispatch does: report these events (type, payload), wait for
// `hold` when given, then end the way the script says.
struct script {
  std::vector<std::pair<std::string, std::string>> events;
  std::string state = "completed";
  std::string error;  // the run fails with this error instead of a result
  // Wins over error, as error wins over state.
  bool fault = false;  // the run throws
  // Copies of the channel share one queue, so a test keeps its own copy and sends on it to let the
  // run go on.
  std::optional<base::Chan<int>> hold;
};

// The reports happen inside ExecuteDispatch, on the thread of its caller, so they are all made
// before the outcome is returned.
class scriptedEngine final : public bridge::DispatchEngine {
 public:
  scriptedEngine(script s, std::shared_ptr<runtime::engine::RuntimeEventReporter> reporter)
      : s_(std::move(s)), reporter_(std::move(reporter)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(const Context& ctx,
                                                const DispatchAssignment& a) override {
    int64_t seq = 0;
    for (const auto& [type, payload] : s_.events) {
      protocol::events::RuntimeEvent e;
      e.DispatchID = a.DispatchID;
      e.Seq = ++seq;
      e.Type = type;
      e.Time = "2026-01-02T03:04:05Z";
      e.Payload.text = payload;
      if (reporter_) reporter_->ReportRuntimeEvent(ctx, e);
    }
    // What Recv returns is dropped: however the wait ends, the run still finishes as scripted.
    if (s_.hold) (void)s_.hold->Recv(ctx);
    if (s_.fault) throw std::runtime_error("boom");
    if (!s_.error.empty()) return Fail(Error::New(s_.error));
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    r.State = s_.state;
    r.Output = "all done";
    if (s_.state != "completed") {
      r.FailureMessage = "it " + s_.state;
      r.FailureCategory = "agent";
      r.Retryable = true;
    }
    r.Artifacts = {{"a.txt", "file"}, {"b.txt", "file"}};
    return r;
  }

 private:
  script s_;
  std::shared_ptr<runtime::engine::RuntimeEventReporter> reporter_;
};

// One request the fake server received, with the fake time it arrived at.
struct call {
  std::string path;
  // Parsed with exceptions off, so a body that is not JSON is recorded as a discarded value
  // instead of throwing in the handler.
  json::Value body;
  TimePoint at;
};

// The server's side of the polling mode, in the test process. Claims are answered from a queue
// (204 once it is empty); every other request gets 200 unless an answer is set for its path.
class pollingServer {
 public:
  explicit pollingServer(const Clock& clock) : clock_(clock) {
    http_.Handle("POST", "/api/daemon/runtimes/register",
                 [this](const FakeRequest& r) { return serve(r); });
    http_.HandlePrefix("POST", "/api/daemon/", [this](const FakeRequest& r) { return serve(r); });
  }

  std::string Url() const { return http_.Url(); }
  // Each claim request takes one entry, oldest first, whichever runtime id its path names.
  void QueueClaim(FakeResponse r) {
    std::lock_guard lock(mu_);
    claims_.push_back(std::move(r));
  }
  // Keyed by the full path and kept for repeated requests; a later call for the same path replaces
  // the answer. Claim paths are never looked up here.
  void Answer(std::string path, FakeResponse r) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = std::move(r);
  }
  std::vector<call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls' paths with the common prefix "/api/daemon" cut.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const call& c : Calls()) out.push_back(c.path.substr(std::string("/api/daemon").size()));
    return out;
  }
  std::vector<call> CallsEndingWith(std::string_view suffix) const {
    std::vector<call> out;
    for (const call& c : Calls()) {
      if (c.path.ends_with(suffix)) out.push_back(c);
    }
    return out;
  }
  // Waits (30 s of real time at most, a guard) until `n` requests ending with suffix arrived.
  bool WaitFor(std::string_view suffix, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      // Counts from the server's start, not from this call, so n is a running total: a test that
      // waited for 3 heartbeats waits for the next one with 4.
      size_t k = 0;
      for (const call& c : calls_) k += c.path.ends_with(suffix) ? 1 : 0;
      return k >= n;
    });
  }

 private:
  FakeResponse serve(const FakeRequest& r) {
    FakeResponse answer = FakeResponse::Json(200, "{}");
    {
      // The request is recorded before its answer goes out, so once ClaimOnce returns, the
      // requests it got answers to are in calls_.
      std::lock_guard lock(mu_);
      calls_.push_back({r.path, json::Value::parse(r.body, nullptr, false), clock_.Now()});
      if (r.path.ends_with("/dispatches/claim")) {
        answer = FakeResponse::Text(204, "");
        if (!claims_.empty()) {
          answer = claims_.front();
          claims_.pop_front();
        }
      } else if (auto it = answers_.find(r.path); it != answers_.end()) {
        answer = it->second;
      }
    }
    cv_.notify_all();
    return answer;
  }

  // Borrowed: the clock must outlive the server, which is why the fixture declares clock_ before
  // server_.
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<call> calls_;
  std::deque<FakeResponse> claims_;
  std::map<std::string, FakeResponse> answers_;
  // Last, so that it is the first to go: its stop waits for the requests being served, which
  // still use the members above.
  testkit::FakeHttpServer http_;
};

// Takes JSON text, not a string value: "null" gives {"dispatch":null}, an answer of 200 that
// carries no dispatch.
FakeResponse claimOf(std::string assignment) {
  return FakeResponse::Json(200, R"({"dispatch":)" + assignment + "}");
}

class ServerLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    // The extra slashes have to vanish when the client builds its URLs, or the exact paths
    // expected below would not match.
    cfg_.ServerBaseURL = server_.Url() + "//";
    cfg_.WorkspaceRoot = dir_.Join("ws");
    cfg_.DaemonID = "daemon-1";
    cfg_.ExecutorID = "7";
    cfg_.RuntimeID = "rt_claude_default";
    cfg_.Provider = "claude";
    cfg_.DefaultModel = "configured-model";
    cfg_.MaxConcurrentDispatches = 2;
    ResetState();
    client_ = newServerClient(cfg_);
  }

  // The table and gate are made from cfg_, so a test that changes cfg_ calls this again.
  void ResetState(bool recovery_done = true) {
    // Replaced together: the table is given the gate, and a test that reads gate_ must see the one
    // in use.
    gate_ = std::make_shared<workgate::Gate>();
    state_ = std::make_shared<daemonState>(cfg_, gate_);
    // Until this is called the loop claims nothing, which the test of pending recovery relies on.
    if (recovery_done) state_->finishRecovery();
  }

  dispatchDeps Deps() {
    // script_ is copied when an engine is built, so a test sets it before the claim; engines_
    // still at 0 means that no run began.
    engineBuilder build = [this](const DispatchAssignment&, engineWiring w)
        -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      ++engines_;
      return std::make_unique<scriptedEngine>(script_, w.Reporter);
    };
    // A new pool of 2 for each call, whatever cfg_ says; the loop may change its limit later when
    // concurrency is adaptive.
    return dispatchDeps{*slots::Pool::NewPool(2), state_,
                        newEngineFactory(std::make_shared<runtime::progress::Broker>(), "", build)};
  }

  Status ClaimOnce() {
    // "rt_loop" differs from cfg_.RuntimeID, so the tests can tell which of the two ids was used.
    return claimAndExecuteServerDispatch(kCtx, cfg_, Deps(), client_, "rt_loop");
  }

  // Runs the loop on a task of its own until the returned stop is called.
  std::function<void()> StartLoop(std::shared_ptr<serverapi::Client> client = nullptr) {
    auto [ctx, cancel] = Context::WithCancel(kCtx);
    serverLoopDeps deps{.Dispatch = Deps(), .Client = client ? client : client_, .Clock = &clock_};
    // cfg_ is reached through this, not copied into the task, so a test changes it only while no
    // loop runs.
    loop_ = std::jthread([this, ctx, deps] { runServerLoop(ctx, cfg_, deps); });
    return [this, cancel] {
      // Cancelling comes first, as join waits for the loop to return. Call the stop once: a second
      // join would throw.
      cancel();
      loop_.join();
    };
  }

  bool Stored() const { return base::fs::Exists(dir_.Join("ws/.server-assignments")); }

  FakeClock clock_;
  pollingServer server_{clock_};
  testkit::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<workgate::Gate> gate_;
  std::shared_ptr<daemonState> state_;
  std::shared_ptr<serverapi::Client> client_;
  script script_;
  int engines_ = 0;
  // Last, so that it is destroyed, and thereby joined, before the members the loop uses.
  std::jthread loop_;
};

TEST_F(ServerLoopTest, NoDispatchRunsNothingAndReleasesIngress) {
  // Two ways for the server to say there is no work: an empty 204 and a 200 whose dispatch is
  // null.
  for (FakeResponse answer : {FakeResponse::Text(204, ""), claimOf("null")}) {
    server_.QueueClaim(answer);
    EXPECT_TRUE(ClaimOnce());
    // A count left above zero would mean that the claim was not given back to the gate.
    EXPECT_EQ(gate_->Current().ingress, 0);
  }
  EXPECT_EQ(server_.Paths(), (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim",
                                                       "/runtimes/rt_loop/dispatches/claim"}));
  EXPECT_EQ(server_.Calls()[0].body,
            json::Value::parse(R"({"runtimeId":"rt_loop","executorId":"7","capacity":2})"));
  EXPECT_EQ(engines_, 0);
  EXPECT_FALSE(Stored());
}

TEST_F(ServerLoopTest, TheOutcomeGoesToTheEndpointOfItsState) {
  const struct {
    std::string name;
    script s;
    std::string endpoint;
    json::Value expected;  // members of the outcome body besides "assignment"
  } cases[] = {
      {"completed", {.state = "completed"}, "complete",
       {{"state", "completed"}, {"summary", "all done"}, {"artifactCount", 2}}},
      {"cancelled", {.state = "cancelled"}, "cancel",
       {{"state", "cancelled"}, {"summary", "all done"}, {"error", "it cancelled"},
        {"failureCategory", "agent"}, {"retryable", true}, {"artifactCount", 2}}},
      {"timed out", {.state = "timed_out"}, "fail",
       {{"state", "timed_out"}, {"summary", "all done"}, {"error", "it timed_out"},
        {"failureCategory", "agent"}, {"retryable", true}, {"artifactCount", 2}}},
      {"paused", {.state = "paused"}, "fail",
       {{"state", "paused"}, {"summary", "all done"}, {"error", "it paused"},
        {"failureCategory", "agent"}, {"retryable", true}, {"artifactCount", 2}}},
      {"run error", {.error = "agent crashed"}, "fail",
       {{"state", "failed"}, {"error", "execute dispatch: agent crashed"}}},
      {"run fault", {.fault = true}, "fail",
       {{"state", "failed"}, {"error", "execute dispatch: unexpected failure: boom"}}},
  };
  // A run that ended as "paused" or "timed_out" goes to the fail endpoint but keeps its own state
  // in the body; only a thrown or returned error is turned into "failed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index makes the ids d-0 to d-5, so no case meets the record of an earlier one.
    const std::string id = "d-" + std::to_string(&c - cases);
    script_ = c.s;
    server_.QueueClaim(claimOf(R"({"dispatchId":")" + id + R"(","attempt":1})"));
    const size_t before = server_.Calls().size();
    // Succeeds for the failing runs too: a run's failure is told to the server, not returned.
    EXPECT_TRUE(ClaimOnce());

    std::vector<std::string> paths = server_.Paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(before));
    const std::string d = "/dispatches/" + id + "/";
    EXPECT_EQ(paths, (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim", d + "ack",
                                               d + "start", d + c.endpoint}));
    json::Value body = server_.Calls().back().body;
    EXPECT_EQ(body["assignment"]["dispatchId"], id);
    // With the assignment gone the comparison is exact, so a member too many, such as an "error"
    // on a completed run, fails it.
    body.erase("assignment");
    EXPECT_EQ(body, c.expected);
    EXPECT_EQ(gate_->Current().ingress, 0);
  }
}

TEST_F(ServerLoopTest, AMissingRuntimeIdIsFilledAndTheClaimedAssignmentIsReported) {
  server_.QueueClaim(claimOf(R"({"dispatchId":"d1","attempt":3,"tenantId":"t1"})"));
  ASSERT_TRUE(ClaimOnce());

  // Every request and the stored file carry the loop's runtime id, and none of them the
  // daemon's provider defaults, which only the run sees.
  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const json::Value& a : {calls[1].body, calls[2].body, calls[3].body["assignment"]}) {
    EXPECT_EQ(a["runtimeId"], "rt_loop");
    EXPECT_EQ(a["tenantId"], "t1");
    // cfg_.DefaultModel is "configured-model", so an empty model here shows that the default was
    // not written into the reported copy.
    EXPECT_EQ(a["agentSelection"]["model"], "");
  }
  auto stored = base::fs::ReadFile(dir_.Join("ws/.server-assignments/d1-attempt-3.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::Value::parse(*stored)["runtimeId"], "rt_loop");
  EXPECT_EQ(state_->GetDispatch(kCtx, "d1")->State, "completed");
}

TEST_F(ServerLoopTest, AnIdFromTheServerThatIsNoSafePathSegmentIsReportedAndNothingIsWritten) {
  const struct {
    std::string assignment;
    std::string error;
  } cases[] = {
      {R"({"dispatchId":"../evil","attempt":1})", R"(unsafe dispatchId "../evil")"},
      {R"({"dispatchId":"a/b","attempt":1})", R"(unsafe dispatchId "a/b")"},
      {R"({"dispatchId":"..","attempt":1})", R"(unsafe dispatchId "..")"},
      {R"({"dispatchId":"ok","tenantId":"../t","attempt":1})", R"(unsafe tenantId "../t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    server_.QueueClaim(claimOf(c.assignment));
    const size_t before = server_.Calls().size();
    Status st = ClaimOnce();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);

    const auto calls = server_.Calls();
    ASSERT_EQ(calls.size(), before + 2);  // the claim and the failure, no ack or start
    EXPECT_TRUE(calls.back().path.ends_with("/fail")) << calls.back().path;
    EXPECT_EQ(calls.back().body["state"], "failed");
    EXPECT_EQ(calls.back().body["error"], c.error);
    json::Value reported = calls.back().body["assignment"];
    const json::Value claimed = json::Value::parse(c.assignment);
    for (const auto& [key, value] : claimed.items()) {
      EXPECT_EQ(reported[key], value) << key;
    }
    EXPECT_EQ(reported["runtimeId"], "rt_loop");
    EXPECT_EQ(gate_->Current().ingress, 0);
  }
  EXPECT_EQ(engines_, 0);
  // Not even the workspace root was made, so the ids are checked before anything is written to
  // disk.
  EXPECT_FALSE(base::fs::Exists(dir_.Join("ws")));
}

TEST_F(ServerLoopTest, AFailedAckOrStartEndsTheClaimWithoutReport) {
  // The step also serves as the dispatch id, which gives paths such as /dispatches/ack/ack. In the
  // second round the ack gets the default 200 and the start is refused.
  for (std::string step : {"ack", "start"}) {
    SCOPED_TRACE(step);
    server_.QueueClaim(claimOf(R"({"dispatchId":")" + step + R"(","attempt":1})"));
    server_.Answer("/api/daemon/dispatches/" + step + "/" + step,
                   FakeResponse::Text(409, "  taken  "));
    Status st = ClaimOnce();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "POST /api/daemon/dispatches/" + step + "/" + step + " returned 409: taken");
    // The refused step is the last request, so no fail was sent after it.
    EXPECT_TRUE(server_.Paths().back().ends_with("/" + step));
    EXPECT_EQ(gate_->Current().ingress, 0);
  }
  EXPECT_EQ(engines_, 0);
  EXPECT_FALSE(Stored());
}

TEST_F(ServerLoopTest, AStartedDispatchThatCannotBeStoredIsReportedFailed) {
  // The workspace root is a file, so the assignment's directory cannot be made under it.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("ws"), "not a directory"));
  server_.QueueClaim(claimOf(R"({"dispatchId":"d1","attempt":1})"));
  Status st = ClaimOnce();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create server assignment dir: "))
      << st.error().Message();

  // Ack and start have already gone out when storing fails, so the server is told with a fail; a
  // refused start gets none.
  EXPECT_EQ(server_.Paths(),
            (std::vector<std::string>{"/runtimes/rt_loop/dispatches/claim", "/dispatches/d1/ack",
                                      "/dispatches/d1/start", "/dispatches/d1/fail"}));
  const json::Value body = server_.Calls().back().body;
  EXPECT_EQ(body["state"], "failed");
  EXPECT_EQ(body["error"], st.error().Message());
  EXPECT_EQ(engines_, 0);
  EXPECT_EQ(gate_->Current().ingress, 0);
}

TEST_F(ServerLoopTest, KnownRuntimeEventsArePostedAsProgressBeforeTheOutcome) {
  // These get seq 1 to 4. The unknown type at 2 is not posted, which leaves three posts, and the
  // last of them is logged as seq=4.
  script_.events = {{"agent.message", R"({"text":"hi","seq":99})"},
                    {"no.such_type", "{}"},
                    {"dispatch.failed", "{}"},
                    {"dispatch.completed", R"({"summary":"ok"})"}};
  // A progress post that fails is dropped; the dispatch goes on.
  server_.Answer("/api/daemon/dispatches/d1/progress", FakeResponse::Text(503, "busy"));
  server_.QueueClaim(claimOf(R"({"dispatchId":"d1","attempt":1})"));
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
  // The payload's members are merged into meta and win over the event's own: seq is 99, not 1.
  EXPECT_EQ(posts[0].body, json::Value::parse(R"({"dispatchId":"d1","state":"running",
      "message":"agent.message","meta":{"seq":99.0,"eventType":"agent.message",
      "eventTime":)" + std::to_string(event_time) + R"(,"text":"hi"}})"));
  // The state follows the event's type, not the run, which still completes.
  EXPECT_EQ(posts[1].body["state"], "failed");
  EXPECT_EQ(posts[2].body["state"], "completed");
  EXPECT_EQ(posts[2].body["message"], "dispatch.completed");
  EXPECT_EQ(posts[2].body["meta"]["summary"], "ok");
  EXPECT_NE(logs.Text().find("server runtime progress dispatch=d1 seq=4: POST "
                             "/api/daemon/dispatches/d1/progress returned 503: busy"),
            std::string::npos)
      << logs.Text();
}

// ---- the loop ----

TEST(CoalescingTickerTest, KeepsOneMissedTickAndThenItsRhythm) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  const coalescingTicker ticker(clock, 1s);
  EXPECT_FALSE(ticker.C().TryRecv());
  clock.Advance(10s);
  EXPECT_EQ(ticker.C().TryRecv(), start + 1s);  // the first tick missed; the later ones dropped
  EXPECT_FALSE(ticker.C().TryRecv());
  clock.Advance(500ms);
  EXPECT_FALSE(ticker.C().TryRecv());
  clock.Advance(500ms);
  // Due at 11 s, so the ticks stay on whole seconds from the start even after the missed ones.
  EXPECT_EQ(ticker.C().TryRecv(), start + 11s);
}

TEST_F(ServerLoopTest, TheLoopRegistersAndFallsBackToTheConfiguredRuntimeId) {
  const struct {
    std::string name;
    FakeResponse answer;
    std::string runtime_id;
  } cases[] = {
      {"refused", FakeResponse::Text(500, "down"), "rt_claude_default"},
      {"empty id", FakeResponse::Json(200, R"({"runtimeId":""})"), "rt_claude_default"},
      {"no body", FakeResponse::Text(204, ""), "rt_claude_default"},
      {"answered", FakeResponse::Json(200, R"({"runtimeId":"rt_server"})"), "rt_server"},
  };
  // The registration expected below still names "claude", so an empty provider gets that default.
  cfg_.Provider = "";
  // Registration announces the pool as it is; each pass then first brings it to the configured
  // limit (clamped to 10), which the claim announces.
  cfg_.AdaptiveConcurrency = true;
  cfg_.MaxConcurrentDispatches = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pollingServer server(clock_);
    server.Answer("/api/daemon/runtimes/register", c.answer);
    cfg_.ServerBaseURL = server.Url();
    auto stop = StartLoop(newServerClient(cfg_));
    // The clock is never advanced here, so the loop makes a single pass and there are exactly
    // three requests: register, heartbeat and claim.
    ASSERT_TRUE(server.WaitFor("/claim", 1));
    stop();

    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].body, json::Value::parse(R"({"daemonId":"daemon-1","executorId":"7",
        "runtimeId":"rt_claude_default","provider":"claude","maxConcurrentRuns":2})"));
    EXPECT_EQ(calls[1].path, "/api/daemon/runtimes/" + c.runtime_id + "/heartbeat");
    EXPECT_EQ(calls[1].body, json::Value::parse(R"({"runtimeId":")" + c.runtime_id +
                                                R"(","daemonId":"daemon-1","executorId":"7",
        "status":"online"})"));
    EXPECT_EQ(calls[2].path, "/api/daemon/runtimes/" + c.runtime_id + "/dispatches/claim");
    EXPECT_EQ(calls[2].body["runtimeId"], c.runtime_id);
    EXPECT_EQ(calls[2].body["capacity"], 10);
  }
}

TEST_F(ServerLoopTest, WhileRecoveryIsPendingTheLoopSendsHeartbeatsButClaimsNothing) {
  ResetState(/*recovery_done=*/false);
  auto stop = StartLoop();
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 1));
  // An advance before both tickers have set their timers would pass them by, and no second pass
  // would come.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(1s);  // the next pass begins only once the first one has ended
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 2));
  stop();
  EXPECT_EQ(server_.CallsEndingWith("/register").size(), 1u);
  EXPECT_EQ(server_.CallsEndingWith("/claim").size(), 0u);
}

// A client whose first heartbeat throws, as a fault inside a pass would.
class faultyHeartbeatClient final : public serverapi::HTTPClient {
 public:
  Status Heartbeat(const Context& ctx, const serverapi::Heartbeat& hb) override {
    // exchange lets only the first call throw, before anything is sent, so the server sees no
    // trace of it.
    if (!thrown_.exchange(true)) throw std::runtime_error("heartbeat exploded");
    return HTTPClient::Heartbeat(ctx, hb);
  }

 private:
  std::atomic<bool> thrown_{false};
};

TEST_F(ServerLoopTest, APassThatFaultsIsLoggedAndTheNextTickStartsAfresh) {
  auto client = std::make_shared<faultyHeartbeatClient>();
  client->BaseURL = server_.Url();
  base::log::ScopedCapture logs;
  auto stop = StartLoop(client);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(1s);
  // A claim needs a pass that got beyond its heartbeat, so this one comes from the second pass.
  ASSERT_TRUE(server_.WaitFor("/claim", 1));
  stop();
  EXPECT_EQ(server_.CallsEndingWith("/heartbeat").size(), 1u);
  EXPECT_NE(logs.Text().find("server loop: unexpected failure: heartbeat exploded"),
            std::string::npos)
      << logs.Text();
}

TEST_F(ServerLoopTest, ALongDispatchIsFollowedByAtMostOnePassPerTicker) {
  cfg_.ServerHeartbeatInterval = 15s;
  cfg_.AssignmentPollInterval = 1s;
  // Room for one value, so the TrySend below succeeds even if the engine is not yet waiting.
  base::Chan<int> hold(1);
  script_.hold = hold;
  server_.QueueClaim(claimOf(R"({"dispatchId":"long","attempt":1})"));
  auto stop = StartLoop();
  ASSERT_TRUE(server_.WaitFor("/start", 1));
  ASSERT_TRUE(clock_.WaitForTimers(2));
  // The engine holds the loop in its first pass, at this fake time, until the send below.
  const TimePoint start = clock_.Now();
  clock_.Advance(40s);  // two heartbeat periods and forty poll periods pass during the dispatch
  hold.TrySend(1);
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 3));
  // 41 s is a poll tick only; the next heartbeat tick is due at 45 s.
  clock_.Advance(1s);
  ASSERT_TRUE(server_.WaitFor("/heartbeat", 4));
  stop();

  std::vector<Duration> at;
  for (const call& c : server_.CallsEndingWith("/heartbeat")) at.push_back(c.at - start);
  // The first pass, then one for the kept heartbeat tick and one for the kept poll tick, both run
  // at 40 s, then the poll at 41 s. Each pass sends a heartbeat, whichever ticker began it.
  EXPECT_EQ(at, (std::vector<Duration>{0s, 40s, 40s, 41s}));
  EXPECT_EQ(server_.CallsEndingWith("/complete").size(), 1u);
}

}  // namespace
}  // namespace qv::cmd::daemon
