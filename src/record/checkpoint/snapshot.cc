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
Result<std::string> bundleSince(const task::repos::PreparedRepo& repo, const std::string& base) {
  QV_ASSIGN_OR_RETURN(std::string path,
                      fs::MakeTempFile(fs::SystemTempDir(), "quorvantel-checkpoint-*.bundle"));
  // git refuses to overwrite: keep the name, let git create the file.
  (void)fs::Remove(path);
  auto made = gitCombinedRaw(Context::Background(),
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

Result<Snapshot> snapshotRepo(const task::repos::PreparedRepo& repo, int64_t max_file_bytes) {
  const Context& bg = Context::Background();
  Snapshot out;
  RepoSnapshot& rec = out.record;
  rec.Name = repo.Name;
  rec.BaseCommit = repo.Commit;
  const std::string safe = safeName(repo.Name);
  const std::string& dir = repo.TargetDir;
  if (dir.empty()) return out;
  if (!gitOutput(bg, dir, {"rev-parse", "--show-toplevel"})) return out;

  QV_ASSIGN_OR_RETURN(rec.HeadCommit, gitOutput(bg, dir, {"rev-parse", "HEAD"}));
  if (auto branch = gitOutput(bg, dir, {"branch", "--show-current"})) rec.Branch = *branch;

  QV_ASSIGN_OR_RETURN(std::string patch, gitBytes(bg, dir, {"diff", "--binary", "HEAD", "--"}));
  if (!patch.empty()) {
    rec.PatchPath = "repos/" + safe + "/working.patch";
    out.blobs[rec.PatchPath] = std::move(patch);
  }

  if (!rec.BaseCommit.empty() && rec.BaseCommit != rec.HeadCommit) {
    QV_ASSIGN_OR_RETURN(
        std::string ahead,
        gitStdout(bg, dir, {"rev-list", "--max-count=1", "HEAD", "^" + rec.BaseCommit}));
    if (!ahead.empty()) {
      QV_ASSIGN_OR_RETURN(std::string bundle, bundleSince(repo, rec.BaseCommit));
      rec.BundlePath = "repos/" + safe + "/commits.bundle";
      out.blobs[rec.BundlePath] = std::move(bundle);
    }
  }

  QV_ASSIGN_OR_RETURN(std::string listing,
                      gitBytes(bg, dir, {"ls-files", "--others", "--exclude-standard", "-z"}));
  for (const std::string& piece : text::Split(listing, std::string_view("\0", 1))) {
    if (piece.empty()) continue;
    auto rel = safeRelative(piece);
    if (!rel) continue;
    auto data = readCheckpointFile(dir, *rel, max_file_bytes);
    if (!data || !data->has_value()) continue;
    out.blobs["repos/" + safe + "/untracked/" + *rel] = std::move(**data);
    rec.Untracked.push_back(*rel);
  }
  std::sort(rec.Untracked.begin(), rec.Untracked.end());
  return out;
}

}  // namespace qv::record::checkpoint
