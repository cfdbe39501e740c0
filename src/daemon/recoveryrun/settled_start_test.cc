// Starts over a home whose workitems are recorded settled: what they skip, and that whatever the
// record holds, they decide as a start without it.
#include <sys/stat.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/recoveryrun/crash_leftovers.h"
#include "daemon/recoveryrun/recovery_run.h"
#include "tests/support/recovery_attempts.h"
#include "record/recoveryplan/settled.h"

namespace qv::daemon::recoveryrun {
namespace {

namespace fs = base::fs;
using testing::AttemptTrees;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kResult = R"({"state":"completed"})";

DispatchAssignment In(std::string workitem, std::string dispatch) {
  DispatchAssignment a = AttemptTrees::Assignment(std::move(dispatch));
  a.WorkitemID = std::move(workitem);
  a.RuntimeID = "rt-" + a.DispatchID;
  return a;
}

struct StartResult {
  std::vector<std::string> Decided;          // "<dispatch> <action>", in scan order
  std::map<std::string, std::string> Table;  // dispatch id -> state after recovery
};

// One start as the daemon makes it: the record read once, the trees listed once, the sweep,
// the decisions and their run, which records what it settled.
StartResult Start(const config::Config& cfg) {
  const auto record = recoveryplan::SettledRecord::Load(cfg.WorkspaceRoot);
  const auto trees = recoveryplan::ListAttemptTrees(cfg.WorkspaceRoot, &record, false);
  const CrashLeftovers leftovers = SettleCrashLeftovers(cfg, trees);
  auto gate = std::make_shared<host::workgate::Gate>();
  auto state = std::make_shared<intake::DaemonState>(cfg, gate);
  const PreparedRecovery prepared =
      PrepareRecovery(state.get(), cfg, record, trees, &leftovers, true);
  RecoveryDeps deps{.Cfg = cfg,
                    .Dispatch = intake::DispatchDeps{slots::Pool::NewPool(2).value(), state,
                                                     intake::UnavailableEngineFactory()},
                    .Gate = gate,
                    .Settled = prepared.Settled};
  RunRecoveryOnce(Context::Background(), deps, prepared.Decisions);
  StartResult out;
  for (const auto& d : prepared.Decisions) out.Decided.push_back(d.Ref.DispatchID + " " + d.Action);
  const auto listed = state->ListDispatches(Context::Background()).value();
  for (const auto& s : listed) out.Table[s.DispatchID] = s.State;
  return out;
}

class SettledStart : public ::testing::Test {
 protected:
  SettledStart() {
    cfg_.WorkspaceRoot = trees_.Root();
    // Workitem 70 is finished; workitem 71 still has an attempt in flight.
    Plant(In("70", "1"), "completed", true);
    Plant(In("70", "2"), "cancelled");
    Plant(In("70", "3"), "failed");
    Plant(In("71", "4"), "running");
    Plant(In("71", "5"), "completed", true);
  }
  void Plant(const DispatchAssignment& a, std::string_view state, bool uploaded = false) {
    trees_.Attempt(a, state, true, uploaded);
    if (uploaded) trees_.Result(a, kResult);
  }
  std::string Record() const {
    return fs::Join(trees_.Root(), recoveryplan::kSettledDir, recoveryplan::kSettledFile);
  }
  uint64_t InodeOf(std::string_view workitem) const {
    struct stat st {};
    const std::string dir = fs::Join(trees_.Root(), "t/7/workitems", workitem);
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    return st.st_ino;
  }

  AttemptTrees trees_;
  config::Config cfg_;
};

TEST_F(SettledStart, ASettledWorkitemIsPassedOverUntilItIsWorkedInAgain) {
  const StartResult first = Start(cfg_);
  EXPECT_THAT(first.Decided, ElementsAre("1 publish_result", "2 skip_cancelled", "3 reconcile",
                                         "4 resume_agent", "5 publish_result"));
  const auto recorded = recoveryplan::SettledRecord::Load(cfg_.WorkspaceRoot);
  EXPECT_NE(recorded.Find("7", "70", InodeOf("70"), false), nullptr);
  EXPECT_EQ(recorded.Find("7", "71", InodeOf("71"), false), nullptr);

  // Nothing in the recorded workitem is opened: neither a ledger that no longer reads nor a
  // leftover of a crash in it.
  const auto l1 = trees_.Layout(In("70", "1"));
  ASSERT_TRUE(fs::WriteFile(fs::Join(l1.StateDir, "events.jsonl"), "not a ledger\n"));
  const std::string leftover = fs::Join(l1.StateDir, "current-Ab12.json.tmp");
  ASSERT_TRUE(fs::WriteFile(leftover, "{}"));
  const StartResult second = Start(cfg_);
  EXPECT_THAT(second.Decided, ElementsAre("4 resume_agent", "5 publish_result"));
  EXPECT_TRUE(fs::Exists(leftover));
  // The table still shows the recorded attempts as they ended (4 ran again, without an engine).
  EXPECT_THAT(second.Table,
              ElementsAre(Pair("1", "completed"), Pair("2", "cancelled"), Pair("3", "failed"),
                          Pair("4", "failed"), Pair("5", "completed")));

  // A new attempt in the workitem makes the next start look at it alone: the finished attempts
  // stay passed over, and the table still shows them.
  ASSERT_TRUE(record::recoveryplan::PublishAttempt(Context::Background(), cfg_.WorkspaceRoot,
                                                   In("70", "6")));
  const StartResult third = Start(cfg_);
  EXPECT_THAT(third.Decided,
              ElementsAre("6 restart_prepare", "4 resume_agent", "5 publish_result"));
  EXPECT_TRUE(fs::Exists(leftover));
  EXPECT_EQ(third.Table.at("1"), "completed");

  // An attempt the record names, worked in again, is looked at again, and only it.
  ASSERT_TRUE(record::recoveryplan::PublishAttempt(Context::Background(), cfg_.WorkspaceRoot,
                                                   In("70", "1")));
  const StartResult fourth = Start(cfg_);
  EXPECT_THAT(fourth.Decided, ElementsAre("1 repair_corrupt", "6 restart_prepare", "4 resume_agent",
                                          "5 publish_result"));
  EXPECT_FALSE(fs::Exists(leftover));
}

// Once the new attempt of a recorded workitem is settled too, the workitem is recorded whole
// again, with the attempts recorded before as they were.
TEST_F(SettledStart, ANewAttemptIsRecordedBesideTheFinishedOnes) {
  Start(cfg_);
  ASSERT_TRUE(record::recoveryplan::PublishAttempt(Context::Background(), cfg_.WorkspaceRoot,
                                                   In("70", "6")));
  Plant(In("70", "6"), "completed", true);
  EXPECT_THAT(Start(cfg_).Decided,
              ElementsAre("6 publish_result", "4 resume_agent", "5 publish_result"));
  const auto record = recoveryplan::SettledRecord::Load(cfg_.WorkspaceRoot);
  const recoveryplan::SettledEntry* w = record.Find("7", "70", InodeOf("70"), false);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(record.Whole(*w));
  std::vector<std::string> recorded;
  for (const auto& a : record.Attempts(*w)) recorded.push_back(a.Ref.DispatchID + " " + a.State);
  EXPECT_THAT(recorded, ElementsAre("1 completed", "2 cancelled", "3 failed", "6 completed"));
  EXPECT_THAT(Start(cfg_).Decided, ElementsAre("4 resume_agent", "5 publish_result"));
}

// A record that is missing, cut off, damaged, forgotten or made for other directories only makes
// a start look at more: the decisions are those of a start without it.
TEST_F(SettledStart, WhateverTheRecordHoldsTheDecisionsStayTheSame) {
  const std::vector<std::string> unrecorded = Start(cfg_).Decided;
  ASSERT_EQ(unrecorded.size(), 5u);

  recoveryplan::SettledWorkitem w{.Tenant = "7", .Workitem = "70", .Inode = InodeOf("70")};
  for (const char* id : {"1", "2", "3"}) w.Attempts.push_back({{"7", "70", id, 1}, "failed", ""});
  const std::string good = recoveryplan::internal::EncodeSettledLine(w);
  recoveryplan::SettledWorkitem elsewhere = w;
  elsewhere.Inode += 1;
  struct Case {
    std::string Name;
    std::optional<std::string> Record;  // nullopt: none
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"cut off", good.substr(0, good.size() - 1)},
      {"damaged", "\n\x7f\x01" + good.substr(good.size() / 2)},
      {"forgotten", good + "\nF\t7\t70\n"},
      {"another directory", recoveryplan::internal::EncodeSettledLine(elsewhere)},
  };
  for (const Case& c : cases) {
    (void)fs::RemoveAll(fs::Dir(Record()));
    if (c.Record) {
      ASSERT_TRUE(fs::MakeDirs(fs::Dir(Record())));
      ASSERT_TRUE(fs::WriteFile(Record(), *c.Record));
    }
    // Looked at once with the record as it is (the start then records the workitem itself).
    const auto record_then = recoveryplan::SettledRecord::Load(cfg_.WorkspaceRoot);
    const auto trees = recoveryplan::ListAttemptTrees(cfg_.WorkspaceRoot, &record_then, false);
    intake::DaemonState state(cfg_, std::make_shared<host::workgate::Gate>());
    std::vector<std::string> decided;
    for (const auto& d : PrepareRecovery(&state, cfg_, record_then, trees, nullptr).Decisions) {
      decided.push_back(d.Ref.DispatchID + " " + d.Action);
    }
    EXPECT_EQ(decided, unrecorded) << c.Name;
  }
  // The same record, whole, is trusted.
  ASSERT_TRUE(fs::WriteFile(Record(), good));
  EXPECT_THAT(Start(cfg_).Decided, ElementsAre("4 resume_agent", "5 publish_result"));
}

// A start leaves no line behind that vouches for nothing, however few there are: each would be read
// again by every later start.
TEST_F(SettledStart, CompactionDropsEveryStaleLine) {
  Plant(In("72", "8"), "completed", true);
  Plant(In("73", "9"), "completed", true);
  Start(cfg_);
  // A forget of a workitem the record never held, as a publish writes when the forget filter
  // cannot rule it out.
  ASSERT_TRUE(fs::WriteFile(Record(), fs::ReadFile(Record()).value() + "\nF\t7\t99\n"));
  const auto record = recoveryplan::SettledRecord::Load(cfg_.WorkspaceRoot);
  ASSERT_EQ(record.StaleLines(), 1u);
  const auto trees = recoveryplan::ListAttemptTrees(cfg_.WorkspaceRoot, &record, false);
  ASSERT_EQ(trees.Settled.size(), 3u);
  CompactSettledRecord(cfg_, record, trees);

  const auto compacted = recoveryplan::SettledRecord::Load(cfg_.WorkspaceRoot);
  EXPECT_EQ(compacted.StaleLines(), 0u);
  EXPECT_EQ(compacted.Entries().size(), 3u);
  EXPECT_NE(compacted.Find("7", "72", InodeOf("72"), false), nullptr);
}

// An attempt whose decision could not be carried out keeps its workitem unrecorded.
TEST_F(SettledStart, AWorkitemWithAFailedPublicationIsNotRecorded) {
  ASSERT_TRUE(fs::Remove(fs::Join(trees_.Layout(In("70", "1")).ResultDir, "runtime-result.json")));
  Start(cfg_);
  EXPECT_EQ(recoveryplan::SettledRecord::Load(cfg_.WorkspaceRoot).Entries().size(), 0u);
  EXPECT_EQ(Start(cfg_).Decided.size(), 5u);
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
