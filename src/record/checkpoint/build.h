// Workspace checkpoints: everything a later attempt of a dispatch needs to continue where this
// one stands, packed into one gzip-compressed tar archive held in memory.
//
// The archive holds, in this order: the snapshot blobs of every repository, the workflow progress
// file, the recovery summary, the output, attempt and accepted artifact trees, the step-upload
// receipts and, last, the manifest "checkpoint.json". Every entry is a regular file with mode
// 0600. Besides the archive's own digest, Build computes a state fingerprint over the workspace
// content alone, so that a caller can skip uploading a checkpoint when nothing changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/capsule/layout.h"
#include "record/checkpoint/snapshot.h"
#include "task/repos/prepare.h"

namespace qv::record::checkpoint {

inline constexpr std::string_view kCheckpointSchema = "quorvantel.runtimeCheckpoint.v1";

// The manifest "checkpoint.json". JSON keys in declaration order; "provider", "sessionId",
// "runtimeId", "activeStepId" and "repos" are left out when empty, "optionalDataOmitted" unless
// true.
struct Metadata {
  std::string SchemaVersion;
  int64_t CheckpointSeq = 0;
  std::string StateSHA256;
  std::string DispatchID;
  std::string Provider;
  std::string SessionID;
  std::string RuntimeID;
  std::string ActiveStepID;
  std::string CreatedAt;
  std::vector<RepoSnapshot> Repos;
  bool OptionalDataOmitted = false;
};
constexpr auto FieldsOf(const Metadata*) {
  return base::json::Fields{
      base::json::Member{"schemaVersion", &Metadata::SchemaVersion},
      base::json::Member{"checkpointSeq", &Metadata::CheckpointSeq},
      base::json::Member{"stateSha256", &Metadata::StateSHA256},
      base::json::Member{"dispatchId", &Metadata::DispatchID},
      base::json::Member{"provider", &Metadata::Provider, base::json::kOmitEmpty},
      base::json::Member{"sessionId", &Metadata::SessionID, base::json::kOmitEmpty},
      base::json::Member{"runtimeId", &Metadata::RuntimeID, base::json::kOmitEmpty},
      base::json::Member{"activeStepId", &Metadata::ActiveStepID, base::json::kOmitEmpty},
      base::json::Member{"createdAt", &Metadata::CreatedAt},
      base::json::Member{"repos", &Metadata::Repos, base::json::kOmitEmpty},
      base::json::Member{"optionalDataOmitted", &Metadata::OptionalDataOmitted,
                         base::json::kOmitEmpty},
  };
}

base::json::OrderedValue ToJSON(const Metadata& m);

struct BuildOptions {
  // StateDir, ArtifactsOutputDir, ArtifactsAttemptsDir and ArtifactsAcceptedDir are read.
  task::capsule::Layout Layout;
  std::vector<task::repos::PreparedRepo> Repos;
  int64_t CheckpointSeq = 0;  // must be positive
  std::string DispatchID;     // required
  std::string Provider;
  std::string SessionID;
  std::string RuntimeID;
  std::string ActiveStepID;
  // Limit of the compressed archive; 0 or less means kDefaultMaxBytes.
  int64_t MaxBytes = 0;
  // The time of "createdAt" and of the entries; nullptr means the real clock.
  base::Clock* Clock = nullptr;
};

struct BuildResult {
  std::string Archive;  // the compressed archive
  checkpoint::Metadata Metadata;
  std::string SHA256;  // "sha256:" + lower-case hex of Archive
};

// Builds a checkpoint. A full archive larger than the limit is rebuilt from scratch without the
// optional data (the "artifacts/attempts" tree and the evidence, observability and
// learning-delta subtrees of the output and accepted trees), marked "optionalDataOmitted".
// Errors, with no result: "checkpoint identity is required"; "checkpoint core data is <size> bytes,
// exceeding <limit>-byte limit"; the repository snapshot errors; "decode recovery progress: ...";
// `unsafe checkpoint path "<path>"`; failures of reading files and directories and of compression.
// Files that vanish while they are read, symbolic links, FIFOs, sockets and devices are left
// out; so is a file larger than the limit, logged at WARN before any byte of it is read.
// Writes nothing to disk but a short-lived bundle file per repository. Keeps no state; runs on
// the caller's task.
Result<BuildResult> Build(const BuildOptions& opts);

// The filter of a core-only archive over a path relative to an artifact tree: false for
// "evidence", "observability", "learning_delta" and everything below them.
bool CoreCheckpointArtifact(std::string_view rel);

}  // namespace qv::record::checkpoint
