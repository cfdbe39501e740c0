/*
 * Tests the checkpoint coordinator against a fake HTTP endpoint and a fake clock, so retry and
 * merge waits pass without real delay. The fixture writes a state file; the tests then ask for
 * saves by trigger, flush or close and check the uploads, the receipts and the reported errors.
 * Background work is paced by a handshake: wait until the coordinator has armed its timer, advance
 * the clock, then wait for the answered request. Advancing before the timer exists would leave
 * that timer waiting for time that has already passed.
 */
#include "workflow/engine/checkpoint_coordinator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "base/fs.h"
#include "base/hash.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::workflow::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = base::fs;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;

// A checkpoint endpoint that answers with scripted statuses (200 once the script is used up) and
// echoes a correct receipt for every 200.
class UploadServer {
 public:
  UploadServer() {
    server_.Handle("POST", "/cp", [this](const FakeRequest& req) {
      int status = 200;
      {
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
          status = script_.front();
          script_.pop_front();
        }
      }
      FakeResponse resp = FakeResponse::Text(status, "unavailable");
      if (status == 200) {
        // The receipt repeats the sent sequence number as a JSON number and hashes the received
        // checkpoint bytes. A missing part does not crash the handler: it gives sequence 0 or the
        // hash of empty content.
        const auto* seq = req.Part("checkpointSeq");
        const auto* file = req.Part("checkpoint");
        resp = FakeResponse::Json(
            200, R"({"checkpointSeq":)" + (seq ? seq->Content : "0") + R"(,"sha256":"sha256:)" +
                     base::hash::Sha256Hex(file ? file->Content : "") + "\"}");
      }
      {
        // Counted before the response is returned, so WaitAnswered can wake while the client has
        // yet to read the answer. Tests that need the save itself finished go on to wait for a
        // timer or a flush.
        std::lock_guard lk(mu_);
        ++answered_;
      }
      cv_.notify_all();
      return resp;
    });
  }
  // Replaces what is left of an earlier script rather than adding to it.
  void Script(std::vector<int> statuses) {
    std::lock_guard lk(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  // Waits until n requests have been answered (a guard turns a hang into a failure).
  bool WaitAnswered(int n) {
    std::unique_lock lk(mu_);
    // The count runs from the server's construction and is never reset, so n is a total and not
    // the number of further requests.
    return cv_.wait_for(lk, 60s, [&] { return answered_ >= n; });
  }
  int Count() const { return server_.Count("/cp"); }
  std::string URL() const { return server_.Url() + "/cp?token=t"; }
  std::vector<FakeRequest> Requests() const { return server_.RequestsTo("/cp"); }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> script_;
  int answered_ = 0;
};

// A clock that can step back: the fake clock's time plus an offset.
class SteppingClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return Inner.Now() + offset_;
  }
  // Timers run on the inner clock alone, so Step changes what Now reports but neither fires nor
  // delays a timer.
  std::unique_ptr<base::ClockTimer> AfterFunc(Duration d, std::function<void()> fn) override {
    return Inner.AfterFunc(d, std::move(fn));
  }
  void Step(Duration d) {
    std::lock_guard lk(mu_);
    // Steps add up; a negative one moves Now back.
    offset_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  FakeClock Inner;

 private:
  mutable std::mutex mu_;
  TimePoint::duration offset_{0};
};

// Owns all that the coordinator's options point to. The coordinators are locals of the test
// bodies, so they are gone before the clock, server and error list are destroyed.
class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = fs::TempDir::New("coordinator-test-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    auto layout = task::capsule::NewLayout(tmp_->Sub("ws"), "t", "w", "d1", 1);
    ASSERT_TRUE(layout.has_value());
    layout_ = *layout;
    ASSERT_TRUE(layout_.Create());
    Change("v0");
  }

  // Changes the workspace, so that the next save uploads.
  void Change(const std::string& content) {
    ASSERT_TRUE(fs::WriteFile(layout_.ArtifactsOutputDir + "/state.txt", content));
  }

  CheckpointCoordinatorOptions Options(std::string url) {
    CheckpointCoordinatorOptions o;
    o.UploadURL = std::move(url);
    o.Layout = layout_;
    o.DispatchID = "d1";
    o.Provider = "claude";
    // Longer than the 38 s that the longest test advances, so the periodic ticker never causes a
    // save here.
    o.Interval = 1h;
    o.Clock = &clock_.Inner;
    o.OnError = [this](const Error& e) {
      // OnError may run on a coordinator thread while the test reads the list, hence the lock here
      // and the copy returned by Errors.
      std::lock_guard lk(errors_mu_);
      errors_.push_back(e);
    };
    return o;
  }

  std::vector<Error> Errors() {
    std::lock_guard lk(errors_mu_);
    return errors_;
  }

  std::optional<fs::TempDir> tmp_;
  task::capsule::Layout layout_;
  SteppingClock clock_;
  UploadServer server_;
  std::mutex errors_mu_;
  std::vector<Error> errors_;
};

// Without an upload URL each call returns at once with an empty result and no error, and not even
// the ticker is armed.
TEST_F(CoordinatorTest, InertWithoutUploadURL) {
  auto c = NewCheckpointCoordinator(Context::Background(), Options(""));
  c->SetSession("s");
  c->Trigger();
  EXPECT_FALSE(c->TriggerPending());
  CheckpointSaveResult r = c->FlushRequired(Context::Background());
  EXPECT_EQ(r.CheckpointSeq, 0);
  EXPECT_EQ(r.SHA256, "");
  EXPECT_FALSE(r.Err.has_value());
  c->Close();
  EXPECT_EQ(server_.Count(), 0);
  EXPECT_EQ(clock_.Inner.PendingTimers(), 0u);
}

TEST_F(CoordinatorTest, UnchangedStateIsNotUploadedAgain) {
  CheckpointCoordinatorOptions o = Options(server_.URL());
  o.Clock = &clock_;
  auto c = NewCheckpointCoordinator(Context::Background(), o);
  c->SetActiveStep("build");
  CheckpointSaveResult first = c->FlushRequired(Context::Background());
  ASSERT_FALSE(first.Err.has_value()) << first.Err->Message();
  EXPECT_EQ(server_.Count(), 1);
  EXPECT_TRUE(first.SHA256.starts_with("sha256:"));
  EXPECT_EQ(server_.Requests()[0].Part("activeStepId")->Content, "build");

  // The unchanged flush still draws a sequence number, one second (1'000'000'000 ns) above the
  // first, but reports the receipt of the earlier upload.
  clock_.Inner.Advance(1s);
  CheckpointSaveResult same = c->FlushRequired(Context::Background());
  EXPECT_FALSE(same.Err.has_value());
  EXPECT_EQ(server_.Count(), 1);
  EXPECT_EQ(same.CheckpointSeq, first.CheckpointSeq);  // older than the sequence just issued
  EXPECT_EQ(same.SHA256, first.SHA256);

  // Sequence numbers rise strictly, also when the clock steps back or stands still.
  clock_.Step(-10s);
  Change("v1");
  CheckpointSaveResult back = c->FlushRequired(Context::Background());
  ASSERT_FALSE(back.Err.has_value());
  // The clock now reads 9 s before the first save. The last number drawn was first +
  // 1'000'000'000, by the unchanged flush, so the next one is that plus 1.
  EXPECT_EQ(back.CheckpointSeq, first.CheckpointSeq + 1'000'000'001);
  Change("v2");
  CheckpointSaveResult still = c->FlushRequired(Context::Background());
  ASSERT_FALSE(still.Err.has_value());
  EXPECT_EQ(still.CheckpointSeq, back.CheckpointSeq + 1);
  EXPECT_EQ(server_.Count(), 3);
  c->Close();  // unchanged: nothing more to upload
  EXPECT_EQ(server_.Count(), 3);
}

// Four triggers give two saves: the first is taken at once, and the three that arrive during its
// 200 ms wait merge into one.
TEST_F(CoordinatorTest, TriggersMergeIntoOnePendingSave) {
  auto c = NewCheckpointCoordinator(Context::Background(), Options(server_.URL()));
  ASSERT_TRUE(clock_.Inner.WaitForTimers(1));  // the ticker
  c->Trigger();
  ASSERT_TRUE(clock_.Inner.WaitForTimers(2));  // taken: the 200 ms wait runs
  EXPECT_FALSE(c->TriggerPending());
  c->SetSession("s1");  // triggers too
  c->Trigger();
  c->Trigger();
  EXPECT_TRUE(c->TriggerPending());

  clock_.Inner.Advance(200ms);
  ASSERT_TRUE(server_.WaitAnswered(1));
  ASSERT_TRUE(clock_.Inner.WaitForTimers(2));  // the merged trigger's wait
  EXPECT_FALSE(c->TriggerPending());
  // Changed after the first upload and before the second wait ends; without a change the second
  // save would upload nothing and WaitAnswered(2) would time out.
  Change("v1");
  clock_.Inner.Advance(200ms);
  ASSERT_TRUE(server_.WaitAnswered(2));
  // Waits for the background save to finish; nothing changed since, so nothing is uploaded.
  EXPECT_FALSE(c->FlushRequired(Context::Background()).Err.has_value());
  c->Close();
  EXPECT_EQ(server_.Count(), 2);
  // The session was set after the first trigger but before its wait ended, so a save uses the
  // values present when it runs.
  EXPECT_EQ(server_.Requests()[0].Part("providerSessionId")->Content, "s1");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CoordinatorTest, RetriesOnTheSchedule) {
  CheckpointCoordinatorOptions o = Options(server_.URL());
  o.Interval = 1h;
  auto c = NewCheckpointCoordinator(Context::Background(), o);
  ASSERT_TRUE(clock_.Inner.WaitForTimers(1));

  // A 400 is final: the flush returns without arming a retry wait, which would block this thread
  // on a clock nobody advances.
  server_.Script({400});
  CheckpointSaveResult refused = c->FlushRequired(Context::Background());
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_NE(refused.Err->As<record::checkpoint::HTTPStatusError>(), nullptr);
  EXPECT_EQ(server_.Count(), 1);

  // The refused save left no receipt, so the same state is uploaded again. Three 503s and the
  // final 200 make four requests, five with the 400.
  server_.Script({503, 503, 503});
  CheckpointSaveResult result;
  // The flush blocks in its retry waits, so it needs its own thread while this one moves the
  // clock.
  std::jthread flush([&] { result = c->FlushRequired(Context::Background()); });
  for (Duration wait : {3s, 5s, 30s}) {
    ASSERT_TRUE(clock_.Inner.WaitForTimers(2));  // ticker and the retry wait
    clock_.Inner.Advance(wait);
  }
  // The join must come before result is read, as the other thread writes it.
  flush.join();
  EXPECT_FALSE(result.Err.has_value()) << result.Err->Message();
  EXPECT_EQ(server_.Count(), 5);
  c->Close();
}

TEST_F(CoordinatorTest, FlushWaitsForARunningSave) {
  auto c = NewCheckpointCoordinator(Context::Background(), Options(server_.URL()));
  ASSERT_TRUE(clock_.Inner.WaitForTimers(1));
  server_.Script({503});
  c->Trigger();
  ASSERT_TRUE(clock_.Inner.WaitForTimers(2));
  clock_.Inner.Advance(200ms);
  ASSERT_TRUE(server_.WaitAnswered(1));
  ASSERT_TRUE(clock_.Inner.WaitForTimers(2));  // the background save waits to retry

  CheckpointSaveResult flushed;
  std::atomic<bool> done = false;
  std::jthread flush([&] {
    flushed = c->FlushRequired(Context::Background());
    done = true;
  });
  EXPECT_FALSE(done.load());
  clock_.Inner.Advance(3s);  // the background retry succeeds
  flush.join();
  // The flush ran after the background save: nothing had changed, so it uploaded nothing and
  // reported the background save's receipt.
  EXPECT_FALSE(flushed.Err.has_value());
  // Two requests are the 503 and its retry; the flush added none.
  EXPECT_EQ(server_.Count(), 2);
  EXPECT_EQ(std::to_string(flushed.CheckpointSeq),
            server_.Requests()[1].Part("checkpointSeq")->Content);
  c->Close();
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CoordinatorTest, CancelledRetryWaitReachesOnErrorAndCloseSavesOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto c = NewCheckpointCoordinator(ctx, Options(server_.URL()));
  ASSERT_TRUE(clock_.Inner.WaitForTimers(1));
  // The first 503 is for the background save, the second for the save made by Close, which would
  // show a retry as a third request.
  server_.Script({503, 503});
  c->Trigger();
  ASSERT_TRUE(clock_.Inner.WaitForTimers(2));
  clock_.Inner.Advance(200ms);
  ASSERT_TRUE(server_.WaitAnswered(1));
  ASSERT_TRUE(clock_.Inner.WaitForTimers(2));  // waiting 3 s to retry

  cancel();  // the dispatch ends
  c->Close();
  std::vector<Error> errors = Errors();
  // The one error is the cancelled retry wait; the 503 that Close's own save received is not
  // reported through OnError.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].Is(base::kErrCanceled));
  // Close's last save ran under its own context, once, without retries.
  EXPECT_EQ(server_.Count(), 2);
  // A second Close makes no further save.
  c->Close();
  EXPECT_EQ(server_.Count(), 2);
}

}  // namespace
}  // namespace qv::workflow::engine
