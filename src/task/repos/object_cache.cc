/*
 * Keeps one bare git repository per remote on disk and brings it up to date with that remote.
 * EnsureObjectCache derives the repository path, takes the lock directory beside it, asks git what
 * is there, creates the repository if needed and then fetches. The lock is an object on the stack,
 * so each return after it is taken, failed or not, gives it up again.
 */
#include "task/repos/object_cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/context.h"
#include "base/fs.h"
#include "base/hash.h"
#include "task/repos/git_tree.h"
#include "task/repos/url.h"

namespace qv::task::repos {
namespace bfs = base::fs;
namespace {

// Sleeps for d on the given clock (a fake clock's test advances it).
void SleepOn(base::Clock& clock, base::Duration d) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d, clock);
  ctx.Wait();
  cancel();
}

}  // namespace

std::string ObjectCacheRepoPath(const std::string& cache_dir, std::string_view url) {
  return bfs::Join(cache_dir, base::hash::Sha256Hex(ObjectCacheIdentity(url)) + ".git");
}

CacheLock& CacheLock::operator=(CacheLock&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far before taking over the other one; its path would otherwise be
    // lost and its directory left behind.
    Release();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

CacheLock::~CacheLock() { Release(); }

void CacheLock::Release() {
  // An empty path means nothing is held, which makes a second call or a moved-from lock harmless.
  if (path_.empty()) return;
  (void)bfs::RemoveAll(path_);
  path_.clear();
}

Result<CacheLock> AcquireCacheLock(const std::string& lock_path, const CacheLockOptions& opts) {
  base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::RealClock();
  const base::TimePoint deadline = clock.Now() + opts.Wait;
  for (;;) {
    // mkdir either creates the directory or fails with EEXIST in one step, so two processes can't
    // both succeed.
    if (::mkdir(lock_path.c_str(), bfs::kPrivateDirMode) == 0) return CacheLock(lock_path);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) return Fail(bfs::MakePathError("mkdir", lock_path, err));
    auto info = bfs::Stat(lock_path);
    if (!info && bfs::IsNotExist(info.error())) continue;  // released just now
    if (info && clock.Now() - info->Mtime > opts.Stale) {
      // The holder ended without releasing it: take it over.
      (void)bfs::RemoveAll(lock_path);
      continue;
    }
    // The test is strict: exactly at the deadline the loop still sleeps one more poll.
    if (clock.Now() > deadline) {
      return Fail(Errorf("timeout waiting for git object cache lock {}", lock_path));
    }
    SleepOn(clock, opts.Poll);
  }
}

Result<std::string> EnsureObjectCache(const std::string& cache_dir, const std::string& url,
                                      const GitEnv& env, const CacheLockOptions& lock_opts,
                                      base::Duration command_timeout) {
  const std::string repo = ObjectCacheRepoPath(cache_dir, url);
  QV_RETURN_IF_ERROR(bfs::MakeDirs(cache_dir, bfs::kPrivateDirMode));
  // Comes after MakeDirs because mkdir creates no parents.
  QV_ASSIGN_OR_RETURN(CacheLock lock, AcquireCacheLock(repo + ".lock", lock_opts));

  std::string detail;
  switch (BareRepositoryState(repo, env, command_timeout, &detail)) {
    case BareState::kBare: break;
    case BareState::kNotBare:
      // Positively no bare repository: whatever is there is no cache that clones borrow from.
      QV_RETURN_IF_ERROR(bfs::RemoveAll(repo));
      [[fallthrough]];
    case BareState::kMissing:
      QV_RETURN_IF_ERROR(GitWithLimit(command_timeout, "", {"init", "--bare", "--", repo}, env));
      break;
    case BareState::kUnknown:
      // Clones made earlier borrow this repository's objects: never remove it on a guess.
      return Fail(Errorf("check object cache repository: {}", detail));
  }
  // Branches land under refs/remotes/origin, the leading "+" accepts rewritten history, and
  // --prune drops refs the remote no longer has.
  QV_RETURN_IF_ERROR(
      GitWithLimit(command_timeout, repo,
                   {"fetch", "--force", "--prune", "--", url, "+refs/heads/*:refs/remotes/origin/*",
                    "+refs/tags/*:refs/tags/*"},
                   env));
  return repo;
}

}  // namespace qv::task::repos
