/*
 * Drives the store through its public calls and compares their answers with one another and, on
 * disk, with the files themselves. The parameterised cases run once on a directory and once in
 * memory. Several disk cases plant files by hand to reach states that Put does not leave behind,
 * such as malformed records or a blocked directory. A second Store on the same directory plays the
 * part of a restarted process, since versions and held records live in the object.
 */
#include "daemon/resultoutbox/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"

namespace qv::daemon::resultoutbox {
namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The frame carries no dispatch id of its own; the store files it under the id passed to Put.
json::Value Frame(std::string summary) {
  return json::Value{{"type", "TASK_RESULT"}, {"success", true}, {"resultSummary", summary}};
}

// Keeps the order of the list, so ElementsAre on the result also checks the sorting.
std::vector<int64_t> Ids(const std::vector<Record>& recs) {
  std::vector<int64_t> out;
  for (const auto& r : recs) out.push_back(r.DispatchID);
  return out;
}

class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<fs::TempDir>(fs::TempDir::New("outbox").value());
  }
  // The empty string selects memory mode, in which the temporary directory stays unused.
  std::string Root() const { return GetParam() ? tmp_->Path() : ""; }
  std::unique_ptr<fs::TempDir> tmp_;
};

TEST_P(StoreTest, PutListHasDelete) {
  Store store(Root());
  for (int64_t bad : {int64_t{0}, int64_t{-1}}) {
    auto st = store.Put(bad, 1, Frame("x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "dispatch id must be positive");
  }
  // The refused ids left nothing behind. On disk the record directory does not exist yet, which
  // List takes as an empty store, not an error.
  EXPECT_THAT(Ids(store.List().value()), ElementsAre());
  EXPECT_FALSE(store.Has(7).value());
  EXPECT_TRUE(store.Delete(7));

  ASSERT_TRUE(store.Put(12, 1, Frame("twelve")));
  ASSERT_TRUE(store.Put(7, 1, Frame("first")));
  ASSERT_TRUE(store.Put(7, 1, Frame("second")));
  auto recs = store.List().value();
  // The order is numeric, from a map keyed by id; sorted as file names, "12.json" would come
  // before "7.json".
  EXPECT_THAT(Ids(recs), ElementsAre(7, 12));
  EXPECT_EQ(recs[0].Frame["resultSummary"], "second");
  EXPECT_TRUE(store.Has(12).value());
  // In memory mode the memory map is the store's home, so a record there counts as stored.
  EXPECT_TRUE(store.HasStored(12).value());

  ASSERT_TRUE(store.Delete(12));
  EXPECT_FALSE(store.Has(12).value());
  EXPECT_FALSE(store.HasStored(12).value());
  EXPECT_THAT(Ids(store.List().value()), ElementsAre(7));
}

// Bool() yields false (memory) and true (disk). The instantiation covers the whole suite,
// including the TEST_P cases defined further down.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, StoreTest, ::testing::Bool());

TEST(StoreMemoryTest, StoredFrameIsACopy) {
  Store store("");
  json::Value f = Frame("a");
  ASSERT_TRUE(store.Put(3, 1, f));
  // Changes the caller's value after Put; a store that kept a reference would list the new text.
  f["resultSummary"] = "changed";
  EXPECT_EQ(store.List().value()[0].Frame["resultSummary"], "a");
}

TEST(StoreDiskTest, FileFormAndModes) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  ASSERT_TRUE(
      store.Put(7, 2, json::Value{{"type", "TASK_RESULT"}, {"error", "<a&b>"}, {"dispatchId", 7}}));
  std::string path = fs::Join(store.Dir(), "7.json");
  EXPECT_EQ(
      fs::ReadFile(path).value(),
      R"({"dispatchId":7,"attempt":2,"frame":{"dispatchId":7,"error":"\u003ca\u0026b\u003e","type":"TASK_RESULT"}})");
  EXPECT_EQ(fs::Stat(path).value().Mode, 0600u);
  EXPECT_EQ(fs::Stat(store.Dir()).value().Mode, 0700u);
  // Only the record is left in the directory: no temporary file.
  auto entries = fs::ReadDir(store.Dir()).value();
  // A leftover from the atomic replacement would show up as a second entry.
  ASSERT_EQ(entries.size(), 1u);
}

// The first planted name fails the suffix test, and the directory "sub.json" fails the file type
// test. The file "other.json" passes both and is listed under the id in its content, 5, not by its
// name.
TEST(StoreDiskTest, ListingSkipsOthersAndTrustsTheIdInside) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  ASSERT_TRUE(store.Put(12, 1, Frame("12")));
  ASSERT_TRUE(store.Put(7, 1, Frame("7")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(store.Dir(), ".result-abc.tmp"), "{"));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(store.Dir(), "sub.json")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(store.Dir(), "other.json"),
                            EncodeRecord(Record{5, std::nullopt, Frame("5")})));
  EXPECT_THAT(Ids(store.List().value()), ElementsAre(5, 7, 12));
}

TEST(StoreDiskTest, UnreadableRecordsAreMovedAsideAndTheRestListed) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  ASSERT_TRUE(store.Put(9, 1, Frame("keep")));
  struct Bad {
    std::string Name, Content;
  };
  // Each entry trips a different check in ReadRecord: the parser, an id that is a string, zero or
  // a fraction, a frame or whole record that is an array, and an attempt that is a string.
  std::vector<Bad> bad = {
      {"1.json", "{not json"},
      {"2.json", R"({"dispatchId":"2","frame":{}})"},
      {"3.json", R"({"dispatchId":0,"frame":{}})"},
      {"4.json", R"({"dispatchId":4,"frame":[1]})"},
      {"5.json", R"({"dispatchId":5.5,"frame":{}})"},
      {"6.json", R"([1,2])"},
      {"7.json", R"({"dispatchId":7,"attempt":"2","frame":{}})"},
  };
  for (const auto& b : bad) ASSERT_TRUE(fs::WriteFile(fs::Join(store.Dir(), b.Name), b.Content));

  // Has to be in place before List runs, since the WARN lines are written during that call.
  base::log::ScopedCapture capture;
  auto recs = store.List();
  ASSERT_TRUE(recs) << recs.error().Message();
  EXPECT_THAT(Ids(*recs), ElementsAre(9));
  for (const auto& b : bad) {
    std::string p = fs::Join(store.Dir(), b.Name);
    EXPECT_FALSE(fs::Exists(p)) << b.Name;
    // The content must survive the rename unchanged, so that the bad record can still be examined.
    EXPECT_EQ(fs::ReadFile(p + ".corrupt").value(), b.Content);
    EXPECT_THAT(capture.Text(),
                HasSubstr("WARN result outbox record unreadable file=" + p + " error="));
  }
  EXPECT_THAT(capture.Text(), HasSubstr("; moved aside"));
}

TEST(StoreDiskTest, AFailedWriteKeepsTheOutcomeAndIsRetried) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  // A file where the ".outbox" directory should be makes every write fail.
  std::string outbox = fs::Join(tmp.Path(), ".outbox");
  ASSERT_TRUE(fs::WriteFile(outbox, "blocker"));

  // MakeDirs fails on the blocker, so the record stays in pending_ and Put returns the error.
  auto st = store.Put(7, 1, Frame("seven"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(store.Has(7).value());
  // Held in memory only: a stop would lose it.
  EXPECT_FALSE(store.HasStored(7).value());
  // Listing still succeeds: a file in place of a parent directory counts as no records on disk,
  // and the held record is added afterwards.
  auto recs = store.List();
  ASSERT_TRUE(recs) << recs.error().Message();
  ASSERT_THAT(Ids(*recs), ElementsAre(7));
  EXPECT_EQ((*recs)[0].Frame["resultSummary"], "seven");

  // Once the file system is back, the next List writes the held record.
  ASSERT_TRUE(fs::Remove(outbox));
  // List flushes held records before it reads the directory, so the file exists by the time it is
  // looked for.
  ASSERT_THAT(Ids(store.List().value()), ElementsAre(7));
  EXPECT_TRUE(fs::Exists(fs::Join(store.Dir(), "7.json")));
  EXPECT_TRUE(store.HasStored(7).value());
  // A fresh store (a restart) sees it on disk.
  Store reopened(tmp.Path());
  EXPECT_THAT(Ids(reopened.List().value()), ElementsAre(7));

  // Delete drops a held record as well.
  ASSERT_TRUE(fs::RemoveAll(outbox));
  ASSERT_TRUE(fs::WriteFile(outbox, "blocker"));
  ASSERT_FALSE(store.Put(8, 1, Frame("eight")));
  // Removing the file meets the blocker too, but that error counts as an absent file, so Delete
  // succeeds.
  ASSERT_TRUE(store.Delete(8));
  EXPECT_FALSE(store.Has(8).value());
}

TEST_P(StoreTest, GetReturnsTheStoredAttempt) {
  Store store(Root());
  EXPECT_FALSE(store.Get(4).value().has_value());
  ASSERT_TRUE(store.Put(4, 2, Frame("paused")));
  auto rec = store.Get(4).value();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Attempt, 2);
  EXPECT_EQ(rec->Frame["resultSummary"], "paused");
  EXPECT_TRUE(rec->MatchesAttempt(2));
  EXPECT_FALSE(rec->MatchesAttempt(3));

  // The outcome of a new attempt replaces the record, attempt and all.
  ASSERT_TRUE(store.Put(4, 3, Frame("done")));
  // Attempt 3 has replaced attempt 2 under the same id; the store keeps one record per dispatch,
  // not one per attempt.
  EXPECT_EQ(store.Get(4).value()->Attempt, 3);
  EXPECT_EQ(store.List().value()[0].Attempt, 3);
}

// Every Put gives a newer version; a delete by version leaves a newer record alone.
TEST_P(StoreTest, DeleteVersionLeavesANewerRecord) {
  Store store(Root());
  uint64_t first = 0, second = 0;
  ASSERT_TRUE(store.Put(4, 1, Frame("one"), &first));
  EXPECT_EQ(store.Get(4).value()->Version, first);
  ASSERT_TRUE(store.Put(4, 2, Frame("two"), &second));
  EXPECT_GT(second, first);
  EXPECT_EQ(store.List().value()[0].Version, second);

  // The current version is 2 and the call names 1, so the record of attempt 2 stays.
  EXPECT_FALSE(store.DeleteVersion(4, first).value());
  EXPECT_EQ(store.Get(4).value()->Attempt, 2);
  EXPECT_TRUE(store.DeleteVersion(4, second).value());
  EXPECT_FALSE(store.Has(4).value());
  // Gone already and nothing stored since: nothing newer to keep.
  EXPECT_TRUE(store.DeleteVersion(4, second).value());
  uint64_t third = 0;
  ASSERT_TRUE(store.Put(4, 3, Frame("three"), &third));
  // The counter is not reset by a delete, so the versions here run 1, 2, 3 and an old number
  // cannot match a new record.
  EXPECT_GT(third, second);
  EXPECT_FALSE(store.DeleteVersion(4, second).value());
  EXPECT_TRUE(store.Has(4).value());
}

TEST(StoreDiskTest, ARecordOfAnotherProcessHasVersionZero) {
  auto tmp = fs::TempDir::New("outbox").value();
  // The temporary Store ends with this statement and takes its version map with it; the file
  // remains.
  ASSERT_TRUE(Store(tmp.Path()).Put(6, 1, Frame("earlier process")));
  Store store(tmp.Path());
  EXPECT_EQ(store.Get(6).value()->Version, 0u);
  EXPECT_EQ(store.List().value()[0].Version, 0u);
  // The current version is 0, so DeleteVersion looks on disk, finds the record and answers false
  // without removing it.
  EXPECT_FALSE(store.DeleteVersion(6, 1).value());  // not the version read back
  // Version 0 equals the current one, which is how a record read back from disk can be deleted by
  // version.
  EXPECT_TRUE(store.DeleteVersion(6, 0).value());
  EXPECT_FALSE(store.Has(6).value());
}

TEST(StoreDiskTest, ARecordWithoutAttemptMatchesAnyAndKeepsItsForm) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  // No Put has run yet, so the directory has to be made by hand before the file is planted.
  ASSERT_TRUE(fs::MakeDirs(fs::Join(tmp.Path(), ".outbox", "task-results")));
  const std::string old = R"({"dispatchId":6,"frame":{"type":"TASK_PAUSED"}})";
  ASSERT_TRUE(fs::WriteFile(fs::Join(store.Dir(), "6.json"), old));
  auto rec = store.Get(6).value();
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->Attempt.has_value());
  EXPECT_TRUE(rec->MatchesAttempt(1));
  EXPECT_TRUE(rec->MatchesAttempt(9));
  // Rewriting it unchanged (as a resend's normalisation does) writes no attempt it never had.
  auto listed = store.List().value();
  ASSERT_EQ(listed.size(), 1u);
  // Passes the empty attempt on, which makes EncodeRecord leave the key out; a number here would
  // tie the record to one attempt.
  ASSERT_TRUE(store.Put(6, listed[0].Attempt, listed[0].Frame));
  EXPECT_EQ(fs::ReadFile(fs::Join(store.Dir(), "6.json")).value(), old);
}

TEST(StoreDiskTest, GetReportsAnUnreadableRecordAndLeavesIt) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  // Creates the record directory, so that the torn file can be written into it.
  ASSERT_TRUE(store.Put(1, 1, Frame("x")));
  const std::string p = fs::Join(store.Dir(), "5.json");
  ASSERT_TRUE(fs::WriteFile(p, "{torn"));
  auto got = store.Get(5);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("decode " + p));
  // Get does not rename the file as List would, so it is still there under its own name.
  EXPECT_TRUE(fs::Exists(p));
}

TEST(StoreDiskTest, GetSeesARecordHeldAfterAFailedWrite) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.Path());
  ASSERT_TRUE(fs::WriteFile(fs::Join(tmp.Path(), ".outbox"), "blocker"));
  ASSERT_FALSE(store.Put(7, 4, Frame("seven")));
  // Get looks among the held records before it touches the disk, so the blocker does not matter.
  auto rec = store.Get(7).value();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Attempt, 4);
}

}  // namespace
}  // namespace qv::daemon::resultoutbox
