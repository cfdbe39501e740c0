#include "record/recoveryplan/leftovers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "record/ledger/ledger.h"
#include "record/recoveryplan/ledger_tail.h"
#include "record/recoveryplan/recovery.h"
#include "task/capsule/agent_groups.h"

namespace qv::record::recoveryplan {
namespace {

namespace fs = base::fs;
namespace json = base::json;

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<fs::TempDir>(fs::TempDir::New("leftovers").value());
  }
  std::string Root() const { return root_->Path(); }
  task::capsule::Layout Layout(const std::string& dispatch) const {
    return task::capsule::NewLayout(Root(), "1", "2", dispatch, 1).value();
  }
  static void Plant(const std::string& path) {
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)));
    ASSERT_TRUE(fs::WriteFile(path, "x"));
  }
  static void Append(const task::capsule::Layout& l,
                     const std::vector<std::pair<std::string, size_t>>& evs) {
    auto ledger = ledger::Open(l.StateDir).value();
    ledger::EventIdentity id{"1", "2", fs::Base(fs::Dir(l.Root)), 1};
    for (const auto& [type, pad] : evs) {
      json::Value p = json::Value::object();
      if (pad > 0) p["pad"] = std::string(pad, 'p');
      ASSERT_TRUE(ledger.AppendNext(id, type, "runtime", p)) << type;
    }
  }

  std::unique_ptr<fs::TempDir> root_;
};

// Read from the end, the ledger gives back what Rebuild reads, last first: lines across block
// boundaries and longer than a block, a torn final line passed over, a final line without its line
// feed counted.
TEST_F(LeftoversTest, TheLedgerReadBackwardsIsTheLedgerReadForwards) {
  const task::capsule::Layout l = Layout("3");
  std::vector<std::pair<std::string, size_t>> evs;
  for (size_t i = 0; i < 400; ++i) evs.emplace_back("agent.message", (i * 7919) % 700);
  evs.emplace_back("agent.message", size_t{300} << 10);
  evs.emplace_back("agent.message", size_t{64} << 10);
  evs.emplace_back("dispatch.completed", 0);
  Append(l, evs);
  const std::string events = fs::Join(l.StateDir, "events.jsonl");
  const std::string whole = fs::ReadFile(events).value();

  auto backwards = [&] {
    std::vector<std::string> ids;
    auto tail = internal::LedgerTail::Open(events).value();
    for (;;) {
      auto e = tail.Previous().value();
      if (!e) break;
      ids.push_back(e->EventID + " " + e->Type + " " + std::to_string(e->Payload.Text.size()));
    }
    return ids;
  };
  auto forwards = [&] {
    std::vector<std::string> ids;
    const ledger::Rebuilt rebuilt = ledger::Rebuild(l.StateDir).value();
    for (const auto& e : rebuilt.Events) {
      ids.push_back(e.EventID + " " + e.Type + " " + std::to_string(e.Payload.Text.size()));
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(forwards().size(), evs.size());
  EXPECT_EQ(backwards(), forwards());

  const std::vector<std::pair<std::string, std::string>> ends = {
      {"torn", whole + R"({"eventId":"3:404","seq":4)"},
      {"no final line feed", whole.substr(0, whole.size() - 1)},
  };
  for (const auto& [name, content] : ends) {
    ASSERT_TRUE(fs::WriteFile(events, content));
    EXPECT_EQ(backwards(), forwards()) << name;
  }

  // A damaged whole line is an error; so is a line over the ledger's limit. A missing ledger has
  // no events.
  ASSERT_TRUE(fs::WriteFile(events, whole + "{\n"));
  EXPECT_FALSE(internal::LedgerTail::Open(events).value().Previous());
  ASSERT_TRUE(fs::WriteFile(events, whole + std::string(ledger::kMaxLineBytes, 'x') + "\n"));
  EXPECT_FALSE(internal::LedgerTail::Open(events).value().Previous());
  EXPECT_FALSE(internal::LedgerTail::Open(events + ".none").value().Previous().value().has_value());
  ASSERT_TRUE(fs::WriteFile(events, ""));
  EXPECT_FALSE(internal::LedgerTail::Open(events).value().Previous().value().has_value());
}

TEST(WriterTempNameTest, Table) {
  struct Case {
    std::string Name;
    bool Want;
  };
  const std::vector<Case> cases = {
      {".assignment.json.tmp-a1B2c3", true},
      {"current-a1B2c3.json.tmp", true},
      {"current-7.json.tmp", true},
      {".sdlc-progress-Zz9Yy8.json.tmp", true},
      {".recovery-summary-000111.tmp", true},
      {"current.json", false},
      {"current-.json.tmp", false},
      {"current-a_b.json.tmp", false},
      {"current-a1B2c3.json", false},
      {"xcurrent-a1B2c3.json.tmp", false},
      {"sdlc-progress-a1B2c3.json.tmp", false},
      {".sdlc-progress-a1B2c3.tmp", false},
      {".recovery-summary-.tmp", false},
      {".recovery-summary.json", false},
      {"task-package.zip.tmp", false},  // only in a package directory, see below
  };
  for (const auto& c : cases) EXPECT_EQ(IsWriterTempName(c.Name), c.Want) << c.Name;
}

// Every writer's leftover goes, wherever in the attempt's own tree; the look-alikes, the real files
// and what lies in the workspace, the repositories and the package (but its download) stay.
TEST_F(LeftoversTest, AnAttemptLosesEveryWritersLeftoversAndNothingElse) {
  const task::capsule::Layout l = Layout("3");
  const std::vector<std::string> leftovers = {
      l.StateDir + "/current-a1B2c3.json.tmp",
      l.StateDir + "/.sdlc-progress-Qq7Rr8.json.tmp",
      l.StateDir + "/.recovery-summary-x1y2z3.tmp",
      l.StateDir + "/.upload-state.json.tmp-abcdef",
      l.ObservabilityDir + "/.summary.json.tmp-123456",
      l.ResultDir + "/.runtime-result.json.tmp-ABCDEF",
      l.CheckpointsDir + "/current-Zz0000.json.tmp",
      l.PackageDir + "/task-package.zip.tmp",
  };
  const std::vector<std::string> kept = {
      l.StateDir + "/current.json",
      l.StateDir + "/sdlc-progress.json",
      l.StateDir + "/current-a_b.json.tmp",
      l.WorkspaceDir + "/current-a1B2c3.json.tmp",
      l.ReposDir + "/api/.sdlc-progress-a1B2c3.json.tmp",
      l.PackageDir + "/current-a1B2c3.json.tmp",
      l.PackageDir + "/nested/task-package.zip.tmp",
  };
  for (const auto& f : leftovers) Plant(f);
  for (const auto& f : kept) Plant(f);
  ASSERT_TRUE(fs::MakeDirs(l.StateDir + "/current-dir123.json.tmp"));

  auto removed = RemoveAttemptLeftovers(l).value();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = leftovers;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& f : leftovers) EXPECT_FALSE(fs::Exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::Exists(f)) << f;
  EXPECT_TRUE(fs::Exists(l.StateDir + "/current-dir123.json.tmp"));
  // A symbolic link is never followed nor removed.
  Plant(Root() + "/outside/current-a1B2c3.json.tmp");
  ASSERT_EQ(::symlink((Root() + "/outside").c_str(), (l.StateDir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((Root() + "/outside/current-a1B2c3.json.tmp").c_str(),
                      (l.StateDir + "/current-link01.json.tmp").c_str()),
            0);
  EXPECT_TRUE(RemoveAttemptLeftovers(l).value().empty());
  EXPECT_TRUE(fs::Exists(Root() + "/outside/current-a1B2c3.json.tmp"));
}

// A look finds what a start would settle in an attempt, one thing at a time, and removes nothing;
// the real files and what lies in the workspace, the repositories and the package are not found.
TEST_F(LeftoversTest, ALookFindsWhatAStartWouldSettle) {
  const task::capsule::Layout l = Layout("3");
  for (const std::string& f :
       {l.StateDir + "/current.json", l.WorkspaceDir + "/current-a1B2c3.json.tmp",
        l.ReposDir + "/api/.sdlc-progress-a1B2c3.json.tmp",
        l.PackageDir + "/nested/task-package.zip.tmp"}) {
    Plant(f);
  }
  ASSERT_TRUE(fs::MakeDirs(task::capsule::AgentGroupsDir(l)));
  EXPECT_FALSE(HasAttemptLeftovers(l));
  for (const std::string& f :
       {l.StateDir + "/current-a1B2c3.json.tmp", l.ResultDir + "/.runtime-result.json.tmp-ABCDEF",
        l.PackageDir + "/task-package.zip.tmp", task::capsule::AgentGroupsDir(l) + "/4242.json"}) {
    Plant(f);
    EXPECT_TRUE(HasAttemptLeftovers(l)) << f;
    EXPECT_TRUE(fs::Exists(f)) << f;
    ASSERT_TRUE(fs::Remove(f));
  }
  EXPECT_FALSE(HasAttemptLeftovers(l));
}

// The record of an attempt found at rest holds until its ledger grows or its assignment is
// published anew; a torn record does not hold.
TEST_F(LeftoversTest, TheRecordOfACleanAttemptHoldsUntilItIsWorkedInAgain) {
  const task::capsule::Layout l = Layout("3");
  Append(l, {{"dispatch.completed", 0}});
  EXPECT_FALSE(LeftoversChecked(l));
  MarkLeftoversChecked(l);
  EXPECT_TRUE(LeftoversChecked(l));
  Append(l, {{"agent.message", 0}});
  EXPECT_FALSE(LeftoversChecked(l));

  MarkLeftoversChecked(l);
  ASSERT_TRUE(LeftoversChecked(l));
  DispatchAssignment a;
  a.TenantID = "1";
  a.WorkitemID = "2";
  a.DispatchID = "3";
  a.Attempt = 1;
  ASSERT_TRUE(PublishAttempt(Context::Background(), Root(), a));
  EXPECT_FALSE(LeftoversChecked(l));

  MarkLeftoversChecked(l);
  const std::string record = fs::Join(l.StateDir, ".leftovers-checked");
  const std::string content = fs::ReadFile(record).value();
  ASSERT_TRUE(fs::WriteFile(record, content.substr(0, content.size() / 2)));
  EXPECT_FALSE(LeftoversChecked(l));
  ASSERT_TRUE(ForgetLeftoversChecked(l));
  ASSERT_TRUE(ForgetLeftoversChecked(l));
  EXPECT_FALSE(fs::Exists(record));

  // An attempt without a ledger yet is recorded with none.
  const task::capsule::Layout bare = Layout("4");
  ASSERT_TRUE(fs::MakeDirs(bare.StateDir));
  MarkLeftoversChecked(bare);
  EXPECT_TRUE(LeftoversChecked(bare));
  Append(bare, {{"dispatch.assigned", 0}});
  EXPECT_FALSE(LeftoversChecked(bare));
}

}  // namespace
}  // namespace qv::record::recoveryplan
