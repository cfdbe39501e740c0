/*
 * Exercises the control token's file handling against real files in a temporary home directory.
 * Each test loads or creates a token for a named instance, then compares the returned path and
 * token with what is on disk: content, permission bits and file kind. Captured log text tells
 * reuse, which is silent, from replacement, which logs the path. The last test covers the two
 * failures that come back as errors.
 */
#include "daemon/localapi/control_token.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::localapi {
namespace {

namespace fs = base::fs;

// 64 lower-case hexadecimal digits. Upper case does not count, which is why the file holding 64
// times 'A' is expected to be replaced below.
bool IsToken(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ControlTokenTest, CreatedPrivateAndReusedAcrossRestarts) {
  testkit::TempDir home;
  auto first = LoadOrCreateControlToken(home.Path(), "exec-1");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Path, home.Join(".quorvantel/run/local-api-exec-1.token"));
  EXPECT_TRUE(IsToken(first->Token));
  EXPECT_EQ(testkit::ReadFile(first->Path), first->Token + "\n");
  EXPECT_EQ(fs::Stat(first->Path)->Mode, 0600u);
  EXPECT_EQ(fs::Stat(home.Join(".quorvantel/run"))->Mode, 0700u);

  // The capture starts after the first creation, so the empty log checked below speaks for the
  // second load alone.
  base::log::ScopedCapture logs;
  auto again = LoadOrCreateControlToken(home.Path(), "exec-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Token, first->Token);
  EXPECT_EQ(logs.Text(), "");

  // Another instance has a token of its own.
  auto other = LoadOrCreateControlToken(home.Path(), "exec-2");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->Token, first->Token);
}

TEST(ControlTokenTest, AnythingElseIsReplacedAndLogged) {
  const std::string valid(64, 'a');
  struct Case {
    const char* Name;
    std::string Content;
    mode_t Mode;
  };
  // Each entry breaks one condition of reuse. The first has well-formed content and fails by its
  // mode alone; the others have mode 0600 and fail by content.
  const Case cases[] = {
      {"wide mode", valid + "\n", 0644},
      {"upper case", std::string(64, 'A') + "\n", 0600},
      {"short", "abc\n", 0600},
      {"no newline", valid, 0600},
      {"extra line", valid + "\n\n", 0600},
  };
  for (const Case& tc : cases) {
    testkit::TempDir home;
    const std::string path = ControlTokenPath(home.Path(), "s");
    testkit::WriteFile(path, tc.Content, tc.Mode);
    base::log::ScopedCapture logs;
    auto tok = LoadOrCreateControlToken(home.Path(), "s");
    ASSERT_TRUE(tok.has_value()) << tc.Name;
    EXPECT_TRUE(IsToken(tok->Token)) << tc.Name;
    EXPECT_NE(tok->Token + "\n", tc.Content) << tc.Name;
    EXPECT_EQ(testkit::ReadFile(path), tok->Token + "\n") << tc.Name;
    EXPECT_EQ(fs::Stat(path)->Mode, 0600u) << tc.Name;
    EXPECT_NE(logs.Text().find("local api control token replaced path=" + path), std::string::npos)
        << tc.Name;
    // The replacement line names the path, but the new token must not appear in the log.
    EXPECT_EQ(logs.Text().find(tok->Token), std::string::npos) << tc.Name;
  }
}

TEST(ControlTokenTest, ASymbolicLinkIsReplacedNotFollowed) {
  testkit::TempDir home;
  const std::string target = home.Join("elsewhere");
  const std::string valid(64, 'b');
  testkit::WriteFile(target, valid + "\n", 0600);
  const std::string path = ControlTokenPath(home.Path(), "s");
  // The link needs an existing parent directory, which the loader has not created yet at this
  // point.
  testkit::MakeDirs(fs::Dir(path), 0700);
  ASSERT_TRUE(fs::Symlink(target, path).has_value());
  auto tok = LoadOrCreateControlToken(home.Path(), "s");
  ASSERT_TRUE(tok.has_value());
  EXPECT_NE(tok->Token, valid);
  // Lstat looks at the path itself. Stat would follow a link left in place and report its regular
  // target.
  EXPECT_TRUE(fs::Lstat(path)->IsRegular());
  EXPECT_EQ(testkit::ReadFile(target), valid + "\n");
}

TEST(ControlTokenTest, Errors) {
  EXPECT_EQ(LoadOrCreateControlToken("", "s").error().Message(), "home directory is required");
  testkit::TempDir home;
  // An ordinary file where the directory belongs makes creating the directory fail.
  testkit::WriteFile(home.Join(".quorvantel"), "");
  auto blocked = LoadOrCreateControlToken(home.Path(), "s");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("create local api token dir: "));
}

}  // namespace
}  // namespace qv::daemon::localapi
