/*
 * Pins down the release checks: which version strings count as stable, how a release identity is
 * checked against an expected version, and how command-line arguments trigger that check and print
 * the identity. The table tests pass in fixed identities, so their results do not depend on how
 * the binary was built. The last test instead reads the identity of the running build and puts it
 * through the same check.
 */
#include "daemon/intake/version.h"

#include <sstream>

#include <gtest/gtest.h>

#include "daemon/main/main.h"

namespace qv::daemon::main {
namespace {

intake::ReleaseIdentity Release(std::string version) {
  return intake::ReleaseIdentity{"quorvantel", std::move(version), "abc1234", "linux", "amd64"};
}

// Surrounding spaces, one leading "v" and leading zeros are accepted. The two long numbers mark
// the range of a part: 18446744073709551615 is 2^64-1 and passes, one more is refused.
TEST(IsStableRelease, Table) {
  const struct {
    std::string_view Version;
    bool Stable;
  } cases[] = {
      {"1.2.3", true},
      {"v1.2.3", true},
      {" v1.2.3 ", true},
      {"0.02.130", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3-rc1", false},
      {"1..3", false},
      {"-1.2.3", false},
      {"+1.2.3", false},
      {"vv1.2.3", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(intake::IsStableRelease(c.Version), c.Stable) << c.Version;
}

// Rows with two faults fix which one is reported. Package "other" with version "0.2" gives the
// package error, and "0.2" against "0.2.131" gives the stability error, not the mismatch.
TEST(RunSelfCheck, ChecksInOrder) {
  const struct {
    intake::ReleaseIdentity Id;
    std::string Expected;
    std::string Error;  // "" passes
  } cases[] = {
      {Release("0.2.130"), "", ""},
      {Release("0.2.130"), "0.2.130", ""},
      {Release("0.2.130"), "v0.2.130", ""},
      {Release("0.2.130"), " v0.2.130 ", ""},
      {Release("0.2.130"), "0.2.131", R"(expected version "0.2.131", daemon reports "0.2.130")"},
      {Release("0.2"), "0.2.131", R"(daemon version "0.2" is not a stable release)"},
      {{"other", "0.2", "c", "linux", "amd64"}, "", R"(unexpected package "other")"},
      {{"quorvantel", "1.0.0", "c", "linux", ""}, "", "daemon platform identity is incomplete"},
  };
  for (const auto& c : cases) {
    Status st = intake::RunSelfCheck(c.Expected, c.Id);
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << c.Id.Version << " " << c.Expected;
    } else {
      // ASSERT leaves the test here, because error() on the next line is only meaningful for a
      // failed status.
      ASSERT_FALSE(st) << c.Error;
      EXPECT_EQ(st.error().Message(), c.Error);
    }
  }
}

// A missing value is reported as handled even without --self-check, while arguments that are not
// handled still count as passed.
TEST(HandleSelfCheck, ArgumentWalk) {
  const struct {
    std::vector<std::string> Args;
    bool Handled;
    std::string Error;
  } cases[] = {
      {{}, false, ""},
      {{"service", "status"}, false, ""},
      {{"--expected-version", "1.2.3"}, false, ""},
      {{"--self-check"}, true, ""},
      {{"service", "install", "--self-check"}, true, ""},
      {{"--self-check", "--expected-version", "v1.2.3"}, true, ""},
      {{"--expected-version"}, true, "--expected-version requires a value"},
      {{"--self-check", "--expected-version"}, true, "--expected-version requires a value"},
      // The value after --expected-version is not an option of its own.
      {{"--expected-version", "--self-check"}, false, ""},
      {{"--self-check", "--expected-version", "1.2.4"},
       true,
       R"(expected version "1.2.4", daemon reports "1.2.3")"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    intake::SelfCheckOutcome got = intake::HandleSelfCheck(c.Args, out, Release("1.2.3"));
    EXPECT_EQ(got.Handled, c.Handled) << testing::PrintToString(c.Args);
    if (c.Error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a passing result.
      EXPECT_TRUE(got.Passed) << got.Passed.error().Message();
    } else {
      ASSERT_FALSE(got.Passed);
      EXPECT_EQ(got.Passed.error().Message(), c.Error);
    }
    if (got.Handled && got.Passed) {
      // The comparison is byte for byte, so key order, spacing and the final newline are all
      // fixed.
      EXPECT_EQ(
          out.str(),
          R"({"package":"quorvantel","version":"1.2.3","commit":"abc1234","goos":"linux","goarch":"amd64"})"
          "\n");
    } else {
      // Unhandled arguments and failed checks must print nothing to this stream.
      EXPECT_EQ(out.str(), "");
    }
  }
}

// A normal build carries a stable version and passes its own check.
TEST(CurrentReleaseIdentity, PassesItsOwnSelfCheck) {
  const intake::ReleaseIdentity id = intake::CurrentReleaseIdentity();
  // The empty expected version skips the comparison, leaving the checks on the identity itself.
  EXPECT_TRUE(intake::RunSelfCheck("", id)) << id.Version;
  EXPECT_FALSE(id.Commit.empty());
}

}  // namespace
}  // namespace qv::daemon::main
