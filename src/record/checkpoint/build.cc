/*
 * Packs the state of a dispatch into a tar.gz archive held in memory, with metadata describing it.
 * Build first makes a full archive and, if that is over the limit, a second one without the
 * optional artifacts. BuildArchive feeds ArchiveBuilder in a fixed order: identity values,
 * repositories, progress, recovery summary, artifact trees and finally checkpoint.json. The
 * builder keeps a SHA-256 fingerprint beside the archive; since records are hashed in sequence,
 * changing that order changes the fingerprint of unchanged data.
 */
#include "record/checkpoint/build.h"

#include <chrono>
#include <functional>
#include <optional>

#include <fmt/core.h>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "record/checkpoint/paths.h"
#include "record/checkpoint/read_file.h"
#include "record/checkpoint/recovery_summary.h"

namespace qv::record::checkpoint {

namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

json::OrderedValue ToJSON(const Metadata& m) { return json::FieldsFor<Metadata>().ToOrdered(m); }

bool CoreCheckpointArtifact(std::string_view rel) {
  const std::string clean = fs::Clean(rel);
  for (std::string_view optional : {"evidence", "observability", "learning_delta"}) {
    // The character after the prefix must be '/', so "evidence/a.txt" is optional but
    // "evidence-old/a.txt" is core.
    if (clean == optional || (clean.starts_with(optional) && clean.size() > optional.size() &&
                              clean[optional.size()] == '/')) {
      return false;
    }
  }
  return true;
}

namespace {

using Filter = std::function<bool(std::string_view rel)>;

// One archive being built: the tar.gz writer and the state fingerprint side by side.
class ArchiveBuilder {
 public:
  // The clock is kept by reference and must outlive the builder.
  ArchiveBuilder(base::archive::TarGzMemoryWriter writer, base::Clock& clock, int64_t limit)
      : writer_(std::move(writer)), clock_(clock), limit_(limit) {}

  // One fingerprint record: "<len(name)>:<name>:<len(data)>:" followed by the data.
  void WriteFingerprint(std::string_view name, std::string_view data) {
    // The lengths keep neighbouring fields apart: name "ab" with data "c" hashes as "2:ab:1:c",
    // and "a" with "bc" as "1:a:2:bc". Without them both would be "abc".
    fingerprint_.Update(fmt::format("{}:{}:{}:", name.size(), name, data.size()));
    fingerprint_.Update(data);
  }

  Status AddBytes(std::string_view name, std::string_view data) {
    // A name SafeRelative refuses stops the build. This adds to the archive only; a caller that
    // wants the data in the fingerprint must also call WriteFingerprint.
    QV_ASSIGN_OR_RETURN(std::string clean, SafeRelative(name));
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
    return writer_.AddFile(clean, data, 0600, secs.count());
  }

  // Adds every regular file below root (depth-first, names in byte order) as prefix + "/" + its
  // relative path, unless the filter refuses the path.
  Status AddTreeFiltered(std::string_view prefix, const std::string& root, const Filter& filter) {
    // Stat resolves a link at root itself, unlike entries below it. A root that is missing or not
    // a directory adds nothing and is no error.
    auto info = fs::Stat(root);
    if (!info) {
      if (fs::IsNotExist(info.error())) return Ok();
      return Fail(info.error());
    }
    if (!info->IsDir()) return Ok();
    return Walk(prefix, root, "", filter);
  }

  std::string StateSha256() { return "sha256:" + fingerprint_.HexDigest(); }
  Result<std::string> Finish() { return writer_.Finish(); }
  int64_t Limit() const { return limit_; }

 private:
  Status Walk(std::string_view prefix, const std::string& root, const std::string& rel_dir,
              const Filter& filter) {
    auto entries = fs::ReadDir(rel_dir.empty() ? root : fs::Join(root, rel_dir));
    if (!entries) {
      // A directory removed while the tree is read is like a vanished file.
      if (!rel_dir.empty() && fs::IsNotExist(entries.error())) return Ok();
      return Fail(entries.error());
    }
    for (const fs::DirEntry& e : *entries) {
      const std::string rel = rel_dir.empty() ? e.Name : rel_dir + "/" + e.Name;
      if (e.Type == fs::FileType::kDir) {
        QV_RETURN_IF_ERROR(Walk(prefix, root, rel, filter));
        continue;
      }
      // Links are never followed; FIFOs, sockets and devices would block or mean nothing.
      if (e.Type != fs::FileType::kRegular) continue;
      // The filter sees files only, so directories are entered even when all their files will be
      // refused. It runs before the read, so refused files cost no reading; an empty filter
      // accepts everything.
      if (filter && !filter(rel)) continue;
      QV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadCheckpointFile(root, rel, limit_));
      // A file that yields no data is skipped in both the fingerprint and the archive, which keeps
      // the two in step.
      if (!data) continue;
      const std::string name = std::string(prefix) + "/" + rel;
      WriteFingerprint(name, *data);
      QV_RETURN_IF_ERROR(AddBytes(name, *data));
    }
    return Ok();
  }

  base::archive::TarGzMemoryWriter writer_;
  base::Clock& clock_;
  int64_t limit_;
  base::hash::Sha256 fingerprint_;
};

// With core_only set, the attempts tree is left out whole and the output and accepted trees go
// through CoreCheckpointArtifact. The limit is handed to the file and repository readers; the size
// of the finished archive is compared with it in Build.
Result<BuildResult> BuildArchive(bool core_only, const BuildOptions& opts, int64_t limit) {
  if (opts.CheckpointSeq <= 0 || opts.DispatchID.empty()) {
    return Fail(Error::New("checkpoint identity is required"));
  }
  base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::RealClock();
  BuildResult out;
  Metadata& md = out.Metadata;
  md.SchemaVersion = std::string(kCheckpointSchema);
  md.CheckpointSeq = opts.CheckpointSeq;
  md.DispatchID = opts.DispatchID;
  md.Provider = opts.Provider;
  md.SessionID = opts.SessionID;
  md.RuntimeID = opts.RuntimeID;
  md.ActiveStepID = opts.ActiveStepID;
  // Taken once and passed on to the recovery summary, so both carry the same time.
  md.CreatedAt = text::FormatRFC3339Nano(clock.Now());
  md.OptionalDataOmitted = core_only;

  QV_ASSIGN_OR_RETURN(auto writer, base::archive::TarGzMemoryWriter::New());
  ArchiveBuilder b(std::move(writer), clock, limit);
  // These values have no archive entry of their own but still count as state: a new session id
  // alone changes StateSHA256. The sequence number, dispatch id and creation time are not recorded
  // this way.
  b.WriteFingerprint("provider", opts.Provider);
  b.WriteFingerprint("session", opts.SessionID);
  b.WriteFingerprint("active-step", opts.ActiveStepID);

  for (const task::repos::PreparedRepo& repo : opts.Repos) {
    QV_ASSIGN_OR_RETURN(Snapshot snap, SnapshotRepo(repo, limit));
    b.WriteFingerprint("repo/" + repo.Name, json::Compact(ToJSON(snap.Record)));
    // Each blob is released once archived, so the archive grows as the blobs shrink.
    for (auto it = snap.Blobs.begin(); it != snap.Blobs.end(); it = snap.Blobs.erase(it)) {
      b.WriteFingerprint(it->first, it->second);
      QV_RETURN_IF_ERROR(b.AddBytes(it->first, it->second));
    }
    // Moved only after its JSON has been hashed. The collected records are also input to the
    // recovery summary below.
    md.Repos.push_back(std::move(snap.Record));
  }

  // A missing progress file is allowed: it gets no record and no entry, and the summary is built
  // from an empty string.
  QV_ASSIGN_OR_RETURN(std::optional<std::string> progress,
                      ReadCheckpointFile(opts.Layout.StateDir, "sdlc-progress.json", limit));
  if (progress) {
    b.WriteFingerprint("state/sdlc-progress.json", *progress);
    QV_RETURN_IF_ERROR(b.AddBytes("state/sdlc-progress.json", *progress));
  }
  QV_ASSIGN_OR_RETURN(std::string summary, BuildRecoverySummary(progress.value_or(""), md.Repos,
                                                                opts.ActiveStepID, md.CreatedAt));
  // Archived but not fingerprinted. It is built with CreatedAt, so hashing it could make
  // StateSHA256 differ between builds of the same state.
  QV_RETURN_IF_ERROR(b.AddBytes("state/recovery-summary.json", summary));

  const Filter core = core_only ? Filter(CoreCheckpointArtifact) : Filter();
  QV_RETURN_IF_ERROR(b.AddTreeFiltered("artifacts/output", opts.Layout.ArtifactsOutputDir, core));
  if (!core_only) {
    QV_RETURN_IF_ERROR(
        b.AddTreeFiltered("artifacts/attempts", opts.Layout.ArtifactsAttemptsDir, {}));
  }
  QV_RETURN_IF_ERROR(
      b.AddTreeFiltered("artifacts/accepted", opts.Layout.ArtifactsAcceptedDir, core));
  QV_RETURN_IF_ERROR(
      b.AddTreeFiltered("state/step-uploads", fs::Join(opts.Layout.StateDir, "step-uploads"), {}));

  // Must come after the last tree and before checkpoint.json, which carries the value and so
  // cannot be covered by it. Files left out of a core-only build are not in the hash.
  md.StateSHA256 = b.StateSha256();
  QV_RETURN_IF_ERROR(b.AddBytes("checkpoint.json", json::Indent(ToJSON(md))));
  QV_ASSIGN_OR_RETURN(out.Archive, b.Finish());
  // Covers the compressed bytes, known only once the archive is finished, so it is returned beside
  // the metadata and not stored inside the archive.
  out.SHA256 = "sha256:" + base::hash::Sha256Hex(out.Archive);
  return out;
}

}  // namespace

Result<BuildResult> Build(const BuildOptions& opts) {
  // Zero or a negative MaxBytes selects the default.
  const int64_t limit = opts.MaxBytes > 0 ? opts.MaxBytes : kDefaultMaxBytes;
  {
    // An error here ends the call; only an oversized result leads to the second build. With a
    // limit of 100, a full archive of 100 bytes is returned; at 140 a core archive of 90 is
    // returned instead, and one of 120 is an error.
    QV_ASSIGN_OR_RETURN(BuildResult full, BuildArchive(false, opts, limit));
    if (static_cast<int64_t>(full.Archive.size()) <= limit) return full;
  }  // the oversized archive is released before the core-only one is built
  // Reads the disk afresh, so it can hold newer content than the full archive just dropped.
  QV_ASSIGN_OR_RETURN(BuildResult core, BuildArchive(true, opts, limit));
  const auto size = static_cast<int64_t>(core.Archive.size());
  if (size <= limit) return core;
  return Fail(Errorf("checkpoint core data is {} bytes, exceeding {}-byte limit", size, limit));
}

}  // namespace qv::record::checkpoint
