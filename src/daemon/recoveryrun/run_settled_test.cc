// Workitems recorded settled during a run, as intakes tell the recorder of settled outcomes: only
// once every attempt is known settled and at rest, as a start would record them.
#include "daemon/recoveryrun/run_settled.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/recoveryplan/recovery.h"
#include "record/recoveryplan/settled.h"
#include "task/capsule/agent_groups.h"
#include "tests/support/recovery_attempts.h"

namespace qv::daemon::recoveryrun {
namespace {

namespace fs = base::fs;
using task::dispatch::DispatchAssignment;
using task::dispatch::LocalDispatchRef;
using testing::AttemptTrees;

constexpr std::string_view kCompleted = R"({"state":"completed"})";

LocalDispatchRef RefOf(const DispatchAssignment& a) {
  return {a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
}

DispatchAssignment Attempt(std::string dispatch) {
  DispatchAssignment a = AttemptTrees::Assignment(std::move(dispatch));
  a.RuntimeID = "rt-" + a.DispatchID;
  return a;
}

// A workspace root with finished attempts of workitem 70 of tenant 7.
struct Home {
  explicit Home(bool ws = false) {
    Cfg.WorkspaceRoot = Trees.Root();
    if (ws) Cfg.ServerWSURL = "ws://127.0.0.1:1/ws";
  }

  // A finished attempt of workitem 70: completed (with its result) or ended in `state`.
  DispatchAssignment Finished(std::string dispatch, std::string_view state = "completed") {
    const DispatchAssignment a = Attempt(std::move(dispatch));
    const bool completed = state == "completed";
    Trees.Attempt(a, state, true, completed);
    if (completed) Trees.Result(a, kCompleted);
    return a;
  }
  // The attempts the record vouches for in workitem 70, when it vouches for it (delivered when
  // asked).
  std::optional<std::vector<record::recoveryplan::SettledAttempt>> Recorded(
      bool delivered = false) const {
    struct stat st {};
    if (::stat(fs::Join(Trees.Root(), "t/7/workitems/70").c_str(), &st) != 0) return std::nullopt;
    const auto r = record::recoveryplan::SettledRecord::Load(Trees.Root());
    const auto* e = r.Find("7", "70", st.st_ino, delivered);
    if (e == nullptr) return std::nullopt;
    return r.Attempts(*e);
  }

  AttemptTrees Trees;
  config::Config Cfg;
};

// The workitem is recorded once its last attempt is told settled, with the states and runtime ids
// a start would show; a daemon with a WebSocket URL records it delivered.
TEST(RunSettled, AWorkitemIsRecordedOnceEveryAttemptIsToldSettled) {
  for (const bool ws : {false, true}) {
    SCOPED_TRACE(ws);
    Home h(ws);
    const auto a1 = h.Finished("1");
    const auto a2 = h.Finished("2", "cancelled");
    RunSettledRecorder recorder(h.Cfg);
    recorder.Settled(RefOf(a1), ws);
    EXPECT_FALSE(h.Recorded(ws));  // attempt 2 was not told of
    recorder.Settled(RefOf(a2), ws);
    using A = record::recoveryplan::SettledAttempt;
    EXPECT_THAT(h.Recorded(ws),
                ::testing::Optional(::testing::ElementsAre(A{RefOf(a1), "completed", "rt-1"},
                                                           A{RefOf(a2), "cancelled", "rt-2"})));
  }
}

// What a start would not record is not recorded: an attempt not at rest or holding a leftover of
// a crash, one whose assignment or result does not read, a workitem with a tree being staged, and
// on a daemon with a WebSocket URL an outcome that did not outlive the process.
TEST(RunSettled, WhatAStartWouldNotRecordIsNot) {
  struct Case {
    std::string Name;
    std::function<void(AttemptTrees&, const DispatchAssignment&)> Spoil;
    std::string State = "completed";
    bool Ws = false;
    bool Delivered = false;
  };
  const auto plant = [](const std::string& path) {
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)));
    ASSERT_TRUE(fs::WriteFile(path, "x"));
  };
  const std::vector<Case> cases = {
      {"still running", nullptr, "running"},
      {"a leftover of a crash",
       [&](AttemptTrees& t, const DispatchAssignment& a) {
         plant(t.Layout(a).StateDir + "/current-a1B2c3.json.tmp");
       }},
      {"an agent's group record",
       [&](AttemptTrees& t, const DispatchAssignment& a) {
         plant(task::capsule::AgentGroupsDir(t.Layout(a)) + "/4242.json");
       }},
      {"an assignment that does not read",
       [](AttemptTrees& t, const DispatchAssignment& a) {
         ASSERT_TRUE(fs::WriteFile(t.Layout(a).StateDir + "/assignment.json", "{"));
       }},
      {"a result that does not read",
       [](AttemptTrees& t, const DispatchAssignment& a) { t.Result(a, "{"); }},
      {"a tree being staged",
       [](AttemptTrees& t, const DispatchAssignment& a) {
         ASSERT_TRUE(fs::MakeDirs(fs::Dir(t.Layout(a).Root) + "/.attempt-2.staging"));
       }},
      {"an outcome held in memory only", nullptr, "completed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Home h(c.Ws);
    const auto a = h.Finished("1", c.State);
    if (c.Spoil) c.Spoil(h.Trees, a);
    RunSettledRecorder(h.Cfg).Settled(RefOf(a), c.Delivered);
    EXPECT_FALSE(h.Recorded(c.Ws));
  }
}

// An attempt told settled stops counting once it is worked in again, or once the recorder has let
// it go (its table is bounded whatever the run's length): its workitem is recorded only when the
// attempt is told settled again.
TEST(RunSettled, AnAttemptCountsOnlyUntilWorkedInAgainOrLetGo) {
  struct Case {
    std::string Name;
    std::function<void(Home&, RunSettledRecorder&, const DispatchAssignment&)> Between;
  };
  const std::vector<Case> cases = {
      {"worked in again",
       [](Home& h, RunSettledRecorder&, const DispatchAssignment& a1) {
         ASSERT_TRUE(
             record::recoveryplan::PublishAttempt(Context::Background(), h.Cfg.WorkspaceRoot, a1));
       }},
      {"told of long ago",
       [](Home&, RunSettledRecorder& recorder, const DispatchAssignment&) {
         for (size_t i = 0; i < kKeptWorkitems; ++i) {
           recorder.Settled({"7", "other-" + std::to_string(i), "9", 1}, false);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Home h;
    const auto a1 = h.Finished("1");
    const auto a2 = h.Finished("2");
    RunSettledRecorder recorder(h.Cfg);
    recorder.Settled(RefOf(a1), false);
    c.Between(h, recorder, a1);
    recorder.Settled(RefOf(a2), false);
    EXPECT_FALSE(h.Recorded());
    recorder.Settled(RefOf(a1), false);
    EXPECT_TRUE(h.Recorded());
  }
}

// A workitem whose new attempt is being put in place is not recorded: its tree is not there yet.
// The attempts told of keep their standing, and the next one told settled records it whole.
TEST(RunSettled, AWorkitemPassedOverWhileANewAttemptIsPutInPlaceIsRecordedByTheNext) {
  Home h;
  const auto a1 = h.Finished("1");
  const auto a2 = h.Finished("2");
  RunSettledRecorder recorder(h.Cfg);
  recorder.Settled(RefOf(a1), false);
  {
    auto hold = record::recoveryplan::HoldUnsettled(h.Cfg.WorkspaceRoot, RefOf(Attempt("3")));
    ASSERT_TRUE(hold);
    recorder.Settled(RefOf(a2), false);
    EXPECT_FALSE(h.Recorded());
  }
  const auto a3 = h.Finished("3");
  recorder.Settled(RefOf(a3), false);
  EXPECT_THAT(h.Recorded(), ::testing::Optional(::testing::SizeIs(3)));
}

// Only a forget of the attempt itself (or of its whole workitem) takes its standing: however many
// other attempts are worked in meanwhile, in its workitem or anywhere else, as every new dispatch
// publishes its tree through a forget, the next attempt of the workitem told settled records it.
TEST(RunSettled, AnAttemptKeepsItsStandingWhileOtherAttemptsAreWorkedIn) {
  Home h;
  const auto a1 = h.Finished("1");
  RunSettledRecorder recorder(h.Cfg);
  recorder.Settled(RefOf(a1), false);
  ASSERT_TRUE(
      h.Recorded());  // read once, so that forgets of workitems never recorded write nothing
  // Far more forgets than a table of counts shared by hash could tell apart.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(record::recoveryplan::ForgetSettled(
        h.Cfg.WorkspaceRoot,
        {"7", "other-" + std::to_string(i % 500), "d" + std::to_string(i), 1}));
  }
  ASSERT_TRUE(record::recoveryplan::ForgetSettled(h.Cfg.WorkspaceRoot, RefOf(Attempt("2"))));
  const auto a2 = h.Finished("2");
  recorder.Settled(RefOf(a2), false);
  EXPECT_THAT(h.Recorded(), ::testing::Optional(::testing::SizeIs(2)));
  // A forget of the whole workitem takes every attempt's standing.
  ASSERT_TRUE(record::recoveryplan::ForgetSettled(h.Cfg.WorkspaceRoot, {"7", "70", "", 0}));
  const auto a3 = h.Finished("3");
  recorder.Settled(RefOf(a3), false);
  EXPECT_FALSE(h.Recorded());
  recorder.Settled(RefOf(a1), false);
  recorder.Settled(RefOf(a2), false);
  EXPECT_THAT(h.Recorded(), ::testing::Optional(::testing::SizeIs(3)));
}

// A run's outcome told settled only after the attempt was published again by a later run of the
// same id (the id's claim let go between the two): the late tell speaks of a tree being worked in
// and is not counted; the later run's own end and tell are. A tell after its run's end with nothing
// between still counts.
TEST(RunSettled, ATellOfARunWhoseAttemptWasPublishedAgainSinceDoesNotCount) {
  Home h;
  const auto a1 = h.Finished("1");
  const auto a2 = h.Finished("2");
  RunSettledRecorder recorder(h.Cfg);
  recorder.Settled(RefOf(a2), false);
  recorder.Ended(RefOf(a1));
  // The later run publishes the same attempt; its tree looks at rest until its ledger grows.
  ASSERT_TRUE(record::recoveryplan::PublishAttempt(Context::Background(), h.Cfg.WorkspaceRoot, a1));
  recorder.Settled(RefOf(a1), false);  // the first run's late tell
  EXPECT_FALSE(h.Recorded());
  recorder.Settled(RefOf(a2), false);
  EXPECT_FALSE(h.Recorded());
  // The later run ends and tells.
  recorder.Ended(RefOf(a1));
  recorder.Settled(RefOf(a1), false);
  EXPECT_THAT(h.Recorded(), ::testing::Optional(::testing::SizeIs(2)));
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
