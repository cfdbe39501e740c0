/*
 * Compares whole redacted strings, first with the secret passed as an argument, then with the one
 * held for the process.
 */
#include "daemon/serversession/redact.h"

#include <gtest/gtest.h>

namespace qv::daemon::serversession {
namespace {

TEST(RedactText, Table) {
  const std::string token = "s3cr/t+k n";  // escapes differently in a query and in a path
  // In the first row abc is not the token: it goes because the URL loses its whole query, so no
  // marker appears.
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"dial wss://h:1/ws/executor?executorId=7&token=abc failed",
       "dial wss://h:1/ws/executor failed"},
      {"get \"https://user:pw@h/p#frag\": refused", "get \"https://h/p\": refused"},
      {"token s3cr/t+k n in the clear", "token [REDACTED] in the clear"},
      {"query s3cr%2Ft%2Bk+n", "query [REDACTED]"},
      {"path s3cr%2Ft+k%20n", "path [REDACTED]"},
      {"no url :// here", "no url :// here"},
      {"two http://a?x=1 and ws://b/c?y=2", "two http://a and ws://b/c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.In, token), c.Out) << c.In;
  EXPECT_EQ(RedactText("keep s3cr/t", ""), "keep s3cr/t");
}

TEST(RedactSecrets, UsesTheProcessSecret) {
  SetRedactedSecret("tok123");
  EXPECT_EQ(RedactSecretAndURLs("x tok123 ws://h/?token=tok123"), "x [REDACTED] ws://h/");
  // The secret outlives the test, so it is emptied here; otherwise tok123 would still be replaced
  // in later tests of the same process.
  SetRedactedSecret("");
  EXPECT_EQ(RedactSecretAndURLs("x tok123"), "x tok123");
}

}  // namespace
}  // namespace qv::daemon::serversession
