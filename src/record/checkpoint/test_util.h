// Test helpers: git repositories built by the tests inside a private HOME.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "task/capsule/layout.h"
#include "task/repos/prepare.h"
#include "tests/support/git_repos.h"

namespace qv::record::checkpoint::testing {

namespace fs = base::fs;

class RepoSandbox : public task::repos::testing::GitSandbox {
 public:
  // A repository "repos/<dir>" with one base commit (README, .gitignore ignoring *.log), prepared
  // at that commit on branch main.
  task::repos::PreparedRepo MakeRepo(const std::string& name, const std::string& dir) {
    const std::string target = Path("repos/" + dir);
    Git("", {"init", "-q", "-b", "main", target});
    Put(target, "README", "base\n");
    Put(target, ".gitignore", "*.log\n");
    Git(target, {"add", "-A"});
    Git(target, {"commit", "-q", "-m", "base"});
    task::repos::PreparedRepo r;
    r.Name = name;
    r.TargetDir = target;
    r.Commit = Git(target, {"rev-parse", "HEAD"});
    return r;
  }

  // Writes a file below dir, creating its parents.
  void Put(const std::string& dir, const std::string& rel, const std::string& content) {
    const std::string p = fs::Join(dir, rel);
    EXPECT_TRUE(fs::MakeDirs(fs::Dir(p)));
    EXPECT_TRUE(fs::WriteFile(p, content));
  }

  std::string CommitAll(const std::string& dir, const std::string& message) {
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", message});
    return Git(dir, {"rev-parse", "HEAD"});
  }

  // An attempt's layout under "ws" (directories created).
  task::capsule::Layout MakeLayout(const std::string& dispatch = "d1", int64_t attempt = 1) {
    auto layout = task::capsule::NewLayout(Path("ws"), "t1", "w1", dispatch, attempt);
    EXPECT_TRUE(layout.has_value());
    EXPECT_TRUE(layout->Create());
    return *layout;
  }
};

}  // namespace qv::record::checkpoint::testing
