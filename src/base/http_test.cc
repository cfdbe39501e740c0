/*
 * Exercises the URL helpers, the header map, `Do` and `ParseRetryAfter`, mostly through tables of
 * cases. Client tests build a request with `Get`, change a few fields, send it through `Do` to a
 * `FakeHttpServer` on the local machine, then check both the returned response and what the server
 * recorded. Where a request must not go out, the proof is the server's count for that path staying
 * unchanged. Two helpers supply failures on demand: `StalledBody` for an answer that stops midway,
 * `RefusingPort` for a refused connection. Many URLs carry the word "secret" so that the tests can
 * check that error messages leave it out.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::base::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;
namespace stdfs = std::filesystem;

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the six X's in place, so the template has to be a writable string, and the
  // same string then holds the real path.
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "qv-http-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec, where the other overload would
    // throw out of a destructor.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  // Creates or overwrites the file and returns its full path. The temporary stream is destroyed at
  // the end of its statement, so the content is flushed and the file closed before a test hands
  // the path to the client.
  std::string File(std::string_view name, std::string_view content = {}) const {
    std::string p = path_ + "/" + std::string(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Names a file without creating it, for inputs that must be missing and for targets whose
  // creation is itself under test.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a test that expects an empty file has
// to check separately that it exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets the URL alone and leaves the other fields at their defaults, which send a GET. Tests for
// other methods set Method afterwards.
Request Get(std::string url) {
  Request r;
  r.Url = std::move(url);
  return r;
}

// ---- URL helpers ----

TEST(RedactURL, DropsQueryFragmentAndUserInfo) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"https://example.com/a/b?token=secret", "https://example.com/a/b"},
      {"https://example.com/a#frag", "https://example.com/a"},
      {"https://user:pw@example.com:8443/x?t=1#f", "https://example.com:8443/x"},
      {"http://tok@127.0.0.1", "http://127.0.0.1"},
      {"https://a@b@example.com/p@q", "https://example.com/p@q"},  // last "@" of the authority
      {"https://example.com/p?next=http://u:p@x/", "https://example.com/p"},
      {"wss://h/ws/executor?executorId=1&token=abc", "wss://h/ws/executor"},
      {"//user:pw@host/p?q", "//host/p"},
      {"/relative/path?token=x", "/relative/path"},
      {"not a url ?token=x", "not a url "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.In), c.Want) << c.In;
}

TEST(ParseURL, SplitsAndRestoresStandardForm) {
  struct Case {
    std::string In;
    URL Want;
    std::string Back;  // String(); empty means same as in
  } cases[] = {
      {"https://example.com/path?a=1&b=2#top",
       {"https", "", "example.com", "", "/path", "a=1&b=2", "top"},
       ""},
      {"HTTP://u:p@Host:8080", {"http", "u:p", "Host", "8080", "", "", ""}, "http://u:p@Host:8080"},
      {"wss://[::1]:9000/ws/executor", {"wss", "", "::1", "9000", "/ws/executor", "", ""}, ""},
      {"file:///tmp/pkg.zip", {"file", "", "", "", "/tmp/pkg.zip", "", ""}, ""},
      {"http://h:/x", {"http", "", "h", "", "/x", "", ""}, "http://h/x"},
      {"/only/path?q", {"", "", "", "", "/only/path", "q", ""}, ""},
      {"mailto:someone", {"mailto", "", "", "", "someone", "", ""}, ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.In);
    // Has to be an ASSERT, since the lines after it dereference u.
    ASSERT_TRUE(u.has_value()) << c.In << ": " << u.error().Message();
    EXPECT_EQ(*u, c.Want) << c.In;
    EXPECT_EQ(u->String(), c.Back.empty() ? c.In : c.Back);
  }
}

TEST(ParseURL, HostPortAndEffectivePort) {
  // HostPort repeats a port only if the URL names one, while EffectivePort falls back to the
  // scheme's default: 80 for http and ws, 443 for https and wss. A scheme without a known default,
  // such as ftp, gives 0.
  struct Case {
    std::string In, HostPort;
    int Port;
  } cases[] = {
      {"http://h/x", "h", 80},           {"ws://h", "h", 80},
      {"https://h", "h", 443},           {"wss://h:8443", "h:8443", 8443},
      {"http://[::1]:1/", "[::1]:1", 1}, {"ftp://h", "h", 0},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.In);
    ASSERT_TRUE(u.has_value()) << c.In;
    EXPECT_EQ(u->HostPort(), c.HostPort) << c.In;
    EXPECT_EQ(u->EffectivePort(), c.Port) << c.In;
  }
}

TEST(ParseURL, RejectsMalformedWithoutLeakingQuery) {
  // An empty Why marks an input that must parse. "a:b/c" is accepted because "a" is a valid
  // scheme, while "1a:b" is not, since a scheme cannot start with a digit; its colon then sits in
  // the first path segment.
  struct Case {
    std::string In, Why;
  } cases[] = {
      {"://host/x?token=secret", "missing protocol scheme"},
      {"http://host:port/x?token=secret", "invalid port \":port\" after host"},
      {"http://host:99999?token=secret", "invalid port"},
      {"http://ho st/?token=secret", "invalid character \" \" in host name"},
      {"http://host/x\n?token=secret", "invalid control character in URL"},
      {"a:b/c", ""},  // a scheme: accepted
      {"1a:b?token=secret", "first path segment in URL cannot contain colon"},
      {"http://[::1/x?token=secret", "missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.In);
    if (c.Why.empty()) {
      EXPECT_TRUE(u.has_value()) << c.In;
      // A parsed URL holds no error, so the message checks below must be skipped for it.
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.In;
    EXPECT_THAT(u.error().Message(), HasSubstr(c.Why)) << c.In;
    // The rejected inputs all carry token=secret, so a message that quoted its whole input would
    // fail here.
    EXPECT_THAT(u.error().Message(), Not(HasSubstr("secret"))) << c.In;
  }
}

TEST(Escape, QueryPathAndEncodedValues) {
  // The two escapes differ on the space ("+" in a query, "%20" in a path) and on "$&+:=@", which a
  // path keeps as they are. PathEscape also encodes "/", so it suits a single segment, not a whole
  // path. Bytes outside ASCII are escaped one at a time, so a two-byte UTF-8 character becomes two
  // escapes.
  struct Case {
    std::string In, Query, Path;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {",;", "%2C%3B", "%2C%3B"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.In), c.Query) << c.In;
    EXPECT_EQ(PathEscape(c.In), c.Path) << c.In;
  }
  EXPECT_EQ(EncodeQuery({}), "");
  // Keys come out sorted, but values under the same key keep the order they were given: a=2 was
  // listed before a=1 and stays first.
  EXPECT_EQ(EncodeQuery({{"token", "a b+c"}, {"executorId", "7"}, {"a", "2"}, {"a", "1"}}),
            "a=2&a=1&executorId=7&token=a+b%2Bc");
}

// A peer's path may only choose the path: every way of naming another origin is refused.
TEST(URLOnOrigin, KeepsTheBaseOriginOrRefuses) {
  struct Case {
    std::string Base, Path, Want;  // want empty: refused
  } cases[] = {
      {"http://127.0.0.1:8080", "/api/artifacts/7", "http://127.0.0.1:8080/api/artifacts/7"},
      {"https://srv.example/", "/a/b?x=1", "https://srv.example/a/b?x=1"},
      {"http://[::1]:9", "/p", "http://[::1]:9/p"},
      {"http://127.0.0.1:8080", "@127.0.0.2:9/steal", ""},
      {"http://127.0.0.1:8080", "/x@127.0.0.2/steal", ""},
      {"http://127.0.0.1:8080", "http://evil/x", ""},
      {"http://127.0.0.1:8080", "//evil/x", ""},
      {"http://127.0.0.1:8080", "\\\\evil\\x", ""},
      {"http://127.0.0.1:8080", "/\\evil/x", ""},
      {"http://127.0.0.1:8080", "/x\r\nHost: evil", ""},
      {"http://127.0.0.1:8080", std::string("/x\0y", 4), ""},
      {"http://127.0.0.1:8080", "/x\x7f", ""},
      {"http://127.0.0.1:8080", ":9/x", ""},
      {"http://127.0.0.1:8080", "", ""},
      {"", "/x", ""},
      {"/relative", "/x", ""},
  };
  for (const auto& c : cases) {
    auto got = URLOnOrigin(c.Base, c.Path);
    if (c.Want.empty()) {
      // The message is evaluated only if the assertion fails, which is just when got holds a
      // value, so the dereference is valid.
      ASSERT_FALSE(got.has_value()) << c.Path << " gave " << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.Path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want);
  }
  auto refused = URLOnOrigin("http://u:secret@h:1", "@evil/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), R"(path "@evil/x" does not stay on http://h:1)");
}

TEST(Headers, CaseInsensitiveMultiValued) {
  // Adding under a name that differs only in case appends to the same header and replaces nothing.
  // Get returns the first value added, Values returns them all in order, and an absent name gives
  // no value instead of an empty string.
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("content-type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(h.Get("X-Missing").has_value());
}

// ---- The fake server itself (other packages' tests rely on its routing and scripts) ----

TEST(FakeHttpServer, RoutesSequencesAndRecords) {
  FakeHttpServer srv;
  // Three answers are scripted but four requests follow. The last answer repeats once the script
  // runs out, hence 503, 503, 200, 200.
  srv.RespondSequence("POST", "/retry",
                      {FakeResponse::Text(503, "busy"), FakeResponse::Text(503, "busy"),
                       FakeResponse::Text(200, "ok")});
  // An empty method matches whatever method the request uses. The exact route registered below
  // wins over this prefix although it comes later.
  srv.HandlePrefix("", "/files/", [](const FakeRequest& r) {
    return FakeResponse::Text(200, "prefix " + r.Path);
  });
  srv.Respond("GET", "/files/exact", FakeResponse::Text(200, "exact"));
  auto ctx = Context::Background();

  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    Request r = Get(srv.Url() + "/retry");
    r.Method = "POST";
    auto resp = Do(ctx, r);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    statuses.push_back(resp->Status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  EXPECT_EQ(srv.Count("/retry"), 4);

  EXPECT_EQ(Do(ctx, Get(srv.Url() + "/files/exact"))->Body, "exact");
  EXPECT_EQ(Do(ctx, Get(srv.Url() + "/files/a/b?x=1&y=two%20words"))->Body, "prefix /files/a/b");
  EXPECT_EQ(Do(ctx, Get(srv.Url() + "/nowhere"))->Status, 404);

  // Requests are recorded under the path without its query. Query keeps the raw text, while Param
  // returns the decoded value, so "two%20words" becomes "two words".
  auto last = srv.Last("/files/a/b");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Query, "x=1&y=two%20words");
  EXPECT_EQ(last->Param("y"), "two words");
}

// ---- Client ----

TEST(Do, GetAndPostInMemory) {
  FakeHttpServer srv;
  srv.Handle("", "/echo", [](const FakeRequest& r) {
    FakeResponse resp = FakeResponse::Json(201, "{\"got\":\"" + r.Body + "\"}");
    // This replaces the whole header list, and the check below still sees application/json, so the
    // content type from Json() does not depend on that list.
    resp.Headers = {{"X-Multi", "1"}, {"X-Multi", "2"}, {"X-Method", r.Method}};
    return resp;
  });
  auto ctx = Context::Background();

  auto got = Do(ctx, Get(srv.Url() + "/echo"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, 201);
  EXPECT_EQ(got->Headers.Get("x-method"), "GET");
  EXPECT_EQ(got->Headers.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got->Headers.Get("Content-Type"), "application/json");

  Request post = Get(srv.Url() + "/echo?token=abc");
  post.Method = "POST";
  post.Headers = {{"Content-Type", "application/json"}, {"X-Api", "k"}};
  post.Body = BytesBody{"payload"};
  auto posted = Do(ctx, post);
  ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  EXPECT_EQ(posted->Body, "{\"got\":\"payload\"}");
  EXPECT_EQ(posted->BodyBytes, static_cast<int64_t>(posted->Body.size()));
  // The token in the request URL is gone from EffectiveUrl, so a caller cannot get the query back
  // from it.
  EXPECT_EQ(posted->EffectiveUrl, srv.Url() + "/echo");
  auto seen = srv.Last("/echo");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Method, "POST");
  EXPECT_EQ(seen->Header("content-type"), "application/json");
  EXPECT_EQ(seen->Header("X-Api"), "k");
  // An "Expect: 100-continue" header would make the client wait for an interim answer before
  // sending the body.
  EXPECT_EQ(seen->Header("Expect"), "");

  // A bodiless POST still says Content-Length: 0, and other methods go out as named.
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    Request r = Get(srv.Url() + "/echo");
    r.Method = method;
    auto resp = Do(ctx, r);
    ASSERT_TRUE(resp.has_value()) << method << ": " << resp.error().Message();
    EXPECT_EQ(resp->Headers.Get("X-Method"), method);
  }
  // The last request recorded is the DELETE from the loop, which had no body.
  EXPECT_EQ(srv.Last("/echo")->Body, "");
}

TEST(Do, StreamsBodyFromFile) {
  FakeHttpServer srv;
  srv.Handle("PUT", "/upload", [](const FakeRequest& r) {
    return FakeResponse::Text(200, std::to_string(r.Body.size()));
  });
  TempDir dir;
  // 300 KiB, filled with a pattern that runs through all 256 byte values before it repeats, since
  // 7 is odd. A piece that is lost or shifted therefore shows up in the comparison, unless the
  // shift is a multiple of 256.
  std::string content(300 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Request r = Get(srv.Url() + "/upload");
  r.Method = "PUT";
  r.Body = FileBody{dir.File("body.bin", content)};
  auto resp = Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Body, std::to_string(content.size()));
  EXPECT_EQ(srv.Last("/upload")->Body, content);
  // A file's size is known before sending, so its body goes out with a length, unlike the chunked
  // StreamBody.
  EXPECT_EQ(srv.Last("/upload")->Header("Content-Length"), std::to_string(content.size()));

  // A missing body file fails before anything is sent.
  r.Body = FileBody{dir.Path("missing.bin")};
  auto missing = Do(Context::Background(), r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("missing.bin"));
  // Still the one upload from above: the failed request did not reach the server.
  EXPECT_EQ(srv.Count("/upload"), 1);
}

TEST(Do, MultipartFieldsAndFilesInOrder) {
  FakeHttpServer srv;
  srv.Respond("POST", "/form", FakeResponse::Text(200, "ok"));
  TempDir dir;
  // The content holds a line that starts like a multipart delimiter. It has to arrive unchanged,
  // so only the full boundary string may end a part.
  std::string file_path = dir.File("report.txt", "file bytes\r\n--not-a-boundary\r\n");
  Request r = Get(srv.Url() + "/form");
  r.Method = "POST";
  r.Body = MultipartBody{{
      FormPart::Field("idempotencyKey", "key-1"),
      FormPart::File("files", file_path, "report.txt", "text/plain"),
      FormPart::Bytes("checkpoint", std::string("\x00\x01\x02", 3), "checkpoint.tar.gz"),
  }};
  auto resp = Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->Status, 200);

  auto seen = srv.Last("/form");
  ASSERT_TRUE(seen.has_value());
  EXPECT_THAT(seen->Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  ASSERT_EQ(seen->Parts.size(), 3u);
  EXPECT_EQ(seen->Parts[0].Name, "idempotencyKey");
  // A plain field has no filename, which is how the receiver tells it from a file.
  EXPECT_EQ(seen->Parts[0].Filename, "");
  EXPECT_EQ(seen->Parts[0].Content, "key-1");
  EXPECT_EQ(seen->Parts[1].Name, "files");
  EXPECT_EQ(seen->Parts[1].Filename, "report.txt");
  EXPECT_EQ(seen->Parts[1].ContentType, "text/plain");
  EXPECT_EQ(seen->Parts[1].Content, "file bytes\r\n--not-a-boundary\r\n");
  EXPECT_EQ(seen->Parts[2].Filename, "checkpoint.tar.gz");
  // No type was given for this part, so it falls back to application/octet-stream.
  EXPECT_EQ(seen->Parts[2].ContentType, "application/octet-stream");
  // The length is explicit because the first byte is NUL: without it the expected string would be
  // empty.
  EXPECT_EQ(seen->Parts[2].Content, std::string("\x00\x01\x02", 3));

  // An unreadable file part fails the request before it is sent.
  r.Body = MultipartBody{{FormPart::File("files", dir.Path("gone.txt"), "gone.txt")}};
  auto gone = Do(Context::Background(), r);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(), HasSubstr("gone.txt"));
  EXPECT_EQ(srv.Count("/form"), 1);
}

TEST(Do, StreamBodyIsSentChunkedAndItsErrorAbortsTheRequest) {
  FakeHttpServer srv;
  srv.Handle("POST", "/stream", [](const FakeRequest& r) {
    return FakeResponse::Text(200, std::to_string(r.Body.size()));
  });
  // A body far larger than any single read, produced in uneven pieces.
  const std::string content = [] {
    std::string c(1 << 20, '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 13);
    return c;
  }();
  // The reader below captures offset by reference and advances it on each call, so this StreamBody
  // can be sent once only. A second send would begin at the end of the content.
  size_t offset = 0;
  Request r = Get(srv.Url() + "/stream");
  r.Method = "POST";
  r.Body = StreamBody{[&](std::span<char> buf) -> Result<size_t> {
    // Hands out at most 7777 bytes per call. With a buffer of at least that size, the 1,048,576
    // bytes take 134 full pieces and one of 6,458. After that nothing is left, n is 0, and
    // returning 0 marks the end of the body.
    size_t n = std::min({buf.size(), content.size() - offset, size_t{7777}});
    std::copy_n(content.data() + offset, n, buf.data());
    offset += n;
    return n;
  }};
  auto resp = Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Body, std::to_string(content.size()));
  EXPECT_EQ(srv.Last("/stream")->Body, content);
  // The total length is unknown when the headers go out, so the body cannot be announced with a
  // Content-Length.
  EXPECT_THAT(srv.Last("/stream")->Header("Transfer-Encoding"), HasSubstr("chunked"));

  // The reader's error ends the request and is its cause.
  static constexpr Sentinel kBroken{"reader broke"};
  int calls = 0;
  r.Url = srv.Url() + "/stream?token=secret";
  r.Body = StreamBody{[&](std::span<char> buf) -> Result<size_t> {
    // Three calls deliver 100 bytes each and the fourth fails, which is why the count below must
    // be exactly 4.
    if (++calls > 3) return Fail(kBroken);
    std::fill_n(buf.data(), 100, 'x');
    return size_t{100};
  }};
  auto broken = Do(Context::Background(), r);
  ASSERT_FALSE(broken.has_value());
  // Is has to find the reader's own sentinel in the returned error, so a caller can tell its own
  // failure from a network one.
  EXPECT_TRUE(broken.error().Is(kBroken)) << broken.error().Message();
  EXPECT_THAT(broken.error().Message(), Not(HasSubstr("secret")));
  EXPECT_EQ(calls, 4);  // never called again after the error
}

TEST(Do, ErrorBodyLimitAppliesOutside2xxOnly) {
  FakeHttpServer srv;
  srv.Respond("GET", "/fail", FakeResponse::Text(500, std::string(5000, 'e')));
  srv.Respond("GET", "/ok", FakeResponse::Text(200, std::string(5000, 'o')));
  Request r = Get(srv.Url() + "/fail");
  // Both limits are set at once to show which one applies. The 500 answer is cut at 100 bytes and
  // the 200 answer at 4500, though each body has 5000.
  r.MaxResponseBytes = 4500;
  r.MaxErrorResponseBytes = 100;
  r.TruncateResponse = true;
  auto fail = Do(Context::Background(), r);
  ASSERT_TRUE(fail.has_value()) << fail.error().Message();
  EXPECT_EQ(fail->Body, std::string(100, 'e'));
  r.Url = srv.Url() + "/ok";
  auto ok = Do(Context::Background(), r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Body, std::string(4500, 'o'));

  // Without TruncateResponse a 2xx body over its limit still fails, while an error page is cut
  // and its status kept (a download's 403 must still be recognised behind a large page).
  r.TruncateResponse = false;
  // MaxErrorResponseBytes stays at 100 from above, so only the limit for successful answers
  // changes here.
  r.MaxResponseBytes = 10;
  EXPECT_FALSE(Do(Context::Background(), r).has_value());
  r.Url = srv.Url() + "/fail";
  auto cut = Do(Context::Background(), r);
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(cut->Status, 500);
  EXPECT_EQ(cut->Body, std::string(100, 'e'));
  EXPECT_TRUE(cut->Truncated);
}

TEST(Do, ResponseToFile) {
  FakeHttpServer srv;
  srv.Respond("GET", "/pkg", FakeResponse::Text(200, "zip-bytes"));
  srv.Respond("GET", "/empty", FakeResponse::Text(200, ""));
  srv.Respond("GET", "/denied", FakeResponse::Text(403, "expired"));
  TempDir dir;
  auto ctx = Context::Background();

  Request r = Get(srv.Url() + "/pkg");
  // The old content is longer than the nine new bytes, so a file that was not truncated first
  // would keep a visible tail.
  r.ResponseFile = dir.File("out.zip", "old content that is longer");
  auto ok = Do(ctx, r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // A body written to a file is not kept in memory as well; BodyBytes still counts it.
  EXPECT_EQ(ok->Body, "");
  EXPECT_EQ(ok->BodyBytes, 9);
  EXPECT_EQ(ReadAll(r.ResponseFile), "zip-bytes");

  r.Url = srv.Url() + "/empty";
  r.ResponseFile = dir.Path("empty.zip");
  ASSERT_TRUE(Do(ctx, r).has_value());
  // No body bytes arrive here, so a client that opened the target only on its first chunk would
  // leave no file. The check comes before ReadAll because a missing file also reads as empty.
  EXPECT_TRUE(stdfs::exists(r.ResponseFile));
  EXPECT_EQ(ReadAll(r.ResponseFile), "");

  // An error answer never lands in the target file.
  r.Url = srv.Url() + "/denied";
  r.ResponseFile = dir.Path("denied.zip");
  auto denied = Do(ctx, r);
  ASSERT_TRUE(denied.has_value()) << denied.error().Message();
  EXPECT_EQ(denied->Status, 403);
  EXPECT_EQ(denied->Body, "expired");
  EXPECT_FALSE(stdfs::exists(r.ResponseFile));

  // A target that cannot be created is an error naming it.
  r.Url = srv.Url() + "/pkg";
  r.ResponseFile = dir.Path("no-such-dir/out.zip");
  auto bad = Do(ctx, r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("no-such-dir/out.zip"));
}

TEST(Do, ResponseSinkTakesSuccessBodiesOnly) {
  FakeHttpServer srv;
  std::string big(300000, 'z');
  srv.Respond("GET", "/pkg", FakeResponse::Text(200, big));
  srv.Respond("GET", "/denied", FakeResponse::Text(503, "busy"));
  auto ctx = Context::Background();

  std::string got;
  int calls = 0;
  Request r = Get(srv.Url() + "/pkg");
  // The body may arrive in several pieces, so the sink appends and the test compares the joined
  // result.
  r.ResponseSink = [&](std::string_view chunk) -> Status {
    got.append(chunk);
    ++calls;
    return Ok();
  };
  auto ok = Do(ctx, r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(got, big);
  EXPECT_EQ(ok->Body, "");
  EXPECT_EQ(ok->BodyBytes, 300000);

  // The limit applies before the sink sees anything.
  got.clear();
  // Of the 300000 bytes the sink must get exactly the first 1001, so a chunk that crosses the
  // limit has to be cut before it is passed on.
  r.MaxResponseBytes = 1001;
  r.TruncateResponse = true;
  ok = Do(ctx, r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(got.size(), 1001u);
  EXPECT_TRUE(ok->Truncated);

  // An error answer stays in the body.
  got.clear();
  r.Url = srv.Url() + "/denied";
  ok = Do(ctx, r);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Body, "busy");
  EXPECT_EQ(got, "");

  // A sink failure stops the transfer and is the result.
  r.Url = srv.Url() + "/pkg";
  // Zero lifts the limit. If it meant "no bytes", truncation, which is still on, would end the
  // body before the sink could fail.
  r.MaxResponseBytes = 0;
  r.ResponseSink = [](std::string_view) -> Status { return Fail(Error::New("disk full")); };
  auto bad = Do(ctx, r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("disk full"));
}

TEST(Do, Redirects) {
  FakeHttpServer srv;
  srv.Respond("GET", "/old", FakeResponse::Redirect(302, "/new?sig=secret"));
  srv.Respond("GET", "/new", FakeResponse::Text(200, "moved here"));
  srv.Respond("GET", "/loop", FakeResponse::Redirect(302, "/loop"));
  auto ctx = Context::Background();

  auto followed = Do(ctx, Get(srv.Url() + "/old"));
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "moved here");
  // EffectiveUrl is the address after the redirect, again without its query, so the sig value from
  // Location does not appear.
  EXPECT_EQ(followed->EffectiveUrl, srv.Url() + "/new");
  EXPECT_FALSE(followed->Headers.Has("Location"));  // headers are the final answer's

  Request no_follow = Get(srv.Url() + "/old");
  no_follow.FollowRedirects = false;
  auto raw = Do(ctx, no_follow);
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->Status, 302);
  EXPECT_EQ(raw->Headers.Get("Location"), "/new?sig=secret");
  // The one hit is from the request that followed the redirect; the second request stopped at the
  // 302.
  EXPECT_EQ(srv.Count("/new"), 1);

  Request loop = Get(srv.Url() + "/loop");
  loop.MaxRedirects = 3;
  auto looped = Do(ctx, loop);
  ASSERT_FALSE(looped.has_value());
  EXPECT_TRUE(IsTransportError(looped.error()));
  // Three redirects are allowed on top of the first request, so the server sees 1 + 3 = 4 requests
  // before the client gives up.
  EXPECT_EQ(srv.Count("/loop"), 4);
}

TEST(Do, ResponseSizeLimit) {
  FakeHttpServer srv;
  srv.Respond("GET", "/big", FakeResponse::Text(200, std::string(10000, 'b')));
  srv.Respond("GET", "/exact", FakeResponse::Text(200, "0123456789"));
  TempDir dir;
  auto ctx = Context::Background();

  Request r = Get(srv.Url() + "/big?token=secret");
  r.MaxResponseBytes = 100;
  auto over = Do(ctx, r);
  ASSERT_FALSE(over.has_value());
  // The error has its own type, so callers can recognise an oversized body without reading the
  // message.
  EXPECT_NE(over.error().As<ResponseTooLargeError>(), nullptr);
  EXPECT_THAT(over.error().Message(), HasSubstr("response body exceeds 100 bytes"));
  EXPECT_THAT(over.error().Message(), Not(HasSubstr("secret")));

  // Streaming to a file, the partial file is removed.
  r.ResponseFile = dir.Path("partial");
  ASSERT_FALSE(Do(ctx, r).has_value());
  EXPECT_FALSE(stdfs::exists(r.ResponseFile));

  // Truncation keeps the first bytes and succeeds.
  r.ResponseFile.clear();
  // The target file was cleared just above, so the truncated bytes come back in Body.
  r.TruncateResponse = true;
  auto cut = Do(ctx, r);
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(cut->Body, std::string(100, 'b'));
  EXPECT_TRUE(cut->Truncated);

  // A body of exactly the limit is complete either way.
  for (bool truncate : {false, true}) {
    // Ten bytes against a limit of ten: only a body that goes past the limit counts as too large
    // or truncated.
    Request exact = Get(srv.Url() + "/exact");
    exact.MaxResponseBytes = 10;
    exact.TruncateResponse = truncate;
    auto resp = Do(ctx, exact);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->Body, "0123456789");
    EXPECT_FALSE(resp->Truncated);
  }
}

// The server answers with headers and a first byte, then stalls far longer than any limit
// below; only the client's own limits can end these requests in time.
class StalledBody : public ::testing::Test {
 protected:
  StalledBody() {
    srv_.Handle("GET", "/slow", [this](const FakeRequest&) {
      // A promise can be set only once, and a second set_value would throw. Each test on this
      // fixture may therefore let just one request reach the server.
      arrived_.set_value();
      return FakeResponse::Stalled("a", std::chrono::seconds(60));
    });
  }
  std::string Url() const { return srv_.Url() + "/slow?token=secret"; }
  // Declared before srv_ and so destroyed after it, because the server's handler sets this
  // promise.
  std::promise<void> arrived_;
  FakeHttpServer srv_;
};

TEST_F(StalledBody, RequestTimeoutCoversBody) {
  Request r = Get(Url());
  // The headers and the first byte arrive at once, so a timeout that covered only the connection
  // or the headers would not end this request.
  r.Timeout = std::chrono::milliseconds(200);
  auto resp = Do(Context::Background(), r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kErrDeadlineExceeded)) << resp.error().Message();
  const auto* te = resp.error().As<TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->TimedOut());
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret")));
}

TEST_F(StalledBody, ContextDeadlineCoversBody) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto resp = Do(ctx, Get(Url()));
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kErrDeadlineExceeded)) << resp.error().Message();
  // Both this and the request's own Timeout match kErrDeadlineExceeded, but only the latter is a
  // TransportError. Callers can use that to tell their own deadline from a slow server.
  EXPECT_FALSE(IsTransportError(resp.error()));
  EXPECT_THAT(resp.error().Message(), HasSubstr("context deadline exceeded"));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret")));
}

TEST_F(StalledBody, CancelStopsTransfer) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling waits until the handler has the request, so the test interrupts a transfer in
  // progress and not one that has yet to start. That also makes the count of 1 at the end
  // reliable.
  auto arrived = arrived_.get_future();
  std::jthread canceller([&, c = cancel] {
    arrived.wait();
    c();
  });
  auto resp = Do(ctx, Get(Url()));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kErrCanceled)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), fmt::format("GET \"{}/slow\": context canceled", srv_.Url()));

  // An ended context sends nothing at all.
  auto again = Do(ctx, Get(Url()));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrCanceled));
  EXPECT_EQ(srv_.Count("/slow"), 1);
}

TEST_F(StalledBody, HeadersOnlyReturnsBeforeTheBody) {
  Request r = Get(Url());
  // No timeout is set, so a client that waited for the body would hang here for the length of the
  // stall.
  r.HeadersOnly = true;
  auto resp = Do(Context::Background(), r);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "");
}

TEST_F(StalledBody, ADeclaredLengthOverTheLimitFailsBeforeTheBody) {
  Request r = Get(Url());
  r.MaxResponseBytes = 1;  // the answer declares 2 bytes and sends 1 before it stalls
  // A bound for the failing case only. The single byte sent fits the limit of 1, so a client that
  // ignored the declared length would wait and end with a timeout in place of
  // ResponseTooLargeError.
  r.Timeout = std::chrono::seconds(30);
  auto resp = Do(Context::Background(), r);
  ASSERT_FALSE(resp.has_value());
  const auto* too_large = resp.error().As<ResponseTooLargeError>();
  ASSERT_NE(too_large, nullptr) << resp.error().Message();
  EXPECT_EQ(too_large->Limit(), 1);
}

TEST(Do, HeadersOnlyStopsAtTheFinalAnswer) {
  FakeHttpServer srv;
  srv.Respond("GET", "/old", FakeResponse::Redirect(302, "/new"));
  srv.Respond("GET", "/new", FakeResponse::Text(404, "gone"));
  auto ctx = Context::Background();

  Request followed = Get(srv.Url() + "/old");
  // The headers of the 302 must not end the request while redirects are followed; the answer
  // returned is the 404 behind it.
  followed.HeadersOnly = true;
  auto resp = Do(ctx, followed);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 404);
  EXPECT_EQ(resp->Body, "");

  // The copy keeps HeadersOnly, so with redirects off the 302 itself is now the final answer.
  Request raw = followed;
  raw.FollowRedirects = false;
  auto redirect = Do(ctx, raw);
  ASSERT_TRUE(redirect.has_value()) << redirect.error().Message();
  EXPECT_EQ(redirect->Status, 302);
  EXPECT_EQ(redirect->Headers.Get("Location"), "/new");
  EXPECT_EQ(srv.Count("/new"), 1);
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(302), "Found");
  EXPECT_EQ(StatusText(404), "Not Found");
  // A code without a standard phrase gives an empty string, not an error.
  EXPECT_EQ(StatusText(599), "");
}

// A bound but not listening socket: connecting to it is refused, and nobody else can take the
// port while it is held.
class RefusingPort {
 public:
  // The port in addr is zero, so bind lets the system pick a free one and getsockname reads back
  // which it was. If a call fails, port_ stays 0, which the test checks before using it.
  RefusingPort() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  int Port() const { return port_; }

 private:
  // Keeps the socket open, and with it the port reserved, for as long as the object lives.
  base::UniqueFd fd_;
  int port_ = 0;
};

TEST(ParseRetryAfterTest, SecondsAndDates) {
  using namespace std::chrono_literals;
  TimePoint now = TimePoint(std::chrono::seconds(784111717));  // Sun, 06 Nov 1994 08:48:37 GMT
  EXPECT_EQ(ParseRetryAfter(" 30 ", now), 30s);
  EXPECT_EQ(ParseRetryAfter("+30", now), 30s);
  EXPECT_EQ(ParseRetryAfter("", now), 0s);
  EXPECT_EQ(ParseRetryAfter("-1", now), 0s);
  // Too large for a 64-bit integer, so it is not read as a number. It then fails as a date too,
  // and the result is no wait at all.
  EXPECT_EQ(ParseRetryAfter("99999999999999999999", now), 0s);
  // Fits in 64 bits but exceeds 9223372036, the most seconds SecondsOrMax converts, so the wait is
  // capped at the maximum instead of overflowing.
  EXPECT_EQ(ParseRetryAfter("9223372036854775807", now), Duration::max());
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), 60s);
  EXPECT_EQ(ParseRetryAfter("Sunday, 06-Nov-94 08:49:37 GMT", now), 60s);
  // asctime pads a one-digit day with a space, hence the two spaces before the 6.
  EXPECT_EQ(ParseRetryAfter("Sun Nov  6 08:49:37 1994", now), 60s);
  // A date equal to now gives zero, as a date in the past does.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:48:37 GMT", now), 0s);
  // The first form matches up to "GMT", but a date counts only if nothing follows it.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT trailing", now), 0s);
  EXPECT_EQ(ParseRetryAfter("tomorrow", now), 0s);
}

TEST(Do, ConnectionRefusedHidesCredentials) {
  RefusingPort closed;
  ASSERT_NE(closed.Port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(closed.Port());
  // The first URL hides its secret in the query, the second in the user info and the fragment.
  // Both must be shown in the message as the same bare address.
  for (std::string url :
       {"http://" + host + "/pkg?token=secret", "http://user:secret@" + host + "/pkg#secret"}) {
    auto resp = Do(Context::Background(), Get(url));
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_TRUE(IsTransportError(resp.error()));
    EXPECT_FALSE(resp.error().Is(kErrDeadlineExceeded));
    const std::string& msg = resp.error().Message();
    EXPECT_THAT(msg, HasSubstr("GET \"http://" + host + "/pkg\": "));
    EXPECT_THAT(msg, HasSubstr("connect"));
    EXPECT_THAT(msg, Not(HasSubstr("secret")));
    EXPECT_THAT(msg, Not(HasSubstr("token")));
  }
}

TEST(Do, RejectsBadRequests) {
  FakeHttpServer srv;
  srv.Respond("", "/x", FakeResponse::Text(200, "ok"));
  // The CR LF in the first case would end the header and start a second one if it were sent as
  // given. The two URL cases must still name the bad URL in the error, but without its query.
  struct Case {
    std::string Name;
    Request Req;
    std::string Want;
  } cases[] = {
      {"header value with newline",
       {.Url = srv.Url() + "/x", .Headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       "invalid header"},
      {"header name with colon",
       {.Url = srv.Url() + "/x", .Headers = {{"X:A", "v"}}},
       "invalid header"},
      {"unsupported scheme", {.Url = "ftp://127.0.0.1/x?token=secret"}, "ftp://127.0.0.1/x"},
      {"malformed url", {.Url = "http://[bad?token=secret"}, "http://[bad"},
  };
  for (auto& c : cases) {
    auto resp = Do(Context::Background(), c.Req);
    ASSERT_FALSE(resp.has_value()) << c.Name;
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.Want)) << c.Name;
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret"))) << c.Name;
  }
  // Both header cases point at a working route, so a count of zero shows they were refused before
  // anything was sent.
  EXPECT_EQ(srv.Count("/x"), 0);
}

TEST(Do, ConcurrentRequests) {
  FakeHttpServer srv;
  srv.HandlePrefix("GET", "/n/",
                   [](const FakeRequest& r) { return FakeResponse::Text(200, r.Path.substr(3)); });
  std::vector<std::jthread> threads;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto resp = Do(Context::Background(), Get(srv.Url() + "/n/" + std::to_string(i)));
      // On failure the error text is stored, so the comparison below prints the reason.
      got[i] = resp ? resp->Body : resp.error().Message();
    });
  }
  // Destroying a jthread joins it, so all results are written before the loop below reads them.
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

}  // namespace
}  // namespace qv::base::http
