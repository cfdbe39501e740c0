/*
 * Captures a repository's state through a sequence of git commands and file reads, filling a
 * record and a map of blobs side by side. It goes from HEAD and branch to the patch, then to the
 * bundle of commits beyond the base, then to the untracked files. The patch and bundle paths in
 * the record are also the keys of their blobs, so the two must change together.
 */
#include "record/checkpoint/snapshot.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "record/checkpoint/git.h"
#include "record/checkpoint/paths.h"
#include "record/checkpoint/read_file.h"

namespace qv::record::checkpoint {

namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

json::OrderedValue ToJSON(const RepoSnapshot& s) {
  return json::FieldsFor<RepoSnapshot>().ToOrdered(s);
}

namespace {

// The commits on HEAD that the base lacks, as a bundle written by git into a reserved temporary
// file and read back.
Result<std::string> BundleSince(const task::repos::PreparedRepo& repo, const std::string& base) {
  QV_ASSIGN_OR_RETURN(std::string path,
                      fs::MakeTempFile(fs::SystemTempDir(), "quorvantel-checkpoint-*.bundle"));
  // git refuses to overwrite: keep the name, let git create the file.
  (void)fs::Remove(path);
  // With base "abc" the revisions are "HEAD" and "^abc": commits reachable from HEAD but not from
  // abc, so unpacking the bundle needs abc to be present.
  auto made = GitCombinedRaw(Context::Background(),
                             {"-C", repo.TargetDir, "bundle", "create", path, "HEAD", "^" + base});
  if (!made) {
    (void)fs::Remove(path);
    return Fail(Errorf("git bundle {}: {}", repo.Name, made.error().Message()));
  }
  auto data = fs::ReadFile(path);
  (void)fs::Remove(path);
  return data;
}

}  // namespace

Result<Snapshot> SnapshotRepo(const task::repos::PreparedRepo& repo, int64_t max_file_bytes) {
  const Context& bg = Context::Background();
  Snapshot out;
  RepoSnapshot& rec = out.Record;
  rec.Name = repo.Name;
  rec.BaseCommit = repo.Commit;
  const std::string safe = SafeName(repo.Name);
  const std::string& dir = repo.TargetDir;
  if (dir.empty()) return out;
  // Name and base commit are already set, so both early returns hand back a usable record.
  if (!GitOutput(bg, dir, {"rev-parse", "--show-toplevel"})) return out;

  QV_ASSIGN_OR_RETURN(rec.HeadCommit, GitOutput(bg, dir, {"rev-parse", "HEAD"}));
  if (auto branch = GitOutput(bg, dir, {"branch", "--show-current"})) rec.Branch = *branch;

  // Comparing with HEAD covers staged and unstaged edits alike; "--" stops git from taking HEAD
  // for a file name.
  QV_ASSIGN_OR_RETURN(std::string patch, GitBytes(bg, dir, {"diff", "--binary", "HEAD", "--"}));
  if (!patch.empty()) {
    rec.PatchPath = "repos/" + safe + "/working.patch";
    out.Blobs[rec.PatchPath] = std::move(patch);
  }

  if (!rec.BaseCommit.empty() && rec.BaseCommit != rec.HeadCommit) {
    QV_ASSIGN_OR_RETURN(
        std::string ahead,
        GitStdout(bg, dir, {"rev-list", "--max-count=1", "HEAD", "^" + rec.BaseCommit}));
    // HEAD can differ from the base and still add nothing, for example after a reset to an older
    // commit. git refuses to create an empty bundle, so that case must skip it.
    if (!ahead.empty()) {
      QV_ASSIGN_OR_RETURN(std::string bundle, BundleSince(repo, rec.BaseCommit));
      rec.BundlePath = "repos/" + safe + "/commits.bundle";
      out.Blobs[rec.BundlePath] = std::move(bundle);
    }
  }

  QV_ASSIGN_OR_RETURN(std::string listing,
                      GitBytes(bg, dir, {"ls-files", "--others", "--exclude-standard", "-z"}));
  // The length is given because "\0" as a plain C string would be empty. The listing ends in a
  // NUL, which leaves an empty last piece to skip.
  for (const std::string& piece : text::Split(listing, std::string_view("\0", 1))) {
    if (piece.empty()) continue;
    auto rel = SafeRelative(piece);
    if (!rel) continue;
    auto data = ReadCheckpointFile(dir, *rel, max_file_bytes);
    // The outer test covers a failed read, the inner one a file deliberately left out; neither
    // fails the snapshot.
    if (!data || !data->has_value()) continue;
    out.Blobs["repos/" + safe + "/untracked/" + *rel] = std::move(**data);
    rec.Untracked.push_back(*rel);
  }
  std::sort(rec.Untracked.begin(), rec.Untracked.end());
  return out;
}

}  // namespace qv::record::checkpoint
