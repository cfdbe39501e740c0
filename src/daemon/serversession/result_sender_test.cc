#include "daemon/serversession/result_sender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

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
class ScriptedSink final : public FrameSink {
 public:
  Status SendJSON(const json::Value& frame) override {
    std::lock_guard lock(mu_);
    const int64_t id = frame.value("dispatchId", int64_t{0});
    if (fail_all_ || fail_i_ds_.contains(id)) return Fail(Error::New("write: broken pipe"));
    frames_.push_back(frame);
    return Ok();
  }
  void FailDispatch(int64_t id) {
    std::lock_guard lock(mu_);
    fail_i_ds_.insert(id);
  }
  void FailAll() {
    std::lock_guard lock(mu_);
    fail_all_ = true;
  }
  std::vector<json::Value> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<int64_t> Ids() {
    std::vector<int64_t> out;
    for (const auto& f : Frames()) out.push_back(f.value("dispatchId", int64_t{0}));
    return out;
  }

 private:
  std::mutex mu_;
  bool fail_all_ = false;
  std::set<int64_t> fail_i_ds_;
  std::vector<json::Value> frames_;
};

json::Value Result(int64_t id, bool success = true) {
  return websocket::ResultFrame(id, success, "done", "");
}

struct SenderFixture {
  testkit::Sandbox Sb;
  std::string Root = Sb.Home() + "/ws";
  std::shared_ptr<resultoutbox::Store> Store = std::make_shared<resultoutbox::Store>(Root);
  TaskResultSender Sender{Store};
  std::string RecordDir() const { return Root + "/.outbox/task-results"; }
};

TEST(TaskResultSenderTest, DisconnectedSendStoresAndAttachReplaysInOrder) {
  SenderFixture f;
  base::log::ScopedCapture log;
  EXPECT_FALSE(f.Sender.Send(7, 1, Result(7)));
  EXPECT_THAT(log.Text(), HasSubstr("ws result send dispatchId=7 deferred until reconnect"));
  ASSERT_TRUE(f.Store->Put(3, 1, Result(3)));
  ASSERT_TRUE(f.Store->Put(5, 1, Result(5)));
  auto st = f.Sender.SendJSON(json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrWebsocketDisconnected));
  EXPECT_EQ(st.error().Message(), "websocket is disconnected");

  auto sink = std::make_shared<ScriptedSink>();
  auto [gen, err] = f.Sender.Attach(sink, [] {});
  EXPECT_EQ(gen, 1u);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_THAT(sink->Ids(), ElementsAre(3, 5, 7));
  EXPECT_THAT(log.Text(), HasSubstr("ws result retry sent dispatchId=7 success=true"));

  // Every pass resends what is not acknowledged; an acknowledged record is gone for good.
  ASSERT_TRUE(f.Store->Delete(5));
  ASSERT_TRUE(f.Sender.Retry());
  EXPECT_THAT(sink->Ids(), ElementsAre(3, 5, 7, 3, 7));
}

TEST(TaskResultSenderTest, FailedWriteStopsThePassAndDetaches) {
  SenderFixture f;
  for (int64_t id : {7, 3, 5}) ASSERT_TRUE(f.Store->Put(id, 1, Result(id)));
  auto sink = std::make_shared<ScriptedSink>();
  sink->FailDispatch(5);
  int closed = 0;
  auto [gen, err] = f.Sender.Attach(sink, [&] { ++closed; });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "dispatchId=5: write: broken pipe");
  EXPECT_THAT(sink->Ids(), ElementsAre(3));
  EXPECT_EQ(closed, 1);
  // The failed connection is detached.
  EXPECT_TRUE(f.Sender.SendJSON(json::Value::object()).error().Is(kErrWebsocketDisconnected));
}

TEST(TaskResultSenderTest, IncompleteReceiptIsNormalisedStoredAndSent) {
  SenderFixture f;
  json::Value frame = Result(4);
  frame["checkpointReceiptVersion"] = 1;
  frame["checkpointSeq"] = 0;
  frame["checkpointSha256"] = "abc";
  ASSERT_TRUE(f.Store->Put(4, 3, frame));
  json::Value complete = Result(6);
  complete["checkpointReceiptVersion"] = 1;
  complete["checkpointSeq"] = 2;
  complete["checkpointSha256"] = "def";
  ASSERT_TRUE(f.Store->Put(6, 1, complete));

  base::log::ScopedCapture log;
  auto sink = std::make_shared<ScriptedSink>();
  ASSERT_TRUE(f.Sender.Attach(sink, [] {}).second);
  ASSERT_EQ(sink->Frames().size(), 2u);
  EXPECT_FALSE(sink->Frames()[0].contains("checkpointReceiptVersion"));
  EXPECT_FALSE(sink->Frames()[0].contains("checkpointSeq"));
  EXPECT_EQ(sink->Frames()[1], complete);
  EXPECT_THAT(log.Text(), HasSubstr("ws result normalized legacy checkpoint receipt dispatchId=4"));
  auto stored = f.Store->List();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].Frame, sink->Frames()[0]);
  EXPECT_EQ((*stored)[0].Attempt, 3);  // the rewrite keeps the attempt the outcome belongs to
}

TEST(TaskResultSenderTest, GenerationsKeepTheNewerConnection) {
  SenderFixture f;
  auto old_sink = std::make_shared<ScriptedSink>();
  auto new_sink = std::make_shared<ScriptedSink>();
  int old_closed = 0, new_closed = 0;
  auto [g1, e1] = f.Sender.Attach(old_sink, [&] { ++old_closed; });
  auto [g2, e2] = f.Sender.Attach(new_sink, [&] { ++new_closed; });
  EXPECT_EQ(g2, g1 + 1);
  f.Sender.Detach(g1);
  ASSERT_TRUE(f.Sender.SendJSON(json::Value{{"type", "HEARTBEAT"}}));
  EXPECT_EQ(new_sink->Frames().size(), 1u);
  f.Sender.Detach(g2);
  EXPECT_FALSE(f.Sender.SendJSON(json::Value::object()));
  EXPECT_EQ(old_closed + new_closed, 0);  // detach never closes
}

// A write of an old connection that fails after a newer attach closes the old one only.
class BlockingSink final : public FrameSink {
 public:
  Status SendJSON(const json::Value&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Fail(Error::New("write: i/o timeout"));
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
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
  SenderFixture f;
  auto old_sink = std::make_shared<BlockingSink>();
  std::atomic<int> old_closed{0}, new_closed{0};
  f.Sender.Attach(old_sink, [&] { ++old_closed; });
  std::jthread writer([&] { (void)f.Sender.SendJSON(json::Value::object()); });
  old_sink->WaitEntered();
  // attach takes only the state lock: it goes through while the old write is stuck.
  auto new_sink = std::make_shared<ScriptedSink>();
  std::jthread attacher([&] { f.Sender.Attach(new_sink, [&] { ++new_closed; }); });
  attacher.join();
  old_sink->Release();
  writer.join();
  EXPECT_EQ(old_closed.load(), 1);
  EXPECT_EQ(new_closed.load(), 0);
  ASSERT_TRUE(f.Sender.SendJSON(json::Value{{"type", "HEARTBEAT"}}));
  EXPECT_EQ(new_sink->Frames().size(), 1u);
}

TEST(TaskResultSenderTest, FailedStoreStillSendsAndResendsUntilAcknowledged) {
  SenderFixture f;
  // Something that is not a directory where the outbox should be: every write fails.
  ASSERT_TRUE(fs::MakeDirs(f.Root, 0755));
  ASSERT_TRUE(fs::WriteFileAtomic(f.Root + "/.outbox", "x", 0644));
  auto sink = std::make_shared<ScriptedSink>();
  ASSERT_TRUE(f.Sender.Attach(sink, [] {}).second);
  base::log::ScopedCapture log;
  EXPECT_TRUE(f.Sender.Send(8, 1, Result(8)));
  EXPECT_THAT(log.Text(), HasSubstr("ws result persist dispatchId=8 error="));
  EXPECT_THAT(log.Text(), HasSubstr("ws result sent dispatchId=8 success=true"));
  ASSERT_TRUE(f.Sender.Retry());
  ASSERT_TRUE(f.Sender.Retry());
  EXPECT_THAT(sink->Ids(), ElementsAre(8, 8, 8));
  ASSERT_TRUE(f.Store->Delete(8));
  ASSERT_TRUE(f.Sender.Retry());
  EXPECT_THAT(sink->Ids(), ElementsAre(8, 8, 8));
}

// An acknowledgement deletes a record only when the record's current version was the last one
// written before the acknowledgement was read.
TEST(TaskResultSenderTest, AcknowledgementDeletesOnlyWhatWasWrittenBeforeItWasRead) {
  SenderFixture f;
  auto sink = std::make_shared<ScriptedSink>();
  ASSERT_TRUE(f.Sender.Attach(sink, [] {}).second);

  // Read before the write: the acknowledgement answers something else.
  const uint64_t before = f.Sender.WriteMark();
  ASSERT_TRUE(f.Sender.Send(4, 1, Result(4)));
  EXPECT_EQ(f.Sender.Acknowledge(4, before).value(), false);
  EXPECT_TRUE(f.Store->Has(4).value());
  EXPECT_EQ(f.Sender.Acknowledge(4, f.Sender.WriteMark()).value(), true);
  EXPECT_FALSE(f.Store->Has(4).value());

  // Attempt 2 stored after attempt 1's write: the late acknowledgement keeps it, the resend's
  // own acknowledgement deletes it.
  ASSERT_TRUE(f.Sender.Send(9, 1, Result(9)));
  ASSERT_TRUE(f.Store->Put(9, 2, Result(9, false)));
  EXPECT_EQ(f.Sender.Acknowledge(9).value(), false);
  EXPECT_EQ(f.Store->Get(9).value()->Attempt, 2);
  ASSERT_TRUE(f.Sender.Retry());
  EXPECT_EQ(f.Sender.Acknowledge(9).value(), true);
  EXPECT_FALSE(f.Store->Has(9).value());
  EXPECT_EQ(f.Sender.Acknowledgements(9), 2u);
  // A repeated acknowledgement finds nothing to keep.
  EXPECT_EQ(f.Sender.Acknowledge(9).value(), true);

  // A record another process stored is deleted only once this one has written it.
  ASSERT_TRUE(fs::WriteFileAtomic(f.RecordDir() + "/6.json",
                                  resultoutbox::EncodeRecord({6, std::nullopt, Result(6)}), 0600));
  EXPECT_EQ(f.Sender.Acknowledge(6).value(), false);
  ASSERT_TRUE(f.Sender.Retry());
  EXPECT_EQ(f.Sender.Acknowledge(6).value(), true);
  EXPECT_FALSE(f.Store->Has(6).value());
  EXPECT_THAT(sink->Ids(), ElementsAre(4, 9, 9, 6));
}

// A server that acknowledges a frame before its write has returned.
class AckingSink final : public FrameSink {
 public:
  AckingSink(TaskResultSender& sender, bool fail) : sender_(sender), fail_(fail) {}
  Status SendJSON(const json::Value& frame) override {
    (void)sender_.Acknowledge(frame.value("dispatchId", int64_t{0}));
    if (fail_) return Fail(Error::New("write: broken pipe"));
    return Ok();
  }

 private:
  TaskResultSender& sender_;
  const bool fail_;
};

// Read while the write is under way, the acknowledgement takes effect when the write succeeded.
TEST(TaskResultSenderTest, AcknowledgementDuringTheWriteWaitsForItsOutcome) {
  SenderFixture f;
  ASSERT_TRUE(f.Sender.Attach(std::make_shared<AckingSink>(f.Sender, false), [] {}).second);
  EXPECT_TRUE(f.Sender.Send(11, 1, Result(11)));
  EXPECT_FALSE(f.Store->Has(11).value());

  ASSERT_TRUE(f.Sender.Attach(std::make_shared<AckingSink>(f.Sender, true), [] {}).second);
  EXPECT_FALSE(f.Sender.Send(12, 1, Result(12)));
  EXPECT_TRUE(f.Store->Has(12).value());
}

// A server that acknowledges every frame as it is written, in a frame read at a mark it was
// given: a mark taken before the write answers an earlier frame of the dispatch.
class MarkedAckingSink final : public FrameSink {
 public:
  explicit MarkedAckingSink(TaskResultSender& sender) : sender_(sender) {}
  Status SendJSON(const json::Value& frame) override {
    if (acking_) (void)sender_.Acknowledge(frame.value("dispatchId", int64_t{0}), read_mark_);
    return Ok();
  }
  void AckAt(bool acking, std::optional<uint64_t> read_mark) {
    acking_ = acking;
    read_mark_ = read_mark;
  }

 private:
  TaskResultSender& sender_;
  bool acking_ = false;
  std::optional<uint64_t> read_mark_;
};

// An outcome that the outbox holds in memory only is kept (it outlives the process) only when an
// acknowledgement answered it; one that answers the dispatch's earlier frame vouches for nothing.
TEST(TaskResultSenderTest, SendKeptCountsOnlyAnAcknowledgementOfThisOutcome) {
  struct Case {
    const char* Name;
    bool BrokenOutbox;
    bool Ack;
    bool StaleAck;  // read before this outcome's write began
    bool WantKept;
  };
  const Case cases[] = {
      {"stored on disk", false, false, false, true},
      {"in memory, no acknowledgement", true, false, false, false},
      {"in memory, acknowledgement of the earlier attempt", true, true, true, false},
      {"in memory, acknowledgement of this outcome", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SenderFixture f;
    auto sink = std::make_shared<MarkedAckingSink>(f.Sender);
    ASSERT_TRUE(f.Sender.Attach(sink, [] {}).second);
    // Attempt 1's outcome went out and is on disk; the server has not answered it yet.
    ASSERT_TRUE(f.Sender.Send(8, 1, Result(8, false)));
    const uint64_t before = f.Sender.WriteMark();
    base::log::ScopedCapture quiet;
    if (c.BrokenOutbox) {
      // Every later write of the outbox fails: what attempt 2 stores is held in memory only.
      ASSERT_TRUE(fs::RemoveAll(f.Root + "/.outbox"));
      ASSERT_TRUE(fs::WriteFileAtomic(f.Root + "/.outbox", "x", 0644));
    }
    sink->AckAt(c.Ack, c.StaleAck ? std::optional<uint64_t>(before) : std::nullopt);
    auto kept = f.Sender.SendKept(Context::Background(), 8, 2, Result(8));
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(*kept, c.WantKept);
    // Attempt 2's outcome stays held until its own acknowledgement.
    EXPECT_EQ(f.Store->Has(8).value(), !(c.Ack && !c.StaleAck));
  }
}

TEST(TaskResultSenderTest, BrokenOutboxDoesNotKeepAConnectionFromBeingServed) {
  {
    SenderFixture f;
    ASSERT_TRUE(f.Store->Put(2, 1, Result(2)));
    ASSERT_TRUE(fs::WriteFileAtomic(f.RecordDir() + "/1.json", "{not json", 0600));
    auto sink = std::make_shared<ScriptedSink>();
    auto [gen, err] = f.Sender.Attach(sink, [] {});
    EXPECT_TRUE(err) << err.error().Message();
    EXPECT_THAT(sink->Ids(), ElementsAre(2));
  }
  {
    SenderFixture f;
    // A directory that cannot be listed (a link to itself), also for root.
    ASSERT_TRUE(fs::MakeDirs(f.Root + "/.outbox", 0700));
    ASSERT_EQ(::symlink("task-results", f.RecordDir().c_str()), 0);
    base::log::ScopedCapture log;
    auto sink = std::make_shared<ScriptedSink>();
    auto [gen, err] = f.Sender.Attach(sink, [] {});
    EXPECT_TRUE(err) << err.error().Message();
    EXPECT_THAT(log.Text(), HasSubstr("ws pending result retry: "));
    EXPECT_FALSE(f.Sender.Retry());  // the 30 s task still sees the failure
    ASSERT_TRUE(f.Sender.SendJSON(json::Value{{"type", "HEARTBEAT"}}));
    EXPECT_EQ(sink->Frames().size(), 1u);
  }
}

TEST(TaskResultSenderTest, FramesAreRedactedBeforeTheyAreStoredOrSent) {
  SetRedactedSecret("tok-secret");
  SenderFixture f;
  auto sink = std::make_shared<ScriptedSink>();
  f.Sender.Attach(sink, [] {});
  json::Value frame =
      websocket::ResultFrame(9, false, "", "fetch https://h/p?token=tok-secret: 403 tok-secret");
  EXPECT_TRUE(f.Sender.Send(9, 1, frame));
  SetRedactedSecret("");
  ASSERT_EQ(sink->Frames().size(), 1u);
  const std::string sent = json::CompactSorted(sink->Frames()[0]);
  EXPECT_THAT(sent, Not(HasSubstr("tok-secret")));
  std::string stored = testkit::ReadFile(f.RecordDir() + "/9.json");
  EXPECT_THAT(stored, Not(HasSubstr("tok-secret")));
  EXPECT_THAT(stored, HasSubstr("[REDACTED]"));
}

TEST(WsProgressReporterTest, KnownEventsOnlyNeverStored) {
  SenderFixture f;
  auto sender = std::make_shared<TaskResultSender>(f.Store);
  WsProgressReporter reporter(sender, 12);
  record::events::RuntimeEvent e;
  e.Seq = 1;
  e.Type = "no.such_type";
  e.Time = "2026-01-02T03:04:05Z";
  base::log::ScopedCapture log;
  auto sink = std::make_shared<ScriptedSink>();
  sender->Attach(sink, [] {});
  reporter.ReportRuntimeEvent(Context::Background(), e);
  EXPECT_THAT(sink->Frames(), IsEmpty());

  e.Type = std::string(record::events::KnownEventTypes().front());
  e.Payload.Text = R"({"message":"hi"})";
  reporter.ReportRuntimeEvent(Context::Background(), e);
  ASSERT_EQ(sink->Frames().size(), 1u);
  const json::Value frame = sink->Frames()[0];
  EXPECT_EQ(frame["type"], "TASK_PROGRESS");
  EXPECT_EQ(frame["dispatchId"], 12);
  EXPECT_EQ(frame["resultSummary"], e.Type);
  EXPECT_EQ(frame["runtimeEvent"]["message"], "hi");
  EXPECT_EQ(frame["runtimeEvent"]["eventTime"], 1767323045000);

  // Disconnected: logged, dropped, nothing stored.
  sender->Detach(1);
  reporter.ReportRuntimeEvent(Context::Background(), e);
  EXPECT_THAT(log.Text(), HasSubstr("ws progress dispatch=12: websocket is disconnected"));
  auto stored = f.Store->List();
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, IsEmpty());
  sender->Attach(sink, [] {});
  EXPECT_EQ(sink->Frames().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::serversession
