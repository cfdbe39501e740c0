/*
 * Drives a server dispatch from the arriving frame to its outcome and checks three things along
 * the way: which frames go back, what stays stored, and whether everything taken is released. Each
 * case builds a fresh fixture, changes one condition, delivers a dispatch frame and then reads the
 * recording connection, the scripted engine, the outcome store, the slot pool and the work gate.
 * The assertions follow Deliver directly, so they rely on the dispatch having ended when it
 * returns. An accepted dispatch is expected to go through storing, acknowledgement, run and one
 * stored outcome, in that order. The fixture must be changed before the frame is delivered.
 */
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
using testing_ws::DispatchFrame;
using testing_ws::WsFixture;

// Sets the state alone and leaves every other field at its default, so a case shows exactly which
// extra fields its outcome depends on.
bridge::RuntimeResult ResultIn(std::string state) {
  bridge::RuntimeResult r;
  r.State = std::move(state);
  return r;
}

// Whatever happened, nothing the admission took may still be held once the dispatch has ended.
void ExpectAllGivenBack(WsFixture& f, int64_t id) {
  EXPECT_EQ(f.Pool->InUse(), 0);
  EXPECT_EQ(f.Gate->Current().Ingress, 0);
  // A registered dispatch would take the request at once.
  EXPECT_FALSE(f.Session.Pauses->Request(std::to_string(id)));
  // The probe above is itself a pause request, and a request made before a dispatch arrives can
  // reach its later run, as OutcomeTable relies on. The id is therefore unregistered again after
  // the probe.
  f.Session.Pauses->Unregister(std::to_string(id));
}

// Each setup removes one condition of admission before the frame arrives. Three of them lead to a
// busy answer. A slot already held under the same id is instead acknowledged, since that dispatch
// counts as running, but no second run starts.
TEST(WsDispatchAdmissionTest, RefusalsTakeNothing) {
  struct Case {
    std::string Name;
    std::function<void(WsFixture&)> Setup;
    // The exact frame types expected, in order. The loop reads element 0 to decide whether to
    // check the reason, so the list must not be empty.
    std::vector<std::string> Answers;
  };
  const std::vector<Case> cases = {
      {"recovery pending",
       [](WsFixture& f) { f.State = std::make_shared<intake::DaemonState>(f.Cfg, f.Gate); },
       {"TASK_BUSY"}},
      {"gate draining", [](WsFixture& f) { ASSERT_TRUE(f.Gate->TryBeginDrain()); }, {"TASK_BUSY"}},
      {"pool full",
       [](WsFixture& f) {
         // The only slot goes to dispatch 99. Were it held under "7", the offer would count as a
         // duplicate and be acknowledged, which is the last case.
         f.Pool = *slots::Pool::NewPool(1);
         ASSERT_EQ(f.Pool->TryReserve("99")->Status, slots::kStatusReserved);
       },
       {"TASK_BUSY"}},
      {"already running here",
       [](WsFixture& f) { ASSERT_EQ(f.Pool->TryReserve("7")->Status, slots::kStatusReserved); },
       {"TASK_ACK"}},
  };
  for (const auto& c : cases) {
    WsFixture f;
    c.Setup(f);
    // Measured after the setup because two cases hold a slot themselves: the count must stay at 1
    // for them and at 0 for the others.
    const int64_t held = f.Pool->InUse();
    f.Deliver(DispatchFrame(7, 1));
    EXPECT_EQ(f.Conn->Types(), c.Answers) << c.Name;
    if (c.Answers[0] == "TASK_BUSY") {
      EXPECT_EQ(f.Conn->Frames()[0]["reason"], "AT_CAPACITY") << c.Name;
    }
    EXPECT_EQ(f.Script->Runs(), 0u) << c.Name;
    EXPECT_EQ(f.Pool->InUse(), held) << c.Name;
    EXPECT_EQ(f.Gate->Current().Ingress, 0) << c.Name;
    // A refusal is not an outcome, so nothing may be left in the store that would be sent again
    // later.
    EXPECT_TRUE(f.Store->List()->empty()) << c.Name;
  }
}

// The outbox answers an attempt whose outcome it holds, and only that attempt.
TEST(WsDispatchAdmissionTest, StoredOutcomeOfTheSameAttemptIsSentAgainNotRun) {
  struct Case {
    std::string Name;
    // Empty stands for a record without an attempt number. Such a record answers whatever attempt
    // is offered, here attempt 3.
    std::optional<int64_t> StoredAttempt;
    int64_t Offered;
    bool Runs;
  };
  const std::vector<Case> cases = {
      {"same attempt", 2, 2, false},
      {"record from before attempts were kept", std::nullopt, 3, false},
      {"new attempt", 2, 3, true},
  };
  for (const auto& c : cases) {
    WsFixture f;
    // The old outcome is a pause and the scripted run ends in a result, so the frame type alone
    // tells a resent record from a new one.
    ASSERT_TRUE(f.Store->Put(7, c.StoredAttempt, websocket::PausedFrame(7, 4, "ab")));
    // A record of an unrelated dispatch. It shows that answering from the store sends the other
    // stored outcomes too, while a real run of dispatch 7 sends only its own.
    ASSERT_TRUE(f.Store->Put(8, 1, websocket::ResultFrame(8, true, "other", "")));
    f.Deliver(DispatchFrame(7, c.Offered));
    if (c.Runs) {
      EXPECT_EQ(f.Script->Runs(), 1u) << c.Name;
      EXPECT_THAT(f.Conn->Types(), ElementsAre("TASK_ACK", "TASK_RESULT")) << c.Name;
      // The new attempt's outcome replaces the old one.
      auto rec = f.Store->Get(7).value();
      ASSERT_TRUE(rec.has_value());
      // With attempt 2 stored and attempt 3 offered, the record must now say 3. If it still said
      // 2, a repeated offer of attempt 3 would not match it.
      EXPECT_EQ(rec->Attempt, c.Offered) << c.Name;
      EXPECT_EQ(rec->Frame["type"], "TASK_RESULT") << c.Name;
    } else {
      EXPECT_EQ(f.Script->Runs(), 0u) << c.Name;
      // The acknowledgement, then every stored outcome again.
      EXPECT_THAT(f.Conn->Types(), ElementsAre("TASK_ACK", "TASK_PAUSED", "TASK_RESULT")) << c.Name;
      EXPECT_EQ(f.Pool->InUse(), 0) << c.Name;
    }
    EXPECT_EQ(f.Gate->Current().Ingress, 0) << c.Name;
  }
}

TEST(WsDispatchAdmissionTest, AFailedAckGivesEverythingBackAndRunsNothing) {
  WsFixture f;
  // Every write fails from here on, so the acknowledgement is the first thing to break, at a point
  // where the slot, gate token, pause registration and guidance subscription have to be undone.
  f.Conn->FailAll();
  base::log::ScopedCapture log;
  f.Deliver(DispatchFrame(7, 1));
  EXPECT_EQ(f.Script->Runs(), 0u);
  ExpectAllGivenBack(f, 7);
  EXPECT_THAT(log.Text(), HasSubstr("ws ack dispatch=7: write: broken pipe"));
  // The guidance subscription is gone: an item published now waits for a later subscription
  // instead of going into the dropped queue.
  f.Session.Guidance->Publish("7", agent::providers::Guidance{.ID = 1, .Content = "hi"});
  // Subscribing after the publish is what makes the check work: the item can only arrive here if
  // the broker kept it, which it would not have done with the old subscription still in place.
  auto sub = f.Session.Guidance->Subscribe("7");
  EXPECT_TRUE(sub.Queue.TryRecv().has_value());
  sub.Unsubscribe();
}

TEST(WsDispatchExecuteTest, URLsCarryTheEscapedExecutorToken) {
  WsFixture f;
  json::Value frame = DispatchFrame(7, 1);
  frame["packageRefreshPath"] = "/api/packages/7/refresh";
  frame["artifactUploadPath"] = "/api/dispatches/7/artifacts";
  f.Deliver(frame);
  ASSERT_EQ(f.Script->Runs(), 1u);
  const DispatchAssignment& a = f.Script->Assignments[0];
  EXPECT_EQ(a.TaskPackageRef.RefreshURL,
            "https://server.test:8443/api/packages/7/refresh?token=a+b");
  EXPECT_EQ(a.UploadPolicy.ArtifactUploadURL,
            "https://server.test:8443/api/dispatches/7/artifacts?token=a+b");
  // The frame names no separate path for observability data, so the artifact URL serves for both.
  EXPECT_EQ(a.UploadPolicy.ObservabilityUploadURL, a.UploadPolicy.ArtifactUploadURL);
  // A path missing from the frame gives an empty URL, not the bare server address with a token
  // added.
  EXPECT_EQ(a.Recovery.CheckpointUploadURL, "");
  EXPECT_EQ(a.DispatchID, "7");
  EXPECT_EQ(a.RuntimeID, "rt_claude_default");

  // Recovery rebuilds the requests from the stored copy, which only the owner may read.
  const std::string stored = fs::Join(f.Tmp.Path(), ".server-assignments", "7-attempt-1.json");
  // The file name carries both the dispatch id and the attempt, so attempts of one dispatch do not
  // share a file.
  EXPECT_THAT(fs::ReadFile(stored).value(), HasSubstr("refresh?token=a+b"));
  EXPECT_EQ(fs::Stat(stored).value().Mode, 0600u);

  // The run had the admission's pause controller, guidance queue, reporter and slot.
  const intake::ExecuteExtras& x = f.Script->Extras[0];
  EXPECT_NE(x.Pause, nullptr);
  EXPECT_TRUE(x.Guidance.has_value());
  EXPECT_NE(x.Reporter, nullptr);
  // Fatal on null, because the next line dereferences it.
  ASSERT_NE(x.Reservation, nullptr);
  EXPECT_EQ(x.Reservation->DispatchID(), "7");
  // The script's recorded extras still hold the reservation pointer here, so the slot must be
  // given back without waiting for that pointer to go away.
  ExpectAllGivenBack(f, 7);
}

TEST(WsDispatchExecuteTest, NoServerURLLeavesThePathsAsTheFrameGaveThem) {
  WsFixture f;
  f.Session.Cfg.ServerWSURL.clear();
  json::Value frame = DispatchFrame(7, 1);
  frame["packageRefreshPath"] = "/api/packages/7/refresh";
  frame["checkpointUploadPath"] = "/api/dispatches/7/checkpoint";
  f.Deliver(frame);
  ASSERT_EQ(f.Script->Runs(), 1u);
  EXPECT_EQ(f.Script->Assignments[0].TaskPackageRef.RefreshURL, "/api/packages/7/refresh");
  // Unlike the refresh path, the checkpoint path in the frame does not come through without a
  // server URL: the field is expected to be empty.
  EXPECT_EQ(f.Script->Assignments[0].Recovery.CheckpointUploadURL, "");
}

// How each way a run ends is reported: exactly one outcome frame, stored under the attempt.
TEST(WsDispatchExecuteTest, OutcomeTable) {
  struct Case {
    std::string Name;
    // Makes the pause request before the frame is delivered, so the broker has to keep it until
    // the dispatch registers.
    bool PauseRequested;
    std::function<Result<bridge::RuntimeResult>()> Run;
    json::Value Want;  // the members the outcome must have
  };
  // The outcome depends on both the run's ending and the pause request. The same "agent crashed"
  // error gives TASK_RESULT without a request and TASK_PAUSE_FAILED with one. A thrown exception
  // is turned into an error and reported like a returned one, with "unexpected failure" added to
  // its text.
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
         auto r = ResultIn("paused");
         // The hash is set but the sequence number keeps its default. A hash alone does not count
         // as a receipt, so the pause is reported as failed.
         r.CheckpointSHA256 = "abc";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_PAUSE_FAILED"}, {"error", "durable checkpoint receipt is missing"}}},
      {"paused with receipt",
       true,
       [] {
         auto r = ResultIn("paused");
         // With sequence 4 next to the hash the receipt is complete, and both values appear in the
         // paused frame.
         r.CheckpointSeq = 4;
         r.CheckpointSHA256 = "abc";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_PAUSED"}, {"checkpointSeq", 4}, {"checkpointSha256", "abc"}}},
      {"failed with details",
       false,
       [] {
         auto r = ResultIn("failed");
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
       [] { return Result<bridge::RuntimeResult>(ResultIn("timed_out")); },
       {{"type", "TASK_RESULT"}, {"success", false}}},
      {"completed",
       false,
       [] {
         auto r = ResultIn("completed");
         r.Output = "all done";
         return Result<bridge::RuntimeResult>(r);
       },
       {{"type", "TASK_RESULT"},
        {"success", true},
        {"resultSummary", "all done"},
        {"workitemId", 11}}},
  };
  for (const auto& c : cases) {
    WsFixture f;
    if (c.PauseRequested) f.Session.Pauses->Request("7");
    // The case is captured by reference, which holds because the table outlives the fixture
    // created in this loop.
    f.Script->Run = [&c](const Context&, const DispatchAssignment&) { return c.Run(); };
    // Attempt 2 rather than 1, so that the stored attempt checked below must come from the frame
    // and cannot be a fixed first attempt.
    f.Deliver(DispatchFrame(7, 2));
    ASSERT_EQ(f.Conn->Types().front(), "TASK_ACK") << c.Name;
    const auto frames = f.Conn->Frames();
    // Fatal, since frames[1] is read below. It also proves that a single outcome follows the
    // acknowledgement.
    ASSERT_EQ(frames.size(), 2u) << c.Name;
    // Compares only the members a case names, so an outcome may carry others without failing the
    // test.
    for (const auto& [key, value] : c.Want.items()) {
      EXPECT_EQ(frames[1][key], value) << c.Name << " key " << key;
    }
    auto rec = f.Store->Get(7).value();
    ASSERT_TRUE(rec.has_value()) << c.Name;
    EXPECT_EQ(rec->Attempt, 2) << c.Name;
    // The stored frame must equal the sent one in full, because it is what a repeated offer of
    // this attempt gets back.
    EXPECT_EQ(rec->Frame, frames[1]) << c.Name;
    ExpectAllGivenBack(f, 7);
  }
}

// A run whose outcome its ledger could not take sends no outcome, with or without a pause asked
// for, and stores none: start-up recovery publishes the one the ledger ends up holding.
TEST(WsDispatchExecuteTest, AnUnrecordedOutcomeSendsNothing) {
  for (const bool pause_requested : {false, true}) {
    SCOPED_TRACE(pause_requested ? "pause requested" : "no pause");
    WsFixture f;
    if (pause_requested) f.Session.Pauses->Request("7");
    f.Script->Run = [](const Context&, const DispatchAssignment&) -> Result<bridge::RuntimeResult> {
      // The error carries both the run's failure and the failed ledger write. The run failure is
      // the same "agent crashed" that OutcomeTable expects to see reported, so it is the wrapping
      // error that silences the outcome.
      return Fail(Error::Make<workflow::engine::OutcomeNotRecordedError>(
          Error::New("agent crashed"), Error::New("write event: no space left on device")));
    };
    f.Deliver(DispatchFrame(7, 2));
    // The acknowledgement still goes out, because it is sent before the run starts.
    EXPECT_EQ(f.Conn->Types(), std::vector<std::string>{"TASK_ACK"});
    EXPECT_FALSE(f.Store->Get(7).value().has_value());
    ExpectAllGivenBack(f, 7);
  }
}

TEST(WsDispatchExecuteTest, AnUnreadableHandoffProposalFailsTheCompletedDispatch) {
  WsFixture f;
  // Tenant 3, workitem 11, dispatch 7 and attempt 1 must match the delivered frame, or the
  // proposal would land in a directory the dispatch does not read.
  auto layout = task::capsule::NewLayout(f.Tmp.Path(), "3", "11", "7", 1).value();
  f.Script->Run = [&](const Context&, const DispatchAssignment&) -> Result<bridge::RuntimeResult> {
    // The agent leaves a torn proposal behind.
    EXPECT_TRUE(fs::MakeDirs(layout.ResultDir));
    // The text stops inside a JSON string, so the file exists but cannot be parsed.
    EXPECT_TRUE(fs::WriteFile(fs::Join(layout.ResultDir, "handoff-proposal.json"), "{\"next"));
    // The engine itself reports success. The failure must come from reading the proposal after the
    // run.
    return ResultIn("completed");
  };
  base::log::ScopedCapture log;
  f.Deliver(DispatchFrame(7, 1));
  auto results = f.Conn->Of("TASK_RESULT");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["success"], false);
  // Only the prefix is fixed here; the rest is the text of the underlying error.
  EXPECT_THAT(results[0]["error"].get<std::string>(),
              ::testing::StartsWith("invalid handoff proposal: "));
  EXPECT_THAT(log.Text(), HasSubstr("ws handoff invalid dispatchId=7 error="));
}

// Work is acknowledged only once it is stored: a store that fails answers nothing (the server
// offers the dispatch again) and gives everything back.
TEST(WsDispatchExecuteTest, AStoreFailureIsNotAcknowledgedAndGivesTheSlotBack) {
  WsFixture f;
  // A file where the assignments directory belongs.
  ASSERT_TRUE(fs::WriteFile(fs::Join(f.Tmp.Path(), ".server-assignments"), "x"));
  base::log::ScopedCapture log;
  f.Deliver(DispatchFrame(7, 1));
  // The store comes before the run as well as before the acknowledgement, so its failure leaves
  // the engine untouched.
  EXPECT_EQ(f.Script->Runs(), 0u);
  EXPECT_TRUE(f.Conn->Of("TASK_ACK").empty());
  EXPECT_TRUE(f.Conn->Of("TASK_RESULT").empty());
  EXPECT_THAT(log.Text(), HasSubstr("ws store dispatch=7: create server assignment dir"));
  ExpectAllGivenBack(f, 7);
}

// The offered attempt's tree holds its assignment before the acknowledgement is written, so a
// crash right after it leaves work that start-up recovery resumes.
TEST(WsDispatchExecuteTest, TheAttemptIsStoredBeforeItsAcknowledgement) {
  WsFixture f;
  std::string envelope_at_ack;
  // The file has to be read inside the hook. After Deliver returns it would be there whichever
  // order was used, and the test would prove nothing.
  f.Conn->OnSend("TASK_ACK", [&] {
    auto path = record::recoveryplan::AssignmentPath(
        f.Tmp.Path(), record::recoveryplan::LocalDispatchRef{"3", "11", "7", 1});
    // A failed path or read leaves the text empty, which then fails the substring check below.
    envelope_at_ack = path ? fs::ReadFile(*path).value_or("") : "";
  });
  f.Deliver(DispatchFrame(7, 1));
  EXPECT_THAT(envelope_at_ack, HasSubstr(R"("dispatchId": "7")"));
}

// A fault outside the engine's own guard still ends the dispatch with a result and gives every
// held thing back; the daemon goes on.
TEST(WsDispatchExecuteTest, AFaultIsReportedAndCleanedUp) {
  WsFixture f;
  // The run succeeds and the fault strikes while its result is being sent. Because it throws only
  // once, the result that reports the fault can still get through.
  f.Conn->ThrowOnceOn("TASK_RESULT");
  base::log::ScopedCapture log;
  f.Deliver(DispatchFrame(7, 1));
  auto results = f.Conn->Of("TASK_RESULT");
  ASSERT_EQ(results.size(), 1u);
  // There is no "execute dispatch:" prefix, unlike the throwing engine in OutcomeTable: this
  // exception was caught further out, not around the run.
  EXPECT_EQ(results[0]["error"], "unexpected failure: socket exploded");
  EXPECT_THAT(log.Text(), HasSubstr("ws dispatch 7: unexpected failure: socket exploded"));
  ExpectAllGivenBack(f, 7);

  // The next dispatch runs as usual.
  f.Deliver(DispatchFrame(8, 1));
  EXPECT_EQ(f.Conn->Of("TASK_RESULT").back()["success"], true);
}

TEST(WsDispatchExecuteTest, TokenURL) {
  // The space becomes +, the reserved characters &, = and / become %26, %3D and %2F, and é is
  // escaped as its two UTF-8 bytes, %C3%A9. Left unescaped, the & would start a second query
  // parameter.
  EXPECT_EQ(TokenURL("http://h", "/p", "a b&c=d/é").value(),
            "http://h/p?token=a+b%26c%3Dd%2F%C3%A9");
  // An empty token still yields the parameter, with an empty value.
  EXPECT_EQ(TokenURL("http://h", "/p", "").value(), "http://h/p?token=");
  EXPECT_FALSE(TokenURL("http://h", "@evil/p", "t").has_value());
}

// The only answer to an offer that cannot run here: a failed outcome, sent before anything of it
// is taken, stored or run.
void ExpectRefusedBeforeAnythingRuns(WsFixture& f, const std::string& name,
                                     const std::string& error) {
  // Comparing the whole list also proves that no acknowledgement was sent before the refusal.
  EXPECT_EQ(f.Conn->Types(), std::vector<std::string>{"TASK_RESULT"}) << name;
  auto results = f.Conn->Of("TASK_RESULT");
  ASSERT_EQ(results.size(), 1u) << name;
  EXPECT_EQ(results[0]["success"], false) << name;
  EXPECT_THAT(results[0]["error"].get<std::string>(), HasSubstr(error)) << name;
  EXPECT_EQ(f.Script->Runs(), 0u) << name;
  EXPECT_FALSE(fs::Exists(fs::Join(f.Tmp.Path(), ".server-assignments"))) << name;
  EXPECT_FALSE(fs::Exists(fs::Join(f.Tmp.Path(), "t"))) << name;
  // The id is fixed, so callers must have offered dispatch 7.
  ExpectAllGivenBack(f, 7);
}

// Each server path becomes a URL carrying the executor token; one that would lead anywhere but
// the server refuses the dispatch.
TEST(WsDispatchAdmissionTest, ServerPathsLeavingTheServerAreRefused) {
  struct Case {
    std::string Field, Path;
    bool Refused;
  };
  // The refused paths show different ways to leave the server: user information before an @, a
  // full URL, a leading // that names a new host, backslashes that some URL parsers read as
  // slashes, and a line break that could start another header. An @ is refused even after a
  // leading slash. The last two rows show that ordinary paths still run.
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
    WsFixture f;
    json::Value frame = DispatchFrame(7, 1);
    frame[c.Field] = c.Path;
    f.Deliver(frame);
    const std::string name = c.Field + " " + c.Path;
    if (!c.Refused) {
      ASSERT_EQ(f.Script->Runs(), 1u) << name;
      EXPECT_THAT(f.Conn->Types(), ElementsAre("TASK_ACK", "TASK_RESULT")) << name;
      continue;
    }
    // The expected text names the offending field and stops after "path ", because the wording
    // that follows differs with the reason.
    ExpectRefusedBeforeAnythingRuns(f, name, "invalid dispatch: " + c.Field + ": path ");
  }
}

TEST(WsDispatchAdmissionTest, ADispatchForAnotherExecutorOrWithoutAnAttemptIsRefused) {
  struct Case {
    std::string Name;
    // A JSON value rather than an integer, so that a case can send null, which is read as executor
    // 0 and refused like any other foreign id.
    json::Value Executor;
    int64_t Attempt;
    std::string Error;
  };
  // Executor 5 is the local one: the rows that use it pass the executor check and fail on the
  // attempt, which must be at least 1.
  const std::vector<Case> cases = {
      {"another executor", 6, 1, "invalid dispatch: dispatch is for executorId 6"},
      {"no executor", nullptr, 1, "invalid dispatch: dispatch is for executorId 0"},
      {"attempt 0", 5, 0, "invalid dispatch: invalid dispatch attempt 0"},
      {"attempt -1", 5, -1, "invalid dispatch: invalid dispatch attempt -1"},
  };
  for (const auto& c : cases) {
    WsFixture f;
    json::Value frame = DispatchFrame(7, c.Attempt);
    frame["executorId"] = c.Executor;
    base::log::ScopedCapture log;
    f.Deliver(frame);
    ExpectRefusedBeforeAnythingRuns(f, c.Name, c.Error);
    EXPECT_THAT(log.Text(), HasSubstr("ws invalid dispatch dispatchId=7: ")) << c.Name;
  }
}

// Attempt 1 of dispatch 7, ended.
void FinishAttempt(WsFixture& f, std::string_view closing, const std::string& error,
                   const std::optional<bridge::RuntimeResult>& result) {
  // Tenant 3, workitem 11, dispatch 7 and attempt 1 match the frame from DispatchFrame(7, 1), so
  // that offer finds this ended attempt.
  testing_finished::FinishAttempt(f.Tmp.Path(), {"3", "11", "7", 1}, closing, error, result);
}

// An attempt that already ended here is answered with the outcome it ended with, however often
// it is offered again; it is not prepared or run a second time.
TEST(WsDispatchAdmissionTest, AFinishedAttemptOfferedAgainIsAnsweredWithItsOutcome) {
  bridge::RuntimeResult completed = ResultIn("completed");
  completed.Output = "all done";
  bridge::RuntimeResult failed = ResultIn("failed");
  failed.FailureMessage = "tests failed";
  failed.FailureCategory = "agent_failed";
  struct Case {
    std::string Name;
    std::string Closing, Error;
    // Empty when the attempt ended without a runtime result. The answer then takes its error text
    // from Error instead of from the result's failure message.
    std::optional<bridge::RuntimeResult> Result;
    json::Value Want;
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
    WsFixture f;
    FinishAttempt(f, c.Closing, c.Error, c.Result);
    // Both offers must be answered alike, each with an acknowledgement and the outcome, and
    // neither may reach the engine.
    for (int offer = 0; offer < 2; ++offer) f.Deliver(DispatchFrame(7, 1));
    EXPECT_EQ(f.Script->Runs(), 0u) << c.Name;
    EXPECT_THAT(f.Conn->Types(), ElementsAre("TASK_ACK", "TASK_RESULT", "TASK_ACK", "TASK_RESULT"))
        << c.Name;
    const json::Value answer = f.Conn->Of("TASK_RESULT")[0];
    for (const auto& [key, value] : c.Want.items()) {
      EXPECT_EQ(answer[key], value) << c.Name << " key " << key;
    }
    auto rec = f.Store->Get(7).value();
    ASSERT_TRUE(rec.has_value()) << c.Name;
    // The outcome is also kept in the store under the attempt it belongs to, so it cannot answer a
    // later attempt.
    EXPECT_EQ(rec->Attempt, 1) << c.Name;
    ExpectAllGivenBack(f, 7);
  }

  // An attempt whose ledger is not closed, and a later attempt of a finished dispatch, run.
  for (int64_t attempt : {1, 2}) {
    WsFixture f;
    if (attempt == 2) {
      // Attempt 1 is closed and attempt 2 is offered: an earlier attempt's outcome must not stand
      // in for the new one.
      FinishAttempt(f, "dispatch.completed", "", completed);
    } else {
      auto layout = task::capsule::NewLayout(f.Tmp.Path(), "3", "11", "7", 1).value();
      // The ledger lives only in this block, so the test's own handle is gone before the dispatch
      // is delivered.
      auto ledger = record::ledger::Open(layout.StateDir).value();
      const record::ledger::EventIdentity id{
          .TenantID = "3", .WorkitemID = "11", .DispatchID = "7", .Attempt = 1};
      // A start event with no closing event after it: the attempt has left traces but has no
      // outcome to answer with, so it must run.
      ASSERT_TRUE(ledger.AppendNext(id, "agent.started", "runtime", json::Value::object()));
    }
    f.Deliver(DispatchFrame(7, attempt));
    EXPECT_EQ(f.Script->Runs(), 1u) << attempt;
  }
}

}  // namespace
}  // namespace qv::daemon::serversession
