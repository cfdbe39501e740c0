/*
 * Runs the upload client against a fake HTTP server and compares what arrives there with what the
 * caller gets back. It covers the split into batches, the order and content of the form parts, the
 * receipt checks, the line between retryable and final failures, and the removal of URL secrets
 * from error texts. Servers and temporary directories are made inside the tests that need them, so
 * no state passes from one test to another.
 */
#include "record/upload/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::record::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;
namespace json = base::json;

// The local path is empty, so these files appear only in the metadata and the batching tests need
// nothing on disk.
std::vector<File> Announced(size_t n) {
  std::vector<File> files;
  for (size_t i = 0; i < n; ++i)
    files.push_back({"f" + std::to_string(i), "", "sha256:x", 1, false});
  return files;
}

// Metadata that does not parse, or is not an array (such as the "null" of an empty request),
// counts as 0. The part itself must be present, because it is dereferenced unchecked.
size_t MetadataCount(const FakeRequest& r) {
  auto v = json::ParseStrict(r.Part("filesMetadata")->Content);
  return v && v->is_array() ? v->size() : 0;
}

// Exactly 200 files still fit one request, which keeps the caller's key unchanged. One more file
// switches to derived keys, and 450 files give 200 + 200 + 50.
TEST(HTTPClient, SplitsLargeUploadsIntoKeyedBatches) {
  struct Case {
    size_t Files;
    std::vector<std::string> Keys;
    std::vector<size_t> Sizes;
  } cases[] = {
      {200, {"key"}, {200}},
      {201, {"key:batch-1-of-2", "key:batch-2-of-2"}, {200, 1}},
      {450, {"key:batch-1-of-3", "key:batch-2-of-3", "key:batch-3-of-3"}, {200, 200, 50}},
  };
  for (const auto& c : cases) {
    FakeHttpServer srv;
    int n = 0;
    // The replies are numbered, so the returned reference shows which batch it came from: 450
    // files must end with "ref-3".
    srv.Handle("POST", "/up", [&](const FakeRequest&) {
      return FakeResponse::Json(200, "{\"remoteRef\":\"ref-" + std::to_string(++n) + "\"}");
    });
    HTTPClient client(srv.Url() + "/up");
    auto receipt = client.Upload(Context::Background(), {"key", Announced(c.Files)});
    ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
    // The receipt of the last batch.
    EXPECT_EQ(receipt->RemoteRef, "ref-" + std::to_string(c.Keys.size()));
    std::vector<std::string> keys;
    std::vector<size_t> sizes;
    for (const auto& r : srv.RequestsTo("/up")) {
      keys.push_back(r.Part("idempotencyKey")->Content);
      sizes.push_back(MetadataCount(r));
    }
    EXPECT_EQ(keys, c.Keys) << c.Files;
    EXPECT_EQ(sizes, c.Sizes) << c.Files;
  }
}

// 450 files need three batches. The second one gets the 503, so a count of 2 requests proves that
// the third was never sent, and the "upload batch 2/3" prefix must not hide the retryable kind
// underneath.
TEST(HTTPClient, FailingBatchStopsTheUploadAndKeepsItsKind) {
  FakeHttpServer srv;
  srv.RespondSequence(
      "POST", "/up",
      {FakeResponse::Json(200, R"({"remoteRef":"r1"})"), FakeResponse::Text(503, "busy")});
  HTTPClient client(srv.Url() + "/up");
  auto r = client.Upload(Context::Background(), {"key", Announced(450)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "upload batch 2/3: upload status 503: busy");
  EXPECT_TRUE(IsRetryable(r.error()));
  EXPECT_EQ(srv.Count("/up"), 2);
}

TEST(HTTPClient, SendsPartsInOrderAndChecksReceiptsAgainstSentFiles) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("a.txt"), "alpha");
  testkit::WriteFile(dir.Join("sub/c.md"), "gamma");
  // The middle file has no local path, so it takes a place in the metadata but gets no file part
  // and no receipt index.
  std::vector<File> files = {
      {"deliverables/a.txt", dir.Join("a.txt"), "sha256:aa", 5, true},
      {"remote-only", "", "sha256:bb", 0, false},
      {"deliverables/c.md", dir.Join("sub/c.md"), "sha256:cc", 5, true},
  };
  FakeHttpServer srv;
  // Indexes count only the files that were sent: c.md is 1, not 2.
  srv.Respond("POST", "/up", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
                {"index":1,"path":"deliverables/c.md","status":"accepted"},
                {"index":0,"path":"deliverables/a.txt","status":"ACCEPTED"}]})"));
  HTTPClient client(srv.Url() + "/up");
  auto receipt = client.Upload(Context::Background(), {"k", files});
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
  ASSERT_TRUE(receipt->Files.has_value());
  // The receipt lists the files out of order and with mixed letter case; both are accepted, since
  // entries are matched by index.
  EXPECT_EQ(receipt->Files->size(), 2u);

  auto seen = srv.Last("/up");
  ASSERT_TRUE(seen.has_value());
  EXPECT_THAT(seen->Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  std::vector<std::string> names;
  // Name, file name and content are joined so that one comparison covers all three; form fields
  // have an empty file name.
  for (const auto& p : seen->Parts) names.push_back(p.Name + "|" + p.Filename + "|" + p.Content);
  // The order matters as well as the content: both fields come before the file parts. The file
  // name sent is the last component of the local path, so "sub/c.md" arrives as "c.md".
  EXPECT_THAT(names, ElementsAre("idempotencyKey||k", ::testing::StartsWith("filesMetadata||[{"),
                                 "files|a.txt|alpha", "files|c.md|gamma"));
  // Parts 0 and 1 are the form fields, so part 2 is the first file.
  EXPECT_EQ(seen->Parts[2].ContentType, "application/octet-stream");
  auto meta = json::ParseStrict(seen->Part("filesMetadata")->Content);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size(), 3u);
  // The empty localPath is left out, while a size of 0 is still written.
  EXPECT_EQ((*meta)[1],
            json::Value::parse(R"({"path":"remote-only","sha256":"sha256:bb","sizeBytes":0})"));

  // An empty request is sent too, with null metadata.
  srv.Respond("POST", "/up", FakeResponse::Json(200, R"({"remoteRef":"r"})"));
  ASSERT_TRUE(client.Upload(Context::Background(), {"k", {}}).has_value());
  EXPECT_EQ(srv.Last("/up")->Part("filesMetadata")->Content, "null");
  EXPECT_TRUE(srv.Last("/up")->Part("files") == nullptr);
}

// One file sent, one announced; each reply is judged on its own.
TEST(HTTPClient, ClassifiesEveryFailure) {
  // Both files have a local path, so a receipt that lists files must have two entries. Only a.txt
  // is required, which is why the same rejection passes for b.txt and fails for a.txt.
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("a.txt"), "alpha");
  testkit::WriteFile(dir.Join("b.txt"), "beta");
  const std::vector<File> files = {
      {"out/a.txt", dir.Join("a.txt"), "sha256:aa", 5, true},
      {"out/b.txt", dir.Join("b.txt"), "sha256:bb", 4, false},
  };
  // kRejected is final too; it is separate because its error must also carry a RejectedFilesError.
  enum Want { kOk, kRetryable, kFinal, kRejected };
  struct Case {
    std::string Name;
    FakeResponse Reply;
    Want Kind;
    std::string Text;
  } cases[] = {
      {"503", FakeResponse::Text(503, "try later"), kRetryable, "upload status 503: try later"},
      {"404 body cut", FakeResponse::Text(404, std::string(5000, 'x')), kRetryable,
       "upload status 404: " + std::string(4096, 'x')},
      {"413", FakeResponse::Text(413, ""), kRetryable, "upload status 413: "},
      {"success false",
       FakeResponse::Json(200, R"({"success":false,"code":"quota","message":"full"})"), kRetryable,
       "upload rejected by server code=quota: full"},
      {"success true", FakeResponse::Json(200, R"({"success":true,"remoteRef":"r"})"), kOk, ""},
      {"not json", FakeResponse::Text(200, "<html>"), kFinal, "decode upload receipt: "},
      {"no ref", FakeResponse::Json(200, R"({"files":null})"), kFinal,
       "upload receipt remoteRef is required"},
      {"empty list", FakeResponse::Json(200, R"({"remoteRef":"r","files":[]})"), kFinal,
       "upload receipt file count 0 does not match sent file count 2"},
      {"index range", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":0,"path":"out/a.txt","status":"ACCEPTED"},{"index":2,"path":"out/b.txt","status":"ACCEPTED"}]})"),
       kFinal, "upload receipt index 2 is out of range"},
      {"negative index", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":-1,"path":"out/a.txt","status":"ACCEPTED"},{"index":1,"path":"out/b.txt","status":"ACCEPTED"}]})"),
       kFinal, "upload receipt index -1 is out of range"},
      {"duplicate", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":0,"path":"out/a.txt","status":"ACCEPTED"},{"index":0,"path":"out/a.txt","status":"ACCEPTED"}]})"),
       kFinal, "upload receipt index 0 is duplicated"},
      {"path", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":0,"path":"out/A.txt","status":"ACCEPTED"},{"index":1,"path":"out/b.txt","status":"ACCEPTED"}]})"),
       kFinal,
       R"(upload receipt path "out/A.txt" does not match sent path "out/a.txt" at index 0)"},
      {"status", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":0,"path":"out/a.txt","status":"PENDING"},{"index":1,"path":"out/b.txt","status":"ACCEPTED"}]})"),
       kFinal, R"(upload receipt has unknown status "PENDING" for out/a.txt)"},
      {"optional rejected", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":0,"path":"out/a.txt","status":"accepted"},{"index":1,"path":"out/b.txt","status":"rejected","code":"x"}]})"),
       kOk, ""},
      {"required rejected", FakeResponse::Json(200, R"({"remoteRef":"r","files":[
         {"index":1,"path":"out/b.txt","status":"REJECTED","code":"dup"},{"index":0,"path":"out/a.txt","status":"Rejected","code":"too_large"}]})"),
       kRejected, "upload rejected required files: out/a.txt (too_large)"},
      // Past 1 MiB the reply is cut, so it no longer decodes.
      {"receipt over 1 MiB",
       FakeResponse::Json(200, R"({"remoteRef":"r","pad":")" + std::string(1 << 20, 'p') + "\"}"),
       kFinal, "decode upload receipt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new server for each case keeps an earlier reply from being served again.
    FakeHttpServer srv;
    srv.Respond("POST", "/up", c.Reply);
    auto r = HTTPClient(srv.Url() + "/up").Upload(Context::Background(), {"k", files});
    if (c.Kind == kOk) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Final errors are matched by their beginning only, because a decode error ends in the JSON
    // parser's own words.
    if (c.Kind == kFinal) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.Text));
    } else {
      EXPECT_EQ(r.error().Message(), c.Text);
    }
    // Both properties are checked for each failure, so a rejected required file must also be
    // non-retryable.
    EXPECT_EQ(IsRetryable(r.error()), c.Kind == kRetryable);
    EXPECT_EQ(r.error().As<RejectedFilesError>() != nullptr, c.Kind == kRejected);
  }
}

// The text shows path and code only. An empty code still leaves its parentheses, and the letter
// case of the status makes no difference.
TEST(HTTPClient, RejectedFilesErrorListsEachFile) {
  RejectedFilesError e({{0, "a.txt", "REJECTED", "too_large"}, {3, "b/c.md", "rejected", ""}});
  EXPECT_EQ(e.Message(), "upload rejected required files: a.txt (too_large), b/c.md ()");
}

TEST(HTTPClient, LocalFilesAreCheckedWithoutFollowingLinks) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("secret"), "outside");
  ASSERT_EQ(::symlink(dir.Join("secret").c_str(), dir.Join("link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a client that opened it
  // without care would hang here.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  testkit::MakeDirs(dir.Join("subdir"));
  FakeHttpServer srv;
  srv.Respond("POST", "/up", FakeResponse::Json(200, R"({"remoteRef":"r"})"));
  HTTPClient client(srv.Url() + "/up");
  // The message names the path on the server, not the local one, and the error is final because
  // repeating the request would meet the same file.
  for (std::string name : {"link", "fifo", "subdir"}) {
    auto r = client.Upload(Context::Background(),
                           {"k", {{"out/" + name, dir.Join(name), "", 1, false}}});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Message(), "upload file out/" + name + " is not a regular file");
    EXPECT_FALSE(IsRetryable(r.error()));
  }
  // Also when the link would only be in a later batch.
  std::vector<File> many(kBatchSize, File{"out/x", "", "", 0, false});
  // With 200 plain files before it, the link is the first file of batch 2. All files must
  // therefore be checked before batch 1 goes out, or the server would keep half an upload.
  many.push_back({"out/link", dir.Join("link"), "", 1, false});
  auto late = client.Upload(Context::Background(), {"k", many});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "upload file out/link is not a regular file");
  EXPECT_EQ(srv.Count("/up"), 0);  // nothing was sent

  // A file missing on disk fails the transfer while sending: retryable.
  auto missing =
      client.Upload(Context::Background(), {"k", {{"out/gone", dir.Join("gone"), "", 1, false}}});
  // An absent path passes the check made before sending, so the error comes from opening the file
  // while the body is produced. The transport may add its own words, hence the substring match.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsRetryable(missing.error()));
  EXPECT_THAT(missing.error().Message(), HasSubstr("open upload file: open " + dir.Join("gone")));
}

TEST(HTTPClient, EndpointSecretsNeverReachErrorTexts) {
  FakeHttpServer srv;
  // The reply echoes the whole request URL, as written and decoded.
  srv.Handle("POST", "/up", [](const FakeRequest& r) {
    // Param gives the decoded value, so the reply holds the token in two spellings and both have
    // to be replaced.
    return FakeResponse::Text(403,
                              "denied " + r.Path + "?" + r.Query + " token=" + r.Param("token"));
  });
  // The token contains an escaped slash, which makes its written form differ from its decoded one;
  // sig reads the same either way.
  const std::string query = "token=s3cr%2Fet+x&sig=abcdef";
  HTTPClient client(srv.Url() + "/up?" + query);
  auto r = client.Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "upload status 403: denied /up?token=[REDACTED]&sig=[REDACTED] token=[REDACTED]");

  // A transport failure names the endpoint without its query or user information.
  HTTPClient refused("http://user:pw@127.0.0.1:1/up?" + query);
  // Nothing is expected to listen on port 1, so the connection fails before any reply exists and
  // the error text comes from the transport.
  auto t = refused.Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(IsRetryable(t.error()));
  for (std::string secret : {"s3cr", "abcdef", "pw"})
    EXPECT_THAT(t.error().Message(), Not(HasSubstr(secret)));

  // An empty endpoint is reported before any connection is tried.
  EXPECT_EQ(HTTPClient("").Upload(Context::Background(), {"k", {}}).error().Message(),
            "upload endpoint is required");
}

TEST(HTTPClient, RedactsSecretsCrossingTheQuotedLimit) {
  FakeHttpServer srv;
  // The token starts 10 bytes before the 4096-byte cut.
  const std::string token = "tok" + std::string(40, 'Z');
  // The token has 43 characters and starts at offset 4086, so a cut at 4096 would leave its first
  // 10. Those no longer match the whole value, so the reply has to be redacted before it is cut.
  srv.Respond("POST", "/up", FakeResponse::Text(500, std::string(4086, '.') + token + "tail"));
  auto r = HTTPClient(srv.Url() + "/up?token=" + token).Upload(Context::Background(), {"k", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("tokZZ")));
  // The marker is 10 characters long and 4086 + 10 just reaches the limit; the test asks only for
  // its first eight.
  EXPECT_THAT(r.error().Message(), HasSubstr(std::string(4086, '.') + "[REDACTE"));
  // User name and password are replaced as one piece, while the "@" and the host stay readable.
  EXPECT_EQ(RedactEchoedURL("a u:p@h b", "http://u:p@h/x"), "a [REDACTED]@h b");
  // A one-letter value does not eat into the markers of longer ones.
  EXPECT_EQ(RedactEchoedURL("t=long&e=E", "http://h/?t=long&e=E"), "t=[REDACTED]&e=[REDACTED]");
}

// The endpoint has no server behind it, so the success below also shows that Verify needs no
// connection.
TEST(HTTPClient, VerifyNeedsARemoteRef) {
  HTTPClient c("http://127.0.0.1:1/up");
  EXPECT_EQ(c.Verify(Context::Background(), {}).error().Message(),
            "upload receipt remoteRef is required");
  // A reference alone is enough; missing file receipts do not matter to Verify.
  EXPECT_TRUE(c.Verify(Context::Background(), {"r", std::nullopt}).has_value());
}

}  // namespace
}  // namespace qv::record::upload
