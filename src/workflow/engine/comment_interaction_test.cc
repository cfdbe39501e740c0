#include "workflow/engine/comment_interaction.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/turn_agent.h"
#include "workflow/pause/pause.h"

namespace qv::workflow::engine {
namespace {

using namespace std::chrono_literals;
using testing::scriptedAgent;
using testing::scriptedTurn;
using testing::steppedClock;

const std::string kNoChange =
    "<!-- quorvantel-workflow-effect: {\"effect\":\"NO_WORKFLOW_CHANGE\"} -->";
const std::string kRework =
    "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"build\","
    "\"reason\":\"redo\"} -->";

struct ackRecord {
  int64_t id;
  std::string kind;
  std::string status;
  std::string error;
  std::string reply;
  std::string effect;
  bool operator==(const ackRecord&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ackRecord& a) {
  return os << a.id << "/" << a.kind << "/" << a.status << "/" << a.error << "/" << a.reply << "/"
            << a.effect;
}

scriptedTurn reply(std::string output, std::string session = "") {
  scriptedTurn t;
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
    env_.Waits.clock = &clock_;
    env_.OnSession = [this](const std::string& s) { sessions_.push_back(s); };
    clock_.SetIdle([q = queue_] { return q.Size() == 0 && !q.Closed(); });
  }

  agent::providers::Guidance item(int64_t id, bool workflow = false) {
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
  void send(agent::providers::Guidance g) { ASSERT_TRUE(queue_.TrySend(std::move(g))); }
  void sendAt(Duration at, agent::providers::Guidance g) {
    clock_.At(at, [q = queue_, g = std::move(g)] { q.TrySend(g); });
  }
  interactionOutcome run(bool waitForFirst = true) {
    interactionOutcome out;
    clock_.Run([&] {
      if (waitForFirst) {
        out = runCommentInteraction(Context::Background(), env_);
        return;
      }
      auto batch = receiveGuidanceBatch(Context::Background(), env_.Guidance, false, env_.Waits);
      out = runCommentInteractionWithBatch(Context::Background(), env_, std::move(*batch));
    });
    return out;
  }
  std::vector<ackRecord> acks() {
    std::lock_guard lk(mu_);
    return acks_;
  }

  steppedClock clock_;
  scriptedAgent agent_;
  Chan<agent::providers::Guidance> queue_{32};
  commentInteractionEnv env_;
  std::mutex mu_;
  std::vector<ackRecord> acks_;
  std::vector<std::string> sessions_;
};

TEST_F(InteractionTest, EachCommentGetsItsOwnTurnAndReply) {
  sendAt(10s, item(1));
  sendAt(10s + 150ms, item(2));
  // After the first batch's quiet window (10.35 s) a comment 100 ms later makes a second batch.
  sendAt(10s + 450ms, item(3));
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("answer one\n" + kNoChange, "S"));
  agent_.Add(reply("answer two\n" + kNoChange));
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("answer three\n" + kNoChange));
  interactionOutcome out = run();
  EXPECT_EQ(out.Status, "completed");
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{1, "ack", "APPLIED", "", "answer one", ""},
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
  EXPECT_EQ(calls[2].Method, "resume");
  EXPECT_EQ(calls[2].SessionID, "S");
  EXPECT_EQ(calls[3].Method, "execute");  // the preflight of the second batch
  EXPECT_EQ(calls[4].SessionID, "S");
  EXPECT_EQ(sessions_, std::vector<std::string>{"S"});
  EXPECT_EQ(out.Result.SessionID, "S");
  EXPECT_EQ(out.Result.GuidanceIDs, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(InteractionTest, ReworkBatchIsAcknowledgedAsAWorkflowChange) {
  for (bool allWorkflow : {true, false}) {
    SCOPED_TRACE(allWorkflow);
    acks_.clear();
    send(item(1, true));
    send(item(2, allWorkflow));
    agent_.Add(reply(kRework, "preflight-session"));
    env_.SessionID = "S0";
    interactionOutcome out = run();
    EXPECT_EQ(out.Status, "completed");
    std::vector<ackRecord> want{{1, "ackWorkflow", "APPLIED", "", "", "REWORK"}};
    if (allWorkflow) {
      want.push_back(
          {2, "ackWorkflow", "APPLIED", "", std::string(kWorkflowChangeReply), "REWORK"});
    } else {
      want.push_back({2, "ack", "APPLIED", "", std::string(kWorkflowChangeReply), ""});
    }
    EXPECT_EQ(acks(), want);
    // The marker stays in the output only when the server did not get the plan.
    EXPECT_EQ(out.Result.Output, allWorkflow ? "" : kRework);
    EXPECT_EQ(out.Result.SessionID, "S0");
    EXPECT_EQ(out.Result.GuidanceIDs, (std::vector<int64_t>{1, 2}));
  }
  EXPECT_EQ(agent_.Calls().size(), 2u);  // only the preflights ran
}

TEST_F(InteractionTest, PreflightThatCallsATool) {
  // Once: retried, then the comment is answered.
  send(item(1));
  scriptedTurn tool = reply(kNoChange);
  tool.Tools = {"Bash"};
  agent_.Add(tool);
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("ok\n" + kNoChange));
  EXPECT_EQ(run().Status, "completed");
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{1, "ack", "APPLIED", "", "ok", ""}}));

  // Twice: the batch fails.
  acks_.clear();
  send(item(2));
  send(item(3));
  agent_.Add(tool);
  agent_.Add(tool);
  interactionOutcome out = run();
  const std::string err = "workflow routing preflight attempted a forbidden tool";
  EXPECT_EQ(out.Status, "failed");
  EXPECT_EQ(out.Result.Error, err);
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{2, "ack", "FAILED", err, "", ""},
                                            {3, "ack", "FAILED", err, "", ""}}));
}

TEST_F(InteractionTest, RepairTurnAddsTheMissingMarker) {
  send(item(1));
  env_.SessionID = "S";
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("plain answer"));
  agent_.Add(reply(kNoChange));
  interactionOutcome out = run();
  EXPECT_EQ(out.Status, "completed");
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{1, "ack", "APPLIED", "", "plain answer", ""}}));
  EXPECT_EQ(out.Result.Output, "plain answer\n" + kNoChange);
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Method, "resume");
  EXPECT_NE(calls[2].Prompt.find("plain answer"), std::string::npos);
}

TEST_F(InteractionTest, MissingMarkerWithoutSessionFails) {
  send(item(1));
  send(item(2));
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("plain answer"));
  interactionOutcome out = run();
  const std::string err =
      "workflow effect missing and interaction session is unavailable for protocol repair";
  EXPECT_EQ(out.Status, "failed");
  EXPECT_EQ(out.Result.Error, err);
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{1, "ack", "FAILED", err, "", ""},
                                            {2, "ack", "FAILED", err, "", ""}}));
}

TEST_F(InteractionTest, TimeoutInTheMiddleOfABatch) {
  for (int64_t id : {1, 2, 3}) send(item(id));
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("one\n" + kNoChange, "S"));
  scriptedTurn timeout;
  timeout.Status = "timeout";
  timeout.Error = "timed out after 600s";
  agent_.Add(timeout);
  interactionOutcome out = run();
  EXPECT_EQ(out.Status, "timed_out");
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{1, "ack", "APPLIED", "", "one", ""},
                                            {2, "ack", "FAILED", "timed out after 600s", "", ""},
                                            {3, "ack", "FAILED", "timed out after 600s", "", ""}}));
}

TEST_F(InteractionTest, PauseDuringATurn) {
  pause::Controller pause;
  env_.Pause = &pause;
  for (int64_t id : {1, 2, 3}) send(item(id));
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("one\n" + kNoChange, "S"));
  scriptedTurn paused = reply("never");
  paused.During = [&pause] { pause.Request(); };
  agent_.Add(paused);
  interactionOutcome out = run();
  EXPECT_EQ(out.Status, "paused");
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{1, "ack", "APPLIED", "", "one", ""}}));
}

TEST_F(InteractionTest, NoCommentWithinTheFirstWait) {
  sendAt(31s, item(1));
  interactionOutcome out = run();
  EXPECT_EQ(out.Status, "failed");
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Error, "timed out waiting for bound user comments");
  EXPECT_TRUE(agent_.Calls().empty());

  queue_.Close();
  out = run();
  EXPECT_EQ(out.Result.Error, "guidance stream closed before comment interaction started");
}

TEST_F(InteractionTest, EmptyQueueAfterAWorkflowRunsNoInteraction) {
  const TimePoint start = clock_.Now();
  interactionOutcome out = run(false);
  EXPECT_EQ(out.Status, "completed");
  EXPECT_EQ(clock_.Now() - start, 200ms);
  EXPECT_TRUE(agent_.Calls().empty());
}

TEST_F(InteractionTest, ThrowingAcknowledgementDoesNotStopTheInteraction) {
  agent::providers::Guidance bad = item(1);
  bad.Ack = [](const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("frame send failed");
  };
  send(bad);
  send(item(2));
  agent_.Add(reply(kNoChange));
  agent_.Add(reply("one\n" + kNoChange, "S"));
  agent_.Add(reply("two\n" + kNoChange));
  EXPECT_EQ(run().Status, "completed");
  EXPECT_EQ(acks(), (std::vector<ackRecord>{{2, "ack", "APPLIED", "", "two", ""}}));
}

TEST(ReceiveGuidanceBatchTest, AbsentQueueAndEndedContext) {
  auto empty = receiveGuidanceBatch(Context::Background(), std::nullopt, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Chan<agent::providers::Guidance> q(4);
  auto ended = receiveGuidanceBatch(ctx, q, true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(base::kErrCanceled));
}

}  // namespace
}  // namespace qv::workflow::engine
