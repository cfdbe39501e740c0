/*
 * Turns a Release into an executable candidate on disk. Stage checks the release fields, then
 * works under a lock in a directory of its own for that version: it reuses or downloads the
 * tarball, walks the archive once, and compares the manifest inside with the release. Only the
 * manifest and this platform's binary are taken out; other entries are checked and skipped. Files
 * get their final names by rename after they are complete, and the shared ExtractState carries
 * what the walk found to the checks after it and to the cleanup.
 */
#include "host/updater/stager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/archive.h"
#include "base/fs.h"
#include "base/fs_lock.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "host/updater/files.h"

namespace qv::host::updater {

namespace archive = base::archive;
namespace fs = base::fs;
namespace hash = base::hash;
namespace http = base::http;
namespace json = base::json;
namespace text = base::text;

namespace {

constexpr base::Duration kDefaultDownloadTimeout = std::chrono::seconds(120);
// Compared with the cleaned entry path, so "./package/package.json" counts as the same file.
constexpr std::string_view kManifestPath = "package/package.json";

struct Manifest {
  std::string Name;
  std::string Version;
};

constexpr auto FieldsOf(const Manifest*) {
  return json::Fields{
      json::Member{"name", &Manifest::Name},
      json::Member{"version", &Manifest::Version},
  };
}

// Downloads `url` into `target`, hashing the bytes with SHA-512 as they are written; the file is
// moved into place only when the download is complete, within `limit` and matches `digest`.
Status Download(const Context& ctx, base::Duration timeout, base::Clock& clock,
                const std::string& url, const std::string& target, int64_t limit,
                const std::string& digest) {
  // The temporary file goes into the target's own directory, so the later rename stays within one
  // directory.
  std::string dir = fs::Dir(target);
  auto tmp = TempFile::Create(dir, "package-*.tgz.tmp", fs::kSecretMode);
  if (!tmp) return Fail(tmp.error().Wrap("create download"));

  hash::Sha512 h;
  int64_t copied = 0;
  http::Request req;
  req.Method = "GET";
  req.Url = url;
  req.Timeout = timeout;
  // The extra byte makes an oversized tarball visible: copied reaches limit + 1, while one of
  // exactly limit bytes passes.
  req.MaxResponseBytes = limit + 1;
  req.TruncateResponse = true;
  // Bytes reach the file before status, size and digest are judged, which is why they stay under
  // the temporary name until those checks have passed.
  req.ResponseSink = [&](std::string_view chunk) -> Status {
    h.Update(chunk);
    copied += static_cast<int64_t>(chunk.size());
    return tmp->Write(chunk);
  };
  auto resp = http::Do(ctx, req);
  if (!resp) return Fail(Retryable(resp.error().Wrap("download npm package")));
  if (resp->Status != 200) {
    base::Duration retry_after =
        http::ParseRetryAfter(resp->Headers.Get("Retry-After").value_or(""), clock.Now());
    Error err = Errorf("npm package download returned HTTP {}", resp->Status);
    if (resp->Status == 429 || resp->Status >= 500) return Fail(Retryable(err, retry_after));
    return Fail(err);
  }
  // Must precede the digest check: a body cut off at limit + 1 would otherwise be reported as an
  // integrity mismatch.
  if (copied > limit) return Fail(Errorf("npm package download exceeds {} bytes", limit));
  if (!hash::ConstantTimeEqual(h.Digest(), digest))
    return Fail(Error::New("npm package integrity mismatch"));
  // The data is synced before the rename so that a crash cannot leave the final name on unwritten
  // content; syncing the directory afterwards makes the rename itself durable.
  QV_RETURN_IF_ERROR(tmp->SyncAndClose());
  QV_RETURN_IF_ERROR(tmp->RenameTo(target), "commit npm package download");
  return fs::SyncDir(dir);
}

// What the walk over the archive found.
struct ExtractState {
  // Counts entries of every kind, including those that are skipped.
  int Entries = 0;
  // Sum of the sizes in the entry headers; stays at or below the expanded limit, which the
  // subtraction in Stage relies on.
  int64_t Declared = 0;
  std::optional<std::string> Manifest;
  // Set only once the binary has its final name, so it also tells the cleanup that there is a file
  // to remove.
  std::optional<std::string> CandidatePath;
  std::string CandidateSha256;
};

// "\" read as "/", then cleaned; nullopt when the path leaves the package root or is the root.
std::optional<std::string> SafeEntryPath(std::string_view stored) {
  std::string cleaned = fs::Clean(text::ReplaceAll(stored, "\\", "/"));
  // Cleaning comes first, so "package/../../x" is seen as "../x" and refused, while a name such as
  // "..x" inside the root is allowed.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("/") || cleaned.starts_with("../")) {
    return std::nullopt;
  }
  return cleaned;
}

// Hashes the binary while copying it, so the SHA-256 describes the bytes handed to the file
// without a second read.
Status ExtractBinary(archive::EntryReader& reader, const std::string& staging,
                     ExtractState& state) {
  QV_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(staging, "candidate-*.tmp", fs::kSecretMode));
  hash::Sha256 h;
  QV_RETURN_IF_ERROR(reader.CopyTo([&](std::string_view chunk) {
    h.Update(chunk);
    return tmp.Write(chunk);
  }));
  // Set before the rename, so that "candidate" does not appear without its execute permission.
  QV_RETURN_IF_ERROR(tmp.Chmod(fs::kExecMode));
  QV_RETURN_IF_ERROR(tmp.SyncAndClose());
  std::string path = fs::Join(staging, "candidate");
  QV_RETURN_IF_ERROR(tmp.RenameTo(path));
  state.CandidatePath = path;
  state.CandidateSha256 = h.HexDigest();
  return Ok();
}

Status CheckGzipHeader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno));
  unsigned char magic[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(fd, magic, sizeof magic);
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the value from read is saved first.
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(fs::MakePathError("read", path, err).Wrap("open npm package gzip"));
  // An empty or one-byte file gives n below 2 and is reported as an invalid header, not as a read
  // error.
  if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Fail(Error::New("open npm package gzip: gzip: invalid header"));
  }
  return Ok();
}

}  // namespace

// With OS "linux" and Arch "amd64" this gives "package/vendor/quorvantel-daemon-linux-amd64". The
// walk compares it with cleaned paths, so both fields must match the package's spelling exactly.
std::string Stager::BinaryEntry() const {
  return "package/vendor/quorvantel-daemon-" + OS + "-" + Arch;
}

// Takes the raw 64-byte digest, not hex. A missing file is an error rather than false; Stage tells
// the two apart with IsNotExist.
Result<bool> FileMatchesSHA512(const std::string& path, std::string_view digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno));
  hash::Sha512 h;
  Status st = ReadAllFd(fd, path, [&](std::string_view chunk) {
    h.Update(chunk);
    return Ok();
  });
  ::close(fd);
  if (!st) return Fail(st.error());
  return hash::ConstantTimeEqual(h.Digest(), digest);
}

Result<Candidate> Stager::Stage(const Context& ctx, const Release& release) {
  if (release.Package != kDefaultPackage)
    return Fail(Errorf("unexpected package {}", text::Quote(release.Package)));
  // Must come before the version is used as a directory name: "../x" would otherwise lead out of
  // "updates".
  QV_RETURN_IF_ERROR(ParseStableVersion(release.Version));
  QV_ASSIGN_OR_RETURN(std::string digest, ParseIntegrity(release.Integrity));
  base::Duration timeout = Client ? Client->Timeout : kDefaultDownloadTimeout;
  int64_t max_download = MaxDownloadBytes > 0 ? MaxDownloadBytes : kDefaultMaxDownloadBytes;
  int64_t max_expanded = MaxExpandedBytes > 0 ? MaxExpandedBytes : kDefaultMaxExpandedBytes;
  int max_entries = MaxEntries > 0 ? MaxEntries : kDefaultMaxEntries;
  base::Clock& now_clock = Clock != nullptr ? *Clock : base::RealClock();

  std::string staging = fs::Join(Home, "updates", release.Version);
  QV_RETURN_IF_ERROR(fs::MakeDirs(staging, fs::kPrivateDirMode), "create update staging directory");

  std::string package = fs::Join(staging, "package.tgz");
  std::string binary = BinaryEntry();
  Candidate candidate;
  // Stages of one version share the names "package.tgz" and "candidate", so the cache check,
  // download and extraction all run under one lock. Other versions have their own directory and
  // lock.
  QV_RETURN_IF_ERROR(WithFileLock(ctx, fs::Join(staging, ".stage.lock"), [&]() -> Status {
    ExtractState state;
    // A nested lambda, so that each early return inside still reaches the cleanup after it.
    Status staged = [&]() -> Status {
      bool cached = false;
      // A cached file with the wrong digest is downloaded again, as is a missing one. Other read
      // errors stop the stage, since the state of the cache is then unknown.
      if (auto match = FileMatchesSHA512(package, digest); match) {
        cached = *match;
      } else if (!fs::IsNotExist(match.error())) {
        return Fail(match.error().Wrap("verify cached npm package"));
      }
      if (!cached)
        QV_RETURN_IF_ERROR(
            Download(ctx, timeout, now_clock, release.Tarball, package, max_download, digest));

      // Only a tarball whose SHA-512 was just checked gets here.
      QV_RETURN_IF_ERROR(CheckGzipHeader(package));
      std::optional<Error> refused;  // the walk's own verdicts come back unchanged
      auto visit = [&](const archive::Entry& e, archive::EntryReader& reader) -> Status {
        auto verdict = [&]() -> Status {
          // Incremented before the test, so a limit of 3 admits three entries and refuses the
          // fourth.
          if (++state.Entries > max_entries)
            return Fail(Errorf("npm package entry count exceeds {}", max_entries));
          // Written as a subtraction because adding a huge declared size could overflow. With a
          // limit of 100 and 60 already declared, 40 is accepted and 41 refused.
          if (e.DeclaredSize < 0 || e.DeclaredSize > max_expanded - state.Declared) {
            return Fail(Errorf("npm package expanded size exceeds {} bytes", max_expanded));
          }
          state.Declared += e.DeclaredSize;
          auto path = SafeEntryPath(e.Name);
          if (!path) return Fail(Errorf("unsafe npm package path {}", text::Quote(e.Name)));
          if (e.Hardlink || e.Type == archive::EntryType::kSymlink) {
            return Fail(Errorf("link entry is not allowed: {}", text::Quote(e.Name)));
          }
          if (e.Type != archive::EntryType::kFile && e.Type != archive::EntryType::kDir) {
            return Fail(Errorf("special entry is not allowed: {}", text::Quote(e.Name)));
          }
          if (*path == kManifestPath) {
            // A second manifest would leave it open which one describes the package, so it is
            // refused rather than replaced.
            if (state.Manifest) return Fail(Error::New("duplicate package/package.json"));
            if (e.Type != archive::EntryType::kFile || e.DeclaredSize > kMaxManifestBytes) {
              return Fail(Error::New("invalid package/package.json"));
            }
            QV_ASSIGN_OR_RETURN(state.Manifest, reader.ReadAll(kMaxManifestBytes));
            return Ok();
          }
          if (*path == binary) {
            if (state.CandidatePath)
              return Fail(Errorf("duplicate platform binary {}", text::Quote(binary)));
            if (e.Type != archive::EntryType::kFile)
              return Fail(Error::New("platform binary must be a regular file"));
            return ExtractBinary(reader, staging, state);
          }
          return Ok();
        }();
        // Remembered here because the error that comes back from the walk gets the "read npm
        // package" prefix, which is meant for archive faults only.
        if (!verdict) refused = verdict.error();
        return verdict;
      };
      if (auto walked = archive::VisitTarGz(package, visit); !walked) {
        if (refused) return Fail(*refused);
        return Fail(walked.error().Wrap("read npm package"));
      }

      // These checks wait for the whole walk because entries may come in any order; the binary can
      // already be on disk when the manifest turns out to be wrong.
      if (!state.Manifest) return Fail(Error::New("missing package/package.json"));
      auto parsed = json::ParseStrict(*state.Manifest);
      auto manifest =
          parsed ? json::FromValue<Manifest>(*parsed) : Result<Manifest>(Fail(parsed.error()));
      if (!manifest) return Fail(manifest.error().Wrap("decode package/package.json"));
      if (manifest->Name != release.Package)
        return Fail(Errorf("package name mismatch: {}", text::Quote(manifest->Name)));
      // Only the manifest's side is trimmed. release.Version must already be bare, as Latest
      // returns it: "v1.4.0" there would pass the parser but not match here.
      if (TrimVersionPrefix(text::TrimSpace(manifest->Version)) != release.Version) {
        return Fail(Errorf("package version mismatch: got {} want {}",
                           text::Quote(manifest->Version), text::Quote(release.Version)));
      }
      if (!state.CandidatePath)
        return Fail(Errorf("missing platform binary {}", text::Quote(binary)));
      candidate = Candidate{release.Version, *state.CandidatePath, state.CandidateSha256};
      return Ok();
    }();
    // A refused package leaves no executable behind, only the checked tarball for a later try.
    if (!staged && state.CandidatePath) (void)fs::Remove(*state.CandidatePath);
    return staged;
  }));
  return candidate;
}

}  // namespace qv::host::updater
