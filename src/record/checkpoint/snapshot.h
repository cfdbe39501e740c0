// Repository snapshots: where one prepared repository of an attempt stands.
//
// SnapshotRepo records the head commit and branch, the uncommitted changes as a binary patch,
// the commits made since the repository was prepared as a git bundle, and the untracked files.
// The record goes into a checkpoint's "checkpoint.json" and into the recovery summary; the byte
// blobs become archive entries. Runs on its caller's task and keeps no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "task/repos/prepare.h"

namespace qv::record::checkpoint {

// The largest compressed checkpoint archive; also the largest single file a checkpoint reads.
inline constexpr int64_t kDefaultMaxBytes = 50331648;  // 48 MiB

// One repository inside a checkpoint. JSON keys "name", "baseCommit", "headCommit", "branch",
// "patchPath", "bundlePath", "untracked", in this order; all but "name" left out when empty.
struct RepoSnapshot {
  std::string Name;
  std::string BaseCommit;
  std::string HeadCommit;
  std::string Branch;
  std::string PatchPath;
  std::string BundlePath;
  std::vector<std::string> Untracked;  // sorted by bytes

  bool operator==(const RepoSnapshot&) const = default;
};
constexpr auto FieldsOf(const RepoSnapshot*) {
  return base::json::Fields{
      base::json::Member{"name", &RepoSnapshot::Name},
      base::json::Member{"baseCommit", &RepoSnapshot::BaseCommit, base::json::kOmitEmpty},
      base::json::Member{"headCommit", &RepoSnapshot::HeadCommit, base::json::kOmitEmpty},
      base::json::Member{"branch", &RepoSnapshot::Branch, base::json::kOmitEmpty},
      base::json::Member{"patchPath", &RepoSnapshot::PatchPath, base::json::kOmitEmpty},
      base::json::Member{"bundlePath", &RepoSnapshot::BundlePath, base::json::kOmitEmpty},
      base::json::Member{"untracked", &RepoSnapshot::Untracked, base::json::kOmitEmpty},
  };
}

base::json::OrderedValue ToJSON(const RepoSnapshot& s);

// Archive entry name -> bytes, in byte order of the names.
using Blobs = std::map<std::string, std::string>;

struct Snapshot {
  checkpoint::Blobs Blobs;
  RepoSnapshot Record;
};

// Snapshots one repository (its Name, TargetDir and Commit are read). A repository without a
// TargetDir, or whose TargetDir is no git working tree, gives a record of name and base commit
// only and no error. Errors (the record is then to be discarded): "git <args>: <output>" of the
// head, diff, rev-list and ls-files commands, "git bundle <name>: <output>", and failures of the
// temporary bundle file. Untracked files that vanished, are reached through a symbolic link, or
// cannot be read are left out; so is one larger than `max_file_bytes` (logged at WARN).
// Runs four to seven git commands; the temporary bundle file is removed on every path.
Result<Snapshot> SnapshotRepo(const task::repos::PreparedRepo& repo,
                              int64_t max_file_bytes = kDefaultMaxBytes);

}  // namespace qv::record::checkpoint
