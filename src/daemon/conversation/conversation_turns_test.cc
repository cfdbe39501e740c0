/*
 * Exercises conversation turns from admission to acknowledgement against a fake backend, a
 * recording sender and a real slot pool in a temporary workspace. Most tests adjust the fixture's
 * frame or script the backend, run a turn to its end, and then check the recorded frames, the
 * backend's calls, the captured log and the files left behind. Several also check that no slot or
 * active id remains. The two smaller classes, the active set and the backend cache, are tested
 * without the fixture.
 */
#include "daemon/conversation/conversation_turns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/conversation/conversation_history.h"
#include "daemon/conversation/test_util.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::conversation {
namespace {

namespace fs = base::fs;
using ::testing::ElementsAre;
using testing::FakeAgentBackend;
using testing::FakeCall;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingSender;
using ::testing::StartsWith;

// Supplies a valid first turn: conversation 11, turn 21, agent version 42, no session reference.
// Each test gets a fresh directory, pool and active set, so no history or stored prompt carries
// over between tests.
class ConversationTurnTest : public ::testing::Test {
 protected:
  ConversationTurnTest() {
    cfg_ = daemon::config::Default();
    cfg_.WorkspaceRoot = tmp_.Join("ws");
    cfg_.DefaultModel = "m1";
    cfg_.DefaultThinkingLevel = "high";
    // Two slots let one test run turns side by side; the waiting test lowers the limit to one.
    pool_ = *daemon::slots::Pool::NewPool(2);
    frame_.Type = "CONVERSATION_TURN";
    frame_.ConversationID = 11;
    frame_.TurnID = 21;
    frame_.AgentVersionID = 42;
    frame_.SystemPrompt = "You are A.";
    frame_.Content = "hello";
  }

  std::string Dir() const { return ConversationDir(cfg_.WorkspaceRoot, frame_.ConversationID); }

  // One admitted turn, run to its end.
  void Turn(const websocket::ConversationTurnFrame& f, const Context& ctx = Context::Background()) {
    // Goes through the admitted entry point, so every test that uses it also covers the id claim
    // and the slot. It returns only when the turn has ended, and no waiting is needed before the
    // checks.
    HandleAdmittedConversationTurn(ctx, pool_, active_, sender_, backend_, cfg_, f);
  }
  std::vector<base::json::Value> Acks() const { return sender_->OfType("CONVERSATION_TURN_ACK"); }

  testkit::TempDir tmp_;
  daemon::config::Config cfg_;
  std::shared_ptr<daemon::slots::Pool> pool_;
  std::shared_ptr<ActiveConversationTurns> active_ = std::make_shared<ActiveConversationTurns>();
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<FakeAgentBackend> backend_ = std::make_shared<FakeAgentBackend>();
  websocket::ConversationTurnFrame frame_;
};

// Ids of zero or less are refused without being stored, and the second Start(9) fails because 9 is
// still present. Starting 9 before 2 shows that Snapshot sorts by id and not by arrival.
TEST(ActiveConversationTurnsTest, StartDoneSnapshot) {
  ActiveConversationTurns active;
  EXPECT_FALSE(active.Start(0));
  EXPECT_FALSE(active.Start(-3));
  EXPECT_TRUE(active.Start(9));
  EXPECT_TRUE(active.Start(2));
  EXPECT_FALSE(active.Start(9));
  EXPECT_THAT(active.Snapshot(), ElementsAre(2, 9));
  active.Done(9);
  // An id that can never be present is ignored and leaves 2 in place.
  active.Done(-1);
  EXPECT_THAT(active.Snapshot(), ElementsAre(2));
  active.Done(2);
  EXPECT_THAT(active.Snapshot(), IsEmpty());
}

// "claude" and " claude\n" trim to the same key, so both calls must return the same object.
TEST(ConversationBackendCacheTest, OneBackendPerTrimmedProvider) {
  ConversationBackendCache cache;
  auto blank = cache.Get("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "conversation provider is required");
  auto a = cache.Get("claude");
  auto b = cache.Get(" claude\n");
  ASSERT_TRUE(a && b);
  // Compares the raw pointers: equal names alone would not show that the second call reused the
  // first backend.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->Name(), "claude");
  EXPECT_FALSE(cache.Get("no-such-agent"));
  EXPECT_FALSE(cache.Get("no-such-agent"));  // a failure is not stored
}

TEST_F(ConversationTurnTest, CompletedTurnAcknowledgesAndKeepsHistory) {
  Turn(frame_);
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  // Compares the whole object, so an unexpected extra field fails too. With no attempt set on the
  // frame, there is no dispatchAttempt in the acknowledgement.
  EXPECT_EQ(acks[0], base::json::Value({{"type", "CONVERSATION_TURN_ACK"},
                                        {"conversationId", 11},
                                        {"turnId", 21},
                                        {"status", "SUCCESS"},
                                        {"error", ""},
                                        {"replyMarkdown", "reply"},
                                        {"sessionId", "sess-1"}}));
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& o = calls[0].Options;
  EXPECT_EQ(o.Cwd, Dir());
  EXPECT_EQ(o.Model, "m1");
  EXPECT_EQ(o.ThinkingLevel, "high");
  // With no capabilities context and an unchanged prompt, the backend gets the user's content with
  // nothing added.
  EXPECT_EQ(o.Prompt, "hello");
  EXPECT_EQ(o.SystemPrompt, "You are A.");
  EXPECT_EQ(o.ProcessReuseKey, "");  // only zelto reuses processes
  EXPECT_EQ(o.ProcessReuseFingerprint, "");
  EXPECT_EQ(fs::Stat(Dir())->Mode, 0755u);
  // One completed turn leaves exactly one JSON line, with the user's text and the reply.
  EXPECT_EQ(testkit::ReadFile(fs::Join(Dir(), kConversationHistoryFile)),
            "{\"user\":\"hello\",\"assistant\":\"reply\"}\n");
  // By the time the turn returns, both guards have run.
  EXPECT_EQ(pool_->InUse(), 0);
  EXPECT_THAT(active_->Snapshot(), IsEmpty());
}

// A failed run still passes its partial output, error and session id to the server, but writes no
// history, so a later continuation prompt cannot quote an unfinished reply.
TEST_F(ConversationTurnTest, FailedRunAcknowledgesFailureWithoutHistory) {
  backend_->Result = {.Status = "failed", .Output = "partial", .Error = "boom", .SessionID = "s9"};
  frame_.DispatchAttempt = 3;
  Turn(frame_);
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "FAILED");
  EXPECT_EQ(acks[0]["error"], "boom");
  EXPECT_EQ(acks[0]["replyMarkdown"], "partial");
  EXPECT_EQ(acks[0]["sessionId"], "s9");
  EXPECT_EQ(acks[0]["dispatchAttempt"], 3);
  EXPECT_FALSE(fs::Exists(fs::Join(Dir(), kConversationHistoryFile)));
}

TEST_F(ConversationTurnTest, DuplicateTurnIsIgnoredUntilTheFirstEnds) {
  // Claiming 21 by hand stands in for a turn that is still running, so no second thread is needed.
  ASSERT_TRUE(active_->Start(21));
  base::log::ScopedCapture capture;
  Turn(frame_);
  EXPECT_THAT(sender_->Frames(), IsEmpty());
  EXPECT_THAT(capture.Text(),
              HasSubstr("conversation turn duplicate ignored conversationId=11 turnId=21"));
  // Once the id is given back, the same frame is accepted and yields the only acknowledgement so
  // far.
  active_->Done(21);
  Turn(frame_);
  EXPECT_EQ(Acks().size(), 1u);

  // The count stays at one: a refused id is dropped without any frame.
  frame_.TurnID = 0;  // never admitted
  Turn(frame_);
  EXPECT_EQ(Acks().size(), 1u);
}

TEST_F(ConversationTurnTest, TurnWaitsForASlot) {
  // With the limit at one and that slot held, a turn has to wait inside Reserve.
  ASSERT_TRUE(pool_->SetLimit(1));
  auto held = pool_->TryReserve("7");
  ASSERT_TRUE(held && held->Reservation);

  // The connection ends while the turn waits.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  frame_.DispatchAttempt = 2;
  // The context is copied into the task. Cancelling may come before or during the wait, and both
  // lead to the same error, so the test does not depend on timing.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { Turn(frame_, ctx); });
  cancel();
  waiting.get();
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "FAILED");
  EXPECT_EQ(acks[0]["error"], "conversation capacity wait: context canceled");
  EXPECT_FALSE(acks[0].contains("dispatchAttempt"));
  // The wait failed before the run, so the backend must not have been called, and the id must be
  // free again.
  EXPECT_THAT(backend_->Calls(), IsEmpty());
  EXPECT_THAT(active_->Snapshot(), IsEmpty());

  // The dispatch ends and the turn gets its slot.
  frame_.TurnID = 22;
  // This turn uses a context that is never cancelled; only the release below lets it through,
  // whether it is already waiting or not.
  auto admitted = std::async(std::launch::async, [&] { Turn(frame_); });
  held->Reservation->Release();
  admitted.get();
  // Index 1 is the second turn's acknowledgement, since the cancelled turn left the first.
  EXPECT_EQ(Acks().at(1)["status"], "SUCCESS");
  EXPECT_EQ(pool_->InUse(), 0);
}

TEST_F(ConversationTurnTest, ResumesOnlyWithASessionAndAnUnchangedPrompt) {
  struct Step {
    const char* Name;
    std::string Prompt;
    std::string Session;
    bool WantResume;
    bool WantContinuation;
  };
  // The order matters: all steps share one conversation directory, so each depends on the prompt
  // and history left by those before it. The blank prompt in step four works only because "You are
  // A." was stored earlier, and "You are B." counts as a change for the same reason.
  const Step steps[] = {
      {"first prompt resumes the named session", "You are A.", "s1", true, false},
      {"no session starts fresh", "You are A.", "", false, false},
      {"unchanged prompt resumes", "You are A.", "s2", true, false},
      {"blank prompt uses the stored one", "", "s3", true, false},
      {"changed prompt starts fresh despite the session", "You are B.", "s4", false, true},
  };
  int64_t turn = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    // Turns run as 101 to 105, and each message carries its turn's number, so the checks below can
    // name the turn a text came from.
    frame_.TurnID = ++turn;
    frame_.SystemPrompt = s.Prompt;
    frame_.CLISessionRef = s.Session;
    frame_.Content = "message " + std::to_string(turn);
    base::log::ScopedCapture capture;
    Turn(frame_);
    // The last call belongs to this step, because Turn has already returned.
    const FakeCall call = backend_->Calls().back();
    EXPECT_EQ(call.Resumed, s.WantResume);
    if (s.WantResume) {
      EXPECT_EQ(call.Session, s.Session);
      EXPECT_THAT(capture.Text(), HasSubstr("conversation turn (resume=" + s.Session + ")"));
    } else {
      EXPECT_THAT(capture.Text(), HasSubstr("conversation turn (fresh) conversationId=11"));
    }
    // A blank prompt must reach the backend as the stored one, not as an empty string.
    EXPECT_EQ(call.Options.SystemPrompt, s.Prompt.empty() ? "You are A." : s.Prompt);
    if (s.WantContinuation) {
      EXPECT_THAT(capture.Text(),
                  HasSubstr("conversation identity changed; starting fresh session"));
      EXPECT_THAT(call.Options.Prompt,
                  StartsWith("Conversation continuity from the previous platform session."));
      // The exchange of turn 101 is quoted in turn 105, which shows that the new session is primed
      // from the history file, with the current message placed last.
      EXPECT_THAT(call.Options.Prompt, HasSubstr("User: message 101\nAssistant: reply\n\n"));
      EXPECT_THAT(call.Options.Prompt, ::testing::EndsWith("Current user message:\nmessage 105"));
    } else {
      // Without a change of prompt, nothing may be put around the message, not even when a fresh
      // session starts.
      EXPECT_EQ(call.Options.Prompt, frame_.Content);
    }
  }
  // The history holds the messages as received, never the continuation prompt.
  std::string history = testkit::ReadFile(fs::Join(Dir(), kConversationHistoryFile));
  EXPECT_THAT(history, HasSubstr("{\"user\":\"message 105\",\"assistant\":\"reply\"}\n"));
  EXPECT_THAT(history, ::testing::Not(HasSubstr("continuity")));
}

// Covers two early exits: a blank prompt with none stored yet, and a plain file sitting where the
// directory of conversation 12 should be.
TEST_F(ConversationTurnTest, FailuresBeforeTheRunAreAcknowledged) {
  frame_.SystemPrompt = " ";
  Turn(frame_);
  testkit::WriteFile(fs::Join(tmp_.Join("ws"), "conversations", "conv_12"), "a file");
  frame_.ConversationID = 12;
  frame_.SystemPrompt = "You are A.";
  // Uses turn id 21 again, which works because the first failure has released it.
  Turn(frame_);
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["error"],
            "conversation system prompt is missing: frame and local cache are empty");
  EXPECT_EQ(acks[0]["status"], "FAILED");
  EXPECT_EQ(acks[0]["replyMarkdown"], "");
  EXPECT_EQ(acks[0]["sessionId"], "");
  EXPECT_THAT(acks[1]["error"].get<std::string>(), HasSubstr("not a directory"));
  // Neither failure may get as far as the agent.
  EXPECT_THAT(backend_->Calls(), IsEmpty());
}

TEST_F(ConversationTurnTest, EventsAreNumberedAndChunked) {
  // Large enough that the second event needs more than one frame; the small events before and
  // after it show where its chunks begin and end.
  const std::string big(40000, 'x');
  backend_->Play = [&](const Context&, const agent::providers::ExecOptions& o) {
    o.EventSink({{.Type = "assistant", .Content = "hi"}});
    o.EventSink(
        {{.Type = "tool_use", .Tool = "Bash", .Output = big}, {.Type = "result", .DurationMs = 5}});
  };
  frame_.DispatchAttempt = 0;
  Turn(frame_);
  auto events = sender_->OfType("CONVERSATION_TURN_EVENT");
  // At least one frame for the first event, two for the large one and one for the last.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["eventSeq"], 1);
  EXPECT_EQ(events.front()["eventType"], "assistant");
  EXPECT_EQ(events.front()["payloadFragment"], R"({"content":"hi","type":"assistant"})");
  std::string joined;
  // Skips the first and last frames, leaving the chunks of event 2. Frame 1 has chunkIndex 0,
  // frame 2 has chunkIndex 1, and so on, and joining them in that order must rebuild the payload
  // exactly.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["eventSeq"], 2);
    EXPECT_EQ(events[i]["chunkIndex"], i - 1);
    joined += events[i]["payloadFragment"].get<std::string>();
  }
  EXPECT_EQ(joined, R"({"output":")" + big + R"(","tool":"Bash","type":"tool_use"})");
  // The number counts events and not frames, so the third event is 3 however many chunks the
  // second one took.
  EXPECT_EQ(events.back()["eventSeq"], 3);
  // The acknowledgement follows every event.
  EXPECT_EQ(sender_->Frames().back()["type"], "CONVERSATION_TURN_ACK");
}

TEST_F(ConversationTurnTest, FailedEventSendDropsTheRestOfThatEvent) {
  auto sink = ConversationEventSink(sender_, frame_);
  // The first frame is accepted and sending fails from the second on.
  sender_->FailFrom(1);
  base::log::ScopedCapture capture;
  sink({{.Type = "tool_use", .Output = std::string(70000, 'y')}});  // three chunks
  EXPECT_EQ(sender_->Frames().size(), 1u);
  // Exactly one refusal shows that the third chunk was not tried after the second had failed.
  EXPECT_EQ(sender_->Refused(), 1);
  EXPECT_THAT(
      capture.Text(),
      HasSubstr("conversation event send conversationId=11 turnId=21 seq=1: write: broken pipe"));
}

TEST_F(ConversationTurnTest, ZeltoReusesTheConversationsProcess) {
  // Replaces the fixture's backend before the turn, because the reuse fields depend on the
  // backend's name.
  backend_ = std::make_shared<FakeAgentBackend>("zelto");
  Turn(frame_);
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& o = calls[0].Options;
  EXPECT_EQ(o.ProcessReuseKey, "conversation:11");
  // Joins the backend name and the frame's agent version, 42.
  EXPECT_EQ(o.ProcessReuseFingerprint, "zelto:42");
  EXPECT_EQ(o.ProcessReuseIdleTTL, std::chrono::hours(6));
}

// The exception leaves the turn itself and is caught by the admitting function, which answers with
// the attempt number from the frame. The slot and the id must be free afterwards, as after a
// normal end.
TEST_F(ConversationTurnTest, ThrowingBackendStillAcknowledgesAndReleases) {
  backend_->Play = [](const Context&, const agent::providers::ExecOptions&) {
    throw std::runtime_error("kaboom");
  };
  frame_.DispatchAttempt = 4;
  Turn(frame_);
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "FAILED");
  EXPECT_EQ(acks[0]["error"], "unexpected exception: kaboom");
  EXPECT_EQ(acks[0]["dispatchAttempt"], 4);
  EXPECT_EQ(pool_->InUse(), 0);
  EXPECT_THAT(active_->Snapshot(), IsEmpty());
}

TEST_F(ConversationTurnTest, TurnsRunInParallelUpToThePool) {
  // Each run waits until both have started: two turns must hold the pool's two slots at once.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Neither run can finish alone. If turns were run one after the other, the first would wait here
  // for good and the test would hang instead of failing a check.
  backend_->Play = [&](const Context&, const agent::providers::ExecOptions&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return started >= 2; });
  };
  {
    // The threads join when this vector is destroyed at the end of the block, so both turns are
    // over before the checks and before mu and cv go away.
    std::vector<std::jthread> turns;
    for (int64_t id : {31, 32}) {
      // Each thread gets its own copy of the frame with its own id; with a shared id the second
      // turn would be dropped as a duplicate and the first would never be woken.
      auto f = frame_;
      f.TurnID = id;
      turns.emplace_back([this, f] {
        HandleAdmittedConversationTurn(Context::Background(), pool_, active_, sender_, backend_,
                                       cfg_, f);
      });
    }
  }
  EXPECT_EQ(Acks().size(), 2u);
  EXPECT_THAT(active_->Snapshot(), IsEmpty());
}

}  // namespace
}  // namespace qv::daemon::conversation
