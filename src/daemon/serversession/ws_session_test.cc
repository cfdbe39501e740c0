#include "daemon/serversession/ws_session.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "daemon/websocket/conn.h"
#include "daemon/websocket/frames_out.h"
#include "tests/testkit/fake_ws_server.h"

namespace qv::daemon::serversession {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Real-time guard against a broken loop hanging the suite; never a pacing device.
constexpr auto kGuard = 30s;

template <class Pred>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kGuard, pred);
}

// Log lines as they come, so a test can wait for the loop to reach a point it logs.
class logWatch {
 public:
  logWatch() {
    previous_ = base::log::SetPrintWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
      cv_.notify_all();
    });
  }
  ~logWatch() { base::log::SetPrintWriter(previous_); }
  // Waits until `what` has been logged `times` times in all.
  bool waitFor(std::string_view what, int times = 1) {
    return waitUntil(mu_, cv_, [&] { return count(what) >= times; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int count(std::string_view what) const {
    int n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  base::log::Writer previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A connection driven by the test: it pushes server frames, ends the connection as the server
// would, and sees every frame written with the fake time of its writing.
class fakeConn final : public wsConnection {
 public:
  explicit fakeConn(base::Clock& clock, bool fail_writes = false)
      : clock_(clock), failWrites_(fail_writes) {}

  Result<std::string> ReadFrame() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || ended_; });
    if (!in_.empty()) {
      std::string f = std::move(in_.front());
      in_.pop_front();
      cv_.notify_all();  // waitDrained may be waiting for the last one
      return f;
    }
    if (closeCode_ != 0)
      return Fail(Error::Of(std::make_shared<websocket::CloseError>(closeCode_, "")));
    return Fail(Error::New("use of closed network connection"));
  }
  Status SendJSON(const json::Value& frame) override {
    std::lock_guard lock(mu_);
    if (failWrites_ || ended_) return Fail(Error::New("write: broken pipe"));
    out_.push_back(frame);
    times_.push_back(clock_.Now());
    cv_.notify_all();
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    ended_ = true;
    ++closes_;
    cv_.notify_all();
    return Ok();
  }
  bool ExecutorReplaced() const override {
    std::lock_guard lock(mu_);
    return closeCode_ == websocket::kCloseExecutorReplaced;
  }
  // A ping is answered (its pong arrives) unless the path is black-holed.
  Status Ping() override {
    std::lock_guard lock(mu_);
    ++pings_;
    if (answersPings_) ++arrivals_;
    return Ok();
  }
  uint64_t Arrivals() const override {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  void answerPings(bool yes) {
    std::lock_guard lock(mu_);
    answersPings_ = yes;
  }
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

  void push(std::string frame) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(frame));
    cv_.notify_all();
  }
  void serverClose(int code = 1000) {
    std::lock_guard lock(mu_);
    closeCode_ = code;
    ended_ = true;
    cv_.notify_all();
  }
  bool waitFrames(size_t n) {
    return waitUntil(mu_, cv_, [&] { return out_.size() >= n; });
  }
  // Waits until every pushed frame has been read.
  bool waitDrained() {
    return waitUntil(mu_, cv_, [&] { return in_.empty(); });
  }
  std::vector<json::Value> frames() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<TimePoint> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  base::Clock& clock_;
  const bool failWrites_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<json::Value> out_;
  std::vector<TimePoint> times_;
  bool ended_ = false;
  int closeCode_ = 0;
  int closes_ = 0;
  int pings_ = 0;
  bool answersPings_ = false;
  uint64_t arrivals_ = 0;
};

// The loop under test, with a fake clock and a dialer that hands out the test's connections (a
// refused dial when none is queued).
class loopFixture {
 public:
  explicit loopFixture(config::Config cfg = baseConfig()) : cfg_(std::move(cfg)) {
    pool_ = *slots::Pool::NewPool(3);
    store_ = std::make_shared<resultoutbox::Store>("");
    sender_ = std::make_shared<taskResultSender>(store_);
  }
  ~loopFixture() {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  static config::Config baseConfig() {
    config::Config cfg;
    cfg.ServerWSURL = "ws://127.0.0.1:1";
    cfg.ExecutorID = "exec-1";
    cfg.ServerHeartbeatInterval = 1h;  // out of the way unless a test is about heartbeats
    return cfg;
  }

  void queue(std::shared_ptr<fakeConn> c) {
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(c));
  }
  void start() {
    wsLoopDeps deps;
    deps.Stop = [this] {
      stopped_ = true;
      cancel_();
    };
    deps.Pool = pool_;
    deps.Sender = sender_;
    deps.Clock = &clock_;
    deps.Jitter = jitter_;
    deps.Dial = [this](const Context&, const config::Config&,
                       int64_t) -> Result<std::shared_ptr<wsConnection>> {
      std::lock_guard lock(mu_);
      dials_.push_back(clock_.Now());
      cv_.notify_all();
      if (conns_.empty()) return Fail(Error::New("dial tcp 127.0.0.1:1: connection refused"));
      auto c = conns_.front();
      conns_.pop_front();
      return std::shared_ptr<wsConnection>(c);
    };
    loop_ = std::jthread([this, deps = std::move(deps)]() mutable {
      runWsLoop(ctx_, cfg_, std::move(deps));
      std::lock_guard lock(mu_);
      returned_ = true;
      cv_.notify_all();
    });
  }
  bool waitDials(size_t n) {
    return waitUntil(mu_, cv_, [&] { return dials_.size() >= n; });
  }
  bool waitReturned() {
    return waitUntil(mu_, cv_, [&] { return returned_; });
  }
  std::vector<Duration> dialTimes() {
    std::lock_guard lock(mu_);
    std::vector<Duration> out;
    for (auto t : dials_) out.push_back(t - t0_);
    return out;
  }
  std::vector<int64_t> dialSeconds() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto t : dials_)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - t0_).count());
    return out;
  }
  // Moves the fake time by whole seconds, each step only once the loop and the retry task have
  // armed their timers again (so every wake-up happens at its exact second).
  void advance(int seconds, size_t timers = 2) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock_.WaitForTimers(timers));
      clock_.Advance(1s);
    }
    ASSERT_TRUE(clock_.WaitForTimers(timers));
  }

  FakeClock clock_;
  const TimePoint t0_ = clock_.Now();
  config::Config cfg_;
  std::shared_ptr<slots::Pool> pool_;
  std::shared_ptr<resultoutbox::Store> store_;
  std::shared_ptr<taskResultSender> sender_;
  std::atomic<bool> stopped_{false};
  // Back-off waits without jitter unless a test sets its own.
  std::function<double()> jitter_ = [] { return 0.0; };

 private:
  std::pair<Context, CancelFunc> ctxPair_ = Context::WithCancel(Context::Background());
  Context ctx_ = ctxPair_.first;
  CancelFunc cancel_ = ctxPair_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<fakeConn>> conns_;
  std::vector<TimePoint> dials_;
  bool returned_ = false;
  std::jthread loop_;
};

TEST(WsLoopTest, RefusedDialsBackOffUpTo30Seconds) {
  logWatch log;
  loopFixture f;
  f.start();
  ASSERT_TRUE(f.waitDials(1));
  f.advance(1 + 2 + 4 + 8 + 16 + 30 + 30);
  ASSERT_TRUE(f.waitDials(8));
  EXPECT_THAT(f.dialSeconds(), ElementsAre(0, 1, 3, 7, 15, 31, 61, 91));
  EXPECT_THAT(log.text(), HasSubstr("ws connecting url=ws://127.0.0.1:1 executorId=exec-1"));
  EXPECT_THAT(log.text(),
              HasSubstr("ws dial: dial tcp 127.0.0.1:1: connection refused (retry in 1s)"));
  EXPECT_THAT(log.text(), HasSubstr("(retry in 30s)"));
  // A retry pass with nothing connected is no news.
  EXPECT_THAT(log.text(), Not(HasSubstr("ws pending result retry")));
}

// Each wait is the step of the schedule moved by up to 20% either way, never above the cap.
TEST(WsLoopTest, BackOffWaitsCarryJitter) {
  const struct {
    int failure;
    double jitter;
    Duration want;
  } cases[] = {{1, 0, 1s},   {1, 1, 1200ms}, {1, -1, 800ms}, {3, 0.5, 4400ms}, {5, 1, 19200ms},
               {6, -1, 24s}, {6, 1, 30s},    {1, 7, 1200ms}, {1, -7, 800ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(wsReconnectWait(c.failure, c.jitter), c.want) << c.failure << " " << c.jitter;
  }

  logWatch log;
  loopFixture f;
  f.jitter_ = [] { return 1.0; };
  f.start();
  ASSERT_TRUE(f.waitDials(1));
  for (Duration step : {1200ms, 2400ms}) {
    ASSERT_TRUE(f.clock_.WaitForTimers(2));
    f.clock_.Advance(step - 1ms);
    ASSERT_TRUE(f.clock_.WaitForTimers(2));
    f.clock_.Advance(1ms);
  }
  ASSERT_TRUE(f.waitDials(3));
  EXPECT_THAT(f.dialTimes(), ElementsAre(0s, 1200ms, 3600ms));
  EXPECT_THAT(log.text(), HasSubstr("(retry in 1.2s)"));
  EXPECT_THAT(log.text(), HasSubstr("(retry in 2.4s)"));
}

// Without a source of its own the loop draws each wait at random, within the bounds.
TEST(WsLoopTest, RandomJitterStaysWithinItsBounds) {
  loopFixture f;
  f.jitter_ = nullptr;
  f.start();
  ASSERT_TRUE(f.waitDials(1));
  ASSERT_TRUE(f.clock_.WaitForTimers(2));
  f.clock_.Advance(799ms);
  ASSERT_TRUE(f.clock_.WaitForTimers(2));
  EXPECT_EQ(f.dialTimes().size(), 1u);
  f.clock_.Advance(401ms);
  ASSERT_TRUE(f.waitDials(2));
  EXPECT_GE(f.dialTimes()[1], 800ms);
  EXPECT_LE(f.dialTimes()[1], 1200ms);
}

// A path that forwards nothing (no frame, no pong) is noticed within three heartbeat intervals:
// the connection is closed and dialled again. One that answers the pings stays.
TEST(WsLoopTest, ASilentConnectionIsClosedAndRedialled) {
  for (bool answers : {false, true}) {
    logWatch log;
    config::Config cfg = loopFixture::baseConfig();
    cfg.ServerHeartbeatInterval = 10s;
    loopFixture f(cfg);
    auto a = std::make_shared<fakeConn>(f.clock_);
    a->answerPings(answers);
    auto b = std::make_shared<fakeConn>(f.clock_);
    b->answerPings(true);
    f.queue(a);
    f.queue(b);
    f.start();
    ASSERT_TRUE(a->waitFrames(1));
    f.advance(60, 2);  // the retry task and a heartbeat task
    if (answers) {
      EXPECT_THAT(f.dialSeconds(), ElementsAre(0)) << log.text();
      EXPECT_EQ(a->closes(), 0);
      EXPECT_EQ(a->pings(), 7);  // one with every heartbeat
      EXPECT_THAT(log.text(), Not(HasSubstr("silent")));
      continue;
    }
    ASSERT_TRUE(b->waitFrames(1));
    EXPECT_THAT(f.dialSeconds(), ElementsAre(0, 30)) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("ws connection silent for 30s; closing"));
    EXPECT_GE(a->closes(), 1);
    EXPECT_EQ(a->pings(), 3);
  }
}

TEST(WsLoopTest, ShortConnectionsBackOffAndLongOnesRedialAtOnce) {
  logWatch log;
  loopFixture f;
  auto a = std::make_shared<fakeConn>(f.clock_);
  auto b = std::make_shared<fakeConn>(f.clock_);
  auto c = std::make_shared<fakeConn>(f.clock_);
  f.queue(a);
  f.queue(b);
  f.queue(c);
  f.start();
  ASSERT_TRUE(a->waitFrames(1));  // the first heartbeat
  f.advance(10);
  a->serverClose();
  ASSERT_TRUE(log.waitFor(
      "ws disconnected before stable interval, reconnecting executorId=exec-1 retryIn=1s"));
  f.advance(1);
  ASSERT_TRUE(b->waitFrames(1));
  f.advance(31);
  b->serverClose();
  ASSERT_TRUE(c->waitFrames(1));
  EXPECT_THAT(log.text(), HasSubstr("ws disconnected, reconnecting executorId=exec-1"));
  c->serverClose();
  // The back-off was reset by the long connection.
  ASSERT_TRUE(log.waitFor("retryIn=1s", 2));
  f.advance(1);
  ASSERT_TRUE(f.waitDials(4));
  EXPECT_THAT(f.dialSeconds(), ElementsAre(0, 11, 42, 43));
  EXPECT_GE(a->closes(), 1);
}

TEST(WsLoopTest, FailedReplayWriteBacksOff) {
  logWatch log;
  loopFixture f;
  ASSERT_TRUE(f.store_->Put(4, 1, websocket::ResultFrame(4, true, "ok", "")));
  auto broken = std::make_shared<fakeConn>(f.clock_, /*fail_writes=*/true);
  auto good = std::make_shared<fakeConn>(f.clock_);
  f.queue(broken);
  f.queue(good);
  f.start();
  ASSERT_TRUE(
      log.waitFor("ws pending result retry: dispatchId=4: write: broken pipe (retry in 1s)"));
  EXPECT_GE(broken->closes(), 1);
  f.advance(1);
  ASSERT_TRUE(good->waitFrames(2));
  EXPECT_THAT(f.dialSeconds(), ElementsAre(0, 1));
  EXPECT_EQ(good->frames()[0]["dispatchId"], 4);
  EXPECT_EQ(good->frames()[1]["type"], "HEARTBEAT");
}

TEST(WsLoopTest, ReplacedConnectionStopsTheDaemonWithoutRedial) {
  logWatch log;
  loopFixture f;
  auto a = std::make_shared<fakeConn>(f.clock_);
  f.queue(a);
  f.queue(std::make_shared<fakeConn>(f.clock_));
  f.start();
  ASSERT_TRUE(a->waitFrames(1));
  a->serverClose(websocket::kCloseExecutorReplaced);
  ASSERT_TRUE(f.waitReturned());
  EXPECT_TRUE(f.stopped_);
  EXPECT_THAT(f.dialSeconds(), ElementsAre(0));
  EXPECT_THAT(log.text(),
              HasSubstr("ws executor connection replaced; stopping runtime executorId=exec-1"));
}

TEST(WsLoopTest, ReplayThenHeartbeatsEvery15Seconds) {
  config::Config cfg = loopFixture::baseConfig();
  cfg.ServerHeartbeatInterval = Duration::zero();
  loopFixture f(cfg);
  ASSERT_TRUE(f.store_->Put(9, 1, websocket::PausedFrame(9, 2, "ab")));
  ASSERT_TRUE(f.store_->Put(3, 1, websocket::ResultFrame(3, false, "", "boom")));
  std::vector<slots::ReservationPtr> held;
  for (const char* id : {"9", "10", "conversation:5"}) {
    auto r = f.pool_->TryReserve(id);
    ASSERT_TRUE(r);
    held.push_back(r->Reservation);
  }
  auto a = std::make_shared<fakeConn>(f.clock_);
  f.queue(a);
  f.start();
  ASSERT_TRUE(a->waitFrames(3));
  f.advance(15, 2);  // retry task and heartbeat task
  ASSERT_TRUE(a->waitFrames(4));
  auto frames = a->frames();
  EXPECT_EQ(frames[0]["dispatchId"], 3);
  EXPECT_EQ(frames[1]["dispatchId"], 9);
  EXPECT_EQ(frames[2], json::Value::parse(R"({"type":"HEARTBEAT","maxConcurrentDispatches":3,
      "runningDispatchIds":[10,9],"runningConversationTurnIds":[],
      "protocolFeatures":["WORKITEM_WORKSPACE_CLEANUP"]})"));
  EXPECT_EQ(frames[3]["type"], "HEARTBEAT");
  auto times = a->times();
  EXPECT_EQ(times[3] - times[2], 15s);
  for (auto& r : held) r->Release();
}

TEST(WsLoopTest, EmptyPoolHeartbeatAndAdaptiveRefresh) {
  config::Config cfg = loopFixture::baseConfig();
  cfg.AdaptiveConcurrency = true;
  cfg.MaxConcurrentDispatches = 16;
  loopFixture f(cfg);
  auto a = std::make_shared<fakeConn>(f.clock_);
  f.queue(a);
  f.start();
  ASSERT_TRUE(a->waitFrames(1));
  EXPECT_EQ(a->frames()[0], json::Value::parse(R"({"type":"HEARTBEAT","maxConcurrentDispatches":10,
      "runningDispatchIds":[],"runningConversationTurnIds":[],
      "protocolFeatures":["WORKITEM_WORKSPACE_CLEANUP"]})"));
}

TEST(WsLoopTest, StoredOutcomesAreRetriedEvery30Seconds) {
  loopFixture f;
  auto a = std::make_shared<fakeConn>(f.clock_);
  f.queue(a);
  f.start();
  ASSERT_TRUE(a->waitFrames(1));
  ASSERT_TRUE(f.store_->Put(6, 1, websocket::ResultFrame(6, true, "", "")));
  f.advance(29);
  EXPECT_EQ(a->frames().size(), 1u);  // the heartbeat
  f.advance(1);
  ASSERT_TRUE(a->waitFrames(2));
  EXPECT_EQ(a->frames()[1]["dispatchId"], 6);
  EXPECT_EQ(a->times()[1] - f.t0_, 30s);
}

// An acknowledgement names the dispatch only. Attempt 1's outcome goes out, attempt 2's is stored
// (its write still to come), and then attempt 1's acknowledgement arrives: attempt 2's record
// stays, goes out with the next retry, and its own acknowledgement deletes it.
TEST(WsLoopTest, LateAcknowledgementKeepsANewerAttemptsOutcome) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outputs;  // the summary of every TASK_RESULT the server read
  bool ackFirst = false;
  testkit::FakeWsServer server([&](testkit::FakeWsSession& s) {
    // Reads until the next TASK_RESULT; false when the connection ended first.
    auto nextResult = [&] {
      while (auto m = s.Read()) {
        auto v = json::ParseStrict(*m);
        if (!v || v->value("type", "") != "TASK_RESULT") continue;
        std::lock_guard lock(mu);
        outputs.push_back(v->value("resultSummary", ""));
        cv.notify_all();
        return true;
      }
      return false;
    };
    const std::string ack = R"({"type":"TASK_RESULT_ACK","dispatchId":9,"accepted":true})";
    if (!nextResult()) return;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kGuard, [&] { return ackFirst; })) return;
    }
    s.Send(ack);  // late: attempt 2's outcome is stored by now
    if (!nextResult()) return;
    s.Send(ack);
    while (s.Read()) {
    }
  });

  logWatch log;
  config::Config cfg = loopFixture::baseConfig();
  cfg.ServerWSURL = server.Url();
  FakeClock clock;
  auto store = std::make_shared<resultoutbox::Store>("");
  auto sender = std::make_shared<taskResultSender>(store);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, c = ctx] {
    wsLoopDeps deps;
    deps.Sender = sender;
    deps.Clock = &clock;
    runWsLoop(c, cfg, std::move(deps));
  });
  base::ScopeGuard stop([&cancel] { cancel(); });

  ASSERT_TRUE(log.waitFor("ws connected executorId=exec-1"));
  ASSERT_TRUE(sender->send(9, 1, websocket::ResultFrame(9, true, "attempt 1", "")));
  ASSERT_TRUE(waitUntil(mu, cv, [&] { return outputs.size() == 1; }));
  ASSERT_TRUE(store->Put(9, 2, websocket::ResultFrame(9, true, "attempt 2", "")));
  {
    std::lock_guard lock(mu);
    ackFirst = true;
    cv.notify_all();
  }
  ASSERT_TRUE(log.waitFor("ws result ack dispatchId=9 answers an earlier frame"));
  auto kept = store->Get(9);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Attempt, 2);

  // The retry task (its timer and the heartbeat's armed) sends it again.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(kWsRetryInterval);
  ASSERT_TRUE(log.waitFor("ws result acknowledged dispatchId=9"));
  // An acknowledgement read while its frame is still being written is logged at once; the write
  // deletes the record when it returns, a moment later.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (store->Has(9).value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(store->Has(9).value());
  std::lock_guard lock(mu);
  EXPECT_THAT(outputs, ElementsAre("attempt 1", "attempt 2"));
}

// serveWsConn over one attached fake connection, reading what the test pushed.
struct serveFixture {
  FakeClock clock;
  std::shared_ptr<resultoutbox::Store> store = std::make_shared<resultoutbox::Store>("");
  std::shared_ptr<taskResultSender> sender = std::make_shared<taskResultSender>(store);
  std::shared_ptr<fakeConn> conn = std::make_shared<fakeConn>(clock);
  wsLoopDeps deps;
  wsSessionInfo session;

  serveFixture() {
    deps.Sender = sender;
    deps.Clock = &clock;
    session.Cfg = loopFixture::baseConfig();
  }
  void serve(const std::vector<std::string>& frames) {
    auto [gen, err] = sender->attach(conn, [c = conn] { (void)c->Close(); });
    ASSERT_TRUE(err);
    for (const auto& f : frames) conn->push(f);
    std::jthread closer([&] {
      conn->waitDrained();
      conn->serverClose();
    });
    serveWsConn(Context::Background(), deps, session, conn, gen);
  }
};

TEST(ServeWsConnTest, FramesByTypeJunkIsDroppedAndHandlerFaultsAreContained) {
  serveFixture f;
  ASSERT_TRUE(f.store->Put(5, 1, websocket::ResultFrame(5, true, "", "")));
  ASSERT_TRUE(f.store->Put(6, 1, websocket::ResultFrame(6, true, "", "")));
  ASSERT_TRUE(f.store->Put(7, 1, websocket::ResultFrame(7, true, "", "")));
  int seen = 0;
  f.deps.Handlers["BOOM"] = [](const wsConnScope&, const wsFrame&) {
    throw std::runtime_error("boom");
  };
  f.deps.Handlers["SEEN"] = [&](const wsConnScope& scope, const wsFrame& frame) {
    ++seen;
    EXPECT_EQ(scope.Conn, f.conn);
    EXPECT_EQ(scope.Session->Provider, "");
    EXPECT_EQ(frame.Type, "SEEN");
    EXPECT_EQ(frame.Value, json::Value::parse(R"({"type":"SEEN","n":1})"));
    EXPECT_EQ(frame.Size, 21u);
  };
  base::log::ScopedCapture log;
  f.serve({"not json", "[1]", R"({"dispatchId":1})", R"({"type":5})", R"({"type":"BOOM"})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":"5"})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":5})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":6,"accepted":false})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":77,"accepted":true})",
           R"({"type":"SEEN","n":1})"});
  EXPECT_EQ(seen, 1);
  const std::string t = log.Text();
  EXPECT_THAT(t, Not(HasSubstr("ws frame received type=not")));
  EXPECT_THAT(t, HasSubstr("ws frame received type= size=16"));
  EXPECT_THAT(t, HasSubstr("ws frame handler type=BOOM: boom"));
  EXPECT_THAT(t, HasSubstr("ws result ack decode: "));
  EXPECT_THAT(t, HasSubstr("ws result acknowledged dispatchId=5"));
  EXPECT_THAT(
      t, HasSubstr("ws result terminally rejected dispatchId=6; durable outbox record deleted"));
  EXPECT_THAT(t, HasSubstr("ws result acknowledged dispatchId=77"));
  EXPECT_THAT(t, HasSubstr("ws read: websocket: close 1000"));
  auto left = f.store->List();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].DispatchID, 7);
  // Detached at the end: nothing more is written on this connection.
  EXPECT_FALSE(f.sender->SendJSON(json::Value::object()));
}

TEST(ServeWsConnTest, FailedFirstHeartbeatEndsTheConnection) {
  serveFixture f;
  f.conn = std::make_shared<fakeConn>(f.clock, /*fail_writes=*/true);
  auto [gen, err] = f.sender->attach(f.conn, [c = f.conn] { (void)c->Close(); });
  ASSERT_TRUE(err);
  serveWsConn(Context::Background(), f.deps, f.session, f.conn, gen);
  EXPECT_GE(f.conn->closes(), 1);
  EXPECT_FALSE(f.sender->SendJSON(json::Value::object()));
}

TEST(SleepCtxTest, CancelledAtOnceAndWholeDurationOnTheFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(sleepCtx(ctx, 1h, clock));
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto running = Context::Background();
  auto done = std::async(std::launch::async, [&] { return sleepCtx(running, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(done.get());

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto cut = std::async(std::launch::async, [&] { return sleepCtx(ctx2, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel2();
  EXPECT_FALSE(cut.get());
}

TEST(RefreshAdaptiveCapacityTest, Table) {
  const struct {
    bool adaptive;
    int64_t configured;
    int64_t want;
  } cases[] = {{true, 16, 10}, {true, 0, 1}, {true, 4, 4}, {true, 3, 3}, {false, 16, 3}};
  for (const auto& c : cases) {
    auto pool = *slots::Pool::NewPool(3);
    config::Config cfg;
    cfg.AdaptiveConcurrency = c.adaptive;
    cfg.MaxConcurrentDispatches = c.configured;
    base::log::ScopedCapture log;
    refreshAdaptiveCapacity(pool.get(), cfg);
    EXPECT_EQ(pool->Limit(), c.want) << c.configured;
    if (c.want != 3) {
      EXPECT_THAT(log.Text(),
                  HasSubstr(fmt::format(
                      "runtime capacity updated previous=3 effective={} configuredMax={} inUse=0",
                      c.want, c.configured)));
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
  refreshAdaptiveCapacity(nullptr, config::Config{});  // no pool: nothing
}

TEST(RunningDispatchIDsTest, NumericSlotsInTextOrder) {
  EXPECT_TRUE(runningDispatchIDs(nullptr).empty());
  auto pool = *slots::Pool::NewPool(5);
  std::vector<slots::ReservationPtr> held;
  for (const char* id : {"9", "10", "conversation:5", "x1"})
    held.push_back(pool->TryReserve(id)->Reservation);
  EXPECT_THAT(runningDispatchIDs(pool.get()), ElementsAre(10, 9));
}

}  // namespace
}  // namespace qv::daemon::serversession
