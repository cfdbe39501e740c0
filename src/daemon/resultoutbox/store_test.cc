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

json::Value frame(std::string summary) {
  return json::Value{{"type", "TASK_RESULT"}, {"success", true}, {"resultSummary", summary}};
}

std::vector<int64_t> ids(const std::vector<Record>& recs) {
  std::vector<int64_t> out;
  for (const auto& r : recs) out.push_back(r.DispatchID);
  return out;
}

class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<fs::TempDir>(fs::TempDir::New("outbox").value());
  }
  std::string root() const { return GetParam() ? tmp_->path() : ""; }
  std::unique_ptr<fs::TempDir> tmp_;
};

TEST_P(StoreTest, PutListHasDelete) {
  Store store(root());
  for (int64_t bad : {int64_t{0}, int64_t{-1}}) {
    auto st = store.Put(bad, frame("x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "dispatch id must be positive");
  }
  EXPECT_THAT(ids(store.List().value()), ElementsAre());
  EXPECT_FALSE(store.Has(7).value());
  EXPECT_TRUE(store.Delete(7));

  ASSERT_TRUE(store.Put(12, frame("twelve")));
  ASSERT_TRUE(store.Put(7, frame("first")));
  ASSERT_TRUE(store.Put(7, frame("second")));
  auto recs = store.List().value();
  EXPECT_THAT(ids(recs), ElementsAre(7, 12));
  EXPECT_EQ(recs[0].Frame["resultSummary"], "second");
  EXPECT_TRUE(store.Has(12).value());

  ASSERT_TRUE(store.Delete(12));
  EXPECT_FALSE(store.Has(12).value());
  EXPECT_THAT(ids(store.List().value()), ElementsAre(7));
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, StoreTest, ::testing::Bool());

TEST(StoreMemoryTest, StoredFrameIsACopy) {
  Store store("");
  json::Value f = frame("a");
  ASSERT_TRUE(store.Put(3, f));
  f["resultSummary"] = "changed";
  EXPECT_EQ(store.List().value()[0].Frame["resultSummary"], "a");
}

TEST(StoreDiskTest, FileFormAndModes) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.path());
  ASSERT_TRUE(store.Put(7, json::Value{{"type", "TASK_RESULT"}, {"error", "<a&b>"}, {"dispatchId", 7}}));
  std::string path = fs::Join(store.dir(), "7.json");
  EXPECT_EQ(fs::ReadFile(path).value(),
            R"({"dispatchId":7,"frame":{"dispatchId":7,"error":"\u003ca\u0026b\u003e","type":"TASK_RESULT"}})");
  EXPECT_EQ(fs::Stat(path).value().mode, 0600u);
  EXPECT_EQ(fs::Stat(store.dir()).value().mode, 0700u);
  // Only the record is left in the directory: no temporary file.
  auto entries = fs::ReadDir(store.dir()).value();
  ASSERT_EQ(entries.size(), 1u);
}

TEST(StoreDiskTest, ListingSkipsOthersAndTrustsTheIdInside) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.path());
  ASSERT_TRUE(store.Put(12, frame("12")));
  ASSERT_TRUE(store.Put(7, frame("7")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(store.dir(), ".result-abc.tmp"), "{"));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(store.dir(), "sub.json")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(store.dir(), "other.json"), EncodeRecord(5, frame("5"))));
  EXPECT_THAT(ids(store.List().value()), ElementsAre(5, 7, 12));
}

TEST(StoreDiskTest, UnreadableRecordsAreMovedAsideAndTheRestListed) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.path());
  ASSERT_TRUE(store.Put(9, frame("keep")));
  struct Bad {
    std::string name, content;
  };
  std::vector<Bad> bad = {
      {"1.json", "{not json"},
      {"2.json", R"({"dispatchId":"2","frame":{}})"},
      {"3.json", R"({"dispatchId":0,"frame":{}})"},
      {"4.json", R"({"dispatchId":4,"frame":[1]})"},
      {"5.json", R"({"dispatchId":5.5,"frame":{}})"},
      {"6.json", R"([1,2])"},
  };
  for (const auto& b : bad) ASSERT_TRUE(fs::WriteFile(fs::Join(store.dir(), b.name), b.content));

  base::log::ScopedCapture capture;
  auto recs = store.List();
  ASSERT_TRUE(recs) << recs.error().Message();
  EXPECT_THAT(ids(*recs), ElementsAre(9));
  for (const auto& b : bad) {
    std::string p = fs::Join(store.dir(), b.name);
    EXPECT_FALSE(fs::Exists(p)) << b.name;
    EXPECT_EQ(fs::ReadFile(p + ".corrupt").value(), b.content);
    EXPECT_THAT(capture.Text(), HasSubstr("WARN result outbox record unreadable file=" + p +
                                          " error="));
  }
  EXPECT_THAT(capture.Text(), HasSubstr("; moved aside"));
}

TEST(StoreDiskTest, AFailedWriteKeepsTheOutcomeAndIsRetried) {
  auto tmp = fs::TempDir::New("outbox").value();
  Store store(tmp.path());
  // A file where the ".outbox" directory should be makes every write fail.
  std::string outbox = fs::Join(tmp.path(), ".outbox");
  ASSERT_TRUE(fs::WriteFile(outbox, "blocker"));

  auto st = store.Put(7, frame("seven"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(store.Has(7).value());
  auto recs = store.List();
  ASSERT_TRUE(recs) << recs.error().Message();
  ASSERT_THAT(ids(*recs), ElementsAre(7));
  EXPECT_EQ((*recs)[0].Frame["resultSummary"], "seven");

  // Once the file system is back, the next List writes the held record.
  ASSERT_TRUE(fs::Remove(outbox));
  ASSERT_THAT(ids(store.List().value()), ElementsAre(7));
  EXPECT_TRUE(fs::Exists(fs::Join(store.dir(), "7.json")));
  // A fresh store (a restart) sees it on disk.
  Store reopened(tmp.path());
  EXPECT_THAT(ids(reopened.List().value()), ElementsAre(7));

  // Delete drops a held record as well.
  ASSERT_TRUE(fs::RemoveAll(outbox));
  ASSERT_TRUE(fs::WriteFile(outbox, "blocker"));
  ASSERT_FALSE(store.Put(8, frame("eight")));
  ASSERT_TRUE(store.Delete(8));
  EXPECT_FALSE(store.Has(8).value());
}

}  // namespace
}  // namespace qv::daemon::resultoutbox
