#include "workflow/engine/step_archive.h"

#include <fmt/core.h>

#include <functional>
#include <utility>

#include "base/fs_retry.h"
#include "base/fs_within.h"

namespace qv::workflow::engine {
namespace fs = base::fs;

namespace {

// Visits the entries below dir (whose path relative to the root is rel) in lexical order.
Status WalkChildren(const std::string& dir, const std::string& rel, const WalkVisit& visit,
                    bool skip_errors) {
  auto entries = fs::ReadDir(dir);
  if (!entries) {
    // A passing shortage is no reason to leave a directory out: the caller waits it out.
    if (skip_errors && !fs::IsTransient(entries.error())) return Ok();
    return Fail(entries.error());
  }
  for (const fs::DirEntry& e : *entries) {
    std::string path = fs::Join(dir, e.Name);
    std::string child_rel = rel == "." ? e.Name : rel + "/" + e.Name;
    auto action = visit(path, child_rel, e.Type);
    if (!action) return Fail(action.error());
    if (e.Type != fs::FileType::kDir || *action == WalkAction::kSkipDir) continue;
    QV_RETURN_IF_ERROR(WalkChildren(path, child_rel, visit, skip_errors));
  }
  return Ok();
}

}  // namespace

Status WalkArtifactTree(std::string_view root, const WalkVisit& visit, bool skip_errors) {
  const std::string root_path(root);
  auto info = fs::Lstat(root_path);
  if (!info) {
    if (skip_errors && !fs::IsTransient(info.error())) return Ok();
    return Fail(info.error());
  }
  auto action = visit(root_path, ".", info->Type);
  if (!action) return Fail(action.error());
  if (!info->IsDir() || *action == WalkAction::kSkipDir) return Ok();
  return WalkChildren(root_path, ".", visit, skip_errors);
}

bool IsExcludedArtifactDir(std::string_view name) {
  return name == "node_modules" || name == ".git";
}

Status PruneArtifactTree(std::string_view root) {
  return WalkArtifactTree(
      root,
      [](const std::string& path, const std::string& rel, fs::FileType type) -> Result<WalkAction> {
        if (rel == ".") return WalkAction::kContinue;
        if (type == fs::FileType::kDir) {
          if (!IsExcludedArtifactDir(fs::Base(rel))) return WalkAction::kContinue;
          QV_RETURN_IF_ERROR(fs::RemoveAll(path));
          return WalkAction::kSkipDir;
        }
        if (type != fs::FileType::kRegular) QV_RETURN_IF_ERROR(fs::Remove(path));
        return WalkAction::kContinue;
      });
}

namespace {

// Runs one step of sealing or promotion that can be repeated from its start, waiting out a
// passing shortage of space or descriptors: a full disk for a moment must not lose an attempt's
// artifacts.
Status Durably(const std::function<Status()>& step) {
  return fs::RetryTransient(Context::Background(), step);
}

Status MergeOnce(std::string_view source_root, const std::string& destination) {
  return WalkArtifactTree(
      source_root,
      [&](const std::string& path, const std::string& rel,
          fs::FileType type) -> Result<WalkAction> {
        if (rel == ".") return WalkAction::kContinue;
        if (type == fs::FileType::kDir) {
          if (IsExcludedArtifactDir(fs::Base(rel))) return WalkAction::kSkipDir;
          QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(destination, rel));
          return WalkAction::kContinue;
        }
        if (type != fs::FileType::kRegular) return WalkAction::kContinue;
        // Neither end is followed through a link: the source is opened without following one,
        // and no element below the destination root may be one.
        QV_RETURN_IF_ERROR(base::fs::CopyFileWithin(path, destination, rel, fs::kFileMode));
        return WalkAction::kContinue;
      });
}

}  // namespace

Status MergeArtifactTree(std::string_view source_root, std::string_view destination_root) {
  const std::string destination(destination_root);
  // Copying again overwrites what an interrupted try copied, so the whole merge is repeated
  // while a shortage of space or descriptors lasts.
  return Durably([&] { return MergeOnce(source_root, destination); });
}

Result<bool> ArtifactTreeHasFiles(std::string_view root) {
  auto info = fs::Lstat(root);
  if (!info) {
    if (fs::IsNotExist(info.error())) return false;
    return Fail(info.error());
  }
  bool found = false;
  Status st = WalkArtifactTree(
      root, [&](const std::string&, const std::string&, fs::FileType type) -> Result<WalkAction> {
        if (type == fs::FileType::kDir) return WalkAction::kContinue;
        found = true;
        return Fail(Error::New("stop at the first file"));  // ends the walk early
      });
  if (found) return true;
  if (!st) return Fail(st.error());
  return false;
}

namespace {

// ArtifactTreeHasFiles, waiting out a passing shortage of descriptors: the answer decides what
// the attempt keeps, so a walk cut short must not fail the attempt.
Result<bool> HasFilesDurably(std::string_view root) {
  return fs::RetryTransientResult<bool>(Context::Background(),
                                        [&] { return ArtifactTreeHasFiles(root); });
}

}  // namespace

std::string SealedAttemptDir(const task::capsule::Layout& layout, std::string_view step_id,
                             int64_t step_attempt) {
  return fs::Join(layout.ArtifactsAttemptsDir, task::capsule::SafeStepSegment(step_id),
                  fmt::format("attempt-{}", step_attempt));
}

Result<std::string> SealStepAttempt(std::string_view step_id, int64_t step_attempt, bool accepted,
                                    const task::capsule::Layout& layout) {
  if (step_attempt <= 0) return Fail(Error::New("step attempt must be positive"));
  const std::string sealed = SealedAttemptDir(layout, step_id, step_attempt);
  const std::string& output = layout.ArtifactsOutputDir;
  auto existing = fs::Stat(sealed);
  if (!existing && !fs::IsNotExist(existing.error())) {
    return Fail(existing.error().Wrap("stat sealed attempt"));
  }
  if (!existing) {
    QV_RETURN_IF_ERROR(Durably([&] { return fs::MakeDirs(fs::Dir(sealed), fs::kDirMode); }),
                       "create attempt parent");
    QV_RETURN_IF_ERROR(Durably([&] { return PruneArtifactTree(output); }),
                       "prune attempt artifacts");
    QV_RETURN_IF_ERROR(Durably([&] { return fs::Rename(output, sealed); }),
                       "seal attempt artifacts");
    QV_RETURN_IF_ERROR(Durably([&] { return fs::MakeDirs(output, fs::kDirMode); }),
                       "recreate artifact output");
    if (accepted) {
      QV_RETURN_IF_ERROR(MergeArtifactTree(sealed, layout.ArtifactsAcceptedDir),
                         "promote accepted artifacts");
    }
    return sealed;
  }
  QV_RETURN_IF_ERROR(Durably([&] { return PruneArtifactTree(sealed); }),
                     "prune existing attempt artifacts");
  QV_ASSIGN_OR_RETURN(bool has_files, HasFilesDurably(output),
                      "inspect reexecuted artifact output");
  if (has_files) {
    QV_RETURN_IF_ERROR(MergeArtifactTree(output, sealed), "merge reexecuted attempt artifacts");
    QV_RETURN_IF_ERROR(Durably([&] { return fs::RemoveAll(output); }),
                       "reset reexecuted artifact output");
  }
  if (accepted) {
    QV_RETURN_IF_ERROR(MergeArtifactTree(sealed, layout.ArtifactsAcceptedDir),
                       "restore accepted artifacts");
  }
  QV_RETURN_IF_ERROR(Durably([&] { return fs::MakeDirs(output, fs::kDirMode); }),
                     "restore artifact output");
  return sealed;
}

Status PromoteMisplacedWorkspaceHandoff(const task::capsule::Layout& layout) {
  const std::string accepted = fs::Join(layout.ArtifactsAcceptedDir, "handoff");
  QV_ASSIGN_OR_RETURN(bool accepted_has_files, HasFilesDurably(accepted));
  if (accepted_has_files) return Ok();
  // The workspace belongs to the agent: take its hand-off only along real directories, so that a
  // link cannot pull files from elsewhere into the accepted artifacts (and the upload).
  std::string misplaced = layout.WorkspaceDir;
  for (std::string_view element : {"artifacts", "output", "handoff"}) {
    misplaced = fs::Join(misplaced, element);
    auto info = fs::Lstat(misplaced);
    if (!info || !info->IsDir()) return Ok();
  }
  QV_ASSIGN_OR_RETURN(bool misplaced_has_files, HasFilesDurably(misplaced));
  if (!misplaced_has_files) return Ok();
  QV_RETURN_IF_ERROR(MergeArtifactTree(misplaced, accepted), "promote misplaced workspace handoff");
  return Ok();
}

}  // namespace qv::workflow::engine
