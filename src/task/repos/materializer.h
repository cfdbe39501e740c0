// Git materializer: turns one repository of a task package into a working tree on disk.
//
// A repository is cloned (borrowing objects from the shared per-user object cache when one is
// configured) or an existing checkout made by the daemon is reused and fetched; then the requested
// ref or branch is checked out, either directly in the target directory (checkout mode) or as a
// git worktree of a base clone "<target>.repo" beside it (worktree mode).
//
// Directories are only reused, reset or cleaned when they are themselves the top of a git working
// tree: a directory that merely lies inside some other repository is never touched by a command
// that discards or moves work.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::task::repos {

// One repository to materialize. Name and Path are carried for callers and not read here.
struct MaterializeRequest {
  std::string Name;
  std::string URL;  // any form git accepts: scheme URL, scp-like address, local path
  std::string Ref;  // branch, tag, remote-tracking name, full ref name or commit id
  std::string Path;
  std::string TargetDir;       // required
  std::string Branch;          // local branch to create or reset at the checkout ref
  std::string WorktreeBranch;  // non-empty selects worktree mode
  std::string SshPrivateKey;   // private key text; empty for none
};

struct MaterializeResult {
  std::string Commit;  // the full commit id HEAD of the target points to
};

// Anything that can materialize a repository.
class Materializer {
 public:
  virtual ~Materializer() = default;
  // Thread-safe for implementations used by repository preparation.
  virtual Result<MaterializeResult> Materialize(const MaterializeRequest& req) const = 0;
};

// How the lock directory of an object cache repository is waited for.
struct CacheLockOptions {
  base::Duration Wait = std::chrono::minutes(2);    // give up (and clone without the cache)
  base::Duration Stale = std::chrono::minutes(15);  // an older lock counts as abandoned
  base::Duration Poll = std::chrono::milliseconds(100);
  base::Clock* Clock = nullptr;  // nullptr: the real clock
};

struct GitMaterializerOptions {
  CacheLockOptions Lock;
  base::Duration CommandTimeout = std::chrono::minutes(15);  // per git command
};

// The git implementation. Holds only its configuration, so one instance may serve any number of
// concurrent requests (for different target directories: requests for one target must be
// serialised by the caller).
class GitMaterializer : public Materializer {
 public:
  explicit GitMaterializer(std::string object_cache_dir = {}, GitMaterializerOptions opts = {});

  // Never throws. Errors: "target dir is required", "<path> is a symbolic link" (the target or,
  // in worktree mode, its base clone), "create repo parent dir: ...",
  // "setup ssh key: ...", `checkout ref "<ref>" does not resolve to a commit: ...`,
  // "target dir already exists and is not a git repo: <path>", "git <args>: <detail>", ...
  Result<MaterializeResult> Materialize(const MaterializeRequest& req) const override;

  const std::string& ObjectCacheDir() const { return cache_dir_; }

 private:
  std::string cache_dir_;
  GitMaterializerOptions opts_;
};

// A materializer without an object cache.
GitMaterializer NewGitMaterializer();
// A materializer that borrows objects from the cache under dir.
GitMaterializer NewGitMaterializerWithCache(std::string dir);

// "<home>/.quorvantel/git-object-cache/v1", or "" when the home directory is unknown.
std::string DefaultObjectCacheDir();

// The commit that refs/heads/<branch> has on the remote "origin" of the checkout in dir, or ""
// when the remote has no such branch. Runs under ctx, without a limit of its own.
Result<std::string> RemoteBranchHead(const base::Context& ctx, const std::string& dir,
                                     const std::string& branch, const std::string& ssh_private_key);

}  // namespace qv::task::repos
