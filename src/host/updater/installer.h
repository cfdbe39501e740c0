// The installer: replaces the installed daemon executable with a verified candidate inside a
// recorded transaction, and survives a crash or power loss at any point.
//
// It works on one directory, the bin directory holding "quorvantel-daemon". The replaced
// executable stays beside the new one as "quorvantel-daemon.previous" (a hard link to it), and
// every update is recorded in ".update-state.json", whose phase tells a later process what is
// finished:
//
//   (none | committed | rolled_back) --Swap--> prepared --> swapping --> swapped
//   swapped --Commit--> committed          swapped | swapping --Rollback--> rolled_back
//   prepared --Recover--> rolled_back      swapping --Recover--> swapped (new one in place)
//                                                              | rolled_back (old one restored)
//   swapped --Recover--> rolled_back when the previous executable is back in place (a rollback
//                        that died or failed before recording its end)
//
// Every state change is a whole-file replacement, so a reader sees the old or the new record.
// The four operations run under the advisory lock ".update.lock" in the bin directory, shared by
// every process of the user, waiting for it as long as it takes (trying every 25 ms).
//
// Thread-safety: operations of one or several installers (in one process or several) exclude each
// other through the lock; an installer object itself holds no changing state.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "host/updater/errors.h"
#include "host/updater/types.h"

namespace qv::host::updater {

inline constexpr base::Sentinel kErrCandidateUnavailable{"update candidate unavailable"};
inline constexpr base::Sentinel kErrUpdateInProgress{"another daemon update is in progress"};

inline constexpr std::string_view kDaemonName = "quorvantel-daemon";
inline constexpr std::string_view kPreviousDaemonName = "quorvantel-daemon.previous";
inline constexpr std::string_view kUpdateStateName = ".update-state.json";
inline constexpr std::string_view kInstallLockName = ".update.lock";

// The record as stored: one compact JSON object, every key in declaration order, and a newline.
std::string EncodeTransaction(const Transaction& t);
// Undeclared keys are ignored; a wrong type or an unreadable time fails.
Result<Transaction> DecodeTransaction(std::string_view text);

// A 64-digit hex SHA-256 (either case) as its 32 bytes. Errors: the hex decoder's, or
// "got <count> bytes, want 32".
Result<std::string> DecodeSHA256(std::string_view hex);

// The update state file.
class StateStore {
 public:
  std::string Path;

  // The recorded transaction. A missing file gives an error recognisable with fs::IsNotExist; a
  // file that does not decode gives the decoding error.
  Result<Transaction> Read() const;
  // Replaces the file atomically (0600; its directory is created 0700 when missing).
  Status Write(const Transaction& t) const;
};

class UnixInstaller : public BinaryInstaller {
 public:
  explicit UnixInstaller(std::string bin_dir);

  std::string BinDir;
  StateStore Store;

  // Installs the candidate at `candidate_path` recorded as `t` (phase normally empty). The
  // candidate is checked against t.candidateSHA256 before the lock is taken and installed from the
  // very file that was checked. Changed is false when the installed executable already is the
  // candidate (or a committed newer-or-equal target). Errors of an unusable candidate are
  // retryable and recognisable as kErrCandidateUnavailable; an open transaction is refused as a
  // retryable kErrUpdateInProgress before anything is touched.
  Result<SwapResult> Swap(const std::string& candidate_path, Transaction t) override;
  // Marks a swapped transaction for `running_version` committed; nothing to do when it already is.
  Status Commit(const std::string& running_version);
  // Puts the previous executable back for the swapped (or swapping) transaction `id`, once.
  Status Rollback(const std::string& id) override;
  // Settles a transaction a crash left "prepared" or "swapping", and a "swapped" one whose
  // previous executable is back in place (its digest equals that of "quorvantel-daemon.previous")
  // as "rolled_back", one attempt counted. A "swapped" transaction whose target is installed is
  // left for the start-up commit or rollback. Removes the temporary files the operations leave
  // when they die half-way (".quorvantel-daemon-*.tmp", ".update-state-*.tmp").
  Status Recover();

  // Test seam: when set, called at each point between two file changes of the operations, with
  // the name of the step just done ("restore: renamed", "state rolled_back: written", ...); an
  // error it returns fails the operation there as the step itself would have. Empty in the
  // daemon.
  std::function<Status(std::string_view step)> AtStep;

  std::string InstalledPath() const;
  std::string PreviousPath() const;

 private:
  Status UnderLock(const std::function<Status()>& fn) const;
  Status At(std::string_view step) const;
  // Copies the file at `src` into place as the installed executable, atomically; `step` names
  // the copy for AtStep.
  Status InstallCopyOf(const std::string& src, std::string_view step) const;
  Status WriteState(const Transaction& t) const;
  void RemoveTempFiles() const;
};

}  // namespace qv::host::updater
