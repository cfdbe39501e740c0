// Directory tests and ref resolution shared by materialisation and repository preparation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "task/repos/git.h"

namespace qv::task::repos {

// True when dir is itself the top of a git working tree: `git rev-parse --show-toplevel` run in
// it succeeds and names dir (after resolving symbolic links). A directory nested inside another
// working tree, a missing directory and a failing git all give false.
bool IsGitWorkingTree(std::string_view dir, const GitEnv& env, base::Duration limit);

// What `git rev-parse --is-bare-repository` says about a path.
enum class BareState {
  kMissing,  // nothing exists at the path
  kBare,     // git reports a bare repository
  kNotBare,  // git positively reports that it is not a bare repository (or no repository)
  kUnknown,  // the check itself failed (git could not run, hit its limit, or failed otherwise)
};
BareState BareRepositoryState(std::string_view dir, const GitEnv& env, base::Duration limit,
                              std::string* detail = nullptr);

// A missing path or an empty directory passes; a non-empty directory fails with
// "target dir already exists and is not a git repo: <path>", any other file with
// "target path exists and is not a directory: <path>"; "stat target dir: ..." and
// "read target dir: ..." when the checks themselves fail.
Status EnsureAbsentOrEmpty(const std::string& path);

// The names tried, in order, for a ref (see ResolveCheckoutCommit).
std::vector<std::string> CheckoutRefCandidates(std::string_view ref);

// The commit the ref names in the repository at dir: the first candidate that
// `git rev-parse --verify <candidate>^{commit}` accepts. Fails with
// `checkout ref "<ref>" does not resolve to a commit: <failure of the first candidate>`.
Result<std::string> ResolveCheckoutCommit(std::string_view dir, std::string_view ref,
                                          const GitEnv& env, base::Duration limit);

// Fails ("<path> is a symbolic link") when the target `rel` below `root`, any directory between
// them, or with `worktree` the base clone "<rel>.repo" beside it is a symbolic link: git would
// reset, clean and switch branches in whatever tree the link leads to. `root` is trusted.
Status RefuseLinkedTarget(std::string_view root, std::string_view rel, bool worktree);

// Fails when a value from a package would be read by git as an option.
Status RefuseOptionLike(std::string_view what, std::string_view value);

}  // namespace qv::task::repos
