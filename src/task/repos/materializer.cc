#include "task/repos/materializer.h"

#include <exception>

#include "base/fs.h"
#include "base/text.h"
#include "task/repos/git.h"
#include "task/repos/git_tree.h"
#include "task/repos/object_cache.h"
#include "task/repos/ssh_key.h"

namespace qv::task::repos {
namespace bfs = base::fs;
namespace text = base::text;

namespace {

// One Materialize call: its environment and limits.
struct Run {
  const GitMaterializerOptions& opts;
  const std::string& cache_dir;
  GitEnv env;

  Result<std::string> git(std::string_view dir, const std::vector<std::string>& args) const {
    return gitWithLimit(opts.CommandTimeout, dir, args, env);
  }
  bool isWorkingTree(std::string_view dir) const {
    return isGitWorkingTree(dir, env, opts.CommandTimeout);
  }

  Status cloneOrReuse(const std::string& url, const std::string& dir) const {
    if (isWorkingTree(dir)) return Ok();
    QV_RETURN_IF_ERROR(ensureAbsentOrEmpty(dir));
    if (bfs::Exists(dir)) {
      if (auto st = bfs::Remove(dir); !st && !bfs::IsNotExist(st.error())) {
        return Fail(st.error().Wrap("remove empty target dir"));
      }
    }
    QV_RETURN_IF_ERROR(bfs::MakeDirs(bfs::Dir(dir), bfs::kDirMode), "create clone parent dir");
    if (!cache_dir.empty()) {
      // The cache only speeds things up: any failure of it falls back to a plain clone.
      auto cache = ensureObjectCache(cache_dir, url, env, opts.Lock, opts.CommandTimeout);
      if (cache) {
        if (git("", {"clone", "--reference-if-able", *cache, "--", url, dir})) return Ok();
        (void)bfs::RemoveAll(dir);
      }
    }
    QV_RETURN_IF_ERROR(git("", {"clone", "--", url, dir}));
    return Ok();
  }

  Result<std::string> head(const std::string& dir) const {
    QV_ASSIGN_OR_RETURN(std::string out, git(dir, {"rev-parse", "HEAD"}));
    return std::string(text::TrimSpace(out));
  }

  Result<std::string> checkoutMode(const MaterializeRequest& req,
                                   const std::string& checkout_ref) const {
    const std::string& t = req.TargetDir;
    if (isWorkingTree(t)) {
      QV_RETURN_IF_ERROR(git(t, {"fetch", "origin"}));
    } else {
      QV_RETURN_IF_ERROR(cloneOrReuse(req.URL, t));
    }
    if (!req.Branch.empty()) {
      QV_ASSIGN_OR_RETURN(std::string commit,
                          resolveCheckoutCommit(t, checkout_ref, env, opts.CommandTimeout));
      QV_RETURN_IF_ERROR(git(t, {"checkout", "-B", req.Branch, commit}));
    } else if (!req.Ref.empty()) {
      QV_ASSIGN_OR_RETURN(std::string commit,
                          resolveCheckoutCommit(t, req.Ref, env, opts.CommandTimeout));
      QV_RETURN_IF_ERROR(git(t, {"checkout", "--detach", commit}));
    }
    return head(t);
  }

  Result<std::string> worktreeMode(const MaterializeRequest& req, std::string checkout_ref) const {
    const std::string& t = req.TargetDir;
    const std::string r = t + ".repo";
    QV_RETURN_IF_ERROR(cloneOrReuse(req.URL, r));
    if (isWorkingTree(r)) {
      QV_RETURN_IF_ERROR(git(r, {"fetch", "origin"}));
    }
    if (!req.Branch.empty()) {
      QV_ASSIGN_OR_RETURN(std::string commit,
                          resolveCheckoutCommit(r, checkout_ref, env, opts.CommandTimeout));
      QV_RETURN_IF_ERROR(git(r, {"checkout", "-B", req.Branch, commit}));
      checkout_ref = req.Branch;
    }
    if (checkout_ref.empty()) checkout_ref = "HEAD";
    QV_ASSIGN_OR_RETURN(std::string commit,
                        resolveCheckoutCommit(r, checkout_ref, env, opts.CommandTimeout));
    if (isWorkingTree(t)) {
      // Our own worktree from an earlier run: discard what the last attempt left behind.
      QV_RETURN_IF_ERROR(git(t, {"reset", "--hard"}));
      QV_RETURN_IF_ERROR(git(t, {"clean", "-fd"}));
      QV_RETURN_IF_ERROR(git(t, {"checkout", "-B", req.WorktreeBranch, commit}));
    } else {
      QV_RETURN_IF_ERROR(ensureAbsentOrEmpty(t));
      if (bfs::Exists(t)) {
        if (auto st = bfs::Remove(t); !st && !bfs::IsNotExist(st.error())) {
          return Fail(st.error().Wrap("remove pre-created target dir"));
        }
      }
      QV_RETURN_IF_ERROR(
          git(r, {"worktree", "add", "--force", "-B", req.WorktreeBranch, "--", t, commit}));
    }
    return head(t);
  }
};

Status refuseOptionLikeValues(const MaterializeRequest& req) {
  QV_RETURN_IF_ERROR(refuseOptionLike("ref", req.Ref));
  QV_RETURN_IF_ERROR(refuseOptionLike("branch", req.Branch));
  QV_RETURN_IF_ERROR(refuseOptionLike("worktree branch", req.WorktreeBranch));
  return Ok();
}

Result<MaterializeResult> materializeOrThrow(const MaterializeRequest& req,
                                             const std::string& cache_dir,
                                             const GitMaterializerOptions& opts) {
  if (req.TargetDir.empty()) return Fail(Error::New("target dir is required"));
  QV_RETURN_IF_ERROR(refuseOptionLikeValues(req));
  // A link at the target would pass the working-tree test (it compares resolved paths) and send
  // reset, clean and checkout into whatever tree it points to.
  const std::string target = bfs::Clean(req.TargetDir);
  QV_RETURN_IF_ERROR(
      refuseLinkedTarget(bfs::Dir(target), bfs::Base(target), !req.WorktreeBranch.empty()));
  QV_RETURN_IF_ERROR(bfs::MakeDirs(bfs::Dir(req.TargetDir), bfs::kDirMode),
                     "create repo parent dir");
  SshKeyFile key_file;  // removed when this call ends, whatever the outcome
  QV_ASSIGN_OR_RETURN(GitEnv env, setupSshKey(req.SshPrivateKey, DaemonEnv(), key_file));
  Run run{opts, cache_dir, std::move(env)};

  std::string checkout_ref = req.Ref;
  if (checkout_ref.empty() && !req.Branch.empty()) checkout_ref = "HEAD";

  Result<std::string> commit = req.WorktreeBranch.empty() ? run.checkoutMode(req, checkout_ref)
                                                          : run.worktreeMode(req, checkout_ref);
  if (!commit) return Fail(commit.error());
  return MaterializeResult{std::move(*commit)};
}

}  // namespace

GitMaterializer::GitMaterializer(std::string object_cache_dir, GitMaterializerOptions opts)
    : cache_dir_(std::move(object_cache_dir)), opts_(opts) {}

Result<MaterializeResult> GitMaterializer::Materialize(const MaterializeRequest& req) const {
  try {
    return materializeOrThrow(req, cache_dir_, opts_);
  } catch (const std::exception& e) {
    return Fail(Errorf("materialize repository: {}", e.what()));
  }
}

GitMaterializer NewGitMaterializer() { return GitMaterializer(); }

GitMaterializer NewGitMaterializerWithCache(std::string dir) {
  return GitMaterializer(std::move(dir));
}

std::string DefaultObjectCacheDir() {
  auto home = bfs::HomeDir();
  if (!home || home->empty()) return {};
  return bfs::Join(*home, ".quorvantel", "git-object-cache", "v1");
}

Result<std::string> RemoteBranchHead(const base::Context& ctx, const std::string& dir,
                                     const std::string& branch,
                                     const std::string& ssh_private_key) {
  try {
    SshKeyFile key_file;
    QV_ASSIGN_OR_RETURN(GitEnv env, setupSshKey(ssh_private_key, DaemonEnv(), key_file));
    QV_ASSIGN_OR_RETURN(
        std::string out,
        gitCombinedOutputContext(ctx, dir,
                                 {"ls-remote", "--heads", "origin", "refs/heads/" + branch}, env));
    std::vector<std::string> fields = text::Fields(out);
    if (fields.empty()) return std::string();
    return fields.front();
  } catch (const std::exception& e) {
    return Fail(Errorf("remote branch head: {}", e.what()));
  }
}

}  // namespace qv::task::repos
