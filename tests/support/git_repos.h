// Test helpers: a private HOME and git configuration, and local "origin" repositories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "task/repos/git.h"

namespace qv::task::repos::testing {

// Runs git in dir (empty: the current directory) under a fixed identity and without commit
// signing, so that it commits outside a GitSandbox too; returns its trimmed standard output. A
// failure fails the test. Inside a GitSandbox the sandbox's identity settings win.
inline std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", "user.name=t",         "-c", "user.email=t@example.com",
                                   "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = GitWithLimit(std::chrono::minutes(2), dir, argv, DaemonEnv());
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    return {};
  }
  return std::string(base::text::TrimSpace(*out));
}

// A temporary tree with HOME and TMPDIR inside it and git told to ignore every configuration
// outside it. Removes everything when destroyed.
class GitSandbox {
 public:
  GitSandbox() {
    auto dir = base::fs::TempDir::New("repos-test-");
    if (!dir) {
      ADD_FAILURE() << dir.error().Message();
      return;
    }
    dir_.emplace(std::move(*dir));
    root_ = dir_->Path();
    EXPECT_TRUE(base::fs::MakeDirs(Path("home")));
    EXPECT_TRUE(base::fs::MakeDirs(Path("tmp")));
    old_tmpdir_ = GetenvOr("TMPDIR");
    ::setenv("HOME", Path("home").c_str(), 1);
    ::setenv("TMPDIR", Path("tmp").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", Path("home/.gitconfig").c_str(), 1);
    ::setenv("GIT_AUTHOR_NAME", "Repo Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "repo-test@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Repo Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "repo-test@example.invalid", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::unsetenv("GIT_SSH_COMMAND");
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
  }
  ~GitSandbox() {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  const std::string& Root() const { return root_; }
  std::string Path(std::string_view rel) const { return base::fs::Join(root_, rel); }

  // The shared Git above, for the sandbox's own repositories.
  std::string Git(const std::string& dir, const std::vector<std::string>& args) const {
    return testing::Git(dir, args);
  }

  // Writes a file in the seed clone and commits it on the branch; returns the commit.
  std::string Commit(const std::string& branch, const std::string& file,
                     const std::string& content) {
    const std::string seed = Path("seed");
    Git(seed, {"checkout", "-q", "-B", branch});
    EXPECT_TRUE(base::fs::WriteFile(base::fs::Join(seed, file), content));
    Git(seed, {"add", "--", file});
    Git(seed, {"commit", "-q", "-m", "change " + file});
    return Git(seed, {"rev-parse", "HEAD"});
  }
  // Commit, then push the branch to the origin.
  std::string CommitAndPush(const std::string& branch, const std::string& file,
                            const std::string& content) {
    std::string commit = Commit(branch, file, content);
    Git(Path("seed"), {"push", "-q", "origin", branch});
    return commit;
  }

  // A bare origin "origin.git" with branch main (two commits), branch release (one more commit)
  // and the tag v1 on the first commit of main. Fills main1, main2, release.
  std::string MakeOrigin() {
    origin_ = Path("origin.git");
    Git("", {"init", "-q", "--bare", "-b", "main", origin_});
    Git("", {"init", "-q", "-b", "main", Path("seed")});
    Git(Path("seed"), {"remote", "add", "origin", origin_});
    Main1 = Commit("main", "README", "one\n");
    Git(Path("seed"), {"tag", "v1"});
    Main2 = Commit("main", "README", "two\n");
    Release = Commit("release", "RELEASE", "r\n");
    Git(Path("seed"), {"checkout", "-q", "main"});
    Git(Path("seed"), {"push", "-q", "origin", "main", "release", "v1"});
    return origin_;
  }

  std::string Main1, Main2, Release;

 private:
  static std::string GetenvOr(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  }
  std::optional<base::fs::TempDir> dir_;
  std::string root_;
  std::string origin_;
  std::string old_tmpdir_;
};

}  // namespace qv::task::repos::testing
