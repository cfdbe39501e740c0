/*
 * Drives the frame handlers with JSON frames and judges them by what they leave behind: log text,
 * frames recorded by the fixture's connection, broker and dispatch state, and files on disk. A
 * test builds its own WsFixture, prepares state such as a subscription or a marked dispatch, and
 * only then hands over the frame, through Deliver or through HandTo with a handler table of its
 * own. Log captures are opened before the action whose lines they check. Where a handler's work
 * runs on a task and writes to the test's locals, Tasks->Wait() comes before those locals are
 * read.
 */
#include "daemon/serversession/ws_handlers.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/serversession/test_util.h"
#include "agent/providers/workflow_effect.h"

namespace qv::daemon::serversession {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_ws::HandTo;
using testing_ws::WsFixture;

// ElementsAre checks order as well as content, so the names stand in the order the table iterates,
// which is alphabetical. A new handler's name has to be added at its sorted place.
TEST(WsHandlersTest, TheTableHasTheEightFrames) {
  WsFixture f;
  std::vector<std::string> types;
  for (const auto& [type, handler] : f.Handlers()) types.push_back(type);
  EXPECT_THAT(types, ElementsAre("CONVERSATION_TURN", "MCP_CONNECTION_TEST", "TASK_DISPATCH",
                                 "TASK_GUIDANCE", "TASK_HANDOFF_RESULT", "TASK_PAUSE",
                                 "TASK_RESULT_ACK", "WORKITEM_WORKSPACE_CLEANUP"));
}

// A frame that does not fit its record is logged and dropped; nothing is answered or started.
TEST(WsHandlersTest, UndecodableFramesAreLoggedAndDropped) {
  // Each frame has one field of the wrong JSON type, for example a dispatchId sent as the text "7"
  // or as 1.5, or args as a text instead of a list. The expected text ends after the colon because
  // the cause that follows belongs to the decoder.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {{{"type", "TASK_DISPATCH"}, {"dispatchId", "7"}}, "ws decode dispatch: "},
      {{{"type", "TASK_RESULT_ACK"}, {"accepted", "no"}}, "ws result ack decode: "},
      {{{"type", "TASK_HANDOFF_RESULT"}, {"status", 3}}, "ws handoff result decode: "},
      {{{"type", "TASK_PAUSE"}, {"dispatchId", 1.5}}, "ws pause decode: "},
      {{{"type", "TASK_GUIDANCE"}, {"content", false}}, "ws guidance decode: "},
      {{{"type", "CONVERSATION_TURN"}, {"turnId", "x"}}, "ws decode conversation turn: "},
      {{{"type", "MCP_CONNECTION_TEST"}, {"args", "ls"}}, "ws MCP connection test decode: "},
      {{{"type", "WORKITEM_WORKSPACE_CLEANUP"}, {"tenantId", "1"}},
       "ws workspace cleanup decode: "},
  };
  for (const auto& [frame, line] : cases) {
    // A fresh fixture for each case makes the empty frame list and the zero run count speak for
    // this frame alone.
    WsFixture f;
    base::log::ScopedCapture log;
    f.Deliver(frame);
    EXPECT_THAT(log.Text(), HasSubstr(line)) << frame.dump();
    EXPECT_THAT(f.Conn->Frames(), IsEmpty()) << frame.dump();
    EXPECT_EQ(f.Script->Runs(), 0u) << frame.dump();
  }
}

TEST(WsHandlersTest, HandoffResultIsOnlyLogged) {
  WsFixture f;
  base::log::ScopedCapture log;
  f.Deliver({{"type", "TASK_HANDOFF_RESULT"},
             {"dispatchId", 7},
             {"status", "ACCEPTED"},
             {"downstreamDispatchId", 8},
             {"reasonCode", "OK"}});
  // One unbroken substring holds all four values, so it fixes their order and spacing in the line
  // too.
  EXPECT_THAT(log.Text(), HasSubstr("ws handoff result dispatchId=7 status=ACCEPTED "
                                    "downstreamDispatchId=8 reasonCode=OK"));
  EXPECT_THAT(f.Conn->Frames(), IsEmpty());
}

TEST(WsHandlersTest, APauseBeforeRegistrationWaitsForTheDispatch) {
  WsFixture f;
  base::log::ScopedCapture log;
  // The executorId 999 is not the fixture's own executor, which is 5 in the clean-up cases below.
  // A pause is matched by dispatch only, so it still counts.
  const json::Value pause{{"type", "TASK_PAUSE"}, {"dispatchId", 7}, {"executorId", 999}};
  f.Deliver(pause);
  EXPECT_THAT(log.Text(), HasSubstr("ws pause dispatchId=7 delivered=false"));
  // The broker has kept the early pause under the text form of the frame's number 7. The
  // controller therefore reports it as soon as it is registered; otherwise a pause that overtakes
  // its dispatch would be lost.
  auto controller = f.Session.Pauses->Register("7");
  EXPECT_TRUE(controller->Requested());

  // The opposite order: the controller exists first, so the pause reaches it and the line says
  // delivered=true.
  auto other = f.Session.Pauses->Register("8");
  f.Deliver({{"type", "TASK_PAUSE"}, {"dispatchId", 8}});
  EXPECT_THAT(log.Text(), HasSubstr("ws pause dispatchId=8 delivered=true"));
  EXPECT_TRUE(other->Requested());
}

TEST(WsHandlersTest, GuidanceReachesTheDispatchAndItsAcknowledgementsTheServer) {
  WsFixture f;
  auto sub = f.Session.Guidance->Subscribe("7");
  f.Deliver({{"type", "TASK_GUIDANCE"},
             {"guidanceId", 31},
             {"dispatchId", 7},
             {"workitemId", 11},
             {"targetAgentId", 77},
             {"content", "use the new API"},
             {"mode", "REWORK"}});
  // TryRecv does not wait, so the item has to be in the queue by the time Deliver returns.
  auto item = sub.Queue.TryRecv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->ID, 31);
  EXPECT_EQ(item->Content, "use the new API");

  item->Ack("DONE", "", "noted");
  agent::providers::WorkflowEffect effect;
  effect.Effect = "REWORK";
  effect.TargetAgentID = 5;  // the agent's own idea of the target does not route the plan
  effect.TargetStepID = "build";
  item->AckWorkflow("DONE", "", "reworking", effect);
  const auto acks = f.Conn->Of("TASK_GUIDANCE_ACK");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["guidanceId"], 31);
  EXPECT_EQ(acks[0]["status"], "DONE");
  EXPECT_EQ(acks[0]["replyMarkdown"], "noted");
  EXPECT_FALSE(acks[0].contains("workflowPlan"));
  EXPECT_EQ(acks[1]["dispatchId"], 7);
  // The plan carries 77, the targetAgentId of the guidance frame, and not the 5 set on the effect.
  // Effect fields left unset are sent as empty texts rather than left out.
  EXPECT_EQ(acks[1]["workflowPlan"], (json::Value{{"effect", "REWORK"},
                                                  {"targetAgentId", 77},
                                                  {"targetStepId", "build"},
                                                  {"targetStepHint", ""},
                                                  {"reason", ""}}));
  // Acknowledgements are not outcomes: nothing is kept for them.
  EXPECT_TRUE(f.Store->List()->empty());

  // The two calls below must keep their order: the first meets the write error itself, the second
  // finds no connection any more, and each expects its own text.
  f.Conn->FailAll();
  base::log::ScopedCapture log;
  item->Ack("DONE", "", "again");
  item->AckWorkflow("DONE", "", "again", effect);
  EXPECT_THAT(log.Text(), HasSubstr("ws guidance ack guidanceId=31: write: broken pipe"));
  // The failed write detached the connection.
  EXPECT_THAT(log.Text(),
              HasSubstr("ws workflow guidance ack guidanceId=31: websocket is disconnected"));
  sub.Unsubscribe();
}

// The reader never waits for a dispatch that does not take its guidance.
TEST(WsHandlersTest, GuidanceForAFullQueueDoesNotHoldTheReader) {
  WsFixture f;
  auto sub = f.Session.Guidance->Subscribe("7");
  // Nothing receives while these forty frames are delivered, so a handler that waited for room in
  // the queue would hang this loop and the test would never end.
  for (int i = 1; i <= 40; ++i) {
    f.Deliver({{"type", "TASK_GUIDANCE"}, {"guidanceId", i}, {"dispatchId", 7}, {"content", "x"}});
  }
  // Asks only that something was queued; how many items were kept, and which, is left open.
  EXPECT_TRUE(sub.Queue.TryRecv().has_value());
  sub.Unsubscribe();
}

TEST(WsHandlersTest, WorkspaceCleanupTable) {
  struct Case {
    std::string Name;
    int64_t Executor;
    std::string DispatchState;  // of a dispatch of the workitem; empty: none known
    bool TreeExists;
    std::string Line;
    // Whether the tree exists afterwards. In "nothing on disk" it is false because the tree was
    // never made, not because it was deleted.
    bool TreeLeft;
  };
  // The local executor is 5, so 0 and 6 are both foreign and their tree stays although no dispatch
  // is using it. For executor 5 the dispatch state decides: "running" and "cancelling" both count
  // as active and keep the tree, while "completed" lets it go.
  const std::vector<Case> cases = {
      {"executor 0", 0, "", true,
       "ws workspace cleanup ignored foreign executorId=0 localExecutorId=5", true},
      {"another executor", 6, "", true,
       "ws workspace cleanup ignored foreign executorId=6 localExecutorId=5", true},
      {"live dispatch", 5, "running", true,
       "ws workspace cleanup result=active tenantId=3 workitemId=11 version=4 publishedAt=99",
       true},
      {"dispatch winding down", 5, "cancelling", true, "ws workspace cleanup result=active", true},
      {"finished dispatch", 5, "completed", true,
       "ws workspace cleanup result=removed tenantId=3 workitemId=11 version=4 publishedAt=99",
       false},
      {"nothing on disk", 5, "", false, "ws workspace cleanup result=missing", false},
  };
  for (const auto& c : cases) {
    WsFixture f;
    // Must match the layout the handler works on: tenant 3 and workitem 11 give t/3/workitems/11
    // under the root. With a wrong path the cases that keep the tree would still pass; "finished
    // dispatch" is the one that would fail.
    const std::string tree = fs::Join(f.Tmp.Path(), "t", "3", "workitems", "11");
    if (c.TreeExists) {
      ASSERT_TRUE(fs::MakeDirs(fs::Join(tree, "repo")));
      // A file inside a subdirectory means the removal has to be recursive to succeed.
      ASSERT_TRUE(fs::WriteFile(fs::Join(tree, "repo", "a.txt"), "a"));
    }
    if (!c.DispatchState.empty()) {
      // The tenant and workitem are texts here and numbers in the frame, and must name the same
      // workitem for the state to protect the tree.
      DispatchAssignment a;
      a.DispatchID = "70";
      a.TenantID = "3";
      a.WorkitemID = "11";
      f.State->Mark(a, c.DispatchState);
    }
    base::log::ScopedCapture log;
    f.Deliver({{"type", "WORKITEM_WORKSPACE_CLEANUP"},
               {"executorId", c.Executor},
               {"tenantId", 3},
               {"workitemId", 11},
               {"workitemVersion", 4},
               {"publishedAt", 99}});
    EXPECT_THAT(log.Text(), HasSubstr(c.Line)) << c.Name;
    EXPECT_EQ(fs::Exists(tree), c.TreeLeft) << c.Name;
    EXPECT_THAT(f.Conn->Frames(), IsEmpty()) << c.Name;  // a clean-up is never answered
  }
}

TEST(WsHandlersTest, WorkspaceCleanupFailureIsLogged) {
  WsFixture f;
  base::log::ScopedCapture log;
  // Executor 5 is the local one, so the frame is not ignored as foreign and the refusal comes from
  // tenantId 0. The frame decodes without publishedAt, so this is a failed clean-up and not a
  // decode error.
  f.Deliver({{"type", "WORKITEM_WORKSPACE_CLEANUP"},
             {"executorId", 5},
             {"tenantId", 0},
             {"workitemId", 11},
             {"workitemVersion", 2}});
  EXPECT_THAT(log.Text(), HasSubstr("ws workspace cleanup failed tenantId=0 workitemId=11 "
                                    "version=2: invalid cleanup identity"));
}

TEST(WsHandlersTest, AConversationWhoseBackendCannotBeBuiltIsAnsweredAtOnce) {
  WsFixture f;
  // Has to be set before the frame is delivered, since the backend is built from the session's
  // provider.
  f.Session.Provider = "no-such-agent";
  f.Deliver(
      {{"type", "CONVERSATION_TURN"}, {"conversationId", 4}, {"turnId", 9}, {"content", "hi"}});
  const auto acks = f.Conn->Of("CONVERSATION_TURN_ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["conversationId"], 4);
  EXPECT_EQ(acks[0]["turnId"], 9);
  EXPECT_EQ(acks[0]["status"], "FAILED");
  EXPECT_THAT(acks[0]["error"].get<std::string>(), Not(IsEmpty()));
  EXPECT_EQ(acks[0]["replyMarkdown"], "");
  EXPECT_EQ(acks[0]["sessionId"], "");
  // Heartbeats report the turns of such a snapshot, so a failed turn left in it would go on being
  // announced as active.
  EXPECT_THAT(f.Turns->Snapshot(), IsEmpty());
}

TEST(WsHandlersTest, MCPConnectionTestRunsOnItsOwnTaskThroughTheSender) {
  const json::Value frame{{"type", "MCP_CONNECTION_TEST"},
                          {"testId", "t-1"},
                          {"executorId", 5},
                          {"transport", "stdio"},
                          {"command", "srv"},
                          {"args", {"--x"}},
                          {"url", ""}};
  {
    // Without the test wired in, the server still gets an answer.
    WsFixture f;
    f.Deliver(frame);
    const auto results = f.Conn->Of("MCP_CONNECTION_TEST_RESULT");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["testId"], "t-1");
    EXPECT_EQ(results[0]["success"], false);
  }
  WsFixture f;
  std::optional<websocket::MCPConnectionTestFrame> seen;
  std::thread::id ran_on;
  auto table = f.Handlers([&](const Context&, std::shared_ptr<FrameSink> sender,
                              const websocket::MCPConnectionTestFrame& t) {
    seen = t;
    ran_on = std::this_thread::get_id();
    EXPECT_EQ(sender, f.Sender);
  });
  // Uses the table built above, whose callback records the test, where Deliver was given no
  // callback.
  HandTo(table["MCP_CONNECTION_TEST"], f.Scope(), frame);
  // The callback writes seen and ran_on from another thread without a lock; waiting for the task
  // is what makes reading them below well defined.
  f.Tasks->Wait();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Command, "srv");
  EXPECT_THAT(seen->Args, ElementsAre("--x"));
  // The test's own thread is still running, so its id cannot have been reused for the task's
  // thread.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// An update's exec must not cut off a turn or a test: while it drains none starts, and a running
// one keeps the drain from beginning.
TEST(WsHandlersTest, ConversationTurnsAndMCPTestsHoldAndRespectTheUpdateDrain) {
  const json::Value turn{
      {"type", "CONVERSATION_TURN"}, {"conversationId", 4}, {"turnId", 9}, {"content", "hi"}};
  const json::Value test{{"type", "MCP_CONNECTION_TEST"}, {"testId", "t-1"},  {"executorId", 5},
                         {"transport", "stdio"},          {"command", "srv"}, {"url", ""}};
  {
    WsFixture f;
    // The drain begins before either frame arrives, so both must be refused.
    ASSERT_TRUE(f.Gate->TryBeginDrain());
    bool ran = false;
    auto table = f.Handlers([&](const Context&, std::shared_ptr<FrameSink>,
                                const websocket::MCPConnectionTestFrame&) { ran = true; });
    HandTo(table["CONVERSATION_TURN"], f.Scope(), turn);
    HandTo(table["MCP_CONNECTION_TEST"], f.Scope(), test);
    // Lets anything that was started by mistake finish, so that ran is read after the last
    // possible write.
    f.Tasks->Wait();
    const auto acks = f.Conn->Of("CONVERSATION_TURN_ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["turnId"], 9);
    EXPECT_EQ(acks[0]["status"], "FAILED");
    EXPECT_EQ(acks[0]["error"], kUpdateInProgress);
    EXPECT_THAT(f.Turns->Snapshot(), IsEmpty());
    // A refused turn must hold no pool slot, just as the ingress count checked below must be back
    // at 0.
    EXPECT_EQ(f.Pool->InUse(), 0);
    const auto results = f.Conn->Of("MCP_CONNECTION_TEST_RESULT");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["success"], false);
    EXPECT_FALSE(ran);
    EXPECT_EQ(f.Gate->Current().Ingress, 0);
  }
  WsFixture f;
  // started tells that the callback has been entered, and finish keeps it there until the test
  // lets it go.
  std::promise<void> started;
  std::promise<void> finish;
  auto table = f.Handlers(
      [&](const Context&, std::shared_ptr<FrameSink>, const websocket::MCPConnectionTestFrame&) {
        started.set_value();
        finish.get_future().wait();
      });
  HandTo(table["MCP_CONNECTION_TEST"], f.Scope(), test);
  // Without this wait the drain could be tried before the callback runs, and the check would not
  // show what a running test does.
  started.get_future().wait();
  // EXPECT rather than ASSERT, because a failure must still reach finish.set_value(); returning
  // here would leave the callback waiting.
  EXPECT_FALSE(f.Gate->TryBeginDrain()) << "the drain began under a running MCP test";
  // Must come before Wait(), which would otherwise wait for a task that is itself waiting for this
  // value.
  finish.set_value();
  f.Tasks->Wait();
  // With the task over its hold is gone, and the earlier refused attempt does not stop a new one
  // from succeeding.
  EXPECT_TRUE(f.Gate->TryBeginDrain());
}

}  // namespace
}  // namespace qv::daemon::serversession
