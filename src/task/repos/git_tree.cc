#include "task/repos/git_tree.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "base/fs_within.h"

namespace qv::task::repos {
namespace fs = std::filesystem;
namespace text = base::text;
namespace bfs = base::fs;

namespace {

// The path as git prints it for --show-toplevel: absolute, symbolic links resolved.
std::string CanonicalOrEmpty(std::string_view dir) {
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(dir), ec);
  if (ec) return {};
  return p.string();
}

}  // namespace

bool IsGitWorkingTree(std::string_view dir, const GitEnv& env, base::Duration limit) {
  std::string want = CanonicalOrEmpty(dir);
  if (want.empty()) return false;
  auto out = GitWithLimit(limit, dir, {"rev-parse", "--show-toplevel"}, env);
  if (!out) return false;
  std::string_view top = text::TrimSpace(*out);
  if (top.empty()) return false;
  return CanonicalOrEmpty(top) == want;
}

BareState BareRepositoryState(std::string_view dir, const GitEnv& env, base::Duration limit,
                              std::string* detail) {
  if (!bfs::Exists(dir)) return BareState::kMissing;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  GitOutcome out = RunGit(ctx, dir, {"rev-parse", "--is-bare-repository"}, env);
  cancel();
  if (out.Ok()) {
    return text::TrimSpace(out.Stdout) == "true" ? BareState::kBare : BareState::kNotBare;
  }
  if (detail) *detail = GitError(dir, {"rev-parse", "--is-bare-repository"}, out).Message();
  // Only git's own verdict that there is no repository counts; anything else (git missing, a
  // time-out, an ownership or permission complaint) leaves the cache repository alone.
  if (out.Exited && text::Contains(out.Stderr, "not a git repository")) return BareState::kNotBare;
  return BareState::kUnknown;
}

Status EnsureAbsentOrEmpty(const std::string& path) {
  auto info = bfs::Stat(path);
  if (!info) {
    if (bfs::IsNotExist(info.error())) return Ok();
    return Fail(info.error().Wrap("stat target dir"));
  }
  if (!info->IsDir()) return Fail(Errorf("target path exists and is not a directory: {}", path));
  auto entries = bfs::ReadDir(path);
  if (!entries) return Fail(entries.error().Wrap("read target dir"));
  if (!entries->empty()) {
    return Fail(Errorf("target dir already exists and is not a git repo: {}", path));
  }
  return Ok();
}

std::vector<std::string> CheckoutRefCandidates(std::string_view ref) {
  std::string r(text::TrimSpace(ref));
  if (r.empty()) return {};
  if (r.starts_with("refs/heads/")) {
    std::string n = r.substr(std::string_view("refs/heads/").size());
    return {r, "origin/" + n, "refs/remotes/origin/" + n};
  }
  if (r.starts_with("refs/")) return {r};
  if (r.starts_with("origin/")) return {r, "refs/remotes/" + r};
  return {r, "origin/" + r, "refs/remotes/origin/" + r, "refs/heads/" + r, "refs/tags/" + r};
}

Result<std::string> ResolveCheckoutCommit(std::string_view dir, std::string_view ref,
                                          const GitEnv& env, base::Duration limit) {
  std::vector<std::string> candidates = CheckoutRefCandidates(ref);
  std::optional<Error> first;
  for (const std::string& c : candidates) {
    if (c.starts_with("-")) {
      if (!first) first = Errorf("invalid ref {}: must not begin with \"-\"", text::Quote(c));
      continue;
    }
    auto out = GitWithLimit(limit, dir, {"rev-parse", "--verify", c + "^{commit}"}, env);
    if (out) return std::string(text::TrimSpace(*out));
    if (!first) first = out.error();
  }
  if (!first) first = Error::New("empty ref");
  return Fail(Wrapf(*first, "checkout ref {} does not resolve to a commit: {}", text::Quote(ref),
                    first->Message()));
}

Status RefuseLinkedTarget(std::string_view root, std::string_view rel, bool worktree) {
  QV_RETURN_IF_ERROR(base::fs::RefuseLinksWithin(root, rel));
  if (worktree) QV_RETURN_IF_ERROR(base::fs::RefuseLinksWithin(root, bfs::Clean(rel) + ".repo"));
  return Ok();
}

Status RefuseOptionLike(std::string_view what, std::string_view value) {
  if (text::TrimSpace(value).starts_with("-")) {
    return Fail(Errorf("{} {} must not begin with \"-\"", what, text::Quote(value)));
  }
  return Ok();
}

}  // namespace qv::task::repos
