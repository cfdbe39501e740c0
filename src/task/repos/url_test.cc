#include "task/repos/url.h"

#include <gtest/gtest.h>

namespace qv::task::repos {
namespace {

TEST(ObjectCacheIdentityTest, Forms) {
  struct Case {
    const char* Url;
    const char* Identity;
  } cases[] = {
      {"https://github.example/org/repo.git", "https://github.example/org/repo.git"},
      {"https://alice:s3cret@github.example/org/repo.git", "https://github.example/org/repo.git"},
      {"  https://alice@github.example/org/repo.git\n", "https://github.example/org/repo.git"},
      {"HTTPS://github.example/org/repo.git", "https://github.example/org/repo.git"},
      {"ssh://git@host.example:2222/org/repo.git", "ssh://host.example:2222/org/repo.git"},
      {"git@host.example:org/repo.git", "host.example:org/repo.git"},
      {"deploy@host.example:org/repo.git", "host.example:org/repo.git"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"file:///srv/git/repo.git", "file:///srv/git/repo.git"},
      {"me@localdir", "me@localdir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObjectCacheIdentity(c.Url), c.Identity) << c.Url;
  }
}

TEST(RedactURLCredentialsTest, RemovesUserInfoEverywhere) {
  EXPECT_EQ(RedactURLCredentials("git clone -- https://u:pw@h.example/r.git /t"),
            "git clone -- https://h.example/r.git /t");
  EXPECT_EQ(RedactURLCredentials("fatal: repository 'https://tok@h.example/r/' not found"),
            "fatal: repository 'https://h.example/r/' not found");
  EXPECT_EQ(RedactURLCredentials("a http://x:y@h/ and https://p:q@k/z"),
            "a http://h/ and https://k/z");
  EXPECT_EQ(RedactURLCredentials("no urls, git@host:path stays"), "no urls, git@host:path stays");
  EXPECT_EQ(StripURLUserInfo("https://u:p@h/x?y=1"), "https://h/x?y=1");
  EXPECT_EQ(StripURLUserInfo("/local/path"), "/local/path");
}

}  // namespace
}  // namespace qv::task::repos
