/*
 * Exercises the upload state machine through the HTTP client against a fake server, and through a
 * scripted client for errors that no response can produce. The fixture swaps the wait for one that
 * notes the delay and returns at once, so the schedule is checked without time passing. The
 * cancellation test keeps the timer wait and moves a fake clock by hand while the upload runs on
 * another thread. Results are looked for in the returned outcome, the manager's history and the
 * state file.
 */
#include "record/upload/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "base/fs.h"
#include "base/json.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::record::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FakeHttpServer;
using testkit::FakeResponse;
using namespace std::chrono_literals;
namespace json = base::json;

std::vector<std::string> States(const Manager& m) {
  std::vector<std::string> out;
  for (const auto& s : m.History()) out.push_back(s.State);
  return out;
}

// A manager whose waits return at once and are recorded.
struct Fixture {
  testkit::TempDir Dir;
  FakeHttpServer Srv;
  std::vector<Duration> Waits;
  Manager M;

  explicit Fixture(std::string query = "") {
    auto opened =
        Manager::Open(Dir.Join("state"), std::make_shared<HTTPClient>(Srv.Url() + "/up" + query));
    // An ASSERT macro returns from the function it stands in, which a constructor does not allow,
    // hence EXPECT.
    EXPECT_TRUE(opened.has_value());
    M = std::move(*opened);
    // The wait captures this fixture's address, so a Fixture must stay where it was built.
    M.SetWaitForRetry([this](const Context&, Duration d) -> Status {
      Waits.push_back(d);
      return Ok();
    });
  }
  std::string StateFile() const { return testkit::ReadFile(Dir.Join("state/upload-state.json")); }
};

FakeResponse Accepted() { return FakeResponse::Json(200, R"({"remoteRef":"remote-1"})"); }

TEST(Manager, SuccessfulUploadRecordsEveryStep) {
  Fixture f;
  f.Srv.Respond("POST", "/up", Accepted());
  auto out = f.M.Upload(Context::Background(), {"key-1", {}});
  ASSERT_TRUE(out.Ok()) << out.Error->Message();
  EXPECT_THAT(States(f.M), ElementsAre("pending", "hashing", "uploading", "verifying", "uploaded"));
  EXPECT_EQ(out.Snapshot, f.M.History().back());
  EXPECT_EQ(out.Snapshot.RemoteRef, "remote-1");

  const std::string file = f.StateFile();
  auto v = json::ParseOrdered(file);
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  // ParseOrdered keeps the order of the document, so this checks the sequence of the keys as well
  // as the absence of the empty "error".
  EXPECT_THAT(keys, ElementsAre("state", "idempotencyKey", "remoteRef", "updatedAt"));
  EXPECT_EQ((*v)["state"], "uploaded");
  EXPECT_TRUE(file.ends_with("}\n"));
  EXPECT_THAT(file, HasSubstr("\n  \"state\": \"uploaded\",\n"));
  EXPECT_EQ(base::fs::Stat(f.Dir.Join("state/upload-state.json"))->Mode, 0644u);
  auto back = DecodeSnapshot(file);
  ASSERT_TRUE(back.has_value());
  // Equality includes UpdatedAt, so the time must survive the trip through text without losing
  // precision.
  EXPECT_EQ(*back, out.Snapshot);
}

TEST(Manager, RetriesRetryableFailuresOnTheSchedule) {
  Fixture f;
  // Three failures before the success use up only the first three of the five delays.
  f.Srv.RespondSequence("POST", "/up",
                        {FakeResponse::Text(503, "a"), FakeResponse::Text(503, "b"),
                         FakeResponse::Text(503, "c"), Accepted()});
  auto out = f.M.Upload(Context::Background(), {"k", {}});
  ASSERT_TRUE(out.Ok()) << out.Error->Message();
  EXPECT_THAT(f.Waits, ElementsAre(3s, 5s, 30s));
  EXPECT_THAT(States(f.M), ElementsAre("pending", "hashing", "uploading", "retryable_failure",
                                       "uploading", "retryable_failure", "uploading",
                                       "retryable_failure", "uploading", "verifying", "uploaded"));
  // Index 3 is the first failure, after pending, hashing and uploading, and holds the body of the
  // first answer.
  EXPECT_EQ(f.M.History()[3].Error, "upload status 503: a");
}

TEST(Manager, GivesUpAfterFiveRetries) {
  Fixture f;
  std::vector<FakeResponse> replies;
  // Seven answers for six allowed tries: a surplus attempt would receive "fail-7" and show in the
  // count.
  for (int i = 1; i <= 7; ++i)
    replies.push_back(FakeResponse::Text(500, "fail-" + std::to_string(i)));
  f.Srv.RespondSequence("POST", "/up", replies);
  auto out = f.M.Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(f.Srv.Count("/up"), 6);
  EXPECT_THAT(f.Waits, ElementsAre(3s, 5s, 30s, 60s, 120s));
  EXPECT_EQ(out.Snapshot.State, "retryable_failure");
  EXPECT_EQ(out.Snapshot.Error, "upload status 500: fail-6");
  EXPECT_EQ(out.Error->Message(), "upload status 500: fail-6");
  EXPECT_TRUE(IsRetryable(*out.Error));
  // Three opening states, five pairs of "retryable_failure" and "uploading", and the final
  // failure: 14 in all.
  EXPECT_EQ(f.M.History().size(), 3u + 5 * 2 + 1);
}

TEST(Manager, FinalFailuresAreNotRetried) {
  Fixture f;
  // The status is 200, but the receipt lists one file where none was sent. The client reports the
  // mismatch as an error, and the manager must not repeat the request.
  f.Srv.Respond("POST", "/up",
                FakeResponse::Json(
                    200, R"({"remoteRef":"r","files":[{"index":0,"path":"x","status":"ok"}]})"));
  auto out = f.M.Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(out.Ok());
  EXPECT_TRUE(f.Waits.empty());
  EXPECT_THAT(States(f.M), ElementsAre("pending", "hashing", "uploading", "terminal_failure"));
  EXPECT_EQ(out.Snapshot.Error, "upload receipt file count 1 does not match sent file count 0");
  EXPECT_THAT(f.StateFile(), HasSubstr("\"state\": \"terminal_failure\""));
}

TEST(Manager, EndpointSecretsStayOutOfTheStateFile) {
  Fixture f("?token=hunter2secret");
  // The server echoes the token from the query, which would carry it through the error message
  // into the snapshot and the file.
  f.Srv.Handle("POST", "/up", [](const testkit::FakeRequest& r) {
    return FakeResponse::Text(401, "bad token " + r.Param("token"));
  });
  // With an empty schedule the first failure is final whatever its kind, since 0 retries already
  // reach the size 0.
  f.M.SetRetryDelays({});
  auto out = f.M.Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Snapshot.Error, "upload status 401: bad token [REDACTED]");
  EXPECT_THAT(f.StateFile(), Not(HasSubstr("hunter2")));
}

// A client answering from a script, for failures HTTP cannot produce.
class ScriptedClient : public Client {
 public:
  // Has no default, and calling an empty std::function throws, so a test must set it before an
  // upload gets that far.
  std::function<Result<Receipt>()> UploadFn;
  std::function<Status()> VerifyFn = [] { return Ok(); };
  // Mutable because the Client methods are const and the manager holds the client as pointer to
  // const.
  mutable int Uploads = 0;
  Result<Receipt> Upload(const Context&, const Request&) const override {
    ++Uploads;
    return UploadFn();
  }
  Status Verify(const Context&, const Receipt&) const override { return VerifyFn(); }
};

TEST(Manager, TerminalErrorIsNeverRetried) {
  // Carries both marks at once; the retryable one alone would start the schedule.
  const Error both = Terminal(Retryable(Error::New("gone for good")));
  testkit::TempDir dir;
  auto client = std::make_shared<ScriptedClient>();
  client->UploadFn = [&]() -> Result<Receipt> { return Fail(both); };
  auto m = Manager::Open(dir.Join("s"), client);
  ASSERT_TRUE(m.has_value());
  int waits = 0;
  m->SetWaitForRetry([&](const Context&, Duration) -> Status {
    ++waits;
    return Ok();
  });
  auto out = m->Upload(Context::Background(), {"k", {}});
  EXPECT_EQ(client->Uploads, 1);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(out.Snapshot.State, "terminal_failure");
  EXPECT_EQ(out.Snapshot.Error, "gone for good");
  ASSERT_TRUE(out.Error.has_value());
  EXPECT_TRUE(IsTerminal(*out.Error));

  // From verification the same error is final too.
  auto m2 = Manager::Open(dir.Join("s2"), client);
  // Both managers share the client, so its script is changed only after the first upload has
  // returned.
  client->UploadFn = [] { return Result<Receipt>(Receipt{"ref", std::nullopt}); };
  client->VerifyFn = [&]() -> Status { return Fail(both); };
  // This manager keeps the timer wait on the real clock, yet nothing is delayed: the upload
  // succeeds at once and a failed verification is not retried.
  auto verified = m2->Upload(Context::Background(), {"k", {}});
  EXPECT_THAT(States(*m2),
              ElementsAre("pending", "hashing", "uploading", "verifying", "terminal_failure"));
  // The reference from the receipt is kept in the final snapshot although verification failed.
  EXPECT_EQ(verified.Snapshot.RemoteRef, "ref");
}

TEST(Manager, CancelDuringTheTimerWaitEndsRetryable) {
  FakeClock clock;
  testkit::TempDir dir;
  auto client = std::make_shared<ScriptedClient>();
  client->UploadFn = []() -> Result<Receipt> { return Fail(Retryable(Error::New("flaky"))); };
  auto m = Manager::Open(dir.Join("s"), client, clock);
  ASSERT_TRUE(m.has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Upload blocks until the clock moves, so it has to run on a different thread from the one that
  // moves it.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return m->Upload(ctx, {"k", {}}); });
  // The first wait (3 s) runs on the clock; let it pass, then cancel during the second.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock may move only once the timer is set; a timer started after the advance would count
  // its 3 s from the later time.
  clock.Advance(3s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock now stands at 7 s and the second wait would end at 8 s, so only the cancellation can
  // end it.
  clock.Advance(4s);  // 5 s is not over yet
  cancel();
  UploadOutcome out = done.get();
  // One call before the first wait and one after it; the canceled second wait allows no third.
  EXPECT_EQ(client->Uploads, 2);
  EXPECT_EQ(out.Snapshot.State, "retryable_failure");
  EXPECT_EQ(out.Snapshot.Error, "wait to retry upload: context canceled");
  EXPECT_TRUE(IsRetryable(*out.Error));
  EXPECT_TRUE(out.Error->Is(base::kErrCanceled));
  // A wait cut short must also release its timer on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The clock has not moved since the cancellation, so the final stamp equals the present time
  // exactly.
  EXPECT_EQ(out.Snapshot.UpdatedAt, clock.Now());
}

TEST(Manager, ArgumentAndRecordingFailures) {
  testkit::TempDir dir;
  auto client = std::make_shared<ScriptedClient>();
  client->UploadFn = [] { return Result<Receipt>(Receipt{"ref", std::nullopt}); };
  EXPECT_EQ(Manager::Open("", client).error().Message(), "state dir is required");
  EXPECT_EQ(Manager::Open(dir.Join("s"), nullptr).error().Message(), "upload client is required");
  // A regular file stands where a parent directory is needed, so "file/s" cannot be created.
  testkit::WriteFile(dir.Join("file"), "");
  EXPECT_THAT(Manager::Open(dir.Join("file/s"), client).error().Message(),
              StartsWith("create state dir: "));
  EXPECT_EQ(Manager().Upload(Context::Background(), {"k", {}}).Error->Message(), "manager is nil");

  auto m = Manager::Open(dir.Join("s"), client);
  auto no_key = m->Upload(Context::Background(), {"", {}});
  EXPECT_EQ(no_key.Error->Message(), "idempotency key is required");
  // The key is checked before the first record, so a refused request leaves no trace in the
  // history.
  EXPECT_TRUE(m->History().empty());

  // The state file cannot be replaced: the upload stops at the first record.
  testkit::MakeDirs(dir.Join("s/upload-state.json/x"));
  // A non-empty directory now holds the state file's name, and a file cannot replace it. Recording
  // "pending" already fails, so the client is not called.
  auto out = m->Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(out.Ok());
  EXPECT_THAT(out.Error->Message(), StartsWith("write upload state: "));
  EXPECT_EQ(out.Snapshot, Snapshot{});
  EXPECT_EQ(client->Uploads, 0);
}

}  // namespace
}  // namespace qv::record::upload
