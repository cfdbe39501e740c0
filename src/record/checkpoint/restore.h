// Playing a checkpoint back into a fresh attempt.
//
// Restore checks the archive's digest, unpacks it into a temporary directory, puts each prepared
// repository back at its recorded branch and head with the commits made since its base, the
// uncommitted changes and the untracked files, and copies the workflow progress, the recovery
// summary, the artifact trees and the step-upload receipts into the attempt's directories.
// RestoreFirst walks the candidates the server offers until one downloads and restores.
//
// The archive is outside input: no name in it is trusted. Entry names, untracked paths and the
// patch and bundle names of "checkpoint.json" must stay inside their roots; untracked paths into
// a repository's ".git" are skipped; only regular files are ever written, and never through a
// symbolic link, whether the link came from the archive or from the checked-out tree.
//
// Runs on the caller's task; takes no locks. There is no undo: what the steps before a failure
// changed stays. The temporary directory never outlives the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "task/capsule/layout.h"
#include "record/checkpoint/build.h"
#include "task/repos/prepare.h"

namespace qv::record::checkpoint {

// No candidate exists on the server any more (every one was answered 404 or 410).
inline constexpr Sentinel kErrCheckpointUnavailable{"checkpoint object is unavailable"};

// One checkpoint copy the server offers.
struct Candidate {
  std::string DownloadURL;
  std::string SHA256;  // "sha256:<hex>"; empty: not checked
  int64_t CheckpointSeq = 0;
};

struct RestoreOptions {
  std::vector<task::repos::PreparedRepo> Repos;  // Name and TargetDir are read
  // StateDir, CheckpointsDir and the three artifact directories are read.
  task::capsule::Layout Layout;
};

// The most bytes one archive may unpack to, and the most of one entry that is kept.
inline constexpr uint64_t kMaxRestoreBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxRestoreEntryBytes = uint64_t{64} << 20;

// Restores one archive and returns its "checkpoint.json". Errors: "checkpoint checksum mismatch";
// the temporary directory's; `unsafe checkpoint path "<path>"` (an entry name, or the patch or
// bundle name of a repository); `checkpoint entry "<name>" is missing` (a patch or bundle name
// the archive does not hold as a file); "checkpoint archive unpacks to more than 1073741824
// bytes"; errors of unpacking and of reading and decoding "checkpoint.json"; `unsupported
// checkpoint schema "<version>"`; "restore repo bundle|head|patch <name>: <git output>"; the
// errors of the copies (a symbolic link in a target path included).
Result<Metadata> Restore(const Context& ctx, std::string_view archive,
                         std::string_view expected_sha256, const RestoreOptions& opts);

struct Restored {
  checkpoint::Candidate Candidate;
  checkpoint::Metadata Metadata;
};

// Tries the candidates in order (one without a download URL is skipped) until one downloads and
// restores. Errors: "no checkpoint candidates"; otherwise the failures, one line each as
// "checkpoint <seq>: <cause>", preceded by kErrCheckpointUnavailable's text (and recognisable
// by it) exactly when every candidate tried was answered 404 or 410.
Result<Restored> RestoreFirst(const Context& ctx, const std::vector<Candidate>& candidates,
                              const RestoreOptions& opts);

}  // namespace qv::record::checkpoint
