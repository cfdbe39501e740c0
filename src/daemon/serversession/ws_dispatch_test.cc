#include "daemon/serversession/ws_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/serversession/test_util.h"
#include "daemon/websocket/frames_out.h"
#include "task/capsule/layout.h"
#include "workflow/engine/engine.h"
#include "record/ledger/ledger.h"
#include "record/recoveryplan/recovery.h"

namespace qv::daemon::serversession {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_ws::dispatchFrame;
using testing_ws::wsFixture;

bridge::RuntimeResult resultIn(std::string state) {
  bridge::RuntimeResult r;
  r.State = std::move(state);
  return r;
}

// Whatever happened, nothing the admission took may still be held once the dispatch has ended.
void expectAllGivenBack(wsFixture& f, int64_t id) {
  EXPECT_EQ(f.pool->InUse(), 0);
  EXPECT_EQ(f.gate->Current().ingress, 0);
  // A registered dispatch would take the request at once.
  EXPECT_FALSE(f.session.Pauses->Request(std::to_string(id)));
  f.session.Pauses->Unregister(std::to_string(id));
}

TEST(WsDispatchAdmissionTest, RefusalsTakeNothing) {
  struct Case {
    std::string name;
    std::function<void(wsFixture&)> setup;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"recovery pending",
       [](wsFixture& f) { f.state = std::make_shared<intake::daemonState>(f.cfg, f.gate); },
       {"TASK_BUSY"}},
      {"gate draining", [](wsFixture& f) { ASSERT_TRUE(f.gate->TryBeginDrain()); }, {"TASK_BUSY"}},
      {"pool full",
       [](wsFixture& f) {
         f.pool = *slots::Pool::NewPool(1);
         ASSERT_EQ(f.pool->TryReserve("99")->Status, slots::kStatusReserved);
       },
       {"TASK_BUSY"}},
      {"already running here",
       [](wsFixture& f) { ASSERT_EQ(f.pool->TryReserve("7")->Status, slots::kStatusReserved); },
       {"TASK_ACK"}},
  };
  for (const auto& c : cases) {
    wsFixture f;
    c.setup(f);
    const int64_t held = f.pool->InUse();
    f.deliver(dispatchFrame(7, 1));
    EXPECT_EQ(f.conn->types(), c.answers) << c.name;
    if (c.answers[0] == "TASK_BUSY") {
      EXPECT_EQ(f.conn->frames()[0]["reason"], "AT_CAPACITY") << c.name;
    }
    EXPECT_EQ(f.script->runs(), 0u) << c.name;
    EXPECT_EQ(f.pool->InUse(), held) << c.name;
    EXPECT_EQ(f.gate->Current().ingress, 0) << c.name;
    EXPECT_TRUE(f.store->List()->empty()) << c.name;
  }
}

// The outbox answers an attempt whose outcome it holds, and only that attempt.
TEST(WsDispatchAdmissionTest, StoredOutcomeOfTheSameAttemptIsSentAgainNotRun) {
  struct Case {
    std::string name;
    std::optional<int64_t> storedAttempt;
    int64_t offered;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"same attempt", 2, 2, false},
      {"record from before attempts were kept", std::nullopt, 3, false},
      {"new attempt", 2, 3, true},
  };
  for (const auto& c : cases) {
    wsFixture f;
    ASSERT_TRUE(f.store->Put(7, c.storedAttempt, websocket::PausedFrame(7, 4, "ab")));
    ASSERT_TRUE(f.store->Put(8, 1, websocket::ResultFrame(8, true, "other", "")));
    f.deliver(dispatchFrame(7, c.offered));
    if (c.runs) {
      EXPECT_EQ(f.script->runs(), 1u) << c.name;
      EXPECT_THAT(f.conn->types(), ElementsAre("TASK_ACK", "TASK_RESULT")) << c.name;
      // The new attempt's outcome replaces the old one.
      auto rec = f.store->Get(7).value();
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Attempt, c.offered) << c.name;
      EXPECT_EQ(rec->Frame["type"], "TASK_RESULT") << c.name;
    } else {
      EXPECT_EQ(f.script->runs(), 0u) << c.name;
      // The acknowledgement, then every stored outcome again.
      EXPECT_THAT(f.conn->types(), ElementsAre("TASK_ACK", "TASK_PAUSED", "TASK_RESULT")) << c.name;
      EXPECT_EQ(f.pool->InUse(), 0) << c.name;
    }
    EXPECT_EQ(f.gate->Current().ingress, 0) << c.name;
  }
}

TEST(WsDispatchAdmissionTest, AFailedAckGivesEverythingBackAndRunsNothing) {
  wsFixture f;
  f.conn->failAll();
  base::log::ScopedCapture log;
  f.deliver(dispatchFrame(7, 1));
  EXPECT_EQ(f.script->runs(), 0u);
  expectAllGivenBack(f, 7);
  EXPECT_THAT(log.Text(), HasSubstr("ws ack dispatch=7: write: broken pipe"));
  // The guidance subscription is gone: an item published now waits for a later subscription
  // instead of going into the dropped queue.
  f.session.Guidance->Publish("7", agent::providers::Guidance{.ID = 1, .Content = "hi"});
  auto sub = f.session.Guidance->Subscribe("7");
  EXPECT_TRUE(sub.queue.TryRecv().has_value());
  sub.unsubscribe();
}

TEST(WsDispatchExecuteTest, URLsCarryTheEscapedExecutorToken) {
  wsFixture f;
  json::Value frame = dispatchFrame(7, 1);
  frame["packageRefreshPath"] = "/api/packages/7/refresh";
  frame["artifactUploadPath"] = "/api/dispatches/7/artifacts";
  f.deliver(frame);
  ASSERT_EQ(f.script->runs(), 1u);
  const DispatchAssignment& a = f.script->assignments[0];
  EXPECT_EQ(a.TaskPackageRef.RefreshURL,
            "https://server.test:8443/api/packages/7/refresh?token=a+b");
  EXPECT_EQ(a.UploadPolicy.ArtifactUploadURL,
            "https://server.test:8443/api/dispatches/7/artifacts?token=a+b");
  EXPECT_EQ(a.UploadPolicy.ObservabilityUploadURL, a.UploadPolicy.ArtifactUploadURL);
  EXPECT_EQ(a.Recovery.CheckpointUploadURL, "");
  EXPECT_EQ(a.DispatchID, "7");
  EXPECT_EQ(a.RuntimeID, "rt_claude_default");

  // Recovery rebuilds the requests from the stored copy, which only the owner may read.
  const std::string stored = fs::Join(f.tmp.path(), ".server-assignments", "7-attempt-1.json");
  EXPECT_THAT(fs::ReadFile(stored).value(), HasSubstr("refresh?token=a+b"));
  EXPECT_EQ(fs::Stat(stored).value().mode, 0600u);

  // The run had the admission's pause controller, guidance queue, reporter and slot.
  const intake::executeExtras& x = f.script->extras[0];
  EXPECT_NE(x.Pause, nullptr);
  EXPECT_TRUE(x.Guidance.has_value());
  EXPECT_NE(x.Reporter, nullptr);
  ASSERT_NE(x.Reservation, nullptr);
  EXPECT_EQ(x.Reservation->DispatchID(), "7");
  expectAllGivenBack(f, 7);
}

TEST(WsDispatchExecuteTest, NoServerURLLeavesThePathsAsTheFrameGaveThem) {
  wsFixture f;
  f.session.Cfg.ServerWSURL.clear();
  json::Value frame = dispatchFrame(7, 1);
  frame["packageRefreshPath"] = "/api/packages/7/refresh";
  frame["checkpointUploadPath"] = "/api/dispatches/7/checkpoint";
  f.deliver(frame);
  ASSERT_EQ(f.script->runs(), 1u);
  EXPECT_EQ(f.script->assignments[0].TaskPackageRef.RefreshURL, "/api/packages/7/refresh");
  EXPECT_EQ(f.script->assignments[0].Recovery.CheckpointUploadURL, "");
}

// How each way a run ends is reported: exactly one outcome frame, stored under the attempt.
TEST(WsDispatchExecuteTest, OutcomeTable) {
  struct Case {
    std::string name;
    bool pauseRequested;
    std::function<Result<bridge::RuntimeResult>()> run;
    json::Value want;  // the members the outcome must have
  };
  const std::vector<Case> cases = {
      {"engine error",
       false,
       [] { return Result<bridge::RuntimeResult>(Fail(Error::New("agent crashed"))); },
       {{"type", "TASK_RESULT"},
        {"success", false},
        {"resultSummary", ""},
        {"error", "execute dispatch: agent crashed"}}},
      {"engine error after a pause request",
       true,
       [] { return Result<bridge::RuntimeResult>(Fail(Error::New("agent crashed"))); },
       {{"type", "TASK_PAUSE_FAILED"}, {"error", "execute dispatch: agent crashed"}}},
      {"engine throws",
       false,
       []() -> Result<bridge::RuntimeResult> { throw std::runtime_error("boom"); },
       {{"type", "TASK_RESULT"},
        {"success", false},
        {"error", "execute dispatch: unexpected failure: boom"}}},
      {"paused without receipt",
       true,
       [] {
         auto r = resultIn("paused");
         r.CheckpointSHA256 = "abc";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_PAUSE_FAILED"}, {"error", "durable checkpoint receipt is missing"}}},
      {"paused with receipt",
       true,
       [] {
         auto r = resultIn("paused");
         r.CheckpointSeq = 4;
         r.CheckpointSHA256 = "abc";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_PAUSED"}, {"checkpointSeq", 4}, {"checkpointSha256", "abc"}}},
      {"failed with details",
       false,
       [] {
         auto r = resultIn("failed");
         r.FailureCategory = "upload_failed";
         r.FailureScope = "dispatch";
         r.Retryable = true;
         r.FailureMessage = "upload refused";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_RESULT"},
        {"success", false},
        {"error", "upload refused"},
        {"failureCategory", "upload_failed"},
        {"failureScope", "dispatch"},
        {"retryable", true}}},
      {"timed out",
       false,
       [] { return Result<bridge::RuntimeResult>(resultIn("timed_out")); },
       {{"type", "TASK_RESULT"}, {"success", false}}},
      {"completed",
       false,
       [] {
         auto r = resultIn("completed");
         r.Output = "all done";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_RESULT"},
        {"success", true},
        {"resultSummary", "all done"},
        {"workitemId", 11}}},
  };
  for (const auto& c : cases) {
    wsFixture f;
    if (c.pauseRequested) f.session.Pauses->Request("7");
    f.script->Run = [&c](const Context&, const DispatchAssignment&) { return c.run(); };
    f.deliver(dispatchFrame(7, 2));
    ASSERT_EQ(f.conn->types().front(), "TASK_ACK") << c.name;
    const auto frames = f.conn->frames();
    ASSERT_EQ(frames.size(), 2u) << c.name;
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(frames[1][key], value) << c.name << " key " << key;
    }
    auto rec = f.store->Get(7).value();
    ASSERT_TRUE(rec.has_value()) << c.name;
    EXPECT_EQ(rec->Attempt, 2) << c.name;
    EXPECT_EQ(rec->Frame, frames[1]) << c.name;
    expectAllGivenBack(f, 7);
  }
}

// A run whose outcome its ledger could not take sends no outcome, with or without a pause asked
// for, and stores none: start-up recovery publishes the one the ledger ends up holding.
TEST(WsDispatchExecuteTest, AnUnrecordedOutcomeSendsNothing) {
  for (const bool pauseRequested : {false, true}) {
    SCOPED_TRACE(pauseRequested ? "pause requested" : "no pause");
    wsFixture f;
    if (pauseRequested) f.session.Pauses->Request("7");
    f.script->Run = [](const Context&, const DispatchAssignment&) -> Result<bridge::RuntimeResult> {
      return Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
          Error::New("agent crashed"), Error::New("write event: no space left on device")));
    };
    f.deliver(dispatchFrame(7, 2));
    EXPECT_EQ(f.conn->types(), std::vector<std::string>{"TASK_ACK"});
    EXPECT_FALSE(f.store->Get(7).value().has_value());
    expectAllGivenBack(f, 7);
  }
}

TEST(WsDispatchExecuteTest, AnUnreadableHandoffProposalFailsTheCompletedDispatch) {
  wsFixture f;
  auto layout = task::capsule::NewLayout(f.tmp.path(), "3", "11", "7", 1).value();
  f.script->Run = [&](const Context&, const DispatchAssignment&) -> Result<bridge::RuntimeResult> {
    // The agent leaves a torn proposal behind.
    EXPECT_TRUE(fs::MakeDirs(layout.ResultDir));
    EXPECT_TRUE(fs::WriteFile(fs::Join(layout.ResultDir, "handoff-proposal.json"), "{\"next"));
    return resultIn("completed");
  };
  base::log::ScopedCapture log;
  f.deliver(dispatchFrame(7, 1));
  auto results = f.conn->of("TASK_RESULT");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["success"], false);
  EXPECT_THAT(results[0]["error"].get<std::string>(),
              ::testing::StartsWith("invalid handoff proposal: "));
  EXPECT_THAT(log.Text(), HasSubstr("ws handoff invalid dispatchId=7 error="));
}

// Work is acknowledged only once it is stored: a store that fails answers nothing (the server
// offers the dispatch again) and gives everything back.
TEST(WsDispatchExecuteTest, AStoreFailureIsNotAcknowledgedAndGivesTheSlotBack) {
  wsFixture f;
  // A file where the assignments directory belongs.
  ASSERT_TRUE(fs::WriteFile(fs::Join(f.tmp.path(), ".server-assignments"), "x"));
  base::log::ScopedCapture log;
  f.deliver(dispatchFrame(7, 1));
  EXPECT_EQ(f.script->runs(), 0u);
  EXPECT_TRUE(f.conn->of("TASK_ACK").empty());
  EXPECT_TRUE(f.conn->of("TASK_RESULT").empty());
  EXPECT_THAT(log.Text(), HasSubstr("ws store dispatch=7: create server assignment dir"));
  expectAllGivenBack(f, 7);
}

// The offered attempt's tree holds its assignment before the acknowledgement is written, so a
// crash right after it leaves work that start-up recovery resumes.
TEST(WsDispatchExecuteTest, TheAttemptIsStoredBeforeItsAcknowledgement) {
  wsFixture f;
  std::string envelope_at_ack;
  f.conn->onSend("TASK_ACK", [&] {
    auto path = record::recoveryplan::AssignmentPath(
        f.tmp.path(), record::recoveryplan::LocalDispatchRef{"3", "11", "7", 1});
    envelope_at_ack = path ? fs::ReadFile(*path).value_or("") : "";
  });
  f.deliver(dispatchFrame(7, 1));
  EXPECT_THAT(envelope_at_ack, HasSubstr(R"("dispatchId": "7")"));
}

// A fault outside the engine's own guard still ends the dispatch with a result and gives every
// held thing back; the daemon goes on.
TEST(WsDispatchExecuteTest, AFaultIsReportedAndCleanedUp) {
  wsFixture f;
  f.conn->throwOnceOn("TASK_RESULT");
  base::log::ScopedCapture log;
  f.deliver(dispatchFrame(7, 1));
  auto results = f.conn->of("TASK_RESULT");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["error"], "unexpected failure: socket exploded");
  EXPECT_THAT(log.Text(), HasSubstr("ws dispatch 7: unexpected failure: socket exploded"));
  expectAllGivenBack(f, 7);

  // The next dispatch runs as usual.
  f.deliver(dispatchFrame(8, 1));
  EXPECT_EQ(f.conn->of("TASK_RESULT").back()["success"], true);
}

TEST(WsDispatchExecuteTest, TokenURL) {
  EXPECT_EQ(tokenURL("http://h", "/p", "a b&c=d/é").value(),
            "http://h/p?token=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(tokenURL("http://h", "/p", "").value(), "http://h/p?token=");
  EXPECT_FALSE(tokenURL("http://h", "@evil/p", "t").has_value());
}

// The only answer to an offer that cannot run here: a failed outcome, sent before anything of it
// is taken, stored or run.
void expectRefusedBeforeAnythingRuns(wsFixture& f, const std::string& name,
                                     const std::string& error) {
  EXPECT_EQ(f.conn->types(), std::vector<std::string>{"TASK_RESULT"}) << name;
  auto results = f.conn->of("TASK_RESULT");
  ASSERT_EQ(results.size(), 1u) << name;
  EXPECT_EQ(results[0]["success"], false) << name;
  EXPECT_THAT(results[0]["error"].get<std::string>(), HasSubstr(error)) << name;
  EXPECT_EQ(f.script->runs(), 0u) << name;
  EXPECT_FALSE(fs::Exists(fs::Join(f.tmp.path(), ".server-assignments"))) << name;
  EXPECT_FALSE(fs::Exists(fs::Join(f.tmp.path(), "t"))) << name;
  expectAllGivenBack(f, 7);
}

// Each server path becomes a URL carrying the executor token; one that would lead anywhere but
// the server refuses the dispatch.
TEST(WsDispatchAdmissionTest, ServerPathsLeavingTheServerAreRefused) {
  struct Case {
    std::string field, path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"artifactUploadPath", "@127.0.0.2:9/steal", true},
      {"artifactUploadPath", "http://evil/x", true},
      {"artifactUploadPath", "//evil/x", true},
      {"artifactUploadPath", "\\\\evil\\x", true},
      {"artifactUploadPath", "/x\r\nHost: evil", true},
      {"artifactUploadPath", "/x@evil/y", true},
      {"packageRefreshPath", "@evil/refresh", true},
      {"checkpointUploadPath", "https://evil/cp", true},
      {"artifactUploadPath", "/api/dispatches/7/artifacts", false},
      {"checkpointUploadPath", "/api/dispatches/7/checkpoint", false},
  };
  for (const auto& c : cases) {
    wsFixture f;
    json::Value frame = dispatchFrame(7, 1);
    frame[c.field] = c.path;
    f.deliver(frame);
    const std::string name = c.field + " " + c.path;
    if (!c.refused) {
      ASSERT_EQ(f.script->runs(), 1u) << name;
      EXPECT_THAT(f.conn->types(), ElementsAre("TASK_ACK", "TASK_RESULT")) << name;
      continue;
    }
    expectRefusedBeforeAnythingRuns(f, name, "invalid dispatch: " + c.field + ": path ");
  }
}

TEST(WsDispatchAdmissionTest, ADispatchForAnotherExecutorOrWithoutAnAttemptIsRefused) {
  struct Case {
    std::string name;
    json::Value executor;
    int64_t attempt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another executor", 6, 1, "invalid dispatch: dispatch is for executorId 6"},
      {"no executor", nullptr, 1, "invalid dispatch: dispatch is for executorId 0"},
      {"attempt 0", 5, 0, "invalid dispatch: invalid dispatch attempt 0"},
      {"attempt -1", 5, -1, "invalid dispatch: invalid dispatch attempt -1"},
  };
  for (const auto& c : cases) {
    wsFixture f;
    json::Value frame = dispatchFrame(7, c.attempt);
    frame["executorId"] = c.executor;
    base::log::ScopedCapture log;
    f.deliver(frame);
    expectRefusedBeforeAnythingRuns(f, c.name, c.error);
    EXPECT_THAT(log.Text(), HasSubstr("ws invalid dispatch dispatchId=7: ")) << c.name;
  }
}

// Attempt 1 of dispatch 7, ended.
void finishAttempt(wsFixture& f, std::string_view closing, const std::string& error,
                   const std::optional<bridge::RuntimeResult>& result) {
  testing_finished::finishAttempt(f.tmp.path(), {"3", "11", "7", 1}, closing, error, result);
}

// An attempt that already ended here is answered with the outcome it ended with, however often
// it is offered again; it is not prepared or run a second time.
TEST(WsDispatchAdmissionTest, AFinishedAttemptOfferedAgainIsAnsweredWithItsOutcome) {
  bridge::RuntimeResult completed = resultIn("completed");
  completed.Output = "all done";
  bridge::RuntimeResult failed = resultIn("failed");
  failed.FailureMessage = "tests failed";
  failed.FailureCategory = "agent_failed";
  struct Case {
    std::string name;
    std::string closing, error;
    std::optional<bridge::RuntimeResult> result;
    json::Value want;
  };
  const std::vector<Case> cases = {
      {"completed",
       "dispatch.completed",
       "",
       completed,
       {{"success", true}, {"resultSummary", "all done"}, {"workitemId", 11}}},
      {"failed with a result",
       "dispatch.failed",
       "",
       failed,
       {{"success", false}, {"error", "tests failed"}, {"failureCategory", "agent_failed"}}},
      {"failed without a result",
       "dispatch.failed",
       "execute dispatch: agent crashed",
       std::nullopt,
       {{"success", false}, {"error", "execute dispatch: agent crashed"}}},
  };
  for (const auto& c : cases) {
    wsFixture f;
    finishAttempt(f, c.closing, c.error, c.result);
    for (int offer = 0; offer < 2; ++offer) f.deliver(dispatchFrame(7, 1));
    EXPECT_EQ(f.script->runs(), 0u) << c.name;
    EXPECT_THAT(f.conn->types(), ElementsAre("TASK_ACK", "TASK_RESULT", "TASK_ACK", "TASK_RESULT"))
        << c.name;
    const json::Value answer = f.conn->of("TASK_RESULT")[0];
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(answer[key], value) << c.name << " key " << key;
    }
    auto rec = f.store->Get(7).value();
    ASSERT_TRUE(rec.has_value()) << c.name;
    EXPECT_EQ(rec->Attempt, 1) << c.name;
    expectAllGivenBack(f, 7);
  }

  // An attempt whose ledger is not closed, and a later attempt of a finished dispatch, run.
  for (int64_t attempt : {1, 2}) {
    wsFixture f;
    if (attempt == 2) {
      finishAttempt(f, "dispatch.completed", "", completed);
    } else {
      auto layout = task::capsule::NewLayout(f.tmp.path(), "3", "11", "7", 1).value();
      auto ledger = record::ledger::Open(layout.StateDir).value();
      const record::ledger::EventIdentity id{
          .TenantID = "3", .WorkitemID = "11", .DispatchID = "7", .Attempt = 1};
      ASSERT_TRUE(ledger.AppendNext(id, "agent.started", "runtime", json::Value::object()));
    }
    f.deliver(dispatchFrame(7, attempt));
    EXPECT_EQ(f.script->runs(), 1u) << attempt;
  }
}

}  // namespace
}  // namespace qv::daemon::serversession
