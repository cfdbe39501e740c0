/*
 * Runs the comment interaction against a scripted agent on a stepped clock and compares what the
 * commenters and the caller get back. A test queues guidance items, scripts agent turns and calls
 * Run, while the items' callbacks and the session hook append to lists held by the fixture. Turns
 * are consumed in the order they were added: a batch takes its routing preflight first, then its
 * answer turns, with extra turns for a retried preflight or a repaired marker.
 */
#include "workflow/engine/comment_interaction.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/turn_agent.h"
#include "workflow/pause/pause.h"

namespace qv::workflow::engine {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAgent;
using testing::ScriptedTurn;
using testing::SteppedClock;

// Answer turns carry this after their text, and the acknowledged reply is expected without it:
// "answer one\n" plus the marker is acknowledged as "answer one".
const std::string kNoChange =
    "<!-- quorvantel-workflow-effect: {\"effect\":\"NO_WORKFLOW_CHANGE\"} -->";
const std::string kRework =
    "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"build\","
    "\"reason\":\"redo\"} -->";

// One callback as it arrived. Comparing whole vectors of these also checks the order of
// acknowledgements and that no extra one was sent; Effect stays empty for the plain callback.
struct AckRecord {
  int64_t Id;
  std::string Kind;
  std::string Status;
  std::string Error;
  std::string Reply;
  std::string Effect;
  bool operator==(const AckRecord&) const = default;
};

std::ostream& operator<<(std::ostream& os, const AckRecord& a) {
  return os << a.Id << "/" << a.Kind << "/" << a.Status << "/" << a.Error << "/" << a.Reply << "/"
            << a.Effect;
}

ScriptedTurn Reply(std::string output, std::string session = "") {
  ScriptedTurn t;
  t.Output = std::move(output);
  t.SessionID = std::move(session);
  return t;
}

class InteractionTest : public ::testing::Test {
 protected:
  InteractionTest() {
    env_.Backend = &agent_;
    env_.BasePrompt = "CONTRACT";
    env_.Guidance = queue_;
    env_.Waits.Clock = &clock_;
    env_.OnSession = [this](const std::string& s) { sessions_.push_back(s); };
    // True only while the queue is empty and still open. A waiting item or a closed queue makes it
    // false, because a receiver then has something to act on.
    clock_.SetIdle([q = queue_] { return q.Size() == 0 && !q.Closed(); });
  }

  // Without workflow, AckWorkflow stays unset, and the interaction has to fall back to Ack for
  // that item even when the batch changes the workflow.
  agent::providers::Guidance Item(int64_t id, bool workflow = false) {
    agent::providers::Guidance g;
    g.ID = id;
    g.Content = "comment " + std::to_string(id);
    g.Ack = [this, id](const std::string& st, const std::string& err, const std::string& rep) {
      std::lock_guard lk(mu_);
      acks_.push_back({id, "ack", st, err, rep, ""});
    };
    if (workflow) {
      g.AckWorkflow = [this, id](const std::string& st, const std::string& err,
                                 const std::string& rep,
                                 const agent::providers::WorkflowEffect& e) {
        std::lock_guard lk(mu_);
        acks_.push_back({id, "ackWorkflow", st, err, rep, e.Effect});
      };
    }
    return g;
  }
  void Send(agent::providers::Guidance g) { ASSERT_TRUE(queue_.TrySend(std::move(g))); }
  void SendAt(Duration at, agent::providers::Guidance g) {
    clock_.At(at, [q = queue_, g = std::move(g)] { q.TrySend(g); });
  }
  // Both paths run inside clock_.Run, so their waits use stepped time. With false the batch is
  // received first, without the long wait for an initial comment.
  InteractionOutcome Run(bool wait_for_first = true) {
    InteractionOutcome out;
    clock_.Run([&] {
      if (wait_for_first) {
        out = RunCommentInteraction(Context::Background(), env_);
        return;
      }
      auto batch = ReceiveGuidanceBatch(Context::Background(), env_.Guidance, false, env_.Waits);
      out = RunCommentInteractionWithBatch(Context::Background(), env_, std::move(*batch));
    });
    return out;
  }
  std::vector<AckRecord> Acks() {
    std::lock_guard lk(mu_);
    return acks_;
  }

  SteppedClock clock_;
  ScriptedAgent agent_;
  Chan<agent::providers::Guidance> queue_{32};
  CommentInteractionEnv env_;
  std::mutex mu_;
  std::vector<AckRecord> acks_;
  std::vector<std::string> sessions_;
};

TEST_F(InteractionTest, EachCommentGetsItsOwnTurnAndReply) {
  SendAt(10s, Item(1));
  SendAt(10s + 150ms, Item(2));
  // After the first batch's quiet window (10.35 s) a comment 100 ms later makes a second batch.
  SendAt(10s + 450ms, Item(3));
  // Comments 1 and 2 form the first batch: preflight, answer, answer. Comment 3 forms the second:
  // preflight, answer. That makes the five calls checked below.
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("answer one\n" + kNoChange, "S"));
  agent_.Add(Reply("answer two\n" + kNoChange));
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("answer three\n" + kNoChange));
  InteractionOutcome out = Run();
  EXPECT_EQ(out.Status, "completed");
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{1, "ack", "APPLIED", "", "answer one", ""},
                                            {2, "ack", "APPLIED", "", "answer two", ""},
                                            {3, "ack", "APPLIED", "", "answer three", ""}}));
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].Method, "execute");
  EXPECT_EQ(calls[0].SystemPrompt, kRoutingPreflightSystemPrompt);
  EXPECT_TRUE(calls[0].Prompt.starts_with("CONTRACT\n\n"));
  EXPECT_NE(calls[0].Prompt.find("[comment 2]"), std::string::npos);
  EXPECT_EQ(calls[1].Method, "execute");
  EXPECT_NE(calls[1].Prompt.find("[comment 1]"), std::string::npos);
  EXPECT_EQ(calls[1].Prompt.find("[comment 2]"), std::string::npos);
  // Comment 1 started without a session and its turn reported S, so comment 2 and later comment 3
  // resume S. The hook is told of S once, not per turn.
  EXPECT_EQ(calls[2].Method, "resume");
  EXPECT_EQ(calls[2].SessionID, "S");
  EXPECT_EQ(calls[3].Method, "execute");  // the preflight of the second batch
  EXPECT_EQ(calls[4].SessionID, "S");
  EXPECT_EQ(sessions_, std::vector<std::string>{"S"});
  EXPECT_EQ(out.Result.SessionID, "S");
  EXPECT_EQ(out.Result.GuidanceIDs, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(InteractionTest, ReworkBatchIsAcknowledgedAsAWorkflowChange) {
  for (bool all_workflow : {true, false}) {
    SCOPED_TRACE(all_workflow);
    acks_.clear();
    Send(Item(1, true));
    Send(Item(2, all_workflow));
    agent_.Add(Reply(kRework, "preflight-session"));
    // The preflight reports a session of its own, which must not replace S0 in the result.
    env_.SessionID = "S0";
    InteractionOutcome out = Run();
    EXPECT_EQ(out.Status, "completed");
    // The reply text goes to the last comment of the batch only; the first is acknowledged with an
    // empty reply.
    std::vector<AckRecord> want{{1, "ackWorkflow", "APPLIED", "", "", "REWORK"}};
    if (all_workflow) {
      want.push_back(
          {2, "ackWorkflow", "APPLIED", "", std::string(kWorkflowChangeReply), "REWORK"});
    } else {
      want.push_back({2, "ack", "APPLIED", "", std::string(kWorkflowChangeReply), ""});
    }
    EXPECT_EQ(Acks(), want);
    // The marker stays in the output only when the server did not get the plan.
    EXPECT_EQ(out.Result.Output, all_workflow ? "" : kRework);
    EXPECT_EQ(out.Result.SessionID, "S0");
    EXPECT_EQ(out.Result.GuidanceIDs, (std::vector<int64_t>{1, 2}));
  }
  EXPECT_EQ(agent_.Calls().size(), 2u);  // only the preflights ran
}

TEST_F(InteractionTest, PreflightThatCallsATool) {
  // Once: retried, then the comment is answered.
  Send(Item(1));
  // The marker in this turn is valid, so the tool call alone is the reason for its rejection.
  ScriptedTurn tool = Reply(kNoChange);
  tool.Tools = {"Bash"};
  agent_.Add(tool);
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("ok\n" + kNoChange));
  EXPECT_EQ(Run().Status, "completed");
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{1, "ack", "APPLIED", "", "ok", ""}}));

  // Twice: the batch fails.
  acks_.clear();
  Send(Item(2));
  Send(Item(3));
  // A second tool call uses up the single retry. No answer turn is scripted, and both comments
  // fail with the same error.
  agent_.Add(tool);
  agent_.Add(tool);
  InteractionOutcome out = Run();
  const std::string err = "workflow routing preflight attempted a forbidden tool";
  EXPECT_EQ(out.Status, "failed");
  EXPECT_EQ(out.Result.Error, err);
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{2, "ack", "FAILED", err, "", ""},
                                            {3, "ack", "FAILED", err, "", ""}}));
}

TEST_F(InteractionTest, RepairTurnAddsTheMissingMarker) {
  Send(Item(1));
  // The repair turn needs a session to resume, and no scripted turn reports one.
  env_.SessionID = "S";
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("plain answer"));
  agent_.Add(Reply(kNoChange));
  InteractionOutcome out = Run();
  EXPECT_EQ(out.Status, "completed");
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{1, "ack", "APPLIED", "", "plain answer", ""}}));
  // The marker from the repair turn is joined to the earlier answer in the output, while the
  // comment gets the answer alone.
  EXPECT_EQ(out.Result.Output, "plain answer\n" + kNoChange);
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Method, "resume");
  EXPECT_NE(calls[2].Prompt.find("plain answer"), std::string::npos);
}

TEST_F(InteractionTest, MissingMarkerWithoutSessionFails) {
  Send(Item(1));
  Send(Item(2));
  // Neither turn reports a session and env_ has none, so no repair is tried. Comment 2 fails with
  // the same error without a turn of its own.
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("plain answer"));
  InteractionOutcome out = Run();
  const std::string err =
      "workflow effect missing and interaction session is unavailable for protocol repair";
  EXPECT_EQ(out.Status, "failed");
  EXPECT_EQ(out.Result.Error, err);
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{1, "ack", "FAILED", err, "", ""},
                                            {2, "ack", "FAILED", err, "", ""}}));
}

TEST_F(InteractionTest, TimeoutInTheMiddleOfABatch) {
  for (int64_t id : {1, 2, 3}) Send(Item(id));
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("one\n" + kNoChange, "S"));
  ScriptedTurn timeout;
  timeout.Status = "timeout";
  timeout.Error = "timed out after 600s";
  agent_.Add(timeout);
  InteractionOutcome out = Run();
  EXPECT_EQ(out.Status, "timed_out");
  EXPECT_EQ(out.Result.Status, "timeout");
  // Comment 1 was acknowledged before the timeout and keeps that result. Comment 3 had no turn,
  // but is failed with the error of comment 2 so that it does not stay open.
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{1, "ack", "APPLIED", "", "one", ""},
                                            {2, "ack", "FAILED", "timed out after 600s", "", ""},
                                            {3, "ack", "FAILED", "timed out after 600s", "", ""}}));
}

TEST_F(InteractionTest, PauseDuringATurn) {
  pause::Controller pause;
  env_.Pause = &pause;
  for (int64_t id : {1, 2, 3}) Send(Item(id));
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("one\n" + kNoChange, "S"));
  ScriptedTurn paused = Reply("never");
  // The pause arrives while comment 2 is being answered. Comments 2 and 3 get no acknowledgement
  // at all, unlike after a timeout, where they are failed.
  paused.During = [&pause] { pause.Request(); };
  agent_.Add(paused);
  InteractionOutcome out = Run();
  EXPECT_EQ(out.Status, "paused");
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{1, "ack", "APPLIED", "", "one", ""}}));
}

TEST_F(InteractionTest, NoCommentWithinTheFirstWait) {
  // Arrives too late for the first wait. The outcome is a failed status with a text, while Err
  // stays empty.
  SendAt(31s, Item(1));
  InteractionOutcome out = Run();
  EXPECT_EQ(out.Status, "failed");
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "timed out waiting for bound user comments");
  EXPECT_TRUE(agent_.Calls().empty());

  queue_.Close();
  out = Run();
  EXPECT_EQ(out.Result.Error, "guidance stream closed before comment interaction started");
}

TEST_F(InteractionTest, EmptyQueueAfterAWorkflowRunsNoInteraction) {
  const TimePoint start = clock_.Now();
  InteractionOutcome out = Run(false);
  EXPECT_EQ(out.Status, "completed");
  // Only the quiet window of 200 ms passes, the same one that closes the first batch at 10.35 s
  // after a comment at 10.15 s.
  EXPECT_EQ(clock_.Now() - start, 200ms);
  EXPECT_TRUE(agent_.Calls().empty());
}

TEST_F(InteractionTest, ThrowingAcknowledgementDoesNotStopTheInteraction) {
  agent::providers::Guidance bad = Item(1);
  bad.Ack = [](const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("frame send failed");
  };
  Send(bad);
  Send(Item(2));
  agent_.Add(Reply(kNoChange));
  agent_.Add(Reply("one\n" + kNoChange, "S"));
  agent_.Add(Reply("two\n" + kNoChange));
  // Comment 1 still used its turn, since comment 2 is answered with the third one. Its
  // acknowledgement threw without recording anything, so only comment 2 is listed.
  EXPECT_EQ(Run().Status, "completed");
  EXPECT_EQ(Acks(), (std::vector<AckRecord>{{2, "ack", "APPLIED", "", "two", ""}}));
}

TEST(ReceiveGuidanceBatchTest, AbsentQueueAndEndedContext) {
  auto empty = ReceiveGuidanceBatch(Context::Background(), std::nullopt, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Chan<agent::providers::Guidance> q(4);
  auto ended = ReceiveGuidanceBatch(ctx, q, true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(base::kErrCanceled));
}

}  // namespace
}  // namespace qv::workflow::engine
