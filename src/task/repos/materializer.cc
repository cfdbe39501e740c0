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
  const GitMaterializerOptions& Opts;
  const std::string& CacheDir;
  GitEnv Env;

  Result<std::string> Git(std::string_view dir, const std::vector<std::string>& args) const {
    return GitWithLimit(Opts.CommandTimeout, dir, args, Env);
  }
  bool IsWorkingTree(std::string_view dir) const {
    return IsGitWorkingTree(dir, Env, Opts.CommandTimeout);
  }

  Status CloneOrReuse(const std::string& url, const std::string& dir) const {
    if (IsWorkingTree(dir)) return Ok();
    QV_RETURN_IF_ERROR(EnsureAbsentOrEmpty(dir));
    if (bfs::Exists(dir)) {
      if (auto st = bfs::Remove(dir); !st && !bfs::IsNotExist(st.error())) {
        return Fail(st.error().Wrap("remove empty target dir"));
      }
    }
    QV_RETURN_IF_ERROR(bfs::MakeDirs(bfs::Dir(dir), bfs::kDirMode), "create clone parent dir");
    if (!CacheDir.empty()) {
      // The cache only speeds things up: any failure of it falls back to a plain clone.
      auto cache = EnsureObjectCache(CacheDir, url, Env, Opts.Lock, Opts.CommandTimeout);
      if (cache) {
        if (Git("", {"clone", "--reference-if-able", *cache, "--", url, dir})) return Ok();
        (void)bfs::RemoveAll(dir);
      }
    }
    QV_RETURN_IF_ERROR(Git("", {"clone", "--", url, dir}));
    return Ok();
  }

  Result<std::string> Head(const std::string& dir) const {
    QV_ASSIGN_OR_RETURN(std::string out, Git(dir, {"rev-parse", "HEAD"}));
    return std::string(text::TrimSpace(out));
  }

  Result<std::string> CheckoutMode(const MaterializeRequest& req,
                                   const std::string& checkout_ref) const {
    const std::string& t = req.TargetDir;
    if (IsWorkingTree(t)) {
      QV_RETURN_IF_ERROR(Git(t, {"fetch", "origin"}));
    } else {
      QV_RETURN_IF_ERROR(CloneOrReuse(req.URL, t));
    }
    if (!req.Branch.empty()) {
      QV_ASSIGN_OR_RETURN(std::string commit,
                          ResolveCheckoutCommit(t, checkout_ref, Env, Opts.CommandTimeout));
      QV_RETURN_IF_ERROR(Git(t, {"checkout", "-B", req.Branch, commit}));
    } else if (!req.Ref.empty()) {
      QV_ASSIGN_OR_RETURN(std::string commit,
                          ResolveCheckoutCommit(t, req.Ref, Env, Opts.CommandTimeout));
      QV_RETURN_IF_ERROR(Git(t, {"checkout", "--detach", commit}));
    }
    return Head(t);
  }

  Result<std::string> WorktreeMode(const MaterializeRequest& req, std::string checkout_ref) const {
    const std::string& t = req.TargetDir;
    const std::string r = t + ".repo";
    QV_RETURN_IF_ERROR(CloneOrReuse(req.URL, r));
    if (IsWorkingTree(r)) {
      QV_RETURN_IF_ERROR(Git(r, {"fetch", "origin"}));
    }
    if (!req.Branch.empty()) {
      QV_ASSIGN_OR_RETURN(std::string commit,
                          ResolveCheckoutCommit(r, checkout_ref, Env, Opts.CommandTimeout));
      QV_RETURN_IF_ERROR(Git(r, {"checkout", "-B", req.Branch, commit}));
      checkout_ref = req.Branch;
    }
    if (checkout_ref.empty()) checkout_ref = "HEAD";
    QV_ASSIGN_OR_RETURN(std::string commit,
                        ResolveCheckoutCommit(r, checkout_ref, Env, Opts.CommandTimeout));
    if (IsWorkingTree(t)) {
      // Our own worktree from an earlier run: discard what the last attempt left behind.
      QV_RETURN_IF_ERROR(Git(t, {"reset", "--hard"}));
      QV_RETURN_IF_ERROR(Git(t, {"clean", "-fd"}));
      QV_RETURN_IF_ERROR(Git(t, {"checkout", "-B", req.WorktreeBranch, commit}));
    } else {
      QV_RETURN_IF_ERROR(EnsureAbsentOrEmpty(t));
      if (bfs::Exists(t)) {
        if (auto st = bfs::Remove(t); !st && !bfs::IsNotExist(st.error())) {
          return Fail(st.error().Wrap("remove pre-created target dir"));
        }
      }
      QV_RETURN_IF_ERROR(
          Git(r, {"worktree", "add", "--force", "-B", req.WorktreeBranch, "--", t, commit}));
    }
    return Head(t);
  }
};

Status RefuseOptionLikeValues(const MaterializeRequest& req) {
  QV_RETURN_IF_ERROR(RefuseOptionLike("ref", req.Ref));
  QV_RETURN_IF_ERROR(RefuseOptionLike("branch", req.Branch));
  QV_RETURN_IF_ERROR(RefuseOptionLike("worktree branch", req.WorktreeBranch));
  return Ok();
}

Result<MaterializeResult> MaterializeOrThrow(const MaterializeRequest& req,
                                             const std::string& cache_dir,
                                             const GitMaterializerOptions& opts) {
  if (req.TargetDir.empty()) return Fail(Error::New("target dir is required"));
  QV_RETURN_IF_ERROR(RefuseOptionLikeValues(req));
  // A link at the target would pass the working-tree test (it compares resolved paths) and send
  // reset, clean and checkout into whatever tree it points to.
  const std::string target = bfs::Clean(req.TargetDir);
  QV_RETURN_IF_ERROR(
      RefuseLinkedTarget(bfs::Dir(target), bfs::Base(target), !req.WorktreeBranch.empty()));
  QV_RETURN_IF_ERROR(bfs::MakeDirs(bfs::Dir(req.TargetDir), bfs::kDirMode),
                     "create repo parent dir");
  SshKeyFile key_file;  // removed when this call ends, whatever the outcome
  QV_ASSIGN_OR_RETURN(GitEnv env, SetupSshKey(req.SshPrivateKey, DaemonEnv(), key_file));
  Run run{opts, cache_dir, std::move(env)};

  std::string checkout_ref = req.Ref;
  if (checkout_ref.empty() && !req.Branch.empty()) checkout_ref = "HEAD";

  Result<std::string> commit = req.WorktreeBranch.empty() ? run.CheckoutMode(req, checkout_ref)
                                                          : run.WorktreeMode(req, checkout_ref);
  if (!commit) return Fail(commit.error());
  return MaterializeResult{std::move(*commit)};
}

}  // namespace

GitMaterializer::GitMaterializer(std::string object_cache_dir, GitMaterializerOptions opts)
    : cache_dir_(std::move(object_cache_dir)), opts_(opts) {}

Result<MaterializeResult> GitMaterializer::Materialize(const MaterializeRequest& req) const {
  try {
    return MaterializeOrThrow(req, cache_dir_, opts_);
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
    QV_ASSIGN_OR_RETURN(GitEnv env, SetupSshKey(ssh_private_key, DaemonEnv(), key_file));
    QV_ASSIGN_OR_RETURN(
        std::string out,
        GitCombinedOutputContext(ctx, dir,
                                 {"ls-remote", "--heads", "origin", "refs/heads/" + branch}, env));
    std::vector<std::string> fields = text::Fields(out);
    if (fields.empty()) return std::string();
    return fields.front();
  } catch (const std::exception& e) {
    return Fail(Errorf("remote branch head: {}", e.what()));
  }
}

}  // namespace qv::task::repos
