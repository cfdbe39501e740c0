/*
 * Drives RunWsLoop and ServeWsConn with scripted connections and a fake clock, then checks dial
 * times, written frames, log text and what is left in the outbox. LoopFixture runs the whole loop
 * on a thread with a dialer that hands out queued FakeConn objects; ServeFixture serves a single
 * attached one; one test goes through the real dialer to a test WebSocket server. Tests wait for
 * frames, dials, log lines or armed timers before they move the clock, because a timer armed after
 * the move would fire late. The last tests call the small helpers directly.
 */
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

// Returns the last value of pred, so false means the guard time ran out. pred runs with mu held:
// it must not lock mu again, and the state it reads has to be changed under the same mutex with a
// notify on cv, or the wait sleeps through the change.
template <class Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kGuard, pred);
}

// Log lines as they come, so a test can wait for the loop to reach a point it logs.
class LogWatch {
 public:
  // The print writer is global to the logger, so it is swapped here and put back by the
  // destructor. Tests declare the watch before the fixture: the fixture is then destroyed first
  // and its loop has ended before this writer goes away.
  LogWatch() {
    previous_ = base::log::SetPrintWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
      cv_.notify_all();
    });
  }
  ~LogWatch() { base::log::SetPrintWriter(previous_); }
  // Waits until `what` has been logged `times` times in all.
  bool WaitFor(std::string_view what, int times = 1) {
    // Counts over everything logged so far, not from the moment of the call. To wait for a second
    // occurrence of a line that is already there, pass times = 2.
    return WaitUntil(mu_, cv_, [&] { return Count(what) >= times; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Takes no lock, because WaitFor calls it as a predicate with mu_ already held and a second lock
  // would deadlock. Any other caller has to hold mu_ itself.
  int Count(std::string_view what) const {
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
class FakeConn final : public WsConnection {
 public:
  explicit FakeConn(base::Clock& clock, bool fail_writes = false)
      : clock_(clock), fail_writes_(fail_writes) {}

  Result<std::string> ReadFrame() override {
    std::unique_lock lock(mu_);
    // Frames come before the end: whatever was pushed ahead of a close is still handed out, and
    // only an empty queue gives the read error.
    cv_.wait(lock, [&] { return !pushed_frames_.empty() || ended_; });
    if (!pushed_frames_.empty()) {
      std::string f = std::move(pushed_frames_.front());
      pushed_frames_.pop_front();
      cv_.notify_all();  // WaitDrained may be waiting for the last one
      return f;
    }
    // A code set by ServerClose gives a CloseError, as from a server that closed. Code 0 means our
    // own side called Close, which gives a plain error.
    if (close_code_ != 0)
      return Fail(Error::Of(std::make_shared<websocket::CloseError>(close_code_, "")));
    return Fail(Error::New("use of closed network connection"));
  }
  Status SendJSON(const json::Value& frame) override {
    std::lock_guard lock(mu_);
    if (fail_writes_ || ended_) return Fail(Error::New("write: broken pipe"));
    // Frame and time are appended under one lock, so Frames()[i] was written at Times()[i].
    written_frames_.push_back(frame);
    times_.push_back(clock_.Now());
    cv_.notify_all();
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Counts each call, also repeated ones. The session may close a connection more than once,
    // which is why tests expect at least one close and not exactly one.
    ++closes_;
    cv_.notify_all();
    return Ok();
  }
  bool ExecutorReplaced() const override {
    std::lock_guard lock(mu_);
    return close_code_ == websocket::kCloseExecutorReplaced;
  }
  // A ping is answered (its pong arrives) unless the path is black-holed.
  Status Ping() override {
    std::lock_guard lock(mu_);
    ++pings_;
    // Only answered pings raise the count; frames given to Push do not. With answers off the count
    // stays at 0, which is how a dead path looks to the session.
    if (answers_pings_) ++arrivals_;
    return Ok();
  }
  uint64_t Arrivals() const override {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  void AnswerPings(bool yes) {
    std::lock_guard lock(mu_);
    answers_pings_ = yes;
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

  void Push(std::string frame) {
    std::lock_guard lock(mu_);
    pushed_frames_.push_back(std::move(frame));
    cv_.notify_all();
  }
  void ServerClose(int code = 1000) {
    std::lock_guard lock(mu_);
    close_code_ = code;
    ended_ = true;
    cv_.notify_all();
  }
  bool WaitFrames(size_t n) {
    return WaitUntil(mu_, cv_, [&] { return written_frames_.size() >= n; });
  }
  // Waits until every pushed frame has been read.
  bool WaitDrained() {
    // True as soon as the last frame has been taken off the queue, which can be before its handler
    // has run.
    return WaitUntil(mu_, cv_, [&] { return pushed_frames_.empty(); });
  }
  std::vector<json::Value> Frames() {
    std::lock_guard lock(mu_);
    return written_frames_;
  }
  std::vector<TimePoint> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  base::Clock& clock_;
  const bool fail_writes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pushed_frames_;
  std::vector<json::Value> written_frames_;
  std::vector<TimePoint> times_;
  bool ended_ = false;
  int close_code_ = 0;
  int closes_ = 0;
  int pings_ = 0;
  bool answers_pings_ = false;
  uint64_t arrivals_ = 0;
};

// The loop under test, with a fake clock and a dialer that hands out the test's connections (a
// refused dial when none is queued).
class LoopFixture {
 public:
  // The pool starts with a limit of 3, the number the heartbeat tests expect as
  // maxConcurrentDispatches. Store is kept beside Sender so that a test can put a record in
  // without sending it.
  explicit LoopFixture(config::Config cfg = BaseConfig()) : Cfg(std::move(cfg)) {
    Pool = *slots::Pool::NewPool(3);
    Store = std::make_shared<resultoutbox::Store>("");
    Sender = std::make_shared<TaskResultSender>(Store);
  }
  // The cancel must come before the join: the loop ends only through its context, so joining first
  // would wait forever. Joining here also ends the loop while the clock, mutex and queue it uses
  // still exist. A fixture that was not started has nothing to join.
  ~LoopFixture() {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  static config::Config BaseConfig() {
    config::Config cfg;
    // The fake dialer ignores this address; it only shows up in the log texts.
    cfg.ServerWSURL = "ws://127.0.0.1:1";
    cfg.ExecutorID = "exec-1";
    cfg.ServerHeartbeatInterval = 1h;  // out of the way unless a test is about heartbeats
    return cfg;
  }

  void Queue(std::shared_ptr<FakeConn> c) {
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(c));
  }
  void Start() {
    WsLoopDeps deps;
    // Stands in for the daemon's stop function: it records the call and ends the context the loop
    // runs under.
    deps.Stop = [this] {
      Stopped = true;
      cancel_();
    };
    deps.Pool = Pool;
    deps.Sender = Sender;
    deps.Clock = &Clock;
    deps.Jitter = Jitter;
    deps.Dial = [this](const Context&, const config::Config&,
                       int64_t) -> Result<std::shared_ptr<WsConnection>> {
      std::lock_guard lock(mu_);
      // The dial is recorded before its outcome is chosen, so refused dials count in DialTimes and
      // DialSeconds as well. WaitDials therefore says that a dial was made, not that a connection
      // is attached; for that, tests wait for a first frame.
      dials_.push_back(Clock.Now());
      cv_.notify_all();
      if (conns_.empty()) return Fail(Error::New("dial tcp 127.0.0.1:1: connection refused"));
      auto c = conns_.front();
      conns_.pop_front();
      return std::shared_ptr<WsConnection>(c);
    };
    // The lambda is mutable so that the captured deps can be moved on into RunWsLoop. returned_ is
    // set after the call, which lets WaitReturned tell a loop that ended from one that is only
    // waiting.
    loop_ = std::jthread([this, deps = std::move(deps)]() mutable {
      RunWsLoop(ctx_, Cfg, std::move(deps));
      std::lock_guard lock(mu_);
      returned_ = true;
      cv_.notify_all();
    });
  }
  bool WaitDials(size_t n) {
    return WaitUntil(mu_, cv_, [&] { return dials_.size() >= n; });
  }
  bool WaitReturned() {
    return WaitUntil(mu_, cv_, [&] { return returned_; });
  }
  std::vector<Duration> DialTimes() {
    std::lock_guard lock(mu_);
    std::vector<Duration> out;
    for (auto t : dials_) out.push_back(t - T0);
    return out;
  }
  std::vector<int64_t> DialSeconds() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto t : dials_)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - T0).count());
    return out;
  }
  // Moves the fake time by whole seconds, each step only once the loop and the retry task have
  // armed their timers again (so every wake-up happens at its exact second).
  void Advance(int seconds, size_t timers = 2) {
    // The two timers are the retry task's and either a back-off wait or the heartbeat of the open
    // connection. Moving in one jump instead would let a wait that starts halfway count from the
    // end of the jump.
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(Clock.WaitForTimers(timers));
      Clock.Advance(1s);
    }
    // The last step needs the same wait: once both timers are armed again, the work woken by that
    // second is done and the test may look at its results.
    ASSERT_TRUE(Clock.WaitForTimers(timers));
  }

  FakeClock Clock;
  // Has to stay below Clock, since members are initialised in the order of their declaration. Dial
  // times are given relative to this moment.
  const TimePoint T0 = Clock.Now();
  config::Config Cfg;
  std::shared_ptr<slots::Pool> Pool;
  std::shared_ptr<resultoutbox::Store> Store;
  std::shared_ptr<TaskResultSender> Sender;
  std::atomic<bool> Stopped{false};
  // Back-off waits without jitter unless a test sets its own.
  std::function<double()> Jitter = [] { return 0.0; };

 private:
  std::pair<Context, CancelFunc> ctx_pair_ = Context::WithCancel(Context::Background());
  Context ctx_ = ctx_pair_.first;
  CancelFunc cancel_ = ctx_pair_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FakeConn>> conns_;
  std::vector<TimePoint> dials_;
  bool returned_ = false;
  std::jthread loop_;
};

TEST(WsLoopTest, RefusedDialsBackOffUpTo30Seconds) {
  LogWatch log;
  LoopFixture f;
  f.Start();
  ASSERT_TRUE(f.WaitDials(1));
  // The sum is 91 s, one term for each wait. The sixth wait would double to 32 s but is cut to 30,
  // so the dials fall at 0, 1, 3, 7, 15, 31, 61 and 91.
  f.Advance(1 + 2 + 4 + 8 + 16 + 30 + 30);
  ASSERT_TRUE(f.WaitDials(8));
  EXPECT_THAT(f.DialSeconds(), ElementsAre(0, 1, 3, 7, 15, 31, 61, 91));
  EXPECT_THAT(log.Text(), HasSubstr("ws connecting url=ws://127.0.0.1:1 executorId=exec-1"));
  EXPECT_THAT(log.Text(),
              HasSubstr("ws dial: dial tcp 127.0.0.1:1: connection refused (retry in 1s)"));
  EXPECT_THAT(log.Text(), HasSubstr("(retry in 30s)"));
  // A retry pass with nothing connected is no news.
  EXPECT_THAT(log.Text(), Not(HasSubstr("ws pending result retry")));
}

// Each wait is the step of the schedule moved by up to 20% either way, never above the cap.
TEST(WsLoopTest, BackOffWaitsCarryJitter) {
  // Failure 3 has a step of 4 s, and jitter 0.5 adds 0.5 * 20% = 10%, giving 4.4 s. Failure 6
  // shows that the cap works twice: the step is cut from 32 s to 30 before jitter -1 makes it 24,
  // and jitter 1 would give 36, cut to 30 again. Jitter 7 and -7 are clamped to 1 and -1.
  const struct {
    int Failure;
    double Jitter;
    Duration Want;
  } cases[] = {{1, 0, 1s},   {1, 1, 1200ms}, {1, -1, 800ms}, {3, 0.5, 4400ms}, {5, 1, 19200ms},
               {6, -1, 24s}, {6, 1, 30s},    {1, 7, 1200ms}, {1, -7, 800ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(WsReconnectWait(c.Failure, c.Jitter), c.Want) << c.Failure << " " << c.Jitter;
  }

  LogWatch log;
  LoopFixture f;
  f.Jitter = [] { return 1.0; };
  f.Start();
  ASSERT_TRUE(f.WaitDials(1));
  // Each wait is crossed in two moves, stopping 1 ms short first. A loop that woke too early would
  // dial at that stop, and the exact times below would not match.
  for (Duration step : {1200ms, 2400ms}) {
    ASSERT_TRUE(f.Clock.WaitForTimers(2));
    f.Clock.Advance(step - 1ms);
    ASSERT_TRUE(f.Clock.WaitForTimers(2));
    f.Clock.Advance(1ms);
  }
  ASSERT_TRUE(f.WaitDials(3));
  EXPECT_THAT(f.DialTimes(), ElementsAre(0s, 1200ms, 3600ms));
  EXPECT_THAT(log.Text(), HasSubstr("(retry in 1.2s)"));
  EXPECT_THAT(log.Text(), HasSubstr("(retry in 2.4s)"));
}

// Without a source of its own the loop draws each wait at random, within the bounds.
TEST(WsLoopTest, RandomJitterStaysWithinItsBounds) {
  LoopFixture f;
  f.Jitter = nullptr;
  f.Start();
  ASSERT_TRUE(f.WaitDials(1));
  ASSERT_TRUE(f.Clock.WaitForTimers(2));
  // The first step is 1 s, so the wait lies between 800 and 1200 ms. At 799 ms no second dial may
  // have happened; another 401 ms reach the upper bound, by which the timer must have fired
  // whatever was drawn.
  f.Clock.Advance(799ms);
  ASSERT_TRUE(f.Clock.WaitForTimers(2));
  EXPECT_EQ(f.DialTimes().size(), 1u);
  f.Clock.Advance(401ms);
  ASSERT_TRUE(f.WaitDials(2));
  EXPECT_GE(f.DialTimes()[1], 800ms);
  EXPECT_LE(f.DialTimes()[1], 1200ms);
}

// A path that forwards nothing (no frame, no pong) is noticed within three heartbeat intervals:
// the connection is closed and dialled again. One that answers the pings stays.
TEST(WsLoopTest, ASilentConnectionIsClosedAndRedialled) {
  for (bool answers : {false, true}) {
    LogWatch log;
    config::Config cfg = LoopFixture::BaseConfig();
    cfg.ServerHeartbeatInterval = 10s;
    LoopFixture f(cfg);
    auto a = std::make_shared<FakeConn>(f.Clock);
    a->AnswerPings(answers);
    auto b = std::make_shared<FakeConn>(f.Clock);
    b->AnswerPings(true);
    f.Queue(a);
    f.Queue(b);
    f.Start();
    ASSERT_TRUE(a->WaitFrames(1));
    f.Advance(60, 2);  // the retry task and a heartbeat task
    if (answers) {
      EXPECT_THAT(f.DialSeconds(), ElementsAre(0)) << log.Text();
      EXPECT_EQ(a->Closes(), 0);
      // Heartbeats at 0, 10, 20, 30, 40, 50 and 60 s.
      EXPECT_EQ(a->Pings(), 7);  // one with every heartbeat
      EXPECT_THAT(log.Text(), Not(HasSubstr("silent")));
      continue;
    }
    ASSERT_TRUE(b->WaitFrames(1));
    // The silent connection pings at 0, 10 and 20 s and is closed at 30 s, three intervals of 10
    // s. It has then lived exactly the stable interval, so the redial follows at once, without a
    // back-off second.
    EXPECT_THAT(f.DialSeconds(), ElementsAre(0, 30)) << log.Text();
    EXPECT_THAT(log.Text(), HasSubstr("ws connection silent for 30s; closing"));
    EXPECT_GE(a->Closes(), 1);
    EXPECT_EQ(a->Pings(), 3);
  }
}

TEST(WsLoopTest, ShortConnectionsBackOffAndLongOnesRedialAtOnce) {
  LogWatch log;
  LoopFixture f;
  auto a = std::make_shared<FakeConn>(f.Clock);
  auto b = std::make_shared<FakeConn>(f.Clock);
  auto c = std::make_shared<FakeConn>(f.Clock);
  f.Queue(a);
  f.Queue(b);
  f.Queue(c);
  f.Start();
  ASSERT_TRUE(a->WaitFrames(1));  // the first heartbeat
  f.Advance(10);
  a->ServerClose();
  ASSERT_TRUE(log.WaitFor(
      "ws disconnected before stable interval, reconnecting executorId=exec-1 retryIn=1s"));
  f.Advance(1);
  ASSERT_TRUE(b->WaitFrames(1));
  f.Advance(31);
  b->ServerClose();
  ASSERT_TRUE(c->WaitFrames(1));
  EXPECT_THAT(log.Text(), HasSubstr("ws disconnected, reconnecting executorId=exec-1"));
  c->ServerClose();
  // The back-off was reset by the long connection.
  ASSERT_TRUE(log.WaitFor("retryIn=1s", 2));
  f.Advance(1);
  ASSERT_TRUE(f.WaitDials(4));
  // The first connection lived 10 s, so its redial waits 1 s: 11. The second lived from 11 to 42,
  // 31 s, and is replaced at once. The third ends at 42 with age 0; its wait is 1 s again and not
  // 2, which gives 43, a dial refused because the queue is empty.
  EXPECT_THAT(f.DialSeconds(), ElementsAre(0, 11, 42, 43));
  EXPECT_GE(a->Closes(), 1);
}

TEST(WsLoopTest, FailedReplayWriteBacksOff) {
  LogWatch log;
  LoopFixture f;
  // Stored before the loop starts, so the replay on attaching is the first write and meets the
  // broken connection. The record survives that failure and is the first frame on the next one.
  ASSERT_TRUE(f.Store->Put(4, 1, websocket::ResultFrame(4, true, "ok", "")));
  auto broken = std::make_shared<FakeConn>(f.Clock, /*fail_writes=*/true);
  auto good = std::make_shared<FakeConn>(f.Clock);
  f.Queue(broken);
  f.Queue(good);
  f.Start();
  ASSERT_TRUE(
      log.WaitFor("ws pending result retry: dispatchId=4: write: broken pipe (retry in 1s)"));
  EXPECT_GE(broken->Closes(), 1);
  f.Advance(1);
  ASSERT_TRUE(good->WaitFrames(2));
  EXPECT_THAT(f.DialSeconds(), ElementsAre(0, 1));
  EXPECT_EQ(good->Frames()[0]["dispatchId"], 4);
  EXPECT_EQ(good->Frames()[1]["type"], "HEARTBEAT");
}

TEST(WsLoopTest, ReplacedConnectionStopsTheDaemonWithoutRedial) {
  LogWatch log;
  LoopFixture f;
  auto a = std::make_shared<FakeConn>(f.Clock);
  f.Queue(a);
  // A second connection is ready, so a loop that wrongly redialled would show up as another dial
  // time.
  f.Queue(std::make_shared<FakeConn>(f.Clock));
  f.Start();
  ASSERT_TRUE(a->WaitFrames(1));
  a->ServerClose(websocket::kCloseExecutorReplaced);
  ASSERT_TRUE(f.WaitReturned());
  EXPECT_TRUE(f.Stopped);
  EXPECT_THAT(f.DialSeconds(), ElementsAre(0));
  EXPECT_THAT(log.Text(),
              HasSubstr("ws executor connection replaced; stopping runtime executorId=exec-1"));
}

TEST(WsLoopTest, ReplayThenHeartbeatsEvery15Seconds) {
  config::Config cfg = LoopFixture::BaseConfig();
  // Zero means not configured, for which the session uses its default of 15 s.
  cfg.ServerHeartbeatInterval = Duration::zero();
  LoopFixture f(cfg);
  // Dispatch 9 is stored before dispatch 3, yet 3 is expected first: the replay does not follow
  // the order of storing.
  ASSERT_TRUE(f.Store->Put(9, 1, websocket::PausedFrame(9, 2, "ab")));
  ASSERT_TRUE(f.Store->Put(3, 1, websocket::ResultFrame(3, false, "", "boom")));
  std::vector<slots::ReservationPtr> held;
  for (const char* id : {"9", "10", "conversation:5"}) {
    auto r = f.Pool->TryReserve(id);
    ASSERT_TRUE(r);
    held.push_back(r->Reservation);
  }
  auto a = std::make_shared<FakeConn>(f.Clock);
  f.Queue(a);
  f.Start();
  ASSERT_TRUE(a->WaitFrames(3));
  f.Advance(15, 2);  // retry task and heartbeat task
  ASSERT_TRUE(a->WaitFrames(4));
  auto frames = a->Frames();
  EXPECT_EQ(frames[0]["dispatchId"], 3);
  EXPECT_EQ(frames[1]["dispatchId"], 9);
  // The slot ids come in text order, so 10 stands before 9, and the slot "conversation:5" is left
  // out because it is no number. All three slots are taken, but the announced maximum is the
  // pool's limit.
  EXPECT_EQ(frames[2], json::Value::parse(R"({"type":"HEARTBEAT","maxConcurrentDispatches":3,
      "runningDispatchIds":[10,9],"runningConversationTurnIds":[],
      "protocolFeatures":["WORKITEM_WORKSPACE_CLEANUP"]})"));
  EXPECT_EQ(frames[3]["type"], "HEARTBEAT");
  auto times = a->Times();
  EXPECT_EQ(times[3] - times[2], 15s);
  for (auto& r : held) r->Release();
}

TEST(WsLoopTest, EmptyPoolHeartbeatAndAdaptiveRefresh) {
  config::Config cfg = LoopFixture::BaseConfig();
  cfg.AdaptiveConcurrency = true;
  cfg.MaxConcurrentDispatches = 16;
  LoopFixture f(cfg);
  auto a = std::make_shared<FakeConn>(f.Clock);
  f.Queue(a);
  f.Start();
  ASSERT_TRUE(a->WaitFrames(1));
  // The configured 16 is clamped to 10, and the pool began at 3. Seeing 10 in the first heartbeat
  // shows that the capacity is refreshed before that frame is built.
  EXPECT_EQ(a->Frames()[0], json::Value::parse(R"({"type":"HEARTBEAT","maxConcurrentDispatches":10,
      "runningDispatchIds":[],"runningConversationTurnIds":[],
      "protocolFeatures":["WORKITEM_WORKSPACE_CLEANUP"]})"));
}

TEST(WsLoopTest, StoredOutcomesAreRetriedEvery30Seconds) {
  LoopFixture f;
  auto a = std::make_shared<FakeConn>(f.Clock);
  f.Queue(a);
  f.Start();
  ASSERT_TRUE(a->WaitFrames(1));
  // Put only after the first heartbeat, when the replay on attaching is over, and directly into
  // the store, which writes nothing to the connection. Only the retry task can send it now.
  ASSERT_TRUE(f.Store->Put(6, 1, websocket::ResultFrame(6, true, "", "")));
  f.Advance(29);
  EXPECT_EQ(a->Frames().size(), 1u);  // the heartbeat
  f.Advance(1);
  ASSERT_TRUE(a->WaitFrames(2));
  EXPECT_EQ(a->Frames()[1]["dispatchId"], 6);
  EXPECT_EQ(a->Times()[1] - f.T0, 30s);
}

// An acknowledgement names the dispatch only. Attempt 1's outcome goes out, attempt 2's is stored
// (its write still to come), and then attempt 1's acknowledgement arrives: attempt 2's record
// stays, goes out with the next retry, and its own acknowledgement deletes it.
TEST(WsLoopTest, LateAcknowledgementKeepsANewerAttemptsOutcome) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outputs;  // the summary of every TASK_RESULT the server read
  bool ack_first = false;
  // The mutex, condition variable and outputs are declared above the server because its session
  // callback uses them from another thread.
  testkit::FakeWsServer server([&](testkit::FakeWsSession& s) {
    // Reads until the next TASK_RESULT; false when the connection ended first.
    auto next_result = [&] {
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
    if (!next_result()) return;
    {
      std::unique_lock lock(mu);
      // The time limit frees the server's callback if the test stops early and never sets
      // ack_first.
      if (!cv.wait_for(lock, kGuard, [&] { return ack_first; })) return;
    }
    s.Send(ack);  // late: attempt 2's outcome is stored by now
    if (!next_result()) return;
    s.Send(ack);
    // Goes on reading until the client leaves, so that the script does not end the session while
    // the test is still checking the second acknowledgement.
    while (s.Read()) {
    }
  });

  LogWatch log;
  config::Config cfg = LoopFixture::BaseConfig();
  cfg.ServerWSURL = server.Url();
  FakeClock clock;
  auto store = std::make_shared<resultoutbox::Store>("");
  auto sender = std::make_shared<TaskResultSender>(store);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, c = ctx] {
    WsLoopDeps deps;
    deps.Sender = sender;
    deps.Clock = &clock;
    RunWsLoop(c, cfg, std::move(deps));
  });
  // Declared after the loop thread and so destroyed before it: the context is cancelled first and
  // the thread's joining destructor can finish, also when an assertion leaves the test early.
  base::ScopeGuard stop([&cancel] { cancel(); });

  ASSERT_TRUE(log.WaitFor("ws connected executorId=exec-1"));
  ASSERT_TRUE(sender->Send(9, 1, websocket::ResultFrame(9, true, "attempt 1", "")));
  ASSERT_TRUE(WaitUntil(mu, cv, [&] { return outputs.size() == 1; }));
  // Goes past the sender on purpose: attempt 2 replaces the record without being written, so the
  // last write for dispatch 9 is still that of attempt 1.
  ASSERT_TRUE(store->Put(9, 2, websocket::ResultFrame(9, true, "attempt 2", "")));
  {
    std::lock_guard lock(mu);
    ack_first = true;
    cv.notify_all();
  }
  // This line shows that the acknowledgement has been handled; without the wait, the lookup below
  // could find the record merely because nothing had happened yet.
  ASSERT_TRUE(log.WaitFor("ws result ack dispatchId=9 answers an earlier frame"));
  auto kept = store->Get(9);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Attempt, 2);

  // The retry task (its timer and the heartbeat's armed) sends it again.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // Thirty seconds fire the retry timer but not the heartbeat, which is set to one hour.
  clock.Advance(kWsRetryInterval);
  ASSERT_TRUE(log.WaitFor("ws result acknowledged dispatchId=9"));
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

// ServeWsConn over one attached fake connection, reading what the test pushed.
struct ServeFixture {
  FakeClock Clock;
  std::shared_ptr<resultoutbox::Store> Store = std::make_shared<resultoutbox::Store>("");
  std::shared_ptr<TaskResultSender> Sender = std::make_shared<TaskResultSender>(Store);
  std::shared_ptr<FakeConn> Conn = std::make_shared<FakeConn>(Clock);
  WsLoopDeps Deps;
  WsSessionInfo Session;

  ServeFixture() {
    Deps.Sender = Sender;
    Deps.Clock = &Clock;
    Session.Cfg = LoopFixture::BaseConfig();
  }
  void Serve(const std::vector<std::string>& frames) {
    // Attaching comes first because it yields the generation ServeWsConn needs and replays the
    // stored records. Despite its name, err is true on success.
    auto [gen, err] = Sender->Attach(Conn, [c = Conn] { (void)c->Close(); });
    ASSERT_TRUE(err);
    for (const auto& f : frames) Conn->Push(f);
    // ServeWsConn blocks this thread until a read fails, so another one ends the connection once
    // the frames are taken. The last frame is still handled in full, since the reader meets the
    // close only at its next read.
    std::jthread closer([&] {
      Conn->WaitDrained();
      Conn->ServerClose();
    });
    ServeWsConn(Context::Background(), Deps, Session, Conn, gen);
  }
};

TEST(ServeWsConnTest, FramesByTypeJunkIsDroppedAndHandlerFaultsAreContained) {
  ServeFixture f;
  ASSERT_TRUE(f.Store->Put(5, 1, websocket::ResultFrame(5, true, "", "")));
  ASSERT_TRUE(f.Store->Put(6, 1, websocket::ResultFrame(6, true, "", "")));
  ASSERT_TRUE(f.Store->Put(7, 1, websocket::ResultFrame(7, true, "", "")));
  int seen = 0;
  f.Deps.Handlers["BOOM"] = [](const WsConnScope&, const WsFrame&) {
    throw std::runtime_error("boom");
  };
  f.Deps.Handlers["SEEN"] = [&](const WsConnScope& scope, const WsFrame& frame) {
    ++seen;
    EXPECT_EQ(scope.Conn, f.Conn);
    EXPECT_EQ(scope.Session->Provider, "");
    EXPECT_EQ(frame.Type, "SEEN");
    EXPECT_EQ(frame.Value, json::Value::parse(R"({"type":"SEEN","n":1})"));
    // The size is the length of the raw text in bytes: {"type":"SEEN","n":1} has 21.
    EXPECT_EQ(frame.Size, 21u);
  };
  base::log::ScopedCapture log;
  // SEEN stands last, so its one call proves that the junk, the throwing handler and the
  // undecodable acknowledgement did not end the reading. The id "5" given as text is a decode
  // error and leaves record 5 for the next frame, which counts as accepted although it has no
  // "accepted" field. Id 77 has no record and is acknowledged all the same.
  f.Serve({"not json", "[1]", R"({"dispatchId":1})", R"({"type":5})", R"({"type":"BOOM"})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":"5"})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":5})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":6,"accepted":false})",
           R"({"type":"TASK_RESULT_ACK","dispatchId":77,"accepted":true})",
           R"({"type":"SEEN","n":1})"});
  EXPECT_EQ(seen, 1);
  const std::string t = log.Text();
  EXPECT_THAT(t, Not(HasSubstr("ws frame received type=not")));
  // An object without a type is still logged, with an empty type and its 16 bytes; text that is
  // not JSON gets no such line.
  EXPECT_THAT(t, HasSubstr("ws frame received type= size=16"));
  EXPECT_THAT(t, HasSubstr("ws frame handler type=BOOM: boom"));
  EXPECT_THAT(t, HasSubstr("ws result ack decode: "));
  EXPECT_THAT(t, HasSubstr("ws result acknowledged dispatchId=5"));
  EXPECT_THAT(
      t, HasSubstr("ws result terminally rejected dispatchId=6; durable outbox record deleted"));
  EXPECT_THAT(t, HasSubstr("ws result acknowledged dispatchId=77"));
  EXPECT_THAT(t, HasSubstr("ws read: websocket: close 1000"));
  // Records 5 and 6 were deleted, one accepted and one rejected. Record 7 got no acknowledgement
  // and must remain.
  auto left = f.Store->List();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].DispatchID, 7);
  // Detached at the end: nothing more is written on this connection.
  EXPECT_FALSE(f.Sender->SendJSON(json::Value::object()));
}

TEST(ServeWsConnTest, FailedFirstHeartbeatEndsTheConnection) {
  ServeFixture f;
  // The store is empty, so attaching writes nothing and succeeds even here; the heartbeat is the
  // first write to fail. No frame or close is pushed, so that failure alone must end ServeWsConn.
  f.Conn = std::make_shared<FakeConn>(f.Clock, /*fail_writes=*/true);
  auto [gen, err] = f.Sender->Attach(f.Conn, [c = f.Conn] { (void)c->Close(); });
  ASSERT_TRUE(err);
  ServeWsConn(Context::Background(), f.Deps, f.Session, f.Conn, gen);
  EXPECT_GE(f.Conn->Closes(), 1);
  EXPECT_FALSE(f.Sender->SendJSON(json::Value::object()));
}

TEST(SleepCtxTest, CancelledAtOnceAndWholeDurationOnTheFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(SleepCtx(ctx, 1h, clock));
  // A context that has already ended must not leave a timer behind on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto running = Context::Background();
  // The async policy is needed: a deferred call would not run before get(), and WaitForTimers
  // would find no timer.
  auto done = std::async(std::launch::async, [&] { return SleepCtx(running, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(done.get());

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto cut = std::async(std::launch::async, [&] { return SleepCtx(ctx2, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock does not move here, so only the cancel can end this wait, and the result is false.
  cancel2();
  EXPECT_FALSE(cut.get());
}

TEST(RefreshAdaptiveCapacityTest, Table) {
  const struct {
    // The pool starts at 3. 16 is clamped to 10 and 0 to 1, while the last row leaves the limit
    // alone because adaptive mode is off.
    bool Adaptive;
    int64_t Configured;
    int64_t Want;
  } cases[] = {{true, 16, 10}, {true, 0, 1}, {true, 4, 4}, {true, 3, 3}, {false, 16, 3}};
  for (const auto& c : cases) {
    auto pool = *slots::Pool::NewPool(3);
    config::Config cfg;
    cfg.AdaptiveConcurrency = c.Adaptive;
    cfg.MaxConcurrentDispatches = c.Configured;
    base::log::ScopedCapture log;
    RefreshAdaptiveCapacity(pool.get(), cfg);
    EXPECT_EQ(pool->Limit(), c.Want) << c.Configured;
    // Both rows that stay at 3 must log nothing: one because the limit already matches, the other
    // because the mode is off.
    if (c.Want != 3) {
      EXPECT_THAT(log.Text(),
                  HasSubstr(fmt::format(
                      "runtime capacity updated previous=3 effective={} configuredMax={} inUse=0",
                      c.Want, c.Configured)));
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
  RefreshAdaptiveCapacity(nullptr, config::Config{});  // no pool: nothing
}

TEST(RunningDispatchIDsTest, NumericSlotsInTextOrder) {
  EXPECT_TRUE(RunningDispatchIDs(nullptr).empty());
  auto pool = *slots::Pool::NewPool(5);
  std::vector<slots::ReservationPtr> held;
  // "10" sorts before "9" as text, and "conversation:5" and "x1" are skipped because they are not
  // decimal numbers.
  for (const char* id : {"9", "10", "conversation:5", "x1"})
    held.push_back(pool->TryReserve(id)->Reservation);
  EXPECT_THAT(RunningDispatchIDs(pool.get()), ElementsAre(10, 9));
}

}  // namespace
}  // namespace qv::daemon::serversession
