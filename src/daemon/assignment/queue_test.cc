/*
 * Exercises the queue directory end to end against real files in a temporary directory: files are
 * dropped in, claimed, marked finished or recovered, and the resulting file names are compared
 * with what each step should leave. Because a file's suffix is its whole state, the directory
 * listing serves as the main check, next to the returned claims and error messages. One test lets
 * several threads compete for the same files, and the recovery test also reads the captured log.
 */
#include "daemon/assignment/queue.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::assignment {
namespace {

namespace fs = base::fs;

// Gives each test its own temporary directory with the queue at "q" below it. The fixture does not
// create "q" itself, which lets a test observe a queue whose directory is missing. dir_ must stay
// declared before queue_, since members are initialised in declaration order and queue_ takes its
// path from dir_.
class QueueTest : public ::testing::Test {
 protected:
  std::string Q(std::string_view name) const { return dir_.Join("q/" + std::string(name)); }
  void Put(std::string_view name, std::string_view content) {
    testkit::WriteFile(Q(name), content);
  }
  // The names in the queue directory.
  std::vector<std::string> Names() const {
    // Nothing is sorted here, so the expected lists in the tests rely on ReadDir returning names
    // in order.
    std::vector<std::string> out;
    auto entries = fs::ReadDir(dir_.Join("q"));
    for (const auto& e : *entries) out.push_back(e.Name);
    return out;
  }

  testkit::TempDir dir_;
  LocalQueue queue_{dir_.Join("q")};
};

TEST_F(QueueTest, ClaimsTheFirstJsonFileInByteOrder) {
  Put("b.json", R"({"dispatchId":"2"})");
  // Written after b.json, so creation order cannot explain why it is claimed first; the unknown
  // "extra" key must not stop decoding.
  Put("a.json", R"({"dispatchId":"1","extra":true})");
  Put("c.txt", R"({"dispatchId":"3"})");
  auto c = queue_.Claim(Context::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->Path, Q("a.claimed"));
  EXPECT_EQ((*c)->Assignment.DispatchID, "1");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.claimed", "b.json", "c.txt"}));
  // Marking renames a.claimed to a.done, which no longer matches ".json", so the next scan starts
  // at b.json.
  ASSERT_TRUE(queue_.MarkDone(**c).has_value());
  auto next = queue_.Claim(Context::Background());
  ASSERT_TRUE(next.has_value() && next->has_value());
  ASSERT_TRUE(queue_.MarkFailed(**next).has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.done", "b.failed", "c.txt"}));
  // Only finished files and c.txt remain: an empty queue is a success holding nullopt, not an
  // error.
  auto none = queue_.Claim(Context::Background());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(QueueTest, BadFilesGoToFailedAndEndTheScan) {
  struct Case {
    const char* Content;
    const char* ErrorPrefix;
  };
  // The cases follow the order of the checks: text that does not parse, a number where the id must
  // be a string, an empty or absent dispatch id, then ids that are present but unsafe.
  const Case cases[] = {
      {"not json", "decode claimed assignment: "},
      {R"({"dispatchId":7})", "decode claimed assignment: "},
      {R"({"dispatchId":""})", "dispatchId is required"},
      {R"({"attempt":1})", "dispatchId is required"},
      {R"({"dispatchId":"../x"})", "unsafe dispatchId \"../x\""},
      {R"({"dispatchId":"7","tenantId":"a/b"})", "unsafe tenantId \"a/b\""},
      {R"({"dispatchId":"7","workitemId":".."})", "unsafe workitemId \"..\""},
  };
  for (const Case& tc : cases) {
    // A fresh directory per case matters: an a.failed left by an earlier case would satisfy the
    // existence check below.
    testkit::TempDir dir;
    LocalQueue q(dir.Join("q"));
    testkit::WriteFile(dir.Join("q/a.json"), tc.Content);
    testkit::WriteFile(dir.Join("q/b.json"), R"({"dispatchId":"2"})");
    auto c = q.Claim(Context::Background());
    ASSERT_FALSE(c.has_value()) << tc.Content;
    EXPECT_TRUE(c.error().Message().starts_with(tc.ErrorPrefix)) << c.error().Message();
    EXPECT_TRUE(fs::Exists(dir.Join("q/a.failed"))) << tc.Content;
    // b.json is valid, so its still waiting shows that Claim returned at the bad a.json instead of
    // scanning on.
    EXPECT_TRUE(fs::Exists(dir.Join("q/b.json"))) << tc.Content;
  }
}

TEST_F(QueueTest, AFileTakenByAnotherClaimerIsSkipped) {
  auto gone = queue_.ClaimPath(Context::Background(), Q("gone.json"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrAssignmentAlreadyClaimed));
  EXPECT_EQ(gone.error().Message(), "assignment already claimed");

  // Racing claimers: every file is claimed exactly once.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    // Zero padding keeps byte order equal to numeric order (002 before 010), and every claimer
    // scans from the lowest name, so they collide often. The doubled braces are fmt escapes for
    // literal JSON braces.
    Put(fmt::format("{:03}.json", i), fmt::format(R"({{"dispatchId":"{}"}})", i));
  }
  std::mutex mu;
  std::map<std::string, int> claimed;
  {
    // The jthreads join when this vector leaves the inner scope, so the map can be read afterwards
    // without the lock.
    std::vector<std::jthread> claimers;
    for (int t = 0; t < 4; ++t) {
      claimers.emplace_back([&] {
        for (;;) {
          auto c = queue_.Claim(Context::Background());
          // A failed ASSERT returns from the lambda only, ending this claimer while the others
          // carry on.
          ASSERT_TRUE(c.has_value()) << c.error().Message();
          if (!c->has_value()) return;
          std::lock_guard lk(mu);
          ++claimed[(*c)->Assignment.DispatchID];
        }
      });
    }
  }
  // Forty distinct ids show that no file was lost; a count of 1 for each shows that none was
  // claimed twice.
  ASSERT_EQ(claimed.size(), size_t{kFiles});
  for (const auto& [id, n] : claimed) EXPECT_EQ(n, 1) << id;
}

TEST_F(QueueTest, ClaimEdges) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so Claim must report the context's error before it looks at the
  // directory.
  cancel();
  EXPECT_TRUE(queue_.Claim(ctx).error().Is(base::kErrCanceled));
  auto none = LocalQueue("").Claim(Context::Background());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A missing directory has nothing to claim and is not made: only its holder makes it.
  auto first = queue_.Claim(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(fs::Exists(dir_.Join("q")));
  // A regular file in place of the directory makes listing fail with something other than "not
  // found", which must surface as an error rather than as an empty queue.
  testkit::WriteFile(dir_.Join("file"), "");
  auto blocked = LocalQueue(dir_.Join("file")).Claim(Context::Background());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("scan assignment queue: "))
      << blocked.error().Message();
}

TEST_F(QueueTest, RenameClaimReplacesTheExtensionOfTheLastElement) {
  // In the second case the only dot of the relative path belongs to the directory "q.d", so the
  // suffix is appended; in the third only the last extension is replaced and ".y" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"q/x.claimed", "q/x.done"},
      {"q.d/x", "q.d/x.done"},
      {"q.d/x.y.claimed", "q.d/x.y.done"},
  };
  for (const auto& [from, to] : cases) {
    testkit::WriteFile(dir_.Join(from), "{}");
    ASSERT_TRUE(RenameClaim(dir_.Join(from), ".done").has_value()) << from;
    EXPECT_TRUE(fs::Exists(dir_.Join(to))) << to;
  }
  EXPECT_EQ(RenameClaim("", ".done").error().Message(), "claim path is required");
  EXPECT_TRUE(RenameClaim(dir_.Join("missing.claimed"), ".done")
                  .error()
                  .Message()
                  .starts_with("rename assignment marker: "));
}

// The claims start-up recovery may settle: readable ones with safe ids only, touching nothing.
TEST_F(QueueTest, ClaimedListsTheReadableClaims) {
  // Written before a.claimed so that the result order below has to come from sorting.
  Put("b.claimed", R"({"dispatchId":"2"})");
  Put("a.claimed", R"({"dispatchId":"1"})");
  Put("c.claimed", "{not json");
  Put("d.claimed", R"({"dispatchId":"../x"})");
  Put("e.json", R"({"dispatchId":"5"})");
  auto claims = queue_.Claimed();
  ASSERT_TRUE(claims) << claims.error().Message();
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ((*claims)[0].Path, Q("a.claimed"));
  EXPECT_EQ((*claims)[1].Assignment.DispatchID, "2");
  // The undecodable and unsafe files keep their names: Claimed passes over them, whereas
  // RecoverClaims would move them to ".failed".
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.claimed", "b.claimed", "c.claimed", "d.claimed",
                                               "e.json"}));
  EXPECT_EQ(LocalQueue(dir_.Join("missing")).Claimed().value().size(), 0u);
}

TEST_F(QueueTest, RecoverClaimsPutsStrandedClaimsBackToWork) {
  const std::string root = dir_.Join("ws");
  // No attempt tree: back to ".json". An id set that gives no layout at all: the same.
  Put("a.claimed", R"({"dispatchId":"1","tenantId":"t","workitemId":"w","attempt":1})");
  // Without tenant and work item ids no layout can be built, so there is no attempt tree to find.
  Put("b.claimed", R"({"dispatchId":"2"})");
  // The attempt tree exists: left for start-up recovery.
  Put("c.claimed", R"({"dispatchId":"3","tenantId":"t","workitemId":"w","attempt":1})");
  // Matches the ids in c.claimed; the directory's existence alone decides, so it can stay empty.
  testkit::MakeDirs(root + "/t/t/workitems/w/dispatches/3/attempt-1");
  // Unreadable content and unsafe ids: ".failed".
  Put("d.claimed", "{");
  // Decodes properly, but ".." is refused by the id check, unlike d.claimed, which fails at
  // parsing.
  Put("e.claimed", R"({"dispatchId":".."})");
  // A ".json" of the same name was dropped again: never replaced.
  Put("f.claimed", R"({"dispatchId":"6"})");
  // The different id, 66 against 6, lets the content check below tell whether requeueing overwrote
  // this file.
  Put("f.json", R"({"dispatchId":"66"})");

  // Must exist before RecoverClaims runs, because the decisions are logged during that call.
  base::log::ScopedCapture logs;
  auto rec = queue_.RecoverClaims(root);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  std::map<std::string, std::string> outcome;
  // Path holds the name as found, so the keys end in ".claimed" even for files that have since
  // been renamed.
  for (const auto& rc : *rec) outcome[fs::Base(rc.Path)] = std::string(OutcomeName(rc.Result));
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"a.claimed", "requeued"},
                                                         {"b.claimed", "requeued"},
                                                         {"c.claimed", "left"},
                                                         {"d.claimed", "failed"},
                                                         {"e.claimed", "failed"},
                                                         {"f.claimed", "failed"}}));
  // f.claimed becomes f.failed because f.json is taken, while c.claimed alone keeps its suffix.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.json", "b.json", "c.claimed", "d.failed",
                                               "e.failed", "f.failed", "f.json"}));
  EXPECT_EQ(testkit::ReadFile(Q("f.json")), R"({"dispatchId":"66"})");
  const std::string text = logs.Text();
  EXPECT_NE(text.find("assignment queue claim requeued path=" + Q("a.claimed")), std::string::npos);
  EXPECT_NE(text.find("assignment queue claim left for recovery path=" + Q("c.claimed") +
                      " dispatchId=3"),
            std::string::npos);

  // The requeued files are claimed again.
  auto again = queue_.Claim(Context::Background());
  // a.json is again the first waiting name, so a requeued file passes through the ordinary claim
  // path.
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->Assignment.DispatchID, "1");

  // A missing queue directory has nothing to recover.
  auto none = LocalQueue(dir_.Join("nowhere")).RecoverClaims(root);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qv::daemon::assignment
