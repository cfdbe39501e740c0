/*
 * Runs RegistrySource against a local fake server and calls the parsers directly, pinning accepted
 * values and error texts. The fixture pairs the server with a fake clock, so Retry-After dates
 * give fixed delays. The table tests serve one altered answer per case and check the message
 * together with FindRetryable, because the wording and the decision to try again are separate
 * promises. The base URL test also looks at the server's request list, to show that a refused URL
 * causes no traffic there.
 */
#include "host/updater/release.h"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "tests/support/npm_tarball.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::host::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FakeHttpServer;
using testkit::FakeResponse;
using namespace std::chrono_literals;

// The arguments are pasted in unescaped, so none may hold a quote or a backslash, or the body is
// no longer the JSON the case means to serve.
std::string Meta(std::string name, std::string version, std::string tarball,
                 std::string integrity) {
  return R"({"name":")" + name + R"(","version":")" + version + R"(","dist":{"tarball":")" +
         tarball + R"(","integrity":")" + integrity + R"("}})";
}

const std::string kIntegrity = testutil::Integrity("tarball bytes");

// Formats in UTC because HTTP dates are in GMT; local time would shift the expected delay by the
// zone offset.
std::string HttpDate(const char* form, base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text and its NUL must fit, since strftime otherwise returns 0 and leaves the buffer
  // unspecified. The longest form used here, with a full weekday name, needs 33 characters for a
  // Wednesday.
  char buf[64];
  std::strftime(buf, sizeof buf, form, &tm);
  return buf;
}

class RegistrySourceTest : public ::testing::Test {
 protected:
  // Package, Client, AllowHTTP and MaxResponseSize keep their defaults, so a test changes only the
  // field it is about.
  RegistrySource Source() {
    RegistrySource s;
    s.BaseURL = srv_.Url();
    s.Clock = &clock_;
    return s;
  }
  // The path holds the default package name because Source leaves Package empty. Tests call this
  // repeatedly and count on the newest answer replacing the one before.
  void Serve(FakeResponse r) { srv_.Respond("GET", "/quorvantel/latest", std::move(r)); }

  FakeHttpServer srv_;
  FakeClock clock_;
};

TEST_F(RegistrySourceTest, ReadsTheLatestRelease) {
  Serve(FakeResponse::Json(
      200, Meta("quorvantel", "v1.4.0", "https://cdn.example/q-1.4.0.tgz", kIntegrity)));
  RegistrySource s = Source();
  // If the extra slashes were kept, the request path would become "////quorvantel/latest" and the
  // lookup of the last request below would find nothing.
  s.BaseURL = srv_.Url() + "///";
  auto rel = s.Latest(Context::Background());
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->Package, "quorvantel");
  EXPECT_EQ(rel->Version, "1.4.0");
  EXPECT_EQ(rel->Tarball, "https://cdn.example/q-1.4.0.tgz");
  EXPECT_EQ(rel->Integrity, kIntegrity);
  auto req = srv_.Last("/quorvantel/latest");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Accept"), "application/json");
  EXPECT_EQ(req->Header("User-Agent"), "quorvantel-daemon-updater");
  // Latest reads metadata only; the tarball is left for the stager to fetch.
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

TEST_F(RegistrySourceTest, StatusesAndRetryAfter) {
  // The clock is not advanced during the test, so a date built from this value must give a delay
  // of exactly 90 s.
  base::TimePoint ahead = clock_.Now() + 90s;
  struct Case {
    int Status;
    std::string RetryAfter;  // "" for no header
    bool Retryable;
    base::Duration Delay;
  };
  // Negative, unreadable and past values fall back to no delay but stay retryable. The dated cases
  // cover the three layouts HTTP allows. The 404 case carries a header as well, to show that the
  // status alone decides whether a retry makes sense.
  const Case cases[] = {
      {429, "", true, 0s},
      {429, "120", true, 120s},
      {503, "0", true, 0s},
      {503, "-5", true, 0s},
      {503, "soon", true, 0s},
      {503, HttpDate("%a, %d %b %Y %H:%M:%S GMT", ahead), true, 90s},
      {503, HttpDate("%A, %d-%b-%y %H:%M:%S GMT", ahead), true, 90s},
      {503, HttpDate("%a %b %e %H:%M:%S %Y", ahead), true, 90s},
      {503, HttpDate("%a, %d %b %Y %H:%M:%S GMT", clock_.Now() - 90s), true, 0s},
      {500, "", true, 0s},
      {404, "120", false, 0s},
      {403, "", false, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) + " Retry-After: " + c.RetryAfter);
    FakeResponse r = FakeResponse::Text(c.Status, "no");
    if (!c.RetryAfter.empty()) r.Headers.push_back({"Retry-After", c.RetryAfter});
    Serve(r);
    auto rel = Source().Latest(Context::Background());
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().Message(), "npm latest returned HTTP " + std::to_string(c.Status));
    const RetryableError* re = FindRetryable(rel.error());
    ASSERT_EQ(re != nullptr, c.Retryable);
    if (re != nullptr) {
      EXPECT_EQ(re->RetryAfter, c.Delay);
    }
  }
}

TEST_F(RegistrySourceTest, BodyLimitIsInclusive) {
  std::string meta = Meta("quorvantel", "1.0.0", "https://cdn.example/x.tgz", kIntegrity);
  // Trailing spaces keep the JSON valid while bringing the body to exactly 1048576 bytes, the
  // default limit (1 << 20); the next case adds one more space to cross it.
  std::string exact = meta + std::string(1048576 - meta.size(), ' ');
  Serve(FakeResponse::Json(200, exact));
  EXPECT_TRUE(Source().Latest(Context::Background()));

  Serve(FakeResponse::Json(200, exact + " "));
  auto over = Source().Latest(Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "npm latest response exceeds 1048576 bytes");
  EXPECT_EQ(FindRetryable(over.error()), nullptr);
}

TEST_F(RegistrySourceTest, RefusesRecordsThatDoNotDescribeAUsableRelease) {
  const std::string https = "https://cdn.example/x.tgz";
  struct Case {
    std::string Body;
    std::string Error;
    bool AllowHttp = false;
  };
  // Each record breaks one thing and keeps the rest valid, so the message proves which check
  // refused it. The ftp case sets AllowHttp to show that the switch admits http and nothing else.
  // The 63-byte digest encodes to 84 characters without padding, so it passes the length rule and
  // fails only on its decoded size.
  const Case cases[] = {
      {Meta("Quorvantel", "1.0.0", https, kIntegrity),
       R"(npm package mismatch: got "Quorvantel" want "quorvantel")"},
      {Meta("quorvantel", "1.4", https, kIntegrity),
       R"(version "1.4" is not a stable semantic version)"},
      {Meta("quorvantel", "1.4.0-rc.1", https, kIntegrity),
       R"(version "1.4.0-rc.1" is not a stable semantic version)"},
      {Meta("quorvantel", "v1.4.x", https, kIntegrity),
       R"(version "1.4.x" is not a stable semantic version)"},
      {Meta("quorvantel", "1.0.0", "http://cdn.example/x.tgz", kIntegrity),
       R"(invalid npm tarball URL "http://cdn.example/x.tgz")"},
      {Meta("quorvantel", "1.0.0", "ftp://cdn.example/x.tgz", kIntegrity),
       R"(invalid npm tarball URL "ftp://cdn.example/x.tgz")", true},
      {Meta("quorvantel", "1.0.0", "https:///x.tgz", kIntegrity),
       R"(invalid npm tarball URL "https:///x.tgz")"},
      {Meta("quorvantel", "1.0.0", "x.tgz", kIntegrity), R"(invalid npm tarball URL "x.tgz")"},
      // The tarball's query (a signed link, say) never reaches a text.
      {Meta("quorvantel", "1.0.0", "http://cdn.example/x.tgz?sig=secret", kIntegrity),
       R"(invalid npm tarball URL "http://cdn.example/x.tgz")"},
      {Meta("quorvantel", "1.0.0", https, "sha1-abcd"), R"(unsupported npm integrity "sha1-abcd")"},
      {Meta("quorvantel", "1.0.0", https,
            "sha512-" + base::hash::Base64Encode(std::string(63, 'x'))),
       "invalid npm sha512 integrity"},
      {"not json", "decode npm latest: "},
      {"[1]", "decode npm latest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    Serve(FakeResponse::Json(200, c.Body));
    RegistrySource s = Source();
    s.AllowHTTP = c.AllowHttp;
    auto rel = s.Latest(Context::Background());
    ASSERT_FALSE(rel);
    // A prefix is enough because the decode errors end with the parser's own cause, which is not
    // fixed here.
    EXPECT_THAT(rel.error().Message(), StartsWith(c.Error));
    EXPECT_EQ(FindRetryable(rel.error()), nullptr);
  }

  // Leading zeros are legal and the version is passed on as text, so "1.04.0" must not be
  // rewritten to "1.4.0".
  Serve(FakeResponse::Json(200,
                           Meta("quorvantel", "1.04.0", "http://cdn.example/x.tgz", kIntegrity)));
  RegistrySource s = Source();
  s.AllowHTTP = true;
  auto rel = s.Latest(Context::Background());
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->Version, "1.04.0");

  // White space around the announced version is gone too: the self-check and the commit compare
  // the trimmed text, so a release kept with its spaces could never commit.
  for (std::string announced : {" 1.2.0", "v1.2.0 ", "  v1.2.0  "}) {
    SCOPED_TRACE(announced);
    Serve(FakeResponse::Json(
        200, Meta("quorvantel", announced, "https://cdn.example/x.tgz", kIntegrity)));
    auto spaced = Source().Latest(Context::Background());
    ASSERT_TRUE(spaced) << spaced.error().Message();
    EXPECT_EQ(spaced->Version, "1.2.0");
  }
}

TEST_F(RegistrySourceTest, MetadataTravelsOnlyOverTLSOrToThisMachine) {
  const std::string port = std::to_string(srv_.Port());
  // A private address is not loopback, and a loopback address does not excuse a scheme other than
  // http or https. The last URL carries a password and a query token, which must both be missing
  // from the error.
  for (std::string url : {"http://registry.example", "http://10.0.0.1:8080/", "ftp://127.0.0.1/",
                          "http://user:pw@registry.example/npm?token=secret"}) {
    SCOPED_TRACE(url);
    RegistrySource s = Source();
    s.BaseURL = url;
    auto rel = s.Latest(Context::Background());
    ASSERT_FALSE(rel);
    EXPECT_THAT(rel.error().Message(), StartsWith("insecure npm registry URL \""));
    EXPECT_THAT(rel.error().Message(), Not(HasSubstr("secret")));
    EXPECT_THAT(rel.error().Message(), Not(HasSubstr("pw")));
    EXPECT_EQ(FindRetryable(rel.error()), nullptr);
  }
  EXPECT_TRUE(srv_.Requests().empty());

  // Loopback hosts are allowed over plain http; nobody listens on these, so they fail in transport.
  for (std::string url : {"http://localhost:1", "http://127.9.9.9:1", "http://[::1]:1"}) {
    SCOPED_TRACE(url);
    RegistrySource s = Source();
    s.BaseURL = url;
    auto rel = s.Latest(Context::Background());
    ASSERT_FALSE(rel);
    // This prefix shows that the URL passed the loopback check and failed later, in the exchange;
    // a refused host would give the "insecure" text and would not be retryable.
    EXPECT_THAT(rel.error().Message(), StartsWith("fetch npm latest: "));
    const RetryableError* re = FindRetryable(rel.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->RetryAfter, 0s);
  }
}

TEST(ParseIntegrityTest, AcceptsOnlySha512OfSixtyFourBytes) {
  std::string digest(64, '\x5a');
  auto ok = ParseIntegrity("  sha512-" + base::hash::Base64Encode(digest) + "\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, digest);

  // Leaves 86 of the 88 characters: the same digest, refused for its missing padding alone.
  std::string unpadded = base::hash::Base64Encode(digest);
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string Text;
    std::string Error;
  };
  // "!!!!" has a valid length but does not decode. 65 bytes encode to 88 characters, just as 64
  // do, so only the decoded size gives that case away.
  const Case cases[] = {
      {"sha256-abc=", R"(unsupported npm integrity "sha256-abc=")"},
      {"SHA512-" + base::hash::Base64Encode(digest), "unsupported npm integrity"},
      {"sha512-", R"(unsupported npm integrity "sha512-")"},
      {" sha512", R"(unsupported npm integrity " sha512")"},
      {"sha512-" + unpadded, "invalid npm sha512 integrity"},
      {"sha512-!!!!", "invalid npm sha512 integrity"},
      {"sha512-" + base::hash::Base64Encode(std::string(65, 'x')), "invalid npm sha512 integrity"},
  };
  for (const Case& c : cases) {
    auto r = ParseIntegrity(c.Text);
    ASSERT_FALSE(r) << c.Text;
    EXPECT_THAT(r.error().Message(), StartsWith(c.Error)) << c.Text;
  }
}

TEST(StableVersionTest, ParseAndCompare) {
  // Covers the outer spaces, the prefix, a leading zero and the largest 64-bit number at once.
  auto v = ParseStableVersion(" v01.2.18446744073709551615 ");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Patch, 18446744073709551615u);
  // The long number is one past that maximum; "vv1.2.3" fails because only one "v" is removed.
  for (std::string bad : {"1.2", "1.2.3.4", "1.2.3-beta.1", "1.2.3+build", "V1.2.3", "vv1.2.3",
                          "1..3", "+1.2.3", "1.2.18446744073709551616", ""}) {
    auto r = ParseStableVersion(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(ParseStableVersion(" v1.x.3").error().Message(),
            R"(version "1.x.3" is not a stable semantic version)");

  // As plain text "1.10.0" would sort before "1.9.9"; the parts must be compared as numbers.
  EXPECT_EQ(*CompareStableVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(*CompareStableVersions("1.9.9", "1.10.0"), -1);
  EXPECT_EQ(*CompareStableVersions("v2.0.0", "2.0.0"), 0);
  EXPECT_EQ(*CompareStableVersions("1.04.0", "1.4.0"), 0);
  // Both sides are bad, and the error must be the one for the first argument.
  EXPECT_EQ(CompareStableVersions("x", "y").error().Message(),
            R"(version "x" is not a stable semantic version)");
}

}  // namespace
}  // namespace qv::host::updater
