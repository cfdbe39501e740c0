#include "record/recoveryplan/settled.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "task/dispatch/assignment.h"
#include "record/recoveryplan/attempt_trees.h"
#include "record/recoveryplan/recovery.h"

namespace qv::record::recoveryplan {
namespace {

namespace fs = base::fs;

SettledWorkitem Entry(std::string workitem, uint64_t inode, bool delivered = false) {
  SettledWorkitem w{.Tenant = "7", .Workitem = workitem, .Inode = inode, .Delivered = delivered};
  w.Attempts.push_back({{"7", workitem, "d1", 1}, "completed", "rt-1"});
  w.Attempts.push_back({{"7", workitem, "d2", 3}, "cancelled", ""});
  return w;
}

std::string Line(const SettledWorkitem& w) { return internal::EncodeSettledLine(w); }

// The lines ForgetSettled appends for a new attempt of tenant 7's workitem.
std::string PartialForgetLines(std::string_view workitem, std::string_view dispatch,
                               int64_t attempt) {
  return fmt::format("\nF\t7\t{0}\n\nP\t7\t{0}\t{1}\t{2}\t$\n", workitem, dispatch, attempt);
}

class SettledRecordTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Path(); }
  std::string Path() const { return fs::Join(Root(), kSettledDir, kSettledFile); }
  void Write(const std::string& data) const {
    ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), kSettledDir)));
    ASSERT_TRUE(fs::WriteFile(Path(), data));
  }
  std::string Read() const { return fs::ReadFile(Path()).value_or(""); }

 private:
  fs::TempDir dir_ = fs::TempDir::New("settled").value();
};

// Whatever the record holds, it vouches only for the latest entry of a workitem that was not
// forgotten since, with the inode it was recorded for; anything that does not read is no entry.
TEST_F(SettledRecordTest, VouchesOnlyForWholeEntriesNotForgottenSince) {
  const std::string w = Line(Entry("70", 11));
  const std::string whole = w.substr(0, w.size() - 1);  // without its final line feed
  struct Case {
    std::string Name, Data;
    uint64_t Inode;
    bool NeedDelivered;
    bool Vouched;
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
      {"delivered", Line(Entry("70", 11, true)), 11, true, true},
      {"empty", "", 11, false, false},
  };
  for (const Case& c : cases) {
    Write(c.Data);
    const SettledRecord r = SettledRecord::Load(Root());
    const SettledEntry* found = r.Find("7", "70", c.Inode, c.NeedDelivered);
    EXPECT_EQ(found != nullptr, c.Vouched) << c.Name;
    if (found != nullptr) {
      const std::vector<SettledAttempt> all = Entry("70", 11).Attempts;
      EXPECT_EQ(r.Attempts(*found), all) << c.Name;
      EXPECT_EQ(r.Attempts(*found, 1), std::vector<SettledAttempt>{all.back()}) << c.Name;
    }
  }
}

// A record that is not a regular file is no record, and reading it never waits: a start goes on
// and looks at every tree.
TEST_F(SettledRecordTest, ARecordThatIsNotAFileIsNone) {
  ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), kSettledDir)));
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  const SettledRecord r = SettledRecord::Load(Root());
  EXPECT_TRUE(r.Entries().empty());
  EXPECT_EQ(r.StaleLines(), 0u);
}

TEST_F(SettledRecordTest, NamesThatCannotBeRecordedAreNot) {
  SettledWorkitem tabbed = Entry("7\t0", 1);
  EXPECT_EQ(Line(tabbed), "");
  SettledWorkitem runtime = Entry("70", 1);
  runtime.Attempts[0].RuntimeID = "a\nb";
  EXPECT_EQ(Line(runtime), "");
  SettledWriter writer(Root());
  EXPECT_FALSE(writer.Record(tabbed));
  EXPECT_FALSE(fs::Exists(Path()));
}

// A workitem forgotten after a start looked at it is not recorded from what that start saw, and
// the forget line reaches the record only when there is one.
TEST_F(SettledRecordTest, AWriterDropsWorkitemsForgottenAfterItWasMade) {
  const LocalDispatchRef d9{"7", "70", "d9", 1};
  ASSERT_TRUE(ForgetSettled(Root(), d9));
  EXPECT_FALSE(fs::Exists(Path()));  // nothing to forget

  SettledWriter writer(Root());
  EXPECT_TRUE(writer.Record(Entry("71", 2)));
  ASSERT_TRUE(ForgetSettled(Root(), d9));
  EXPECT_FALSE(writer.Record(Entry("70", 1)));
  EXPECT_TRUE(writer.Record(Entry("72", 3)));
  {
    SettledWriter later(Root());  // made after the forget
    EXPECT_TRUE(later.Record(Entry("70", 1)));
  }
  const SettledRecord r = SettledRecord::Load(Root());
  EXPECT_NE(r.Find("7", "70", 1, false), nullptr);
  EXPECT_NE(r.Find("7", "71", 2, false), nullptr);
  EXPECT_EQ(r.Entries().size(), 3u);
  EXPECT_EQ(r.Entries().front()->Workitem, "71");
  EXPECT_EQ(r.StaleLines(), 2u);  // the forget lines
}

// Once the record was read, a forget of a workitem it has never held writes nothing (every new
// attempt's tree is published through one); a workitem it holds, or recorded since, is forgotten.
TEST_F(SettledRecordTest, AForgetWritesOnlyWhatTheRecordMayHold) {
  Write(Line(Entry("70", 11)));
  (void)SettledRecord::Load(Root());
  const std::string before = Read();
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "79", "d9", 1}));
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "78", "", 0}));
  EXPECT_EQ(Read(), before);

  SettledWriter writer(Root());
  ASSERT_TRUE(writer.Record(Entry("71", 12)));
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "70", "d1", 1}));
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "71", "", 0}));
  const SettledRecord r = SettledRecord::Load(Root());
  const SettledEntry* kept = r.Find("7", "70", 11, false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(r.Attempts(*kept), std::vector<SettledAttempt>{Entry("70", 11).Attempts.back()});
  EXPECT_EQ(r.Find("7", "71", 12, false), nullptr);
}

// While an attempt's tree is put in place its workitem is recorded by no writer, and a writer made
// before the tree was in place (whose look may have missed it) never records it.
TEST_F(SettledRecordTest, NoWriterRecordsAWorkitemWhileItIsHeld) {
  const LocalDispatchRef d9{"7", "70", "d9", 1};
  std::optional<SettledWriter> before;
  auto hold = HoldUnsettled(Root(), d9);
  ASSERT_TRUE(hold);
  before.emplace(Root());  // made after the forget, while the tree is not in place
  SettledWriter other(Root());
  EXPECT_FALSE(before->Record(Entry("70", 1)));
  EXPECT_TRUE(other.Record(Entry("71", 2)));  // other workitems are not held
  {
    SettledHold moved = std::move(*hold);
    EXPECT_FALSE(before->Record(Entry("70", 1)));
  }
  EXPECT_FALSE(before->Record(Entry("70", 1)));
  SettledWriter after(Root());
  EXPECT_TRUE(after.Record(Entry("70", 1)));
  EXPECT_NE(SettledRecord::Load(Root()).Find("7", "70", 1, false), nullptr);
}

// A watcher is told of exactly what is forgotten: the attempt, or the whole workitem for a ref
// that names no attempt, under the root it was forgotten in; nothing once it is unwatched.
TEST_F(SettledRecordTest, AWatcherIsToldOfEachForgetExactly) {
  struct Watcher final : SettledForgets {
    void Forgot(std::string_view root, const LocalDispatchRef& ref, bool whole) override {
      Told.push_back(fmt::format("{} {}/{}/{}/{} {}", root, ref.TenantID, ref.WorkitemID,
                                 ref.DispatchID, ref.Attempt, whole ? "whole" : "one"));
    }
    std::vector<std::string> Told;
  } watcher;
  WatchSettledForgets(&watcher);
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "70", "d1", 1}));
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "70", "", 0}));
  ASSERT_TRUE(HoldUnsettled(Root(), {"7", "71", "d2", 3}));
  UnwatchSettledForgets(&watcher);
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "70", "d1", 1}));
  EXPECT_THAT(watcher.Told,
              ::testing::ElementsAre(Root() + " 7/70/d1/1 one", Root() + " 7/70//0 whole",
                                     Root() + " 7/71/d2/3 one"));
}

// Lines that forget one attempt keep the workitem's entry for its other attempts, but only when
// they follow each other whole; anything else leaves the workitem forgotten.
TEST_F(SettledRecordTest, ForgettingAnAttemptKeepsTheOthers) {
  const std::string w = Line(Entry("70", 11));
  const std::string forget1 = "\nF\t7\t70\n\nP\t7\t70\td1\t1\t$\n";
  const std::string forget2 = "\nF\t7\t70\n\nP\t7\t70\td2\t3\t$\n";
  const std::string new_attempt = "\nF\t7\t70\n\nP\t7\t70\td9\t1\t$\n";
  struct Case {
    std::string Name, Data;
    std::optional<std::vector<std::string>> Vouched;  // nullopt: no entry; else its attempts
    bool Whole = false;
  };
  const std::vector<Case> cases = {
      {"a new attempt", w + new_attempt, std::vector<std::string>{"d1", "d2"}},
      {"a recorded attempt", w + forget1, std::vector<std::string>{"d2"}},
      {"both recorded attempts", w + forget1 + forget2, std::vector<std::string>{}},
      {"recorded again since", w + forget1 + w, std::vector<std::string>{"d1", "d2"}, true},
      {"keep line cut off", w + forget1.substr(0, forget1.size() - 3) + "\n", std::nullopt},
      {"keep line without end mark", w + "\nF\t7\t70\n\nP\t7\t70\td1\t1\n", std::nullopt},
      {"keep line not right after", w + "\nF\t7\t70\n\nx\n\nP\t7\t70\td1\t1\t$\n", std::nullopt},
      {"keep line of another workitem", w + "\nF\t7\t70\n\nP\t7\t71\td1\t1\t$\n", std::nullopt},
      {"keep line without forget", w + "\nP\t7\t70\td1\t1\t$\n",
       std::vector<std::string>{"d1", "d2"}, true},
      {"a whole forget", w + "\nF\t7\t70\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Write(c.Data);
    const SettledRecord r = SettledRecord::Load(Root());
    const SettledEntry* found = r.Find("7", "70", 11, false);
    ASSERT_EQ(found != nullptr, c.Vouched.has_value()) << c.Name;
    if (found == nullptr) continue;
    EXPECT_EQ(r.Whole(*found), c.Whole) << c.Name;
    std::vector<std::string> ids;
    for (const SettledAttempt& a : r.Attempts(*found)) ids.push_back(a.Ref.DispatchID);
    EXPECT_EQ(ids, *c.Vouched) << c.Name;
    // A rewrite keeps what the lines say.
    ASSERT_TRUE(r.Rewrite(Root(), r.Entries())) << c.Name;
    const SettledRecord again = SettledRecord::Load(Root());
    const SettledEntry* kept = again.Find("7", "70", 11, false);
    ASSERT_NE(kept, nullptr) << c.Name;
    EXPECT_EQ(again.Whole(*kept), c.Whole) << c.Name;
    EXPECT_EQ(again.Attempts(*kept), r.Attempts(*found)) << c.Name;
  }
}

// Lines of several workitems interleaved: each workitem's lines count in the order of the record,
// a keep line only right after its forget line, and the entries keep the order of their lines.
TEST_F(SettledRecordTest, InterleavedWorkitemsAreReadLineByLine) {
  const auto w = [](std::string workitem) { return Line(Entry(std::move(workitem), 11)); };
  const auto forget = [](std::string_view workitem) {
    return fmt::format("\nF\t7\t{}\n", workitem);
  };
  const auto keep = [](std::string_view workitem) {
    return fmt::format("\nP\t7\t{}\td1\t1\t$\n", workitem);
  };
  struct Case {
    std::string Name, Data;
    std::vector<std::string> Entries;  // in order; "+" after a workitem vouched for in part
    size_t Stale;
    std::vector<std::string> Among7170;  // InOrder({71, 70}) of those found
  };
  const std::vector<Case> cases = {
      {"forget and keep of one",
       w("70") + w("71") + forget("70") + keep("70"),
       {"70+", "71"},
       2,
       {"70", "71"}},
      {"another forget between",
       w("70") + w("71") + forget("70") + forget("71") + keep("70"),
       {},
       5,
       {}},
      {"another entry between",
       w("70") + w("71") + forget("70") + w("71") + keep("70"),
       {"71"},
       4,
       {"71"}},
      {"recorded again", w("71") + w("70") + w("71"), {"70", "71"}, 1, {"70", "71"}},
      {"forget before its entry", forget("70") + keep("70") + w("70"), {"70"}, 2, {"70"}},
      {"forget of one, keep of the other",
       w("70") + w("71") + forget("70") + keep("71"),
       {"71"},
       3,
       {"71"}},
  };
  for (const Case& c : cases) {
    Write(c.Data);
    const SettledRecord r = SettledRecord::Load(Root());
    std::vector<std::string> entries;
    for (const SettledEntry* e : r.Entries()) {
      entries.push_back(std::string(e->Workitem) + (r.Whole(*e) ? "" : "+"));
    }
    EXPECT_EQ(entries, c.Entries) << c.Name;
    EXPECT_EQ(r.Size(), c.Entries.size()) << c.Name;
    EXPECT_EQ(r.StaleLines(), c.Stale) << c.Name;
    std::vector<const SettledEntry*> found;
    for (std::string_view workitem : {"71", "70"}) {
      if (const SettledEntry* e = r.Find("7", workitem, 11, false)) found.push_back(e);
    }
    std::vector<std::string> ordered;
    for (const SettledEntry* e : r.InOrder(found)) ordered.emplace_back(e->Workitem);
    EXPECT_EQ(ordered, c.Among7170) << c.Name;
  }
}

// Whatever is at the record's path other than a regular file never blocks a forget or an append,
// and never fails one: it is moved aside and a fresh record begins.
TEST_F(SettledRecordTest, WhatIsNotAFileAtTheRecordsPathIsMovedAside) {
  struct Case {
    std::string Name;
    std::function<void(const std::string&)> Make;
  };
  const std::string elsewhere = fs::Join(Root(), "elsewhere");
  ASSERT_TRUE(fs::MakeDirs(elsewhere));
  ASSERT_TRUE(fs::WriteFile(fs::Join(elsewhere, "file"), Line(Entry("70", 11))));
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { ASSERT_TRUE(fs::MakeDirs(p)); }},
      {"link to a directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); }},
      {"link to a record",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink(fs::Join(elsewhere, "file").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::RemoveAll(fs::Join(Root(), kSettledDir)));
    ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), kSettledDir)));
    c.Make(Path());
    EXPECT_TRUE(SettledRecord::Load(Root()).Entries().empty()) << c.Name;
    ASSERT_TRUE(ForgetSettled(Root(), {"7", "70", "d9", 1})) << c.Name;
    EXPECT_FALSE(fs::Exists(Path())) << c.Name;  // moved aside; nothing to forget
    c.Make(Path());
    SettledWriter writer(Root());
    EXPECT_TRUE(writer.Record(Entry("71", 2))) << c.Name;
    EXPECT_EQ(Read(), Line(Entry("71", 2))) << c.Name;
    auto names = fs::ReadDir(fs::Join(Root(), kSettledDir)).value();
    EXPECT_EQ(names.size(), 3u) << c.Name;  // the record and the two things moved aside
  }
  EXPECT_TRUE(fs::Exists(fs::Join(elsewhere, "file")));
}

TEST_F(SettledRecordTest, RewriteKeepsOnlyWhatIsGiven) {
  Write(Line(Entry("70", 1)) + Line(Entry("71", 2)) + "\nF\t7\t70\n" + Line(Entry("72", 3)) +
        "torn");
  const SettledRecord r = SettledRecord::Load(Root());
  EXPECT_EQ(r.StaleLines(), 3u);  // the forgotten entry, the forget line, the torn piece
  const auto entries = r.Entries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(r.Rewrite(Root(), {entries[1]}));
  EXPECT_EQ(Read(), Line(Entry("72", 3)));

  // What this process appended since a record was read is never lost to a rewrite of it.
  const SettledRecord before = SettledRecord::Load(Root());
  ASSERT_TRUE(ForgetSettled(Root(), {"7", "72", "d1", 1}));
  const std::string forgotten = Read();
  ASSERT_TRUE(before.Rewrite(Root(), {}));
  EXPECT_EQ(Read(), forgotten);
}

// A piece of a line cut off at the record's end (a crash, a full disk) is never trusted: a start
// passes it over, its forget filter counts it as an entry for the workitem it names (for every
// workitem when it names none whole), and the next append cuts it off first, so that the line feed
// it begins with never completes it into a line that reads.
TEST(SettledTornTailTest, APieceCutOffNeverBecomesALine) {
  const std::string w70 = Line(Entry("70", 11));
  const auto cut = [](std::string line) { return line.substr(0, line.size() - 1); };
  struct Case {
    std::string Name, Piece;
    std::string Workitem;  // whose forget must write
    bool Vouched70;        // what the record says of 70, before and after the appends
  };
  const std::vector<Case> cases = {
      {"entry cut at its last byte", cut(Line(Entry("89", 13))), "89", true},
      {"entry cut within its names", "\nW\t7\t8", "89", true},
      {"forget cut at its last byte", cut("\nF\t7\t70\n"), "55", true},
      {"keep line cut at its last byte", "\nF\t7\t70\n" + cut("\nP\t7\t70\td1\t1\t$\n"), "70",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const bool forget_first : {true, false}) {
      // A root of its own: what a process knows of a record's workitems is kept by root.
      const fs::TempDir dir = fs::TempDir::New("settled-torn").value();
      const std::string root = dir.Path();
      const std::string path = fs::Join(root, kSettledDir, kSettledFile);
      ASSERT_TRUE(fs::MakeDirs(fs::Join(root, kSettledDir)));
      ASSERT_TRUE(fs::WriteFile(path, w70 + c.Piece));
      const std::string whole = w70 + c.Piece.substr(0, c.Piece.rfind('\n') + 1);
      {
        const SettledRecord r = SettledRecord::Load(root);
        EXPECT_EQ(r.Find("7", "89", 13, false), nullptr);
        EXPECT_EQ(r.Find("7", "70", 11, false) != nullptr, c.Vouched70);
      }
      if (forget_first) {
        // The start of a new attempt in the workitem the piece may name is written down.
        ASSERT_TRUE(ForgetSettled(root, {"7", c.Workitem, "d9", 1}));
        EXPECT_EQ(fs::ReadFile(path).value_or(""), whole + PartialForgetLines(c.Workitem, "d9", 1));
        // Once the piece is cut off, a workitem the record never named is surely absent again.
        ASSERT_TRUE(ForgetSettled(root, {"7", "56", "d9", 1}));
        EXPECT_EQ(fs::ReadFile(path).value_or(""), whole + PartialForgetLines(c.Workitem, "d9", 1));
      } else {
        SettledWriter writer(root);
        ASSERT_TRUE(writer.Record(Entry("71", 12)));
        EXPECT_EQ(fs::ReadFile(path).value_or(""), whole + Line(Entry("71", 12)));
      }
      const SettledRecord r = SettledRecord::Load(root);
      EXPECT_EQ(r.Find("7", "89", 13, false), nullptr);
      EXPECT_EQ(r.Find("7", "70", 11, false) != nullptr, c.Vouched70);
    }
  }
}

// A file size limit cuts a write short as a full disk does: the first write takes what fits, the
// next one fails. Lifted when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  bool Set() const { return set_; }

 private:
  rlimit old_{};
  sighandler_t old_signal_ = nullptr;
  bool set_ = false;
};

// An append of this process that a full disk cuts short leaves no piece behind: a record line is
// cut off at once and a later append completes nothing; a forget that could not be written drops
// the record instead (the next start then looks at every tree).
TEST_F(SettledRecordTest, AnAppendCutShortLeavesNoPiece) {
  const std::string w70 = Line(Entry("70", 11));
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "forget" : "entry");
    Write(w70);
    (void)SettledRecord::Load(Root());
    SettledWriter writer(Root());
    {
      const std::string line = forget ? PartialForgetLines("70", "d9", 1) : Line(Entry("89", 13));
      // Room for all of it but its last byte.
      FileSizeLimit limit(static_cast<off_t>(w70.size() + line.size() - 1));
      ASSERT_TRUE(limit.Set());
      if (forget) {
        ASSERT_TRUE(ForgetSettled(Root(), {"7", "70", "d9", 1}));
      } else {
        EXPECT_FALSE(writer.Record(Entry("89", 13)));
      }
    }
    if (forget) {
      EXPECT_FALSE(fs::Exists(Path()));
      continue;
    }
    EXPECT_EQ(Read(), w70);
    ASSERT_TRUE(writer.Record(Entry("71", 12)));
    const SettledRecord r = SettledRecord::Load(Root());
    EXPECT_EQ(r.Find("7", "89", 13, false), nullptr);
    EXPECT_NE(r.Find("7", "71", 12, false), nullptr);
    EXPECT_NE(r.Find("7", "70", 11, false), nullptr);
  }
}

// Publishing an attempt, in a new tree or an existing one, makes the record stop vouching for
// that attempt before the tree changes; the other attempts of its workitem stay vouched for.
TEST_F(SettledRecordTest, PublishingAnAttemptForgetsOnlyIt) {
  task::dispatch::DispatchAssignment a;
  a.TenantID = "7";
  a.WorkitemID = "70";
  a.Attempt = 1;
  for (const char* id : {"d9", "d9", "d1"}) {  // a new tree, the same tree again, a recorded one
    a.DispatchID = id;
    Write(Line(Entry("70", 1)) + Line(Entry("71", 2)));
    ASSERT_TRUE(PublishAttempt(Context::Background(), Root(), a));
    const SettledRecord r = SettledRecord::Load(Root());
    const SettledEntry* w = r.Find("7", "70", 1, false);
    ASSERT_NE(w, nullptr) << id;
    EXPECT_FALSE(r.Whole(*w)) << id;
    for (const SettledAttempt& kept : r.Attempts(*w)) EXPECT_NE(kept.Ref.DispatchID, id);
    EXPECT_TRUE(r.Whole(*r.Find("7", "71", 2, false))) << id;
  }
}

// A listing passes over a workitem the record vouches for, and lists it whole when the directory
// is not the one recorded.
TEST_F(SettledRecordTest, ListingPassesOverVouchedWorkitems) {
  for (const char* w : {"70", "71"}) {
    ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), "t/7/workitems", w, "dispatches/d1/attempt-1")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(fs::Join(Root(), "t/7/workitems/70").c_str(), &st), 0);
  Write(Line(Entry("70", st.st_ino)) + Line(Entry("71", st.st_ino)));
  const SettledRecord r = SettledRecord::Load(Root());

  const AttemptTrees trees = ListAttemptTrees(Root(), &r, false);
  ASSERT_EQ(trees.Settled.size(), 1u);
  EXPECT_EQ(trees.Settled[0]->Workitem, "70");
  ASSERT_EQ(trees.Unsettled.size(), 1u);
  EXPECT_EQ(trees.Unsettled[0].Workitem, "71");
  EXPECT_TRUE(trees.Unsettled[0].Plain);
  EXPECT_EQ(ListAttemptTrees(Root(), &r, true).Settled.size(), 0u);  // not delivered
  EXPECT_EQ(ListAttemptTrees(Root(), nullptr, false).Unsettled.size(), 2u);
}

// A workitem the record vouches for in part is listed with only the attempts it does not vouch
// for: those worked in again and those it never named.
TEST_F(SettledRecordTest, ListingAPartlyVouchedWorkitemListsTheRestOfIt) {
  for (const char* a : {"d1/attempt-1", "d2/attempt-3", "d9/attempt-1", "d2/attempt-4"}) {
    ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), "t/7/workitems/70/dispatches", a)));
  }
  struct stat st {};
  ASSERT_EQ(::stat(fs::Join(Root(), "t/7/workitems/70").c_str(), &st), 0);
  Write(Line(Entry("70", st.st_ino)) + "\nF\t7\t70\n\nP\t7\t70\td1\t1\t$\n");
  const SettledRecord r = SettledRecord::Load(Root());
  const AttemptTrees trees = ListAttemptTrees(Root(), &r, false);
  ASSERT_EQ(trees.Settled.size(), 1u);
  ASSERT_EQ(trees.Unsettled.size(), 1u);
  EXPECT_EQ(trees.Unsettled[0].Recorded, trees.Settled[0]);
  std::vector<std::string> listed;
  for (const AttemptDir& a : trees.Unsettled[0].Attempts) {
    listed.push_back(fmt::format("{}/{}", a.Ref.DispatchID, a.Ref.Attempt));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"d1/1", "d2/4", "d9/1"}));
}

}  // namespace
}  // namespace qv::record::recoveryplan
