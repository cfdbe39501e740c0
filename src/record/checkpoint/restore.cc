/*
 * Turns checkpoint bytes back into repositories and attempt files. RestoreFirst downloads
 * candidates and hands each to Restore, which unpacks into a RestoreDir and works from there:
 * Extract reports which files it wrote, the manifest is checked against that set, RestoreRepo runs
 * git for each matching repository, and the copy helpers fill the attempt's directories. The order
 * matters, since the digest, the schema and the patch and bundle names are all checked before the
 * first repository or state file changes.
 */
#include "record/checkpoint/restore.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "task/capsule/nofollow_file.h"
#include "record/checkpoint/git.h"
#include "record/checkpoint/paths.h"
#include "record/checkpoint/transfer.h"

namespace qv::record::checkpoint {

namespace archive = base::archive;
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {

constexpr size_t kCopyChunk = 256 * 1024;

// Copies the regular file src_rel below src_root to dst_rel below dst_root (mode 0600 when
// created), reaching neither through a symbolic link. The copy's error goes before the error of
// closing the target.
Status CopyFileNoFollow(const std::string& src_root, const std::string& src_rel,
                        const std::string& dst_root, const std::string& dst_rel) {
  // The source is opened first, so a missing or refused source returns before an empty target can
  // be created.
  QV_ASSIGN_OR_RETURN(task::capsule::NoFollowFile src,
                      task::capsule::OpenFileNoFollow(src_root, src_rel));
  QV_ASSIGN_OR_RETURN(task::capsule::NoFollowFile dst,
                      task::capsule::CreateFileNoFollow(dst_root, dst_rel, fs::kSecretMode));
  std::string buf(kCopyChunk, '\0');
  Status st = Ok();
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    st = dst.Write(std::string_view(buf.data(), *n));
    if (!st) break;
  }
  // Close runs after a failed read or write too. Its own error counts only when the copy went
  // well, because a write failure may surface as late as the close.
  Status closed = dst.Close();
  if (!st) return st;
  return closed;
}

// Treats an absent source as success, since a checkpoint need not hold every state file. Lstat
// looks at the name itself, so a link counts as present and is left to CopyFileNoFollow to judge;
// errors other than "does not exist" are passed on.
Status CopyFileIfPresent(const std::string& src_root, const std::string& src_rel,
                         const std::string& dst_root, const std::string& dst_rel) {
  auto info = fs::Lstat(fs::Join(src_root, src_rel));
  if (!info) {
    if (fs::IsNotExist(info.error())) return Ok();
    return Fail(info.error());
  }
  return CopyFileNoFollow(src_root, src_rel, dst_root, dst_rel);
}

// Copies every regular file below src_root/src_rel (depth-first, names in byte order) to the same
// relative path below dst_root/dst_prefix. Nothing when the source does not exist.
Status CopyRegularFilesNoFollow(const std::string& src_root, const std::string& src_rel,
                                const std::string& dst_root, const std::string& dst_prefix) {
  auto entries = fs::ReadDir(fs::Join(src_root, src_rel));
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  // Source and target paths grow in step. With src_rel "artifacts/output" and an empty prefix, the
  // entry "deep" recurses with "artifacts/output/deep" and "deep", and the file in it goes to
  // "deep/report.md". Directories are not copied as such, so one without regular files below it
  // leaves nothing in the target, and other entry types are passed over.
  for (const fs::DirEntry& e : *entries) {
    const std::string src = fs::Join(src_rel, e.Name);
    const std::string dst = dst_prefix.empty() ? e.Name : fs::Join(dst_prefix, e.Name);
    if (e.Type == fs::FileType::kDir) {
      QV_RETURN_IF_ERROR(CopyRegularFilesNoFollow(src_root, src, dst_root, dst));
    } else if (e.Type == fs::FileType::kRegular) {
      QV_RETURN_IF_ERROR(CopyFileNoFollow(src_root, src, dst_root, dst));
    }
  }
  return Ok();
}

// Unpacks the regular-file entries of the archive below dir and returns their cleaned names.
Result<std::set<std::string>> Extract(std::string_view bytes, const std::string& dir) {
  std::set<std::string> written;
  // Runs across all entries, unlike the per-entry count below, and grows only by bytes that are
  // kept.
  uint64_t total = 0;
  std::string buf(kCopyChunk, '\0');
  QV_RETURN_IF_ERROR(archive::VisitTarGzBytes(
      bytes, [&](const archive::Entry& e, archive::EntryReader& r) -> Status {
        // The name is checked before the type, so even a link or directory entry with an unsafe
        // name fails the whole archive instead of being skipped.
        QV_ASSIGN_OR_RETURN(std::string name, SafeRelative(e.Name));
        // Links, hard links, directories and devices are never recreated.
        if (e.Type != archive::EntryType::kFile) return Ok();
        QV_ASSIGN_OR_RETURN(task::capsule::NoFollowFile out,
                            task::capsule::CreateFileNoFollow(dir, name, fs::kSecretMode));
        // Bytes of this entry written so far. The limit of 67108864 bytes equals 256 full chunks;
        // from then on the amount to take is 0.
        uint64_t kept = 0;
        Status st = Ok();
        for (;;) {
          auto n = r.Read(buf.data(), buf.size());
          if (!n) {
            st = Fail(n.error());
            break;
          }
          if (*n == 0) break;
          // Past the entry limit the rest is dropped: the digest check has vouched for the archive,
          // and a larger entry cannot have come from a checkpoint we built.
          const size_t take =
              static_cast<size_t>(std::min<uint64_t>(*n, kMaxRestoreEntryBytes - kept));
          // Goes on reading to the end of the entry without writing. The dropped bytes do not
          // count towards the total.
          if (take == 0) continue;
          // Added before the write, so the chunk that would cross the limit is never written.
          // Sixteen entries of 64 MiB add up to exactly 1 GiB and pass; one more byte fails.
          total += take;
          if (total > kMaxRestoreBytes) {
            st = Fail(Errorf("checkpoint archive unpacks to more than {} bytes", kMaxRestoreBytes));
            break;
          }
          st = out.Write(std::string_view(buf.data(), take));
          if (!st) break;
          kept += take;
        }
        Status closed = out.Close();
        if (!st) return st;
        QV_RETURN_IF_ERROR(closed);
        // Reached only after a successful close. CheckEntryName relies on this set to tell
        // extracted files from skipped entries.
        written.insert(name);
        return Ok();
      }));
  return written;
}

// A patch or bundle name from "checkpoint.json": safe, and a file the extraction wrote.
Status CheckEntryName(const std::string& name, const std::set<std::string>& written) {
  // An empty name means that the repository has no such patch or bundle. Other names go through
  // the same SafeRelative as in Extract, so both sides of the lookup are in the same form, and an
  // entry skipped as a link counts as missing.
  if (name.empty()) return Ok();
  QV_ASSIGN_OR_RETURN(std::string clean, SafeRelative(name));
  if (!written.contains(clean))
    return Fail(Errorf("checkpoint entry {} is missing", text::Quote(name)));
  return Ok();
}

// Each step builds on the one before: the bundle brings in commits that the clone may lack, the
// checkout needs those commits, and the patch applies on top of the checked-out head. Patch and
// bundle names are not checked again here, so the caller must have passed them through
// CheckEntryName.
Status RestoreRepo(const Context& ctx, const RepoSnapshot& snap, const std::string& target,
                   const std::string& tmp) {
  // Runs git inside the target and puts the step and repository name before git's message, as in
  // "restore repo head app: ...".
  auto step = [&](const char* what, std::vector<std::string> args) -> Status {
    std::vector<std::string> argv{"-C", target};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = GitCombinedRaw(ctx, argv);
    if (!ran) return Fail(Errorf("restore repo {} {}: {}", what, snap.Name, ran.error().Message()));
    return Ok();
  };
  // The fetch names no destination branch, so it only makes the objects available; moving the
  // branch is left to the checkout.
  if (!snap.BundlePath.empty()) {
    QV_RETURN_IF_ERROR(
        step("bundle", {"fetch", fs::Join(tmp, fs::Clean(snap.BundlePath)), "HEAD"}));
  }
  // With a branch, -B creates it or resets an existing one to the recorded commit; without one,
  // HEAD is detached there. An empty head skips the checkout altogether, and the branch name is
  // then not used.
  if (!snap.HeadCommit.empty()) {
    if (!snap.Branch.empty()) {
      QV_RETURN_IF_ERROR(step("head", {"checkout", "-B", snap.Branch, snap.HeadCommit}));
    } else {
      QV_RETURN_IF_ERROR(step("head", {"checkout", "--detach", snap.HeadCommit}));
    }
  }
  if (!snap.PatchPath.empty()) {
    QV_RETURN_IF_ERROR(
        step("patch", {"apply", "--binary", fs::Join(tmp, fs::Clean(snap.PatchPath))}));
  }
  const std::string from = fs::Join("repos", SafeName(snap.Name), "untracked");
  // Unsafe and metadata paths are skipped without an error, but a listed path whose file is not in
  // the unpacked archive ends the restore when the copy cannot open it.
  for (const std::string& path : snap.Untracked) {
    auto rel = SafeRelative(path);
    // A path into the repository's metadata could plant hooks or configuration.
    if (!rel || HasGitElement(*rel)) continue;
    QV_RETURN_IF_ERROR(CopyFileNoFollow(tmp, fs::Join(from, *rel), target, *rel));
  }
  return Ok();
}

// A directory in parent by the pattern "restore-*", removed with its content when destroyed.
class RestoreDir {
 public:
  static Result<RestoreDir> New(const std::string& parent) {
    QV_RETURN_IF_ERROR(fs::MakeDirs(parent, fs::kDirMode));
    // The path must be absolute because git runs with -C and would resolve a relative bundle or
    // patch path against the repository.
    QV_ASSIGN_OR_RETURN(std::string abs, fs::Abs(parent));
    // Only a name collision leads to another try, up to 100 in all. mkdir fails on an existing
    // path, so success means that this call created the directory and may later delete it.
    for (int i = 0; i < 100; ++i) {
      std::string path = fs::Join(abs, "restore-" + base::hash::RandomHex(8));
      if (::mkdir(path.c_str(), fs::kPrivateDirMode) == 0) return RestoreDir(std::move(path));
      if (errno != EEXIST) return Fail(fs::MakePathError("mkdir", path, errno));
    }
    return Fail(fs::MakePathError("mkdir", fs::Join(abs, "restore-*"), EEXIST));
  }
  // Empties the source's path, so that only the new owner removes the directory. Without this, the
  // moved-from object would delete it while it is still in use.
  RestoreDir(RestoreDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  RestoreDir(const RestoreDir&) = delete;
  RestoreDir& operator=(const RestoreDir&) = delete;
  RestoreDir& operator=(RestoreDir&&) = delete;
  ~RestoreDir() {
    // A destructor cannot return an error, so a failed removal does not change the result of the
    // restore.
    if (!path_.empty()) (void)fs::RemoveAll(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit RestoreDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace

Result<Metadata> Restore(const Context& ctx, std::string_view archive_bytes,
                         std::string_view expected_sha256, const RestoreOptions& opts) {
  // An empty digest turns the check off. Otherwise the hash covers the archive bytes as received,
  // and prefix and hex digits are compared without regard to case.
  if (!expected_sha256.empty() &&
      !text::EqualFold("sha256:" + base::hash::Sha256Hex(archive_bytes), expected_sha256)) {
    return Fail(Error::New("checkpoint checksum mismatch"));
  }
  // From here on every return, early or not, removes the directory through its destructor.
  QV_ASSIGN_OR_RETURN(RestoreDir tmp, RestoreDir::New(opts.Layout.CheckpointsDir));
  QV_ASSIGN_OR_RETURN(std::set<std::string> written, Extract(archive_bytes, tmp.Path()));

  QV_ASSIGN_OR_RETURN(std::string manifest, fs::ReadFile(fs::Join(tmp.Path(), "checkpoint.json")));
  QV_ASSIGN_OR_RETURN(json::Value doc, json::ParseStrict(manifest));
  QV_ASSIGN_OR_RETURN(Metadata md, json::FromValue<Metadata>(doc));
  if (md.SchemaVersion != kCheckpointSchema) {
    return Fail(Errorf("unsupported checkpoint schema {}", text::Quote(md.SchemaVersion)));
  }
  // A loop of its own, so that a bad name in the last repository is found before the first one is
  // touched. It also covers repositories that are skipped further down.
  for (const RepoSnapshot& snap : md.Repos) {
    QV_RETURN_IF_ERROR(CheckEntryName(snap.BundlePath, written));
    QV_RETURN_IF_ERROR(CheckEntryName(snap.PatchPath, written));
  }

  // Holds pointers into opts.Repos, which stays unchanged for the whole call.
  std::map<std::string, const task::repos::PreparedRepo*> by_name;
  for (const task::repos::PreparedRepo& r : opts.Repos) by_name[r.Name] = &r;  // the later one wins
  for (const RepoSnapshot& snap : md.Repos) {
    auto it = by_name.find(snap.Name);
    // A recorded repository that was not prepared, or has no target directory, is left out without
    // an error; it still appears in the returned metadata.
    if (it == by_name.end() || it->second->TargetDir.empty()) continue;
    const std::string& target = it->second->TargetDir;
    // Only the success of the command matters, its output is dropped. A directory that is not a
    // git working tree is skipped.
    if (!GitOutput(ctx, target, {"rev-parse", "--show-toplevel"})) continue;
    QV_RETURN_IF_ERROR(RestoreRepo(ctx, snap, target, tmp.Path()));
  }

  const task::capsule::Layout& l = opts.Layout;
  // State and artifacts come after the repositories, so a failing git step leaves them as they
  // were.
  QV_RETURN_IF_ERROR(
      CopyFileIfPresent(tmp.Path(), "state/sdlc-progress.json", l.StateDir, "sdlc-progress.json"));
  QV_RETURN_IF_ERROR(CopyFileIfPresent(tmp.Path(), "state/recovery-summary.json", l.StateDir,
                                       "recovery-summary.json"));
  QV_RETURN_IF_ERROR(
      CopyRegularFilesNoFollow(tmp.Path(), "artifacts/output", l.ArtifactsOutputDir, ""));
  QV_RETURN_IF_ERROR(
      CopyRegularFilesNoFollow(tmp.Path(), "artifacts/attempts", l.ArtifactsAttemptsDir, ""));
  QV_RETURN_IF_ERROR(
      CopyRegularFilesNoFollow(tmp.Path(), "artifacts/accepted", l.ArtifactsAcceptedDir, ""));
  QV_RETURN_IF_ERROR(
      CopyRegularFilesNoFollow(tmp.Path(), "state/step-uploads", l.StateDir, "step-uploads"));
  return md;
}

Result<Restored> RestoreFirst(const Context& ctx, const std::vector<Candidate>& candidates,
                              const RestoreOptions& opts) {
  std::vector<Error> failures;
  // Stays true only while each failure is a 404 or 410. Skipped candidates do not affect it, and
  // when nothing was tried the empty failure list is handled first.
  bool all_gone = true;
  for (const Candidate& c : candidates) {
    if (c.DownloadURL.empty()) continue;
    auto bytes = Download(ctx, c.DownloadURL);
    if (!bytes) {
      const auto* status = bytes.error().As<DownloadStatusError>();
      // A failure without an HTTP status, such as one from the transport, says nothing about
      // whether the object still exists, so it rules out "unavailable".
      if (status == nullptr || (status->StatusCode != 404 && status->StatusCode != 410))
        all_gone = false;
      failures.push_back(Wrapf(bytes.error(), "checkpoint {}: {}", c.CheckpointSeq, bytes.error()));
      continue;
    }
    auto md = Restore(ctx, *bytes, c.SHA256, opts);
    if (!md) {
      // The object was downloaded, so it is not gone, whatever made the restore fail.
      all_gone = false;
      failures.push_back(Wrapf(md.error(), "checkpoint {}: {}", c.CheckpointSeq, md.error()));
      continue;
    }
    return Restored{c, std::move(*md)};
  }
  if (failures.empty()) return Fail(Error::New("no checkpoint candidates"));
  // For candidates 1 and 2 answered 404 and 410 this gives three lines: the sentinel's text, then
  // one per candidate. The cause is the sentinel in that case and the first failure otherwise, so
  // callers can test for the sentinel instead of matching text.
  std::vector<std::string> lines;
  if (all_gone) lines.emplace_back(kErrCheckpointUnavailable.Text);
  for (const Error& e : failures) lines.push_back(e.Message());
  const std::string joined = text::Join(lines, "\n");
  if (all_gone) return Fail(Error::WithCause(joined, Error::Of(kErrCheckpointUnavailable)));
  return Fail(Error::WithCause(joined, failures.front()));
}

}  // namespace qv::record::checkpoint
