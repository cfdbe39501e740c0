// Repository preparation: turns a task package's "repos.json" into prepared repositories, either
// only recorded ("lazy") or materialized at once ("eager").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/repos/materializer.h"

namespace qv::task::repos {

// One prepared repository. As JSON (to_json/from_json) the fields use the keys "name", "url",
// "ref", "deliveryBaseCommit", "deliveryBranch", "path", "targetDir", "mode", "commit", "branch"
// and "worktreeBranch"; the optional ones are left out when empty. WorkspacePath and
// SshPrivateKey are never written.
struct PreparedRepo {
  std::string Name;
  std::string URL;
  std::string Ref;
  std::string DeliveryBaseCommit;
  std::string DeliveryBranch;
  std::string Path;           // relative to the repos directory
  std::string TargetDir;      // the repos directory joined with Path
  std::string WorkspacePath;  // where the engine links it into the agent's workspace
  std::string Mode;           // "lazy" or "eager"
  std::string Commit;         // eager: the materialized (or preserved) commit; lazy: empty
  std::string Branch;
  std::string WorktreeBranch;
  std::string SshPrivateKey;  // handed on to later git operations on this repository
};

void to_json(nlohmann::json& j, const PreparedRepo& r);
void from_json(const nlohmann::json& j, PreparedRepo& r);

struct PrepareResult {
  std::string ReposDir;
  std::vector<PreparedRepo> Repos;  // in document order
};

// Prepares the repositories that repos_json (the package's "repos.json"; empty for none) lists.
// An entry's mode is its own "mode", else default_mode, else "lazy". Eager entries are
// materialized through materializer (nullptr: a GitMaterializer with object_cache_dir, or
// without a cache when it is empty), at most one materialization per target directory at a time
// in this process; with preserve set they are not materialized but must already be working trees
// and get the commit of their delivery base (else ref, else HEAD).
//
// Any failure returns an error and no records; repositories materialized before the failing entry
// stay on disk. Thread-safe. Never throws.
Result<PrepareResult> Prepare(std::string_view repos_json, const std::string& repos_dir,
                              const std::string& default_mode, const Materializer* materializer,
                              const std::string& object_cache_dir, bool preserve);

// The path rule for an entry's path: relative, slash-separated and staying below its root.
// Errors: `unsafe relative path "<path>"`, `path must use slash separators: "<path>"`.
Status ValidateRelativePath(std::string_view path);

}  // namespace qv::task::repos
