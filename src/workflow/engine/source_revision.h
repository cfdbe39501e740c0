// The runtime source revision document, "deliverables/runtime-source-revision.json" in the
// accepted artifacts: for each prepared repository, the branch and the commits the delivered
// work consists of. Written once at the end of a completed workflow.
//
// Thread-safety: runs on the dispatch's workflow task; reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/repos/prepare.h"

namespace qv::workflow::engine {

inline constexpr std::string_view kRuntimeSourceRevisionFile =
    "deliverables/runtime-source-revision.json";

// Records the repositories with a target directory, in order:
//  - a target that does not exist (a lazy repository never checked out) only when it has a
//    delivery base and a ref: branch = DeliveryBranch, baseCommit = DeliveryBaseCommit,
//    headCommit = Ref;
//  - a directory: headCommit = its HEAD; branch = DeliveryBranch when HEAD is still the prepared
//    Commit (ignoring case), else the current branch, else DeliveryBranch, else Branch;
//    baseCommit = DeliveryBaseCommit, else Commit;
//  - anything else is left out.
// With nothing recorded no file is written. Otherwise {"dispatchId","repositories":[{"name",
// "branch"?,"baseCommit"?,"headCommit"}]} indented by two spaces, mode 0644, replacing an
// earlier one. Errors: "stat repo <name>: ...", "resolve repo <name> head: ...", "resolve repo
// <name> branch: ...", "create runtime source revision directory: ...", "write runtime source
// revision: ...".
Status WriteRuntimeSourceRevisionArtifact(std::string_view accepted_dir,
                                          std::string_view dispatch_id,
                                          const std::vector<task::repos::PreparedRepo>& repos);

// The trimmed output (standard output and error together) of `git -C dir args...`, run with the
// agent-run environment, without a time limit; on failure "git <args>: <run error>: <trimmed
// output>".
Result<std::string> SourceRevisionGitOutput(std::string_view dir,
                                            const std::vector<std::string>& args);

}  // namespace qv::workflow::engine
