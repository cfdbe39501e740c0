/*
 * Replaces the installed daemon executable with a checked candidate and records each stage in a
 * state file, so that an interrupted update can be settled later. Swap moves the record through
 * prepared, swapping and swapped; Commit then closes it, or Rollback puts the previous executable
 * back. Recover compares the recorded phase with the digests of the files on disk and finishes or
 * undoes what was left half done. All four change the installation under one lock.
 */
#include "host/updater/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/fs_lock.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "host/updater/files.h"
#include "host/updater/release.h"

namespace qv::host::updater {

namespace fs = base::fs;
namespace hash = base::hash;
namespace json = base::json;
namespace text = base::text;

namespace {

constexpr std::string_view kDaemonTempPattern = ".quorvantel-daemon-*.tmp";
constexpr std::string_view kStateTempPattern = ".update-state-*.tmp";

// The state file's form of a Transaction: its start time as RFC 3339 text.
struct StoredTransaction {
  std::string Id;
  std::string SourceVersion;
  std::string TargetVersion;
  std::string CandidateSHA256;
  std::string Phase;
  std::optional<std::string> StartedAt;
  int64_t RollbackAttempts = 0;
};

using json::Member;
using ST = StoredTransaction;
constexpr auto FieldsOf(const StoredTransaction*) {
  return json::Fields{
      Member{"id", &ST::Id},
      Member{"sourceVersion", &ST::SourceVersion},
      Member{"targetVersion", &ST::TargetVersion},
      Member{"candidateSHA256", &ST::CandidateSHA256},
      Member{"phase", &ST::Phase},
      Member{"startedAt", &ST::StartedAt},
      Member{"rollbackAttempts", &ST::RollbackAttempts},
  };
}

// "update candidate unavailable: <path>: <cause>", retryable at once.
Error Unavailable(const std::string& path, std::string_view cause) {
  return Retryable(
      Error::WithCause(fmt::format("{}: {}: {}", kErrCandidateUnavailable.Text, path, cause),
                       Error::Of(kErrCandidateUnavailable)));
}

// The installed executable's digest, or nullopt when it does not exist.
Result<std::optional<std::string>> HashInstalled(const std::string& path) {
  auto digest = Sha256File(path);
  if (!digest) {
    if (fs::IsNotExist(digest.error())) return std::optional<std::string>();
    return Fail(digest.error().Wrap("hash installed daemon"));
  }
  return std::optional<std::string>(std::move(*digest));
}

bool Matches(const std::optional<std::string>& installed, const std::string& digest) {
  return installed && hash::ConstantTimeEqual(*installed, digest);
}

bool IsOpenPhase(std::string_view phase) {
  return phase == kPhasePrepared || phase == kPhaseSwapping || phase == kPhaseSwapped;
}

// Copies `in` (from its current offset) into a new temporary executable in `dir`, flushed and
// closed, hashing the bytes as they go into `digest`.
Result<TempFile> CopyToTemp(int in, const std::string& in_path, const std::string& dir,
                            std::string* digest) {
  // Made in the target's directory, so that the later rename stays within one file system. On an
  // error below, tmp's destructor removes the partial copy.
  QV_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(dir, kDaemonTempPattern, fs::kExecMode));
  hash::Sha256 h;
  QV_RETURN_IF_ERROR(ReadAllFd(in, in_path, [&](std::string_view chunk) {
    h.Update(chunk);
    return tmp.Write(chunk);
  }));
  QV_RETURN_IF_ERROR(tmp.SyncAndClose());
  if (digest != nullptr) *digest = h.Digest();
  return tmp;
}

}  // namespace

std::string EncodeTransaction(const Transaction& t) {
  const StoredTransaction s{t.Id,
                            t.SourceVersion,
                            t.TargetVersion,
                            t.CandidateSHA256,
                            t.Phase,
                            text::FormatRFC3339Nano(t.StartedAt),
                            t.RollbackAttempts};
  return json::Compact(json::FieldsFor<StoredTransaction>().ToOrdered(s)) + "\n";
}

Result<Transaction> DecodeTransaction(std::string_view data) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(data));
  QV_ASSIGN_OR_RETURN(StoredTransaction s, json::FromValue<StoredTransaction>(v));
  Transaction t{s.Id, s.SourceVersion,   s.TargetVersion, s.CandidateSHA256, s.Phase,
                {},   s.RollbackAttempts};
  if (s.StartedAt) {
    auto at = text::ParseRFC3339(*s.StartedAt);
    if (!at) return Fail(at.error().Wrap("decode startedAt"));
    t.StartedAt = *at;
  }
  return t;
}

Result<std::string> DecodeSHA256(std::string_view hex) {
  QV_ASSIGN_OR_RETURN(std::string bytes, hash::HexDecode(hex));
  // 64 hex digits give the 32 bytes of a SHA-256; 62 digits decode too, but give 31 bytes and are
  // refused.
  if (bytes.size() != 32) return Fail(Errorf("got {} bytes, want {}", bytes.size(), 32));
  return bytes;
}

// ---- StateStore ----

Result<Transaction> StateStore::Read() const {
  QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(Path));
  return DecodeTransaction(data);
}

namespace {

using StepHook = std::function<Status(std::string_view)>;

// Readers see either the old record or the whole new one: the text is synced under a temporary
// name in the same directory, then renamed over the state file, and the directory is synced so
// that the rename itself lasts. An error from the first hook call leaves the old record in place;
// one from the second comes when the new record is already visible.
Status WriteStateFile(const std::string& path, const Transaction& t, const StepHook& at) {
  std::string dir = fs::Dir(path);
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kPrivateDirMode));
  QV_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(dir, kStateTempPattern, fs::kSecretMode));
  QV_RETURN_IF_ERROR(tmp.Write(EncodeTransaction(t)));
  QV_RETURN_IF_ERROR(tmp.SyncAndClose());
  if (at) QV_RETURN_IF_ERROR(at(fmt::format("state {}: written", t.Phase)));
  QV_RETURN_IF_ERROR(tmp.RenameTo(path));
  if (at) QV_RETURN_IF_ERROR(at(fmt::format("state {}: renamed", t.Phase)));
  return fs::SyncDir(dir);
}

bool IsTempName(std::string_view name, std::string_view pattern) {
  const size_t star = pattern.find('*');
  // The star must stand for at least one character. For ".update-state-*.tmp" (19 characters) a
  // name needs more than 18: ".update-state-7.tmp" has 19 and passes, ".update-state-.tmp" has 18
  // and does not.
  return name.size() > pattern.size() - 1 && name.starts_with(pattern.substr(0, star)) &&
         name.ends_with(pattern.substr(star + 1));
}

}  // namespace

Status StateStore::Write(const Transaction& t) const { return WriteStateFile(Path, t, nullptr); }

// ---- UnixInstaller ----

UnixInstaller::UnixInstaller(std::string bin_dir)
    : BinDir(std::move(bin_dir)), Store{fs::Join(BinDir, kUpdateStateName)} {}

std::string UnixInstaller::InstalledPath() const { return fs::Join(BinDir, kDaemonName); }
std::string UnixInstaller::PreviousPath() const { return fs::Join(BinDir, kPreviousDaemonName); }

// The background context sets no deadline, so a call waits as long as another holder keeps the
// lock. WriteState, InstallCopyOf and RemoveTempFiles do not take it themselves; call them from
// inside `fn`.
Status UnixInstaller::UnderLock(const std::function<Status()>& fn) const {
  return WithFileLock(Context::Background(), fs::Join(BinDir, kInstallLockName), fn);
}

Status UnixInstaller::At(std::string_view step) const {
  if (AtStep) return AtStep(step);
  return Ok();
}

Status UnixInstaller::WriteState(const Transaction& t) const {
  return WriteStateFile(Store.Path, t, AtStep);
}

// Best effort: an unreadable directory or a failed removal is ignored, so leftovers cannot keep
// Recover from settling the transaction.
void UnixInstaller::RemoveTempFiles() const {
  auto entries = fs::ReadDir(BinDir);
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (e.Type == fs::FileType::kDir) continue;
    if (IsTempName(e.Name, kDaemonTempPattern) || IsTempName(e.Name, kStateTempPattern)) {
      (void)fs::Remove(fs::Join(BinDir, e.Name));
    }
  }
}

// Installs a copy and leaves `src` where it is. Recover later hashes the previous executable to
// tell whether a restore went through before it was recorded, which a plain rename would make
// impossible.
Status UnixInstaller::InstallCopyOf(const std::string& src, std::string_view step) const {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(fs::MakePathError("open", src, errno));
  auto tmp = CopyToTemp(in, src, BinDir, nullptr);
  ::close(in);
  if (!tmp) return Fail(tmp.error());
  QV_RETURN_IF_ERROR(At(fmt::format("{}: copied", step)));
  QV_RETURN_IF_ERROR(tmp->RenameTo(InstalledPath()));
  QV_RETURN_IF_ERROR(At(fmt::format("{}: renamed", step)));
  return fs::SyncDir(BinDir);
}

// Checks the candidate before taking the lock, then copies it, records prepared, links the old
// executable aside, records swapping, renames, and records swapped. An error after the first
// record leaves the phase standing for Recover to settle. Changed is set only when the whole
// sequence went through, not on the early successes.
Result<SwapResult> UnixInstaller::Swap(const std::string& candidate_path, Transaction t) {
  if (candidate_path.empty()) return Fail(Error::New("candidate path is required"));
  auto want = DecodeSHA256(t.CandidateSHA256);
  if (!want) return Fail(want.error().Wrap("invalid candidate digest"));

  // The candidate stays open until Swap returns and the copy reads this very file, so only the
  // content checked here can be installed (non-blocking, so a FIFO planted there cannot hang us).
  int fd = ::open(candidate_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Fail(
        Unavailable(candidate_path, fs::MakePathError("open", candidate_path, errno).Message()));
  base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Fail(
        Unavailable(candidate_path, fs::MakePathError("stat", candidate_path, errno).Message()));
  // fstat looks at the open descriptor, so the answer holds for the file being read, whatever the
  // path names by now.
  if (!S_ISREG(st.st_mode)) return Fail(Unavailable(candidate_path, "not a regular file"));
  hash::Sha256 h;
  if (auto read = ReadAllFd(fd, candidate_path,
                            [&](std::string_view c) {
                              h.Update(c);
                              return Ok();
                            });
      !read) {
    return Fail(Unavailable(candidate_path, read.error().Message()));
  }
  if (!hash::ConstantTimeEqual(h.Digest(), *want))
    return Fail(Unavailable(candidate_path, "SHA-256 mismatch"));

  SwapResult result;
  Status st_lock = UnderLock([&]() -> Status {
    Transaction recorded;
    // A missing state file means no earlier transaction. One that cannot be read or decoded stops
    // the swap, since it may describe an open transaction.
    if (auto r = Store.Read(); r) {
      recorded = *r;
    } else if (!fs::IsNotExist(r.error())) {
      return Fail(r.error());
    }
    // Another swap now would replace the previous executable that the open transaction may need
    // for its rollback.
    if (IsOpenPhase(recorded.Phase)) return Fail(Retryable(Error::Of(kErrUpdateInProgress)));

    QV_ASSIGN_OR_RETURN(std::optional<std::string> installed, HashInstalled(InstalledPath()));
    if (Matches(installed, *want)) return Ok();

    if (recorded.Phase == kPhaseCommitted) {
      auto cmp = CompareStableVersions(recorded.TargetVersion, t.TargetVersion);
      if (!cmp) return Fail(cmp.error().Wrap("compare committed update target"));
      // With 1.5.0 committed and 1.4.0 requested the comparison is positive: the call succeeds
      // without a change if the installed file has the committed digest, and fails otherwise. With
      // 1.6.0 requested it is negative and the swap goes on.
      if (*cmp >= 0) {
        auto committed = DecodeSHA256(recorded.CandidateSHA256);
        if (!committed) return Fail(committed.error().Wrap("invalid committed candidate digest"));
        if (Matches(installed, *committed)) return Ok();
        return Fail(
            Errorf("committed update {} does not match installed daemon", recorded.TargetVersion));
      }
    }

    // Hashing left the offset at the end of the file, and CopyToTemp reads from the current
    // offset; without the rewind it would copy nothing and report a mismatch.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      return Fail(
          Unavailable(candidate_path, fs::MakePathError("seek", candidate_path, errno).Message()));
    }
    std::string copied;
    QV_ASSIGN_OR_RETURN(TempFile tmp, CopyToTemp(fd, candidate_path, BinDir, &copied));
    // The file changed under us between the check and the copy: install nothing.
    if (!hash::ConstantTimeEqual(copied, *want))
      return Fail(Unavailable(candidate_path, "SHA-256 mismatch"));
    QV_RETURN_IF_ERROR(At("swap: copied"));

    if (t.Phase.empty()) t.Phase = kPhasePrepared;
    // Recorded before the installed executable is replaced, so Recover can close a prepared
    // transaction without restoring anything.
    QV_RETURN_IF_ERROR(WriteState(t));
    // link refuses an existing name, so the executable kept by an earlier update has to go first.
    if (auto rm = fs::Remove(PreviousPath()); !rm && !fs::IsNotExist(rm.error()))
      return Fail(rm.error());
    QV_RETURN_IF_ERROR(At("swap: previous removed"));
    int rc;
    // A hard link gives the old file a second name, so the installed path stays filled until the
    // rename replaces it. When nothing is installed, link fails and the swap ends with the phase
    // still prepared.
    do {
      rc = ::link(InstalledPath().c_str(), PreviousPath().c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return Fail(fs::MakePathError("link", InstalledPath() + " " + PreviousPath(), errno)
                      .Wrap("preserve previous daemon"));
    }
    QV_RETURN_IF_ERROR(At("swap: previous linked"));
    // The link must be on disk before the record says swapping, because in that phase Recover
    // looks for the previous executable.
    QV_RETURN_IF_ERROR(fs::SyncDir(BinDir));
    t.Phase = kPhaseSwapping;
    QV_RETURN_IF_ERROR(WriteState(t));
    if (auto mv = tmp.RenameTo(InstalledPath()); !mv)
      return Fail(mv.error().Wrap("install candidate daemon"));
    QV_RETURN_IF_ERROR(At("swap: renamed"));
    QV_RETURN_IF_ERROR(fs::SyncDir(BinDir));
    // Between the rename and this record the phase is still swapping although the candidate is in
    // place; Recover recognises that case by the digest.
    t.Phase = kPhaseSwapped;
    QV_RETURN_IF_ERROR(WriteState(t));
    result.Changed = true;
    return Ok();
  });
  if (!st_lock) return Fail(st_lock.error());
  return result;
}

Status UnixInstaller::Commit(const std::string& running_version) {
  return UnderLock([&]() -> Status {
    QV_ASSIGN_OR_RETURN(Transaction t, Store.Read());
    if (t.TargetVersion != running_version) {
      return Fail(Errorf("update target is {}, not running version {}",
                         text::Quote(t.TargetVersion), text::Quote(running_version)));
    }
    // A repeated commit succeeds without writing. The version test comes first, so a different
    // running version fails even on a committed record.
    if (t.Phase == kPhaseCommitted) return Ok();
    if (t.Phase != kPhaseSwapped) return Fail(Errorf("cannot commit update in phase {}", t.Phase));
    t.Phase = kPhaseCommitted;
    return WriteState(t);
  });
}

Status UnixInstaller::Rollback(const std::string& id) {
  return UnderLock([&]() -> Status {
    QV_ASSIGN_OR_RETURN(Transaction t, Store.Read());
    if (t.Id != id)
      return Fail(
          Errorf("update transaction {} is owned by {}", text::Quote(id), text::Quote(t.Id)));
    // The count is raised only after a restore went through. A failed copy leaves the record as it
    // was, so the rollback can be tried again; a recorded one is not repeated.
    if (t.RollbackAttempts > 0) return Fail(Error::New("update rollback already attempted"));
    // Swapping is accepted as well, since the rename may have happened before the record caught
    // up.
    if (t.Phase != kPhaseSwapped && t.Phase != kPhaseSwapping) {
      return Fail(Errorf("cannot roll back update in phase {}", t.Phase));
    }
    QV_RETURN_IF_ERROR(InstallCopyOf(PreviousPath(), "restore"), "restore previous daemon");
    t.RollbackAttempts += 1;
    t.Phase = kPhaseRolledBack;
    return WriteState(t);
  });
}

Status UnixInstaller::Recover() {
  return UnderLock([&]() -> Status {
    // Under the lock no operation is under way, so every temporary file is a dead one's.
    RemoveTempFiles();
    auto read = Store.Read();
    if (!read) {
      if (fs::IsNotExist(read.error())) return Ok();
      return Fail(read.error());
    }
    Transaction t = *read;
    // The installed executable was not replaced yet, so only the record changes and no rollback
    // attempt is counted.
    if (t.Phase == kPhasePrepared) {
      t.Phase = kPhaseRolledBack;
      return WriteState(t);
    }
    if (t.Phase != kPhaseSwapping && t.Phase != kPhaseSwapped) return Ok();

    auto staged = DecodeSHA256(t.CandidateSHA256);
    if (!staged) return Fail(staged.error().Wrap("invalid staged candidate digest"));
    QV_ASSIGN_OR_RETURN(std::optional<std::string> installed, HashInstalled(InstalledPath()));
    if (t.Phase == kPhaseSwapped) {
      // The target in place: the start-up commit (or its rollback) settles it once it runs.
      if (Matches(installed, *staged)) return Ok();
      // The previous executable back in place: a rollback restored it and died, or failed,
      // before recording that it had.
      auto previous = Sha256File(PreviousPath());
      if (!previous) {
        if (fs::IsNotExist(previous.error())) return Ok();
        return Fail(previous.error().Wrap("hash previous daemon"));
      }
      // An installed file that is neither the candidate nor the previous executable is left alone,
      // and the record stays at swapped.
      if (!Matches(installed, *previous)) return Ok();
      // Counts the restore that was never recorded, so the record ends up as Rollback would have
      // written it.
      t.RollbackAttempts += 1;
      t.Phase = kPhaseRolledBack;
      return WriteState(t);
    }

    if (Matches(installed, *staged)) {
      // The rename had happened: the new executable is in place.
      t.Phase = kPhaseSwapped;
      return WriteState(t);
    }
    // The candidate is not in place here. The previous executable is copied back if there is one;
    // without it, an existing installed file is kept as it is, and only when both are missing does
    // recovery fail.
    if (fs::Exists(PreviousPath())) {
      QV_RETURN_IF_ERROR(InstallCopyOf(PreviousPath(), "recover"), "recover previous daemon");
      t.RollbackAttempts += 1;
    } else if (!installed) {
      return Fail(Error::New("recover update: installed and previous daemons are unavailable"));
    }
    t.Phase = kPhaseRolledBack;
    return WriteState(t);
  });
}

}  // namespace qv::host::updater
