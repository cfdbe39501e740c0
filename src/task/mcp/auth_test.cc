/*
 * Checks how a stored token record is read and how two URLs are compared for origin. Token cases
 * write a JSON record into a temporary home and pass a fixed clock to ReadTokenRecord, so expiry
 * results do not depend on when the tests run. Failures are told apart by the prefix of the error
 * message, which names the step and the server. The URL cases need no files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "task/mcp/internal.h"
#include "tests/support/sandbox.h"

namespace qv::task::mcp::internal {
namespace {

const TimePoint kNow = TimePoint(std::chrono::seconds(1800000000));

TEST(ReadTokenRecordTest, ExpiryAndTimeUnits) {
  struct Case {
    std::string Name;
    std::string Record;
    bool Ok;
  };
  // The limit is 300 s inclusive: with obtained_at equal to kNow, expires_in 300 passes and 299
  // fails. The millisecond record of 1700000000000 reduces to 1700000000 s, so adding 60 still
  // lands far before kNow. An expires_in of 0 or a negative obtained_at turns the expiry check
  // off.
  const Case cases[] = {
      {"valid for an hour", R"({"access_token":"a","expires_in":3600,"obtained_at":1800000000})",
       true},
      {"obtained in milliseconds",
       R"({"access_token":"a","expires_in":3600,"obtained_at":1800000000000})", true},
      {"obtained in microseconds",
       R"({"access_token":"a","expires_in":3600,"obtained_at":1800000000000000})", true},
      {"expires in 299 s", R"({"access_token":"a","expires_in":299,"obtained_at":1800000000})",
       false},
      {"expires in exactly 300 s",
       R"({"access_token":"a","expires_in":300,"obtained_at":1800000000})", true},
      {"expired long ago (ms)",
       R"({"access_token":"a","expires_in":60,"obtained_at":1700000000000})", false},
      {"no expiry", R"({"access_token":"a","expires_in":0,"obtained_at":1})", true},
      {"negative obtained_at never expires",
       R"({"access_token":"a","expires_in":5,"obtained_at":-1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testkit::TempDir home;
    testkit::WriteFile(home.Join(".quorvantel/credentials/srv.json"), c.Record);
    auto r = ReadTokenRecord("srv", home.Path(), kNow);
    EXPECT_EQ(r.has_value(), c.Ok) << (r ? "" : r.error().Message());
    // Both conditions are needed: error() may only be asked for when the result holds no value.
    if (!c.Ok && !r) {
      EXPECT_EQ(r.error().Message(), "oauth token for MCP server srv is expired or near expiry");
    }
  }
}

TEST(ReadTokenRecordTest, Failures) {
  testkit::TempDir home;
  // A file that a name with a separator could reach must not be read.
  testkit::WriteFile(home.Join(".quorvantel/credentials/sub/x.json"), R"({"access_token":"a"})");
  testkit::WriteFile(home.Join(".quorvantel/credentials/bad.json"), R"({"expires_in":"soon"})");

  // The file written at sub/x.json does exist, so a not-exist error proves that the name itself
  // was refused rather than joined into a path.
  auto r = ReadTokenRecord("sub/x", home.Path(), kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read oauth token for MCP server sub/x: "));
  EXPECT_TRUE(base::fs::IsNotExist(r.error()));

  // A string where expires_in needs an integer fails in decoding, before any expiry check.
  r = ReadTokenRecord("bad", home.Path(), kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("decode oauth token for MCP server bad: "));

  r = ReadTokenRecord("x", "", kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("resolve home dir for MCP oauth token x: "));
}

TEST(SameOriginTest, SchemeHostAndEffectivePort) {
  struct Case {
    std::string A, B;
    bool Same;
  };
  // A missing port counts as the scheme's default, 443 for https and 80 for http, while paths and
  // queries are ignored. The host must match whole, so one that only begins with h.example
  // differs, and a text that does not parse matches nothing.
  const Case cases[] = {
      {"https://h.example/a", "https://h.example/b?x=1", true},
      {"https://h.example/a", "https://H.EXAMPLE:443/", true},
      {"http://h.example", "http://h.example:80/x", true},
      {"https://h.example", "http://h.example", false},
      {"https://h.example", "https://h.example:8443", false},
      {"https://h.example", "https://h.example.evil/", false},
      {"https://h.example", "", false},
      {"https://h.example", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.A, c.B), c.Same) << c.A << " vs " << c.B;
  }
}

}  // namespace
}  // namespace qv::task::mcp::internal
