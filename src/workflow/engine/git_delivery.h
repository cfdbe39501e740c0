// The git delivery check of a step's completion gate: the repositories a step must deliver are
// committed, on the branch the workflow asks for, continue the earlier delivered history and,
// when asked, pushed. It only reads local repository state and, when asked, the remote branch
// head; it changes nothing.
//
// Every text it returns is addressed to the agent, which fixes the state and asks for completion
// again: nothing here is retried.
//
// Git runs as `git -C <dir> <args>` with the environment an agent run gets (the daemon's own
// secret settings removed: the repositories are the agent's, and their configuration can make
// git start programs), standard output and standard error together, each command under a limit
// of 30 s derived from the caller's context.
//
// Thread-safety: reentrant; calls share nothing.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "task/repos/prepare.h"
#include "workflow/sdlc/gate_policy.h"

namespace qv::workflow::engine {

// The limit of each git command and of the remote head query of the check.
inline constexpr base::Duration kGitDeliveryCommandTimeout = std::chrono::seconds(30);

// Checks the repositories the policy names (or, with scope "CHANGED", those changed in this
// dispatch). Returns nothing when the delivery is in order, else one error whose text is the
// reason: the first hard error, or the problems found (uncommitted changes, a missing or stale
// remote branch) joined by "; ". rework: the dispatch continues an earlier dispatch's delivery.
Status ValidateGitDelivery(const base::Context& ctx,
                           const std::vector<task::repos::PreparedRepo>& repos, bool rework,
                           const sdlc::GitDeliveryPolicy& policy);

// The names of the repositories to check, in order. With scope "CHANGED": every prepared
// repository with a target directory whose HEAD moved from its prepared commit or whose working
// tree is not clean. Errors: both or neither of repositories and scope "CHANGED" given, or a git
// failure of a changed-scope probe.
Result<std::vector<std::string>> GitDeliveryRepositoryNames(
    const base::Context& ctx, const std::vector<task::repos::PreparedRepo>& repos,
    const sdlc::GitDeliveryPolicy& policy);

// The trimmed output of one git command in dir, or "git <args>: <run error>: <trimmed output>".
Result<std::string> GitDeliveryOutput(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args);

// Whether ancestor is an ancestor of (or equal to) descendant in the repository at dir. Errors:
// "source or local commit is missing" for a blank commit, and any outcome of
// `git merge-base --is-ancestor` other than exit status 0 or 1.
Result<bool> GitDeliveryIsAncestor(const base::Context& ctx, const std::string& dir,
                                   const std::string& ancestor, const std::string& descendant);

}  // namespace qv::workflow::engine
