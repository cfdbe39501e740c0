#include "runtime/recovery/settled.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "protocol/dispatch/assignment.h"
#include "runtime/recovery/attempt_trees.h"
#include "runtime/recovery/recovery.h"

namespace qv::runtime::recovery {
namespace {

namespace fs = base::fs;

SettledWorkitem entry(std::string workitem, uint64_t inode, bool delivered = false) {
  SettledWorkitem w{.Tenant = "7", .Workitem = workitem, .Inode = inode, .Delivered = delivered};
  w.Attempts.push_back({{"7", workitem, "d1", 1}, "completed", "rt-1"});
  w.Attempts.push_back({{"7", workitem, "d2", 3}, "cancelled", ""});
  return w;
}

std::string line(const SettledWorkitem& w) { return internal::EncodeSettledLine(w); }

class SettledRecordTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  std::string path() const { return fs::Join(root(), kSettledDir, kSettledFile); }
  void write(const std::string& data) const {
    ASSERT_TRUE(fs::MakeDirs(fs::Join(root(), kSettledDir)));
    ASSERT_TRUE(fs::WriteFile(path(), data));
  }
  std::string read() const { return fs::ReadFile(path()).value_or(""); }

 private:
  fs::TempDir dir_ = fs::TempDir::New("settled").value();
};

// Whatever the record holds, it vouches only for the latest entry of a workitem that was not
// forgotten since, with the inode it was recorded for; anything that does not read is no entry.
TEST_F(SettledRecordTest, VouchesOnlyForWholeEntriesNotForgottenSince) {
  const std::string w = line(entry("70", 11));
  const std::string whole = w.substr(0, w.size() - 1);  // without its final line feed
  struct Case {
    std::string name, data;
    uint64_t inode;
    bool need_delivered;
    bool vouched;
  };
  const std::vector<Case> cases = {
      {"recorded", w, 11, false, true},
      {"another inode", w, 12, false, false},
      {"forgotten", w + "\nF\t7\t70\n", 11, false, false},
      {"recorded again", w + "\nF\t7\t70\n" + w, 11, false, true},
      {"forget of another", w + "\nF\t7\t71\n", 11, false, true},
      {"cut off by a crash", whole, 11, false, false},
      {"cut within its attempts", w.substr(0, w.find("\td2")) + "\n", 11, false, false},
      {"a damaged line before it", "\nW\t7\tx\n\x01garbage\n" + w, 11, false, true},
      {"a cut-off line, then an entry", whole.substr(0, 20) + w, 11, false, true},
      {"entry cut off, then forget", w + whole.substr(0, 20) + "\nF\t7\t70\n", 11, false, false},
      {"not delivered, delivery needed", w, 11, true, false},
      {"delivered", line(entry("70", 11, true)), 11, true, true},
      {"empty", "", 11, false, false},
  };
  for (const Case& c : cases) {
    write(c.data);
    const SettledRecord r = SettledRecord::Load(root());
    const SettledWorkitem* found = r.Find("7", "70", c.inode, c.need_delivered);
    EXPECT_EQ(found != nullptr, c.vouched) << c.name;
    if (found != nullptr) {
      const std::vector<SettledAttempt> all = entry("70", 11).Attempts;
      EXPECT_EQ(r.Attempts(*found), all) << c.name;
      EXPECT_EQ(r.Attempts(*found, 1), std::vector<SettledAttempt>{all.back()}) << c.name;
    }
  }
}

// A record that is not a regular file is no record, and reading it never waits: a start goes on
// and looks at every tree.
TEST_F(SettledRecordTest, ARecordThatIsNotAFileIsNone) {
  ASSERT_TRUE(fs::MakeDirs(fs::Join(root(), kSettledDir)));
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  const SettledRecord r = SettledRecord::Load(root());
  EXPECT_TRUE(r.Entries().empty());
  EXPECT_EQ(r.StaleLines(), 0u);
}

TEST_F(SettledRecordTest, NamesThatCannotBeRecordedAreNot) {
  SettledWorkitem tabbed = entry("7\t0", 1);
  EXPECT_EQ(line(tabbed), "");
  SettledWorkitem runtime = entry("70", 1);
  runtime.Attempts[0].RuntimeID = "a\nb";
  EXPECT_EQ(line(runtime), "");
  SettledWriter writer(root());
  EXPECT_FALSE(writer.Record(tabbed));
  EXPECT_FALSE(fs::Exists(path()));
}

// A workitem forgotten after a start looked at it is not recorded from what that start saw, and
// the forget line reaches the record only when there is one.
TEST_F(SettledRecordTest, AWriterDropsWorkitemsForgottenAfterItWasMade) {
  ASSERT_TRUE(ForgetSettled(root(), "7", "70"));
  EXPECT_FALSE(fs::Exists(path()));  // nothing to forget

  SettledWriter writer(root());
  EXPECT_TRUE(writer.Record(entry("71", 2)));
  ASSERT_TRUE(ForgetSettled(root(), "7", "70"));
  EXPECT_FALSE(writer.Record(entry("70", 1)));
  EXPECT_TRUE(writer.Record(entry("72", 3)));
  {
    SettledWriter later(root());  // made after the forget
    EXPECT_TRUE(later.Record(entry("70", 1)));
  }
  const SettledRecord r = SettledRecord::Load(root());
  EXPECT_NE(r.Find("7", "70", 1, false), nullptr);
  EXPECT_NE(r.Find("7", "71", 2, false), nullptr);
  EXPECT_EQ(r.Entries().size(), 3u);
  EXPECT_EQ(r.Entries().front()->Workitem, "71");
  EXPECT_EQ(r.StaleLines(), 1u);  // the forget line
}

TEST_F(SettledRecordTest, RewriteKeepsOnlyWhatIsGiven) {
  write(line(entry("70", 1)) + line(entry("71", 2)) + "\nF\t7\t70\n" + line(entry("72", 3)) +
        "torn");
  const SettledRecord r = SettledRecord::Load(root());
  EXPECT_EQ(r.StaleLines(), 3u);  // the forgotten entry, the forget line, the torn piece
  const auto entries = r.Entries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(r.Rewrite(root(), {entries[1]}));
  EXPECT_EQ(read(), line(entry("72", 3)));
}

// Publishing an attempt, in a new tree or an existing one, makes the record stop vouching for its
// workitem before the tree changes.
TEST_F(SettledRecordTest, PublishingAnAttemptForgetsItsWorkitem) {
  protocol::dispatch::DispatchAssignment a;
  a.TenantID = "7";
  a.WorkitemID = "70";
  a.DispatchID = "d9";
  a.Attempt = 1;
  for (int i = 0; i < 2; ++i) {  // a new tree, then the same tree again
    write(line(entry("70", 1)) + line(entry("71", 2)));
    ASSERT_TRUE(PublishAttempt(root(), a));
    const SettledRecord r = SettledRecord::Load(root());
    EXPECT_EQ(r.Find("7", "70", 1, false), nullptr) << i;
    EXPECT_NE(r.Find("7", "71", 2, false), nullptr) << i;
  }
}

// A listing passes over a workitem the record vouches for, and lists it whole when the directory
// is not the one recorded.
TEST_F(SettledRecordTest, ListingPassesOverVouchedWorkitems) {
  for (const char* w : {"70", "71"}) {
    ASSERT_TRUE(fs::MakeDirs(fs::Join(root(), "t/7/workitems", w, "dispatches/d1/attempt-1")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(fs::Join(root(), "t/7/workitems/70").c_str(), &st), 0);
  write(line(entry("70", st.st_ino)) + line(entry("71", st.st_ino)));
  const SettledRecord r = SettledRecord::Load(root());

  const AttemptTrees trees = ListAttemptTrees(root(), &r, false);
  ASSERT_EQ(trees.Settled.size(), 1u);
  EXPECT_EQ(trees.Settled[0]->Workitem, "70");
  ASSERT_EQ(trees.Unsettled.size(), 1u);
  EXPECT_EQ(trees.Unsettled[0].Workitem, "71");
  EXPECT_TRUE(trees.Unsettled[0].Plain);
  EXPECT_EQ(ListAttemptTrees(root(), &r, true).Settled.size(), 0u);  // not delivered
  EXPECT_EQ(ListAttemptTrees(root(), nullptr, false).Unsettled.size(), 2u);
}

}  // namespace
}  // namespace qv::runtime::recovery
