/*
 * Drives Upload and Download against a local fake server that returns prepared answers, then
 * inspects both the returned result and the request the server received. Upload is tested for the
 * form it sends, the receipts it accepts and the redaction of its error text. IsRetryable is
 * checked on errors from real calls and, in the last test, on errors built by hand.
 */
#include "record/checkpoint/transfer.h"

#include <gtest/gtest.h>

#include "base/http.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::record::checkpoint {
namespace {

using testkit::FakeHttpServer;
using testkit::FakeResponse;

BuildResult Built() {
  BuildResult r;
  // The explicit length of 16 counts the two leading bytes and the 14 characters after them.
  r.Archive = std::string("\x1f\x8b archive bytes", 16);
  r.SHA256 = "sha256:" + std::string(64, 'a');
  // Too large for a double, which would round it to 1765700000000000000. The tests thus notice a
  // sequence number that loses precision on its way through JSON.
  r.Metadata.CheckpointSeq = 1765700000000000001;
  // The other optional metadata stays empty, which is why the form below has just three parts.
  r.Metadata.Provider = "claude";
  return r;
}

TEST(TransferTest, UploadSendsTheFormAndChecksTheReceipt) {
  FakeHttpServer server;
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* Name;
    std::string Body;
    std::string Error;  // empty: accepted
  };
  // The second receipt has a differently cased key, an upper-case digest with blanks and a newline
  // around it, and an unknown key, and must still be accepted.
  const std::vector<Case> cases{
      {"exact", R"({"checkpointSeq":1765700000000000001,"sha256":")" + digest + R"("})", ""},
      {"case and blanks",
       R"({"CheckpointSeq":1765700000000000001,"sha256":"  SHA256:)" + std::string(64, 'A') +
           R"( \n","extra":1})",
       ""},
      {"other seq", R"({"checkpointSeq":7,"sha256":")" + digest + R"("})",
       "checkpoint receipt mismatch: got seq=7 sha256=\"" + digest +
           "\", expected seq=1765700000000000001 sha256=\"" + digest + "\""},
      {"empty", "", "decode checkpoint receipt: "},
  };
  for (const Case& c : cases) {
    server.Respond("POST", "/cp", FakeResponse::Json(200, c.Body));
    auto got = Upload(Context::Background(), server.Url() + "/cp?token=t0k", Built());
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.Name << ": " << got.error().Message();
      EXPECT_EQ(got->CheckpointSeq, 1765700000000000001) << c.Name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.Name;
      // Only the start is compared, because the decoder's own wording follows the fixed prefix.
      EXPECT_TRUE(got.error().Message().starts_with(c.Error))
          << c.Name << ": " << got.error().Message();
      // The server answered 200 in these cases, yet a bad receipt still leaves the upload open to
      // another try.
      EXPECT_TRUE(IsRetryable(got.error())) << c.Name;
    }
  }
  // This is the request of the last case; the form does not depend on the answer, so one look is
  // enough.
  auto req = server.Last("/cp");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Param("token"), "t0k");
  std::vector<std::string> names;
  for (const auto& p : req->Parts) names.push_back(p.Name);
  // Checks the order of the parts as well as the absence of the empty ones.
  EXPECT_EQ(names, (std::vector<std::string>{"checkpointSeq", "provider", "checkpoint"}));
  EXPECT_EQ(req->Part("checkpointSeq")->Content, "1765700000000000001");
  const auto* file = req->Part("checkpoint");
  EXPECT_EQ(file->Filename, "checkpoint.tar.gz");
  EXPECT_EQ(file->ContentType, "application/octet-stream");
  EXPECT_EQ(file->Content, Built().Archive);
  EXPECT_TRUE(req->Header("Content-Type").starts_with("multipart/form-data; boundary="));
}

TEST(TransferTest, UploadStatusErrorsAreRedactedAndClassified) {
  FakeHttpServer server;
  server.Respond("POST", "/big", FakeResponse::Text(413, "  too large for sig=a/b+c and a/b c\n"));
  server.Respond("POST", "/busy", FakeResponse::Text(503, "busy"));
  // The sig value decodes to "a/b+c", since "%2B" is a plus. The answer's first occurrence matches
  // that and is replaced; "a/b c" has a blank instead and must survive.
  const std::string query = "?sig=a%2Fb%2Bc&x=y";

  auto big = Upload(Context::Background(), server.Url() + "/big" + query, Built());
  ASSERT_FALSE(big.has_value());
  const auto* status = big.error().As<HTTPStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 413);
  EXPECT_EQ(big.error().Message(),
            "checkpoint upload returned HTTP 413: too large for sig=[REDACTED] and a/b c");
  EXPECT_FALSE(IsRetryable(big.error()));

  auto busy = Upload(Context::Background(), server.Url() + "/busy" + query, Built());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(IsRetryable(busy.error()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the upload starts, so the result does not depend on timing. The "/busy" route
  // would give a retryable 503, which makes the expected false come from the cancellation.
  cancel();
  auto cancelled = Upload(ctx, server.Url() + "/busy?token=secret", Built());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_FALSE(IsRetryable(cancelled.error()));
  EXPECT_EQ(cancelled.error().Message().find("secret"), std::string::npos);
}

TEST(TransferTest, Download) {
  FakeHttpServer server;
  server.Respond("GET", "/a", FakeResponse::Text(200, "archive"));
  server.Respond("GET", "/gone", FakeResponse::Text(410, "gone"));
  auto ok = Download(Context::Background(), server.Url() + "/a?sig=x");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "archive");
  auto gone = Download(Context::Background(), server.Url() + "/gone");
  ASSERT_FALSE(gone.has_value());
  // Wrapping the error first shows that callers can add context and still find the status type.
  ASSERT_NE(gone.error().Wrap("checkpoint 3").As<DownloadStatusError>(), nullptr);
  EXPECT_EQ(gone.error().Message(), "checkpoint download returned HTTP 410");
}

TEST(TransferTest, IsRetryable) {
  // Each status error is wrapped, so IsRetryable has to search the chain and not just the
  // outermost error.
  auto status = [](int code) { return Error::Make<HTTPStatusError>(code, "x").Wrap("upload"); };
  EXPECT_FALSE(IsRetryable(std::nullopt));
  EXPECT_FALSE(IsRetryable(Error::Of(base::kErrCanceled).Wrap("upload")));
  EXPECT_TRUE(IsRetryable(Error::Of(base::kErrDeadlineExceeded)));
  EXPECT_TRUE(IsRetryable(Error::New("connection refused")));
  // 599 shows that the server range has no upper bound at the common codes; 300 below shows that a
  // redirect answer is not retried.
  for (int code : {408, 429, 500, 502, 599}) EXPECT_TRUE(IsRetryable(status(code))) << code;
  for (int code : {300, 400, 401, 404, 413}) EXPECT_FALSE(IsRetryable(status(code))) << code;
}

}  // namespace
}  // namespace qv::record::checkpoint
