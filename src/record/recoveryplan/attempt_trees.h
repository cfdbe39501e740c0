// Listing the attempt trees below a workspace root, workitem by workitem.
//
// Start-up looks at attempt trees twice (for crash leftovers and for recovery decisions); both
// find them here, and both pass over the workitems that the settled record vouches for, so that
// such a workitem costs one directory entry.
//
// Thread-safety: a plain function over the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/dispatch/modes.h"
#include "record/recoveryplan/settled.h"

namespace qv::record::recoveryplan {

// An attempt directory of a workitem.
struct AttemptDir {
  LocalDispatchRef Ref;
  bool Canonical = true;  // named exactly "attempt-<n>" (not "attempt-01")
};

// A workitem directory t/<tenant>/workitems/<workitem> and what its dispatch directories hold.
struct WorkitemTree {
  std::string Tenant;
  std::string Workitem;
  uint64_t Inode = 0;
  // Every "attempt-<n>" directory, ordered by name level by level (attempt-10 before attempt-2).
  std::vector<AttemptDir> Attempts;
  // The paths of attempt trees staged and never put in place (IsAttemptStagingName).
  std::vector<std::string> Staged;
  // True when the dispatch directories hold nothing but attempt directories named "attempt-<n>".
  bool Plain = true;
  // The record's entry that still vouches for some of the workitem's attempts (those are left out
  // of Attempts), or null.
  const SettledEntry* Recorded = nullptr;
};

struct AttemptTrees {
  std::vector<WorkitemTree> Unsettled;  // by tenant and workitem name, in byte order
  // The record's entries that vouched for a workitem, or for some of its attempts (Recorded).
  std::vector<const SettledEntry*> Settled;
};

// Lists every workitem below root ("t/*/workitems/*", directories only, names beginning with a dot
// included; unreadable directories are passed over), except those `record` (may be null) vouches
// for whole, which are only named in Settled. A workitem it vouches for in part is listed without
// the attempts it vouches for. A root without "t" lists nothing.
AttemptTrees ListAttemptTrees(std::string_view root, const SettledRecord* record,
                              bool need_delivered);

// The one workitem t/<tenant>/workitems/<workitem> below root, listed as ListAttemptTrees lists
// it without a record; nullopt when it is not a directory (a symbolic link is not followed).
std::optional<WorkitemTree> ListWorkitemTree(std::string_view root, std::string_view tenant,
                                             std::string_view workitem);

// The attempt number of an "attempt-<n>" path element; nullopt when it names none.
std::optional<int64_t> AttemptOfElement(std::string_view element);

}  // namespace qv::record::recoveryplan
