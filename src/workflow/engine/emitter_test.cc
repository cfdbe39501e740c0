#include "workflow/engine/emitter.h"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/fs.h"
#include "base/text.h"
#include "record/telemetry/telemetry.h"

namespace qv::workflow::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');

class RecordingReporter : public RuntimeEventReporter {
 public:
  void ReportRuntimeEvent(const Context&, const RuntimeEvent& event) override {
    std::lock_guard lk(mu_);
    if (throws_) throw std::runtime_error("reporter down");
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<RuntimeEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Whether n events were reported within the (generous) limit; a bound for tests that would
  // otherwise hang on a fault.
  bool WaitForEvents(size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
  }
  void SetThrows() { throws_ = true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool throws_ = false;
  std::vector<RuntimeEvent> events_;
};

DispatchAssignment Assignment() {
  DispatchAssignment a;
  a.TenantID = "1";
  a.WorkitemID = "2";
  a.DispatchID = "3";
  a.Attempt = 1;
  a.RuntimeID = "rt";
  a.AgentSelection.Provider = "claude";
  return a;
}

class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(Assignment()); }

  void Make(const DispatchAssignment& a, std::string token = kToken) {
    emitter_.reset();
    dir_ = std::make_unique<base::fs::TempDir>(*base::fs::TempDir::New("emitter-test-"));
    record::ledger::LedgerOptions opts;
    opts.Clock = &clock_;
    auto opened = record::ledger::Open(dir_->Sub("state"), opts);
    ASSERT_TRUE(opened) << opened.error().Message();
    reporter_ = std::make_shared<RecordingReporter>();
    emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, a, reporter_,
                                              std::move(token));
  }

  std::vector<std::string> Lines() {
    std::ifstream in(dir_->Sub("state/events.jsonl"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<RuntimeEvent> Stored() {
    auto r = record::ledger::Rebuild(dir_->Sub("state"));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Events : std::vector<RuntimeEvent>{};
  }
  json::Value StoredPayload(size_t i) { return *json::Parse(Stored().at(i).Payload.Text); }

  static task::packagecontract::Manifest Manifest() {
    task::packagecontract::Manifest m;
    m.TaskPatternKey = "pattern";
    m.TrialID = "trial";
    m.TrialArm = "arm";
    return m;
  }

  FakeClock clock_{base::TimePoint(std::chrono::seconds(1765706400))};
  std::unique_ptr<base::fs::TempDir> dir_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::shared_ptr<EventEmitter> emitter_;
};

// The snapshot follows the run: each event that moves the attempt to another state rewrites it,
// so that start-up recovery never finds "preparing" once the agent has started.
TEST_F(EmitterTest, TheSnapshotFollowsTheRunState) {
  auto snapshot = [&] { return record::ledger::Rebuild(dir_->Sub("state")).value().Snapshot; };
  struct Step {
    std::string Type;
    std::string State;
    int64_t Seq;
  };
  for (const Step& st :
       {Step{"dispatch.assigned", "assigned", 1}, Step{"dispatch.prepare_started", "preparing", 2},
        Step{"bootstrap.generated", "preparing", 2},  // no change, no write
        Step{"agent.started", "running", 4}, Step{"step.completed", "running", 4},
        Step{"upload.started", "uploading", 6}}) {
    ASSERT_TRUE(emitter_->Emit(st.Type)) << st.Type;
    EXPECT_EQ(snapshot().RunState, st.State) << st.Type;
    EXPECT_EQ(snapshot().LastSeq, st.Seq) << st.Type;
  }
}

TEST_F(EmitterTest, LedgerLinesCarryMetadataOnlyAfterSetMetadata) {
  ASSERT_TRUE(emitter_->Emit("dispatch.assigned"));
  emitter_->SetMetadata(Manifest(), Assignment());
  ASSERT_TRUE(emitter_->Emit("dispatch.assigned", json::Value{{"sessionRole", "own"}}));
  EXPECT_THAT(
      Lines(),
      ElementsAre(
          R"({"eventId":"3:1","seq":1,"tenantId":"1","workitemId":"2","dispatchId":"3",)"
          R"("attempt":1,"runtimeId":"rt","provider":"claude","type":"dispatch.assigned",)"
          R"("time":"2025-12-14T10:00:00Z","actor":"runtime","payload":{}})",
          R"({"eventId":"3:2","seq":2,"tenantId":"1","workitemId":"2","dispatchId":"3",)"
          R"("attempt":1,"runtimeId":"rt","provider":"claude","type":"dispatch.assigned",)"
          R"("time":"2025-12-14T10:00:00Z","actor":"runtime","payload":{"sessionRole":"own",)"
          R"("taskPatternKey":"pattern","trialArm":"arm","trialId":"trial"}})"));
  EXPECT_EQ(emitter_->LastSeq(), 2);
}

TEST_F(EmitterTest, RawAndRedactedPayloadsByType) {
  const std::string secret = "password=hunter2";
  const std::string long_text(2000, 'x');
  struct Case {
    const char* Type;
    json::Value Payload;
    bool Raw;
  } cases[] = {
      {"turn.started", {{"prompt", secret}}, true},
      {"agent.tool_use", {{"input", {{"cmd", secret}}}}, true},
      {"bash.result", {{"output", long_text}}, true},
      {"agent.message", {{"content", secret}, {"providerEvent", true}}, true},
      {"agent.message", {{"content", secret}, {"providerEvent", "true"}}, false},
      {"agent.message", {{"content", secret}, {"providerEvent", false}}, false},
      {"agent.message", {{"content", secret}}, false},
      {"turn.completed", {{"status", secret}, {"output", long_text}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(emitter_->Emit(c.Type, c.Payload)) << c.Type;
    json::Value stored = StoredPayload(i);
    if (c.Raw) {
      EXPECT_EQ(stored, c.Payload) << c.Type;
    } else {
      EXPECT_EQ(stored, record::telemetry::SanitizePayload(c.Payload)) << c.Type;
      EXPECT_THAT(stored.dump(), Not(HasSubstr("hunter2"))) << c.Type;
    }
  }
}

TEST_F(EmitterTest, TheDispatchTokenIsReplacedEverywhere) {
  std::vector<std::pair<std::string, json::Value>> hooked;
  emitter_->SetAfterEmit([&](const std::string& type, const json::Value& payload) {
    hooked.emplace_back(type, payload);
  });
  const std::string with_token = "curl -H 'Authorization: Bearer " + kToken + "' x" + kToken;
  struct Case {
    const char* Type;
    json::Value Payload;
  } cases[] = {
      {"turn.started", {{"prompt", with_token}, {"systemPrompt", kToken}}},
      {"agent.tool_use", {{"input", {{"args", {with_token, {{"deep", with_token}}}}}}}},
      {"agent.tool_result", {{"output", with_token}}},
      {"agent.message", {{"content", with_token}, {"providerEvent", true}}},
      {"step.started", {{"note", with_token}, {kToken, 1}}},
  };
  for (const auto& c : cases) ASSERT_TRUE(emitter_->Emit(c.Type, c.Payload)) << c.Type;

  for (const std::string& line : Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kToken))) << line;
  }
  EXPECT_THAT(Lines()[0], HasSubstr("Bearer [REDACTED]' x[REDACTED]"));
  for (const auto& e : reporter_->Events()) {
    EXPECT_THAT(e.Payload.Text, Not(HasSubstr(kToken))) << e.Type;
  }
  ASSERT_EQ(hooked.size(), std::size(cases));
  for (const auto& [type, payload] : hooked) {
    EXPECT_THAT(payload.dump(), Not(HasSubstr(kToken))) << type;
  }
  EXPECT_EQ(hooked[1].second["input"]["args"][1]["deep"],
            "curl -H 'Authorization: Bearer [REDACTED]' x[REDACTED]");
}

TEST_F(EmitterTest, LiveCopyDropsBulkyKeysAndTheHookSeesTheStoredPayload) {
  emitter_->SetMetadata(Manifest(), Assignment());
  json::Value seen;
  emitter_->SetAfterEmit([&](const std::string&, const json::Value& p) { seen = p; });
  ASSERT_TRUE(emitter_->Emit(
      "turn.started", json::Value{{"prompt", "p"}, {"systemPrompt", "s"}, {"mode", "execute"}}));
  ASSERT_EQ(reporter_->Events().size(), 1u);
  EXPECT_EQ(reporter_->Events()[0].Payload.Text,
            R"({"mode":"execute","sessionRole":"CANONICAL_SDLC","taskPatternKey":"pattern",)"
            R"("trialArm":"arm","trialId":"trial"})");
  EXPECT_EQ(seen["prompt"], "p");
  EXPECT_EQ(seen["sessionRole"], "CANONICAL_SDLC");
}

TEST_F(EmitterTest, LastTraceRules) {
  DispatchAssignment a = Assignment();
  a.Recovery.SessionID = "recovered";
  Make(a);
  ASSERT_TRUE(emitter_->Emit("dispatch.assigned"));
  // A trace without a session is used for its event only.
  ASSERT_TRUE(emitter_->EmitTrace("llm.started", std::nullopt,
                                  EventTrace{.Provider = "codex", .TurnID = "t0"}));
  EventTrace full{.Provider = "",
                  .SessionID = "s1",
                  .ParentSessionID = "p1",
                  .TurnID = "t1",
                  .SpanID = "t1:llm",
                  .ParentSpanID = "ps"};
  ASSERT_TRUE(emitter_->EmitTrace("turn.started", std::nullopt, full));
  ASSERT_TRUE(emitter_->EmitTrace("llm.completed", std::nullopt, EventTrace{.TurnID = "x"}));
  ASSERT_TRUE(emitter_->Emit("step.started"));

  auto ev = Stored();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].SessionID, "recovered");
  EXPECT_EQ(ev[0].Provider, "claude");
  EXPECT_EQ(ev[1].Provider, "codex");
  EXPECT_EQ(ev[1].SessionID, "");
  EXPECT_EQ(ev[2].Provider, "claude");  // empty provider: the assignment's
  EXPECT_EQ(ev[2].ParentSessionID, "p1");
  const RuntimeEvent& last = ev[4];
  EXPECT_EQ(last.SessionID, "s1");
  EXPECT_EQ(last.ParentSessionID, "p1");
  EXPECT_EQ(last.TurnID, "t1");
  EXPECT_EQ(last.SpanID, "t1:llm");
  EXPECT_EQ(last.ParentSpanID, "ps");
}

TEST_F(EmitterTest, AFailedAppendIsNeitherReportedNorHooked) {
  int hooked = 0;
  emitter_->SetAfterEmit([&](const std::string&, const json::Value&) { ++hooked; });
  ASSERT_TRUE(emitter_->Emit("dispatch.assigned"));
  auto st = emitter_->Emit("no.such.type");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("type is unknown"));
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(reporter_->Events().size(), 1u);
  EXPECT_EQ(emitter_->LastSeq(), 1);
}

// Queued events (the agent's stream) are reported and hooked on the ledger's committer, each only
// once it is on disk, in sequence order and before an event emitted after them is reported; the
// emit that follows them returns only after all of that.
TEST_F(EmitterTest, QueuedEventsAreReportedOnlyOnceOnDisk) {
  class CheckingReporter : public RuntimeEventReporter {
   public:
    explicit CheckingReporter(std::string state) : state_(std::move(state)) {}
    void ReportRuntimeEvent(const Context&, const RuntimeEvent& event) override {
      auto r = record::ledger::Rebuild(state_);
      std::lock_guard lk(Mu);
      OnDisk.push_back(r && static_cast<int64_t>(r->Events.size()) >= event.Seq);
      Seqs.push_back(event.Seq);
    }
    std::mutex Mu;
    std::vector<bool> OnDisk;
    std::vector<int64_t> Seqs;

   private:
    std::string state_;
  };
  dir_ = std::make_unique<base::fs::TempDir>(*base::fs::TempDir::New("emitter-test-"));
  auto opened = record::ledger::Open(dir_->Sub("state"), {.Clock = &clock_});
  ASSERT_TRUE(opened);
  auto reporter = std::make_shared<CheckingReporter>(dir_->Sub("state"));
  emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, Assignment(), reporter,
                                            kToken);
  std::atomic<int> hooked{0};
  emitter_->SetAfterEmit([&](const std::string& type, const json::Value& p) {
    if (type == "agent.message") {
      EXPECT_EQ(p["content"], "[REDACTED]");
    }
    ++hooked;
  });
  base::log::ScopedDefaultRecorder rec;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(emitter_->EmitTraceQueued(
        "agent.message",
        [] {
          return json::Value{{"providerEvent", true}, {"content", kToken}};
        },
        EventTrace{.TurnID = "t1"}));
  }
  // Refused when written: takes no sequence number, is logged and never reported.
  EXPECT_TRUE(emitter_->EmitTraceQueued("no.such.type", nullptr, EventTrace{}));
  ASSERT_TRUE(emitter_->Emit("step.started"));
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kError, "append event failed", "error",
                                "type is unknown"));

  std::lock_guard lk(reporter->Mu);
  ASSERT_EQ(reporter->Seqs.size(), 101u);
  for (size_t i = 0; i < reporter->Seqs.size(); ++i) {
    EXPECT_EQ(reporter->Seqs[i], static_cast<int64_t>(i + 1));
    EXPECT_TRUE(reporter->OnDisk[i]) << "seq " << i + 1 << " reported before it was on disk";
  }
  EXPECT_EQ(hooked.load(), 101);
  EXPECT_EQ(emitter_->LastSeq(), 101);
}

// Queued events: each payload is built from what its own builder holds when written and
// completed like any other, and each event keeps its own trace, also where consecutive events
// share one.
TEST_F(EmitterTest, QueuedEventsKeepTheirPayloadAndTrace) {
  const EventTrace a{.Provider = "claude", .SessionID = "s1", .TurnID = "t1", .SpanID = "t1:llm"};
  const EventTrace b{.Provider = "claude",
                     .SessionID = "s2",
                     .TurnID = "t2",
                     .SpanID = "c9",
                     .ParentSpanID = "t2"};
  struct Queued {
    std::string Content;
    const EventTrace* Trace;
  };
  const Queued queued[] = {{"one " + kToken, &a}, {"two", &a}, {"three", &b}, {"four", &a}};
  for (const Queued& q : queued) {
    ASSERT_TRUE(emitter_->EmitTraceQueued(
        "agent.message",
        [content = q.Content] {
          return json::Value{{"providerEvent", true}, {"content", content}};
        },
        *q.Trace));
  }
  ASSERT_TRUE(emitter_->Emit("step.started"));

  auto ev = Stored();
  ASSERT_EQ(ev.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const EventTrace& t = *queued[i].Trace;
    EXPECT_EQ(ev[i].SessionID, t.SessionID);
    EXPECT_EQ(ev[i].TurnID, t.TurnID);
    EXPECT_EQ(ev[i].SpanID, t.SpanID);
    EXPECT_EQ(ev[i].ParentSpanID, t.ParentSpanID);
    EXPECT_EQ(ev[i].DispatchID, "3");
  }
  EXPECT_EQ(StoredPayload(0)["content"], "one [REDACTED]");
  EXPECT_EQ(StoredPayload(2)["content"], "three");
  // The last event with a session is the next emit's trace.
  EXPECT_EQ(ev[4].SessionID, "s1");
  EXPECT_EQ(ev[4].TurnID, "t1");
  EXPECT_EQ(reporter_->Events().size(), 5u);
}

// An emit waiting for the disk holds up no other emit: the agent's event pump queues its events
// while a state event of another task is stuck in its flush.
TEST_F(EmitterTest, AnEmitWaitingForTheDiskHoldsUpNoQueuedEmit) {
  struct Gate {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Armed = false;
    bool Entered = false;
    bool Open = false;
  };
  auto gate = std::make_shared<Gate>();
  dir_ = std::make_unique<base::fs::TempDir>(*base::fs::TempDir::New("emitter-test-"));
  record::ledger::LedgerOptions opts;
  opts.Clock = &clock_;
  opts.Sync = [gate](int) -> Status {
    std::unique_lock lk(gate->Mu);
    if (gate->Armed && !gate->Open) {
      gate->Entered = true;
      gate->Cv.notify_all();
      gate->Cv.wait(lk, [&] { return gate->Open; });
    }
    return Ok();
  };
  auto opened = record::ledger::Open(dir_->Sub("state"), opts);
  ASSERT_TRUE(opened);
  emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, Assignment(), reporter_,
                                            kToken);
  auto release = [&] {
    std::lock_guard lk(gate->Mu);
    gate->Open = true;
    gate->Cv.notify_all();
  };
  {
    std::lock_guard lk(gate->Mu);
    gate->Armed = true;
  }
  std::thread stuck([&] { EXPECT_TRUE(emitter_->Emit("agent.started")); });
  {
    std::unique_lock lk(gate->Mu);
    gate->Cv.wait(lk, [&] { return gate->Entered; });
  }
  auto queued = std::async(std::launch::async, [&] {
    return emitter_->EmitTraceQueued(
        "agent.message",
        [] {
          return json::Value{{"text", "hi"}};
        },
        EventTrace{.SessionID = "s1"});
  });
  // A generous guard against a hang, not a measurement: the call returns at once when it works.
  const bool returned = queued.wait_for(60s) == std::future_status::ready;
  release();
  stuck.join();
  ASSERT_TRUE(returned) << "queued emit waited for another emit's flush";
  EXPECT_TRUE(queued.get());
  // A waiting emit returns once its group, and so every group before it, is on disk.
  ASSERT_TRUE(emitter_->Emit("step.started"));
  std::vector<std::string> types;
  for (const auto& ev : Stored()) types.push_back(ev.Type);
  EXPECT_THAT(types, ElementsAre("agent.started", "agent.message", "step.started"));
}

// The agent's events meet a disk that is full for a while: none is dropped, each is reported
// once on disk, and nothing is lost. A disk that stays full past the ledger's wait loses the
// events of the group it held, and the emitter keeps that error for the dispatch, which must then
// not report success; events written afterwards do not clear it.
TEST_F(EmitterTest, AFullDiskNeverDropsAnEventUnnoticed) {
  struct Disk {
    std::mutex Mu;
    int Failures = 0;  // flushes still to fail; -1: every one
  };
  auto disk = std::make_shared<Disk>();
  auto make = [&](base::Duration window) {
    emitter_.reset();
    dir_ = std::make_unique<base::fs::TempDir>(*base::fs::TempDir::New("emitter-test-"));
    record::ledger::LedgerOptions opts;
    opts.Clock = &clock_;
    opts.Sync = [disk](int fd) -> Status {
      std::lock_guard lk(disk->Mu);
      if (disk->Failures != 0) {
        if (disk->Failures > 0) --disk->Failures;
        return Fail(base::fs::MakePathError("sync", "events.jsonl", ENOSPC));
      }
      return ::fsync(fd) == 0 ? Ok() : Fail(Error::New("fsync"));
    };
    opts.Retry.FirstDelay = 1ms;
    opts.Retry.Window = window;
    auto opened = record::ledger::Open(dir_->Sub("state"), opts);
    ASSERT_TRUE(opened);
    reporter_ = std::make_shared<RecordingReporter>();
    emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, Assignment(),
                                              reporter_, kToken);
  };
  auto set_failures = [&](int n) {
    std::lock_guard lk(disk->Mu);
    disk->Failures = n;
  };
  auto queue_agent_events = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(emitter_->EmitTraceQueued(
          "agent.message",
          [content = "part " + std::to_string(i)] {
            return json::Value{{"content", content}};
          },
          EventTrace{.SessionID = "s1"}));
    }
  };

  // A shortage that passes while the ledger waits (ended by a count of failures, not by time).
  make(10min);
  ASSERT_TRUE(emitter_->Emit("agent.started"));
  set_failures(5);
  queue_agent_events(200);
  ASSERT_TRUE(emitter_->Emit("step.started"));
  EXPECT_EQ(Stored().size(), 202u);
  EXPECT_EQ(reporter_->Events().size(), 202u);
  EXPECT_FALSE(emitter_->LostEvent().has_value());

  // One that outlasts the wait.
  make(0ms);
  ASSERT_TRUE(emitter_->Emit("agent.started"));
  base::log::ScopedDefaultRecorder rec;
  set_failures(-1);
  queue_agent_events(3);
  EXPECT_FALSE(emitter_->Emit("step.started"));
  set_failures(0);
  ASSERT_TRUE(emitter_->Emit("step.completed"));
  std::optional<Error> lost = emitter_->LostEvent();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->Message(), "sync event: sync events.jsonl: no space left on device");
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(reporter_->Events().size(), 2u);
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kError, "append event failed"));

  // An event refused for its content was never recordable: it is dropped, not a lost write.
  make(10min);
  EXPECT_FALSE(emitter_->Emit("agent.message", json::Value{{"score", std::nan("")}}));
  ASSERT_TRUE(emitter_->Emit("step.started"));
  EXPECT_FALSE(emitter_->LostEvent().has_value());
}

TEST_F(EmitterTest, AThrowingReporterOrHookIsLoggedAndTheEventStays) {
  base::log::ScopedDefaultRecorder rec;
  reporter_->SetThrows();
  emitter_->SetAfterEmit(
      [](const std::string&, const json::Value&) { throw std::runtime_error("hook down"); });
  ASSERT_TRUE(emitter_->Emit("dispatch.assigned"));
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kError, "runtime event reporter failed", "error",
                                "reporter down"));
  EXPECT_TRUE(
      rec.Records().Has(base::log::Level::kError, "after-emit hook failed", "error", "hook down"));
}

TEST_F(EmitterTest, TurnIdsCountPerEmitter) {
  EXPECT_EQ(emitter_->NextTurnID(), "3:turn:1");
  EXPECT_EQ(emitter_->NextTurnID(), "3:turn:2");
  Make(Assignment());
  EXPECT_EQ(emitter_->NextTurnID(), "3:turn:1");
}

TEST(SessionRole, FromTheRecoveryMode) {
  struct Case {
    const char* Mode;
    const char* Role;
  } cases[] = {{"comment_interaction", "SIDE_INTERACTION"},
               {"SIDE_INTERACTION", "SIDE_INTERACTION"},
               {"Canonical_Interaction", "SIDE_INTERACTION"},
               {"", "CANONICAL_SDLC"},
               {"RECOVERY", "CANONICAL_SDLC"}};
  for (const auto& c : cases) {
    DispatchAssignment a;
    a.Recovery.Mode = c.Mode;
    EXPECT_EQ(SessionRoleForAssignment(a), c.Role) << c.Mode;
  }
}

TEST_F(EmitterTest, ManifestSessionRoleWins) {
  DispatchAssignment a = Assignment();
  a.Recovery.Mode = "comment_interaction";
  auto m = Manifest();
  emitter_->SetMetadata(m, a);
  ASSERT_TRUE(emitter_->Emit("step.started"));
  m.SessionRole = "REVIEWER";
  emitter_->SetMetadata(m, a);
  ASSERT_TRUE(emitter_->Emit("step.started"));
  EXPECT_EQ(StoredPayload(0)["sessionRole"], "SIDE_INTERACTION");
  EXPECT_EQ(StoredPayload(1)["sessionRole"], "REVIEWER");
}

agent::providers::Guidance Item(int64_t id, std::vector<std::string>* acks) {
  agent::providers::Guidance g{.ID = id, .Content = "c"};
  if (acks != nullptr) {
    g.Ack = [acks](const std::string& s, const std::string& e, const std::string& r) {
      acks->push_back(s + "|" + e + "|" + r);
    };
  }
  return g;
}

std::optional<agent::providers::Guidance> Take(const base::Chan<agent::providers::Guidance>& q) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto got = q.Recv(ctx);
  cancel();
  return got;
}

TEST_F(EmitterTest, GuidanceObserverRecordsReceiptAndAcknowledgement) {
  EXPECT_FALSE(emitter_->ObserveGuidanceReceipts(Context::Background(), std::nullopt));

  base::Chan<agent::providers::Guidance> in(8);
  auto out = emitter_->ObserveGuidanceReceipts(Context::Background(), in);
  ASSERT_TRUE(out);
  std::vector<std::string> acks;
  in.TrySend(Item(11, &acks));
  in.TrySend(Item(12, nullptr));
  in.TrySend(Item(13, &acks));
  auto a = Take(*out), b = Take(*out), c = Take(*out);
  ASSERT_TRUE(a && b && c);
  a->Ack("APPLIED", "", "done");
  b->Ack("FAILED", "e", "");  // no callback of its own: still recorded
  c->Ack("applied", "", "");  // not exactly "APPLIED"
  EXPECT_THAT(acks, ElementsAre("APPLIED||done", "applied||"));
  in.Close();
  EXPECT_FALSE(Take(*out));  // closed with the input

  std::vector<std::string> types;
  for (const auto& e : Stored()) types.push_back(e.Type + " " + e.Payload.Text);
  EXPECT_THAT(types, ElementsAre(R"(guidance.received {"guidanceId":11})",
                                 R"(guidance.received {"guidanceId":12})",
                                 R"(guidance.received {"guidanceId":13})",
                                 R"(guidance.applied {"guidanceId":11,"status":"APPLIED"})",
                                 R"(guidance.failed {"guidanceId":12,"status":"FAILED"})",
                                 R"(guidance.failed {"guidanceId":13,"status":"applied"})"));
}

TEST_F(EmitterTest, GuidanceObserverDropsUntakenItemsWhenItsContextEnds) {
  base::Chan<agent::providers::Guidance> in(8);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto out = emitter_->ObserveGuidanceReceipts(ctx, in);
  in.TrySend(Item(1, nullptr));
  in.TrySend(Item(2, nullptr));
  // Both items are received (the second waits in the observer) before the context ends.
  while (Stored().size() < 2) std::this_thread::yield();
  cancel();
  while (!out->Closed()) std::this_thread::yield();  // the observer has stopped
  EXPECT_FALSE(out->TryRecv()) << "an untaken item survived the end of the context";
}

// The emitter's last holder besides a queued event being reported on the ledger's committer goes
// while the guidance observer records an item, which waits for that same committer. Tearing the
// emitter down on the committer would join the observer there and hang both for good.
TEST_F(EmitterTest, TheLastHolderGoingDuringAQueuedReportLeavesTheCommitterFree) {
  base::Chan<agent::providers::Guidance> in(1);
  auto out = emitter_->ObserveGuidanceReceipts(Context::Background(), in);
  ASSERT_TRUE(out);
  std::promise<void> in_hook;
  std::promise<void> go;
  std::shared_future<void> go_now = go.get_future().share();
  emitter_->SetAfterEmit([&in_hook, go_now](const std::string& type, const json::Value&) {
    if (type != "agent.message") return;
    in_hook.set_value();
    go_now.wait();
  });
  ASSERT_TRUE(emitter_->EmitQueued("agent.message", json::Value::object()));
  // The committer is now reporting the queued event.
  in_hook.get_future().wait();
  // The observer takes this item (an item waiting wins over the end of its context) and records
  // it, which waits for the committer.
  ASSERT_TRUE(in.TrySend(Item(1, nullptr)));
  std::weak_ptr<EventEmitter> weak = emitter_;
  const long holders = weak.use_count();
  std::thread last_holder([e = std::move(emitter_)]() mutable { e.reset(); });
  // Once the test's own reference is gone, whoever still holds the emitter is what the committer
  // holds; let it finish its report.
  while (weak.use_count() >= holders) std::this_thread::yield();
  go.set_value();
  const bool recorded = reporter_->WaitForEvents(2);
  if (!recorded) {
    last_holder.detach();  // stuck behind the committer; the test has failed already
    FAIL() << "the guidance receipt was never written: the committer is stuck joining the "
              "observer";
  }
  last_holder.join();
  std::vector<std::string> types;
  for (const auto& e : Stored()) types.push_back(e.Type);
  EXPECT_THAT(types, ElementsAre("agent.message", "guidance.received"));
}

}  // namespace
}  // namespace qv::workflow::engine
