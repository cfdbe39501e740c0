#include "daemon/serversession/result_sender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/serversession/redact.h"
#include "daemon/websocket/frames_out.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::serversession {
namespace {

namespace json = base::json;
namespace fs = base::fs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A connection that records what is written to it and fails the writes it is told to.
class scriptedSink final : public frameSink {
 public:
  Status SendJSON(const json::Value& frame) override {
    std::lock_guard lock(mu_);
    const int64_t id = frame.value("dispatchId", int64_t{0});
    if (failAll_ || failIDs_.contains(id)) return Fail(Error::New("write: broken pipe"));
    frames_.push_back(frame);
    return Ok();
  }
  void failDispatch(int64_t id) {
    std::lock_guard lock(mu_);
    failIDs_.insert(id);
  }
  void failAll() {
    std::lock_guard lock(mu_);
    failAll_ = true;
  }
  std::vector<json::Value> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    for (const auto& f : frames()) out.push_back(f.value("dispatchId", int64_t{0}));
    return out;
  }

 private:
  std::mutex mu_;
  bool failAll_ = false;
  std::set<int64_t> failIDs_;
  std::vector<json::Value> frames_;
};

json::Value result(int64_t id, bool success = true) {
  return websocket::ResultFrame(id, success, "done", "");
}

struct senderFixture {
  testkit::Sandbox sb;
  std::string root = sb.home() + "/ws";
  std::shared_ptr<resultoutbox::Store> store = std::make_shared<resultoutbox::Store>(root);
  taskResultSender sender{store};
  std::string recordDir() const { return root + "/.outbox/task-results"; }
};

TEST(TaskResultSenderTest, DisconnectedSendStoresAndAttachReplaysInOrder) {
  senderFixture f;
  base::log::ScopedCapture log;
  EXPECT_FALSE(f.sender.send(7, 1, result(7)));
  EXPECT_THAT(log.Text(), HasSubstr("ws result send dispatchId=7 deferred until reconnect"));
  ASSERT_TRUE(f.store->Put(3, 1, result(3)));
  ASSERT_TRUE(f.store->Put(5, 1, result(5)));
  auto st = f.sender.SendJSON(json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrWebsocketDisconnected));
  EXPECT_EQ(st.error().Message(), "websocket is disconnected");

  auto sink = std::make_shared<scriptedSink>();
  auto [gen, err] = f.sender.attach(sink, [] {});
  EXPECT_EQ(gen, 1u);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_THAT(sink->ids(), ElementsAre(3, 5, 7));
  EXPECT_THAT(log.Text(), HasSubstr("ws result retry sent dispatchId=7 success=true"));

  // Every pass resends what is not acknowledged; an acknowledged record is gone for good.
  ASSERT_TRUE(f.store->Delete(5));
  ASSERT_TRUE(f.sender.retry());
  EXPECT_THAT(sink->ids(), ElementsAre(3, 5, 7, 3, 7));
}

TEST(TaskResultSenderTest, FailedWriteStopsThePassAndDetaches) {
  senderFixture f;
  for (int64_t id : {7, 3, 5}) ASSERT_TRUE(f.store->Put(id, 1, result(id)));
  auto sink = std::make_shared<scriptedSink>();
  sink->failDispatch(5);
  int closed = 0;
  auto [gen, err] = f.sender.attach(sink, [&] { ++closed; });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "dispatchId=5: write: broken pipe");
  EXPECT_THAT(sink->ids(), ElementsAre(3));
  EXPECT_EQ(closed, 1);
  // The failed connection is detached.
  EXPECT_TRUE(f.sender.SendJSON(json::Value::object()).error().Is(kErrWebsocketDisconnected));
}

TEST(TaskResultSenderTest, IncompleteReceiptIsNormalisedStoredAndSent) {
  senderFixture f;
  json::Value frame = result(4);
  frame["checkpointReceiptVersion"] = 1;
  frame["checkpointSeq"] = 0;
  frame["checkpointSha256"] = "abc";
  ASSERT_TRUE(f.store->Put(4, 3, frame));
  json::Value complete = result(6);
  complete["checkpointReceiptVersion"] = 1;
  complete["checkpointSeq"] = 2;
  complete["checkpointSha256"] = "def";
  ASSERT_TRUE(f.store->Put(6, 1, complete));

  base::log::ScopedCapture log;
  auto sink = std::make_shared<scriptedSink>();
  ASSERT_TRUE(f.sender.attach(sink, [] {}).second);
  ASSERT_EQ(sink->frames().size(), 2u);
  EXPECT_FALSE(sink->frames()[0].contains("checkpointReceiptVersion"));
  EXPECT_FALSE(sink->frames()[0].contains("checkpointSeq"));
  EXPECT_EQ(sink->frames()[1], complete);
  EXPECT_THAT(log.Text(), HasSubstr("ws result normalized legacy checkpoint receipt dispatchId=4"));
  auto stored = f.store->List();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].Frame, sink->frames()[0]);
  EXPECT_EQ((*stored)[0].Attempt, 3);  // the rewrite keeps the attempt the outcome belongs to
}

TEST(TaskResultSenderTest, GenerationsKeepTheNewerConnection) {
  senderFixture f;
  auto old_sink = std::make_shared<scriptedSink>();
  auto new_sink = std::make_shared<scriptedSink>();
  int old_closed = 0, new_closed = 0;
  auto [g1, e1] = f.sender.attach(old_sink, [&] { ++old_closed; });
  auto [g2, e2] = f.sender.attach(new_sink, [&] { ++new_closed; });
  EXPECT_EQ(g2, g1 + 1);
  f.sender.detach(g1);
  ASSERT_TRUE(f.sender.SendJSON(json::Value{{"type", "HEARTBEAT"}}));
  EXPECT_EQ(new_sink->frames().size(), 1u);
  f.sender.detach(g2);
  EXPECT_FALSE(f.sender.SendJSON(json::Value::object()));
  EXPECT_EQ(old_closed + new_closed, 0);  // detach never closes
}

// A write of an old connection that fails after a newer attach closes the old one only.
class blockingSink final : public frameSink {
 public:
  Status SendJSON(const json::Value&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Fail(Error::New("write: i/o timeout"));
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(TaskResultSenderTest, OldWriteFailureClosesOnlyTheOldConnection) {
  senderFixture f;
  auto old_sink = std::make_shared<blockingSink>();
  std::atomic<int> old_closed{0}, new_closed{0};
  f.sender.attach(old_sink, [&] { ++old_closed; });
  std::jthread writer([&] { (void)f.sender.SendJSON(json::Value::object()); });
  old_sink->waitEntered();
  // attach takes only the state lock: it goes through while the old write is stuck.
  auto new_sink = std::make_shared<scriptedSink>();
  std::jthread attacher([&] { f.sender.attach(new_sink, [&] { ++new_closed; }); });
  attacher.join();
  old_sink->release();
  writer.join();
  EXPECT_EQ(old_closed.load(), 1);
  EXPECT_EQ(new_closed.load(), 0);
  ASSERT_TRUE(f.sender.SendJSON(json::Value{{"type", "HEARTBEAT"}}));
  EXPECT_EQ(new_sink->frames().size(), 1u);
}

TEST(TaskResultSenderTest, FailedStoreStillSendsAndResendsUntilAcknowledged) {
  senderFixture f;
  // Something that is not a directory where the outbox should be: every write fails.
  ASSERT_TRUE(fs::MakeDirs(f.root, 0755));
  ASSERT_TRUE(fs::WriteFileAtomic(f.root + "/.outbox", "x", 0644));
  auto sink = std::make_shared<scriptedSink>();
  ASSERT_TRUE(f.sender.attach(sink, [] {}).second);
  base::log::ScopedCapture log;
  EXPECT_TRUE(f.sender.send(8, 1, result(8)));
  EXPECT_THAT(log.Text(), HasSubstr("ws result persist dispatchId=8 error="));
  EXPECT_THAT(log.Text(), HasSubstr("ws result sent dispatchId=8 success=true"));
  ASSERT_TRUE(f.sender.retry());
  ASSERT_TRUE(f.sender.retry());
  EXPECT_THAT(sink->ids(), ElementsAre(8, 8, 8));
  ASSERT_TRUE(f.store->Delete(8));
  ASSERT_TRUE(f.sender.retry());
  EXPECT_THAT(sink->ids(), ElementsAre(8, 8, 8));
}

// An acknowledgement deletes a record only when the record's current version was the last one
// written before the acknowledgement was read.
TEST(TaskResultSenderTest, AcknowledgementDeletesOnlyWhatWasWrittenBeforeItWasRead) {
  senderFixture f;
  auto sink = std::make_shared<scriptedSink>();
  ASSERT_TRUE(f.sender.attach(sink, [] {}).second);

  // Read before the write: the acknowledgement answers something else.
  const uint64_t before = f.sender.writeMark();
  ASSERT_TRUE(f.sender.send(4, 1, result(4)));
  EXPECT_EQ(f.sender.acknowledge(4, before).value(), false);
  EXPECT_TRUE(f.store->Has(4).value());
  EXPECT_EQ(f.sender.acknowledge(4, f.sender.writeMark()).value(), true);
  EXPECT_FALSE(f.store->Has(4).value());

  // Attempt 2 stored after attempt 1's write: the late acknowledgement keeps it, the resend's
  // own acknowledgement deletes it.
  ASSERT_TRUE(f.sender.send(9, 1, result(9)));
  ASSERT_TRUE(f.store->Put(9, 2, result(9, false)));
  EXPECT_EQ(f.sender.acknowledge(9).value(), false);
  EXPECT_EQ(f.store->Get(9).value()->Attempt, 2);
  ASSERT_TRUE(f.sender.retry());
  EXPECT_EQ(f.sender.acknowledge(9).value(), true);
  EXPECT_FALSE(f.store->Has(9).value());
  EXPECT_EQ(f.sender.acknowledgements(9), 2u);
  // A repeated acknowledgement finds nothing to keep.
  EXPECT_EQ(f.sender.acknowledge(9).value(), true);

  // A record another process stored is deleted only once this one has written it.
  ASSERT_TRUE(fs::WriteFileAtomic(f.recordDir() + "/6.json",
                                  resultoutbox::EncodeRecord({6, std::nullopt, result(6)}), 0600));
  EXPECT_EQ(f.sender.acknowledge(6).value(), false);
  ASSERT_TRUE(f.sender.retry());
  EXPECT_EQ(f.sender.acknowledge(6).value(), true);
  EXPECT_FALSE(f.store->Has(6).value());
  EXPECT_THAT(sink->ids(), ElementsAre(4, 9, 9, 6));
}

// A server that acknowledges a frame before its write has returned.
class ackingSink final : public frameSink {
 public:
  ackingSink(taskResultSender& sender, bool fail) : sender_(sender), fail_(fail) {}
  Status SendJSON(const json::Value& frame) override {
    (void)sender_.acknowledge(frame.value("dispatchId", int64_t{0}));
    if (fail_) return Fail(Error::New("write: broken pipe"));
    return Ok();
  }

 private:
  taskResultSender& sender_;
  const bool fail_;
};

// Read while the write is under way, the acknowledgement takes effect when the write succeeded.
TEST(TaskResultSenderTest, AcknowledgementDuringTheWriteWaitsForItsOutcome) {
  senderFixture f;
  ASSERT_TRUE(f.sender.attach(std::make_shared<ackingSink>(f.sender, false), [] {}).second);
  EXPECT_TRUE(f.sender.send(11, 1, result(11)));
  EXPECT_FALSE(f.store->Has(11).value());

  ASSERT_TRUE(f.sender.attach(std::make_shared<ackingSink>(f.sender, true), [] {}).second);
  EXPECT_FALSE(f.sender.send(12, 1, result(12)));
  EXPECT_TRUE(f.store->Has(12).value());
}

TEST(TaskResultSenderTest, BrokenOutboxDoesNotKeepAConnectionFromBeingServed) {
  {
    senderFixture f;
    ASSERT_TRUE(f.store->Put(2, 1, result(2)));
    ASSERT_TRUE(fs::WriteFileAtomic(f.recordDir() + "/1.json", "{not json", 0600));
    auto sink = std::make_shared<scriptedSink>();
    auto [gen, err] = f.sender.attach(sink, [] {});
    EXPECT_TRUE(err) << err.error().Message();
    EXPECT_THAT(sink->ids(), ElementsAre(2));
  }
  {
    senderFixture f;
    // A directory that cannot be listed (a link to itself), also for root.
    ASSERT_TRUE(fs::MakeDirs(f.root + "/.outbox", 0700));
    ASSERT_EQ(::symlink("task-results", f.recordDir().c_str()), 0);
    base::log::ScopedCapture log;
    auto sink = std::make_shared<scriptedSink>();
    auto [gen, err] = f.sender.attach(sink, [] {});
    EXPECT_TRUE(err) << err.error().Message();
    EXPECT_THAT(log.Text(), HasSubstr("ws pending result retry: "));
    EXPECT_FALSE(f.sender.retry());  // the 30 s task still sees the failure
    ASSERT_TRUE(f.sender.SendJSON(json::Value{{"type", "HEARTBEAT"}}));
    EXPECT_EQ(sink->frames().size(), 1u);
  }
}

TEST(TaskResultSenderTest, FramesAreRedactedBeforeTheyAreStoredOrSent) {
  setRedactedSecret("tok-secret");
  senderFixture f;
  auto sink = std::make_shared<scriptedSink>();
  f.sender.attach(sink, [] {});
  json::Value frame =
      websocket::ResultFrame(9, false, "", "fetch https://h/p?token=tok-secret: 403 tok-secret");
  EXPECT_TRUE(f.sender.send(9, 1, frame));
  setRedactedSecret("");
  ASSERT_EQ(sink->frames().size(), 1u);
  const std::string sent = json::CompactSorted(sink->frames()[0]);
  EXPECT_THAT(sent, Not(HasSubstr("tok-secret")));
  std::string stored = testkit::ReadFile(f.recordDir() + "/9.json");
  EXPECT_THAT(stored, Not(HasSubstr("tok-secret")));
  EXPECT_THAT(stored, HasSubstr("[REDACTED]"));
}

TEST(WsProgressReporterTest, KnownEventsOnlyNeverStored) {
  senderFixture f;
  auto sender = std::make_shared<taskResultSender>(f.store);
  wsProgressReporter reporter(sender, 12);
  record::events::RuntimeEvent e;
  e.Seq = 1;
  e.Type = "no.such_type";
  e.Time = "2026-01-02T03:04:05Z";
  base::log::ScopedCapture log;
  auto sink = std::make_shared<scriptedSink>();
  sender->attach(sink, [] {});
  reporter.ReportRuntimeEvent(Context::Background(), e);
  EXPECT_THAT(sink->frames(), IsEmpty());

  e.Type = std::string(record::events::KnownEventTypes().front());
  e.Payload.text = R"({"message":"hi"})";
  reporter.ReportRuntimeEvent(Context::Background(), e);
  ASSERT_EQ(sink->frames().size(), 1u);
  const json::Value frame = sink->frames()[0];
  EXPECT_EQ(frame["type"], "TASK_PROGRESS");
  EXPECT_EQ(frame["dispatchId"], 12);
  EXPECT_EQ(frame["resultSummary"], e.Type);
  EXPECT_EQ(frame["runtimeEvent"]["message"], "hi");
  EXPECT_EQ(frame["runtimeEvent"]["eventTime"], 1767323045000);

  // Disconnected: logged, dropped, nothing stored.
  sender->detach(1);
  reporter.ReportRuntimeEvent(Context::Background(), e);
  EXPECT_THAT(log.Text(), HasSubstr("ws progress dispatch=12: websocket is disconnected"));
  auto stored = f.store->List();
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, IsEmpty());
  sender->attach(sink, [] {});
  EXPECT_EQ(sink->frames().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::serversession
