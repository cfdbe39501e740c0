// Test helpers of the completion gate: checkouts of a local bare "origin" as prepared
// repositories.
#pragma once

#include <string>

#include "base/fs.h"
#include "runtime/repos/prepare.h"
#include "runtime/repos/repos_test_util.h"

namespace qv::runtime::engine::testing {

// A clone of the sandbox's origin under "work/<name>" with `branch` checked out at origin's main,
// recorded as prepared at that commit.
inline repos::PreparedRepo CloneAsPrepared(repos::testing::GitSandbox& sb, const std::string& name,
                                           const std::string& branch) {
  const std::string dir = sb.Path("work/" + name);
  sb.Git("", {"clone", "-q", sb.Path("origin.git"), dir});
  sb.Git(dir, {"checkout", "-q", "-B", branch});
  repos::PreparedRepo r;
  r.Name = name;
  r.URL = sb.Path("origin.git");
  r.Path = name;
  r.TargetDir = dir;
  r.Mode = "eager";
  r.Commit = sb.Git(dir, {"rev-parse", "HEAD"});
  r.Branch = branch;
  return r;
}

// Commits a new file in the checkout; returns the new HEAD.
inline std::string CommitIn(repos::testing::GitSandbox& sb, const std::string& dir,
                            const std::string& file) {
  EXPECT_TRUE(base::fs::WriteFile(base::fs::Join(dir, file), file + "\n"));
  sb.Git(dir, {"add", "--", file});
  sb.Git(dir, {"commit", "-q", "-m", "add " + file});
  return sb.Git(dir, {"rev-parse", "HEAD"});
}

}  // namespace qv::runtime::engine::testing
