// The shared bare object cache: one bare repository per remote under the cache directory, guarded
// across processes by a lock directory beside it. Clones borrow its objects (git alternates), so a
// cache repository is never removed unless git reports that it is not a bare repository.
#pragma once

#include <string>

#include "base/error.h"
#include "task/repos/git.h"
#include "task/repos/materializer.h"

namespace qv::task::repos {

// "<cache dir>/<sha256 hex of ObjectCacheIdentity(url)>.git"
std::string ObjectCacheRepoPath(const std::string& cache_dir, std::string_view url);

// A held lock directory; removes it when destroyed. Move-only.
class CacheLock {
 public:
  CacheLock() = default;
  explicit CacheLock(std::string path) : path_(std::move(path)) {}
  CacheLock(CacheLock&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  CacheLock& operator=(CacheLock&& o) noexcept;
  ~CacheLock();
  void Release();

 private:
  std::string path_;
};

// Takes the lock directory at lock_path (created 0700). A lock older than opts.Stale is taken
// over; otherwise the call polls until opts.Wait has passed and then fails with
// "timeout waiting for git object cache lock <path>". Other mkdir failures are returned at once.
Result<CacheLock> AcquireCacheLock(const std::string& lock_path, const CacheLockOptions& opts);

// Prepares the cache repository for url under cache_dir (init when needed, then fetch every
// branch and tag of url into it) while holding its lock; returns the repository's path.
Result<std::string> EnsureObjectCache(const std::string& cache_dir, const std::string& url,
                                      const GitEnv& env, const CacheLockOptions& lock_opts,
                                      base::Duration command_timeout);

}  // namespace qv::task::repos
