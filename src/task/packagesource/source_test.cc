/*
 * Runs FetchPackage against a fake HTTP server and a temporary directory, then checks the returned
 * path or error, the files left on disk and the number of requests the server saw. Waits between
 * attempts run on a fake clock, so a test that expects retries starts the fetch on a second thread
 * and moves the clock from its own. Tests that expect no wait call FetchPackage directly; an
 * unexpected wait there would block, because nothing advances the clock. The time limit of one
 * attempt still runs on the real clock. The last tests check SleepContext and ResolveLocalPath by
 * themselves.
 */
#include "task/packagesource/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::task::packagesource {
namespace {

using namespace std::chrono_literals;
using dispatch::DispatchAssignment;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;

// Written out apart from DefaultRetryDelays(), so changing the production schedule makes the retry
// tests fail until this list follows. Five delays mean six attempts.
const std::vector<Duration> kDefaultDelays = {3s, 5s, 30s, 60s, 120s};

// With refresh left empty, a 403 is final, because FetchPackage renews a URL only when RefreshURL
// is not empty.
DispatchAssignment AssignmentFor(std::string download, std::string refresh = "") {
  DispatchAssignment a;
  a.TaskPackageRef.DownloadURL = std::move(download);
  a.TaskPackageRef.RefreshURL = std::move(refresh);
  return a;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the
// expectation is recorded as failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PackageSourceTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so tmp_ has to stay declared before pkg_, which
  // is built from it.
  PackageSourceTest() : pkg_(tmp_.Join("attempt/package")) {}

  // Runs a fetch on its own thread, so the test can drive the fake clock of its waits.
  std::future<Result<PackageSourceResult>> Start(const DispatchAssignment& a, const Context& ctx) {
    // The assignment and context are captured by value, so callers may pass temporaries. The
    // future of std::async waits for its thread when destroyed, so a test must drive or cancel the
    // waits before it drops the future.
    return std::async(std::launch::async,
                      [this, a, ctx] { return source_.FetchPackage(ctx, a, pkg_); });
  }

  // Lets each expected wait run out exactly, checking that it is not shorter than expected, and
  // that `count` requests happened before each wait.
  void DriveWaits(const std::vector<Duration>& waits, const std::function<int()>& count) {
    for (size_t i = 0; i < waits.size(); ++i) {
      // The clock may move only once the fetch thread has set its timer. Advanced earlier, the
      // time would pass before the wait began, and the wait would then outlast the steps below. A
      // failed ASSERT here leaves only this helper, not the calling test.
      ASSERT_TRUE(clock_.WaitForTimers(1)) << "wait " << i << " never started";
      // The request of an attempt is over before its wait starts, so the count is stable here: 1
      // before wait 0, 2 before wait 1.
      EXPECT_EQ(count(), static_cast<int>(i + 1)) << "before wait " << i;
      // For a 3 s delay this advances 2.999 s, after which the timer must still be pending; the
      // last millisecond then releases it. A delay shorter than expected shows up as a missing
      // timer.
      clock_.Advance(waits[i] - 1ms);
      EXPECT_EQ(clock_.PendingTimers(), 1u) << "wait " << i << " ended early";
      clock_.Advance(1ms);
    }
  }

  testkit::TempDir tmp_;
  std::string pkg_;
  FakeClock clock_;
  FakeHttpServer server_;
  // Holds a pointer to clock_, which is declared earlier and therefore destroyed later. All other
  // fields keep their production defaults.
  HTTPSource source_{.WaitClock = &clock_};
};

// The earlier archive is there to show that the final rename replaces an existing target, not just
// that it creates a new one.
TEST_F(PackageSourceTest, DownloadsIntoPackageDirAndReplacesEarlierArchive) {
  testkit::WriteFile(pkg_ + "/task-package.zip", "old archive");
  server_.Respond("GET", "/pkg.zip", FakeResponse::Text(200, "new archive"));

  auto r = source_.FetchPackage(Context::Background(),
                                AssignmentFor(server_.Url() + "/pkg.zip?sig=abc"), pkg_);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ZipPath, pkg_ + "/task-package.zip");
  EXPECT_EQ(testkit::ReadFile(r->ZipPath), "new archive");
  EXPECT_EQ(ModeOf(r->ZipPath), 0644u);
  EXPECT_FALSE(base::fs::Exists(r->ZipPath + ".tmp"));
  auto req = server_.Last("/pkg.zip");
  ASSERT_TRUE(req);
  // The query has to arrive unchanged, since it carries the URL's credentials; the fetch adds no
  // Authorization header of its own.
  EXPECT_EQ(req->Query, "sig=abc");
  EXPECT_EQ(req->Header("Authorization"), "");
}

// A download retries 404 and 400 just like 500: DownloadWithRetry does not consult
// IsRetryableHTTPError, which only the refresh loop uses. The sixth request has no wait after it,
// so five driven waits end the fetch.
TEST_F(PackageSourceTest, RetryableStatusesFollowTheDelaySchedule) {
  for (int status : {500, 404, 400}) {
    SCOPED_TRACE(status);
    // A fresh server for each status starts its request count at zero. The fake clock is shared
    // and simply runs on, which is harmless because the waits are measured relative to it.
    FakeHttpServer server;
    server.Respond("GET", "/pkg.zip", FakeResponse::Text(status, "nope"));
    auto fut = Start(AssignmentFor(server.Url() + "/pkg.zip"), Context::Background());
    DriveWaits(kDefaultDelays, [&] { return server.Count("/pkg.zip"); });
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(server.Count("/pkg.zip"), 6);
    EXPECT_EQ(HTTPStatusOf(r.error()), status);
    EXPECT_EQ(r.error().Message(), fmt::format("download package returned HTTP {}", status));
    EXPECT_FALSE(base::fs::Exists(pkg_ + "/task-package.zip"));
  }
}

// DownloadWithRetry hands a 403 back without sleeping, so the call can run on the test's own
// thread.
TEST_F(PackageSourceTest, ForbiddenWithoutRefreshURLEndsAfterOneRequest) {
  server_.Respond("GET", "/pkg.zip", FakeResponse::Text(403, "expired"));
  auto r =
      source_.FetchPackage(Context::Background(), AssignmentFor(server_.Url() + "/pkg.zip"), pkg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatusOf(r.error()), 403);
  EXPECT_EQ(server_.Count("/pkg.zip"), 1);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(PackageSourceTest, ForbiddenRefreshesOnceAndDownloadsTheNewURL) {
  server_.Respond("GET", "/old.zip", FakeResponse::Text(403, "expired"));
  server_.Respond("GET", "/new.zip", FakeResponse::Text(200, "zip bytes"));
  // The extra member "other" checks that the decoder accepts fields RefreshReply does not list.
  server_.Respond(
      "POST", "/refresh",
      FakeResponse::Json(200, R"({"downloadUrl":")" + server_.Url() + R"(/new.zip","other":1})"));

  auto r = source_.FetchPackage(
      Context::Background(),
      AssignmentFor(server_.Url() + "/old.zip", server_.Url() + "/refresh?token=t"), pkg_);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testkit::ReadFile(r->ZipPath), "zip bytes");
  EXPECT_EQ(server_.Count("/old.zip"), 1);
  EXPECT_EQ(server_.Count("/refresh"), 1);
  EXPECT_EQ(server_.Count("/new.zip"), 1);
  auto post = server_.Last("/refresh");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Method, "POST");
  // The refresh is a POST with an empty body; its token travels in the query alone.
  EXPECT_EQ(post->Body, "");
  EXPECT_EQ(post->Query, "token=t");
}

// FetchPackage looks for a 403 only after the first download, so the second one is returned as it
// is. Its text therefore lacks the "refresh expired package URL" prefix, which is kept for
// failures of the renewal itself.
TEST_F(PackageSourceTest, ForbiddenFromTheRefreshedURLIsNotRefreshedAgain) {
  server_.Respond("GET", "/old.zip", FakeResponse::Text(403, "expired"));
  server_.Respond("GET", "/new.zip", FakeResponse::Text(403, "expired too"));
  server_.Respond("POST", "/refresh",
                  FakeResponse::Json(200, R"({"downloadUrl":")" + server_.Url() + R"(/new.zip"})"));

  auto r = source_.FetchPackage(
      Context::Background(), AssignmentFor(server_.Url() + "/old.zip", server_.Url() + "/refresh"),
      pkg_);

  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatusOf(r.error()), 403);
  EXPECT_EQ(r.error().Message(), "download package returned HTTP 403");
  EXPECT_EQ(server_.Count("/refresh"), 1);
  EXPECT_EQ(server_.Count("/new.zip"), 1);
}

// The refresh loop retries a status only when it is 408, 429 or at least 500, so 404 ends it after
// one request, whereas a download would retry the same status.
TEST_F(PackageSourceTest, RefreshAnsweringNotFoundIsNotRetried) {
  server_.Respond("GET", "/old.zip", FakeResponse::Text(403, "expired"));
  server_.Respond("POST", "/refresh", FakeResponse::Text(404, "gone"));

  auto r = source_.FetchPackage(
      Context::Background(), AssignmentFor(server_.Url() + "/old.zip", server_.Url() + "/refresh"),
      pkg_);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refresh expired package URL: refresh package URL returned HTTP 404");
  // The wrapped error must still expose its status detail; Operation() then tells a refused
  // refresh from a refused download.
  ASSERT_NE(r.error().As<PackageHTTPStatusError>(), nullptr);
  EXPECT_EQ(r.error().As<PackageHTTPStatusError>()->Operation(), "refresh package URL");
  EXPECT_EQ(server_.Count("/refresh"), 1);
}

// The refresh answer is read no further than 64 KiB: an error page that never ends is not
// waited for, and an over-long reply is refused rather than held.
TEST_F(PackageSourceTest, RefreshReplyIsReadOnlyUpToItsLimit) {
  // With an hour per attempt, the time-out cannot be what ends the stalled answer; only the size
  // limit can.
  source_.AttemptTimeout = 1h;
  server_.Respond("GET", "/old.zip", FakeResponse::Text(403, "expired"));
  // 100 KiB is more than the 64 KiB limit, so the limit is reached before the stall begins.
  FakeResponse endless = FakeResponse::Stalled(std::string(100 * 1024, 'e'), 1h);
  endless.Status = 404;
  server_.Respond("POST", "/refresh", endless);
  auto r = source_.FetchPackage(
      Context::Background(), AssignmentFor(server_.Url() + "/old.zip", server_.Url() + "/refresh"),
      pkg_);
  ASSERT_FALSE(r);
  // RefreshOnce checks the status before the truncation flag, so a cut-off 404 page still counts
  // as a 404 and is not retried.
  EXPECT_EQ(r.error().Message(),
            "refresh expired package URL: refresh package URL returned HTTP 404");

  FakeHttpServer server;
  server.Respond("GET", "/old.zip", FakeResponse::Text(403, "expired"));
  // Here the status is 200 and the JSON well formed, but the 70 KiB of padding exceeds 65536
  // bytes, so the truncation check refuses the reply before it is decoded.
  server.Respond("POST", "/refresh",
                 FakeResponse::Json(200, R"({"downloadUrl":"/x","pad":")" +
                                             std::string(70 * 1024, 'p') + R"("})"));
  auto fut = Start(AssignmentFor(server.Url() + "/old.zip", server.Url() + "/refresh"),
                   Context::Background());
  // The truncation error carries no HTTP status, which IsRetryableHTTPError treats as retryable,
  // so the whole schedule runs.
  DriveWaits(kDefaultDelays, [&] { return server.Count("/refresh"); });
  r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refresh expired package URL: decode refreshed package URL: reply exceeds 65536 bytes");
}

TEST_F(PackageSourceTest, RetryableRefreshFailuresFollowTheDelaySchedule) {
  struct Case {
    std::string Name;
    FakeResponse Answer;
    std::string Want;
  };
  // The first two cases are retried because of their status, the last two because their errors
  // have none. The "not json" text stops at the prefix since the decoder's own words follow, hence
  // the starts_with check below.
  const std::vector<Case> cases = {
      {"unavailable", FakeResponse::Text(503, "busy"),
       "refresh expired package URL: refresh package URL returned HTTP 503"},
      {"throttled", FakeResponse::Text(429, "slow down"),
       "refresh expired package URL: refresh package URL returned HTTP 429"},
      {"empty url", FakeResponse::Json(200, R"({"downloadUrl":""})"),
       "refresh expired package URL: refreshed package URL is empty"},
      {"not json", FakeResponse::Json(200, "<html>"),
       "refresh expired package URL: decode refreshed package URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeHttpServer server;
    server.Respond("GET", "/old.zip", FakeResponse::Text(403, "expired"));
    server.Respond("POST", "/refresh", c.Answer);
    auto fut = Start(AssignmentFor(server.Url() + "/old.zip", server.Url() + "/refresh"),
                     Context::Background());
    DriveWaits(kDefaultDelays, [&] { return server.Count("/refresh"); });
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.Want)) << r.error().Message();
    EXPECT_EQ(server.Count("/refresh"), 6);
    // The refresh retries do not touch the old URL; its single 403 was enough.
    EXPECT_EQ(server.Count("/old.zip"), 1);
  }
}

// A refresh URL is supplied as well, to show that a local path returns before any HTTP work,
// refresh included.
TEST_F(PackageSourceTest, LocalPackagesAreCopiedWithoutNetwork) {
  testkit::WriteFile(tmp_.Join("store/pkg.zip"), "local zip");
  for (std::string url : {"file://" + tmp_.Join("store/pkg.zip"), tmp_.Join("store/pkg.zip")}) {
    SCOPED_TRACE(url);
    // Removing the directory keeps the second form from passing on the archive the first one left.
    base::fs::RemoveAll(pkg_);
    auto r = source_.FetchPackage(Context::Background(),
                                  AssignmentFor(url, server_.Url() + "/refresh"), pkg_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(testkit::ReadFile(r->ZipPath), "local zip");
    EXPECT_FALSE(base::fs::Exists(r->ZipPath + ".tmp"));
  }
  EXPECT_EQ(testkit::ReadFile(tmp_.Join("store/pkg.zip")), "local zip");

  auto missing = source_.FetchPackage(Context::Background(),
                                      AssignmentFor("file://" + tmp_.Join("nope.zip")), pkg_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("local package not found: "))
      << missing.error().Message();
  // Wrapping the stat failure must keep its cause, so callers can still recognise a missing file.
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// The expected mode is the source's masked with 0644: 0755 becomes 0644, while 0600, 0640 and 0400
// stay as they are. A 0400 copy can still be written, because its descriptor was opened for
// writing when the file was created.
TEST_F(PackageSourceTest, ALocalCopyIsNeverReadableMoreWidelyThanItsSource) {
  const std::string src = tmp_.Join("store/secret.zip");
  testkit::WriteFile(src, "private zip");
  for (mode_t source_mode : {0600u, 0640u, 0644u, 0755u, 0400u}) {
    SCOPED_TRACE(source_mode);
    ASSERT_EQ(::chmod(src.c_str(), source_mode), 0);
    base::fs::RemoveAll(pkg_);
    auto r = source_.FetchPackage(Context::Background(), AssignmentFor("file://" + src), pkg_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ModeOf(r->ZipPath), source_mode & 0644u);
  }
  // Something planted at the temporary name is replaced, never written through.
  ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
  const std::string victim = tmp_.Join("victim");
  testkit::WriteFile(victim, "keep");
  // EnsureWritable skips symbolic links, so this one is still there when CopyLocalPackage unlinks
  // the temporary name and creates it anew with O_EXCL.
  ASSERT_EQ(::symlink(victim.c_str(), (pkg_ + "/task-package.zip.tmp").c_str()), 0);
  ASSERT_TRUE(source_.FetchPackage(Context::Background(), AssignmentFor(src), pkg_));
  EXPECT_EQ(testkit::ReadFile(victim), "keep");
  // Only regular files are packages.
  auto fifo = tmp_.Join("store/fifo");
  // No process writes to this FIFO, so a blocking open for reading would hang; the non-blocking
  // open returns and the file type check then refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = source_.FetchPackage(Context::Background(), AssignmentFor(fifo), pkg_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not a regular file"), std::string::npos)
      << r.error().Message();
}

TEST_F(PackageSourceTest, APackageOverTheLimitFailsAtOnceAndLeavesNothing) {
  source_.MaxPackageBytes = 8;
  // The text "nine bytes" is 10 characters long, 2 over the limit of 8.
  server_.Respond("GET", "/big.zip", FakeResponse::Text(200, "nine bytes"));
  // Exactly 8 characters, the boundary case: a package as large as the limit is accepted.
  server_.Respond("GET", "/fits.zip", FakeResponse::Text(200, "8 bytes!"));
  testkit::WriteFile(tmp_.Join("store/big.zip"), "nine bytes");
  for (std::string url : {server_.Url() + "/big.zip", tmp_.Join("store/big.zip")}) {
    SCOPED_TRACE(url);
    auto r = source_.FetchPackage(Context::Background(), AssignmentFor(url), pkg_);
    ASSERT_FALSE(r);
    // Compared by its end, because the local copy puts "copy local package" in front while the
    // download returns the bare text.
    EXPECT_TRUE(r.error().Message().ends_with("package exceeds 8 bytes")) << r.error().Message();
    EXPECT_TRUE(r.error().Is(kErrPackageTooLarge));
    EXPECT_FALSE(base::fs::Exists(pkg_ + "/task-package.zip"));
    EXPECT_FALSE(base::fs::Exists(pkg_ + "/task-package.zip.tmp"));
  }
  EXPECT_EQ(server_.Count("/big.zip"), 1);  // not asked again
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  auto fits =
      source_.FetchPackage(Context::Background(), AssignmentFor(server_.Url() + "/fits.zip"), pkg_);
  ASSERT_TRUE(fits) << fits.error().Message();
}

TEST_F(PackageSourceTest, RestoresWritePermissionLeftByReadOnlyExtraction) {
  testkit::WriteFile(pkg_ + "/task-package.zip", "old");
  testkit::WriteFile(pkg_ + "/docs/a.md", "a");
  ASSERT_EQ(::chmod((pkg_ + "/docs/a.md").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((pkg_ + "/task-package.zip").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((pkg_ + "/docs").c_str(), 0555), 0);
  // Without write permission here an ordinary user could not create the temporary file, so the
  // fetch depends on EnsureWritable running before the download.
  ASSERT_EQ(::chmod(pkg_.c_str(), 0555), 0);
  server_.Respond("GET", "/pkg.zip", FakeResponse::Text(200, "new"));

  auto r =
      source_.FetchPackage(Context::Background(), AssignmentFor(server_.Url() + "/pkg.zip"), pkg_);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testkit::ReadFile(r->ZipPath), "new");
  EXPECT_EQ(ModeOf(pkg_), 0755u);
  EXPECT_EQ(ModeOf(pkg_ + "/docs"), 0755u);
  EXPECT_EQ(ModeOf(pkg_ + "/docs/a.md"), 0644u);
  // This mode belongs to the newly downloaded file, since the rename replaced the old 0444
  // archive.
  EXPECT_EQ(ModeOf(r->ZipPath), 0644u);
}

// When SleepContext reports that the context ended, the retry loop breaks and returns the last
// attempt's error, here the 500, and not the cancellation.
TEST_F(PackageSourceTest, CancellingDuringTheWaitReturnsTheAttemptsError) {
  server_.Respond("GET", "/pkg.zip", FakeResponse::Text(500, "down"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = Start(AssignmentFor(server_.Url() + "/pkg.zip"), ctx);
  // A pending timer proves that the request is finished and the wait has begun. Cancelling sooner
  // could hit the request itself, which gives the other result, tested next.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatusOf(r.error()), 500);
  EXPECT_FALSE(r.error().Is(base::kErrCanceled));
  EXPECT_EQ(server_.Count("/pkg.zip"), 1);
}

// After a failed attempt DownloadWithRetry checks the caller's context first, so a cancellation
// during the request takes precedence over the transport error it caused.
TEST_F(PackageSourceTest, CancellingDuringARequestReturnsTheCancellation) {
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  server_.Handle("GET", "/pkg.zip", [&](const FakeRequest&) {
    // Setting a promise twice throws, so the flag lets only the first request signal.
    if (!once.exchange(true)) arrived.set_value();
    return FakeResponse::Stalled("PK", 60s);
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = Start(AssignmentFor(server_.Url() + "/pkg.zip"), ctx);
  arrived.get_future().wait();
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().Message();
  EXPECT_FALSE(base::fs::Exists(pkg_ + "/task-package.zip.tmp"));
}

TEST_F(PackageSourceTest, AttemptLimitCoversTheBody) {
  testkit::WriteFile(pkg_ + "/task-package.zip", "earlier");
  server_.Respond("GET", "/pkg.zip", FakeResponse::Stalled("PK\x03\x04", 60s));
  // An empty list is not the same as an unset one: it means no delays and thus a single attempt,
  // where unset means the default schedule. The 300 ms pass in real time, well before the 60 s
  // stall ends.
  HTTPSource source{.RetryDelays = std::vector<Duration>{}, .AttemptTimeout = 300ms};

  auto r =
      source.FetchPackage(Context::Background(), AssignmentFor(server_.Url() + "/pkg.zip"), pkg_);

  ASSERT_FALSE(r);
  // The caller's context has not ended, so the deadline error comes from the attempt's own context
  // and is returned as the last error.
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(testkit::ReadFile(pkg_ + "/task-package.zip"), "earlier");
  EXPECT_FALSE(base::fs::Exists(pkg_ + "/task-package.zip.tmp"));
}

TEST_F(PackageSourceTest, ErrorTextsNeverCarryTheURLQuery) {
  // Nothing listens on port 1: every request is a transport failure naming its URL.
  HTTPSource source{.RetryDelays = std::vector<Duration>{}};
  auto download = source.FetchPackage(
      Context::Background(), AssignmentFor("http://127.0.0.1:1/pkg.zip?token=SECRET1"), pkg_);
  ASSERT_FALSE(download);
  // Requiring the host and path in the text proves that the URL is reported at all; otherwise the
  // search for the secret would pass trivially.
  EXPECT_NE(download.error().Message().find("127.0.0.1:1/pkg.zip"), std::string::npos)
      << download.error().Message();
  EXPECT_EQ(download.error().Message().find("SECRET1"), std::string::npos)
      << download.error().Message();

  // The 403 moves the fetch on to the refresh URL, where the connection fails. The search for
  // "SECRET" below then covers the queries of both URLs.
  server_.Respond("GET", "/pkg.zip", FakeResponse::Text(403, "expired"));
  auto refresh = source.FetchPackage(Context::Background(),
                                     AssignmentFor(server_.Url() + "/pkg.zip?sig=SECRET2",
                                                   "http://127.0.0.1:1/refresh?token=SECRET3"),
                                     pkg_);
  ASSERT_FALSE(refresh);
  EXPECT_TRUE(refresh.error().Message().starts_with("refresh expired package URL: "))
      << refresh.error().Message();
  EXPECT_EQ(refresh.error().Message().find("SECRET"), std::string::npos)
      << refresh.error().Message();

  // http::ParseURL refuses this URL, so the error arises before any request is sent and comes from
  // a different path than the two above.
  auto bad = source.FetchPackage(Context::Background(),
                                 AssignmentFor("http://exa mple/\x01?token=SECRET4"), pkg_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("create package request: "))
      << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("SECRET4"), std::string::npos);
}

TEST_F(PackageSourceTest, ArgumentErrors) {
  // Both arguments are empty here, which fixes the order of the checks: the directory is reported
  // first.
  auto no_dir = source_.FetchPackage(Context::Background(), AssignmentFor(""), "");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "package dir is required");
  auto no_url = source_.FetchPackage(Context::Background(), AssignmentFor(""), pkg_);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().Message(), "task package downloadUrl is required");
}

TEST(SleepContextTest, WaitsOnTheGivenClockUnlessCancelled) {
  FakeClock clock;
  // A zero duration sets no timer, so this returns on the test's own thread without the clock
  // being advanced.
  EXPECT_TRUE(SleepContext(Context::Background(), Duration::zero(), clock));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waited =
      std::async(std::launch::async, [&, c = ctx] { return SleepContext(c, 30s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  EXPECT_TRUE(waited.get());
  auto cut = std::async(std::launch::async, [&, c = ctx] { return SleepContext(c, 30s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_FALSE(cut.get());
  // Neither the wait that ran out nor the one cut short may leave a timer on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The context is already cancelled, so even a wait of no length answers false.
  EXPECT_FALSE(SleepContext(ctx, -1s, clock));
}

TEST(ResolveLocalPathTest, Forms) {
  EXPECT_EQ(ResolveLocalPath("file:///srv/p.zip"), "/srv/p.zip");
  EXPECT_EQ(ResolveLocalPath("/srv/p.zip"), "/srv/p.zip");
  EXPECT_EQ(ResolveLocalPath("https://h/p.zip"), "");
  EXPECT_EQ(ResolveLocalPath("FILE:///srv/p.zip"), "");
  EXPECT_EQ(ResolveLocalPath("srv/p.zip"), "");
}

}  // namespace
}  // namespace qv::task::packagesource
