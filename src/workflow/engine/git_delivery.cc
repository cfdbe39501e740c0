/*
 * Decides whether the repositories of a dispatch are in the git state that the delivery policy
 * demands. ValidateGitDelivery resolves the policy to repository names, finds each prepared
 * checkout by name and runs the per-repository checks: working tree, branch mode, branch pattern,
 * source ancestry and remote head. Findings the agent can act on, such as uncommitted or unpushed
 * work, go into one list shared across repositories, while other failures return at once and
 * discard that list. Local questions are put to git through RunGit, and the remote head comes from
 * task::repos. No state outlives a call.
 */
#include "workflow/engine/git_delivery.h"

#include <map>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"
#include "agent/env.h"
#include "workflow/engine/branch_pattern.h"
#include "workflow/engine/gate_command.h"

namespace qv::workflow::engine {
namespace text = base::text;

namespace {

// Enough for the answers the check reads; a huge status listing only needs to be non-empty.
constexpr size_t kGitOutputKeep = size_t{1} << 20;

// The mode is trimmed and upper-cased before it is compared with these, so the constants must stay
// upper case to match at all.
constexpr std::string_view kBranchCurrent = "CURRENT";
constexpr std::string_view kBranchSourceDelivery = "SOURCE_DELIVERY";
constexpr std::string_view kBranchSourceDeliveryOrCurrent = "SOURCE_DELIVERY_OR_CURRENT";

std::string Q(std::string_view s) { return text::Quote(s); }

std::string Trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

// Runs git under its own 30 s limit inside ctx.
GateCommandRun RunGit(const base::Context& ctx, const std::string& dir,
                      const std::vector<std::string>& args) {
  // The repository is passed with -C, which is why the command's own working directory stays empty
  // below.
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kGitDeliveryCommandTimeout);
  GateCommandRun run =
      RunGateCommand(limited, std::move(argv), {}, agent::BuildEnv({}), kGitOutputKeep);
  // Cancel only after the run has returned: the child is bound to this context, and ending it
  // earlier would kill git.
  cancel();
  return run;
}

// The checks that follow once the branch mode has accepted the current branch. Problems that
// the agent can fix by pushing are collected; everything else ends the check.
Status CheckCurrentBranch(const base::Context& ctx, const task::repos::PreparedRepo& repo,
                          const std::string& branch, const sdlc::GitDeliveryPolicy& policy,
                          std::vector<std::string>& problems) {
  // An empty pattern accepts whatever branch is checked out. A pattern that cannot be evaluated
  // and a branch that does not match are separate errors, since the first lies in the policy and
  // the second in the checkout.
  if (!policy.BranchPattern.empty()) {
    auto matched = MatchBranchPattern(policy.BranchPattern, branch);
    if (!matched) {
      return Fail(Errorf("repo {} git delivery branch pattern {} is invalid: {}", Q(repo.Name),
                         Q(policy.BranchPattern), matched.error().Message()));
    }
    if (!*matched) {
      return Fail(Errorf("repo {} branch {} does not match SDLC branch pattern {}", Q(repo.Name),
                         Q(branch), Q(policy.BranchPattern)));
    }
  }
  auto head = GitDeliveryOutput(ctx, repo.TargetDir, {"rev-parse", "HEAD"});
  if (!head) {
    return Fail(Errorf("resolve repo {} local HEAD: {}", Q(repo.Name), head.error().Message()));
  }
  // Ancestry is checked only when both a delivery branch and its base commit are recorded. HEAD
  // may be ahead of repo.Commit or equal to it, but a history rewritten without that commit ends
  // the check.
  if (!repo.DeliveryBranch.empty() && !repo.DeliveryBaseCommit.empty()) {
    auto contains = GitDeliveryIsAncestor(ctx, repo.TargetDir, repo.Commit, *head);
    if (!contains) {
      return Fail(Errorf("verify repo {} source delivery ancestry: {}", Q(repo.Name),
                         contains.error().Message()));
    }
    if (!*contains) {
      return Fail(Errorf(
          "repo {} local HEAD {} does not contain direct-predecessor commit {}; continue from the "
          "authoritative source delivery instead of replacing its history",
          Q(repo.Name), *head, repo.Commit));
    }
  }
  // Without this flag unpushed commits pass, as nothing else here compares with the remote. The
  // lookup does not go through RunGit, so it needs a time limit of its own.
  if (policy.RequireRemoteHead) {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, kGitDeliveryCommandTimeout);
    auto remote =
        task::repos::RemoteBranchHead(limited, repo.TargetDir, branch, repo.SshPrivateKey);
    cancel();
    if (!remote) {
      return Fail(Errorf("verify repo {} remote branch {}: {}", Q(repo.Name), Q(branch),
                         remote.error().Message()));
    }
    // An empty head with no error is taken as a branch missing on the remote. That and a differing
    // head are both cured by a push, so they are collected, whereas a failed lookup ends the
    // check.
    if (remote->empty()) {
      problems.push_back(fmt::format(
          "repo {} remote branch {} does not exist; push the SDLC-selected branch and request "
          "completion again",
          Q(repo.Name), Q(branch)));
    } else if (!text::EqualFold(*remote, *head)) {
      problems.push_back(fmt::format(
          "repo {} remote branch {} is at {}, but local HEAD is {}; push the SDLC-selected "
          "branch and request completion again",
          Q(repo.Name), Q(branch), *remote, *head));
    }
  }
  return Ok();
}

Status CheckRepository(const base::Context& ctx, const task::repos::PreparedRepo& repo, bool rework,
                       const sdlc::GitDeliveryPolicy& policy, std::vector<std::string>& problems) {
  auto status = GitDeliveryOutput(ctx, repo.TargetDir, {"status", "--porcelain"});
  if (!status) {
    return Fail(Errorf("verify repo {} working tree: {}", Q(repo.Name), status.error().Message()));
  }
  // Collected, but reported only if no later error ends the check.
  if (!status->empty()) {
    problems.push_back(fmt::format(
        "repo {} has uncommitted changes; commit or discard them according to the active SDLC "
        "step",
        Q(repo.Name)));
  }
  // In detached HEAD state git prints nothing here and still exits with 0, so the empty answer has
  // to be tested apart from the error.
  auto branch = GitDeliveryOutput(ctx, repo.TargetDir, {"branch", "--show-current"});
  if (!branch) {
    return Fail(
        Errorf("verify repo {} current branch: {}", Q(repo.Name), branch.error().Message()));
  }
  if (branch->empty()) {
    return Fail(Errorf(
        "repo {} is in detached HEAD state; create or checkout the branch required by the active "
        "SDLC step",
        Q(repo.Name)));
  }
  // " source_delivery " is accepted as SOURCE_DELIVERY. An empty mode has no default and ends in
  // the unsupported-mode error, which quotes the policy's original spelling.
  const std::string mode = text::ToUpper(Trimmed(policy.Branch));
  const std::string delivery_branch = Trimmed(repo.DeliveryBranch);
  if (mode == kBranchCurrent) {
    // Only the current-branch checks.
  } else if (mode == kBranchSourceDelivery) {
    if (delivery_branch.empty()) {
      return Fail(Errorf("repo {} has no direct-predecessor delivery branch", Q(repo.Name)));
    }
    if (*branch != delivery_branch) {
      return Fail(Errorf("repo {} is on branch {}, but the SDLC requires source delivery branch {}",
                         Q(repo.Name), Q(*branch), Q(delivery_branch)));
    }
  } else if (mode == kBranchSourceDeliveryOrCurrent) {
    if (!delivery_branch.empty()) {
      if (*branch != delivery_branch) {
        return Fail(
            Errorf("repo {} is on branch {}, but this rework must continue source delivery "
                   "branch {}",
                   Q(repo.Name), Q(*branch), Q(delivery_branch)));
      }
    } else if (rework) {
      // A rework without a delivery branch passes only if its base commit is set and equals the
      // prepared commit, ignoring case: base "ab12" with commit "AB12" passes, while an empty base
      // or "cd34" fails. A dispatch that is not a rework skips this test.
      if (repo.DeliveryBaseCommit.empty() ||
          !text::EqualFold(repo.DeliveryBaseCommit, repo.Commit)) {
        return Fail(Errorf(
            "repo {} is part of a rework dispatch but has no direct-predecessor delivery branch",
            Q(repo.Name)));
      }
    }
  } else {
    return Fail(Errorf(
        "repo {} git delivery branch mode {} is unsupported; use CURRENT, SOURCE_DELIVERY, or "
        "SOURCE_DELIVERY_OR_CURRENT",
        Q(repo.Name), Q(policy.Branch)));
  }
  return CheckCurrentBranch(ctx, repo, *branch, policy, problems);
}

}  // namespace

Result<std::string> GitDeliveryOutput(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args) {
  GateCommandRun run = RunGit(ctx, dir, args);
  // Covers a git that could not start, was killed or exited non-zero. The output is added because
  // it also holds standard error, where git explains itself.
  if (!run.Success) {
    return Fail(Errorf("git {}: {}: {}", text::Join(args, " "), run.Failure, Trimmed(run.Output)));
  }
  // Trimming drops the final newline, so hashes and branch names compare directly and a clean
  // status becomes empty. It also eats leading blanks: " M a.txt" turns into "M a.txt", so callers
  // should test a porcelain listing only for emptiness.
  return Trimmed(run.Output);
}

Result<bool> GitDeliveryIsAncestor(const base::Context& ctx, const std::string& dir,
                                   const std::string& ancestor, const std::string& descendant) {
  // Blank ids are refused before git runs, so missing data shows up as an error and not as "not an
  // ancestor".
  if (Trimmed(ancestor).empty() || Trimmed(descendant).empty()) {
    return Fail(Error::New("source or local commit is missing"));
  }
  GateCommandRun run = RunGit(ctx, dir, {"merge-base", "--is-ancestor", ancestor, descendant});
  if (run.Success) return true;
  // git answers "no" with exit status 1 and uses other codes for real errors, such as an unknown
  // commit. Exited is tested too, so that a killed run is never read as an answer.
  if (run.Exited && run.ExitCode == 1) return false;
  return Fail(Error::New(run.Failure));
}

Result<std::vector<std::string>> GitDeliveryRepositoryNames(
    const base::Context& ctx, const std::vector<task::repos::PreparedRepo>& repos,
    const sdlc::GitDeliveryPolicy& policy) {
  const std::string scope = Trimmed(policy.Scope);
  if (!policy.Repositories.empty() && !scope.empty()) {
    return Fail(Error::New("git delivery gate must use either repositories or scope, not both"));
  }
  // An explicit list is returned unchecked, and ValidateGitDelivery rejects names that were not
  // prepared.
  if (!policy.Repositories.empty()) return policy.Repositories;
  // Reached with no repositories listed, so an empty scope fails here as well; "changed" in any
  // case is accepted.
  if (!text::EqualFoldUnicode(scope, "CHANGED")) {
    return Fail(Error::New("git delivery gate must declare repositories or use scope CHANGED"));
  }
  std::vector<std::string> names;
  for (const auto& repo : repos) {
    if (repo.TargetDir.empty()) continue;
    auto head = GitDeliveryOutput(ctx, repo.TargetDir, {"rev-parse", "HEAD"});
    if (!head) {
      return Fail(Errorf("resolve repo {} local HEAD: {}", Q(repo.Name), head.error().Message()));
    }
    auto status = GitDeliveryOutput(ctx, repo.TargetDir, {"status", "--porcelain"});
    if (!status) {
      return Fail(
          Errorf("verify repo {} working tree: {}", Q(repo.Name), status.error().Message()));
    }
    // A repository counts as changed if HEAD has moved from the prepared commit or the working
    // tree is dirty. Uncommitted work alone therefore selects it, and CheckRepository then reports
    // it.
    if (!text::EqualFold(*head, repo.Commit) || !status->empty()) names.push_back(repo.Name);
  }
  return names;
}

Status ValidateGitDelivery(const base::Context& ctx,
                           const std::vector<task::repos::PreparedRepo>& repos, bool rework,
                           const sdlc::GitDeliveryPolicy& policy) {
  // The map points into repos, which the caller keeps alive for the whole call.
  std::map<std::string, const task::repos::PreparedRepo*, std::less<>> by_name;
  // The first repository of a name wins, as a lookup by name finds it.
  for (const auto& repo : repos) by_name.emplace(repo.Name, &repo);
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      GitDeliveryRepositoryNames(ctx, repos, policy));
  std::vector<std::string> problems;
  for (const auto& name : names) {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return Fail(Errorf("git delivery repository {} is not prepared in this dispatch", Q(name)));
    }
    QV_RETURN_IF_ERROR(CheckRepository(ctx, *it->second, rework, policy, problems));
  }
  // An empty selection also ends here: with scope CHANGED and no changed repository, the gate
  // passes.
  if (problems.empty()) return Ok();
  return Fail(Error::New(text::Join(problems, "; ")));
}

}  // namespace qv::workflow::engine
